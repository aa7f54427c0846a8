#pragma once
// A block cipher for tests of a key stream that breaks: both ends share it as a permutation of the
// block (cipher enough for a key stream in OFB mode), and the receiving end can be told to fail
// its next block the way the crypto library refuses one.
#include <cstring>

#include "crypto/KwcBlockCipher.h"
#include "session/KwNetwork.h"
#include "foundation/KwException.h"

namespace kwtest {

class FailsOnceCipher : public KwcBlockCipher {
public:
    FailsOnceCipher() : KwcBlockCipher(Kwc::CIPHER_AES)
    {
        setBlockSize(16);
        keySet = true;
        setIV(KwcBucket("0123456789abcdef", 16));
    }
    void setKey(const void*, int) override {}
    void encBlock(const void* in, void* out) override
    {
        if (m_failNext) {
            m_failNext = false;
            throw KwException("FailsOnceCipher::encBlock", "the library refused the block", __FILE__, __LINE__, -1);
        }
        const unsigned char* from = static_cast<const unsigned char*>(in);
        unsigned char* to = static_cast<unsigned char*>(out);
        unsigned char block[16];
        for (int i = 0; i < 16; ++i)
            block[i] = static_cast<unsigned char>(from[(i + 5) % 16] ^ (0x5A + i));
        std::memcpy(to, block, sizeof block);
    }
    void decBlock(const void* in, void* out) override { std::memcpy(out, in, 16); }
    bool m_failNext = false;
};

// Session sending enciphers with one such cipher and session receiving deciphers with another,
// which is returned for the test to tell when to fail.
inline FailsOnceCipher* EncipherWithFailsOnce(CKwNetwork& sending, CKwNetwork& receiving)
{
    sending.m_sendCipher = new FailsOnceCipher();
    auto* cipher = new FailsOnceCipher();
    receiving.m_recvCipher = cipher;
    return cipher;
}

}  // namespace kwtest
