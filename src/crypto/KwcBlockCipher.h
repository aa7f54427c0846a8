#pragma once
// The abstract block cipher and its six algorithms, each over one family of the crypto library.
//
// The library supplies key setting, the transformation of one block and CBC over whole blocks;
// the modes are built here over the virtual block operations: ECB with zero padding, CBC with
// ciphertext stealing and a chaining IV kept in the object, and OFB as a byte stream whose
// keystream position carries across calls. CBC and OFB run their whole blocks through the chain
// operations, which a library class hands to the library's CBC in whole buffers (the OFB
// keystream E(IV), E(E(IV)), ... is the CBC encryption of zero bytes from the same IV) once the
// library's CBC has shown that it gives the bytes of its one-block transformation chained block by
// block. Blowfish adds a second CBC form over the library's own Blowfish CBC, with zero
// padding. Failures throw KwException with error number -1. A cipher object is used by one
// thread at a time: its IV and its OFB context change on every chained call.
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
    // True once a key was accepted.
    bool isKeySet() const { return keySet; }

    // The CBC chaining value becomes iv cut or widened with zero bytes to the block size, and the
    // built-in OFB context restarts from it. Throws when no block size is known.
    void setIV(const KwcBucket& iv);

    // The pointer forms below check, in order, the key, the block size (and for CBC the IV); a
    // null input or a length of 0 then gives 0 without looking at the output; a negative length
    // and a null output throw. A block failure of the library propagates with the blocks done so
    // far in the output. Input and output may be the same buffer.
    //
    // The bucket forms return a new bucket with exactly the bytes the pointer form wrote.

    // ECB; a partial last block is zero-padded. Returns length rounded up to whole blocks.
    int encECB(const void* in, void* out, int length);
    KwcBucket encECB(const KwcBucket& in);
    // ECB over whole blocks only. Returns length.
    int decECB(const void* in, void* out, int length);
    KwcBucket decECB(const KwcBucket& in);
    // CBC from the IV. Whole blocks chain on: the IV becomes the last ciphertext block. A longer
    // input with a partial last block uses ciphertext stealing with the last two blocks swapped
    // (CBC-CS3) and returns length, the IV unchanged. An input shorter than a block gives one
    // enciphered block (its data XOR the IV, then zero bytes) and returns the block size, the IV
    // unchanged. The output needs room for max(length, block size) bytes.
    int encCBC(const void* in, void* out, int length);
    KwcBucket encCBC(const KwcBucket& in);
    // The reverse of encCBC for at least one block; whole blocks advance the IV as encCBC does.
    int decCBC(const void* in, void* out, int length);
    KwcBucket decCBC(const KwcBucket& in);
    // OFB in place (the same call deciphers): the keystream is E(IV), E(E(IV)), ... and its
    // position is kept in ctx, so a stream may be processed in pieces of any length. Pass
    // &ofbCtx (restarted by each setIV) or a context of the caller's own, whose block is the IV.
    // The keystream is made some kilobytes at a time; on a failure the data holds the pieces done
    // so far and ctx the position right after them.
    void encOFB(void* data, int length, OFBCtx* ctx);

    // The built-in OFB context, restarted by setIV.
    OFBCtx ofbCtx;

protected:
    explicit KwcBlockCipher(Kwc::CIPHER type);

    // CBC over whole blocks: length is a multiple of the block size, iv one block, which becomes
    // the last ciphertext block on success. Input and output may be the same buffer. This class
    // runs encBlock or decBlock block by block; a class whose library takes whole buffers hands
    // them over in one call. A failure throws as the block operations do.
    virtual void encChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length);
    virtual void decChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length);

    int32_t blockSize;
    int32_t blockShift;
    Kwc::CIPHER cipherType;
    bool keySet;
    KwcBucket IV;

    friend class Kwc;
};

// What distinguishes one algorithm's class: its names and its family of the crypto library.
// The entry points are reached through Kwcl's pointers, bound once the library is loaded.
struct KwcCipherFamily {
    Kwc::CIPHER type;
    int blockSize;
    int checkKeyLength;           // a key length the family takes, for the check of its CBC entries
    const char* constructorName;  // function name of the constructor's exception
    const char* className;        // prefix of the other function names ("KwcAES::setKey")
    const char* displayName;      // the algorithm in messages ("AES")
    kwcl_handle_t (**init)(const void*, char*, int);
    int (**destroy)(kwcl_handle_t);
    int (**setKey)(kwcl_handle_t, const void*, int);
    int (**encrypt)(kwcl_handle_t, const void*, void*);
    int (**decrypt)(kwcl_handle_t, const void*, void*);
    int (**cbcEncrypt)(kwcl_handle_t, const void*, int, void*, void*);
    int (**cbcDecrypt)(kwcl_handle_t, const void*, int, void*, void*);
};

// A block cipher over one library family: holds the family's library context.
class KwcLibraryCipher : public KwcBlockCipher {
public:
    // Releases the library context, unless the library that made it has been unloaded since
    // (the context went with it).
    ~KwcLibraryCipher() override;

    using KwcBlockCipher::setKey;
    void setKey(const void* key, int length) override;
    void encBlock(const void* in, void* out) override;
    void decBlock(const void* in, void* out) override;

protected:
    // Loads the crypto library, creates the family's context and sets the block size.
    explicit KwcLibraryCipher(const KwcCipherFamily& family);

    // One call of the family's CBC entry on a copy of iv, the next IV taken from the ciphertext
    // here; a failure throws as encBlock or decBlock does. Where the library's CBC entries of the
    // family gave other bytes than its one-block entries (checked once per load of the library,
    // with one line in the debug log), the blocks are chained one at a time instead.
    void encChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length) override;
    void decChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length) override;

    kwcl_handle_t handle;

private:
    const KwcCipherFamily& family;
    // The load of the library that made handle (Kwcl::loadCount).
    unsigned load;
};

class KwcBlowfish : public KwcLibraryCipher {
public:
    KwcBlowfish();

    // Blowfish CBC by the library over whole 8-byte blocks, a partial last block zero-padded
    // instead of stolen; the IV advances to the last ciphertext block on every call, so calls
    // continue one chain. Checks the key and the IV first; a null input or a length of 0 gives
    // 0. Returns length rounded up to whole blocks.
    int encCBC61(const void* in, void* out, int length);
    KwcBucket encCBC61(const KwcBucket& in);
    // The reverse, over whole 8-byte blocks only. Returns length.
    int decCBC61(const void* in, void* out, int length);
    KwcBucket decCBC61(const KwcBucket& in);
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
