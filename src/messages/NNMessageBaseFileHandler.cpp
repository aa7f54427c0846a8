// Message files: single records with a binary length prefix, and batches behind a version header
// with decimal length fields.
#include "messages/NNMessageBaseFileHandler.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/CJyCRC64.h"
#include "foundation/CJyFile.h"
#include "messages/BinarySerializer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDebug.h"

namespace {

const char* const kAddLabel = "NNMessageBaseFileHandler::AddObjectToFile";
const char* const kAppendLabel = "NNMessageBaseFileHandler::appendBinaryBufferToFile";
const char* const kReadLabel = "NNMessageBaseFileHandler::readBinaryBufferFromFile";

// The only batch version.
constexpr unsigned kBatchVersion = 1;
// Width of the batch version header and of each batch length field: four decimal digits cap a
// record at 9,999 bytes, the same limit kMaxBatchRecord states.
constexpr unsigned kFieldSize = 4;

// A 4-byte field of decimal digits, NUL-padded, as an unsigned number (0 when it holds none).
unsigned ParseDecimalField(const char (&field)[kFieldSize])
{
    // Only the leading digits count: a sign or blank in front would otherwise read "-7" as a
    // length of almost 4 GiB, which the reader would then try to allocate.
    unsigned value = 0;
    // The loop stops at the first byte that is not a digit, so the NUL padding ends the number:
    // '4','2',0,0 gives 42, and a field starting with NUL gives 0. With four digits at most, the
    // value never exceeds 9,999.
    for (char c : field) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// value (at most 9,999) as decimal digits, NUL-padded to 4 bytes.
void FormatDecimalField(unsigned value, char (&field)[kFieldSize])
{
    char text[16] = {};
    // The 16-byte text holds any unsigned value, but at most four characters are copied. 512
    // becomes '5','1','2',0, while a five-digit value would keep only its first four digits. That
    // is why appendBinaryBufferToFile refuses longer records before formatting.
    std::snprintf(text, sizeof text, "%u", value);
    std::memset(field, 0, kFieldSize);
    std::memcpy(field, text, std::strlen(text) < kFieldSize ? std::strlen(text) : kFieldSize);
}

int LogDumpFailure(const char* label, const CJyError& error)
{
    // Failed writes and seeks to the end in both append paths end here: the CJyError text is
    // logged and the result is code 6.
    XMLDebug::getInstance().logError(label, "Failed to Dump Binary Into File, error=%s", error.AsString().c_str());
    return NNMessageBaseFileHandler::kWriteFailure;
}

}  // namespace

bool NNMessageBaseFileHandler::validFile() const
{
    return file != nullptr && file->IsValid();
}

int NNMessageBaseFileHandler::AddObjectToFile(NNMessageBase& message, unsigned int& written)
{
    XMLDebug& log = XMLDebug::getInstance();
    if (!validFile()) {
        log.logError(kAddLabel, "Invalid File.");
        return kNoValidFile;
    }
    // Seeking to the end before each record means an append after reads on the same file never
    // overwrites a record that lies after the current position.
    CJyError error = file->Seek(0, SEEK_END, nullptr);
    if (error.IsError())
        return LogDumpFailure(kAddLabel, error);
    const int length = message.SerializeBinary(buffer);
    if (length <= 0) {
        log.logError(kAddLabel, "Data Serialized is 0.Nothing to write.");
        return kNothingToDo;
    }
    const uint32_t size = static_cast<uint32_t>(length);
    // The prefix is big-endian, most significant byte first: a 300-byte encoding gives 00 00 01
    // 2C, which GetObjectFromFile rebuilds with the same shifts. length is positive here, so the
    // cast keeps its value.
    const unsigned char prefix[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                     static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    error = file->Write(prefix, sizeof prefix, nullptr);
    if (error.IsError())
        return LogDumpFailure(kAddLabel, error);
    // written counts only bytes that reached the file: 4 after the prefix and 4 + size after the
    // encoding. When the encoding's write fails the caller sees 4, and after a failed seek or
    // prefix write written keeps the value the caller passed in.
    written = sizeof prefix;
    // The CRC is fed only after each successful write, prefix then encoding, so across records it
    // follows the bytes in file order.
    if (checksum != nullptr)
        checksum->UpdateCRC64(prefix, sizeof prefix);

    const unsigned char* encoding = reinterpret_cast<const unsigned char*>(buffer.GetBuffer());
    error = file->Write(encoding, size, nullptr);
    if (error.IsError())
        return LogDumpFailure(kAddLabel, error);
    written += size;
    if (checksum != nullptr)
        checksum->UpdateCRC64(encoding, size);
    return kSuccess;
}

int NNMessageBaseFileHandler::AddObjectToFile(NNMessageBase& message)
{
    unsigned int written = 0;
    return AddObjectToFile(message, written);
}

int NNMessageBaseFileHandler::GetObjectFromFile(NNMessageBase*& out)
{
    if (!validFile())
        return kNoValidFile;
    bool atEnd = false;
    // Checking for end of file first makes a clean end kNothingToDo. A prefix that starts but
    // stops short is kReadFailure instead.
    if (file->IsEOF(atEnd).IsError())
        return kReadFailure;
    if (atEnd)
        return kNothingToDo;

    unsigned char prefix[4] = {};
    unsigned count = 0;
    if (file->Read(prefix, sizeof prefix, &count).IsError() || count != sizeof prefix)
        return kReadFailure;
    const uint32_t length = (static_cast<uint32_t>(prefix[0]) << 24) | (static_cast<uint32_t>(prefix[1]) << 16) |
                            (static_cast<uint32_t>(prefix[2]) << 8) | prefix[3];
    // The length word is checked against what the file still holds before anything is
    // allocated: a damaged word must not make us ask for gigabytes.
    CJyFile::offset position = 0;
    unsigned long long size = 0;
    if (file->Tell(position).IsError() || file->Size(size).IsError())
        return kReadFailure;
    // The position now sits just after the prefix, so size minus position is all the record can
    // have. With a 100-byte file at position 4, a length of 200 exceeds 96 and is refused before
    // allocating. The sign test on position runs before the cast, so a negative value is never
    // cast.
    if (length == 0 || position < 0 || length > size - static_cast<unsigned long long>(position))
        return kReadFailure;
    if (!buffer.resizeBuffer(length) || buffer.GetBuffer() == nullptr)
        return kNoMemory;
    if (file->Read(buffer.GetBuffer(), length, &count).IsError() || count != length)
        return kReadFailure;
    NNMessageBase* message = BinarySerializer::unserialize(buffer, nullptr, false);
    if (message == nullptr)
        return kReadFailure;
    out = message;
    return kSuccess;
}

int NNMessageBaseFileHandler::appendBinaryBufferToFile(std::vector<NNMessageBase*>& messages)
{
    XMLDebug& log = XMLDebug::getInstance();
    if (!validFile()) {
        log.logError(kAppendLabel, "Invalid File.");
        return kNoValidFile;
    }
    unsigned long long size = 0;
    CJyError error = file->Size(size);
    if (error.IsError()) {
        log.logError(kAppendLabel, "Failed to read the size of the file, error=%s", error.AsString().c_str());
        return kReadFailure;
    }
    if (size != 0) {
        // The header is at offset 0 wherever an earlier read left the position.
        char header[kFieldSize] = {};
        unsigned count = 0;
        error = file->Seek(0, SEEK_SET, nullptr);
        if (!error.IsError())
            error = file->Read(header, kFieldSize, &count);
        if (error.IsError()) {
            log.logError(kAppendLabel, "Failed to read the version header, error=%s", error.AsString().c_str());
            return kReadFailure;
        }
        // A header read short counts as version 0, and only a field holding exactly the number 1
        // passes: '1',0,0,0 gives 1, while '1','0',0,0 reads as 10 and is refused.
        const unsigned version = count == kFieldSize ? ParseDecimalField(header) : 0;
        if (version != kBatchVersion) {
            log.logError(kAppendLabel, "Unknown Binary Buffer Version :[%u]", version);
            return kUnknownVersion;
        }
    } else {
        const char header[kFieldSize] = {'1', 0, 0, 0};
        error = file->Write(header, kFieldSize, nullptr);
        if (error.IsError())
            return LogDumpFailure(kAppendLabel, error);
    }

    error = file->Seek(0, SEEK_END, nullptr);
    if (error.IsError())
        return LogDumpFailure(kAppendLabel, error);
    // Each message is encoded into a fresh buffer, so one message's bytes never carry into the
    // next. A null pointer is treated as an empty encoding.
    for (NNMessageBase* message : messages) {
        BinaryBuffer encoded;
        const int length = message != nullptr ? message->SerializeBinary(encoded) : 0;
        if (length <= 0) {
            log.logError(kAppendLabel, "Data Serialized is 0.Nothing to write.");
            return kNothingToDo;
        }
        if (static_cast<unsigned>(length) > kMaxBatchRecord) {
            log.logError(kAppendLabel, "Data Serialized is %d bytes, more than a record can hold (%u).", length,
                         kMaxBatchRecord);
            return kWriteFailure;
        }
        char field[kFieldSize];
        FormatDecimalField(static_cast<unsigned>(length), field);
        error = file->Write(field, kFieldSize, nullptr);
        // The encoding is written only when its length field was, so a failed field write never
        // leaves an encoding without its length in front.
        if (!error.IsError())
            error = file->Write(encoded.GetBuffer(), static_cast<unsigned>(length), nullptr);
        if (error.IsError())
            return LogDumpFailure(kAppendLabel, error);
    }
    return kSuccess;
}

int NNMessageBaseFileHandler::readBinaryBufferFromFile(std::vector<NNMessageBase*>& messages, int count)
{
    XMLDebug& log = XMLDebug::getInstance();
    if (!validFile()) {
        log.logError(kReadLabel, "Invalid file ptr.");
        return kNoValidFile;
    }
    CJyFile::offset position = 0;
    // The header is read only at position 0. At any other position the next 4 bytes are taken as a
    // record length, so a later call must start exactly where an earlier one stopped.
    CJyError error = file->Tell(position);
    if (error.IsError()) {
        log.logError(kReadLabel, "Failed to read the file position, error=%s", error.AsString().c_str());
        return kReadFailure;
    }
    unsigned got = 0;
    if (position == 0) {
        char header[kFieldSize] = {};
        error = file->Read(header, kFieldSize, &got);
        if (error.IsError()) {
            log.logError(kReadLabel, "Failed to read the version header, error=%s", error.AsString().c_str());
            return kReadFailure;
        }
        const unsigned version = got == kFieldSize ? ParseDecimalField(header) : 0;
        if (version != kBatchVersion) {
            log.logError(kReadLabel, "Unknown Binary Buffer Version :[%u]", version);
            return kUnknownVersion;
        }
    }
    // A count of 0 or less still reads and checks the header at position 0, then returns kSuccess
    // without reading a record.
    if (count < 1)
        return kSuccess;

    for (int i = 0; i < count; ++i) {
        char field[kFieldSize] = {};
        error = file->Read(field, kFieldSize, &got);
        if (error.IsError()) {
            log.logError(kReadLabel, "Failed to read a record length, error=%s", error.AsString().c_str());
            return kReadFailure;
        }
        // Zero bytes at a record boundary is the normal end of the batch, and the messages read so
        // far stay in the vector. Reading 1 to 3 bytes means a length field was cut short.
        if (got == 0) {
            log.logError(kReadLabel, "No more data available to read");
            return kNothingToDo;
        }
        if (got != kFieldSize) {
            log.logError(kReadLabel, "Record length cut short after %u bytes", got);
            return kReadFailure;
        }
        const unsigned length = ParseDecimalField(field);
        // A zero length, which includes a field starting with a non-digit, uses up only its 4
        // bytes and still counts toward count.
        if (length == 0)
            continue;  // an empty record holds no message
        // The length comes from at most four digits, so no more than 10,000 bytes are requested.
        // nothrow new turns a failed allocation into kNoMemory instead of an exception.
        std::unique_ptr<char[]> record(new (std::nothrow) char[length + 1]);
        if (record == nullptr) {
            log.logError(kReadLabel, "Memory Allocation failed using new");
            return kNoMemory;
        }
        error = file->Read(record.get(), length, &got);
        if (error.IsError()) {
            log.logError(kReadLabel, "Failed to read a record, error=%s", error.AsString().c_str());
            return kReadFailure;
        }
        // No bytes after a length field means the file ended right after it; that is reported as
        // the end, whereas a partly read record is a failure.
        if (got == 0) {
            log.logError(kReadLabel, "No more data available to read");
            return kNothingToDo;
        }
        if (got != length) {
            log.logError(kReadLabel, "Record of %u bytes cut short after %u bytes", length, got);
            return kReadFailure;
        }
        BinaryBuffer encoded;
        encoded.SetReadBuffer(record.get(), length, true);
        // A record that does not decode is dropped without a log line but still counts toward
        // count. Each decoded message is pushed for the caller to own.
        if (NNMessageBase* message = BinarySerializer::unserialize(encoded, nullptr, false))
            messages.push_back(message);
    }
    return kSuccess;
}
