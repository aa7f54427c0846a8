// Typed messages kept in message files: single records with their CRC-64, batches behind their
// version header, and damaged or foreign files.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "common/TempFolder.h"
#include "foundation/CJyCRC64.h"
#include "foundation/CJyFile.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageBaseFileHandler.h"
#include "msggen/MsgTestFields.h"

namespace message_file_test {

namespace I = MsgTest::fields::Item;
typedef NNMessageBaseFileHandler H;

NNMessageBase Item(const std::string& label, int weight)
{
    NNMessageBase item(7, 1);
    item.setstring(I::label_field, I::label_slot, label, I::kTagId, I::label_id);
    item.setint64(I::weight_field, I::weight_slot, weight, I::kTagId, I::weight_id);
    return item;
}

// Encodes the message into a scratch buffer and returns the byte count. The tests use it to
// predict the file layout.
unsigned EncodedLength(NNMessageBase& message)
{
    BinaryBuffer buffer;
    return static_cast<unsigned>(message.SerializeBinary(buffer));
}

// SetUp opens the temporary file. TearDown deletes every message a read handed out, so each test
// pushes all returned pointers into read.
class MessageFileTest : public FocusedTest {
protected:
    void SetUp() override { Reopen(); }
    void TearDown() override
    {
        for (NNMessageBase* message : read)
            delete message;
    }
    // The file opened afresh for reading and writing, at position 0.
    void Reopen()
    {
        // Closing first lets a file replaced on disk by Write be read through a fresh handle at
        // offset 0. Handlers hold &file, so they keep working across reopens.
        file.Close();
        ASSERT_FALSE(file.Open(path.c_str(), O_RDWR | O_CREAT, 0600).IsError());
    }
    // Reads the file from disk by path, independent of the handle's position, and returns an empty
    // string if the read fails.
    std::string Bytes() const
    {
        char* data = nullptr;
        size_t length = 0;
        if (CJyFile::ReadWholeFile(path.c_str(), &data, length).IsError())
            return std::string();
        std::string bytes(data, length);
        delete[] data;
        return bytes;
    }
    void Write(const std::string& bytes)
    {
        ASSERT_FALSE(CJyFile::WriteWholeFile(path, bytes).IsError());
        Reopen();
    }
    void SeekTo(CJyFile::offset position) { ASSERT_FALSE(file.Seek(position, SEEK_SET, nullptr).IsError()); }

    kwtest::TempFolder folder;
    std::string path = folder / "messages.bin";
    CJyFile file;
    std::vector<NNMessageBase*> read;
};

// A single record is a 4-byte length word followed by the encoding. With a length under 256 the
// word is three zero bytes and then the length, and AddObjectToFile reports 4 plus the encoded
// length as written.
TEST_F(MessageFileTest, SingleRecordsWithTheirChecksum)
{
    CJyCRC64 crc;
    H handler(&file, &crc);
    NNMessageBase first = Item("first", 1);
    NNMessageBase second = Item("second record", -2);
    unsigned written = 0;
    ASSERT_EQ(handler.AddObjectToFile(first, written), H::kSuccess);
    EXPECT_EQ(written, 4 + EncodedLength(first));
    ASSERT_EQ(handler.AddObjectToFile(second), H::kSuccess);

    const std::string bytes = Bytes();
    ASSERT_EQ(bytes.size(), 8 + EncodedLength(first) + EncodedLength(second));
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(EncodedLength(first)));
    // The handler's CRC-64 is updated with every byte it writes, so it matches a CRC computed over
    // the whole file.
    CJyCRC64 over;
    over.UpdateCRC64(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    EXPECT_EQ(crc.m_crc, over.m_crc);

    SeekTo(0);
    NNMessageBase* out = nullptr;
    // Records come back in the order they were written, each as a new message that the caller must
    // delete.
    ASSERT_EQ(handler.GetObjectFromFile(out), H::kSuccess);
    read.push_back(out);
    EXPECT_TRUE(*out == first);
    ASSERT_EQ(handler.GetObjectFromFile(out), H::kSuccess);
    read.push_back(out);
    EXPECT_TRUE(*out == second);
    // At end of file the result is kNothingToDo and the out pointer is not written. The 0x1
    // sentinel shows this without ever being dereferenced.
    NNMessageBase* untouched = reinterpret_cast<NNMessageBase*>(0x1);
    EXPECT_EQ(handler.GetObjectFromFile(untouched), H::kNothingToDo);
    EXPECT_EQ(untouched, reinterpret_cast<NNMessageBase*>(0x1));
}

TEST_F(MessageFileTest, DamagedSingleRecords)
{
    H handler(&file);
    NNMessageBase item = Item("x", 1);
    const unsigned length = EncodedLength(item);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Cases, in order: the length word is cut short; it claims 0x7FFFFFFF bytes with only 3
    // present; it promises the full record but only 3 bytes follow; it claims 8 bytes that
    // "garbage!" supplies but that do not decode.
    const Case cases[] = {
        {"a length word cut short", std::string("\0\0", 2)},
        {"a length beyond the file", std::string("\x7F\xFF\xFF\xFF", 4) + "abc"},
        {"a record cut short", std::string("\0\0\0", 3) + static_cast<char>(length) + "abc"},
        {"a record that does not decode", std::string("\0\0\0\x08", 4) + "garbage!"},
    };
    for (const Case& c : cases) {
        Write(c.bytes);
        NNMessageBase* untouched = nullptr;
        // Every damaged input yields kReadFailure and leaves the out pointer null, with no partial
        // message handed out.
        EXPECT_EQ(handler.GetObjectFromFile(untouched), H::kReadFailure) << c.what;
        EXPECT_EQ(untouched, nullptr) << c.what;
    }
}

TEST_F(MessageFileTest, BatchLayout)
{
    H handler(&file);
    // A label that makes the encoding exactly 123 bytes long.
    NNMessageBase exact;
    // The label grows until the encoding is exactly 123 bytes. The ASSERT below catches the case
    // where no label size lands on 123.
    for (size_t size = 0; size < 123; ++size) {
        exact = Item(std::string(size, 'a'), 5);
        if (EncodedLength(exact) == 123)
            break;
    }
    ASSERT_EQ(EncodedLength(exact), 123u);
    NNMessageBase small = Item("b", 6);
    NNMessageBase third = Item("c", 7);
    std::vector<NNMessageBase*> batch = {&exact, &small};
    ASSERT_EQ(handler.appendBinaryBufferToFile(batch), H::kSuccess);
    const std::string bytes = Bytes();
    // A batch file starts with the version as text, "1" padded with NULs to 4 bytes. Each record
    // then has a 4-byte decimal text length, so 123 is written as "123\0".
    EXPECT_EQ(bytes.substr(0, 8), std::string("1\0\0\0" "123\0", 8));
    ASSERT_GT(bytes.size(), 131u + 4);
    // The second record's length field starts at 8 + 123 = 131 and holds the decimal text of its
    // length, padded with NULs.
    EXPECT_EQ(bytes.substr(131, 4), std::to_string(EncodedLength(small)) + std::string(4 - std::to_string(EncodedLength(small)).size(), '\0'));

    // After a read the position is past the header: an append still checks the header itself.
    SeekTo(0);
    ASSERT_EQ(handler.readBinaryBufferFromFile(read, 1), H::kSuccess);
    std::vector<NNMessageBase*> more = {&third};
    ASSERT_EQ(handler.appendBinaryBufferToFile(more), H::kSuccess);

    SeekTo(0);
    // The first read's message is deleted and the vector cleared, so the re-read's results start
    // at index 0 and none is leaked.
    for (NNMessageBase* message : read)
        delete message;
    read.clear();
    // Asking for five records when only three exist returns kNothingToDo, but the three still
    // arrive, in order.
    EXPECT_EQ(handler.readBinaryBufferFromFile(read, 5), H::kNothingToDo);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(*read[0] == exact);
    EXPECT_TRUE(*read[1] == small);
    EXPECT_TRUE(*read[2] == third);
}

TEST_F(MessageFileTest, BatchRefusals)
{
    H handler(&file);
    NNMessageBase item = Item("x", 1);
    std::vector<NNMessageBase*> batch = {&item};

    Write(std::string("2\0\0\0", 4));
    CapturingDebugLog log(0);
    // A version other than 1 is refused by both append and read and logged, and the file's bytes
    // stay as they were.
    EXPECT_EQ(handler.appendBinaryBufferToFile(batch), H::kUnknownVersion);
    EXPECT_TRUE(LoggedLine(log, "Unknown Binary Buffer Version :[2]"));
    SeekTo(0);
    EXPECT_EQ(handler.readBinaryBufferFromFile(read, 1), H::kUnknownVersion);
    EXPECT_EQ(Bytes(), std::string("2\0\0\0", 4));

    // Too long for the 4-digit length field: refused before any of its bytes is written.
    Write("");
    // A 10000-character label encodes to more than 9999 bytes, which no 4-digit decimal field can
    // state. The earlier record is already out: header, length field and item.
    NNMessageBase large = Item(std::string(10000, 'z'), 1);
    std::vector<NNMessageBase*> tooLong = {&item, &large};
    EXPECT_EQ(handler.appendBinaryBufferToFile(tooLong), H::kWriteFailure);
    EXPECT_EQ(Bytes().size(), 8 + EncodedLength(item));

    std::vector<NNMessageBase*> withNull = {nullptr};
    // A batch holding only a null entry serializes nothing. The handler logs this and returns
    // kNothingToDo.
    EXPECT_EQ(handler.appendBinaryBufferToFile(withNull), H::kNothingToDo);
    EXPECT_TRUE(LoggedLine(log, "Data Serialized is 0.Nothing to write."));

    // A record shorter than its length field says.
    Write(std::string("1\0\0\0" "50\0\0", 8) + "short");
    // The length field says 50 but only 5 bytes follow, so the read fails and nothing is added to
    // read.
    EXPECT_EQ(handler.readBinaryBufferFromFile(read, 1), H::kReadFailure);
    EXPECT_TRUE(read.empty());
}

TEST_F(MessageFileTest, BatchLengthFieldsHoldOnlyDigits)
{
    // A sign or blank is no digit: such a field holds no length, like any other non-digit, and is
    // skipped as an empty record instead of being read as a length of almost 4 GiB.
    NNMessageBase item = Item("kept", 3);
    BinaryBuffer encoded;
    const int length = item.SerializeBinary(encoded);
    ASSERT_GT(length, 0);
    const std::string record(static_cast<const char*>(encoded.GetBuffer()), static_cast<size_t>(length));
    // The field is written the same way the handler writes one: the decimal text of the length,
    // NUL-padded to 4 bytes.
    std::string field = std::to_string(length);
    field.resize(4, '\0');
    for (const char* bad : {"-7\0\0", "-1\0\0", " 9\0\0", "+5\0\0"}) {
        SCOPED_TRACE(bad);
        // The file holds the header, a bad length field with no record bytes after it, then a
        // valid field and record.
        Write(std::string("1\0\0\0", 4) + std::string(bad, 4) + field + record);
        H handler(&file);
        // Asking for two records returns kSuccess with only the valid message decoded.
        EXPECT_EQ(handler.readBinaryBufferFromFile(read, 2), H::kSuccess);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_TRUE(*read[0] == item);
        delete read[0];
        read.clear();
    }
}

TEST_F(MessageFileTest, NoValidFile)
{
    CJyFile closed;
    NNMessageBase item = Item("x", 1);
    std::vector<NNMessageBase*> batch = {&item};
    NNMessageBase* out = nullptr;
    CapturingDebugLog log(0);
    // Both a null file pointer and a never-opened CJyFile give kNoValidFile on all four calls.
    // Each case logs its own message.
    for (CJyFile* target : {static_cast<CJyFile*>(nullptr), &closed}) {
        H handler(target);
        EXPECT_EQ(handler.AddObjectToFile(item), H::kNoValidFile);
        EXPECT_EQ(handler.GetObjectFromFile(out), H::kNoValidFile);
        EXPECT_EQ(handler.appendBinaryBufferToFile(batch), H::kNoValidFile);
        EXPECT_EQ(handler.readBinaryBufferFromFile(read, 1), H::kNoValidFile);
    }
    EXPECT_TRUE(LoggedLine(log, "Invalid File."));
    EXPECT_TRUE(LoggedLine(log, "Invalid file ptr."));
}

}  // namespace message_file_test
