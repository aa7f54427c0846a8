#pragma once
// The crypto functions the rest of the system calls without holding an object: checksums,
// hexadecimal conversion, random bytes, the block-cipher factory, one-shot digests and the
// protection of data keys. Static members only.
// Failures are thrown as KwException (error number -1); Kwc::WrongKey marks a key that a check
// value proved wrong.
#include <cstdint>
#include <string>

#include "crypto/KwcBucket.h"
#include "foundation/KwException.h"
#include "kwcl.h"

class KwCriticalSection;
class KwcBlockCipher;

class Kwc {
public:
    Kwc() = delete;

    // The block-cipher kinds. 0, 7 and values above 8 name no cipher.
    enum CIPHER {
        CIPHER_OLD_BLOWFISH = 1,
        CIPHER_BLOWFISH = 2,
        CIPHER_AES = 3,
        CIPHER_SERPENT = 4,
        CIPHER_TWOFISH = 5,
        CIPHER_3DES = 6,
        CIPHER_GOST = 8,
    };

    // Thrown (by value) when a decryption finds by its check value that the key was wrong.
    class WrongKey : public KwException {
    public:
        using KwException::KwException;
    };

    // Continues the caller's CRC-32 register (reflected polynomial 0xEDB88320, no inversion
    // inside) over the bytes. A length of 0 or less leaves it unchanged.
    static void crc32(const void* data, int length, uint32_t* crc);

    // The rolling checksum: low 16 bits the byte sum s1, high 16 bits the sum of sums s2, both
    // modulo 65,536. rsync is rsyncUpdate from 0; rsyncUpdate continues a checksum over further
    // bytes (a length of 0 or less returns it unchanged); rsyncRoll moves the checksum of an
    // n-byte window on by one byte, `out` leaving at the front and `in` entering at the end.
    static uint32_t rsync(const void* data, int length);
    static uint32_t rsyncUpdate(uint32_t sum, const void* data, int length);
    static uint32_t rsyncRoll(uint32_t sum, int n, unsigned char out, unsigned char in);

    // The bytes of a hexadecimal text (two digits per byte, either case, high half first).
    // Trailing white space is ignored; null, empty or blank text gives an empty bucket. An odd
    // length or any other character throws.
    static KwcBucket hex2bin(const char* text);
    // Two lower-case hexadecimal digits per byte; empty for null data or a length of 0 or less.
    static std::string bin2hex(const void* data, int length);

    // Fill the buffer from / mix the seed into the crypto library's FIPS random generator, made
    // on first use (loading the library) and kept until unload. Serialised process-wide. Failures
    // of the library throw with its text.
    static void getRand(void* buffer, int length);
    static void seedRand(const void* seed, int length);

    // A new cipher of the kind, recording that kind as its type, without a key; owned by the
    // caller. Null for a value that names no cipher. Throws what the cipher constructors throw.
    static KwcBlockCipher* createCipher(CIPHER cipher);
    // The kind's name ("Old Blowfish", "Blowfish", "AES", ...), "UNKNOWN" for no cipher.
    static std::string getCipherName(CIPHER cipher);

    // The digest of one buffer (16, 20, 32 or 64 bytes) by a fresh hash object.
    static KwcBucket md5(const void* data, int len);
    static KwcBucket sha1(const void* data, int len);
    static KwcBucket sha256(const void* data, int len);
    static KwcBucket sha512(const void* data, int len);

    // Protects a data key for keeping in files and the registry; the first byte names the method.
    // scramble true: the scrambler's message for the key (method byte 0). Otherwise the byte 1
    // followed by the key wrap, under AES-128 with the key-wrap key of the settings (see
    // KwcKeySettings), of the key followed by 8 random bytes: 1 + 8 * ((n + 8) / 8 + 2) bytes for
    // n key bytes. Both methods differ from call to call.
    static KwcBucket wrapKey(const KwcBucket& key, bool scramble);
    // The key back from either method; an empty bucket gives an empty bucket. Another method byte
    // throws "Key unwrapping failed: unknown method."; a wrong key or damaged data throws the
    // scrambler's or the key wrap's message.
    static KwcBucket unWrapKey(const KwcBucket& data);
};

// The process-wide state of the random functions. The one object kwc_static destroys the
// generator, its lock and then the crypto library when the system is unloaded.
class KwcStatic {
public:
    KwcStatic();
    ~KwcStatic();
    KwcStatic(const KwcStatic&) = delete;
    KwcStatic& operator=(const KwcStatic&) = delete;

    // Test-only: what unloading does to the generator and the library, keeping the lock, so
    // that a test may load the library again.
    static void unloadForTest();

    // The FIPS random generator's handle; 0 until first needed.
    static kwcl_handle_t frand;
    // Serialises every use of the generator; null when it could not be made.
    static KwCriticalSection* frand_csec;
};
