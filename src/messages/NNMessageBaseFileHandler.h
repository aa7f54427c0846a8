#pragma once
// Typed messages kept in a file, one record per message, each holding the message's binary
// encoding (default format version), read back as new messages. Two layouts:
//
// - single records: a 4-byte big-endian length, then the encoding; no file header. Writes go to
//   the end of the file and can feed a running CRC-64 the caller attached (the handler never
//   writes or checks it in the file).
// - batches: the version header "1" and three NUL bytes, then records of a 4-byte length in
//   decimal ASCII digits, NUL-padded (so at most 9,999 bytes), and the encoding.
//
// Every operation returns one of the codes below. The handler keeps no position of its own:
// writes go to the end, reads start at the file's current position and leave it after the last
// record read. One handler and its file belong to one thread.
#include <vector>

#include "messages/BinaryBuffer.h"

class CJyCRC64;
class CJyFile;
class NNMessageBase;

class NNMessageBaseFileHandler {
public:
    enum {
        kSuccess = 0,
        kUnknownVersion = 1,
        kNothingToDo = 2,  // empty encoding, end of file or no more data
        kNoValidFile = 3,
        kNoMemory = 4,
        kReadFailure = 5,  // also a record that is cut short or does not decode
        kWriteFailure = 6, // also a batch record too long for its length field
    };
    // The longest batch record, as its 4-digit length field allows.
    static constexpr unsigned kMaxBatchRecord = 9999;

    // Works on the caller's open file and, when given, feeds single-record writes into the
    // caller's CRC-64; neither is owned.
    explicit NNMessageBaseFileHandler(CJyFile* file, CJyCRC64* checksum = nullptr) : file(file), checksum(checksum) {}
    NNMessageBaseFileHandler(const NNMessageBaseFileHandler&) = delete;
    NNMessageBaseFileHandler& operator=(const NNMessageBaseFileHandler&) = delete;

    // Appends one single-layout record; written receives the bytes written (4 + the encoding's
    // length). 3 no valid file, 2 empty encoding, 6 a failed seek or write (logged).
    int AddObjectToFile(NNMessageBase& message, unsigned int& written);
    int AddObjectToFile(NNMessageBase& message);
    // Reads the single-layout record at the current position into a new message, the caller's.
    // 3 no valid file, 2 at the end of the file, 5 when the record is cut short, its length
    // exceeds what the file still holds or it does not decode, 4 no memory. out is set only on
    // success.
    int GetObjectFromFile(NNMessageBase*& out);
    // Appends one batch record per message, writing the version header first into an empty file
    // and refusing a file whose header is not version 1 (1). A message that encodes to nothing
    // gives 2, one whose encoding exceeds 9,999 bytes 6, each before any of its bytes is written;
    // records written before stay. An empty vector gives 0.
    int appendBinaryBufferToFile(std::vector<NNMessageBase*>& messages);
    // Reads up to count batch records from the current position, appending the new messages (the
    // caller's); at position 0 the version header is read and checked first (1 when it is not 1).
    // 2 when the file ends before count records (the messages read stay), 5 for a record cut short
    // or a failed read, 4 no memory. A record that does not decode is skipped.
    int readBinaryBufferFromFile(std::vector<NNMessageBase*>& messages, int count);

private:
    bool validFile() const;

    CJyFile* file;
    BinaryBuffer buffer;
    CJyCRC64* checksum;
};
