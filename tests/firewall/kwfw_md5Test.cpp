// The tunnel library's digest, CRC, UUIDs, challenges and responses.
#include "firewall/kwfw_md5.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "crypto/KwcKeySettings.h"

namespace kwfw_md5_test {

// Writes each byte as two lower-case hex digits in order, so a 16-byte digest becomes 32
// characters; pair has room for the two digits plus the terminator snprintf adds.
std::string Hex(const unsigned char* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Runs the one-shot kwfw_md5_compute over the string's bytes and returns the 16-byte result as
// hex, so tests can compare readable text.
std::string Digest(const std::string& input)
{
    unsigned char digest[16];
    kwfw_md5_compute(input.data(), static_cast<int>(input.size()), digest);
    return Hex(digest, 16);
}

TEST(KwFwDigest, KnownValues)
{
    // Fixed expected digests for empty and three-byte input; any change to how the library pads or
    // processes a block changes these strings.
    EXPECT_EQ(Digest(""), "b629e188df691e1a031f1a5e63d8a99c");
    EXPECT_EQ(Digest("abc"), "69416e23bd22834e6a69d514bd82fdcb");
}

// The length field holds the bits of everything before it, the padding included: 55 bytes fit one
// block, 56 bytes take two and the field says 960. The digest must equal the state after the
// padded blocks, built here by hand, are fed without padding.
TEST(KwFwDigest, PaddingAndLength)
{
    // Lengths sit around block edges, as the size check below traces: 0 and 55 pad to 64 bytes, 56
    // and 63 to 128, 64 pads to 128 (64+1 rises to 120, then 8 length bytes), and 100 also pads to
    // 128.
    for (size_t length : {size_t(0), size_t(55), size_t(56), size_t(63), size_t(64), size_t(100)}) {
        const std::string input(length, 'q');
        std::string padded = input + '\x80';
        while (padded.size() % 64 != 56)
            padded += '\0';
        // bits counts the padded size before the 8-byte field is added; for 56 bytes the padding
        // reaches 120 bytes, so 960 bits rather than the input's 448.
        const uint64_t bits = padded.size() * 8;
        // Appends the bit count low byte first, eight bytes, which brings the buffer to a multiple
        // of 64.
        for (int i = 0; i < 8; ++i)
            padded += static_cast<char>(bits >> (8 * i));
        EXPECT_EQ(padded.size(), length < 56 ? 64u : length < 120 ? 128u : 192u);
        if (length == 56) {
            EXPECT_EQ(bits, 960u);
        }
        // The raw padded blocks through update alone, read out without padding again.
        kwfw_md5_ctx* ctx = kwfw_md5_init();
        kwfw_md5_update(ctx, padded.data(), static_cast<unsigned int>(padded.size()));
        unsigned char manual[16];
        // get without pad reads the state as it stands, so these padded blocks fed raw must give
        // what compute gives for the unpadded input; this pins compute's own padding to exactly
        // the bytes built above.
        kwfw_md5_get(ctx, manual);
        // A context comes from init and is destroyed in every pass, so each length starts from a
        // fresh state.
        kwfw_md5_destroy(ctx);
        EXPECT_EQ(Hex(manual, 16), Digest(input)) << length;
    }
}

TEST(KwFwDigest, PiecesAndOneCallAgree)
{
    // Bytes i*7 truncated to char, so values vary, exceed 127 from index 19 on, and start with a
    // zero byte.
    std::string input(100, '\0');
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 7);
    kwfw_md5_ctx* ctx = kwfw_md5_init();
    // Cuts at 1, 64 and 100: the first call leaves a partial block, the second completes it
    // exactly at 64, and the third leaves 36 bytes buffered for padding.
    kwfw_md5_update(ctx, input.data(), 1);
    kwfw_md5_update(ctx, input.data() + 1, 63);
    kwfw_md5_update(ctx, input.data() + 64, 36);
    unsigned char pieces[16];
    // The result of kwfw_md5_pad is passed straight to get, so pad yields the context it padded;
    // pad is needed here because update alone leaves the last 36 bytes unprocessed.
    kwfw_md5_get(kwfw_md5_pad(ctx), pieces);
    EXPECT_EQ(Hex(pieces, 16), Digest(input));
    // The context is destroyed only after pad and get have both used it.
    kwfw_md5_destroy(ctx);

    // In place.
    unsigned char buffer[16];
    memcpy(buffer, "0123456789abcdef", 16);
    // Input and output are the same buffer, and the result must be the digest of the original 16
    // bytes, so compute has to read all input before writing any output.
    kwfw_md5_compute(buffer, 16, buffer);
    EXPECT_EQ(Hex(buffer, 16), Digest("0123456789abcdef"));
}

TEST(KwFwDigest, NoContextGivesZeros)
{
    unsigned char digest[16];
    // Prefilled with 0xAA so a get that left the buffer untouched could not pass as zeros.
    memset(digest, 0xAA, sizeof digest);
    kwfw_md5_get(nullptr, digest);
    EXPECT_EQ(Hex(digest, 16), std::string(32, '0'));
    // destroy on null must simply return.
    kwfw_md5_destroy(nullptr);

    // The allocation seam is saved and restored before the check, so later tests use the real
    // allocator even if this one fails.
    void* (*previous)(std::size_t) = KwFwMd5Seam::allocate;
    // A captureless lambda converts to the seam's function pointer; with allocation failing,
    // compute must still write 16 zero bytes instead of a digest.
    KwFwMd5Seam::allocate = [](std::size_t) -> void* { return nullptr; };
    memset(digest, 0xAA, sizeof digest);
    kwfw_md5_compute("abc", 3, digest);
    KwFwMd5Seam::allocate = previous;
    EXPECT_EQ(Hex(digest, 16), std::string(32, '0'));
}

TEST(KwFwCrc32, MatchesZlib)
{
    const char digits[] = "123456789";
    // Preset all ones and complement at the end, the usual CRC-32 convention, so the nine digits
    // give the standard check value and the same result as zlib's crc32.
    uint32_t reg = 0xFFFFFFFFu;
    kwfw_crc32(digits, 9, &reg);
    EXPECT_EQ(~reg, 0xCBF43926u);
    EXPECT_EQ(~reg, crc32(0, reinterpret_cast<const Bytef*>(digits), 9));
    const uint32_t kept = reg;
    // A zero or negative length must leave the register exactly as it was.
    kwfw_crc32(digits, 0, &reg);
    kwfw_crc32(digits, -3, &reg);
    EXPECT_EQ(reg, kept);
}

TEST(KwFwUuid, FreshLowerCaseTexts)
{
    // The braced form with lower-case hex only is 38 characters, hence the 39-byte arrays with
    // room for the terminator.
    const std::regex pattern("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
    char first[39];
    char second[39];
    kwfw_generate_uuid(first);
    kwfw_generate_uuid(second);
    EXPECT_TRUE(std::regex_match(first, pattern)) << first;
    EXPECT_TRUE(std::regex_match(second, pattern)) << second;
    // Two calls in a row must give different texts.
    EXPECT_STRNE(first, second);

    // The host's rand() sequence is the host's alone.
    srand(1234);
    const int expected = rand();
    srand(1234);
    kwfw_generate_uuid(first);
    EXPECT_EQ(rand(), expected);
}

TEST(KwFwChallenge, TheReferenceGenerator)
{
    // The 1998 reference seeding, then the standard twist and tempering: std::mt19937 loaded with
    // the same state must give the same outputs.
    const uint32_t seed = 4357u;
    // Builds 624 state words by repeated multiplication by 69069 from the seed, each written in
    // decimal and followed by a space, the text form std::mt19937 reads.
    std::ostringstream state;
    uint32_t word = seed;
    for (int i = 0; i < 624; ++i) {
        state << word << ' ';
        word *= 69069u;
    }
    // The engine's text form: the 624 words, then the position (624: twist before the next output).
    std::mt19937 reference;
    std::istringstream(state.str() + "624") >> reference;

    // Seeds the library's generator with the same value; each challenge is four 32-bit outputs
    // copied in host byte order, so 200 rounds compare 800 outputs in sequence.
    kwfw_seed_challenge_for_test(seed);
    for (int round = 0; round < 200; ++round) {
        unsigned char challenge[16];
        kwfw_make_challenge(challenge);
        uint32_t words[4];
        memcpy(words, challenge, sizeof words);
        for (uint32_t w : words)
            ASSERT_EQ(w, reference()) << round;
    }
}

// The registry fixture supplies put(), which the second test uses to write the key setting.
class KwFwResponse : public FirewallRegistryTest {};

TEST_F(KwFwResponse, TheDigestOfTheChallengeWithTheConstant)
{
    const unsigned char zero[16] = {};
    unsigned char response[16];
    // For the all-zero challenge the expected response is the digest of the 16 key bytes alone.
    kwfw_compute_response(zero, response);
    KwcBucket key = KwcKeySettings::tunnelResponseKey();
    unsigned char expected[16];
    kwfw_md5_compute(key.data(), 16, expected);
    EXPECT_EQ(Hex(response, 16), Hex(expected, 16));

    unsigned char challenge[16];
    for (int i = 0; i < 16; ++i)
        challenge[i] = static_cast<unsigned char>(i * 13);
    unsigned char again[16];
    // The same challenge must give the same response both times, and a nonzero challenge must
    // differ from the zero-challenge response.
    kwfw_compute_response(challenge, response);
    kwfw_compute_response(challenge, again);
    EXPECT_EQ(Hex(response, 16), Hex(again, 16));
    EXPECT_NE(Hex(response, 16), Hex(expected, 16));
}

TEST_F(KwFwResponse, ARefusedConstantGivesNoResponse)
{
    // Selects the instance whose Crypto section is written next; the value is not hex, so reading
    // the key setting must refuse it.
    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/Crypto", KwcKeySettings::tunnelResponseKeyName, "not hexadecimal");
    // Clears cached key settings so the bad value is read now; it is reset again at the end so
    // later tests read the registry afresh.
    KwcKeySettings::resetForTest();
    const unsigned char challenge[16] = {1};
    unsigned char response[16];
    std::string error;
    // The checked form reports refusal through its return value and error text; rfind at position
    // 0 tests that the text starts with the refusal prefix.
    EXPECT_FALSE(kwfw_compute_response_checked(challenge, response, &error));
    EXPECT_EQ(error.rfind("Refusing the setting sTunnelResponseKey of section Crypto: ", 0), 0u) << error;
    // Capture starts after the checked call, so its last line comes from the unchecked call, which
    // must log that same text after "ERROR: " and zero the response.
    CapturingDebugLog log;
    memset(response, 0xAA, sizeof response);
    kwfw_compute_response(challenge, response);
    EXPECT_EQ(Hex(response, 16), std::string(32, '0'));
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().text, "ERROR: " + error);
    KwcKeySettings::resetForTest();
}

}  // namespace kwfw_md5_test
