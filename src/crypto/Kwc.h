#pragma once
// The crypto functions the rest of the system calls without holding an object: checksums,
// hexadecimal conversion, random bytes, the block-cipher factory, one-shot digests and the
// protection of data keys. Static members only.
// Failures are thrown as KwException (error number -1); Kwc::WrongKey marks a key that a check
// value proved wrong.
#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/KwcBucket.h"
#include "foundation/KwException.h"
#include "kwcl.h"

class KwCriticalSection;
class KwcBlockCipher;
class KwcBlowfish;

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

    // The CRC-checked Blowfish format: n data bytes (n >= 1) become 8 * ceil(n / 8) + 8 bytes
    // (n + 16 when n is a multiple of 8 and at least 16), a CBC ciphertext that carries the
    // CRC-32 of the data followed by the ECB encryption of the random IV block, whose low 3 bits
    // of byte 7 hold n mod 8. out holds at least n + 16 bytes. A null input or n = 0 returns 0;
    // a null output throws. Returns the bytes written; two calls give different output.
    static int encryptDataWithCRC32(const void* in, void* out, int n, KwcBlowfish& blowfish);
    static int encryptTagData(const void* in, void* out, int n, KwcBlowfish& blowfish);
    // The reverse: returns the data length. out holds at least length - 8 bytes (the check value
    // and filler land there too). A null input or length 0 returns 0; a null output, a length
    // that is not a multiple of 8 and a length below 16 throw, in that order, before the cipher
    // is used. A check value that does not match throws WrongKey.
    static int decryptDataWithCRC32(const void* in, void* out, int length, KwcBlowfish& blowfish);
    static int decryptTagData(const void* in, void* out, int length, KwcBlowfish& blowfish);

    // The length-preserving tag form under any keyed cipher: n ciphertext bytes into out, the
    // encrypted 4-byte check value into crc and the 8 random IV bytes into iv. Null arguments
    // throw, checked in the order of the parameters. The cipher's IV is replaced.
    static void encryptTagData(const void* in, void* out, int n, unsigned char* crc, unsigned char* iv,
                               KwcBlockCipher* cipher);
    // The reverse with the check value and IV the encryption returned; a mismatch throws WrongKey
    // (the decrypted bytes are then in out).
    static void decryptTagData(const void* in, void* out, int n, const unsigned char* crc, const unsigned char* iv,
                               KwcBlockCipher* cipher);

    // The built-in scrambler's message for the data, as one final piece (first byte 0), and the
    // data back from such a message; the scrambler's exceptions propagate.
    static KwcBucket scrambleToBin(const void* data, int length);
    static KwcBucket descrambleFromBin(const void* data, int length);

    // The CRC-checked format under the MD5 of the password's bytes, for a secret on the wire.
    // Empty data gives empty data whatever the password; otherwise a null or empty password
    // throws. A wrong password on decryption throws WrongKey.
    static KwcBucket netEncrypt(const KwcBucket& data, const char* password);
    static KwcBucket netDecrypt(const KwcBucket& data, const char* password);

    // A new RSA key pair of the given size (see KwcRSA::genKeyPair).
    static void generateRSAPair(int bits, KwcBucket& pubKey, KwcBucket& priKey, bool der);
    // The data key followed by its CRC-32, RSA-encrypted with PKCS #1 v1.5 padding for the public
    // key (DER or the library's encoding): one block of the modulus size per k - 11 bytes.
    static KwcBucket encryptDataKey(const KwcBucket& dataKey, const KwcBucket& pubKey, bool der);
    // The data key back. A check value that does not match, or a result too short to hold one,
    // throws WrongKey; the library's own block failures throw KwException.
    static KwcBucket decryptDataKey(const KwcBucket& encrypted, const KwcBucket& priKey, bool der);
    // An RSA private key in the CRC-checked format under the MD5 of the pass phrase; a null or
    // empty pass phrase selects the default pass phrase of the settings (KwcKeySettings). An
    // empty key gives an empty result.
    static KwcBucket encryptRSAPriKey(const KwcBucket& priKey, const char* passPhrase);
    // The key back; an empty blob gives an empty result; a wrong pass phrase throws WrongKey.
    static KwcBucket decryptRSAPriKey(const KwcBucket& blob, const char* passPhrase);
    // Whether the pass phrase opens the blob: false for WrongKey, other failures propagate.
    static bool validatePassPhrase(const KwcBucket& blob, const char* passPhrase);
    // The key file at the stream's position: version byte 0, then each key scrambled, behind its
    // length in two bytes (most significant first). Empty keys, or a scrambled key longer than
    // 65,535 bytes, throw before anything is written. The stream is neither flushed nor closed.
    static void saveRSAKeys(FILE* file, const KwcBucket& pubKey, const KwcBucket& priKey);
    // Reads such a file. A failure on the first record leaves both keys unchanged; one on the
    // second leaves pubKey already set.
    static void loadRSAKeys(FILE* file, KwcBucket& pubKey, KwcBucket& priKey);

    // The export blob of a pass phrase: byte 0, id (4 bytes, most significant first) and the
    // scrambled record, in which a pass phrase of up to 1,023 bytes hides among random bytes
    // (longer ones follow three zero bytes). Two exports differ. A null or empty pass phrase
    // throws.
    static KwcBucket exportPassPhrase(int id, const char* passPhrase);
    // Writes the blob to the stream (neither flushed nor closed); a short write throws.
    static void exportPassPhrase(FILE* file, int id, const char* passPhrase);
    // The id and the pass phrase of a blob, stored through the pointers that are not null and
    // only when the whole blob reads.
    static void importPassPhrase(const KwcBucket& blob, int* id, std::string* passPhrase);
    // The blob is the rest of the stream.
    static void importPassPhrase(FILE* file, int* id, std::string* passPhrase);
    // Searches the directory (made, owner-only, when missing) for the first regular file whose
    // blob carries the wanted id, and stores its pass phrase and path through the pointers that
    // are not null. Files that fail to import are passed over; with no match neither output
    // changes. Throws only when the directory cannot be made or opened.
    static void importPassPhrase(const char* directory, int id, std::string* passPhrase, std::string* path);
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
