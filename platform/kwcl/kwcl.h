/*
 * kwcl.h - the C interface of libkwcl.so, the crypto library that the system loads at run time.
 *
 * The library holds every cryptographic primitive of the system. It is built over OpenSSL 3
 * libcrypto (its default and legacy providers, in a library context of its own) and, for the
 * three ciphers OpenSSL 3 lacks (Serpent, Twofish, GOST 28147-89), over libgcrypt.
 *
 * Conventions shared by every entry point:
 *   - kwcl_init() must succeed before anything else is used.
 *   - Every family has a _init(reserved, errbuf, errlen) entry: `reserved` must be NULL; it
 *     returns a non-zero handle, or 0 with the reason written (NUL-terminated, cut to fit) into
 *     errbuf. A handle is released with the family's _destroy entry.
 *   - Every other call returns 0 on success and a non-zero KWCL_E_* code on failure. The code
 *     and a text of the failure are kept in the handle: kwcl_get_last_errno(h) and
 *     kwcl_get_last_error(h) work for a handle of any family, and keep the last failure until the
 *     next one (a success does not clear them).
 *   - A handle belongs to one thread at a time. Different handles may be used on different
 *     threads at once.
 *   - kwcl_destroy() releases every handle still open; none may be used afterwards.
 *
 * Choices this library makes where its callers leave it free:
 *   - Handles are pointer-sized (kwcl_handle_t).
 *   - Block ciphers and their accepted key lengths in bytes:
 *       Blowfish 4 to 56; AES 16, 24, 32; DES 8; 3DES 16 (two-key, K1 K2 K1) or 24 (three-key);
 *       Serpent 16, 24, 32; Twofish 16 or 32 (a 24-byte key is refused); GOST 32.
 *     Any other length fails set_key with KWCL_E_BAD_KEY and a text naming the lengths allowed.
 *     DES and 3DES keys are used as given (parity bits ignored, weak keys not refused);
 *     kwcl_des_is_key_weak() tells a caller that wants to know.
 *   - GOST 28147-89 S-boxes: the parameter set id-tc26-gost-28147-param-Z
 *     (OID 1.2.643.7.1.2.5.1.1), the S-boxes fixed by GOST R 34.12-2015 for the 64-bit cipher
 *     and by RFC 7836. Bytes are taken little-endian as GOST 28147-89 does: the 32-byte key is
 *     eight 32-bit words K0..K7, each stored least significant byte first, and a block is N1
 *     then N2, each least significant byte first. Plain 28147-89 ECB, without key meshing.
 *   - The CBC entry points of every block cipher take a multiple of the block size and leave the
 *     last ciphertext block in the caller's iv (block-size bytes), so that two calls continue one
 *     chain. Input and output may be the same buffer.
 *   - Hashes: _init leaves the handle ready for update. final writes the digest (16, 20, 32, 64
 *     bytes for MD5, SHA-1, SHA-256, SHA-512) and starts a new digest; hmac_final likewise
 *     writes the HMAC and starts a new one under the same key. hmac_update and hmac_final need a
 *     prior hmac_init.
 *   - RSA: one key per handle. The library's own binary encoding is PKCS #1 DER (RSAPublicKey,
 *     RSAPrivateKey). The _der forms are SubjectPublicKeyInfo for a public key and PKCS #8
 *     PrivateKeyInfo (unencrypted) for a private key; the private _der setter also accepts
 *     PKCS #1. The PEM setters accept "PUBLIC KEY" / "RSA PUBLIC KEY" and "PRIVATE KEY" /
 *     "RSA PRIVATE KEY" / "ENCRYPTED PRIVATE KEY" texts; an encrypted private key needs its
 *     pass phrase (never prompted for). Setting a public key drops a private key held before.
 *     A new handle has padding on (PKCS #1 v1.5); with padding off, encrypt is raw RSA of one
 *     block of at most k bytes (k = modulus bytes), a shorter block taken as a number with
 *     leading zero bytes. sign and verify use PKCS #1 v1.5 with SHA-256.
 *   - The random generator is NIST SP 800-90A CTR_DRBG with AES-256, seeded from the library
 *     context's primary generator (the operating system's entropy); reseed mixes the caller's
 *     bytes in as additional input.
 *   - kwcl_scramble and kwcl_descramble are not supported and always fail.
 */
#ifndef KWCL_H
#define KWCL_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KWCL_API __attribute__((visibility("default")))

/* A library context: 0 means none. */
typedef uintptr_t kwcl_handle_t;

/* Failure codes (kwcl_get_last_errno and the results of the entry points). */
#define KWCL_OK 0
#define KWCL_E_INVALID_ARGUMENT 1   /* a null pointer, a negative or misaligned length */
#define KWCL_E_INVALID_HANDLE 2     /* 0, released, or a handle of another family */
#define KWCL_E_NOT_READY 3          /* no key set yet, no HMAC started, library not initialised */
#define KWCL_E_BUFFER_TOO_SMALL 4   /* the output buffer is too small; getters report the size */
#define KWCL_E_BAD_KEY 5            /* a key of a refused length or that does not decode */
#define KWCL_E_CRYPTO 6             /* the underlying crypto library refused the operation */
#define KWCL_E_VERIFY 7             /* a signature that does not match */
#define KWCL_E_NOT_SUPPORTED 8      /* an operation this library does not provide */
#define KWCL_E_NO_MEMORY 9

/* Results of kwcl_get_status. */
#define KWCL_STATUS_LOADED 0
#define KWCL_STATUS_FIPS 1
#define KWCL_STATUS_SELF_TEST 2
#define KWCL_STATUS_ERROR 3

/* ---- Library ---------------------------------------------------------------------------- */

/* Initialises the library: its own OpenSSL library context with the default and legacy
 * providers, and libgcrypt. `path` is the file the library was loaded from (informational, may
 * be NULL). Returns 0, or non-zero with the reason in errbuf (errlen bytes). A second call after
 * a success does nothing and returns 0. */
KWCL_API int kwcl_init(const char* path, char* errbuf, int errlen);
/* Releases every handle still open and the library context. kwcl_init may be called again. */
KWCL_API void kwcl_destroy(void);
/* The text of the handle's last failure ("" when none), valid until the handle's next call.
 * For a value that is no handle, a fixed text saying so. */
KWCL_API const char* kwcl_get_last_error(kwcl_handle_t handle);
/* The KWCL_E_* code of the handle's last failure (0 when none); KWCL_E_INVALID_HANDLE for a
 * value that is no handle. */
KWCL_API int kwcl_get_last_errno(kwcl_handle_t handle);
/* KWCL_STATUS_LOADED, KWCL_STATUS_FIPS when the context runs with FIPS properties, or
 * KWCL_STATUS_ERROR while the library is not initialised. */
KWCL_API int kwcl_get_status(void);
/* A static text naming this library and the versions of the libraries under it. */
KWCL_API const char* kwcl_get_version(void);
/* Frees memory that this library allocated for a caller (free()); NULL is ignored. */
KWCL_API void kwcl_free_mem(void* mem);
/* Releases the calling thread's state in the library context; call it on a thread that ends.
 * The argument is ignored. */
KWCL_API void kwcl_cleanup_thread_ctx(void* arg);

/* ---- Block ciphers ---------------------------------------------------------------------- */
/* For each family X: X_set_key(h, key, length); X_ecb_encrypt/X_ecb_decrypt(h, in, out) on one
 * block; X_cbc_encrypt/X_cbc_decrypt(h, in, length, out, iv) as described above. */

#define KWCL_DECLARE_BLOCK_CIPHER(X)                                                          \
    KWCL_API kwcl_handle_t kwcl_##X##_init(const void* reserved, char* errbuf, int errlen);   \
    KWCL_API int kwcl_##X##_destroy(kwcl_handle_t handle);                                     \
    KWCL_API int kwcl_##X##_set_key(kwcl_handle_t handle, const void* key, int length);        \
    KWCL_API int kwcl_##X##_ecb_encrypt(kwcl_handle_t handle, const void* in, void* out);      \
    KWCL_API int kwcl_##X##_ecb_decrypt(kwcl_handle_t handle, const void* in, void* out);      \
    KWCL_API int kwcl_##X##_cbc_encrypt(kwcl_handle_t handle, const void* in, int length,      \
                                        void* out, void* iv);                                  \
    KWCL_API int kwcl_##X##_cbc_decrypt(kwcl_handle_t handle, const void* in, int length,      \
                                        void* out, void* iv);

KWCL_DECLARE_BLOCK_CIPHER(blowfish)   /* 8-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(twofish)    /* 16-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(serpent)    /* 16-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(aes)        /* 16-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(des)        /* 8-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(3des)       /* 8-byte blocks */
KWCL_DECLARE_BLOCK_CIPHER(gost)       /* 8-byte blocks */

/* 1 when the 8-byte DES key is one of the 4 weak or 12 semi-weak keys (parity bits ignored),
 * 0 when it is not, -1 for a null key or a length other than 8. */
KWCL_API int kwcl_des_is_key_weak(const void* key, int length);

/* ---- Hashes ----------------------------------------------------------------------------- */

#define KWCL_DECLARE_HASH(X)                                                                  \
    KWCL_API kwcl_handle_t kwcl_##X##_init(const void* reserved, char* errbuf, int errlen);   \
    KWCL_API int kwcl_##X##_destroy(kwcl_handle_t handle);                                     \
    KWCL_API int kwcl_##X##_update(kwcl_handle_t handle, const void* data, int length);        \
    KWCL_API int kwcl_##X##_final(kwcl_handle_t handle, void* digest);                         \
    KWCL_API int kwcl_##X##_reset(kwcl_handle_t handle);                                       \
    KWCL_API int kwcl_##X##_hmac_init(kwcl_handle_t handle, const void* key, int length);      \
    KWCL_API int kwcl_##X##_hmac_update(kwcl_handle_t handle, const void* data, int length);   \
    KWCL_API int kwcl_##X##_hmac_final(kwcl_handle_t handle, void* mac);

KWCL_DECLARE_HASH(md5)      /* 16-byte digest */
KWCL_DECLARE_HASH(sha1)     /* 20-byte digest */
KWCL_DECLARE_HASH(sha256)   /* 32-byte digest */
KWCL_DECLARE_HASH(sha512)   /* 64-byte digest */

/* ---- RSA -------------------------------------------------------------------------------- */

KWCL_API kwcl_handle_t kwcl_rsa_init(const void* reserved, char* errbuf, int errlen);
KWCL_API int kwcl_rsa_destroy(kwcl_handle_t handle);
/* Key setters: PKCS #1 DER (own encoding), PEM text (NUL-terminated), or the _der forms. */
KWCL_API int kwcl_rsa_set_pri_key(kwcl_handle_t handle, const void* key, int length);
KWCL_API int kwcl_rsa_set_pri_key_pem(kwcl_handle_t handle, const char* pem,
                                      const char* passPhrase);
KWCL_API int kwcl_rsa_set_pri_key_der(kwcl_handle_t handle, const void* key, int length);
KWCL_API int kwcl_rsa_set_pub_key(kwcl_handle_t handle, const void* key, int length);
KWCL_API int kwcl_rsa_set_pub_key_pem(kwcl_handle_t handle, const char* pem);
KWCL_API int kwcl_rsa_set_pub_key_der(kwcl_handle_t handle, const void* key, int length);
/* Generates a key pair of `bits` modulus bits (512 to 16384, public exponent 65537). */
KWCL_API int kwcl_rsa_gen_key_pair(kwcl_handle_t handle, int bits);
/* Key getters: *size holds the buffer's room on entry and the key's length on return. When the
 * buffer is NULL or too small they fail with KWCL_E_BUFFER_TOO_SMALL and *size set to the room
 * needed. */
KWCL_API int kwcl_rsa_get_pri_key(kwcl_handle_t handle, void* buffer, int* size);
KWCL_API int kwcl_rsa_get_pri_key_der(kwcl_handle_t handle, void* buffer, int* size);
KWCL_API int kwcl_rsa_get_pub_key(kwcl_handle_t handle, void* buffer, int* size);
KWCL_API int kwcl_rsa_get_pub_key_der(kwcl_handle_t handle, void* buffer, int* size);
/* The number of bits of the key's modulus. */
KWCL_API int kwcl_rsa_get_mod_size(kwcl_handle_t handle, int* bits);
/* Non-zero: PKCS #1 v1.5 padding (the default); zero: raw RSA. */
KWCL_API int kwcl_rsa_enable_padding(kwcl_handle_t handle, int enable);
/* One block each: `out` must have room for k bytes; *outLength receives the bytes written.
 * encrypt takes at most k - 11 bytes with padding, k without; decrypt takes exactly k. */
KWCL_API int kwcl_rsa_encrypt(kwcl_handle_t handle, const void* in, int length, void* out,
                              int* outLength);
KWCL_API int kwcl_rsa_decrypt(kwcl_handle_t handle, const void* in, int length, void* out,
                              int* outLength);
/* Writes the k-byte signature of `data`; `size` is the room of `signature` (at least k). */
KWCL_API int kwcl_rsa_sign(kwcl_handle_t handle, const void* data, int length, void* signature,
                           int size);
/* 0 when `signature` (`size` bytes) is a valid signature of `data`, else KWCL_E_VERIFY (or
 * another code for bad arguments). */
KWCL_API int kwcl_rsa_verify(kwcl_handle_t handle, const void* data, int length,
                             const void* signature, int size);

/* ---- Mersenne twister (MT19937, 32-bit outputs; seeded with 5489 until seeded) ---------- */

KWCL_API kwcl_handle_t kwcl_twister_init(const void* reserved, char* errbuf, int errlen);
KWCL_API int kwcl_twister_destroy(kwcl_handle_t handle);
KWCL_API int kwcl_twister_seed(kwcl_handle_t handle, uint32_t seed);
KWCL_API int kwcl_twister_get(kwcl_handle_t handle, uint32_t* value);

/* ---- Random generator (CTR_DRBG, AES-256) ----------------------------------------------- */

KWCL_API kwcl_handle_t kwcl_frand_init(const void* reserved, char* errbuf, int errlen);
KWCL_API int kwcl_frand_destroy(kwcl_handle_t handle);
KWCL_API int kwcl_frand_reseed(kwcl_handle_t handle, const void* seed, int length);
KWCL_API int kwcl_frand_get(kwcl_handle_t handle, void* buffer, int length);

/* ---- Library scrambler (not supported: always KWCL_E_NOT_SUPPORTED) --------------------- */

KWCL_API int kwcl_scramble(const void* in, int length, void* out, int* outLength);
KWCL_API int kwcl_descramble(const void* in, int length, void* out, int* outLength);

/* The 119 entry points, in the order a loader binds them. X(name) is expanded once for each. */
#define KWCL_FOR_EACH_ENTRY_POINT(X)                                                          \
    X(kwcl_init) X(kwcl_destroy) X(kwcl_get_last_error) X(kwcl_get_last_errno)                \
    X(kwcl_get_status) X(kwcl_get_version) X(kwcl_free_mem) X(kwcl_cleanup_thread_ctx)        \
    X(kwcl_blowfish_init) X(kwcl_blowfish_destroy) X(kwcl_blowfish_set_key)                   \
    X(kwcl_blowfish_ecb_encrypt) X(kwcl_blowfish_ecb_decrypt) X(kwcl_blowfish_cbc_encrypt)    \
    X(kwcl_blowfish_cbc_decrypt)                                                              \
    X(kwcl_twofish_init) X(kwcl_twofish_destroy) X(kwcl_twofish_set_key)                      \
    X(kwcl_twofish_ecb_encrypt) X(kwcl_twofish_ecb_decrypt) X(kwcl_twofish_cbc_encrypt)       \
    X(kwcl_twofish_cbc_decrypt)                                                               \
    X(kwcl_serpent_init) X(kwcl_serpent_destroy) X(kwcl_serpent_set_key)                      \
    X(kwcl_serpent_ecb_encrypt) X(kwcl_serpent_ecb_decrypt) X(kwcl_serpent_cbc_encrypt)       \
    X(kwcl_serpent_cbc_decrypt)                                                               \
    X(kwcl_aes_init) X(kwcl_aes_destroy) X(kwcl_aes_set_key) X(kwcl_aes_ecb_encrypt)          \
    X(kwcl_aes_ecb_decrypt) X(kwcl_aes_cbc_encrypt) X(kwcl_aes_cbc_decrypt)                   \
    X(kwcl_des_init) X(kwcl_des_destroy) X(kwcl_des_is_key_weak) X(kwcl_des_set_key)          \
    X(kwcl_des_ecb_encrypt) X(kwcl_des_ecb_decrypt) X(kwcl_des_cbc_encrypt)                   \
    X(kwcl_des_cbc_decrypt)                                                                   \
    X(kwcl_3des_init) X(kwcl_3des_destroy) X(kwcl_3des_set_key) X(kwcl_3des_ecb_encrypt)      \
    X(kwcl_3des_ecb_decrypt) X(kwcl_3des_cbc_encrypt) X(kwcl_3des_cbc_decrypt)                \
    X(kwcl_gost_init) X(kwcl_gost_destroy) X(kwcl_gost_set_key) X(kwcl_gost_ecb_encrypt)      \
    X(kwcl_gost_ecb_decrypt) X(kwcl_gost_cbc_encrypt) X(kwcl_gost_cbc_decrypt)                \
    X(kwcl_md5_init) X(kwcl_md5_destroy) X(kwcl_md5_update) X(kwcl_md5_final)                 \
    X(kwcl_md5_reset) X(kwcl_md5_hmac_init) X(kwcl_md5_hmac_update) X(kwcl_md5_hmac_final)    \
    X(kwcl_sha1_init) X(kwcl_sha1_destroy) X(kwcl_sha1_update) X(kwcl_sha1_final)             \
    X(kwcl_sha1_reset) X(kwcl_sha1_hmac_init) X(kwcl_sha1_hmac_update)                        \
    X(kwcl_sha1_hmac_final)                                                                   \
    X(kwcl_sha256_init) X(kwcl_sha256_destroy) X(kwcl_sha256_update) X(kwcl_sha256_final)     \
    X(kwcl_sha256_reset) X(kwcl_sha256_hmac_init) X(kwcl_sha256_hmac_update)                  \
    X(kwcl_sha256_hmac_final)                                                                 \
    X(kwcl_sha512_init) X(kwcl_sha512_destroy) X(kwcl_sha512_update) X(kwcl_sha512_final)     \
    X(kwcl_sha512_reset) X(kwcl_sha512_hmac_init) X(kwcl_sha512_hmac_update)                  \
    X(kwcl_sha512_hmac_final)                                                                 \
    X(kwcl_rsa_init) X(kwcl_rsa_destroy) X(kwcl_rsa_set_pri_key) X(kwcl_rsa_set_pri_key_pem)  \
    X(kwcl_rsa_set_pri_key_der) X(kwcl_rsa_set_pub_key) X(kwcl_rsa_set_pub_key_pem)          \
    X(kwcl_rsa_set_pub_key_der) X(kwcl_rsa_gen_key_pair) X(kwcl_rsa_get_pri_key)             \
    X(kwcl_rsa_get_pri_key_der) X(kwcl_rsa_get_pub_key) X(kwcl_rsa_get_pub_key_der)          \
    X(kwcl_rsa_get_mod_size) X(kwcl_rsa_enable_padding) X(kwcl_rsa_encrypt)                  \
    X(kwcl_rsa_decrypt) X(kwcl_rsa_sign) X(kwcl_rsa_verify)                                  \
    X(kwcl_twister_init) X(kwcl_twister_destroy) X(kwcl_twister_seed) X(kwcl_twister_get)     \
    X(kwcl_frand_init) X(kwcl_frand_destroy) X(kwcl_frand_reseed) X(kwcl_frand_get)          \
    X(kwcl_scramble) X(kwcl_descramble)

#ifdef __cplusplus
}
#endif

#endif /* KWCL_H */
