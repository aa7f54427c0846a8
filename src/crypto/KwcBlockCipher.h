#pragma once
// The abstract block cipher and its six algorithms, each over one family of the crypto library.
//
// This is the cipher's early form: construction (which loads the crypto library and creates the
// library context), key setting and the transformation of one block. The modes (ECB, CBC, OFB
// and Blowfish's own CBC) come with the block-cipher modes. Failures throw KwException with
// error number -1. A cipher object is used by one thread at a time.
#include <cstdint>

#include "crypto/Kwc.h"
#include "crypto/KwcBucket.h"
#include "kwcl.h"

class KwcBlockCipher {
public:
    // A keystream position of OFB: the current keystream block and how many of its bytes are
    // still unused (0: a new block is made before the next byte).
    struct OFBCtx {
        KwcBucket block;
        int32_t count = 0;
    };

    virtual ~KwcBlockCipher();
    KwcBlockCipher(const KwcBlockCipher&) = delete;
    KwcBlockCipher& operator=(const KwcBlockCipher&) = delete;

    // Sets the key from the bucket's bytes.
    virtual void setKey(const KwcBucket& key);
    // The crypto library decides which key lengths it accepts; a refused key throws.
    virtual void setKey(const void* key, int length) = 0;
    // Transform one block of getBlockSize() bytes.
    virtual void encBlock(const void* in, void* out) = 0;
    virtual void decBlock(const void* in, void* out) = 0;

    // Block size 1 to 256, a power of two; anything else throws. An IV that is set and shorter
    // than the new size is widened with zero bytes.
    void setBlockSize(int size);

    int getBlockSize() const { return blockSize; }
    // The cipher kind the object records (its class's, or the one the factory asked for).
    Kwc::CIPHER getCipherType() const { return cipherType; }

protected:
    explicit KwcBlockCipher(Kwc::CIPHER type);

    int32_t blockSize;
    int32_t blockShift;
    Kwc::CIPHER cipherType;
    bool keySet;
    KwcBucket IV;
    OFBCtx ofbCtx;

    friend class Kwc;
};

// What distinguishes one algorithm's class: its names and its family of the crypto library.
// The entry points are reached through Kwcl's pointers, bound once the library is loaded.
struct KwcCipherFamily {
    Kwc::CIPHER type;
    int blockSize;
    const char* constructorName;  // function name of the constructor's exception
    const char* className;        // prefix of the other function names ("KwcAES::setKey")
    const char* displayName;      // the algorithm in messages ("AES")
    kwcl_handle_t (**init)(const void*, char*, int);
    int (**destroy)(kwcl_handle_t);
    int (**setKey)(kwcl_handle_t, const void*, int);
    int (**encrypt)(kwcl_handle_t, const void*, void*);
    int (**decrypt)(kwcl_handle_t, const void*, void*);
};

// A block cipher over one library family: holds the family's library context.
class KwcLibraryCipher : public KwcBlockCipher {
public:
    // Releases the library context.
    ~KwcLibraryCipher() override;

    using KwcBlockCipher::setKey;
    void setKey(const void* key, int length) override;
    void encBlock(const void* in, void* out) override;
    void decBlock(const void* in, void* out) override;

protected:
    // Loads the crypto library, creates the family's context and sets the block size.
    explicit KwcLibraryCipher(const KwcCipherFamily& family);

    kwcl_handle_t handle;

private:
    const KwcCipherFamily& family;
};

class KwcBlowfish : public KwcLibraryCipher {
public:
    KwcBlowfish();
};

class KwcAES : public KwcLibraryCipher {
public:
    KwcAES();
};

class KwcSerpent : public KwcLibraryCipher {
public:
    KwcSerpent();
};

class KwcTwofish : public KwcLibraryCipher {
public:
    KwcTwofish();
};

class Kwc3DES : public KwcLibraryCipher {
public:
    Kwc3DES();
};

class KwcGOST : public KwcLibraryCipher {
public:
    KwcGOST();
};
