// Copy, assignment and comparison of typed messages: field by field over the schema row, with the
// message's own tag, so that fields are addressed by number.
#include <algorithm>
#include <cstring>

#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageSlots.h"
#include "messages/XMLDebug.h"

using nnmsg::PointerIn;

namespace {

// Generic element comparison for containers of numbers and standard strings, using the container's
// own equality.
template <typename C>
bool SameElements(const C& a, const C& b)
{
    return a == b;
}

// A vector of bstring is equal only when both vectors have the same length and each pair of
// elements holds the same m_str text, in order.
bool SameElements(const std::vector<bstring>& a, const std::vector<bstring>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const bstring& x, const bstring& y) { return x.m_str == y.m_str; });
}

// Both encodings write a set field without a container as an empty one: compare it as such.
template <typename C>
bool SameContainer(const C* a, const C* b)
{
    // One shared empty container per type stands in for a missing one, so a null pointer and an
    // empty container compare equal, while a null and a container with one element do not.
    static const C empty;
    return SameElements(a != nullptr ? *a : empty, b != nullptr ? *b : empty);
}

bool HoldsOrIs(const NNMessageBase& candidate, const NNMessageBase& message)
{
    // True when the candidate is the very same object, or when the message sits anywhere inside it
    // at any depth, through holds().
    return &candidate == &message || candidate.holds(message);
}

// Containers of numbers and texts hold no message.
template <typename C>
bool ContainerHolds(const C&, const NNMessageBase&)
{
    return false;
}

// A list of messages holds the message if any element is it or contains it.
bool ContainerHolds(const std::vector<NNMessageBase>& list, const NNMessageBase& message)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const NNMessageBase& element) { return HoldsOrIs(element, message); });
}

// For maps with plain keys only the mapped messages are searched.
template <typename K>
bool ContainerHolds(const std::map<K, NNMessageBase>& map, const NNMessageBase& message)
{
    return std::any_of(map.begin(), map.end(),
                       [&](const std::pair<const K, NNMessageBase>& entry) { return HoldsOrIs(entry.second, message); });
}

// When messages are both key and value, both sides of every entry are searched.
bool ContainerHolds(const std::map<NNMessageBase, NNMessageBase>& map, const NNMessageBase& message)
{
    return std::any_of(map.begin(), map.end(), [&](const std::pair<const NNMessageBase, NNMessageBase>& entry) {
        return HoldsOrIs(entry.first, message) || HoldsOrIs(entry.second, message);
    });
}

const std::string& TextOf(const bstring* text)
{
    // A null bstring reads as empty text, so an absent bstring and one holding "" count as the
    // same text when copying and comparing.
    static const std::string empty;
    return text != nullptr ? text->m_str : empty;
}

}  // namespace

NNMessageBase::NNMessageBase(const NNMessageBase& other) : NNMessageBase()
{
    // Delegating first makes this a constructed object: a throw below runs the destructor.
    if (other.m_classDef == nullptr)
        return;
    // The new message takes the source's schema row by its indices; wipeBitset then clears every
    // set bit, so that carryFields alone decides which fields end up set.
    initialize(other.m_msgSysIndex, other.m_msgIndex, false, nullptr, 0);
    wipeBitset();
    // The cdata is copied into a new object of this message's own, not shared with the source.
    if (other.m_cdata != nullptr)
        m_cdata = new cdata(*other.m_cdata);
    if (other.m_serializedXML != nullptr) {
        setSerializedXMLString(*other.m_serializedXML, false);
        // The serialized flag is copied only together with the serialized XML text it goes with.
        m_serialized = other.m_serialized;
    }
    if (other.m_lastSerializedXML != nullptr)
        setLastSerializedXMLString(*other.m_lastSerializedXML);
    // The UTF-16 text and the wide error text are not copied; a source that has them only leads to
    // a logged error.
    if (other.m_SerializedXMLUTF16 != nullptr)
        XMLDebug::getInstance().logError("NNMessageBase::operator=", "[%s]", "Field m_SerializedXMLUTF16 is not for unix");
    if (other.m_wsLastErrorEnglish != nullptr)
        XMLDebug::getInstance().logError("NNMessageBase::operator=", "[%s]", "Field m_wsLastErrorEnglish is not for unix");
    carryFields(other);
}

NNMessageBase& NNMessageBase::operator=(const NNMessageBase& other)
{
    // Self-assignment returns at once; otherwise the reset in assignFrom would clear the very
    // fields it is about to read.
    if (this == &other)
        return *this;
    // An empty message is a target to be assigned later: it takes the source's row.
    const bool adopt = m_classDef == nullptr && other.m_classDef != nullptr;
    // Example: an empty target given a typed source adopts its row; two typed messages of
    // different rows throw; two empty messages share a null row and pass, and carryFields then
    // copies nothing.
    if (!adopt && m_classDef != other.m_classDef) {
        const std::string text = "You cannot assign object of type : [" + other.getTagName() +
                                 "] to object with type : [" + getTagName() + "]";
        XMLDebug::getInstance().logError("NNMessageBase assignment operator", "[%s]", text.c_str());
        throw KwException("NNMessageBase::operator=", text, __FILE__, __LINE__, 0);
    }
    // The reset releases everything this message holds. A source that is one of those members (a
    // sub-message, list element or map entry at any depth), or that holds this message, would be
    // freed or changed while it is read: the assignment reads a copy taken before.
    if (holds(other) || other.holds(*this)) {
        // The copy is built before the reset, so the reads come from an object this message does
        // not own.
        const NNMessageBase source(other);
        assignFrom(source, adopt);
    } else {
        assignFrom(other, adopt);
    }
    return *this;
}

void NNMessageBase::assignFrom(const NNMessageBase& other, bool adopt)
{
    // Only an adopting target is set up with the source's row; otherwise the rows are already the
    // same.
    if (adopt)
        initialize(other.m_msgSysIndex, other.m_msgIndex, false, nullptr, 0);
    // cdata follows the source exactly: copied when the source has one, freed and cleared when it
    // has none.
    if (other.m_cdata != nullptr) {
        if (m_cdata == nullptr)
            m_cdata = new cdata();
        *m_cdata = *other.m_cdata;
    } else {
        delete m_cdata;
        m_cdata = nullptr;
    }
    // Texts the source lacks stay as they are.
    if (other.m_serializedXML != nullptr) {
        setSerializedXMLString(*other.m_serializedXML, false);
        m_serialized = other.m_serialized;
    }
    if (other.m_lastSerializedXML != nullptr)
        setLastSerializedXMLString(*other.m_lastSerializedXML);
    if (other.m_SerializedXMLUTF16 != nullptr || other.m_wsLastErrorEnglish != nullptr)
        XMLDebug::getInstance().logError("NNMessageBase::operator=", "[%s]", "This field is not for unix");
    // The reset and bit wipe come after the text copies and before the field copy, so only fields
    // the source has set end up set here.
    reset();
    wipeBitset();
    carryFields(other);
}

bool NNMessageBase::holds(const NNMessageBase& message) const
{
    // The row is walked field by field; a message without a row holds nothing.
    for (int i = 0; m_classDef != nullptr && i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        const void* value = slot(field.slotIndex);
        // A sub-message field matches when it is the message or contains it; a null sub-message is
        // skipped.
        if (field.type == FLD_OBJECT) {
            const NNMessageBase* sub = static_cast<const NNMessageBase*>(PointerIn(value));
            if (sub != nullptr && HoldsOrIs(*sub, message))
                return true;
            continue;
        }
        bool found = false;
        // Other fields are looked up as their container type; containers of numbers and texts
        // always answer false through the generic ContainerHolds overload.
        nnmsg::VisitContainerType(field.type, [&](auto tag) {
            using C = typename decltype(tag)::type;
            const C* container = static_cast<const C*>(PointerIn(value));
            found = container != nullptr && ContainerHolds(*container, message);
        });
        if (found)
            return true;
    }
    return false;
}

void NNMessageBase::carryFields(const NNMessageBase& other)
{
    for (int i = 0; m_classDef != nullptr && i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        // Only fields with a non-zero id that are set in the source are carried; fields unset
        // there stay cleared from the earlier wipe.
        if (field.fieldId != 0 && other.m_buffer.isBitSet(field.fieldNumber))
            carryField(other, field);
    }
}

void NNMessageBase::carryField(const NNMessageBase& other, const FieldDef& field)
{
    const void* from = other.slot(field.slotIndex);
    void* to = slot(field.slotIndex);
    // Value fields fill an 8-byte slot and are copied as raw bytes.
    if (nnmsg::IsValueType(field.type)) {
        std::memcpy(to, from, 8);
        m_buffer.setBit(field.fieldNumber, true);
        return;
    }
    switch (field.type) {
    case FLD_STRING:
        // The setters are passed this message's own tag, so they take the direct path and use the
        // field number and slot index without looking up the field by id.
        setstring(field.fieldNumber, field.slotIndex, *static_cast<const std::string*>(from), m_tagId, field.fieldId);
        return;
    case FLD_WSTRING:
        setwstring(field.fieldNumber, field.slotIndex, *static_cast<const std::wstring*>(from), m_tagId, field.fieldId);
        return;
    case FLD_BSTRING:
        // A null source bstring becomes a bstring with empty text in the copy, not a null pointer.
        setbstringobject(field.fieldNumber, field.slotIndex, bstring(TextOf(static_cast<const bstring*>(PointerIn(from)))),
                         m_tagId, field.fieldId);
        return;
    case FLD_PSTRING: {
        const pstring* text = static_cast<const pstring*>(PointerIn(from));
        setpstringobject(field.fieldNumber, field.slotIndex, bstring(TextOf(text)),
                         text != nullptr ? text->getEncryptionType() : pstring::kPlainText, m_tagId, field.fieldId);
        return;
    }
    case FLD_OBJECT: {
        const NNMessageBase* sub = static_cast<const NNMessageBase*>(PointerIn(from));
        if (sub != nullptr) {
            // A present sub-message is stored as a copy.
            storeCopy(field.fieldNumber, to, *sub);
            return;
        }
        // Set without a sub-message: so is the copy.
        deleteMember(field.fieldNumber, m_tagId, 0, false);
        m_buffer.setBit(field.fieldNumber, true);
        return;
    }
    default:
        break;
    }
    const bool isMap = FieldDef::isMapType(static_cast<FieldDataType>(field.type));
    nnmsg::VisitContainerType(field.type, [&](auto tag) {
        using C = typename decltype(tag)::type;
        const C* source = static_cast<const C*>(PointerIn(from));
        // A null map is skipped and the slot is left as the reset left it; a null list is handed
        // to assignContainer as is.
        if (source == nullptr && isMap)
            return;
        assignContainer(field.fieldNumber, field.slotIndex, source);
    });
    // A set field without a container stays set in the copy.
    m_buffer.setBit(field.fieldNumber, true);
}

bool NNMessageBase::operator==(const NNMessageBase& other) const
{
    // Messages without a row, or with different rows, are never equal, so two empty messages
    // compare unequal.
    if (m_classDef == nullptr || other.m_classDef == nullptr || m_classDef != other.m_classDef)
        return false;
    for (int i = 0; i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        if (field.fieldId == 0)
            continue;
        const bool set = m_buffer.isBitSet(field.fieldNumber);
        // A field set in one message and not in the other makes them unequal; values are compared
        // only when both have the field set.
        if (set != other.m_buffer.isBitSet(field.fieldNumber))
            return false;
        if (set && !sameValue(other, field))
            return false;
    }
    return true;
}

bool NNMessageBase::sameValue(const NNMessageBase& other, const FieldDef& field) const
{
    const void* mine = slot(field.slotIndex);
    const void* theirs = other.slot(field.slotIndex);
    if (nnmsg::IsValueType(field.type))
        return std::memcmp(mine, theirs, 8) == 0;
    switch (field.type) {
    case FLD_STRING: return *static_cast<const std::string*>(mine) == *static_cast<const std::string*>(theirs);
    case FLD_WSTRING: return *static_cast<const std::wstring*>(mine) == *static_cast<const std::wstring*>(theirs);
    case FLD_BSTRING:
    case FLD_PSTRING:
        // A password's encryption type is not compared.
        return TextOf(static_cast<const bstring*>(PointerIn(mine))) ==
               TextOf(static_cast<const bstring*>(PointerIn(theirs)));
    case FLD_OBJECT: {
        const NNMessageBase* a = static_cast<const NNMessageBase*>(PointerIn(mine));
        const NNMessageBase* b = static_cast<const NNMessageBase*>(PointerIn(theirs));
        // Two null sub-messages are equal, one null is unequal, and two present ones are compared
        // recursively field by field.
        return a == nullptr || b == nullptr ? a == b : *a == *b;
    }
    default: break;
    }
    bool same = true;
    nnmsg::VisitContainerType(field.type, [&](auto tag) {
        using C = typename decltype(tag)::type;
        same = SameContainer(static_cast<const C*>(PointerIn(mine)), static_cast<const C*>(PointerIn(theirs)));
    });
    return same;
}

bool NNMessageBase::operator<(const NNMessageBase&) const
{
    // No message orders before another, so under this ordering any two messages are equivalent.
    return false;
}
