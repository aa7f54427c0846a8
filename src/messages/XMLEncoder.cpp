// The encoder facade and the message object's XML forwards.
#include "messages/XMLEncoder.h"

#include "messages/XMLSerializer.h"

// Each call builds its own writer from this encoder's contextInfo and encodingFlags, so no writer
// state carries over from one message to the next.
int XMLEncoder::serialize(NNMessageBase& message, std::string& out, bool rootOnly)
{
    XMLSerializer writer(contextInfo, encodingFlags);
    return writer.serialize(message, out, rootOnly);
}

int XMLEncoder::SerializeBinary(NNMessageBase& message, BinaryBuffer& buffer)
{
    return SerializeBinary(message, buffer, 2);
}

void XMLEncoder::registerPasswordEncAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler)
{
    // This method stores nothing itself; the handler is registered with XMLDecoder.
    XMLDecoder::registerPasswordEncAlgo(type, handler);
}

// ---- The message object's forwards, each through a fresh writer with default settings.

int NNMessageBase::Initialize()
{
    return XMLSerializer::initialize();
}

int NNMessageBase::serialize(std::string& text, bool rootOnly)
{
    XMLSerializer writer;
    return writer.serialize(*this, text, rootOnly);
}

int NNMessageBase::serializeUTF8(std::string& text, bool rootOnly)
{
    return serialize(text, rootOnly);
}

int NNMessageBase::serializeUnicode(std::string& text)
{
    // Always the root-only form, the same call as serialize(text, true).
    return serialize(text, true);
}

std::string NNMessageBase::AsString()
{
    std::string text;
    // The status is dropped, so a failed serialize cannot be told apart from its text.
    serialize(text, false);
    return text;
}

const char* NNMessageBase::getSerializedXMLString(bool rootOnly)
{
    // A cached text is returned while the message is marked serialized. Otherwise the text is
    // written into the cached string and returned only when serialize gives 0, and the fallback ""
    // keeps the result non-null.
    if (isSerialized() && m_serializedXML != nullptr)
        return m_serializedXML->c_str();
    if (serialize(getSerializedXMLStringRef(), rootOnly) == 0 && m_serializedXML != nullptr)
        return m_serializedXML->c_str();
    return "";
}

const char* NNMessageBase::getSerializedXMLStringUnicode()
{
    return getSerializedXMLString(true);
}

int NNMessageBase::dumpXmlToFile(CJyFile* file)
{
    return XMLSerializer::dumpXmlToFile(this, file);
}
