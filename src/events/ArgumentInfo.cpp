/*
 * Keeps an event's arguments as a chain of nodes, the first node holding the first argument.
 * SetData stores one value in a node, truncating text, and AddArgument, AppendData and MoveToEnd
 * grow the chain; each node owns the nodes after it, which Clear deletes in a loop. CopyArguments
 * rebuilds a chain node by node, NoOfArgs counts it, and sArgInfo turns one node's value into
 * text.
 */
#include "events/ArgumentInfo.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// With link first, a list header's address is its node's address, so a link pointer can stand for
// the node.
static_assert(offsetof(ArgumentInfo, link) == 0, "a node must be usable as a list record");

namespace {

// The bytes kept of an argument of a kind other than text.
uint32_t FixedSize(int kind)
{
    switch (kind) {
    case 1:
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    case 9:
    case 10:
        return 8;
    default:
        return 4;
    }
}

template <typename T>
T Value(const ArgumentInfo* arg)
{
    T value;
    // memcpy reads the stored bytes whatever the buffer's alignment.
    memcpy(&value, arg->data, sizeof value);
    return value;
}

}  // namespace

ArgumentInfo::ArgumentInfo() : link{nullptr, nullptr}, kind(0), length(0) {}

ArgumentInfo::ArgumentInfo(const ArgumentInfo* other) : ArgumentInfo()
{
    CopyArguments(other);
}

ArgumentInfo::ArgumentInfo(const ArgumentInfo& other) : ArgumentInfo()
{
    CopyArguments(&other);
}

ArgumentInfo& ArgumentInfo::operator=(const ArgumentInfo& other)
{
    // CopyArguments clears first, which on self-assignment would delete the very chain to be
    // copied.
    if (&other != this)
        CopyArguments(&other);
    return *this;
}

ArgumentInfo::~ArgumentInfo()
{
    Clear();
    // Unhooks this node from its predecessor so that node no longer points at freed memory.
    if (link.prev != nullptr)
        link.prev->next = nullptr;
}

void ArgumentInfo::InitObject()
{
    // Resets links and length only; unlike Clear it deletes nothing and leaves kind and data.
    link.next = nullptr;
    link.prev = nullptr;
    length = 0;
}

bool ArgumentInfo::Clear()
{
    kind = 0;
    length = 0;
    // Destroyed one by one rather than recursively, so that a long chain cannot exhaust the stack.
    ArgumentInfo* node = Next();
    link.next = nullptr;
    while (node != nullptr) {
        ArgumentInfo* after = node->Next();
        // With both links cleared, the deleted node's own destructor finds no chain to delete and
        // no predecessor to touch.
        node->link.next = nullptr;
        node->link.prev = nullptr;
        delete node;
        node = after;
    }
    return true;
}

void ArgumentInfo::CopyArguments(const ArgumentInfo* other)
{
    Clear();
    ArgumentInfo* target = this;
    for (const ArgumentInfo* source = other; source != nullptr; source = source->Next()) {
        // Copying stops at the first source node whose length is 0 or not below kDataSize; nodes
        // already copied stay.
        if (source->length == 0 || source->length >= kDataSize)
            return;
        memcpy(target->data, source->data, source->length);
        target->kind = source->kind;
        target->length = source->length;
        // A new node is made only when another source node follows, so the copy has no extra node
        // at its end.
        if (source->Next() == nullptr)
            return;
        ArgumentInfo* node = new ArgumentInfo();
        target->link.next = &node->link;
        node->link.prev = &target->link;
        target = node;
    }
}

void ArgumentInfo::SetData(const void* value, int argumentKind)
{
    if (value == nullptr)
        return;
    kind = argumentKind;
    if (argumentKind != 11) {
        length = FixedSize(argumentKind);
        memcpy(data, value, length);
        return;
    }
    const char* text = static_cast<const char*>(value);
    // Example: text of kTextMax characters gives size kTextMax + 1, takes the truncating branch,
    // and keeps kTextMax characters plus a terminator.
    const size_t size = strnlen(text, kTextMax + 1) + 1;
    if (size > kTextMax) {
        memcpy(data, text, kTextMax);
        data[kTextMax] = '\0';
        length = kTextMax + 1;
        return;
    }
    memcpy(data, text, size);
    length = static_cast<uint32_t>(size);
}

ArgumentInfo* ArgumentInfo::Last()
{
    ArgumentInfo* last = this;
    while (last->Next() != nullptr)
        last = last->Next();
    return last;
}

void ArgumentInfo::AppendData(const void* value, int argumentKind)
{
    if (value == nullptr)
        return;
    ArgumentInfo* last = Last();
    ArgumentInfo* node = new ArgumentInfo();
    node->SetData(value, argumentKind);
    last->link.next = &node->link;
    node->link.prev = &last->link;
}

void ArgumentInfo::AddArgument(const void* value, int argumentKind)
{
    if (value == nullptr)
        return;
    // An empty head is filled in place, so the first argument never sits behind an empty node.
    if (length == 0)
        SetData(value, argumentKind);
    else
        AppendData(value, argumentKind);
}

void ArgumentInfo::MoveToEnd(ArgumentInfo*& other)
{
    if (other == nullptr || other == this)
        return;
    ArgumentInfo* moved = other;
    // Ownership passes to this chain; the caller's pointer is cleared first.
    other = nullptr;
    if (moved->length == 0) {
        // An empty node is dropped, and its destructor deletes any nodes behind it with it.
        delete moved;
        return;
    }
    if (length == 0) {
        // An empty first node would hide every argument behind it: the first argument moves in.
        Clear();
        // Length is clamped to kDataSize so the copy cannot pass the data buffer.
        length = moved->length < kDataSize ? moved->length : kDataSize;
        memcpy(data, moved->data, length);
        kind = moved->kind;
        ArgumentInfo* rest = moved->Next();
        moved->link.next = nullptr;
        if (rest != nullptr)
            rest->link.prev = nullptr;
        delete moved;
        moved = rest;
        if (moved == nullptr)
            return;
    }
    ArgumentInfo* last = Last();
    last->link.next = &moved->link;
    moved->link.prev = &last->link;
}

int ArgumentInfo::NoOfArgs() const
{
    // An empty head means no arguments, even when nodes follow it.
    if (length == 0)
        return 0;
    return EvLinkedListHowMany(const_cast<LL_HEADER*>(&link));
}

const char* sArgInfo(ArgumentInfo* arg, char* scratch)
{
    if (arg == nullptr) {
        if (scratch == nullptr)
            return "";
        scratch[0] = '\0';
        return scratch;
    }
    // Text is returned from the node's own buffer, valid only while the node lives; other kinds
    // are written to scratch, which must hold 32 bytes.
    if (arg->kind == 11)
        return arg->data;
    if (scratch == nullptr)
        return "";
    switch (arg->kind) {
    case 1:
        snprintf(scratch, 32, "%c", arg->data[0]);
        break;
    case 2:
        snprintf(scratch, 32, "0x%02x", static_cast<unsigned>(Value<unsigned char>(arg)));
        break;
    case 3:
        snprintf(scratch, 32, "%hd", Value<short>(arg));
        break;
    case 4:
        snprintf(scratch, 32, "%hu", Value<unsigned short>(arg));
        break;
    case 5:
        snprintf(scratch, 32, "%d", Value<int32_t>(arg));
        break;
    case 6:
        snprintf(scratch, 32, "%u", Value<uint32_t>(arg));
        break;
    case 7:
        // Kinds 7 and 8 hold four bytes, widened here for printing.
        snprintf(scratch, 32, "%ld", static_cast<long>(Value<int32_t>(arg)));
        break;
    case 8:
        snprintf(scratch, 32, "%lu", static_cast<unsigned long>(Value<uint32_t>(arg)));
        break;
    case 9:
    case 10:
        snprintf(scratch, 32, "%lld", static_cast<long long>(Value<int64_t>(arg)));
        break;
    case 12:
        snprintf(scratch, 32, "%s", "AwideString");
        break;
    case 13:
        snprintf(scratch, 32, "%s", "An XML string");
        break;
    default:
        snprintf(scratch, 32, "Unhandled type[%d]", static_cast<int>(arg->kind));
        break;
    }
    return scratch;
}
