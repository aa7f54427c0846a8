#pragma once
// The encoder facade that users of typed messages construct: the XML text of a message (through a
// fresh writer with an empty listener table, this encoder's context and a copy of its flags) and
// its binary form (with the same flags and context, which password fields use).
#include <string>

#include "messages/XMLDecoder.h"
#include "messages/XMLSerializationSupport.h"

class BinaryBuffer;

class XMLEncoder {
public:
    // Default flags, no context.
    XMLEncoder() = default;
    XMLEncoder(const EncodingFlags& flags, KwXMLContextInfo* context) : encodingFlags(flags), contextInfo(context) {}
    explicit XMLEncoder(KwXMLContextInfo* context) : contextInfo(context) {}
    ~XMLEncoder() = default;

    // The XML text of the message: its root element alone, or the whole document. 0, or 1 (logged)
    // when the writer cannot start.
    int serialize(NNMessageBase& message, std::string& out, bool rootOnly);
    // The binary form in that format version (2 for the first form): the encoded length, or 0
    // (logged).
    int SerializeBinary(NNMessageBase& message, BinaryBuffer& buffer);
    int SerializeBinary(NNMessageBase& message, BinaryBuffer& buffer, int version);
    // Registers a password encryption handler (XMLDecoder::registerPasswordEncAlgo).
    static void registerPasswordEncAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler);

    // This encoder's own table; serialize does not hand it to the writer.
    XMLSerializationSupport listeners;
    EncodingFlags encodingFlags;
    // Not owned.
    KwXMLContextInfo* contextInfo = nullptr;
};
