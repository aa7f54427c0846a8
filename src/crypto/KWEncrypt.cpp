/*
 * Computes the challenge answer by joining password and challenge, hashing them with SHA-1 through
 * encryptBinaryBuffer and writing the 20 digest bytes as 40 hex digits with makeAsciiHex. Errors
 * are kept in lastError, which getLastError maps to a constant name through kErrorNames.
 */
#include "crypto/KWEncrypt.h"

#include <string.h>

#include <cstring>
#include <memory>
#include <new>

#include "crypto/SHA1.h"

namespace {

const unsigned int kDigestLength = 20;

// Indexed by the error code, so the order must follow the enum values 0 to 2.
const char* const kErrorNames[] = {"KWENCRYPT_NO_ERROR", "KWENCRYPT_OUTPUT_BUFFER_TOO_SMALL",
                                   "KWENCRYPT_INVALID_INPUT_BUFFER"};

// Lets unique_ptr release the new[] buffers with delete[], on the early returns as well.
struct ArrayDeleter {
    void operator()(unsigned char* p) const { delete[] p; }
};
using Bytes = std::unique_ptr<unsigned char, ArrayDeleter>;

}  // namespace

void makeAsciiHex(char value, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    unsigned char byte = static_cast<unsigned char>(value);
    // Example: 0xA7 gives 'A' then '7'.
    out[0] = digits[byte >> 4];
    out[1] = digits[byte & 0x0F];
}

KWEncrypt::KWEncrypt() : lastError(KWENCRYPT_NO_ERROR) {}

KWEncrypt::~KWEncrypt() {}

char* KWEncrypt::encryptChallengeWithPassword(const char* password, const char* challenge)
{
    if (password == nullptr || challenge == nullptr) {
        lastError = KWENCRYPT_INVALID_INPUT_BUFFER;
        return nullptr;
    }
    size_t passwordLength = std::strlen(password);
    size_t challengeLength = std::strlen(challenge);
    // nothrow new gives null instead of throwing; the extra byte holds the challenge's NUL copied
    // below.
    Bytes joined(new (std::nothrow) unsigned char[passwordLength + challengeLength + 1]);
    // Sizes the buffers from the digest length: 20 bytes of digest, 41 characters of text.
    unsigned int digestLength = getEncryptLengthForBuffer(nullptr, 0);
    Bytes digest(new (std::nothrow) unsigned char[digestLength]);
    // text stays a raw pointer because it is handed to the caller; it is freed here only on the
    // failure paths.
    char* text = new (std::nothrow) char[2 * digestLength + 1];
    if (joined == nullptr || digest == nullptr || text == nullptr) {
        delete[] text;
        return nullptr;
    }
    std::memcpy(joined.get(), password, passwordLength);
    std::memcpy(joined.get() + passwordLength, challenge, challengeLength + 1);
    bool hashed = encryptBinaryBuffer(joined.get(), static_cast<unsigned int>(passwordLength + challengeLength),
                                      digest.get(), &digestLength);
    // The joined text holds the password.
    explicit_bzero(joined.get(), passwordLength + challengeLength + 1);
    if (!hashed) {
        delete[] text;
        return nullptr;
    }
    for (unsigned int i = 0; i < digestLength; ++i)
        makeAsciiHex(static_cast<char>(digest.get()[i]), text + 2 * i);
    text[2 * digestLength] = '\0';
    return text;
}

void KWEncrypt::freeEncryptedBuffer(char* buffer)
{
    delete[] buffer;
}

bool KWEncrypt::encryptBinaryBuffer(unsigned char* data, unsigned int length, unsigned char* digest,
                                    unsigned int* digestLength)
{
    if (data == nullptr || digest == nullptr || digestLength == nullptr) {
        lastError = KWENCRYPT_INVALID_INPUT_BUFFER;
        return false;
    }
    if (*digestLength < kDigestLength) {
        lastError = KWENCRYPT_OUTPUT_BUFFER_TOO_SMALL;
        return false;
    }
    SHA1_CTX context;
    SHA1Init(&context);
    SHA1Update(&context, data, length);
    SHA1Final(digest, &context);
    return true;
}

unsigned int KWEncrypt::getEncryptLengthForBuffer(unsigned char*, unsigned int) const
{
    return kDigestLength;
}

unsigned int KWEncrypt::getLastError(const char** name)
{
    // Keeps the index into kErrorNames within its three entries.
    if (lastError > KWENCRYPT_INVALID_INPUT_BUFFER)
        lastError = KWENCRYPT_NO_ERROR;
    if (name != nullptr)
        *name = kErrorNames[lastError];
    return lastError;
}
