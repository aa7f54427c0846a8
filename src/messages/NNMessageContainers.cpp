// The list and map fields of a typed message: one getter, const getter and setter body per
// family, over the container type of each kind.
#include <type_traits>

#include "messages/NNMessageBase.h"
#include "messages/NNMessageSlots.h"

using nnmsg::PointerIn;
using nnmsg::StorePointer;

namespace {

// list<long> and list<ulong> carry 32-bit values whatever the width of long: a value is cut to
// 32 bits and sign- or zero-extended back, so both encodings always write 32-bit elements.
void CutTo32Bits(std::vector<long>& list)
{
    // With a 64-bit long, 0x100000005 becomes 5 and -1 stays -1; with a 32-bit long nothing
    // changes.
    for (long& value : list)
        value = static_cast<int32_t>(value);
}

void CutTo32Bits(std::vector<unsigned long>& list)
{
    for (unsigned long& value : list)
        value = static_cast<uint32_t>(value);
}

// Any other container passes through unchanged, so assignContainer can call CutTo32Bits for every
// kind.
template <typename C>
void CutTo32Bits(C&)
{
}

// The field type whose container is C (list<uint> for the three kinds held as unsigned ints).
template <typename C>
uint8_t ContainerType()
{
    // Computed once per C: the field types from FLD_LIST_INT to FLD_MAP_OBJECT_OBJECT are tried in
    // order and the first whose container type is C wins. Kinds sharing a container therefore
    // resolve to the lowest type value, and a C that matches none gives 0.
    static const uint8_t type = [] {
        for (int t = FLD_LIST_INT; t <= FLD_MAP_OBJECT_OBJECT; ++t) {
            bool same = false;
            nnmsg::VisitContainerType(static_cast<uint8_t>(t), [&same](auto tag) {
                same = std::is_same<C, typename decltype(tag)::type>::value;
            });
            if (same)
                return static_cast<uint8_t>(t);
        }
        return uint8_t{0};
    }();
    return type;
}

}  // namespace

template <typename C>
C*& NNMessageBase::containerRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId,
                                bool markSet, const char* signature, const char* name, C*& failed)
{
    short field = 0;
    // fieldSlot is given the kind this container belongs to and fills field with the schema index
    // that the set bit uses; a null result is treated as a failed lookup.
    void* value = fieldSlot<void>(fieldNumber, slotIndex, callerTag, fieldId, static_cast<Kind>(ContainerType<C>()), signature, name, field);
    if (value == nullptr) {
        // On failure the caller's cell is set to null and a reference to it is returned, so a
        // write through a failed getter's result lands in that cell, never in the message.
        failed = nullptr;
        return failed;
    }
    // A field with no container yet gets a new empty one, so a successful getter never hands out a
    // null pointer.
    if (PointerIn(value) == nullptr)
        StorePointer(value, new C());
    // markSet marks the field as set even when its container stays empty.
    if (markSet)
        m_buffer.setBit(field, true);
    return *static_cast<C**>(value);
}

template <typename C>
C* NNMessageBase::containerConst(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId,
                                 const char* signature, const char* name, C* failed) const
{
    const void* value = fieldSlot<void>(fieldNumber, slotIndex, callerTag, fieldId, static_cast<Kind>(ContainerType<C>()), signature, name);
    // The const path never allocates: when the slot holds no container, that null pointer is
    // returned as is.
    if (value != nullptr)
        return static_cast<C*>(PointerIn(value));
    // The fallback is emptied first, so a shared static map reads empty on each failure. List
    // fallbacks are null and are returned as they are.
    if (failed != nullptr)
        failed->clear();
    return failed;
}

template <typename C>
void NNMessageBase::containerSet(short fieldNumber, short slotIndex, const C* source, unsigned long callerTag,
                                 unsigned int fieldId, const char* signature, const char* name)
{
    short field = 0;
    if (fieldSlot<void>(fieldNumber, slotIndex, callerTag, fieldId, static_cast<Kind>(ContainerType<C>()), signature, name, field) == nullptr)
        return;
    // The container goes in the slot the schema gives for the resolved field, not in the caller's
    // slotIndex.
    assignContainer(field, m_classDef->fields[field].slotIndex, source);
}

template <typename C>
void NNMessageBase::assignContainer(short field, short slotIndex, const C* source)
{
    // A null source removes the field through deleteMember rather than storing an empty container.
    if (source == nullptr) {
        deleteMember(field, m_tagId, 0, false);
        return;
    }
    m_buffer.setBit(field, true);
    void* value = slot(slotIndex);
    C* held = static_cast<C*>(PointerIn(value));
    if (held != nullptr) {
        // The container keeps its address for pointers handed out before. The source may lie
        // inside it (an element's own list or map): it is copied whole before the container lets
        // its old elements go.
        C copy(*source);
        held->swap(copy);
    } else {
        // The first set of a field copies the source into a new container stored in the slot.
        held = new C(*source);
        StorePointer(value, held);
    }
    // Cutting after the copy means a list<long> field reads back what the encodings carry: setting
    // {0x100000005} with a 64-bit long leaves {5}.
    CutTo32Bits(*held);
}

namespace {
using MapInt64AndInt64 = std::map<long long, long long>;
using MapInt64AndString = std::map<long long, std::string>;
using MapInt64AndObject = std::map<long long, NNMessageBase>;
using MapStringAndInt64 = std::map<std::string, long long>;
using MapStringAndString = std::map<std::string, std::string>;
using MapStringAndObject = std::map<std::string, NNMessageBase>;
using MapObjectAndObject = std::map<NNMessageBase, NNMessageBase>;

// What a failed map getter hands out: a cell of the kind that reads null.
template <typename C>
C*& NullCell()
{
    // Holds one static null pointer per map type. containerRef stores null into it on every
    // failure, so anything written through an earlier failed reference is gone by the next
    // failure. The cell is shared by every message.
    static C* cell = nullptr;
    return cell;
}
}  // namespace

// The three members of one kind. The signature texts of the log lines name the container type
// (text) as the declarations spell it. A failed getter hands out failedCell; a failed const getter
// answers constFailed (a static empty map is emptied again first).
#define KW_CONTAINER_ACCESSORS(get, getConst, set, Type, ConstResult, text, constText, failedCell, constFailed)       \
    Type*& NNMessageBase::get(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId,       \
                              bool markSet)                                                                            \
    {                                                                                                                  \
        return containerRef<Type>(fieldNumber, slotIndex, callerTag, fieldId, markSet,                                 \
                                  text "*& NNMessageBase::" #get                                                       \
                                       "(short int, short int, long unsigned int, unsigned int, bool)",                \
                                  #get, failedCell);                                                                   \
    }                                                                                                                  \
    ConstResult NNMessageBase::getConst(short fieldNumber, short slotIndex, unsigned long callerTag,                   \
                                        unsigned int fieldId) const                                                    \
    {                                                                                                                  \
        return containerConst<Type>(fieldNumber, slotIndex, callerTag, fieldId,                                        \
                                    constText "* NNMessageBase::" #getConst                                            \
                                              "(short int, short int, long unsigned int, unsigned int) const",         \
                                    #getConst, constFailed);                                                           \
    }                                                                                                                  \
    void NNMessageBase::set(short fieldNumber, short slotIndex, const Type* source, unsigned long callerTag,           \
                            unsigned int fieldId)                                                                      \
    {                                                                                                                  \
        containerSet<Type>(fieldNumber, slotIndex, source, callerTag, fieldId,                                         \
                           "void NNMessageBase::" #set "(short int, short int, const " text                            \
                           "*, long unsigned int, unsigned int)",                                                      \
                           #set);                                                                                      \
    }

// For list kinds, a failed getter hands out the class's static_getlist pointer for that kind, and
// a failed const getter returns null.
#define KW_LIST_ACCESSORS(kind, Type, text)                                                                            \
    KW_CONTAINER_ACCESSORS(getlist##kind, getlist##kind##_const, setlist##kind, Type, const Type*, text,               \
                           "const " text, static_getlist##kind, nullptr)

// For map kinds, a failed getter hands out the map type's NullCell, and a failed const getter
// returns the class's static map after emptying it.
#define KW_MAP_ACCESSORS(kind, text)                                                                                   \
    KW_CONTAINER_ACCESSORS(getMap##kind, getMap##kind##_const, setMap##kind, Map##kind, Map##kind*, text, text,        \
                           NullCell<Map##kind>(), &staticMap##kind##Variable)

// Each line defines getlist, getlist_const and setlist members for one kind. The text argument is
// pasted beside other string literals into the log signatures, so it must itself be a literal.
KW_LIST_ACCESSORS(int, std::vector<int>, "std::vector<int>")
KW_LIST_ACCESSORS(uint, std::vector<unsigned int>, "std::vector<unsigned int>")
KW_LIST_ACCESSORS(long, std::vector<long>, "std::vector<long int>")
KW_LIST_ACCESSORS(ulong, std::vector<unsigned long>, "std::vector<long unsigned int>")
KW_LIST_ACCESSORS(longlong, std::vector<long long>, "std::vector<long long int>")
KW_LIST_ACCESSORS(ulonglong, std::vector<unsigned long long>, "std::vector<long long unsigned int>")
KW_LIST_ACCESSORS(float, std::vector<float>, "std::vector<float>")
KW_LIST_ACCESSORS(double, std::vector<double>, "std::vector<double>")
KW_LIST_ACCESSORS(string, std::vector<std::string>, "std::vector<std::basic_string<char> >")
KW_LIST_ACCESSORS(wstring, std::vector<std::wstring>, "std::vector<std::basic_string<wchar_t> >")
KW_LIST_ACCESSORS(bstring, std::vector<bstring>, "std::vector<bstring>")
KW_LIST_ACCESSORS(object, std::vector<NNMessageBase>, "std::vector<NNMessageBase>")

KW_MAP_ACCESSORS(Int64AndInt64, "std::map<long long int, long long int>")
KW_MAP_ACCESSORS(Int64AndString, "std::map<long long int, std::basic_string<char> >")
KW_MAP_ACCESSORS(Int64AndObject, "std::map<long long int, NNMessageBase>")
KW_MAP_ACCESSORS(StringAndInt64, "std::map<std::basic_string<char>, long long int>")
KW_MAP_ACCESSORS(StringAndString, "std::map<std::basic_string<char>, std::basic_string<char> >")
KW_MAP_ACCESSORS(StringAndObject, "std::map<std::basic_string<char>, NNMessageBase>")
KW_MAP_ACCESSORS(ObjectAndObject, "std::map<NNMessageBase, NNMessageBase>")

#undef KW_MAP_ACCESSORS
#undef KW_LIST_ACCESSORS
#undef KW_CONTAINER_ACCESSORS

// The static values failed getters hand out.
std::vector<int>* NNMessageBase::static_getlistint = nullptr;
// containerRef sets the kind's pointer back to null on every failure before handing it out, so
// these stay null unless a caller writes through a failed getter's reference.
std::vector<unsigned int>* NNMessageBase::static_getlistuint = nullptr;
std::vector<long>* NNMessageBase::static_getlistlong = nullptr;
std::vector<unsigned long>* NNMessageBase::static_getlistulong = nullptr;
std::vector<long long>* NNMessageBase::static_getlistlonglong = nullptr;
std::vector<unsigned long long>* NNMessageBase::static_getlistulonglong = nullptr;
std::vector<float>* NNMessageBase::static_getlistfloat = nullptr;
std::vector<double>* NNMessageBase::static_getlistdouble = nullptr;
std::vector<std::string>* NNMessageBase::static_getliststring = nullptr;
std::vector<std::wstring>* NNMessageBase::static_getlistwstring = nullptr;
std::vector<bstring>* NNMessageBase::static_getlistbstring = nullptr;
std::vector<NNMessageBase>* NNMessageBase::static_getlistobject = nullptr;
// These are the shared fallbacks for failed const map getters. containerConst clears one before
// returning its address, so each failure starts with an empty map, but all failures of a map type
// share the same object.
MapInt64AndInt64 NNMessageBase::staticMapInt64AndInt64Variable;
MapInt64AndString NNMessageBase::staticMapInt64AndStringVariable;
MapInt64AndObject NNMessageBase::staticMapInt64AndObjectVariable;
MapStringAndInt64 NNMessageBase::staticMapStringAndInt64Variable;
MapStringAndString NNMessageBase::staticMapStringAndStringVariable;
MapStringAndObject NNMessageBase::staticMapStringAndObjectVariable;
MapObjectAndObject NNMessageBase::staticMapObjectAndObjectVariable;
