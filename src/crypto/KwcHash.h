#pragma once
// The message digests of the crypto library and their HMAC forms: MD5, SHA-1, SHA-256 and
// SHA-512, each in a class that owns one library context.
//
// While `key` is empty an object computes the plain digest; while it holds bytes, the HMAC keyed
// with them. The choice is made afresh in each of reset, addData and _finish, so a caller that
// wants an HMAC assigns the key, calls reset(), feeds the data and finishes, without changing the
// key in between. A new object is ready for addData at once (plain digest). Failures throw
// KwException with error number -1. An object belongs to one thread at a time.
#include <cstdint>

#include "crypto/KwcBucket.h"
#include "kwcl.h"

class KwcHash {
public:
    // Wipes the key.
    virtual ~KwcHash();
    KwcHash(const KwcHash&) = delete;
    KwcHash& operator=(const KwcHash&) = delete;

    // Starts a new digest: the plain one for an empty key, else the HMAC under the key.
    virtual void reset() = 0;
    // Feeds len bytes; may be called any number of times.
    virtual void addData(const void* data, int len) = 0;
    // Writes the digest (exactly digestSize bytes) at the start of out; a len below digestSize
    // throws and writes nothing. Call reset() before the next digest.
    virtual void _finish(void* out, int len) = 0;

    // The HMAC key; empty for the plain digest. Set by assignment.
    KwcBucket key;
    // Bytes of the digest: 16, 20, 32 or 64.
    const int32_t digestSize;

protected:
    explicit KwcHash(int32_t digestSize);
};

// What distinguishes one digest's class: its names and its family of the crypto library.
struct KwcHashFamily {
    int32_t digestSize;
    const char* className;   // function names: "KwcMD5", "KwcMD5::reset" ...
    const char* digestName;  // "MD5"
    const char* hmacName;    // "HMAC-MD5"
    kwcl_handle_t (**init)(const void*, char*, int);
    int (**destroy)(kwcl_handle_t);
    int (**update)(kwcl_handle_t, const void*, int);
    int (**final)(kwcl_handle_t, void*);
    int (**reset)(kwcl_handle_t);
    int (**hmacInit)(kwcl_handle_t, const void*, int);
    int (**hmacUpdate)(kwcl_handle_t, const void*, int);
    int (**hmacFinal)(kwcl_handle_t, void*);
};

// A digest over one library family: holds the family's library context.
class KwcLibraryHash : public KwcHash {
public:
    // Releases the library context, unless the library that made it has been unloaded since
    // (the context went with it).
    ~KwcLibraryHash() override;

    void reset() override;
    void addData(const void* data, int len) override;
    void _finish(void* out, int len) override;

protected:
    // Loads the crypto library and creates the family's context.
    explicit KwcLibraryHash(const KwcHashFamily& family);

    kwcl_handle_t context;

private:
    const KwcHashFamily& family;
    // The load of the library that made context (Kwcl::loadCount).
    unsigned load;
};

class KwcMD5 : public KwcLibraryHash {
public:
    KwcMD5();
};

class KwcSHA1 : public KwcLibraryHash {
public:
    KwcSHA1();
};

class KwcSHA256 : public KwcLibraryHash {
public:
    KwcSHA256();
};

class KwcSHA512 : public KwcLibraryHash {
public:
    KwcSHA512();
};
