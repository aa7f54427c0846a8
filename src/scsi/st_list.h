#pragma once
// The plain doubly linked list on which the transport's write queues keep their buffers.
//
// The list functions take no lock (the queue that owns a list holds its own) and allocate
// nothing. Misuse - a null head, a null node or out pointer, taking from an empty list - writes
// an error line to the transport log and throws a KwException whose message is `module`
// followed by the reason; the list is then left as it was. The checks run in that order.
#include <cstdint>

class st_debug;

// One node. The list functions never touch the payload or the two user words, except that
// del_list releases the payload.
struct linked_list {
    linked_list* prev;
    linked_list* next;
    // A buffer allocated with new char[], owned by the node while it is in a list that
    // del_list releases.
    char* data;
    // Free for the list's user (the write queues keep a buffer's LBA and byte count here).
    uint32_t user_word1;
    uint32_t user_word2;
};

struct linked_list_head {
    linked_list* first;
    linked_list* last;
    uint32_t count;
    // The longest the list has been; kept by the list's users, never by the list functions.
    uint32_t high_water_mark;
    // Where misuse is reported.
    st_debug* debug;
};

// Empties the head (count and high-water mark 0) and points it at the process-wide transport log.
// A null head throws without a log line.
void init_linked_list_head(linked_list_head* head);
void add_at_head(linked_list_head* head, linked_list* node);
void add_at_tail(linked_list_head* head, linked_list* node);
// Unlink the node at that end into *out. The removed node's own links are left as they were.
void del_from_head(linked_list_head* head, linked_list** out);
void del_from_tail(linked_list_head* head, linked_list** out);
// Unlinks node, which must belong to this list: that is not checked. With one node in the list
// the list is emptied whatever node is given. The node's own links are left as they were.
void del_from_list(linked_list_head* head, linked_list* node);
// Deletes every node and its payload, from the first, and empties the list; the high-water mark
// stays. A null head does nothing.
void del_list(linked_list_head* head);
