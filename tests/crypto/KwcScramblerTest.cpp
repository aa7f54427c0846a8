// The scrambler's message format, read back by OpenSSL and zlib, its damage checks and its
// pieces.
#include "crypto/KwcScrambler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_scrambler_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::descrambleWithOpenSSL;
using cryptotest::thrownMessage;

using KwcScramble = cryptotest::LoadedLibraryTest;

// The built-in scrambler key: every peer that exchanges scrambled data holds the same.
const Bytes kDefaultKey = cryptotest::fromHex("5f1c93e247a80b6dd439c5721e8f60b3");

// A fresh scrambler under the built-in key, returning the message bytes.
Bytes scrambled(const Bytes& data)
{
    return bytesOf(KwcScrambler().scramble(KwcBucket(data)));
}

TEST_F(KwcScramble, MessagesHaveTheirLengthAndReadBackWithOpenSSL)
{
    struct Case {
        size_t length;
        size_t scrambled;
        int count;
    };
    // Message length is 8 + data rounded up to 8 + 8: 1 and 8 give 24, 16 gives 32, 17 gives
    // 8+24+8 = 40, 200 gives 216. The count is the bytes used in the last data block: 17 = 2·8+1
    // gives 1, while 16 and 200 fill it, giving 8.
    for (Case c : {Case{1, 24, 1}, Case{8, 24, 8}, Case{16, 32, 8}, Case{17, 40, 1}, Case{200, 216, 8}}) {
        const Bytes data = counting(c.length, 9);
        Bytes message = scrambled(data);
        ASSERT_EQ(message.size(), c.scrambled) << c.length;
        // The first byte names the method; 0 is the one decoded here.
        EXPECT_EQ(message[0], 0x00);
        EXPECT_EQ(descrambleWithOpenSSL(kDefaultKey, message), data) << c.length;
        // The last 8 bytes are one Blowfish ECB block under the same key, and byte 4 of it is the
        // count.
        Bytes trailer = cryptotest::openssl("BF-ECB", kDefaultKey, {}, Bytes(message.end() - 8, message.end()), false);
        EXPECT_EQ(trailer[4], c.count) << c.length;
        EXPECT_EQ(bytesOf(KwcScrambler().descramble(KwcBucket(message))), data) << c.length;
    }
}

TEST_F(KwcScramble, EachMessageDiffers)
{
    const Bytes data = counting(30);
    KwcScrambler scrambler;
    // The same data scrambled twice by one object gives two different messages, and each
    // descrambles.
    KwcBucket first = scrambler.scramble(KwcBucket(data));
    KwcBucket second = scrambler.scramble(KwcBucket(data));
    EXPECT_NE(bytesOf(first), bytesOf(second));
    EXPECT_EQ(bytesOf(scrambler.descramble(first)), data);
    EXPECT_EQ(bytesOf(scrambler.descramble(second)), data);
}

TEST_F(KwcScramble, AnyChangedByteIsDetected)
{
    const Bytes data = counting(21, 40);
    const Bytes message = scrambled(data);
    // Each byte of the 40-byte message (21 rounds up to 24) is flipped in turn: byte 0 fails as an
    // unknown method, any other as a CRC mismatch or a bad count.
    for (size_t i = 0; i < message.size(); ++i) {
        Bytes damaged = message;
        damaged[i] ^= 0x10;
        std::string error = thrownMessage([&] { KwcScrambler().descramble(KwcBucket(damaged)); });
        if (i == 0) {
            EXPECT_EQ(error, "Scrambled data is corrupt: unrecognized scrambling method.");
            continue;
        }
        EXPECT_TRUE(error == "Scrambled data is corrupt: CRC32 mismatch." ||
                    error == "Scrambled data is corrupt: Invalid last block valid byte counter.")
            << i << ": " << error;
    }
}

TEST_F(KwcScramble, ShortInputsAndSmallBuffersAreRefused)
{
    KwcScrambler scrambler;
    unsigned char in[64] = {}, out[64];
    // 16 bytes are below the shortest message of 24.
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(KwcBucket(in, 16)); }), "Cannot descramble data: It's too short.");
    // descramble needs a destination at least as long as the source; a null destination is refused
    // with the same message.
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(in, 24, out, 23, true); }),
              "Cannot descramble data: Destination buffer should be as big as the source one.");
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(in, 24, nullptr, 24, true); }),
              "Cannot descramble data: Destination buffer should be as big as the source one.");
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(nullptr, 24, out, 24, true); }),
              "Cannot descramble data: NULL data passed as input.");
    // scramble needs 24 bytes of room beyond the source: 10 + 24 = 34, so 33 is refused, and 34
    // gives 8 + 16 + 8 = 32.
    EXPECT_EQ(thrownMessage([&] { scrambler.scramble(in, 10, out, 33, true); }),
              "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the source one.");
    EXPECT_EQ(thrownMessage([&] { scrambler.scramble(in, 10, nullptr, 64, true); }),
              "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the source one.");
    EXPECT_EQ(thrownMessage([&] { scrambler.scramble(nullptr, 10, out, 64, true); }),
              "Cannot scramble data: NULL data passed as input.");
    EXPECT_EQ(scrambler.scramble(in, 10, out, 34, true), 32);
    // Empty input with null pointers returns 0, and empty buckets come back empty.
    EXPECT_EQ(scrambler.scramble(nullptr, 0, nullptr, 0, true), 0);
    EXPECT_EQ(scrambler.scramble(KwcBucket()).size(), 0);
    EXPECT_EQ(scrambler.descramble(KwcBucket()).size(), 0);

    // Enciphered data that is not whole blocks, and a trailer count above 8.
    Bytes message = scrambled(counting(12));
    // The 32-byte message becomes 33, so the part to decrypt is no longer whole 8-byte blocks.
    message.insert(message.begin() + 20, 0x00);
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(KwcBucket(message)); }),
              "Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.");
    // A trailer enciphered by OpenSSL with a count of 9, more than a block holds, replaces the
    // real one.
    Bytes bad = cryptotest::openssl("BF-ECB", kDefaultKey, {}, {0, 0, 0, 0, 9, 0, 0, 0}, true);
    Bytes counted = scrambled(counting(12));
    std::copy(bad.begin(), bad.end(), counted.end() - 8);
    scrambler.reset();
    EXPECT_EQ(thrownMessage([&] { scrambler.descramble(KwcBucket(counted)); }),
              "Scrambled data is corrupt: Invalid last block valid byte counter.");
}

TEST_F(KwcScramble, AMessageMayGoInPieces)
{
    const Bytes data = counting(13, 60);
    KwcScrambler scrambler;
    Bytes message(13 + 24 + 24);
    // Not final: 8 bytes give 16, the 8 leading bytes and one data block. Final: 5 bytes give 16,
    // one padded data block and the 8-byte trailer, 32 in all.
    int first = scrambler.scramble(data.data(), 8, message.data(), 8 + 24, false);
    EXPECT_EQ(first, 16);
    int second = scrambler.scramble(data.data() + 8, 5, message.data() + first, 5 + 24, true);
    EXPECT_EQ(second, 16);
    message.resize(static_cast<size_t>(first + second));
    EXPECT_EQ(descrambleWithOpenSSL(kDefaultKey, message), data);
    EXPECT_EQ(bytesOf(KwcScrambler().descramble(KwcBucket(message))), data);

    // Read back in pieces split at a block boundary.
    KwcScrambler reader;
    Bytes plain(message.size());
    // The first 16 bytes yield only 8 plain bytes because the leading 8 carry no data; the last 16
    // yield the remaining 5 that the count allows.
    int got = reader.descramble(message.data(), 16, plain.data(), 16, false);
    EXPECT_EQ(got, 8);
    got += reader.descramble(message.data() + 16, 16, plain.data() + got, 16, true);
    plain.resize(static_cast<size_t>(got));
    EXPECT_EQ(plain, data);

    // A piece before the last that is not whole blocks would put padding inside the message.
    KwcScrambler again;
    // 5 bytes are not a whole block, so a piece that is not last is refused.
    EXPECT_EQ(thrownMessage([&] { again.scramble(data.data(), 5, message.data(), 5 + 24, false); }),
              "Cannot scramble data: Every piece but the last must be a multiple of 8 bytes long.");
}

}  // namespace kwc_scrambler_test
