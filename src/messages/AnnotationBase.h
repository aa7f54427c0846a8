#pragma once
// The annotation kinds as typed messages of the schema subsystem Annotation (index 27), so that a
// caller reads a field's annotation with the ordinary field accessors. XMLDecoder::FillAnnotation
// fills one from a field's annotation block; the fields it writes are marked set, the others stay
// unset.
#include <string>

#include "messages/NNMessageBase.h"

// The common base of the kinds: a message of subsystem 27 built for one kind by its message index.
// The accessors below name a field of the kind's own row by number and read with the own tag.
class AnnotationBase : public NNMessageBase {
public:
    static constexpr int kSubsystemIndex = 27;

    explicit AnnotationBase(int messageIndex) : NNMessageBase(kSubsystemIndex, messageIndex) {}

    // Whether the field of that number was filled.
    bool isFilled(short fieldNumber) const;
    // The value of an integer, bool or enum field; 0 when it is unset.
    XML_INT64 intValue(short fieldNumber) const;
    // The text of a string field; "" when it is unset.
    std::string stringValue(short fieldNumber) const;
    // The setters of the block readers: the field of that number of the own row, marked set.
    void setIntValue(short fieldNumber, XML_INT64 value);
    void setStringValue(short fieldNumber, const std::string& value);
};

namespace Annotation {

// Each kind with its fields by number, as the schema rows of subsystem 27 have them.

class Password : public AnnotationBase {
public:
    enum { encType = 0 };
    Password() : AnnotationBase(20) {}
};

class KWTime : public AnnotationBase {
public:
    KWTime() : AnnotationBase(21) {}
};

class Suppress : public AnnotationBase {
public:
    Suppress() : AnnotationBase(22) {}
};

class XDate : public AnnotationBase {
public:
    enum { type = 0 };
    XDate() : AnnotationBase(23) {}
};

class GenPath : public AnnotationBase {
public:
    GenPath() : AnnotationBase(24) {}
};

class CommandParam : public AnnotationBase {
public:
    enum { name = 0, useDefault = 1, ignoreReplace = 2 };
    CommandParam() : AnnotationBase(25) {}
};

class HideInReports : public AnnotationBase {
public:
    HideInReports() : AnnotationBase(26) {}
};

class SingleInstanced : public AnnotationBase {
public:
    SingleInstanced() : AnnotationBase(27) {}
};

class SearchCriteriaDef : public AnnotationBase {
public:
    enum {
        type = 0, Or, And, Nor, Between, In, Nin, Lt, Gt, Equals1, Lte, Gte, metadata, DefaultVisibility,
        searchGroupType, filteredSearchGroup, searchType, filterSupportedVersion, text
    };
    SearchCriteriaDef() : AnnotationBase(28) {}
};

class IndexAttr : public AnnotationBase {
public:
    enum { indexedMetadata = 0 };
    IndexAttr() : AnnotationBase(29) {}
};

class MarkAsCDATA : public AnnotationBase {
public:
    MarkAsCDATA() : AnnotationBase(30) {}
};

class Text : public AnnotationBase {
public:
    enum { text = 0, comment = 1, falseText = 2, commentID = 3, localise = 4 };
    Text() : AnnotationBase(33) {}
};

class StoredProcedure : public AnnotationBase {
public:
    enum { name = 0 };
    StoredProcedure() : AnnotationBase(40) {}
};

// The tag IDs of the kinds.
constexpr unsigned long kPasswordTag = 0x1B641EBBu;
constexpr unsigned long kKWTimeTag = 0x1B385DE0u;
constexpr unsigned long kSuppressTag = 0x1BB90AD5u;
constexpr unsigned long kXDateTag = 0x1BF87826u;
constexpr unsigned long kGenPathTag = 0x1B67D775u;
constexpr unsigned long kHideInReportsTag = 0x1BC1F598u;
constexpr unsigned long kSingleInstancedTag = 0x1B84A2E7u;
constexpr unsigned long kCommandParamTag = 0x1B897422u;
constexpr unsigned long kTextTag = 0x1B27B94Du;
constexpr unsigned long kSearchCriteriaDefTag = 0x1B58E53Eu;
constexpr unsigned long kStoredProcedureTag = 0x1BA39E50u;
constexpr unsigned long kIndexAttrTag = 0x1B47DDC3u;
constexpr unsigned long kMarkAsCDATATag = 0x1BB739CEu;

}  // namespace Annotation
