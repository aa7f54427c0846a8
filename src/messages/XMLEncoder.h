#pragma once
// Stand-in: the encoder facade of typed messages; the XML writer completes it. Only its flags,
// its context and the binary form stand here.
#include "messages/XMLDecoder.h"

class BinaryBuffer;

class XMLEncoder {
public:
    XMLEncoder() = default;
    XMLEncoder(const EncodingFlags& flags, KwXMLContextInfo* context) : encodingFlags(flags), contextInfo(context) {}
    explicit XMLEncoder(KwXMLContextInfo* context) : contextInfo(context) {}

    // The binary form of the message in that format version, written with this encoder's flags and
    // context (which password fields use): the encoded length, or 0 (logged).
    int SerializeBinary(NNMessageBase& message, BinaryBuffer& buffer, int version);

    EncodingFlags encodingFlags;
    // Not owned.
    KwXMLContextInfo* contextInfo = nullptr;
};
