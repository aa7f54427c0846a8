// The key wrap against OpenSSL's AES key wrap, and the method-tagged protection of data keys.
#include "crypto/KwcKeyWrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_key_wrap_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::fromHex;
using cryptotest::openssl;
using cryptotest::thrownMessage;

using KwcWrap = cryptotest::LoadedLibraryTest;
using KwcWrapSettings = cryptotest::KeySettingsTest;

// The key is 16 bytes, so opensslWrapPadded below picks AES-128-WRAP for it.
const Bytes kKek = fromHex("000102030405060708090A0B0C0D0E0F");

// What OpenSSL's AES key wrap makes of the data padded the way this system pads.
Bytes opensslWrapPadded(const Bytes& kek, Bytes data)
{
    // The padding is always 1 to 8 bytes, and each byte holds the count. For example, 13 bytes get
    // three 0x03 bytes, and 16 bytes get eight 0x08 bytes. So even data that is already aligned
    // grows by 8.
    const size_t padding = 8 - data.size() % 8;
    data.insert(data.end(), padding, static_cast<unsigned char>(padding));
    // A 16-byte key picks AES-128-WRAP and any other size picks AES-256-WRAP. The last argument
    // true wraps; the same helper called with false unwraps, further down.
    return openssl(kek.size() == 16 ? "AES-128-WRAP" : "AES-256-WRAP", kek, {}, data, true);
}

TEST_F(KwcWrap, Rfc3394KeyDataWrapsAsOpenSSLWrapsItPadded)
{
    const Bytes data = fromHex("00112233445566778899AABBCCDDEEFF");
    // The reference itself gives the RFC's vector for the unpadded data.
    EXPECT_EQ(openssl("AES-128-WRAP", kKek, {}, data, true),
              fromHex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));

    KwcAES aes;
    aes.setKey(KwcBucket(kKek));
    KwcKeyWrap wrapper(&aes);
    KwcBucket wrapped = wrapper.wrap(KwcBucket(data));
    // The 16 data bytes plus 8 bytes of padding plus 8 bytes of check value make 32.
    EXPECT_EQ(wrapped.size(), 32);
    EXPECT_EQ(bytesOf(wrapped), opensslWrapPadded(kKek, data));
    EXPECT_EQ(bytesOf(wrapper.unWrap(wrapped)), data);

    // A key made from different bytes fails the integrity check on unwrap, rather than giving
    // wrong data back.
    KwcAES other;
    other.setKey(KwcBucket(counting(16, 1)));
    try {
        KwcKeyWrap(&other).unWrap(wrapped);
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.message, "Incorrect wrapping key");
        EXPECT_STREQ(e.func_name, "KwcKeyWrap::unWrap");
    }
}

TEST_F(KwcWrap, EveryLengthPadsToTheNextHalfBlock)
{
    KwcAES aes;
    aes.setKey(KwcBucket(counting(32, 9)));
    KwcKeyWrap aesWrap(&aes);
    KwcBlowfish blowfish;
    blowfish.setKey(KwcBucket(counting(16, 2)));
    KwcKeyWrap blowfishWrap(&blowfish);
    for (int n = 0; n <= 41; ++n) {
        const Bytes data = counting(static_cast<size_t>(n), 70);
        KwcBucket wrapped = aesWrap.wrap(KwcBucket(data));
        // AES has a half-block of 8 bytes. For example, n=13 gives 8*(1+2)=24 bytes: 16 padded
        // bytes plus 8 check bytes. n=0 gives 16 bytes.
        EXPECT_EQ(wrapped.size(), 8 * (n / 8 + 2)) << n;
        EXPECT_EQ(bytesOf(aesWrap.unWrap(wrapped)), data) << n;
        // Below 8 bytes of data, the padded input is only 8 bytes. That is shorter than the 16
        // bytes OpenSSL's AES wrap accepts, so the reference is only compared from n=8 up.
        if (n >= 8) {
            EXPECT_EQ(bytesOf(wrapped), opensslWrapPadded(counting(32, 9), data)) << n;
        }

        KwcBucket halves = blowfishWrap.wrap(KwcBucket(data));
        // Blowfish has an 8-byte block, so its half-block is 4 bytes. For example, n=13 gives
        // 4*(3+2)=20 bytes.
        EXPECT_EQ(halves.size(), 4 * (n / 4 + 2)) << n;
        EXPECT_EQ(bytesOf(blowfishWrap.unWrap(halves)), data) << n;
    }
}

TEST_F(KwcWrap, DamagedInputIsRefused)
{
    KwcAES aes;
    aes.setKey(KwcBucket(kKek));
    KwcKeyWrap wrapper(&aes);
    // 30 is not a multiple of AES's 8-byte half-block.
    EXPECT_EQ(thrownMessage([&] { wrapper.unWrap(KwcBucket(counting(30))); }),
              "Invalid wrapped data length: must be divisible by cipher's half-block size.");
    // Each of these lengths, including 0, is a whole number of half-blocks, so it gets past the
    // length check and then fails the integrity check.
    for (size_t length : {0, 8, 16, 24}) {
        std::string message = thrownMessage([&] { wrapper.unWrap(KwcBucket(Bytes(length, 0x33))); });
        EXPECT_EQ(message, "Incorrect wrapping key") << length;
    }
    // Half a block of A6 alone has the right A but no room for padding.
    EXPECT_EQ(thrownMessage([&] { wrapper.unWrap(KwcBucket(Bytes(8, 0xA6))); }),
              "Failed to unwrap key data: padding check failed.");

    // Data wrapped by OpenSSL without this system's padding: the padding check finds it.
    for (const Bytes& tail : {Bytes{0x00}, Bytes{0x09}, Bytes{0x01, 0x03}, Bytes{0x02, 0x01, 0x03, 0x03}}) {
        // The data is 16 bytes: 0x44, then 0x03 bytes, then the tail. The tails are a zero pad
        // count, a count of 9 (above 8), and two runs whose last byte says 3 but whose last three
        // bytes are not all 3.
        Bytes data(16 - tail.size(), 0x03);
        data[0] = 0x44;
        data.insert(data.end(), tail.begin(), tail.end());
        Bytes wrapped = openssl("AES-128-WRAP", kKek, {}, data, true);
        EXPECT_EQ(thrownMessage([&] { wrapper.unWrap(KwcBucket(wrapped)); }),
                  "Failed to unwrap key data: padding check failed.");
    }
    // A whole valid padding of 3 bytes is removed.
    Bytes data = counting(13);
    // These 13 bytes are followed by three 0x03 bytes, which make a padding that is whole and
    // valid.
    data.insert(data.end(), 3, 0x03);
    EXPECT_EQ(bytesOf(wrapper.unWrap(KwcBucket(openssl("AES-128-WRAP", kKek, {}, data, true)))), counting(13));
}

TEST_F(KwcWrap, TheCipherMustBeThereAndKeyed)
{
    try {
        KwcKeyWrap wrapper(nullptr);
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.message, "NULL block cipher passed as input.");
        EXPECT_STREQ(e.func_name, "KwcKeyWrap");
    }
    KwcAES unkeyed;
    // An unkeyed cipher is accepted when the wrapper is built. It is refused only when wrap or
    // unwrap uses it.
    KwcKeyWrap wrapper(&unkeyed);
    EXPECT_EQ(thrownMessage([&] { wrapper.wrap(KwcBucket(counting(16))); }),
              "Block cipher should have been preset with encryption key.");
    EXPECT_EQ(thrownMessage([&] { wrapper.unWrap(KwcBucket(counting(24))); }),
              "Block cipher should have been preset with encryption key.");
}

TEST_F(KwcWrap, WrapKeyTagsItsMethod)
{
    const Bytes key = counting(32, 8);
    KwcBucket first = Kwc::wrapKey(KwcBucket(key), false);
    KwcBucket second = Kwc::wrapKey(KwcBucket(key), false);
    // Method 1 is 1 tag byte plus the wrap of 32 key bytes and 8 random bytes:
    // 1+8*((32+8)/8+2)=57. The random bytes are why the first and second wraps differ.
    EXPECT_EQ(first.size(), 57);
    EXPECT_EQ(first.data()[0], 1);
    EXPECT_NE(bytesOf(first), bytesOf(second));
    EXPECT_EQ(bytesOf(Kwc::unWrapKey(first)), key);
    EXPECT_EQ(bytesOf(Kwc::unWrapKey(second)), key);
    // A 16-byte key gives 1+8*((16+8)/8+2)=41.
    EXPECT_EQ(Kwc::wrapKey(KwcBucket(counting(16)), false).size(), 41);

    KwcBucket scrambled = Kwc::wrapKey(KwcBucket(key), true);
    EXPECT_EQ(scrambled.size(), 48);
    // With true, the method byte is 0, not 1.
    EXPECT_EQ(scrambled.data()[0], 0);
    EXPECT_EQ(bytesOf(Kwc::unWrapKey(scrambled)), key);

    // An empty bucket unwraps to an empty one without error. A method byte of 2 is refused as
    // unknown.
    EXPECT_EQ(Kwc::unWrapKey(KwcBucket()).size(), 0);
    try {
        Kwc::unWrapKey(KwcBucket("\x02\x00\x00\x00", 4));
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.message, "Key unwrapping failed: unknown method.");
        EXPECT_STREQ(e.func_name, "Kwc::unWrapKey");
    }
}

TEST_F(KwcWrap, AMethodOnePayloadShorterThanItsTailIsRefused)
{
    KwcAES aes;
    aes.setKey(KwcKeySettings::keyWrapKey());
    // This wraps 3 bytes with the key-wrap key directly. Behind the tag byte 1, the payload is
    // shorter than the 8 random bytes that method 1 strips off, so the size left over would be
    // negative.
    KwcBucket wrapped = KwcKeyWrap(&aes).wrap(KwcBucket("abc", 3));
    Bytes data = {1};
    Bytes more = bytesOf(wrapped);
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(thrownMessage([&] { Kwc::unWrapKey(KwcBucket(data)); }), "Negative size passed as input.");
    // A damaged method-1 body.
    Bytes damaged = bytesOf(Kwc::wrapKey(KwcBucket(counting(16)), false));
    // Byte 5 lies inside the wrapped body, since byte 0 is the method tag. Flipping one bit there
    // breaks the integrity check.
    damaged[5] ^= 1;
    EXPECT_EQ(thrownMessage([&] { Kwc::unWrapKey(KwcBucket(damaged)); }), "Incorrect wrapping key");
}

TEST_F(KwcWrapSettings, WrapKeyUsesTheKeyWrapKeySetting)
{
    const char hex[] = "8899aabbccddeeff0011223344556677";
    setSetting(KwcKeySettings::keyWrapKeyName, hex);
    const Bytes key = counting(20, 4);
    Bytes result = bytesOf(Kwc::wrapKey(KwcBucket(key), false));
    // 20 key bytes plus 8 random bytes make 28. Then 1+8*(28/8+2)=41.
    ASSERT_EQ(result.size(), 1 + 8 * ((20 + 8) / 8 + 2));
    EXPECT_EQ(result[0], 1);
    // The tag byte is dropped, and the rest unwraps under the stored key with the reference. This
    // proves that wrapKey took the setting.
    Bytes unwrapped = openssl("AES-128-WRAP", fromHex(hex), {}, Bytes(result.begin() + 1, result.end()), false);
    // The key, 8 random bytes, then the padding to the next multiple of 8.
    ASSERT_EQ(unwrapped.size(), 32U);
    EXPECT_EQ(Bytes(unwrapped.begin(), unwrapped.begin() + 20), key);
    // 28 bytes pad to 32 with four bytes of 0x04.
    EXPECT_EQ(Bytes(unwrapped.begin() + 28, unwrapped.end()), Bytes(4, 0x04));
    EXPECT_EQ(bytesOf(Kwc::unWrapKey(KwcBucket(result))), key);
}

}  // namespace kwc_key_wrap_test
