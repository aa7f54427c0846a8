#pragma once
// Inside the message object: how pointers sit in 8-byte slots, and the container type of each list
// and map field type. Not for use outside src/messages.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messages/NNMessageBase.h"

namespace nnmsg {

// The types whose one slot holds a number: 1-7, 10-12, 41 and 42.
inline bool IsValueType(uint8_t type)
{
    return (type >= FLD_INT && type <= FLD_BOOL) || (type >= FLD_ENUM && type <= FLD_FLOAT) || type == FLD_TIME32 ||
           type == FLD_TIME64;
}

// The types that have no value of their own in the slots.
inline bool HoldsNothing(uint8_t type)
{
    return type == FLD_NONE || type == FLD_RESERVED_24 || type == FLD_RESERVED_29 || type == FLD_ENUMERATOR ||
           type == FLD_INT64 || type > FLD_TIME64;
}

// The pointer a slot holds (stored sign-extended to 64 bits).
inline void* PointerIn(const void* slot)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<const int64_t*>(slot)));
}

inline void StorePointer(void* slot, const void* pointer)
{
    *static_cast<int64_t*>(slot) = static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer));
}

template <typename C>
struct TypeTag {
    using type = C;
};

// Calls visit(TypeTag<C>()) with the container type C of a list or map field type and returns
// true; false for every other type. list<enum> and list<bool> are lists of unsigned int.
template <typename Visit>
bool VisitContainerType(uint8_t type, Visit&& visit)
{
    switch (type) {
    case FLD_LIST_INT: visit(TypeTag<std::vector<int>>()); return true;
    case FLD_LIST_UINT:
    case FLD_LIST_ENUM:
    case FLD_LIST_BOOL: visit(TypeTag<std::vector<unsigned int>>()); return true;
    case FLD_LIST_LONG: visit(TypeTag<std::vector<long>>()); return true;
    case FLD_LIST_ULONG: visit(TypeTag<std::vector<unsigned long>>()); return true;
    case FLD_LIST_LONGLONG: visit(TypeTag<std::vector<long long>>()); return true;
    case FLD_LIST_ULONGLONG: visit(TypeTag<std::vector<unsigned long long>>()); return true;
    case FLD_LIST_STRING: visit(TypeTag<std::vector<std::string>>()); return true;
    case FLD_LIST_WSTRING: visit(TypeTag<std::vector<std::wstring>>()); return true;
    case FLD_LIST_OBJECT: visit(TypeTag<std::vector<NNMessageBase>>()); return true;
    case FLD_LIST_FLOAT: visit(TypeTag<std::vector<float>>()); return true;
    case FLD_LIST_DOUBLE: visit(TypeTag<std::vector<double>>()); return true;
    case FLD_LIST_BSTRING: visit(TypeTag<std::vector<bstring>>()); return true;
    case FLD_MAP_INT64_INT64: visit(TypeTag<std::map<long long, long long>>()); return true;
    case FLD_MAP_INT64_STRING: visit(TypeTag<std::map<long long, std::string>>()); return true;
    case FLD_MAP_INT64_OBJECT: visit(TypeTag<std::map<long long, NNMessageBase>>()); return true;
    case FLD_MAP_STRING_INT64: visit(TypeTag<std::map<std::string, long long>>()); return true;
    case FLD_MAP_STRING_STRING: visit(TypeTag<std::map<std::string, std::string>>()); return true;
    case FLD_MAP_STRING_OBJECT: visit(TypeTag<std::map<std::string, NNMessageBase>>()); return true;
    case FLD_MAP_OBJECT_OBJECT: visit(TypeTag<std::map<NNMessageBase, NNMessageBase>>()); return true;
    default: return false;
    }
}

}  // namespace nnmsg
