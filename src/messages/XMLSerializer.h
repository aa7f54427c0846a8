#pragma once
// Stand-in: the XML writer and reader object; the XML writer and reader complete it. Only what
// the decoder facade calls stands here, and reading fails with result 5.
#include <string>

#include "messages/XMLDecoder.h"

class XMLSerializer {
public:
    // Fills the given message from XML text: 0, 1, 4 or 5.
    int unserialize(NNMessageBase& message, const std::string& xml, bool keep);
    // A new message named by the root element (the caller's), or null.
    NNMessageBase* unserialize(const std::string& xml, bool keep);
    // The first form for wide text.
    int unserialize(NNMessageBase& message, const wchar_t* xml, bool validate, bool keep);

    KwXMLContextInfo* contextInfo = nullptr;
    EncodingFlags encodingFlags;
};
