/*
 * Keeps lists of listener functions keyed by 32-bit tag ID and calls them in order, and provides
 * hideFields as a ready-made listener. addListener and removeListener build an edited copy of an
 * entry's list and store it back. ProcessCallBack iterates a copy, so listeners can change the
 * table while they are being called. IDs are cut to 32 bits, so two IDs that differ only above bit
 * 31 share an entry.
 */
#include "messages/XMLSerializationSupport.h"

#include <cstring>

#include "messages/XMLSerializer.h"

void XMLSerializationSupport::addListener(unsigned long id, XMLSerializationListener listener)
{
    if (listener == nullptr)
        return;
    const uint32_t key = static_cast<uint32_t>(id);
    std::list<XMLSerializationListener> updated;
    const auto found = m_table.find(key);
    if (found != m_table.end())
        updated = found->second;
    updated.push_back(listener);
    m_table[key] = std::move(updated);
}

bool XMLSerializationSupport::removeListener(unsigned long id, XMLSerializationListener listener)
{
    const auto found = m_table.find(static_cast<uint32_t>(id));
    if (found == m_table.end())
        return false;
    std::list<XMLSerializationListener> updated = found->second;
    for (auto it = updated.begin(); it != updated.end(); ++it) {
        if (*it == listener) {
            updated.erase(it);
            found->second = std::move(updated);
            return true;
        }
    }
    return false;
}

void XMLSerializationSupport::ProcessCallBack(unsigned long id, ListenerCbData& data)
{
    const auto found = m_table.find(static_cast<uint32_t>(id));
    if (found == m_table.end())
        return;
    const std::list<XMLSerializationListener> pass = found->second;
    for (XMLSerializationListener listener : pass)
        listener(data);
}

int XMLSerializationSupport::initialize()
{
    return XMLSerializer::initialize();
}

namespace {

constexpr uint32_t kGenericEntityTag = 0x128C0C7Au;

// The entity types whose "_type_" a GenericEntity shows.
bool ShowsType(int value)
{
    for (const int shown : {2, 10, 27, 34, 42, 43, 71, 72, 95, 113, 114}) {
        if (value == shown)
            return true;
    }
    return false;
}

}  // namespace

bool hideFields(ListenerCbData& data)
{
    // result starts at 0, so a null message or a tag with no class row keeps the field visible and
    // returns false. ProcessCallBack ignores the bool; only result matters.
    data.result = 0;
    if (data.message == nullptr)
        return false;
    const uint32_t tag = data.message->getTagID();
    const _ClassDef* row = NNMessageBase::GetClassDef(tag);
    if (row == nullptr)
        return false;
    // Every field other than "_type_", and every field of a message whose tag is not
    // kGenericEntityTag, is hidden.
    if (std::strcmp(data.fieldDef.getName(), "_type_") != 0 || tag != kGenericEntityTag) {
        data.result = XMLCB_SKIP_PROCESSING;
        return true;
    }
    // The first sizeof(int) bytes of the field are read as the type value. An unresolved address
    // leaves 0, which hides the field.
    int value = 0;
    const void* address = data.fieldDef.getFieldAddrResolved(data.message);
    if (address != nullptr)
        std::memcpy(&value, address, sizeof value);
    if (value == 0) {
        data.result = XMLCB_SKIP_PROCESSING;
        return true;
    }
    if (ShowsType(value))
        return true;
    const uint32_t nexCell = NNMessageNameHash("nexCellId");
    // For other type values, the row's integer fields decide. nexCellId hides "_type_" when the
    // type is 1, and any other integer field hides it at once. It stays only when the row has no
    // integer field besides nexCellId and the type is not 1.
    for (int i = 0; i < row->fieldCount; ++i) {
        const FieldDef& field = row->fields[i];
        if (field.type != FLD_INT)
            continue;
        if (field.fieldId == nexCell) {
            if (value == 1) {
                data.result = XMLCB_SKIP_PROCESSING;
                return true;
            }
            continue;
        }
        data.result = XMLCB_SKIP_PROCESSING;
        return true;
    }
    return true;
}
