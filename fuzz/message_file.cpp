// Message files: typed messages that another process of the suite kept in a file, one record per
// message. The input is a whole file, read as single records up to the end and again from its
// start as batches, as a reader of either layout does; every message read is encoded again.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "OwnFolder.h"
#include "foundation/CJyFile.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageBaseFileHandler.h"

namespace {

// Records one file can hold before the reader has seen all it needs to.
const int kRecords = 64;

void Release(NNMessageBase* message)
{
    BinaryBuffer buffer;
    message->SerializeBinary(buffer);
    delete message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kwfuzz::UseOwnRegistry();
    static const std::string path = kwfuzz::OwnFolder() / "messages.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    CJyFile file;
    if (file.Open(path.c_str(), O_RDWR, 0600).IsError())
        return 0;
    NNMessageBaseFileHandler handler(&file);
    for (int i = 0; i < kRecords; ++i) {
        NNMessageBase* message = nullptr;
        if (handler.GetObjectFromFile(message) != NNMessageBaseFileHandler::kSuccess)
            break;
        if (message != nullptr)
            Release(message);
    }
    if (file.Seek(0, SEEK_SET, nullptr).IsError())
        return 0;
    std::vector<NNMessageBase*> messages;
    handler.readBinaryBufferFromFile(messages, kRecords);
    for (NNMessageBase* message : messages)
        Release(message);
    return 0;
}
