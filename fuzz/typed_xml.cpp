// A typed message as XML text, as a peer sends it in a session body marked typed: the session
// creates the message its header names and reads the text into it. The first byte picks the
// reader: the session's (the header's tag, here the root element's, then the text read into the
// message) or the creating reader that finds the message from the root element alone. A message
// that was read is written again in both writer forms (fields as attributes, and as elements in
// the human-readable form).
#include <cstdint>
#include <memory>
#include <string>

#include "WireWorld.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLSerializer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kwfuzz::WireWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool session = (data[0] & 1) != 0;
    std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::unique_ptr<NNMessageBase> message;
    if (session) {
        std::string tag;
        unsigned tagId = 0;
        if (!XMLSerializer::GetTagAndTagIDFromXML(xml, tag, tagId))
            return 0;
        NNMessageBase* built = nullptr;
        std::string reason;
        NNMessageBase::constructObject(tagId >> 24, tagId & 0xFFFFFFu, xml.c_str(), built, true, reason);
        message.reset(built);
    } else {
        XMLDecoder decoder;
        KwXMLContextInfo context;
        message.reset(decoder.unSerialize(xml, &context));
    }
    if (!message)
        return 0;
    for (bool elements : {false, true}) {
        EncodingFlags flags;
        flags.fieldsAsElements = elements;
        flags.humanReadable = elements;
        KwXMLContextInfo context;
        XMLSerializer writer(&context, flags);
        std::string text;
        writer.serialize(*message, text, false);
    }
    return 0;
}
