// The field access of the annotation kinds, by field number in the kind's own row.
#include "messages/AnnotationBase.h"

namespace {

// Checks the field number against the kind's own row and returns null when there is no row or the
// number is out of range. That null turns every accessor below into a no-op, a 0 or an empty text.
const FieldDef* OwnField(const NNMessageBase& message, short fieldNumber)
{
    const _ClassDef* row = message.classDef();
    if (row == nullptr || fieldNumber < 0 || fieldNumber >= row->fieldCount)
        return nullptr;
    return &row->fields[fieldNumber];
}

}  // namespace

bool AnnotationBase::isFilled(short fieldNumber) const
{
    const FieldDef* field = OwnField(*this, fieldNumber);
    return field != nullptr && isSet(fieldNumber, getTagID(), field->fieldId);
}

XML_INT64 AnnotationBase::intValue(short fieldNumber) const
{
    const FieldDef* field = OwnField(*this, fieldNumber);
    // An unset field reads as 0, the same as a stored 0, so callers that need to tell them apart
    // use isFilled.
    if (field == nullptr || !isFilled(fieldNumber))
        return 0;
    // The value is read by the field's slot index, not by its field number.
    return getint64(field->slotIndex, getTagID(), field->fieldId);
}

std::string AnnotationBase::stringValue(short fieldNumber) const
{
    const FieldDef* field = OwnField(*this, fieldNumber);
    if (field == nullptr || !isFilled(fieldNumber))
        return std::string();
    return getstring_const(fieldNumber, field->slotIndex, getTagID(), field->fieldId);
}

void AnnotationBase::setIntValue(short fieldNumber, XML_INT64 value)
{
    const FieldDef* field = OwnField(*this, fieldNumber);
    // An out-of-range field number is ignored without any report.
    if (field != nullptr)
        setint64(fieldNumber, field->slotIndex, value, getTagID(), field->fieldId);
}

void AnnotationBase::setStringValue(short fieldNumber, const std::string& value)
{
    const FieldDef* field = OwnField(*this, fieldNumber);
    // Strings are stored through the same slot index and identifiers that stringValue reads back.
    if (field != nullptr)
        setstring(fieldNumber, field->slotIndex, value, getTagID(), field->fieldId);
}
