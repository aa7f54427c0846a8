// Whole-string zlib streams of typed payloads, checked against zlib's own one-call functions, and
// the session's inflating and compressing of a message's XML text.
#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/NNZLib.h"
#include "session/SessionFixture.h"

namespace nnz_lib_test {

// Bytes that deflate poorly, so that the stream spans several 16,384-byte output areas.
std::string Noise(size_t length)
{
    // Xorshift32 with a fixed seed, so the noise is the same on every run; each byte is the low
    // byte of the state.
    std::string text(length, '\0');
    uint32_t state = 2463534242u;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return text;
}

// What zlib's own inflate makes of a stream whose plain length is known.
std::string ZlibInflate(const std::string& stream, size_t plainLength)
{
    // One spare byte, so an inflation longer than expected shows up as an error or a length
    // mismatch instead of fitting exactly.
    std::string plain(plainLength + 1, '\0');
    uLongf length = static_cast<uLongf>(plain.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&plain[0]), &length,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
              Z_OK);
    plain.resize(length);
    return plain;
}

std::string ZlibDeflate(const std::string& plain)
{
    // compressBound is zlib's worst-case size; the string is cut to what compress wrote.
    uLongf length = compressBound(plain.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(plain.data()),
                       plain.size()),
              Z_OK);
    out.resize(length);
    return out;
}

TEST(NNZLib, StreamsRoundTripAndInflateWithZlibAtPieceBoundaries)
{
    // Empty (one finishing piece), below, at and across the 16,384-byte pieces, and a body
    // whose deflated form fills several output areas.
    const struct {
        const char* name;
        std::string plain;
    } cases[] = {
        {"empty", ""},
        {"short", "<Disconnect time=\"1\"/>"},
        {"one piece", std::string(16384, 'x')},
        {"piece and a byte", std::string(16385, 'y')},
        {"three pieces of noise", Noise(3 * 16384 + 77)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "kept" prefix shows that compress appends; it is removed before zlib checks the
        // stream.
        std::string stream = "kept";
        ASSERT_EQ(NNZLib::compress(c.plain, stream), 0);
        ASSERT_EQ(stream.compare(0, 4, "kept"), 0) << "compress appends";
        stream.erase(0, 4);
        // zlib's own one-call inflate must give back the plain text.
        EXPECT_EQ(ZlibInflate(stream, c.plain.size()), c.plain);

        std::string plain = "before:";
        ASSERT_EQ(NNZLib::uncompress(stream, plain), 0);
        EXPECT_EQ(plain, "before:" + c.plain) << "uncompress appends";
    }
}

TEST(NNZLib, ZlibsOwnStreamsInflateAndTrailingBytesAreIgnored)
{
    // 40000 bytes is more than two 16384-byte pieces.
    const std::string plain = Noise(40000);
    std::string out;
    ASSERT_EQ(NNZLib::uncompress(ZlibDeflate(plain), out), 0);
    EXPECT_EQ(out, plain);

    // Trailing bytes in the same piece as the stream's end, and a whole piece of them behind it.
    const std::string small = "payload";
    // A short tail inside the last piece, and 20000 bytes, more than a whole piece, after it.
    for (const std::string& tail : {std::string("garbage"), Noise(20000)}) {
        out.clear();
        ASSERT_EQ(NNZLib::uncompress(ZlibDeflate(small) + tail, out), 0);
        EXPECT_EQ(out, small);
    }
}

TEST(NNZLib, BadStreamsGiveDataErrorsAndLeaveTheOutputAlone)
{
    // 50000 bytes of noise deflate to a stream spanning several pieces, which the cuts below
    // shorten.
    const std::string stream = ZlibDeflate(Noise(50000));
    // A stream that needs a preset dictionary.
    std::string withDictionary(64, '\0');
    {
        // Deflates with a preset dictionary; inflating without it asks for the dictionary, which
        // uncompress must report as a data error.
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
        const char dictionary[] = "session dictionary";
        ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary), sizeof dictionary - 1), Z_OK);
        const char input[] = "session";
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
        z.avail_in = sizeof input - 1;
        z.next_out = reinterpret_cast<Bytef*>(&withDictionary[0]);
        z.avail_out = static_cast<uInt>(withDictionary.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        // Keeps only what deflate wrote: the buffer size minus the space left.
        withDictionary.resize(withDictionary.size() - z.avail_out);
        deflateEnd(&z);
    }
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty input", ""},
        {"not zlib", "<Disconnect time=\"1\"/>"},
        {"cut in the first piece", stream.substr(0, 100)},
        {"cut after a full piece", stream.substr(0, 16384)},
        {"cut in a later piece", stream.substr(0, stream.size() - 9)},
        {"needs a dictionary", withDictionary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset text shows that a failed inflate appends nothing, not even partial output.
        std::string out = "untouched";
        EXPECT_EQ(NNZLib::uncompress(c.input, out), Z_DATA_ERROR);
        EXPECT_EQ(out, "untouched");
    }
}

class TypedPayloadCompressionTest : public kwtest::SessionFixture {};

TEST_F(TypedPayloadCompressionTest, UncompressXMLReplacesTheTextOrEmptiesItWithTheCode)
{
    CKwNetwork session;
    // UncompressXML replaces the text in place with its inflation.
    std::string text = ZlibDeflate("<DisconnectResp/>");
    CJyError error = session.UncompressXML(text);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(text, "<DisconnectResp/>");

    // The first 6 bytes of the stream cannot finish; the failure carries 774, zlib's code -3, and
    // leaves the text empty.
    text = ZlibDeflate("<DisconnectResp/>").substr(0, 6);
    error = session.UncompressXML(text);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_NE(error.AsString().find("Uncompress failed with error code -3"), std::string::npos) << error.AsString();
    EXPECT_TRUE(text.empty());
}

TEST_F(TypedPayloadCompressionTest, CompressXMLLeavesTheStreamOfTheMessagesTextInItsCache)
{
    namespace D = NNSession::fields::Disconnect;
    NNMessageBase message(NNSession::fields::kSubsystemIndex, D::kMessageIndex);
    // A time field so the serialized text is not empty.
    message.setint64(D::time_field, D::time_slot, 1234567, D::kTagId, D::time_id);
    std::string xml;
    // The plain serialization, kept to compare against the inflated cache.
    ASSERT_EQ(message.serialize(xml, false), 0);

    CKwNetwork session;
    // The compressed stream is left in the message's serialized text, read back through
    // getSerializedXMLStringRef.
    session.CompressXML(message);
    std::string inflated;
    ASSERT_EQ(NNZLib::uncompress(message.getSerializedXMLStringRef(), inflated), 0);
    EXPECT_EQ(inflated, xml);
}

}  // namespace nnz_lib_test
