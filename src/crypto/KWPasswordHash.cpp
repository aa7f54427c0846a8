// One-way password hashes of KWPassword and the check of a clear password against any stored
// text.
#include <cstring>
#include <string>
#include <vector>

#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcHash.h"
#include "crypto/KwcScratch.h"
#include "foundation/FXUTF.h"

namespace {

// The round count, digest size and new-salt size are fixed parts of the '6' and '7' formats, so
// changing any of them makes every stored hash of those forms fail to validate.
const int kRounds = 1000;
const int kDigest = 32;
const int kSaltBytes = 32;
// These four bytes are the big-endian block index 1. Appending them to the salt makes the first
// HMAC match the first PBKDF2 block. The '6' form leaves them out.
const unsigned char kBlockIndex[4] = {0, 0, 0, 1};

// These names become the function part of the event raised by processLastError.
const char kInternalName[] =
    "int KWPassword::hashPasswordInternal(const string&, std::vector<unsigned char>&, std::string*, int)";
const char kHashName[] = "int KWPassword::hashPassword(const string&, std::string*, std::string*)";
const char kValidateName[] = "int KWPassword::validatePassword(const string&, const string&, std::string)";

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Zeros are written through a volatile pointer so that clearing the clear password is not dropped
// as a dead store before clear() empties the string.
void wipe(std::string& text)
{
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// Equality whose time does not depend on where two texts of one length first differ, so that a
// caller timing the check learns nothing about the stored hash.
bool sameText(const char* a, size_t aLength, const char* b, size_t bLength)
{
    // Texts of different lengths return at once. Only texts of equal length go through the full
    // loop.
    if (aLength != bLength)
        return false;
    // Every byte difference is OR-ed into diff instead of returning at the first one, so the loop
    // always runs aLength times.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < aLength; ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

bool sameText(const std::string& a, const std::string& b)
{
    return sameText(a.data(), a.size(), b.data(), b.size());
}

std::vector<unsigned char> saltBytes(const std::string& salt, bool withBlockIndex)
{
    // The salt's text bytes are used as they stand, without decoding any hexadecimal. For example,
    // salt "ab" with the block index gives the six bytes 'a', 'b', 0, 0, 0, 1.
    std::vector<unsigned char> bytes(salt.begin(), salt.end());
    if (withBlockIndex)
        bytes.insert(bytes.end(), kBlockIndex, kBlockIndex + sizeof kBlockIndex);
    return bytes;
}

}  // namespace

int KWPassword::hashPasswordInternal(const std::string& password, std::vector<unsigned char>& salt, std::string* hash,
                                     int prefix)
{
    // An empty salt vector is refused. For '7' the block index makes it four bytes even when the
    // salt text is empty, which is why only '6' fails on an empty salt.
    if (hash == nullptr || salt.empty()) {
        processLastError(kInternalName, ERR_ARGUMENT);
        return 0;
    }
    // HMAC pads its key with zero bytes, so one zero byte keys it exactly as the empty password
    // does; an empty key would make the hash object compute a plain digest instead.
    KwcBucket key(password.data(), static_cast<int>(password.size()));
    if (password.empty()) {
        key = KwcBucket(1);
        key.data()[0] = 0;
    }

    KwcSHA256 hmac;
    KwcScratch<kDigest> u;
    KwcScratch<kDigest> t;
    // Each round re-keys and resets the HMAC. Round 0 hashes the salt and each later round hashes
    // the previous output u. t gathers the XOR of all 1000 outputs, which is the PBKDF2 value of
    // one block.
    for (int round = 0; round < kRounds; ++round) {
        hmac.key = key;
        hmac.reset();
        if (round == 0)
            hmac.addData(salt.data(), static_cast<int>(salt.size()));
        else
            hmac.addData(u.bytes, kDigest);
        hmac._finish(u.bytes, kDigest);
        for (int i = 0; i < kDigest; ++i)
            t.bytes[i] ^= u.bytes[i];
    }
    *hash = std::string(1, static_cast<char>(prefix)) + Kwc::bin2hex(t.bytes, kDigest);
    return 1;
}

int KWPassword::hashPassword(const std::string& password, const std::string& salt, std::string* hash)
{
    std::vector<unsigned char> bytes = saltBytes(salt, true);
    return hashPasswordInternal(password, bytes, hash, '7');
}

int KWPassword::hashPassword(const std::string& password, std::string* salt, std::string* hash)
{
    if (salt == nullptr || hash == nullptr) {
        processLastError(kHashName, ERR_ARGUMENT);
        return 0;
    }
    // The salt text is the hexadecimal of 32 random bytes, which is 64 characters. Those
    // characters, not the random bytes, are what gets hashed.
    KwcScratch<kSaltBytes> random;
    Kwc::getRand(random.bytes, kSaltBytes);
    *salt = Kwc::bin2hex(random.bytes, kSaltBytes);
    return hashPassword(password, *salt, hash);
}

int KWPassword::hashPasswordV6(const std::string& password, std::string& salt, std::string* hash)
{
    std::vector<unsigned char> bytes = saltBytes(salt, false);
    return hashPasswordInternal(password, bytes, hash, '6');
}

int KWPassword::validatePassword(const std::string& password, const std::string& stored, std::string salt)
{
    // An empty stored text gets the form NUL and so falls through to the reversible path below.
    const char form = stored.empty() ? '\0' : stored[0];
    if (form == '7' || form == '6') {
        // The salt is checked here as well, so an empty salt fails with the argument error for '7'
        // too, although hashPassword alone would accept it.
        if (salt.empty()) {
            processLastError(kValidateName, ERR_ARGUMENT);
            return 0;
        }
        std::string expected;
        // The candidate is hashed in the stored text's own form and compared whole, prefix
        // included.
        int made = form == '7' ? hashPassword(password, salt, &expected) : hashPasswordV6(password, salt, &expected);
        return made == 1 && sameText(expected, stored) ? 1 : 0;
    }
    if (form == '4') {
        if (salt.empty()) {
            processLastError(kValidateName, ERR_ARGUMENT);
            return 0;
        }
        // A UTF-8 sequence never yields more UTF-16 units than it has bytes.
        std::vector<UTF16> units(salt.size());
        const UTF8* source = reinterpret_cast<const UTF8*>(salt.data());
        UTF16* target = units.data();
        // A salt that is not strict UTF-8 returns 0 without recording an error, the same as a
        // mismatch.
        if (FXUTF::ConvertUTF8ToUTF16(&source, source + salt.size(), &target, units.data() + units.size(),
                                      FXUTF::ConversionStrict)
                .IsError())
            return 0;
        std::vector<unsigned char> wide;
        // Only the units before target, the converted length, are used. Each is written low byte
        // first, which gives UTF-16LE.
        for (const UTF16* unit = units.data(); unit < target; ++unit) {
            wide.push_back(static_cast<unsigned char>(*unit & 0xff));
            wide.push_back(static_cast<unsigned char>(*unit >> 8));
        }
        KwcSHA1 sha1;
        sha1.addData(password.data(), static_cast<int>(password.size()));
        sha1.addData(wide.data(), static_cast<int>(wide.size()));
        KwcScratch<20> digest;
        sha1._finish(digest.bytes, sizeof digest.bytes);
        // The 20 digest bytes give 28 base64 characters ending in one '='; with the '4' the text
        // is 29 characters.
        std::string expected = "4" + base64_encode(digest.bytes, sizeof digest.bytes);
        return sameText(expected, stored) ? 1 : 0;
    }

    // The first call passes a null buffer and only asks for the length. The second decrypts into a
    // buffer one byte larger, for the NUL. Both calls take stored into the object, which keeps it
    // after a match.
    unsigned int size = 0;
    if (!decrypt(stored.c_str(), static_cast<char*>(nullptr), &size))
        return 0;
    std::string clear(size + 1, '\0');
    unsigned int length = size;
    if (!decrypt(stored.c_str(), &clear[0], &length)) {
        wipe(clear);
        return 0;
    }
    // Each side is compared only up to its first NUL.
    const bool same = sameText(clear.c_str(), std::strlen(clear.c_str()), password.c_str(), std::strlen(password.c_str()));
    wipe(clear);
    return same ? 1 : 0;
}

std::string KWPassword::base64_encode(const unsigned char* data, unsigned int length)
{
    std::string text;
    // Each group of up to three bytes gives four characters; for example, a length of 20 reserves
    // 28.
    text.reserve((length + 2) / 3 * 4);
    for (unsigned int i = 0; i < length; i += 3) {
        // left counts the bytes still to encode. With one left, two '=' close the text; with two
        // left, one '=' does.
        const unsigned int left = length - i;
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2)
            group |= data[i + 2];
        text += kBase64[(group >> 18) & 63];
        text += kBase64[(group >> 12) & 63];
        text += left > 1 ? kBase64[(group >> 6) & 63] : '=';
        text += left > 2 ? kBase64[group & 63] : '=';
    }
    return text;
}

bool KWPassword::isHashPassword(const char* text)
{
    // text must not be null. An empty text fails at its terminating NUL.
    return text[0] == '4' || text[0] == '6' || text[0] == '7';
}
