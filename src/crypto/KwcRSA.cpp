/*
 * Wraps one RSA context of the Kwcl library per KwcRSA object: each method passes the context to
 * one library entry point and turns a nonzero result into a KwException carrying the library's
 * error text. Data keys are wrapped by appending a four-byte check value and encrypting under an
 * RSA public key; decryption recognises the right key by that value. Private keys are protected
 * with Blowfish keyed by the MD5 of a pass phrase. Key pairs are saved as a version byte and two
 * length-prefixed scrambled records, and loading reads both records before unwrapping either.
 */
#include "crypto/KwcRSA.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcCheckValue.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/Kwcl.h"
#include "foundation/KwException.h"

namespace {

const int kErrorBufferSize = 1024;
const int kFirstKeyBuffer = 1024;
const int kPkcs1Overhead = 11;

[[noreturn]] void fail(const char* function, const std::string& message)
{
    throw KwException(function, message, __FILE__, __LINE__, -1);
}

}  // namespace

// load keeps the library load that made context, so the destructor can tell a handle from an
// earlier load.
KwcRSA::KwcRSA() : padding(true), context(0), load(0)
{
    Kwcl::init();
    load = Kwcl::loadCount();
    char error[kErrorBufferSize] = "";
    context = Kwcl::rsa_init(nullptr, error, sizeof error);
    if (context == 0) {
        // Terminates the buffer in case the library filled it to the end.
        error[sizeof error - 1] = '\0';
        fail("KwcRSA", std::string("Failed to instantiate RSA cipher: ") + error);
    }
}

KwcRSA::~KwcRSA()
{
    // A context from an earlier load is never passed to the entry points of the library loaded
    // now.
    if (context != 0 && Kwcl::isCurrentLoad(load))
        Kwcl::rsa_destroy(context);
}

int KwcRSA::getModSize() const
{
    int bits = 0;
    if (Kwcl::rsa_get_mod_size(context, &bits) != 0)
        fail("KwcRSA::getModSize",
             std::string("Failed to retrieve modulus size from RSA cipher: ") + Kwcl::get_last_error(context));
    // Bits to bytes, rounded up: 2,047 and 2,048 bits both give 256.
    return (bits + 7) / 8;
}

void KwcRSA::enablePadding(bool on)
{
    if (Kwcl::rsa_enable_padding(context, on ? 1 : 0) != 0)
        fail("KwcRSA::enablePadding",
             std::string("Failed to toggle padding in RSA cipher: ") + Kwcl::get_last_error(context));
    // The flag changes only after the library accepted the setting; encrypt reads it to size its
    // chunks.
    padding = on;
}

void KwcRSA::setPubKey(const void* data, int len, bool der)
{
    int rc = der ? Kwcl::rsa_set_pub_key_der(context, data, len) : Kwcl::rsa_set_pub_key(context, data, len);
    if (rc != 0)
        fail("KwcRSA::setPubKey", std::string("Failed to set RSA public key: ") + Kwcl::get_last_error(context));
}

void KwcRSA::setPriKey(const void* data, int len, bool der)
{
    int rc = der ? Kwcl::rsa_set_pri_key_der(context, data, len) : Kwcl::rsa_set_pri_key(context, data, len);
    if (rc != 0)
        fail("KwcRSA::setPriKey", std::string("Failed to set RSA private key: ") + Kwcl::get_last_error(context));
}

void KwcRSA::setPubKeyPEM(const char* pem)
{
    if (Kwcl::rsa_set_pub_key_pem(context, pem) != 0)
        fail("KwcRSA::setPubKeyPEM", std::string("Failed to set RSA public key: ") + Kwcl::get_last_error(context));
}

void KwcRSA::setPriKeyPEM(const char* pem, const char* passPhrase)
{
    if (Kwcl::rsa_set_pri_key_pem(context, pem, passPhrase) != 0)
        fail("KwcRSA::setPriKeyPEM", std::string("Failed to set RSA private key: ") + Kwcl::get_last_error(context));
}

KwcBucket KwcRSA::getKey(bool priKey, bool der) const
{
    const char* function = priKey ? "KwcRSA::getPriKey" : "KwcRSA::getPubKey";
    // One of four entry points, chosen by key kind and encoding; all share one signature.
    auto get = priKey ? (der ? Kwcl::rsa_get_pri_key_der : Kwcl::rsa_get_pri_key)
                      : (der ? Kwcl::rsa_get_pub_key_der : Kwcl::rsa_get_pub_key);
    // Starts with 1,024 bytes and grows to the size the library reports: if it answers too small
    // with 2,350, the next round allocates 2,350.
    int room = kFirstKeyBuffer;
    for (;;) {
        unsigned char* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(room)));
        if (buffer == nullptr)
            fail(function, priKey ? "Failed to allocate memory for private key."
                                  : "Failed to allocate memory for public key.");
        int size = room;
        int rc = get(context, buffer, &size);
        if (rc == 0) {
            KwcBucket key;
            try {
                key = KwcBucket(buffer, size);
            } catch (...) {
                // A buffer that held a key is zeroed before free, both on success and when copying
                // into the bucket throws.
                std::memset(buffer, 0, static_cast<size_t>(room));
                std::free(buffer);
                throw;
            }
            std::memset(buffer, 0, static_cast<size_t>(room));
            std::free(buffer);
            return key;
        }
        std::free(buffer);
        // Too small: the library wrote back the size it needs. A size that would not grow the
        // buffer cannot help, so it counts as a failure rather than a reason to ask again.
        if (Kwcl::get_last_errno(context) != KWCL_E_BUFFER_TOO_SMALL || size <= room) {
            fail(function, std::string(priKey ? "Failed to retrieve RSA private key from RSA cipher: "
                                              : "Failed to retrieve RSA public key from RSA cipher: ") +
                               Kwcl::get_last_error(context));
        }
        room = size;
    }
}

KwcBucket KwcRSA::getPubKey(bool der) const
{
    return getKey(false, der);
}

KwcBucket KwcRSA::getPriKey(bool der) const
{
    return getKey(true, der);
}

void KwcRSA::genKeyPair(int bits)
{
    if (Kwcl::rsa_gen_key_pair(context, bits) != 0)
        fail("KwcRSA::genKeyPair", std::string("Failed to generate RSA key pair: ") + Kwcl::get_last_error(context));
}

void KwcRSA::genKeyPair(int bits, KwcBucket& pubKey, KwcBucket& priKey, bool der)
{
    // A temporary context, destroyed on return, so the caller only gets the two encoded keys.
    KwcRSA rsa;
    rsa.genKeyPair(bits);
    pubKey = rsa.getPubKey(der);
    priKey = rsa.getPriKey(der);
}

int KwcRSA::encrypt(const void* in, void* out, int len)
{
    if (len <= 0)
        return 0;
    const int k = getModSize();
    // With padding and k 256, chunks carry 245 bytes: 500 bytes go as 245, 245 and 10, three
    // blocks of 256, 768 bytes out.
    const int chunk = padding ? k - kPkcs1Overhead : k;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    int total = 0;
    for (int done = 0; done < len;) {
        const int n = len - done < chunk ? len - done : chunk;
        int written = 0;
        if (Kwcl::rsa_encrypt(context, src + done, n, dst + total, &written) != 0)
            fail("KwcRSA::encrypt",
                 std::string("Failed to encrypt one data block with RSA: ") + Kwcl::get_last_error(context));
        done += n;
        total += written;
    }
    return total;
}

int KwcRSA::decrypt(const void* in, void* out, int len)
{
    const int k = getModSize();
    // The modulus check comes first, so a ragged length throws before any block; a length of 0
    // passes it and returns 0.
    if (k <= 0 || len % k != 0)
        fail("KwcRSA::decrypt", "Cannot decrypt RSA ciphertext: data length is not multiple of the modulus.");
    if (len <= 0)
        return 0;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    int total = 0;
    for (int done = 0; done < len; done += k) {
        int written = 0;
        // Each k-byte block yields at most k bytes (fewer with padding), and the outputs are
        // packed one after another.
        if (Kwcl::rsa_decrypt(context, src + done, k, dst + total, &written) != 0)
            fail("KwcRSA::decrypt",
                 std::string("Failed to decrypt one data block with RSA: ") + Kwcl::get_last_error(context));
        total += written;
    }
    return total;
}

void KwcRSA::sign(const void* data, int len, void* sig, int sigLen)
{
    if (Kwcl::rsa_sign(context, data, len, sig, sigLen) != 0)
        fail("KwcRSA::sign", Kwcl::get_last_error(context));
}

bool KwcRSA::verify(const void* data, int len, const void* sig, int sigLen)
{
    // Any nonzero result, a library error included, counts as a failed verification.
    return Kwcl::rsa_verify(context, data, len, sig, sigLen) == 0;
}

// Data keys and RSA private keys.

namespace {

// The largest length the two-byte record prefix can hold.
const int kMaxRecord = 65535;

// The Blowfish cipher that protects RSA private keys, keyed with the MD5 of the pass phrase or,
// for none, of the default pass phrase of the settings.
void keyWithPassPhrase(KwcBlowfish& blowfish, const char* passPhrase)
{
    if (passPhrase != nullptr && *passPhrase != '\0') {
        // The MD5 covers the phrase bytes without the terminating zero.
        blowfish.setKey(Kwc::md5(passPhrase, static_cast<int>(std::strlen(passPhrase))));
        return;
    }
    KwcBucket phrase = KwcKeySettings::rsaDefaultPassPhrase();
    blowfish.setKey(Kwc::md5(phrase.data(), phrase.size()));
}

}  // namespace

void Kwc::generateRSAPair(int bits, KwcBucket& pubKey, KwcBucket& priKey, bool der)
{
    KwcRSA::genKeyPair(bits, pubKey, priKey, der);
}

KwcBucket Kwc::encryptDataKey(const KwcBucket& dataKey, const KwcBucket& pubKey, bool der)
{
    const int n = dataKey.size();
    // The key plus four bytes of its check value, which decryptDataKey reads back with kwcGetBE32
    // and compares with kwcCheckValue.
    KwcBucket checked(dataKey);
    checked.resize(n + 4);
    kwcCheckBytes(dataKey.data(), n, checked.data() + n);

    KwcRSA rsa;
    rsa.enablePadding(true);
    rsa.setPubKey(pubKey.data(), pubKey.size(), der);
    const int k = rsa.getModSize();
    // k times the number of chunks encrypt will make: n 32 and k 256 give 35 / 245 + 1 = 1 block;
    // n + 4 of 490 gives 489 / 245 + 1 = 2 blocks, 512 bytes.
    KwcBucket out(k * ((n + 4 - 1) / (k - kPkcs1Overhead) + 1));
    out.resize(rsa.encrypt(checked.data(), out.data(), n + 4));
    return out;
}

KwcBucket Kwc::decryptDataKey(const KwcBucket& encrypted, const KwcBucket& priKey, bool der)
{
    KwcRSA rsa;
    rsa.enablePadding(true);
    rsa.setPriKey(priKey.data(), priKey.size(), der);
    // Decryption never yields more bytes than it reads, so the ciphertext size is enough room.
    KwcBucket out(encrypted.size());
    out.resize(rsa.decrypt(encrypted.data(), out.data(), encrypted.size()));
    // A block that fails in the library throws KwException from decrypt; WrongKey comes only when
    // the blocks decrypt but the last four bytes do not match the check value.
    const int n = out.size() - 4;
    // Without room for the check value nothing proves the key right.
    if (n < 0 || kwcCheckValue(out.data(), n) != kwcGetBE32(out.data() + n))
        throw WrongKey("Kwc::decryptDataKey", "Failed to decrypt data key: wrong RSA key.", __FILE__, __LINE__, -1);
    out.resize(n);
    return out;
}

KwcBucket Kwc::encryptRSAPriKey(const KwcBucket& priKey, const char* passPhrase)
{
    // An empty key gives an empty blob without keying a cipher, and decryptRSAPriKey maps an empty
    // blob back the same way.
    if (priKey.size() == 0)
        return KwcBucket();
    KwcBlowfish blowfish;
    keyWithPassPhrase(blowfish, passPhrase);
    KwcBucket out(priKey.size() + 16);
    out.resize(encryptDataWithCRC32(priKey.data(), out.data(), priKey.size(), blowfish));
    return out;
}

KwcBucket Kwc::decryptRSAPriKey(const KwcBucket& blob, const char* passPhrase)
{
    if (blob.size() == 0)
        return KwcBucket();
    KwcBlowfish blowfish;
    keyWithPassPhrase(blowfish, passPhrase);
    KwcBucket out(blob.size());
    out.resize(decryptDataWithCRC32(blob.data(), out.data(), blob.size(), blowfish));
    return out;
}

// Only WrongKey means false; other exceptions propagate, and an empty blob counts as valid since
// it decrypts to an empty key without any check.
bool Kwc::validatePassPhrase(const KwcBucket& blob, const char* passPhrase)
{
    try {
        decryptRSAPriKey(blob, passPhrase);
    } catch (const WrongKey&) {
        return false;
    }
    return true;
}

namespace {

void writeRecord(FILE* file, const KwcBucket& record)
{
    // The length big-endian in two bytes, then the record bytes.
    fputc((record.size() >> 8) & 0xff, file);
    fputc(record.size() & 0xff, file);
    fwrite(record.data(), 1, static_cast<size_t>(record.size()), file);
}

[[noreturn]] void failLoad(const char* message)
{
    fail("Kwc::loadRSAKeys", message);
}

KwcBucket readRecord(FILE* file)
{
    const char* tooShort = "Cannot load RSA keys: File is too short.";
    int high = fgetc(file);
    // The low byte is read only when the high one arrived; either missing means the file is too
    // short.
    int low = high == EOF ? EOF : fgetc(file);
    if (low == EOF)
        failLoad(tooShort);
    KwcBucket record((high << 8) | low);
    if (fread(record.data(), 1, static_cast<size_t>(record.size()), file) != static_cast<size_t>(record.size()))
        failLoad(tooShort);
    return record;
}

}  // namespace

void Kwc::saveRSAKeys(FILE* file, const KwcBucket& pubKey, const KwcBucket& priKey)
{
    if (pubKey.size() == 0 || priKey.size() == 0)
        fail("Kwc::saveRSAKeys", "Cannot save RSA keys: they are empty.");
    KwcBucket pub = scrambleToBin(pubKey.data(), pubKey.size());
    KwcBucket pri = scrambleToBin(priKey.data(), priKey.size());
    // The lengths have two bytes; a longer record would be read back cut.
    if (pub.size() > kMaxRecord || pri.size() > kMaxRecord)
        fail("Kwc::saveRSAKeys", "Cannot save RSA keys: key is too large.");
    // Version byte 0, which loadRSAKeys requires.
    fputc(0, file);
    writeRecord(file, pub);
    writeRecord(file, pri);
}

void Kwc::loadRSAKeys(FILE* file, KwcBucket& pubKey, KwcBucket& priKey)
{
    // An empty file yields EOF, not 0, and is refused here.
    if (fgetc(file) != 0)
        failLoad("Cannot load RSA keys: Corrupt data or unsupported file version.");
    // Both records are read before either output is assigned, so a short file throws with pubKey
    // and priKey untouched.
    KwcBucket pub = readRecord(file);
    KwcBucket pri = readRecord(file);
    pubKey = unWrapKey(pub);
    priKey = unWrapKey(pri);
}
