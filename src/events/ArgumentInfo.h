#pragma once
// The typed arguments of one event or message text: an ordered chain of fixed-size nodes, each
// holding one argument's kind and a copy of its bytes, so that the caller's data need not outlive
// the push.
//
// The first node is the list itself and is owned by whoever holds the list; every further node is
// allocated with new and owned by the node before it, so destroying a node destroys the rest of
// its chain. A list is used by one thread at a time.
#include <cstdint>

#include "events/EvLinkedList.h"

// Argument kinds (the same codes as the placeholder types of the message texts) and the bytes
// kept of each: 1 char and 2 unsigned char (1 byte), 3 short and 4 unsigned short (2), 5 int,
// 6 unsigned int, 7 long and 8 unsigned long (4), 9 long long and 10 unsigned long long (8),
// 11 NUL-terminated UTF-8 text (the text and its NUL, at most 1,022 characters and the NUL),
// 12 wide-character text and 13 XML text (their first 4 bytes only), any other kind 4 bytes.
// Integers are kept in the byte order the caller supplies.
class ArgumentInfo {
public:
    // The size of each node's data area.
    static constexpr uint32_t kDataSize = 1024;
    // The longest text (kind 11) kept, without its NUL.
    static constexpr uint32_t kTextMax = 1022;

    // The chain: next node, and the link of the node before (both null for a lone node). It is
    // the first field, so the event library's list operations take a node for a record.
    LL_HEADER link;
    // Copy of the argument.
    char data[kDataSize];
    // Argument kind (above).
    int32_t kind;
    // Bytes of data in use; 0 marks an empty list (only the first node can be empty).
    uint32_t length;

    // An empty list.
    ArgumentInfo();
    // An empty list, then a deep copy of other (a null pointer gives an empty list).
    explicit ArgumentInfo(const ArgumentInfo* other);
    ArgumentInfo(const ArgumentInfo& other);
    // Deep copy after Clear.
    ArgumentInfo& operator=(const ArgumentInfo& other);
    // Clear, then the predecessor (if any) no longer links to this node.
    ~ArgumentInfo();

    // Clears the links and length; kind is left as it is.
    void InitObject();
    // kind and length 0; the rest of the chain is destroyed. True.
    bool Clear();
    // Deep copy of other's chain after Clear: nothing more when other is null or empty. The copy
    // stops at a node whose length is 0 or above the data area.
    void CopyArguments(const ArgumentInfo* other);
    // Stores one argument in this node, as the kind says (above). A null data pointer is ignored.
    void SetData(const void* data, int kind);
    // A new node holding the argument, linked after the last node. A null data pointer is ignored.
    void AppendData(const void* data, int kind);
    // Ignored for a null pointer; fills this node when the list is empty, otherwise appends.
    void AddArgument(const void* data, int kind);
    // Hands the whole list other over to the end of this one and sets other to null; its nodes
    // (other itself included, which must have been made with new) now belong to this list. When
    // this list is empty, other's first argument moves into this node. An empty other is
    // destroyed. Nothing for a null other or this list itself.
    void MoveToEnd(ArgumentInfo*& other);
    // 0 for an empty list, else the number of nodes.
    int NoOfArgs() const;

    // The next node, null at the end.
    ArgumentInfo* Next() const { return reinterpret_cast<ArgumentInfo*>(link.next); }

private:
    ArgumentInfo* Last();
};

// The argument of one node as printable text for log lines: the text itself for kind 11,
// otherwise formatted into scratch (32 bytes suffice): kind 1 the character, 2 "0x%02x", 3 "%hd",
// 4 "%hu", 5 "%d", 6 "%u", 7 "%ld", 8 "%lu", 9 and 10 "%lld" (both signed), 12 "AwideString",
// 13 "An XML string", any other "Unhandled type[<kind>]". A null node gives an empty text.
const char* sArgInfo(ArgumentInfo* arg, char* scratch);
