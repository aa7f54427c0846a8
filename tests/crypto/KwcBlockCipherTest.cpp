// The cipher modes over the six algorithms, checked against OpenSSL where it has the mode.
#include "crypto/KwcBlockCipher.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwcl.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_block_cipher_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::openssl;
using cryptotest::placeLibrary;
using cryptotest::thrownMessage;

// A cipher whose IV can be looked at.
template <typename Cipher>
struct Open : Cipher {
    using KwcBlockCipher::IV;
};

using KwcModes = cryptotest::LoadedLibraryTest;

// Shared inputs from cryptotest's counting helper. kIV16 is sized for AES's 16-byte block and kIV8
// for Blowfish's 8-byte block, and the tests keep them paired that way.
const Bytes kKey16 = counting(16, 3);
const Bytes kIV16 = counting(16, 100);
const Bytes kIV8 = counting(8, 200);

// Sets the key first and then the IV, both wrapped in KwcBucket. It works with any cipher type,
// including the Open wrappers.
template <typename Cipher>
void keyed(Cipher& cipher, const Bytes& key, const Bytes& iv)
{
    cipher.setKey(KwcBucket(key));
    cipher.setIV(KwcBucket(iv));
}

// Twenty bytes pad to 24 for Blowfish's 8-byte block (three blocks) and to 32 for AES's 16-byte
// block (two blocks). OpenSSL is handed the data already zero-padded, so its ECB output must equal
// ours byte for byte.
TEST_F(KwcModes, EcbPadsTheLastBlockWithZeros)
{
    const Bytes data = counting(20);
    Bytes padded8 = data, padded16 = data;
    padded8.resize(24, 0);
    padded16.resize(32, 0);

    KwcBlowfish blowfish;
    blowfish.setKey(KwcBucket(kKey16));
    KwcBucket bf = blowfish.encECB(KwcBucket(data));
    EXPECT_EQ(bf.size(), 24);
    EXPECT_EQ(bytesOf(bf), openssl("BF-ECB", kKey16, {}, padded8, true));
    // Deciphering gives back all 24 padded bytes: ECB keeps no length, so the zero padding is not
    // stripped.
    EXPECT_EQ(bytesOf(blowfish.decECB(bf)), padded8);

    KwcAES aes;
    aes.setKey(KwcBucket(kKey16));
    KwcBucket ours = aes.encECB(KwcBucket(data));
    EXPECT_EQ(ours.size(), 32);
    EXPECT_EQ(bytesOf(ours), openssl("AES-128-ECB", kKey16, {}, padded16, true));
    EXPECT_EQ(bytesOf(aes.decECB(ours)), padded16);

    // 20 is not a multiple of 16, so decECB refuses the data instead of padding it as encECB does.
    EXPECT_EQ(thrownMessage([&] { aes.decECB(KwcBucket(data)); }),
              "Cannot decrypt data: Encrypted data must be provided in 16-byte blocks.");
}

// Forty-eight bytes are exactly three AES blocks, so no stealing happens and the output is
// OpenSSL's plain CBC.
TEST_F(KwcModes, CbcOnWholeBlocksIsPlainCbcAndChainsAcrossCalls)
{
    const Bytes data = counting(48, 9);
    Open<KwcAES> aes;
    keyed(aes, kKey16, kIV16);
    KwcBucket once = aes.encCBC(KwcBucket(data));
    EXPECT_EQ(bytesOf(once), openssl("AES-128-CBC", kKey16, kIV16, data, true));
    // The IV now holds the last ciphertext block.
    EXPECT_EQ(bytesOf(aes.IV), Bytes(once.data() + 32, once.data() + 48));

    Open<KwcBlowfish> blowfish;
    keyed(blowfish, kKey16, kIV8);
    // Blowfish chaining: one 16-byte call must equal two 8-byte calls, because each call leaves
    // the IV at its last ciphertext block.
    KwcBucket whole = blowfish.encCBC(KwcBucket(data.data(), 16));
    // The 16-byte call moved the IV, so it is reset before the split calls start the same chain
    // again.
    blowfish.setIV(KwcBucket(kIV8));
    KwcBucket first = blowfish.encCBC(KwcBucket(data.data(), 8));
    KwcBucket second = blowfish.encCBC(KwcBucket(data.data() + 8, 8));
    Bytes pieces = bytesOf(first);
    Bytes more = bytesOf(second);
    pieces.insert(pieces.end(), more.begin(), more.end());
    EXPECT_EQ(pieces, bytesOf(whole));

    blowfish.setIV(KwcBucket(kIV8));
    EXPECT_EQ(bytesOf(blowfish.decCBC(whole)), Bytes(data.begin(), data.begin() + 16));
    // decCBC also advances the IV, here to the second ciphertext block of whole, so a later call
    // would continue the chain.
    EXPECT_EQ(bytesOf(blowfish.IV), Bytes(whole.data() + 8, whole.data() + 16));
}

// CBC-CS3 from plain CBC of the zero-padded data: the last two blocks swapped and the block that
// ends up last cut to the tail's length.
Bytes cs3FromCbc(const char* cbcName, int B, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    // Worked example: length 21 with B 16 gives m 1 and r 5. The data pads to 32 bytes, giving CBC
    // blocks C0 and C1, and the output is C1 followed by the first 5 bytes of C0, 21 bytes in all.
    // The callers pass lengths above one block that are not multiples of it.
    const size_t length = data.size();
    const size_t m = length / static_cast<size_t>(B), r = length % static_cast<size_t>(B);
    Bytes padded = data;
    // Padding to m+1 blocks turns the partial tail into a whole zero-filled block, so OpenSSL's
    // plain CBC can run over it.
    padded.resize((m + 1) * static_cast<size_t>(B), 0);
    Bytes cbc = openssl(cbcName, key, iv, padded, true);
    // The first m-1 ciphertext blocks stay where they are.
    Bytes out(cbc.begin(), cbc.begin() + static_cast<long>((m - 1) * B));
    // The block made from the padded tail moves into the next-to-last place.
    out.insert(out.end(), cbc.begin() + static_cast<long>(m * B), cbc.end());
    // Block m-1, cut to the tail's r bytes, ends the output. For length 37: C0, then C2, then 5
    // bytes of C1, 37 bytes in all.
    out.insert(out.end(), cbc.begin() + static_cast<long>((m - 1) * B), cbc.begin() + static_cast<long>((m - 1) * B + r));
    return out;
}

TEST_F(KwcModes, CbcStealsCiphertextForAPartialLastBlockAsCs3)
{
    // The AES lengths are one or two whole blocks plus a tail of 5, 5 or 15 bytes. OpenSSL's CTS
    // mode in CS3 form and the derivation from plain CBC must both agree with ours.
    for (int length : {21, 37, 47}) {
        const Bytes data = counting(static_cast<size_t>(length), 1);
        Open<KwcAES> aes;
        keyed(aes, kKey16, kIV16);
        KwcBucket ours = aes.encCBC(KwcBucket(data));
        EXPECT_EQ(bytesOf(ours), openssl("AES-128-CBC-CTS", kKey16, kIV16, data, true, "CS3")) << length;
        EXPECT_EQ(bytesOf(ours), cs3FromCbc("AES-128-CBC", 16, kKey16, kIV16, data)) << length;
        // After a call that steals ciphertext, the IV is left at kIV16 in both directions, unlike
        // the whole-block case where it moves to the last block.
        EXPECT_EQ(bytesOf(aes.IV), kIV16) << length;
        EXPECT_EQ(bytesOf(aes.decCBC(ours)), data) << length;
        EXPECT_EQ(bytesOf(aes.IV), kIV16) << length;
    }
    // The Blowfish lengths 13, 21 and 23 leave tails of 5, 5 and 7 over an 8-byte block. Only the
    // derivation from BF-CBC is used as the reference here.
    for (int length : {13, 21, 23}) {
        const Bytes data = counting(static_cast<size_t>(length), 1);
        Open<KwcBlowfish> blowfish;
        keyed(blowfish, kKey16, kIV8);
        KwcBucket ours = blowfish.encCBC(KwcBucket(data));
        // Stealing needs no padding, so the ciphertext is exactly as long as the data.
        EXPECT_EQ(ours.size(), length);
        EXPECT_EQ(bytesOf(ours), cs3FromCbc("BF-CBC", 8, kKey16, kIV8, data)) << length;
        EXPECT_EQ(bytesOf(blowfish.IV), kIV8) << length;
        EXPECT_EQ(bytesOf(blowfish.decCBC(ours)), data) << length;
        EXPECT_EQ(bytesOf(blowfish.IV), kIV8) << length;
    }
}

TEST_F(KwcModes, CbcInPlace)
{
    const Bytes data = counting(45, 4);
    KwcAES aes;
    keyed(aes, kKey16, kIV16);
    Bytes buffer = data;
    // Input and output are the same buffer. 45 bytes are two AES blocks plus 13, and the call
    // returns the 45 bytes written.
    EXPECT_EQ(aes.encCBC(buffer.data(), buffer.data(), 45), 45);
    EXPECT_EQ(buffer, openssl("AES-128-CBC-CTS", kKey16, kIV16, data, true, "CS3"));
    EXPECT_EQ(aes.decCBC(buffer.data(), buffer.data(), 45), 45);
    EXPECT_EQ(buffer, data);
}

// Under one block, the pointer form returns a whole 16-byte block and leaves the IV alone.
TEST_F(KwcModes, CbcOfLessThanABlockGivesOneBlockWithoutStrayBytes)
{
    const Bytes data = {'a', 'b', 'c', 'd', 'e'};
    Open<KwcAES> aes;
    keyed(aes, kKey16, kIV16);
    unsigned char out[16];
    // The 0xEE fill makes any output byte the cipher failed to write show up in the comparison.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(aes.encCBC(data.data(), out, 5), 16);
    EXPECT_EQ(bytesOf(aes.IV), kIV16);
    // The enciphered block is the data XOR the IV, then zero bytes: no undefined memory.
    Bytes x(16, 0);
    // Only the 5 data bytes are XORed with the IV. The other 11 bytes stay zero rather than taking
    // IV bytes, and ECB of that block is the expected output.
    for (size_t i = 0; i < 5; ++i)
        x[i] = static_cast<unsigned char>(data[i] ^ kIV16[i]);
    EXPECT_EQ(Bytes(out, out + 16), openssl("AES-128-ECB", kKey16, {}, x, true));
    // The bucket form returns the whole block; deciphering it gives the data first.
    KwcBucket block = aes.encCBC(KwcBucket(data));
    EXPECT_EQ(block.size(), 16);
    // No IV reset is needed before deciphering, since the sub-block call left the IV at kIV16.
    // Only the first 5 bytes are compared.
    KwcBucket back = aes.decCBC(block);
    EXPECT_EQ(Bytes(back.data(), back.data() + 5), data);
}

TEST_F(KwcModes, DecCbcNeedsAWholeBlock)
{
    KwcBlowfish blowfish;
    keyed(blowfish, kKey16, kIV8);
    unsigned char in[8] = {}, out[8];
    // Seven bytes is under Blowfish's 8-byte block, so decCBC throws. A zero length or a null
    // input instead returns 0, even with a null output.
    EXPECT_EQ(thrownMessage([&] { blowfish.decCBC(in, out, 7); }),
              "Cannot decrypt data: Encrypted data length is smaller than the block size.");
    EXPECT_EQ(blowfish.decCBC(in, nullptr, 0), 0);
    EXPECT_EQ(blowfish.decCBC(nullptr, nullptr, 8), 0);
}

TEST_F(KwcModes, SetIVFitsTheBucketToTheBlock)
{
    KwcAES aes;
    // A 4-byte IV is stored in ofbCtx.block zero-extended to 16 bytes, and the stream position
    // count restarts at 0.
    aes.setIV(KwcBucket("\x01\x02\x03\x04", 4));
    Bytes expected = {1, 2, 3, 4};
    expected.resize(16, 0);
    EXPECT_EQ(bytesOf(aes.ofbCtx.block), expected);
    EXPECT_EQ(aes.ofbCtx.count, 0);
    const Bytes long20 = counting(20);
    // A 20-byte IV keeps only its first 16 bytes.
    aes.setIV(KwcBucket(long20));
    EXPECT_EQ(bytesOf(aes.ofbCtx.block), Bytes(long20.begin(), long20.begin() + 16));

    // NoBlock never calls setBlockSize, so its block size stays unknown even though it is built
    // with the AES kind. setIV then refuses because it cannot fit the IV to a block.
    struct NoBlock : KwcBlockCipher {
        NoBlock() : KwcBlockCipher(Kwc::CIPHER_AES) {}
        void setKey(const void*, int) override {}
        void encBlock(const void*, void*) override {}
        void decBlock(const void*, void*) override {}
    } noBlock;
    EXPECT_EQ(thrownMessage([&] { noBlock.setIV(KwcBucket(kIV16)); }), "Cannot set IV: Block size is not known yet.");
}

TEST_F(KwcModes, OfbIsOneStreamAcrossCalls)
{
    const Bytes data = counting(40, 77);
    KwcAES aes;
    keyed(aes, kKey16, kIV16);
    Bytes pieces = data;
    // The pieces 10, 6, 1 and 23 split the keystream mid-block and across block edges. ofbCtx
    // carries the position between calls, so the result must equal one 40-byte call made with a
    // fresh context.
    aes.encOFB(pieces.data(), 10, &aes.ofbCtx);
    aes.encOFB(pieces.data() + 10, 6, &aes.ofbCtx);
    aes.encOFB(pieces.data() + 16, 1, &aes.ofbCtx);
    aes.encOFB(pieces.data() + 17, 23, &aes.ofbCtx);

    KwcBlockCipher::OFBCtx fresh;
    fresh.block = KwcBucket(kIV16);
    Bytes once = data;
    aes.encOFB(once.data(), 40, &fresh);
    EXPECT_EQ(pieces, once);
    EXPECT_EQ(once, openssl("AES-128-OFB", kKey16, kIV16, data, true));

    KwcBlockCipher::OFBCtx again;
    again.block = KwcBucket(kIV16);
    // OFB XORs the same keystream each time, so running it again from the IV restores the data in
    // place.
    aes.encOFB(once.data(), 40, &again);
    EXPECT_EQ(once, data);

    // setIV restarts the built-in stream; a short context IV is widened with zeros.
    aes.setIV(KwcBucket(kIV16));
    Bytes restarted = data;
    aes.encOFB(restarted.data(), 40, &aes.ofbCtx);
    EXPECT_EQ(restarted, pieces);
    // A 4-byte context IV acts as that IV zero-widened to 16 bytes, which is what OpenSSL is
    // given.
    KwcBlockCipher::OFBCtx shortIV;
    shortIV.block = KwcBucket(kIV16.data(), 4);
    Bytes widenedIV(kIV16.begin(), kIV16.begin() + 4);
    widenedIV.resize(16, 0);
    Bytes shortData = data;
    aes.encOFB(shortData.data(), 40, &shortIV);
    EXPECT_EQ(shortData, openssl("AES-128-OFB", kKey16, widenedIV, data, true));
}

TEST_F(KwcModes, Cbc61ZeroPadsAndAdvancesTheIV)
{
    // encCBC61 zero-pads 13 bytes to 16, two Blowfish blocks, and matches plain CBC of the padded
    // data. Unlike encCBC's stealing, it advances the IV in both directions and keeps the padding
    // on decipher.
    const Bytes data = counting(13, 5);
    Bytes padded = data;
    padded.resize(16, 0);
    Open<KwcBlowfish> blowfish;
    keyed(blowfish, kKey16, kIV8);
    KwcBucket ours = blowfish.encCBC61(KwcBucket(data));
    EXPECT_EQ(ours.size(), 16);
    EXPECT_EQ(bytesOf(ours), openssl("BF-CBC", kKey16, kIV8, padded, true));
    EXPECT_EQ(bytesOf(blowfish.IV), Bytes(ours.data() + 8, ours.data() + 16));

    blowfish.setIV(KwcBucket(kIV8));
    KwcBucket back = blowfish.decCBC61(ours);
    EXPECT_EQ(bytesOf(back), padded);
    EXPECT_EQ(bytesOf(blowfish.IV), Bytes(ours.data() + 8, ours.data() + 16));
    // decCBC61 takes only whole 8-byte blocks; 13 bytes are refused.
    EXPECT_EQ(thrownMessage([&] { blowfish.decCBC61(KwcBucket(data)); }),
              "Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.");

    // Two calls continue one chain.
    blowfish.setIV(KwcBucket(kIV8));
    // Because the IV advances, two 8-byte calls give the first and second halves of the one-call
    // ciphertext.
    KwcBucket first = blowfish.encCBC61(KwcBucket(padded.data(), 8));
    KwcBucket second = blowfish.encCBC61(KwcBucket(padded.data() + 8, 8));
    EXPECT_EQ(Bytes(ours.data(), ours.data() + 8), bytesOf(first));
    EXPECT_EQ(Bytes(ours.data() + 8, ours.data() + 16), bytesOf(second));
}

TEST_F(KwcModes, EveryAlgorithmRoundTripsEveryMode)
{
    struct Case {
        Kwc::CIPHER kind;
        int keyLength;
    };
    // Each algorithm gets its own key length. The data lengths cover under a block, exactly 8 or
    // 16, one byte over, and several blocks plus a tail.
    for (Case c : {Case{Kwc::CIPHER_BLOWFISH, 16}, Case{Kwc::CIPHER_AES, 32}, Case{Kwc::CIPHER_SERPENT, 16},
                   Case{Kwc::CIPHER_TWOFISH, 32}, Case{Kwc::CIPHER_3DES, 24}, Case{Kwc::CIPHER_GOST, 32}}) {
        // The unique_ptr takes the cipher that createCipher returns, and its block size drives the
        // IV length.
        std::unique_ptr<KwcBlockCipher> cipher(Kwc::createCipher(c.kind));
        const int B = cipher->getBlockSize();
        cipher->setKey(KwcBucket(counting(static_cast<size_t>(c.keyLength), 11)));
        const KwcBucket iv(counting(static_cast<size_t>(B), 33));
        for (int length : {1, 7, 8, 9, 16, 17, 31, 33, 100}) {
            const Bytes data = counting(static_cast<size_t>(length), 50);
            const std::string what = Kwc::getCipherName(c.kind) + " " + std::to_string(length);

            KwcBucket ecb = cipher->decECB(cipher->encECB(KwcBucket(data)));
            // ECB pads, so only the first length bytes of the round trip are compared.
            EXPECT_EQ(Bytes(ecb.data(), ecb.data() + length), data) << what;

            cipher->setIV(iv);
            KwcBucket cbc = cipher->encCBC(KwcBucket(data));
            // The IV is reset before deciphering, since whole-block encipherment advanced it.
            // Sub-block inputs come back as a whole block, so only length bytes are compared.
            cipher->setIV(iv);
            KwcBucket plain = cipher->decCBC(cbc);
            EXPECT_EQ(Bytes(plain.data(), plain.data() + length), data) << what;

            Bytes stream = data;
            cipher->setIV(iv);
            cipher->encOFB(stream.data(), length, &cipher->ofbCtx);
            // Checking that the keystream changed the data keeps the second pass from passing
            // trivially.
            EXPECT_NE(stream, data) << what;
            cipher->setIV(iv);
            cipher->encOFB(stream.data(), length, &cipher->ofbCtx);
            EXPECT_EQ(stream, data) << what;
        }
    }
}

TEST_F(KwcModes, PreconditionsAreCheckedInOrder)
{
    // Three groups check the order of refusals. A cipher without a key fails first, then one
    // without an IV, then one that is ready but given a bad pointer or length.
    unsigned char in[16] = {}, out[16];
    KwcBlowfish unkeyed;
    KwcBlockCipher::OFBCtx ctx;
    // ctx holds a valid 8-byte IV, so the OFB cases in the ready group fail only on length or data
    // pointer.
    ctx.block = KwcBucket(kIV8);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Without a key every mode refuses before it looks at the data.
    for (const Case& c : std::vector<Case>{
             {[&] { unkeyed.encECB(nullptr, nullptr, 0); }, "Cannot encrypt data: The key must be preset."},
             {[&] { unkeyed.decECB(nullptr, nullptr, 0); }, "Cannot decrypt data: The key must be preset."},
             {[&] { unkeyed.encCBC(nullptr, nullptr, 0); }, "Cannot enccrypt data: The key must be preset."},
             {[&] { unkeyed.decCBC(nullptr, nullptr, 0); }, "Cannot decrypt data: The key must be preset."},
             {[&] { unkeyed.encOFB(in, 8, nullptr); }, "Cannot process data: The key must be preset."},
             {[&] { unkeyed.encCBC61(nullptr, nullptr, 0); }, "Cannot encrypt data: They key must be preset."},
             {[&] { unkeyed.decCBC61(nullptr, nullptr, 0); }, "Cannot decrypt data: They key must be preset."},
         }) {
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }

    // Keyed but with no setIV. encOFB does not use the cipher's own IV; it checks the context
    // pointer and then the context's block.
    KwcBlowfish noIV;
    noIV.setKey(KwcBucket(kKey16));
    for (const Case& c : std::vector<Case>{
             {[&] { noIV.encCBC(in, out, 8); }, "Cannot encrypt data: IV must be preset."},
             {[&] { noIV.decCBC(in, out, 8); }, "Cannot decrypt data: IV must be preset."},
             {[&] { noIV.encCBC61(in, out, 8); }, "Cannot encrypt data: They IV must be preset."},
             {[&] { noIV.decCBC61(in, out, 8); }, "Cannot decrypt data: They IV must be preset."},
             {[&] { noIV.encOFB(in, 8, nullptr); }, "Invalid pointer to OFB Context provided"},
             {[&] {
                  KwcBlockCipher::OFBCtx empty;
                  noIV.encOFB(in, 8, &empty);
              },
              "Empty IV provided"},
         }) {
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }

    KwcBlowfish ready;
    keyed(ready, kKey16, kIV8);
    for (const Case& c : std::vector<Case>{
             {[&] { ready.encECB(in, nullptr, 8); }, "Cannot encrypt data: NULL output buffer pointer."},
             {[&] { ready.decECB(in, nullptr, 8); }, "Cannot decrypt data: NULL output buffer pointer."},
             {[&] { ready.encCBC(in, nullptr, 8); }, "Cannot encrypt data: NULL output buffer pointer."},
             {[&] { ready.decCBC(in, nullptr, 8); }, "Cannot decrypt data: NULL output buffer pointer."},
             {[&] { ready.encCBC61(in, nullptr, 8); }, "Cannot encrypt data: NULL output buffer pointer."},
             {[&] { ready.decCBC61(in, nullptr, 8); }, "Cannot decrypt data: NULL output buffer pointer."},
             {[&] { ready.encECB(in, out, -8); }, "Cannot encrypt data: Invalid data length -8."},
             {[&] { ready.encOFB(in, -1, &ctx); }, "Cannot process data: Invalid data length -1."},
             {[&] { ready.encOFB(nullptr, 4, &ctx); }, "Cannot process data: NULL data pointer."},
         }) {
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }
    // A null input or no data is no work, and the output is not looked at.
    EXPECT_EQ(ready.encECB(nullptr, nullptr, 8), 0);
    EXPECT_EQ(ready.encCBC(in, nullptr, 0), 0);
    EXPECT_EQ(ready.encCBC61(nullptr, nullptr, 8), 0);
    EXPECT_EQ(ready.decCBC61(in, nullptr, 0), 0);

    // The failing mode names itself.
    try {
        // Five bytes are not a whole Blowfish block. The KwException names decECB as its function
        // and carries err_no -1.
        ready.decECB(in, out, 5);
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "KwcBlockCipher::decECB");
        EXPECT_EQ(e.err_no, -1);
    }
}

// A toy cipher of 4-byte blocks whose n-th block operation fails. Its output bytes are odd, so a
// keystream of it changes every byte it is applied to.
struct Toy : KwcBlockCipher {
    // Built with the AES kind but given its own 4-byte block. keySet is set directly, so the modes
    // run without any setKey.
    Toy() : KwcBlockCipher(Kwc::CIPHER_AES)
    {
        setBlockSize(4);
        keySet = true;
    }
    void setKey(const void*, int) override {}
    void encBlock(const void* in, void* out) override
    {
        // calls counts every block operation. With failAt 0 it never matches, because calls is at
        // least 1 after the increment.
        if (++calls == failAt)
            throw KwException("Toy::encBlock", "block refused", __FILE__, __LINE__, -1);
        const unsigned char* i = static_cast<const unsigned char*>(in);
        unsigned char* o = static_cast<unsigned char*>(out);
        for (int k = 0; k < 4; ++k)
            o[k] = transform(i[k]);
    }
    void decBlock(const void*, void*) override {}
    // Example: 0 maps to 3 and 5 maps to 7. Every output byte is odd, so XORing it flips the low
    // bit of any data byte.
    static unsigned char transform(unsigned char b) { return static_cast<unsigned char>((b + 2) | 1); }
    int calls = 0;
    int failAt = 0;
};

TEST_F(KwcModes, ABlockFailureLeavesTheBlocksDoneSoFar)
{
    // A cipher whose third block fails.
    Toy failing;
    // Sixteen bytes are four 4-byte blocks. Blocks one and two are written, the third throws, and
    // ECB leaves out[8..15] at zero with nothing undone.
    failing.failAt = 3;
    const Bytes data = counting(16);
    Bytes out(16, 0);
    EXPECT_EQ(thrownMessage([&] { failing.encECB(data.data(), out.data(), 16); }), "block refused");
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(out[k], Toy::transform(data[k]));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0));
}

TEST_F(KwcModes, AnOfbFailureLeavesTheStreamWhereTheDataStopped)
{
    // The keystream is made some kilobytes at a time: a block failing deep into a long call
    // leaves the pieces before it done and the context right after them, so that a retry from
    // the context finishes the stream as one call would have.
    const Bytes data = counting(20000, 9);
    // The 4-byte IV matches Toy's block size.
    const Bytes iv = counting(4, 1);
    Toy whole;
    KwcBlockCipher::OFBCtx wholeCtx;
    wholeCtx.block = KwcBucket(iv);
    Bytes expected = data;
    whole.encOFB(expected.data(), static_cast<int>(expected.size()), &wholeCtx);

    Toy failing;
    // Twenty thousand bytes take 5000 keystream blocks, and the 3000th fails. Since Toy's
    // keystream changes every byte, the first unchanged byte marks exactly where the failed call
    // stopped.
    failing.failAt = 3000;
    KwcBlockCipher::OFBCtx ctx;
    ctx.block = KwcBucket(iv);
    Bytes stream = data;
    EXPECT_EQ(thrownMessage([&] { failing.encOFB(stream.data(), static_cast<int>(stream.size()), &ctx); }),
              "block refused");
    size_t done = 0;
    while (done < stream.size() && stream[done] != data[done])
        ++done;  // the bytes the failed call did
    ASSERT_GT(done, 0u);
    // At most 2999 blocks, under 12000 bytes, can have been applied before the 3000th block threw.
    ASSERT_LT(done, static_cast<size_t>(3000 * 4));
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + done), Bytes(expected.begin(), expected.begin() + done));
    EXPECT_EQ(Bytes(stream.begin() + done, stream.end()), Bytes(data.begin() + done, data.end()));

    // failAt 0 turns the failure off. The retry from the same context must reach the bytes, block
    // and count of the uninterrupted call.
    failing.failAt = 0;
    failing.encOFB(stream.data() + done, static_cast<int>(stream.size() - done), &ctx);
    EXPECT_EQ(stream, expected);
    EXPECT_EQ(bytesOf(ctx.block), bytesOf(wholeCtx.block));
    EXPECT_EQ(ctx.count, wholeCtx.count);
}

TEST_F(KwcModes, ALibraryFailureInAChainedModeKeepsTheBlockTexts)
{
    // A released library context makes every call of the library fail; the modes that hand it
    // whole buffers report that as the block operations do.
    struct Released : KwcAES {
        // Destroying the library handle makes every later AES block call fail.
        void release() { Kwcl::aes_destroy(handle); }
    };
    struct Case {
        std::function<void(Released&, unsigned char*)> call;
        const char* function;
        const char* message;
    };
    // CBC in both directions and OFB report the failure under KwcAES::encBlock or
    // KwcAES::decBlock.
    for (const Case& c : std::vector<Case>{
             {[](Released& a, unsigned char* d) { a.encCBC(d, d, 32); }, "KwcAES::encBlock",
              "Failed to encrypt one block using AES: "},
             {[](Released& a, unsigned char* d) { a.decCBC(d, d, 32); }, "KwcAES::decBlock",
              "Failed to decrypt one block using AES: "},
             {[](Released& a, unsigned char* d) { a.encOFB(d, 40, &a.ofbCtx); }, "KwcAES::encBlock",
              "Failed to encrypt one block using AES: "},
         }) {
        Released aes;
        keyed(aes, kKey16, kIV16);
        aes.release();
        const Bytes data = counting(40, 5);
        Bytes buffer = data;
        try {
            c.call(aes, buffer.data());
            ADD_FAILURE() << c.function << ": no exception";
        } catch (const KwException& e) {
            EXPECT_STREQ(e.func_name, c.function);
            // rfind at position 0 returning 0 means the message starts with the expected prefix.
            EXPECT_EQ(std::string(e.message).rfind(c.message, 0), 0u) << e.message;
            EXPECT_GT(std::strlen(e.message), std::strlen(c.message)) << "the library's own text follows";
            EXPECT_EQ(e.err_no, -1);
        }
        // The buffer is unchanged after failure, and for the OFB case ofbCtx keeps the IV with
        // count 0.
        EXPECT_EQ(buffer, data) << c.function;
        EXPECT_EQ(bytesOf(aes.ofbCtx.block), kIV16);
        EXPECT_EQ(aes.ofbCtx.count, 0);
    }
}

TEST_F(KwcModes, AFaultyCbcEntryIsFoundOncePerLoadOfTheLibrary)
{
    // Threads meeting a family first all at once: the library's AES CBC entries are checked and
    // found wrong by one of them, with one line; every thread's output is AES CBC as OpenSSL has
    // it, in two chained calls and in place. A new load of the library is checked anew.
    placeLibrary(work, KWCL_FIXTURE_CBC_WRONG_OUTPUT_LIBRARY);
    // The log is opened once, outside the load loop, so its lines add up over both loads.
    ScopedCapturingDebugLog log;
    const Bytes data = counting(64, 7);
    const Bytes expected = openssl("AES-128-CBC", kKey16, kIV16, data, true);
    // Each thread makes its own cipher and enciphers 64 bytes as two chained 32-byte calls, then
    // all 64 bytes in place.
    auto encipher = [&data]() {
        KwcAES aes;
        keyed(aes, kKey16, kIV16);
        Bytes out(64, 0);
        aes.encCBC(data.data(), out.data(), 32);
        aes.encCBC(data.data() + 32, out.data() + 32, 32);
        // The IV is reset because the two calls moved it to the last ciphertext block.
        aes.setIV(KwcBucket(kIV16));
        Bytes inPlace = data;
        aes.encCBC(inPlace.data(), inPlace.data(), 64);
        return std::make_pair(out, inPlace);
    };
    for (size_t load = 1; load <= 2; ++load) {
        std::vector<std::pair<Bytes, Bytes>> outputs(8);
        std::vector<std::thread> users;
        for (size_t i = 0; i < outputs.size(); ++i)
            users.emplace_back([&outputs, &encipher, i] { outputs[i] = encipher(); });
        for (std::thread& user : users)
            user.join();
        for (const auto& output : outputs) {
            EXPECT_EQ(output.first, expected);
            EXPECT_EQ(output.second, expected);
        }
        size_t lines = 0;
        for (const CapturedLine& line : log->Lines())
            if (line.function == "KwcLibraryCipher" && line.text.rfind("The crypto library's AES CBC ", 0) == 0) {
                EXPECT_EQ(line.level, -1);
                ++lines;
            }
        // The count adds up over loads: one line after the first load, two after the second.
        // unloadForTest makes the next load check the entries again.
        EXPECT_EQ(lines, load);
        KwcStatic::unloadForTest();
    }
}

}  // namespace kwc_block_cipher_test
