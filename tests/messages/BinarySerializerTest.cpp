// The binary form of typed messages: the bytes written for each kind of field in both format
// versions, reading back (also what old peers and other schema versions send, built by hand here),
// every failure of the reader, bounded reading of hostile input and the round trip of the test
// registry's wide message.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "messages/BinarySerializer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLEncoder.h"
#include "messages/XMLSerializer.h"
#include "msggen/MsgTestFields.h"

namespace binary_serializer_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;
namespace L = MsgTest::fields::Lookup;
namespace O = MsgTest::fields::Odd;
namespace N = MsgTest::fields::Nest;

// Tag that message (9, 24) must carry; its top byte 0x09 is the first constructor argument,
// matching the `subsystem << 24 | classId` composition used in the enum test.
constexpr uint32_t kConnectTag = 0x09000101u;

using Bytes = std::string;

// Writes the value as four bytes, lowest first, which is how the serializer lays out its key words
// and header words; for example, 0x10002 becomes 02 00 01 00.
Bytes Le32(uint32_t value)
{
    Bytes out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A field key puts the field id above three low wire-type bits and is written as a fixed 32-bit
// word, not a varint. In this file, wire type 0 carries varints, 1 carries eight-byte values, 2
// carries length-prefixed data and 6 carries zigzag varints. For example, Key(1, 2) is 0x0A,
// written as 0A 00 00 00.
Bytes Key(uint32_t fieldId, unsigned wire)
{
    return Le32(fieldId << 3 | wire);
}

// Every collection is written as this word, then a varint count, then the collection's keyed
// records.
const Bytes kMarker = Le32(BinarySerializer::kCollectionMarker);

// The eight-byte header is the format word followed by the tag. The default word 0x10002 reads as
// version 2 with the bit-16 flag set, as the Word table in HeaderAndTagFailures checks.
Bytes Header(uint32_t tag, uint32_t word = 0x10002)
{
    return Le32(word) + Le32(tag);
}

// Each int is narrowed to one char, so only values 0 to 0xFF give the intended byte.
Bytes Hex(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int b : bytes)
        out += static_cast<char>(b);
    return out;
}

// Serializes into a buffer that owns its block, and also checks that the size SerializeBinary
// returns is the number of bytes it actually wrote.
Bytes Encode(NNMessageBase& msg, int version = 2)
{
    BinaryBuffer buffer;
    const int size = msg.SerializeBinary(buffer, version);
    EXPECT_EQ(static_cast<unsigned>(size), buffer.GetLength());
    return Bytes(buffer.GetBuffer(), buffer.GetLength());
}

// A message of the test registry with no field set (defaults cleared).
NNMessageBase Bare(int messageIndex)
{
    // wipeBitset clears the fields that construction marks as set, so the encoded body holds only
    // what each case sets afterwards.
    NNMessageBase msg(7, messageIndex);
    msg.wipeBitset();
    return msg;
}

// The decoder picks the message type from the tag in the header and returns nullptr on any
// failure. The true passed to SetReadBuffer leaves the bytes owned by the caller; compare
// ExternalBuffers, where false hands a malloc'd block over.
std::unique_ptr<NNMessageBase> Decode(const Bytes& bytes, KwXMLContextInfo* context = nullptr)
{
    BinaryBuffer buffer;
    buffer.SetReadBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), true);
    XMLDecoder decoder;
    return std::unique_ptr<NNMessageBase>(context != nullptr ? decoder.UnserializeBinary(buffer, context)
                                                             : decoder.UnserializeBinary(buffer));
}

// Reads into a message that already exists. It returns 0 on success and -1 on failure, and the
// header's tag must equal the message's own tag.
int DecodeInto(NNMessageBase& msg, const Bytes& bytes)
{
    BinaryBuffer buffer;
    buffer.SetReadBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), true);
    return msg.UnserializeBinary(buffer);
}

NNMessageBase Item(const std::string& label, int weight)
{
    NNMessageBase item(7, 1);
    item.setstring(I::label_field, I::label_slot, label, I::kTagId, 0);
    item.setint64(I::weight_field, I::weight_slot, weight, I::kTagId, 0);
    return item;
}

NNMessageBase Lookup(const std::string& key)
{
    NNMessageBase lookup(7, 3);
    lookup.setstring(L::key_field, L::key_slot, key, L::kTagId, 0);
    return lookup;
}

// Fixture for every case below; FocusedTest and CapturingDebugLog are used to check logged lines.
class Binary : public FocusedTest {};

TEST_F(Binary, ConnectAndEmptyMessages)
{
    NNMessageBase connect(9, 24);
    ASSERT_EQ(connect.getTagID(), kConnectTag);
    const Bytes v2 = Encode(connect);
    // The 23 bytes are the 8-byte header plus three ulong fields. Each of those is a 4-byte key
    // and a 1-byte varint 0, so 8 + 3 × 5 = 23.
    ASSERT_EQ(v2.size(), 23u);
    // This is the word 0x10002 followed by kConnectTag, both little-endian.
    EXPECT_EQ(v2.substr(0, 8), Hex({0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x09}));
    // Three ulong fields holding 0: key word and one varint byte each.
    EXPECT_EQ(v2.substr(8, 5), Key(0x3652cd, 0) + Hex({0}));
    // A version-1 write changes only the format word, to 0x10001.
    EXPECT_EQ(Encode(connect, 1).substr(0, 4), Hex({0x01, 0x00, 0x01, 0x00}));

    NNMessageBase item(7, 1);
    // This Item is not wiped, yet it encodes to the bare header, so no field of Item counts as set
    // after construction.
    const Bytes empty = Encode(item);
    EXPECT_EQ(empty, Header(I::kTagId));
    std::unique_ptr<NNMessageBase> back = Decode(empty);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getTagID(), I::kTagId);
    // Every field index is checked, so a decoder that set any field from an empty body would fail
    // here.
    for (short f = 0; f < I::kFieldCount; ++f)
        EXPECT_FALSE(back->isSet(f, I::kTagId, 0)) << f;
}

// Each case sets one field on a wiped AllKinds and gives the exact body expected after the header.
// The cases show how each kind of value is encoded.
TEST_F(Binary, ValueForms)
{
    struct Case {
        const char* what;
        std::function<void(NNMessageBase&)> set;
        Bytes body;
    };
    // Worked forms: 300 is the varint AC 02. Signed -1 zigzags to 01. The enum's 2 is written
    // zigzagged as 04 under wire type 0. A list<int> of -1 and 300 is one packed record, 3 bytes
    // long, holding 01 D8 04, because 300 zigzags to 600 = 0x258. Strings, objects and map entries
    // each get their own keyed record. A string stops at its first NUL. A wide string emits only
    // its key, and a list<wstring> emits only the marker and a zero count.
    const Case cases[] = {
        {"uint 300", [](NNMessageBase& m) { m.setint64(A::u_field, A::u_slot, 300, A::kTagId, 0); },
         Key(A::u_id, 0) + Hex({0xAC, 0x02})},
        {"int -1", [](NNMessageBase& m) { m.setint64(A::i_field, A::i_slot, -1, A::kTagId, 0); },
         Key(A::i_id, 6) + Hex({0x01})},
        {"enum 2", [](NNMessageBase& m) { m.setint64(A::colour_field, A::colour_slot, 2, A::kTagId, 0); },
         Key(A::colour_id, 0) + Hex({0x04})},
        {"varint 0x10000000", [](NNMessageBase& m) { m.setint64(A::u_field, A::u_slot, 0x10000000, A::kTagId, 0); },
         Key(A::u_id, 0) + Hex({0x80, 0x80, 0x80, 0x80, 0x01})},
        {"varint 0xFFFFFFFF", [](NNMessageBase& m) { m.setint64(A::u_field, A::u_slot, 0xFFFFFFFFll, A::kTagId, 0); },
         Key(A::u_id, 0) + Hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"ulonglong",
         [](NNMessageBase& m) { m.setint64(A::ull_field, A::ull_slot, 0x0102030405060708ll, A::kTagId, 0); },
         Key(A::ull_id, 1) + Hex({8, 7, 6, 5, 4, 3, 2, 1})},
        {"empty list<int>",
         [](NNMessageBase& m) {
             const std::vector<int> none;
             m.setlistint(A::li_field, A::li_slot, &none, A::kTagId, 0);
         },
         kMarker + Hex({0}) + Key(A::li_id, 2) + Hex({0})},
        {"list<int> -1, 300",
         [](NNMessageBase& m) {
             const std::vector<int> two{-1, 300};
             m.setlistint(A::li_field, A::li_slot, &two, A::kTagId, 0);
         },
         kMarker + Hex({2}) + Key(A::li_id, 2) + Hex({3, 0x01, 0xD8, 0x04})},
        {"list of ulonglong",
         [](NNMessageBase& m) {
             const std::vector<unsigned long long> one{1};
             m.setlistulonglong(A::lull_field, A::lull_slot, &one, A::kTagId, 0);
         },
         kMarker + Hex({1}) + Key(A::lull_id, 2) + Hex({8, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"empty list<string>",
         [](NNMessageBase& m) {
             const std::vector<std::string> none;
             m.setliststring(A::lstr_field, A::lstr_slot, &none, A::kTagId, 0);
         },
         kMarker + Hex({0})},
        {"list<string> of two",
         [](NNMessageBase& m) {
             const std::vector<std::string> two{"x", "yz"};
             m.setliststring(A::lstr_field, A::lstr_slot, &two, A::kTagId, 0);
         },
         kMarker + Hex({2}) + Key(A::lstr_id, 2) + Hex({1, 'x'}) + Key(A::lstr_id, 2) + Hex({2, 'y', 'z'})},
        {"list<object> of two",
         [](NNMessageBase& m) {
             std::vector<NNMessageBase> two(2, NNMessageBase(7, I::kMessageIndex));
             two[0].setint64(I::weight_field, I::weight_slot, 1, I::kTagId, 0);
             two[1].setint64(I::weight_field, I::weight_slot, 2, I::kTagId, 0);
             m.setlistobject(A::litems_field, A::litems_slot, &two, A::kTagId, 0);
         },
         kMarker + Hex({2}) + Key(A::litems_id, 2) + Hex({5}) + Key(I::weight_id, 6) + Hex({2}) +
             Key(A::litems_id, 2) + Hex({5}) + Key(I::weight_id, 6) + Hex({4})},
        {"map<string,string> {a:b}",
         [](NNMessageBase& m) {
             const std::map<std::string, std::string> one{{"a", "b"}};
             m.setMapStringAndString(A::mss_field, A::mss_slot, &one, A::kTagId, 0);
         },
         kMarker + Hex({1}) + Key(A::mss_id, 2) + Hex({6, 2, 2, 1, 0x61, 1, 0x62})},
        {"string with a NUL",
         [](NNMessageBase& m) {
             m.getstringByRef(A::text_field, A::text_slot, A::kTagId, 0) = Bytes("ab\0cd", 5);
             m.setField(A::text_field, A::kTagId, 0);
         },
         Key(A::text_id, 2) + Hex({2, 'a', 'b'})},
        {"set wstring", [](NNMessageBase& m) { m.setwstring(A::wide_field, A::wide_slot, L"w", A::kTagId, 0); },
         Key(A::wide_id, 2)},
        {"set list<wstring>",
         [](NNMessageBase& m) {
             const std::vector<std::wstring> one{L"w"};
             m.setlistwstring(A::lwide_field, A::lwide_slot, &one, A::kTagId, 0);
         },
         kMarker + Hex({0})},
    };
    // Each case uses a fresh wiped message, so only one field appears in the body.
    for (const Case& c : cases) {
        NNMessageBase msg = Bare(A::kMessageIndex);
        c.set(msg);
        EXPECT_EQ(Encode(msg), Header(A::kTagId) + c.body) << c.what;
    }

    // An empty list<string> and a list<wstring> never reach a reader; an empty list<int> does.
    NNMessageBase msg = Bare(A::kMessageIndex);
    const std::vector<std::string> none;
    const std::vector<int> noInts;
    msg.setliststring(A::lstr_field, A::lstr_slot, &none, A::kTagId, 0);
    msg.setlistint(A::li_field, A::li_slot, &noInts, A::kTagId, 0);
    // The empty list<int> still carries its key and a zero-length payload, which is why the reader
    // can mark it set. The empty list<string> carries only the marker and count, which name no
    // field.
    std::unique_ptr<NNMessageBase> back = Decode(Encode(msg));
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->isSet(A::lstr_field, A::kTagId, 0));
    EXPECT_TRUE(back->isSet(A::li_field, A::kTagId, 0));
}

TEST_F(Binary, BstringsDependOnTheVersion)
{
    // In version 2, a bstring is base64 text with a newline after every 60 characters and at the
    // end. 45 bytes give 60 characters plus '\n', so 61. 46 bytes give 64 characters, split as 60
    // + '\n' + 4 + '\n', so 66.
    for (const size_t length : {45u, 46u}) {
        NNMessageBase msg = Bare(A::kMessageIndex);
        msg.setbstringobject(A::blob_field, A::blob_slot, bstring(Bytes(length, '\0')), A::kTagId, 0);
        const Bytes body = Encode(msg).substr(8);
        const size_t text = length == 45 ? 61 : 66;
        // Counting from the end of the header, the body is the 4-byte key, a 1-byte length (both
        // lengths fit below 0x80) and the text.
        ASSERT_EQ(body.size(), 4 + 1 + text) << length;
        EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(body[4])), text);
        EXPECT_EQ(body.back(), '\n');
        if (length == 46) {
            EXPECT_EQ(body[5 + 60], '\n');
        }
    }

    const Bytes withNul("ab\0cd", 5);
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setbstringobject(A::blob_field, A::blob_slot, bstring(withNul), A::kTagId, 0);
    const std::vector<bstring> blobs{bstring(withNul), bstring("")};
    msg.setlistbstring(A::lblob_field, A::lblob_slot, &blobs, A::kTagId, 0);
    struct Expect {
        int version;
        Bytes blob;
    };
    // Version 2 brings back all five bytes, NUL included. In version 1 the five bytes are written
    // as they are, but the read yields only "ab".
    for (const Expect& e : {Expect{2, withNul}, Expect{1, Bytes("ab")}}) {
        std::unique_ptr<NNMessageBase> back = Decode(Encode(msg, e.version));
        ASSERT_NE(back, nullptr) << e.version;
        EXPECT_EQ(back->getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, e.blob);
        const std::vector<bstring>* list = back->getlistbstring_const(A::lblob_field, A::lblob_slot, A::kTagId, 0);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].m_str, e.blob) << e.version;
        // An empty bstring comes back empty in both versions.
        EXPECT_EQ((*list)[1].m_str, "");
    }
    // In version 1 the bytes travel as they are.
    EXPECT_NE(Encode(msg, 1).find(withNul), Bytes::npos);
}

TEST_F(Binary, OddFields)
{
    CapturingDebugLog log;
    NNMessageBase odd = Bare(O::kMessageIndex);
    odd.setint64(O::hidden_field, O::hidden_slot, 5, O::kTagId, 0);
    odd.setint64(O::after_field, O::after_slot, 7, O::kTagId, 0);
    const Bytes withHidden = Encode(odd);
    // The hidden field goes out under key word 6, which is field id 0 with wire type 6. Its value
    // 5 zigzags to 0x0A, and after's value 7 zigzags to 0x0E.
    EXPECT_EQ(withHidden, Header(O::kTagId) + Le32(6) + Hex({0x0A}) + Key(O::after_id, 6) + Hex({0x0E}));
    std::unique_ptr<NNMessageBase> back = Decode(withHidden);
    ASSERT_NE(back, nullptr);
    // The record with field id 0 is not mapped back to hidden, while the field after it still
    // reads normally.
    EXPECT_FALSE(back->isSet(O::hidden_field, O::kTagId, 0));
    EXPECT_EQ(back->getint64(O::after_slot, O::kTagId, 0), 7);

    // A password without an annotation block goes out as its stored text after the error line;
    // a reader whose schema annotates the field takes that text as a plain password.
    NNMessageBase bare = Bare(O::kMessageIndex);
    // Encryption type 4, on a field whose schema has no password annotation, triggers the logged
    // error checked below.
    bare.setpstringobject(O::bare_field, O::bare_slot, bstring("pw"), 4, O::kTagId, 0);
    const Bytes encoded = Encode(bare);
    EXPECT_TRUE(LoggedLine(log, "No Password annotation found on member : bare"));
    EXPECT_EQ(encoded.substr(8), Key(O::bare_id, 2) + Hex({2, 'p', 'w'}));
    // Decoding those bytes back as an Odd message yields no object.
    EXPECT_EQ(Decode(encoded), nullptr);

    // The same two bytes of text, this time under AllKinds' annotated secret field, decode as a
    // plain-text password.
    std::unique_ptr<NNMessageBase> plain = Decode(Header(A::kTagId) + Key(A::secret_id, 2) + Hex({2, 'p', 'w'}));
    ASSERT_NE(plain, nullptr);
    const pstring* secret = plain->getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0);
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->m_str, "pw");
    EXPECT_EQ(secret->getEncryptionType(), pstring::kPlainText);
}

TEST_F(Binary, HeaderAndTagFailures)
{
    CapturingDebugLog log;
    NNMessageBase item(7, 1);
    // Seven bytes cannot hold the 8-byte header, so both the in-place read and the factory read
    // fail.
    EXPECT_EQ(DecodeInto(item, Bytes(7, '\0')), -1);
    EXPECT_EQ(Decode(Bytes(7, '\0')), nullptr);
    EXPECT_TRUE(LoggedLine(log, "[Buffer does not contain necessary metadata]"));

    // A buffer that was never given any bytes is refused before any header is read.
    BinaryBuffer unset;
    EXPECT_EQ(item.UnserializeBinary(unset), -1);
    EXPECT_TRUE(LoggedLine(log, "[Buffer received for unserialization is not set]"));

    const Bytes lookup = Header(L::kTagId) + Key(L::key_id, 2) + Hex({1, 'k'});
    // A Lookup header read into an Item fails on the tag check. The factory read below accepts the
    // same bytes, because it builds whatever type the tag names.
    EXPECT_EQ(DecodeInto(item, lookup), -1);
    char line[160];
    std::snprintf(line, sizeof line,
                  "Received object with tagID [%u] does not match with the received buffer with tagID [%u]", I::kTagId,
                  L::kTagId);
    EXPECT_TRUE(LoggedLine(log, line));
    std::unique_ptr<NNMessageBase> made = Decode(lookup);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getstring(L::key_field, L::key_slot, L::kTagId, 0), "k");

    // The log prints the unknown tag in decimal: 0x07ABCDEF is 128699887.
    EXPECT_EQ(Decode(Header(0x07ABCDEFu)), nullptr);
    EXPECT_TRUE(LoggedLine(log, "Error identifying the object received. TagID = [128699887]"));

    // The version is bit 16's low part, or the whole word without it.
    struct Word {
        uint32_t word;
        int version;
        int flagged;
    };
    // With bit 16 set, the version is the low part and flagged is 1; for example, 0x10001 gives
    // version 1, flagged 1. Without bit 16, the whole word is the version and flagged is 0; for
    // example, 3 gives version 3.
    for (const Word& w : {Word{0x10002, 2, 1}, Word{0x10001, 1, 1}, Word{1, 1, 0}, Word{3, 3, 0}}) {
        const Bytes header = Header(I::kTagId, w.word);
        // Only the eight header bytes are given to the stream, so the header can be parsed without
        // a body.
        BinaryStream in(header.data(), 8);
        int version = 0;
        int tag = 0;
        int flagged = -1;
        ASSERT_TRUE(BinarySerializer::getVersionAndTagIDFromBuffer(in, version, tag, flagged));
        EXPECT_EQ(version, w.version) << w.word;
        EXPECT_EQ(flagged, w.flagged) << w.word;
        EXPECT_EQ(static_cast<uint32_t>(tag), I::kTagId);
    }
    // A word of 1 is read by the version-1 rules: the bstring's text is not base64-decoded.
    const Bytes blob = Key(A::blob_id, 2) + Hex({5, 'Q', 'U', 'J', 'D', '\n'});
    std::unique_ptr<NNMessageBase> v1 = Decode(Header(A::kTagId, 1) + blob);
    std::unique_ptr<NNMessageBase> v2 = Decode(Header(A::kTagId) + blob);
    ASSERT_NE(v1, nullptr);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v1->getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, "QUJD\n");
    // Under version 2 the same text "QUJD\n" is base64-decoded to "ABC".
    EXPECT_EQ(v2->getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, "ABC");
}

// An enum schema shares the registry's rows and tag IDs with the messages: a peer that names one
// as its message, in a binary header or as the XML root, gets no object (the enumerators have no
// slots to build or release).
TEST_F(Binary, AnEnumNamedAsTheMessageIsRefused)
{
    CapturingDebugLog log;
    short subsystem = 0;
    int index = 0;
    ASSERT_TRUE(NNMessageBase::getMessageSystemIndexFromName("MsgTest", subsystem));
    ASSERT_TRUE(NNMessageBase::getMessageIndexFromName("Colour", subsystem, index));
    const _ClassDef* row = NNMessageBase::GetClassDef(subsystem, index);
    ASSERT_NE(row, nullptr);
    // The tag is built the way the decoder composes it: the subsystem in the top byte and the
    // class id below it.
    const uint32_t id = static_cast<uint32_t>(subsystem) << 24 | row->classId;
    // Both the version-1 and the version-2 header words are refused.
    for (uint32_t word : {0x10001u, 0x10002u})
        EXPECT_EQ(Decode(Header(id, word)), nullptr) << word;
    EXPECT_TRUE(LoggedLine(log, "Error identifying the object received. TagID = [" + std::to_string(id) + "]"));

    std::string xml = "<MsgTest_Colour/>";
    XMLSerializer reader;
    EXPECT_EQ(reader.unserialize(xml, false), nullptr);
    EXPECT_TRUE(LoggedLine(log, "Unable to construct object out of tag : [MsgTest_Colour]"));
    std::string tag;
    unsigned probed = 0;
    // Probing the XML root also fails, not only full unserialization.
    EXPECT_FALSE(XMLSerializer::GetTagAndTagIDFromXML(xml, tag, probed));
    NNMessageBase* out = nullptr;
    std::string error;
    // ConstructObject reports failure with 1 and leaves the output pointer null.
    EXPECT_EQ(NNMessageBase::ConstructObject(id, xml.c_str(), out, true, error), 1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Binary, ReaderErrorsNameWhatFailed)
{
    struct Case {
        const char* what;
        Bytes body;
        const char* line;
    };
    // The logged positions follow from byte counts. For "string past the end", the buffer is 8
    // header + 4 key + 1 length + 'a' = 14, and reading stops at 13, just after the length byte.
    // For "sub-message past the end", the buffer is 8 + 4 + 1 + 4 + 1 = 18, and the announced
    // length 100 is checked at 13. A list count of 0xFFFFFFF0, given as the varint F0 FF FF FF 0F,
    // is refused before anything is allocated.
    const Case cases[] = {
        {"string past the end", Key(A::text_id, 2) + Hex({10, 'a'}),
         "Error constructing string field [text]. Specified string size [10] causes a buffer overrun. Buffer size : "
         "[14]. CurrentPosition : [13]"},
        {"list<string> past the end", kMarker + Hex({1}) + Key(A::lstr_id, 2) + Hex({9, 'a'}),
         "Error constructing list<string> field [lstr]. Specified string size [9] causes a buffer overrun. Buffer "
         "size : [19]. CurrentPosition : [18]"},
        {"skipped field past the end", Key(0x1234, 2) + Hex({9, 'a'}),
         "Error unserializing in binary mode. Specified string size [9] > buffer size [14]. CurrentPosition : [13]"},
        {"map wire types", kMarker + Hex({1}) + Key(A::mss_id, 2) + Hex({6, 1, 2, 1, 0x61, 1, 0x62}),
         // The log shows each line of a text as a line of its own.
         "Map member [mss] has key/value encoding type mismatch"},
        {"truncated 8-byte value", Key(A::ull_id, 1) + Hex({1, 2, 3}),
         "Error unserializing in binary mode. The value of [ull] runs past the end of its message. Buffer size : "
         "[15]. CurrentPosition : [12]"},
        {"unfinished varint", Key(A::u_id, 0) + Hex({0x80, 0x80}),
         "Error unserializing in binary mode. The value of [u] runs past the end of its message. Buffer size : [14]. "
         "CurrentPosition : [12]"},
        {"list count beyond the bytes", kMarker + Hex({0xF0, 0xFF, 0xFF, 0xFF, 0x0F}) + Key(A::li_id, 2) + Hex({1, 2}),
         "Collection size [4294967280] of field [li] exceeds what is left of the buffer : [1] bytes"},
        {"keyed list count beyond the bytes", kMarker + Hex({3}) + Key(A::lstr_id, 2) + Hex({1, 'x'}) +
                                                  Key(A::lstr_id, 2) + Hex({1, 'y'}),
         "Collection size [3] of field [lstr] exceeds what is left of the buffer : [8] bytes"},
        {"fixed-width payload", kMarker + Hex({2}) + Key(A::lll_id, 2) + Hex({8, 1, 0, 0, 0, 0, 0, 0, 0}),
         "Payload length [8] of field [lll] does not hold [2] elements of [8] bytes"},
        {"sub-message past the end", Key(A::item_id, 2) + Hex({100}) + Key(I::weight_id, 6) + Hex({2}),
         "Sub-message length [100] runs past the end of its enclosing message. Buffer size : [18]. CurrentPosition : "
         "[13]"},
    };
    // Each case gets a fresh log, so a line found cannot come from an earlier case. Each failure
    // must log both its own cause and the object-level line.
    for (const Case& c : cases) {
        CapturingDebugLog log;
        NNMessageBase msg(7, A::kMessageIndex);
        EXPECT_EQ(DecodeInto(msg, Header(A::kTagId) + c.body), -1) << c.what;
        EXPECT_TRUE(LoggedLine(log, c.line)) << c.what;
        EXPECT_TRUE(LoggedLine(log, "Error unserializing from buffer on object [MsgTest_AllKinds]")) << c.what;
    }

    // Fields read before a failure stay in the given message.
    NNMessageBase msg(7, A::kMessageIndex);
    // i zigzags 6 to 3 and is stored. The string that follows then announces 10 bytes with none
    // present, and the call fails.
    EXPECT_EQ(DecodeInto(msg, Header(A::kTagId) + Key(A::i_id, 6) + Hex({6}) + Key(A::text_id, 2) + Hex({10})), -1);
    EXPECT_EQ(msg.getint64(A::i_slot, A::kTagId, 0), 3);
}

TEST_F(Binary, OtherSchemasAndPeers)
{
    // Unknown fields of every wire type and an unknown collection are passed over.
    const Bytes unknown = Key(0x111, 0) + Hex({0x80, 0x01}) + Key(0x112, 1) + Bytes(8, 'x') + Key(0x113, 2) +
                          Hex({2, 'a', 'b'}) + Key(0x114, 5) + Bytes(4, 'y') + Key(0x115, 6) + Hex({0x03}) +
                          Key(0x116, 7) + kMarker + Hex({2}) + Key(0x117, 2) + Hex({1, 'p'}) + Key(0x117, 2) +
                          Hex({1, 'q'});
    std::unique_ptr<NNMessageBase> item =
        Decode(Header(I::kTagId) + Key(I::label_id, 2) + Hex({1, 'L'}) + unknown + Key(I::weight_id, 6) + Hex({8}));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getstring(I::label_field, I::label_slot, I::kTagId, 0), "L");
    // 0x08 zigzags to weight 4.
    EXPECT_EQ(item->getint64(I::weight_slot, I::kTagId, 0), 4);

    // Two entries with one key: the first stays.
    std::unique_ptr<NNMessageBase> twice = Decode(Header(A::kTagId) + kMarker + Hex({2}) + Key(A::mss_id, 2) +
                                                  Hex({10, 2, 2, 1, 'a', 1, 'b', 1, 'a', 1, 'c'}));
    ASSERT_NE(twice, nullptr);
    const std::map<std::string, std::string> first{{"a", "b"}};
    EXPECT_EQ(*twice->getMapStringAndString_const(A::mss_field, A::mss_slot, A::kTagId, 0), first);

    // A sub-message whose records end short of its announced length: reading goes on at its end.
    std::unique_ptr<NNMessageBase> resumed = Decode(Header(A::kTagId) + Key(A::item_id, 2) + Hex({8}) +
                                                    Key(I::label_id, 2) + Hex({1, 'x', 0xFF, 0xFF}) +
                                                    Key(A::i_id, 6) + Hex({2}));
    ASSERT_NE(resumed, nullptr);
    const NNMessageBase* sub = resumed->getObject_const(A::item_field, A::item_slot, A::kTagId, 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->getstring(I::label_field, I::label_slot, I::kTagId, 0), "x");
    EXPECT_EQ(resumed->getint64(A::i_slot, A::kTagId, 0), 1);

    // keep lays the decoded fields over the message's values; without it the message is reset.
    NNMessageBase kept(7, A::kMessageIndex);
    kept.setint64(A::u_field, A::u_slot, 9, A::kTagId, 0);
    BinaryBuffer buffer;
    const Bytes onlyI = Header(A::kTagId) + Key(A::i_id, 6) + Hex({2});
    buffer.SetReadBuffer(onlyI.data(), static_cast<unsigned>(onlyI.size()), true);
    // With keep set to true, u's earlier 9 survives next to the decoded i.
    ASSERT_EQ(BinarySerializer::unserialize(kept, buffer, nullptr, true), 0);
    EXPECT_EQ(kept.getint64(A::u_slot, A::kTagId, 0), 9);
    EXPECT_EQ(kept.getint64(A::i_slot, A::kTagId, 0), 1);
    // The same buffer is passed again, this time with keep set to false. The message is reset
    // first, so u, which the bytes do not carry, ends up unset.
    ASSERT_EQ(BinarySerializer::unserialize(kept, buffer, nullptr, false), 0);
    EXPECT_FALSE(kept.isSet(A::u_field, A::kTagId, 0));
}

// A chain of messages each holding the next in its object field.
std::unique_ptr<NNMessageBase> Chain(int depth)
{
    auto top = std::make_unique<NNMessageBase>(7, N::kMessageIndex);
    NNMessageBase* at = top.get();
    // Each pass sets the current level's depth and then creates its inner message. depth passes
    // therefore give depth nested sub-messages, and the innermost has no depth field set.
    for (int i = 0; i < depth; ++i) {
        at->setint64(N::depth_field, N::depth_slot, i, N::kTagId, 0);
        at = at->getObjectAccessor(true, true, N::inner_field, N::inner_slot, N::kTagId, 0, 7, N::kMessageIndex);
    }
    return top;
}

TEST_F(Binary, NestingIsBounded)
{
    CapturingDebugLog log;
    // Exactly kMaxNestingDepth levels must still decode and compare equal to the original.
    std::unique_ptr<NNMessageBase> fits = Chain(BinarySerializer::kMaxNestingDepth);
    std::unique_ptr<NNMessageBase> back = Decode(Encode(*fits));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(*back == *fits);

    std::unique_ptr<NNMessageBase> deep = Chain(BinarySerializer::kMaxNestingDepth + 1);
    EXPECT_EQ(Decode(Encode(*deep)), nullptr);
    bool limited = false;
    // The check matches only the start of a logged line, because the line goes on after the quoted
    // prefix.
    for (const CapturedLine& line : log.Lines())
        limited = limited || line.text.rfind("Sub-messages nest deeper than [64] levels", 0) == 0;
    EXPECT_TRUE(limited);
}

TEST_F(Binary, ExternalBuffers)
{
    CapturingDebugLog log;
    NNMessageBase connect(9, 24);
    std::vector<char> block(23, 'z');
    // A buffer over caller memory that is one byte short of the 23 needed. The write is refused
    // with 0 and the block is left untouched.
    BinaryBuffer small(block.data(), 22);
    EXPECT_EQ(connect.SerializeBinary(small), 0);
    EXPECT_TRUE(LoggedLine(log, "Size of buffer provided : [22] is not sufficient. Size required : [23]"));
    EXPECT_EQ(block[0], 'z');

    BinaryBuffer exact(block.data(), 23);
    EXPECT_EQ(connect.SerializeBinary(exact), 23);
    EXPECT_EQ(exact.GetLength(), 23u);
    EXPECT_EQ(Bytes(block.data(), 23), Encode(connect));
    // A buffer over caller memory cannot grow.
    EXPECT_FALSE(exact.resizeBuffer(40));

    // An owned buffer takes a new block for every message; handed-over and copied blocks are
    // freed with it (the leak checker of the sanitizer build sees any that is not).
    BinaryBuffer owned;
    // The same owned buffer serves two messages in a row. The second write returns 8, the
    // header-only size.
    EXPECT_EQ(connect.SerializeBinary(owned), 23);
    NNMessageBase item(7, 1);
    EXPECT_EQ(item.SerializeBinary(owned), 8);
    char* handed = static_cast<char*>(std::malloc(8));
    std::memcpy(handed, owned.GetBuffer(), 8);
    // false hands the malloc'd block to the buffer, which frees it. The copy below still reads
    // handed while owned is alive.
    owned.SetReadBuffer(handed, 8, false);
    EXPECT_EQ(item.UnserializeBinary(owned), 0);
    BinaryBuffer copy;
    // The copy owns its own block and puts a NUL after the eight copied bytes.
    copy.deepCopyBuffer(handed, 8, true);
    EXPECT_FALSE(copy.IsExternal());
    EXPECT_EQ(copy.GetBuffer()[8], '\0');
    EXPECT_EQ(item.UnserializeBinary(copy), 0);
}

TEST_F(Binary, StreamBounds)
{
    char bytes[5] = {'a', 'b', 'c', 'd', 'e'};
    // The stream's capacity is 3. WriteInt32 still returns 4 and moves the position to 4, but none
    // of the five bytes change.
    BinaryStream out(bytes, 3);
    EXPECT_EQ(out.WriteInt32(-1), 4);
    EXPECT_EQ(out.getPosition(), 4u);
    EXPECT_EQ(Bytes(bytes, 5), "abcde");

    const Bytes five = Hex({0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    BinaryStream in(five.data(), 5);
    unsigned value = 0;
    // Five varint bytes ending in 0x7F decode to 0xFFFFFFFF.
    EXPECT_EQ(in.ReadVarInt(value), 5);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    BinaryStream shortIn(five.data(), 4);
    // When only the four continuation bytes are present, the read returns 0.
    EXPECT_EQ(shortIn.ReadVarInt(value), 0);
    long long wide = 1;
    EXPECT_EQ(shortIn.ReadInt64(wide), 0);
    EXPECT_EQ(wide, 0);
    // The failed 64-bit read also returns 0, zeroes its output and leaves the position at 0.
    EXPECT_EQ(shortIn.getPosition(), 0u);
    // Each value must take exactly the byte count predicted for its zigzag form. For example, 63
    // zigzags to 126 and fits in 1 byte, -64 to 127 in 1 byte, and 64 to 128, which needs 2.
    for (const int v : {0, -1, 1, 63, -64, 64, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) {
        char buffer[5];
        BinaryStream w(buffer, 5);
        const int n = w.WriteSVarInt(v);
        EXPECT_EQ(n, BinaryStream::SizeNeededForSVarint32(v)) << v;
        BinaryStream r(buffer, 5);
        int back = 0;
        EXPECT_EQ(r.ReadSVarInt(back), n);
        EXPECT_EQ(back, v);
    }
}

// The wide message of the test registry with every field but the wide-string ones set (those
// have no binary form).
NNMessageBase Wide()
{
    NNMessageBase m(7, A::kMessageIndex);
    // The setters take the tag as unsigned long, so it is held once in that type.
    const unsigned long t = A::kTagId;
    m.setint64(A::i_field, A::i_slot, -123456, t, 0);
    m.setint64(A::u_field, A::u_slot, 4000000000ll, t, 0);
    m.setint64(A::l_field, A::l_slot, -2, t, 0);
    m.setint64(A::ul_field, A::ul_slot, 77, t, 0);
    m.setint64(A::ll_field, A::ll_slot, -(1ll << 40), t, 0);
    m.setint64(A::ull_field, A::ull_slot, static_cast<long long>(0xFEDCBA9876543210ull), t, 0);
    m.setint64(A::flag_field, A::flag_slot, 1, t, 0);
    m.setstring(A::text_field, A::text_slot, "text", t, 0);
    m.setint64(A::colour_field, A::colour_slot, 7, t, 0);
    m.setdouble(A::real_field, A::real_slot, -0.25, t, 0);
    m.setfloat(A::single_field, A::single_slot, 3.5f, t, 0);
    const std::vector<int> ints{-1, 0, 1 << 30};
    m.setlistint(A::li_field, A::li_slot, &ints, t, 0);
    const std::vector<unsigned> uints{0, 300, 0xFFFFFFFFu};
    m.setlistuint(A::lu_field, A::lu_slot, &uints, t, 0);
    const std::vector<long> longs{-5, 5};
    m.setlistlong(A::ll2_field, A::ll2_slot, &longs, t, 0);
    const std::vector<unsigned long> ulongs{6};
    m.setlistulong(A::lul_field, A::lul_slot, &ulongs, t, 0);
    const std::vector<long long> lls{-(1ll << 50), 3};
    m.setlistlonglong(A::lll_field, A::lll_slot, &lls, t, 0);
    const std::vector<unsigned long long> ulls{1ull << 63};
    m.setlistulonglong(A::lull_field, A::lull_slot, &ulls, t, 0);
    const std::vector<unsigned> colours{0, 7};
    m.setlistuint(A::lcolour_field, A::lcolour_slot, &colours, t, 0);
    const std::vector<std::string> strings{"one", "", "three"};
    m.setliststring(A::lstr_field, A::lstr_slot, &strings, t, 0);
    const std::vector<NNMessageBase> items{Item("a", 1), Item("b", -2)};
    m.setlistobject(A::litems_field, A::litems_slot, &items, t, 0);
    const NNMessageBase item = Item("single", 9);
    m.setObjectAccessor(&item, A::item_field, A::item_slot, t, 0);
    m.setbstringobject(A::blob_field, A::blob_slot, bstring(Bytes("\x01\xFFz", 3)), t, 0);
    const std::vector<unsigned> bools{1, 0};
    m.setlistuint(A::lbool_field, A::lbool_slot, &bools, t, 0);
    const std::vector<float> floats{1.5f, -2.0f};
    m.setlistfloat(A::lfloat_field, A::lfloat_slot, &floats, t, 0);
    const std::vector<double> doubles{1e300};
    m.setlistdouble(A::ldouble_field, A::ldouble_slot, &doubles, t, 0);
    const std::vector<bstring> blobs{bstring("x"), bstring(Bytes(50, 'q'))};
    m.setlistbstring(A::lblob_field, A::lblob_slot, &blobs, t, 0);
    // The password is set as plain text here. WideMessageRoundTrip later replaces it with stored
    // type 4.
    m.setpstringobject(A::secret_field, A::secret_slot, bstring("plain"), pstring::kPlainText, t, 0);
    const std::map<long long, long long> mii{{-1, 1}, {2, -2}};
    m.setMapInt64AndInt64(A::mii_field, A::mii_slot, &mii, t, 0);
    const std::map<long long, std::string> mis{{5, "five"}};
    m.setMapInt64AndString(A::mis_field, A::mis_slot, &mis, t, 0);
    const std::map<long long, NNMessageBase> mio{{1, Item("m", 3)}};
    m.setMapInt64AndObject(A::mio_field, A::mio_slot, &mio, t, 0);
    const std::map<std::string, long long> msi{{"k", 11}, {"l", 12}};
    m.setMapStringAndInt64(A::msi_field, A::msi_slot, &msi, t, 0);
    const std::map<std::string, std::string> mss{{"a", "b"}, {"c", ""}};
    m.setMapStringAndString(A::mss_field, A::mss_slot, &mss, t, 0);
    const std::map<std::string, NNMessageBase> mso{{"s", Item("o", 4)}};
    m.setMapStringAndObject(A::mso_field, A::mso_slot, &mso, t, 0);
    const std::map<NNMessageBase, NNMessageBase> moo{{Item("key", 1), Lookup("value")}};
    m.setMapObjectAndObject(A::moo_field, A::moo_slot, &moo, t, 0);
    m.setint64(A::t32_field, A::t32_slot, 86400, t, 0);
    m.setint64(A::t64_field, A::t64_slot, 1700000000ll, t, 0);
    m.setstring(A::note_field, A::note_slot, "<cdata/>", t, 0);
    return m;
}

TEST_F(Binary, WideMessageRoundTrip)
{
    NNMessageBase wide = Wide();
    for (const int version : {1, 2}) {
        std::unique_ptr<NNMessageBase> back = Decode(Encode(wide, version));
        ASSERT_NE(back, nullptr) << version;
        // Each version must survive the round trip through the factory decoder and through an
        // in-place read into a new message.
        EXPECT_TRUE(*back == wide) << version;
        NNMessageBase into(7, A::kMessageIndex);
        EXPECT_EQ(DecodeInto(into, Encode(wide, version)), 0);
        EXPECT_TRUE(into == wide) << version;
    }
    // A password in a stored form travels in its typed form in version 2 and keeps its type.
    wide.setpstringobject(A::secret_field, A::secret_slot, bstring("stored-form"), 4, A::kTagId, 0);
    std::unique_ptr<NNMessageBase> stored = Decode(Encode(wide));
    ASSERT_NE(stored, nullptr);
    // The password of stored type 4 round-trips and keeps its type.
    EXPECT_TRUE(*stored == wide);
    EXPECT_EQ(stored->getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0)->getEncryptionType(), 4);

    // The cached size is the size of the records.
    const Bytes encoded = Encode(wide);
    // Encoding the message just above leaves the cached size set. The cache counts only the
    // records, so adding the 8-byte header gives the full encoded length.
    EXPECT_EQ(wide.GetCachedSize() + 8, encoded.size());
}

// A handler whose output grows with each call.
int g_calls = 0;
// Each call appends one more '+' than the call before, so the decoded text shows how many times
// the handler ran during a write.
bstring Varying(bstring in, KwXMLContextInfo*)
{
    ++g_calls;
    return bstring(in.m_str + Bytes(static_cast<size_t>(g_calls), '+'));
}

// The decoding handler returns its input unchanged, so the text that arrives is exactly what
// Varying produced.
bstring Same(bstring in, KwXMLContextInfo*)
{
    return in;
}

TEST_F(Binary, PasswordTextIsComputedOncePerWrite)
{
    // Registering BASE64 handlers changes state shared by every later decode, which is why they
    // are cleared again below.
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Varying);
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, &Same);
    EncodingFlags flags;
    flags.outputPasswordType = Annotation::BASE64;
    XMLEncoder encoder(flags, nullptr);
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), pstring::kPlainText, A::kTagId, 0);
    g_calls = 0;
    BinaryBuffer buffer;
    const int size = encoder.SerializeBinary(msg, buffer, 2);
    // One call means the size pass and the write pass share one computed text. A second call would
    // produce "pw++" and no longer match the length already counted.
    EXPECT_EQ(g_calls, 1);
    ASSERT_GT(size, 0);
    std::unique_ptr<NNMessageBase> back = Decode(Bytes(buffer.GetBuffer(), buffer.GetLength()));
    // The handlers are unregistered before the first ASSERT, so a failing check cannot leave them
    // installed for other tests.
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, nullptr);
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, nullptr);
    ASSERT_NE(back, nullptr);
    const pstring* secret = back->getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0);
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->m_str, "pw+");
}

TEST_F(Binary, MutatedInputAlwaysReturns)
{
    CapturingDebugLog log;
    NNMessageBase wide = Wide();
    // Three seeds in rotation: the wide message in both versions and an 8-level chain of nested
    // sub-messages.
    const Bytes seeds[] = {Encode(wide, 2), Encode(wide, 1), Encode(*Chain(8))};
    std::mt19937 random(20261214u);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = seeds[round % 3];
        // Each round makes 1 to 4 edits: overwrite a byte, flip one bit, erase 1 to 8 bytes, or
        // insert 1 to 4 copies of a random byte.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = static_cast<char>(random()); break;
            case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
            case 2: bytes.erase(at, 1 + random() % 8); break;
            default: bytes.insert(at, 1 + random() % 4, static_cast<char>(random())); break;
            }
        }
        // About one round in eight also cuts the bytes to a random length, which may be zero.
        if (random() % 8 == 0)
            bytes.resize(random() % (bytes.size() + 1));
        // A copy of exactly the mutated size, so that a read past it is an error the sanitizer sees.
        std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        BinaryBuffer buffer;
        buffer.SetReadBuffer(exact.get(), static_cast<unsigned>(bytes.size()), true);
        // The factory read and the in-place read into AllKinds both use the same bytes. Neither
        // result is checked, except by the count below, so each read only has to return.
        std::unique_ptr<NNMessageBase> made(XMLDecoder().UnserializeBinary(buffer));
        decoded += made != nullptr;
        NNMessageBase into(7, A::kMessageIndex);
        into.UnserializeBinary(buffer);
    }
    // Most mutations still leave a header the reader accepts.
    EXPECT_GT(decoded, 0);
}

}  // namespace binary_serializer_test
