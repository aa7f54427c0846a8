// A typed message in the binary form, as a peer sends it in a session body marked binary: the
// reader takes the format version (1 or 2) and the message from the buffer's own header and
// creates that message. A message that decoded is written again in both binary versions and as
// XML, as a relay or a log of it would.
#include <cstdint>
#include <memory>
#include <string>

#include "WireWorld.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kwfuzz::WireWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BinaryBuffer buffer;
    buffer.SetReadBuffer(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), true);
    XMLDecoder decoder;
    std::unique_ptr<NNMessageBase> message(decoder.UnserializeBinary(buffer));
    if (!message)
        return 0;
    for (int version : {1, 2}) {
        BinaryBuffer out;
        message->SerializeBinary(out, version);
    }
    std::string text;
    message->serialize(text, false);
    return 0;
}
