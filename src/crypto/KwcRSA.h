#pragma once
// One RSA context of the crypto library: key generation, key import and export, block-wise
// encryption and decryption, signatures. All arithmetic, padding and key encodings are the
// library's.
//
// Keys are imported and exported in DER (der true: SubjectPublicKeyInfo and PKCS #8) or in the
// library's own binary encoding; PEM is accepted on import only. Every failure throws
// KwException (error number -1) with the library's text after a fixed prefix. An object belongs
// to one thread at a time.
#include <cstdint>

#include "crypto/KwcBucket.h"
#include "kwcl.h"

class KwcRSA {
public:
    // Loads the crypto library when needed and creates the context (padding on).
    KwcRSA();
    // Releases the context, unless the library that made it has been unloaded since.
    ~KwcRSA();
    KwcRSA(const KwcRSA&) = delete;
    KwcRSA& operator=(const KwcRSA&) = delete;

    // k: the modulus size in bytes of the key held.
    int getModSize() const;
    // PKCS #1 v1.5 padding on (a block carries at most k - 11 data bytes) or off (k bytes).
    // A failure leaves the setting as it was.
    void enablePadding(bool on);

    void setPubKey(const void* data, int len, bool der);
    void setPriKey(const void* data, int len, bool der);
    void setPubKeyPEM(const char* pem);
    // passPhrase opens an encrypted PEM key; null for a clear one.
    void setPriKeyPEM(const char* pem, const char* passPhrase);
    // The key held, in DER or the library's encoding; the private key is never encrypted here.
    KwcBucket getPubKey(bool der) const;
    KwcBucket getPriKey(bool der) const;

    // A new key pair of the given size; the context then holds both keys.
    void genKeyPair(int bits);
    static void genKeyPair(int bits, KwcBucket& pubKey, KwcBucket& priKey, bool der);

    // Encrypts len bytes in chunks of k - 11 bytes (k without padding), one k-byte block per
    // chunk; out has room for all blocks. Returns the bytes written; 0 for len <= 0. A failed
    // block leaves the blocks before it in out.
    int encrypt(const void* in, void* out, int len);
    // Decrypts len bytes, a multiple of k (else throws before any block), one block at a time;
    // out has room for len bytes. Returns the bytes written; 0 for len <= 0.
    int decrypt(const void* in, void* out, int len);
    // The signature of the data by the private key; sig has room for k bytes.
    void sign(const void* data, int len, void* sig, int sigLen);
    // Whether sig is the key's signature of the data. Never throws.
    bool verify(const void* data, int len, const void* sig, int sigLen);

private:
    KwcBucket getKey(bool priKey, bool der) const;

    bool padding;
    kwcl_handle_t context;
    // The load of the library that made context (Kwcl::loadCount).
    unsigned load;
};
