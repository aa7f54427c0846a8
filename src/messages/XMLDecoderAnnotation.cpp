// The annotation kinds of a field's annotation block, by their tag IDs in the schema subsystem
// Annotation, and the readers that fill the annotation messages from a block.
//
// Block layout: a big-endian length L (counting itself), the first flag byte, the second flag byte
// when L is at least 4, a third byte when L is at least 5, then the records the second flag byte
// announces, always in the order Text, CommandParam, SearchCriteriaDef, StoredProcedure.
#include <string>
#include <vector>

#include "messages/AnnotationBase.h"
#include "messages/XMLDebug.h"
#include "messages/XMLDecoder.h"

namespace {

// Bits of the second flag byte.
constexpr unsigned char kGenPathBit = 0x80;
// Each bit matches the kind at the same position of the kSecond table in FillAnnotationIds, which
// reads the second flag byte from bit 7 (GenPath) down to bit 0 (IndexAttr).
constexpr unsigned char kHideInReportsBit = 0x40;
constexpr unsigned char kSingleInstancedBit = 0x20;
constexpr unsigned char kCommandParamBit = 0x10;
constexpr unsigned char kTextBit = 0x08;
constexpr unsigned char kSearchCriteriaDefBit = 0x04;
constexpr unsigned char kStoredProcedureBit = 0x02;
constexpr unsigned char kIndexAttrBit = 0x01;
// Where the records begin.
constexpr int kRecordStart = 5;

// Big-endian: the bytes 0x01 0x02 give 258.
unsigned ReadU16(const unsigned char* at)
{
    return (static_cast<unsigned>(at[0]) << 8) | at[1];
}

// Big-endian over four bytes, the first byte being the most significant.
unsigned long ReadU32(const unsigned char* at)
{
    return (static_cast<unsigned long>(at[0]) << 24) | (static_cast<unsigned long>(at[1]) << 16) |
           (static_cast<unsigned long>(at[2]) << 8) | at[3];
}

// A u16-length-prefixed text at position; position moves past it.
std::string ReadText(const unsigned char* block, int& position)
{
    // The text is built with an explicit length, so it may hold NUL bytes. For example, the bytes
    // 00 03 'a' 'b' 'c' at position 5 give "abc" and leave position at 10.
    const unsigned length = ReadU16(block + position);
    position += 2;
    std::string text(reinterpret_cast<const char*>(block + position), length);
    position += static_cast<int>(length);
    return text;
}

const char* const kFillLabel = "static bool XMLDecoder::FillAnnotation(const ClassDef*, AnnotationBase&, const string&)";

// Returns false so that each FillAnnotation case can log and fail in one return statement.
bool LogUnparsable(const AnnotationBase& annotation, const std::string& fieldName)
{
    XMLDebug::getInstance().logError(kFillLabel, "Failed to parse the annotation [%s] to fill the field [%s]",
                                     annotation.getTagName().c_str(), fieldName.c_str());
    return false;
}

// The record readers, over the base so that a bare annotation message of the kind serves too.
int ReadTextRecord(const unsigned char* block, AnnotationBase& text, int position)
{
    // Bits 7 to 4 of the record's flag byte announce text, comment, falseText and commentID, whose
    // bytes follow in that order. Bit 3 announces localise, whose value is bit 2 of the same byte
    // and takes no further bytes. For example, 0x8C reads one text and sets localise to 1.
    const unsigned char flags = block[position++];
    if ((flags & 0x80) != 0)
        text.setStringValue(Annotation::Text::text, ReadText(block, position));
    if ((flags & 0x40) != 0)
        text.setStringValue(Annotation::Text::comment, ReadText(block, position));
    if ((flags & 0x20) != 0)
        text.setStringValue(Annotation::Text::falseText, ReadText(block, position));
    if ((flags & 0x10) != 0) {
        // commentID is a four-byte big-endian number that follows any texts the flag byte
        // announces.
        text.setIntValue(Annotation::Text::commentID, static_cast<XML_INT64>(ReadU32(block + position)));
        position += 4;
    }
    if ((flags & 0x08) != 0)
        text.setIntValue(Annotation::Text::localise, (flags & 0x04) != 0 ? 1 : 0);
    return position;
}

int ReadCommandParamRecord(const unsigned char* block, AnnotationBase& param, int position)
{
    // useDefault and ignoreReplace carry their values in bits 4 and 3 of the flag byte itself, so
    // only the name adds bytes. For example, 0x50 sets useDefault to 1 and moves position by one
    // byte.
    const unsigned char flags = block[position++];
    if ((flags & 0x40) != 0)
        param.setIntValue(Annotation::CommandParam::useDefault, (flags & 0x10) != 0 ? 1 : 0);
    if ((flags & 0x20) != 0)
        param.setIntValue(Annotation::CommandParam::ignoreReplace, (flags & 0x08) != 0 ? 1 : 0);
    if ((flags & 0x80) != 0)
        param.setStringValue(Annotation::CommandParam::name, ReadText(block, position));
    return position;
}

int ReadSearchCriteriaDefRecord(const unsigned char* block, AnnotationBase& criteria, int position)
{
    // The record is three presence bytes, a kinds byte, an optional length-prefixed text (present
    // when bit 3 of the third presence byte is set), then three value bytes.
    typedef Annotation::SearchCriteriaDef S;
    const unsigned char flags1 = block[position];
    const unsigned char flags2 = block[position + 1];
    const unsigned char flags3 = block[position + 2];
    const unsigned char kinds = block[position + 3];
    position += 4;
    std::string text;
    const bool hasText = (flags3 & 0x08) != 0;
    if (hasText)
        text = ReadText(block, position);
    // The value bytes follow the text, so where they start depends on the text's length.
    const unsigned char value1 = block[position];
    const unsigned char value2 = block[position + 1];
    const unsigned char value3 = block[position + 2];
    position += 3;

    // Each value with its presence bit, in field order.
    struct Flag {
        short field;
        bool present;
        XML_INT64 value;
    };
    // Most entries are single bits of the value bytes. type and searchGroupType are the high and
    // low nibbles of the kinds byte. filteredSearchGroup and filterSupportedVersion are the top
    // five bits of the first and second value bytes. searchType is the low three bits of the third
    // presence byte itself.
    const Flag flagsInOrder[] = {
        {S::type, (flags1 & 0x20) != 0, kinds >> 4},
        {S::Or, (flags1 & 0x10) != 0, (value1 >> 2) & 1},
        {S::And, (flags1 & 0x08) != 0, (value1 >> 1) & 1},
        {S::Nor, (flags1 & 0x04) != 0, value1 & 1},
        {S::Between, (flags1 & 0x02) != 0, (value2 >> 2) & 1},
        {S::In, (flags1 & 0x01) != 0, (value2 >> 1) & 1},
        {S::Nin, (flags2 & 0x80) != 0, value2 & 1},
        {S::Lt, (flags2 & 0x40) != 0, (value3 >> 7) & 1},
        {S::Gt, (flags2 & 0x20) != 0, (value3 >> 6) & 1},
        {S::Equals1, (flags2 & 0x10) != 0, (value3 >> 5) & 1},
        {S::Lte, (flags2 & 0x08) != 0, (value3 >> 4) & 1},
        {S::Gte, (flags2 & 0x04) != 0, (value3 >> 3) & 1},
        {S::metadata, (flags2 & 0x02) != 0, (value3 >> 2) & 1},
        {S::DefaultVisibility, (flags2 & 0x01) != 0, (value3 >> 1) & 1},
        {S::searchGroupType, (flags3 & 0x80) != 0, kinds & 0x0F},
        {S::filteredSearchGroup, (flags3 & 0x40) != 0, value1 >> 3},
        {S::searchType, (flags3 & 0x20) != 0, flags3 & 0x07},
        {S::filterSupportedVersion, (flags3 & 0x10) != 0, value2 >> 3},
    };
    // Only the values whose presence bit is set are stored. The text is stored after all of them,
    // whatever its position in the record.
    for (const Flag& flag : flagsInOrder) {
        if (flag.present)
            criteria.setIntValue(flag.field, flag.value);
    }
    if (hasText)
        criteria.setStringValue(S::text, text);
    return position;
}

// A StoredProcedure record has no flag byte: it is only the length-prefixed name.
int ReadStoredProcedureRecord(const unsigned char* block, AnnotationBase& procedure, int position)
{
    procedure.setStringValue(Annotation::StoredProcedure::name, ReadText(block, position));
    return position;
}

// Moves position past the Text and CommandParam records the flags announce; false when a record
// to skip would start at or past L.
bool SkipLeadingRecords(const unsigned char* block, unsigned length, unsigned char flags, bool skipCommandParam,
                        int& position)
{
    // Text and CommandParam records vary in length, so the only way to find where they end is to
    // parse them into a scratch message that is then thrown away. Before each record to be
    // skipped, its start is checked against L.
    if ((flags & kTextBit) != 0) {
        if (position >= static_cast<int>(length))
            return false;
        Annotation::Text scratch;
        position = ReadTextRecord(block, scratch, position);
    }
    // skipCommandParam is false when the caller is reading the CommandParam record itself, since
    // only a Text record comes before it.
    if (skipCommandParam && (flags & kCommandParamBit) != 0) {
        if (position >= static_cast<int>(length))
            return false;
        Annotation::CommandParam scratch;
        position = ReadCommandParamRecord(block, scratch, position);
    }
    return true;
}

}  // namespace

// L counts its own two bytes, so an L of 2 or less means the block has no flag byte. In the first
// flag byte, the high nibble is the password encType, bit 3 is KWTime, bit 2 is Suppress and bits
// 1-0 are the XDate type.
bool XMLDecoder::FillAnnotationIds(const FieldDef& field, std::vector<unsigned long>& ids)
{
    const unsigned length = AnnotationBlockLength(field);
    if (length <= 2)
        return false;
    const unsigned char* block = field.annotations;
    if ((block[2] >> 4) != 0)
        ids.push_back(Annotation::kPasswordTag);
    if ((block[2] & 0x08) != 0)
        ids.push_back(Annotation::kKWTimeTag);
    if ((block[2] & 0x04) != 0)
        ids.push_back(Annotation::kSuppressTag);
    if ((block[2] & 0x03) != 0)
        ids.push_back(Annotation::kXDateTag);
    // An L of exactly 3 means only the first flag byte is present.
    if (length != 3) {
        static const unsigned long kSecond[8] = {
            Annotation::kGenPathTag, Annotation::kHideInReportsTag, Annotation::kSingleInstancedTag,
            Annotation::kCommandParamTag, Annotation::kTextTag, Annotation::kSearchCriteriaDefTag,
            Annotation::kStoredProcedureTag, Annotation::kIndexAttrTag};
        // Bit b maps to kSecond[7 - b]. For example, a second byte of 0x0A pushes kTextTag (bit 3)
        // and then kStoredProcedureTag (bit 1).
        for (int bit = 7; bit >= 0; --bit) {
            if ((block[3] >> bit) & 1)
                ids.push_back(kSecond[7 - bit]);
        }
        if (length >= 5 && (block[4] & 0x80) != 0)
            ids.push_back(Annotation::kMarkAsCDATATag);
    }
    return true;
}

// The public readers forward to the readers that take the base class. This lets FillAnnotation
// pass the caller's AnnotationBase, and SkipLeadingRecords pass a scratch message, through the
// same code.
int XMLDecoder::getTextAnnotation(const unsigned char* block, Annotation::Text& text, int position)
{
    return ReadTextRecord(block, text, position);
}

int XMLDecoder::getCommandParamAnnotation(const unsigned char* block, Annotation::CommandParam& param, int position)
{
    return ReadCommandParamRecord(block, param, position);
}

int XMLDecoder::getSearchCriteriaDefAnnotation(const unsigned char* block, Annotation::SearchCriteriaDef& criteria,
                                               int position)
{
    return ReadSearchCriteriaDefRecord(block, criteria, position);
}

int XMLDecoder::getStoredProcedure(const unsigned char* block, Annotation::StoredProcedure& procedure, int position)
{
    return ReadStoredProcedureRecord(block, procedure, position);
}

bool XMLDecoder::FillAnnotation(const _ClassDef* row, AnnotationBase& annotation, const std::string& fieldName)
{
    XMLDebug& logger = XMLDebug::getInstance();
    if (row == nullptr) {
        logger.logError(kFillLabel, "Received NULL ClassDef");
        return false;
    }
    const int fieldNumber = NNMessageBase::getFieldNumberFromName(row, fieldName);
    if (fieldNumber < 0) {
        EvDebug* log = logger.processLog();
        // Lookup misses are reported only at a debug level above 9. A name equal to the row's own
        // name is reported as a missing class-level annotation rather than a missing field.
        if (log != nullptr && log->getDebugLevel() > 9) {
            const char* rowName = row->name != nullptr ? row->name : "";
            if (fieldName == rowName)
                logger.debug(kFillLabel, 10, "No class level annotation found for [%s]", fieldName.c_str());
            else
                logger.debug(kFillLabel, 10, "Couldn't find field [%s] in the object [%s]", fieldName.c_str(), rowName);
        }
        return false;
    }
    const FieldDef& field = row->fields[fieldNumber];
    const unsigned length = AnnotationBlockLength(field);
    // The block has no flag byte, so no kind is present.
    if (length <= 2)
        return false;
    const unsigned char* block = field.annotations;
    const bool hasSecond = length != 3;
    // When L is 3, the second byte is read as 0, so every kind held in the second byte reports
    // false.
    const unsigned char second = hasSecond ? block[3] : 0;
    const int end = static_cast<int>(length);

    // The cases are chosen by the caller's annotation message kind; a kind not listed here gives
    // false.
    switch (annotation.getTagID()) {
    case Annotation::kPasswordTag:
        if ((block[2] >> 4) == 0)
            return false;
        // The high nibble is both the presence test and the value. For example, a first flag byte
        // of 0x35 gives encType 3, with Suppress set and XDate type 1.
        annotation.setIntValue(Annotation::Password::encType, block[2] >> 4);
        return true;
    case Annotation::kKWTimeTag:
        return (block[2] & 0x08) != 0;
    case Annotation::kSuppressTag:
        return (block[2] & 0x04) != 0;
    case Annotation::kXDateTag:
        if ((block[2] & 0x03) == 0)
            return false;
        annotation.setIntValue(Annotation::XDate::type, block[2] & 0x03);
        return true;
    case Annotation::kGenPathTag:
        return (second & kGenPathBit) != 0;
    case Annotation::kHideInReportsTag:
        return (second & kHideInReportsBit) != 0;
    case Annotation::kSingleInstancedTag:
        return (second & kSingleInstancedBit) != 0;
    case Annotation::kIndexAttrTag:
        if ((second & kIndexAttrBit) == 0)
            return false;
        // A block with IndexAttr always has its third byte; a shorter one reads as 0.
        annotation.setIntValue(Annotation::IndexAttr::indexedMetadata, length >= 5 ? (block[4] & 1) : 0);
        return true;
    case Annotation::kMarkAsCDATATag:
        return length >= 5 && (block[4] & 0x80) != 0;
    case Annotation::kTextTag:
        if ((second & kTextBit) == 0)
            return false;
        // An end of 5 or less leaves no byte for a record after the third flag byte.
        if (end <= kRecordStart)
            return LogUnparsable(annotation, fieldName);
        // Text is always the first record, so it starts at kRecordStart.
        ReadTextRecord(block, annotation, kRecordStart);
        return true;
    case Annotation::kCommandParamTag: {
        if ((second & kCommandParamBit) == 0)
            return false;
        int position = kRecordStart;
        // Only a Text record can come before CommandParam. The check after the skip catches a
        // block that ends exactly where the CommandParam record should begin.
        if (!SkipLeadingRecords(block, length, second, false, position) || position >= end)
            return LogUnparsable(annotation, fieldName);
        ReadCommandParamRecord(block, annotation, position);
        return true;
    }
    case Annotation::kSearchCriteriaDefTag: {
        if ((second & kSearchCriteriaDefBit) == 0)
            return false;
        int position = kRecordStart;
        if (!SkipLeadingRecords(block, length, second, true, position) || position >= end)
            return LogUnparsable(annotation, fieldName);
        ReadSearchCriteriaDefRecord(block, annotation, position);
        return true;
    }
    case Annotation::kStoredProcedureTag: {
        if ((second & kStoredProcedureBit) == 0)
            return false;
        int position = kRecordStart;
        // A block that ends after its Text or CommandParam record is passed over silently; one
        // that ends after its SearchCriteriaDef record, or before any record, is malformed.
        if (!SkipLeadingRecords(block, length, second, true, position))
            return false;
        const bool afterLeading = (second & (kTextBit | kCommandParamBit)) != 0;
        if ((second & kSearchCriteriaDefBit) != 0) {
            if (position >= end) {
                if (afterLeading)
                    return false;
                return LogUnparsable(annotation, fieldName);
            }
            // The SearchCriteriaDef record is parsed into a scratch message only to find the
            // position where it ends.
            Annotation::SearchCriteriaDef scratch;
            position = ReadSearchCriteriaDefRecord(block, scratch, position);
        } else if (position >= end && afterLeading) {
            return false;
        }
        // For example, a second byte of 0x02 with L = 5 announces no earlier record, so position 5
        // is not below the end and the failure is logged.
        if (position >= end)
            return LogUnparsable(annotation, fieldName);
        ReadStoredProcedureRecord(block, annotation, position);
        return true;
    }
    default:
        return false;
    }
}

bool XMLDecoder::FillAnnotation(NNMessageBase* message, AnnotationBase& annotation, const std::string& fieldName)
{
    // A message without a schema row is logged here, so the row overload never receives null from
    // this path.
    const _ClassDef* row = GetClassDef(message);
    if (row == nullptr) {
        XMLDebug::getInstance().logError("XMLDecoder::FillAnnotation", "Unable to obtain metadata of received object");
        return false;
    }
    return FillAnnotation(row, annotation, fieldName);
}
