/*
 * Keeps a doubly linked list whose head tracks both ends and a node count. Each mutator first
 * checks its arguments through CheckHead and then CheckNode, which go through Fail to log and
 * throw before any link is changed, and only then relinks. Adding or removing at either end
 * patches the neighbour's link, or the opposite end pointer when the list was or becomes empty, so
 * an empty list has both ends null. del_list walks the chain by saved next pointers and frees each
 * node as it goes.
 */
#include "scsi/st_list.h"

#include <string>

#include "foundation/KwException.h"
#include "scsi/st_debug.h"
#include "scsi/zelk_module_info.h"

namespace {

// The exceptions name this source by its bare name.
const char kSource[] = "st_list";

// Each failure has a log text for the debug log and a suffix that is appended to module in the
// thrown message; the head and tail empty-list paths use separate log texts.
const char kNullHeadLog[] = "Recived NULL linked list head";
const char kNullHeadMessage[] = ": headnode NULL Pointer";
const char kNullNodeLog[] = "Recived NULL linked list node";
const char kNullNodeMessage[] = ": linked list node NULL Pointer";
const char kEmptyLog[] = "Attempt to delete a node from empty list";
const char kEmptyTailLog[] = "Attemp to delete a node from empty list";
const char kEmptyMessage[] = ": Cannot delete node from empty list";

// Logs text to log (the process-wide transport log when none) and throws.
[[noreturn]] void Fail(st_debug* log, const char* function, const char* text, const char* suffix, int line)
{
    if (log == nullptr)
        log = st_debug::Instance();
    // The text is passed through a "%s" format, so any percent sign in it is printed literally.
    log->logError(function, "%s", text);
    // The exception carries the caller's function name and line, so the report points at the list
    // call that was misused rather than at Fail.
    throw KwException(function, module + suffix, kSource, line, -1);
}

// A null head has no log of its own: its line goes to the process-wide log every head points to.
void CheckHead(const linked_list_head* head, const char* function, int line)
{
    if (head == nullptr)
        Fail(nullptr, function, kNullHeadLog, kNullHeadMessage, line);
}

// This also checks the out pointer of the del_from_ functions. It reads head->debug, so it must
// run after CheckHead has rejected a null head.
void CheckNode(const linked_list_head* head, const void* node, const char* function, int line)
{
    if (node == nullptr)
        Fail(head->debug, function, kNullNodeLog, kNullNodeMessage, line);
}

}  // namespace

void init_linked_list_head(linked_list_head* head)
{
    if (head == nullptr)
        throw KwException("init_linked_list_head", module + kNullHeadMessage, kSource, __LINE__, -1);
    // Only the fields are set; nodes that were linked before are not visited.
    head->first = nullptr;
    head->last = nullptr;
    head->count = 0;
    head->high_water_mark = 0;
    head->debug = st_debug::Instance();
}

void add_at_head(linked_list_head* head, linked_list* node)
{
    CheckHead(head, "add_at_head", __LINE__);
    CheckNode(head, node, "add_at_head", __LINE__);
    node->prev = nullptr;
    node->next = head->first;
    // On an empty list the new node is also the tail: pushing A gives first = last = A, both links
    // of A null, and count 1.
    if (head->first != nullptr)
        head->first->prev = node;
    else
        head->last = node;
    head->first = node;
    ++head->count;
}

void add_at_tail(linked_list_head* head, linked_list* node)
{
    CheckHead(head, "add_at_tail", __LINE__);
    CheckNode(head, node, "add_at_tail", __LINE__);
    node->next = nullptr;
    node->prev = head->last;
    // Pushing B behind A sets A->next = B and B->prev = A; only an empty list has first set as
    // well.
    if (head->last != nullptr)
        head->last->next = node;
    else
        head->first = node;
    head->last = node;
    ++head->count;
}

void del_from_head(linked_list_head* head, linked_list** out)
{
    CheckHead(head, "del_from_head", __LINE__);
    CheckNode(head, out, "del_from_head", __LINE__);
    // Both the count and the end pointer are tested, so a zero count or a null first fails before
    // first is dereferenced.
    if (head->count == 0 || head->first == nullptr)
        Fail(head->debug, "del_from_head", kEmptyLog, kEmptyMessage, __LINE__);
    linked_list* node = head->first;
    head->first = node->next;
    // When the removed node was the only one, last is cleared too; otherwise it would keep
    // pointing at the detached node.
    if (head->first != nullptr)
        head->first->prev = nullptr;
    else
        head->last = nullptr;
    --head->count;
    *out = node;
}

void del_from_tail(linked_list_head* head, linked_list** out)
{
    CheckHead(head, "del_from_tail", __LINE__);
    CheckNode(head, out, "del_from_tail", __LINE__);
    if (head->count == 0 || head->last == nullptr)
        Fail(head->debug, "del_from_tail", kEmptyTailLog, kEmptyMessage, __LINE__);
    linked_list* node = head->last;
    head->last = node->prev;
    // Mirror of del_from_head: a sole node empties both ends.
    if (head->last != nullptr)
        head->last->next = nullptr;
    else
        head->first = nullptr;
    --head->count;
    *out = node;
}

void del_from_list(linked_list_head* head, linked_list* node)
{
    CheckHead(head, "del_from_list", __LINE__);
    CheckNode(head, node, "del_from_list", __LINE__);
    if (head->count == 0 || head->first == nullptr)
        Fail(head->debug, "del_from_list", kEmptyLog, kEmptyMessage, __LINE__);
    // The cases are sole node, first node, interior node and last node. The first-node test reads
    // node->prev, so the node's own links must be current.
    if (head->count == 1) {
        head->first = nullptr;
        head->last = nullptr;
    } else if (node->prev == nullptr) {
        head->first = node->next;
        head->first->prev = nullptr;
    } else if (node->next != nullptr) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
    } else {
        head->last = node->prev;
        head->last->next = nullptr;
    }
    --head->count;
}

void del_list(linked_list_head* head)
{
    if (head == nullptr)
        return;
    linked_list* node = head->first;
    while (node != nullptr) {
        linked_list* next = node->next;
        // data is released with delete[] to match new char[]; a null data is fine because delete[]
        // of null does nothing.
        delete[] node->data;
        delete node;
        node = next;
    }
    // The ends are reset after the walk so the head no longer points at freed nodes.
    head->first = nullptr;
    head->last = nullptr;
    head->count = 0;
}
