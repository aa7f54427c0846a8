/*
 * Keeps intrusive doubly linked lists whose records begin with an LL_HEADER, and wraps malloc and
 * free for the event library. Inserting links a record at the head, at the tail or after another
 * record without checking where it came from. Deleting first walks the list to confirm the record
 * belongs to it, then unlinks and frees it. Counting, index and membership queries all walk
 * forward from the first record.
 */
#include "events/EvLinkedList.h"

#include <cstdlib>

bool EvLinkedListInsert(LL_HEADER** list, LL_HEADER* rec)
{
    if (list == nullptr || rec == nullptr)
        return false;
    // Any old links of rec are overwritten, so a record still in a list has to be taken out of it
    // first or that list loses its links to rec.
    rec->prev = nullptr;
    rec->next = *list;
    if (*list != nullptr)
        (*list)->prev = rec;
    *list = rec;
    return true;
}

bool EvLinkedListAppend(LL_HEADER** list, LL_HEADER* rec)
{
    if (list == nullptr || rec == nullptr)
        return false;
    rec->next = nullptr;
    if (*list == nullptr) {
        rec->prev = nullptr;
        *list = rec;
        return true;
    }
    LL_HEADER* last = *list;
    // Appending walks the whole list each time, so building a list of n records this way costs
    // about n squared steps.
    while (last->next != nullptr)
        last = last->next;
    last->next = rec;
    rec->prev = last;
    return true;
}

bool EvLinkedListInsertAfter(LL_HEADER* at, LL_HEADER* rec)
{
    if (at == nullptr || rec == nullptr)
        return false;
    rec->prev = at;
    rec->next = at->next;
    if (at->next != nullptr)
        at->next->prev = rec;
    at->next = rec;
    return true;
}

bool EvLinkedListDelete(LL_HEADER** list, LL_HEADER* rec)
{
    // The membership walk makes every delete linear, and a record of another list is refused
    // instead of being unlinked from the wrong head.
    if (list == nullptr || rec == nullptr || !EvLinkedListIsValid(*list, rec))
        return false;
    if (rec->prev != nullptr)
        rec->prev->next = rec->next;
    if (rec->next != nullptr)
        rec->next->prev = rec->prev;
    // Only the head pointer needs moving here; the neighbours were already relinked above.
    if (*list == rec)
        *list = rec->next;
    myFree(rec);
    return true;
}

bool EvLinkedListDeleteAll(LL_HEADER** list)
{
    if (list == nullptr)
        return true;
    LL_HEADER* rec = *list;
    while (rec != nullptr) {
        // next is read before the free, because the record's memory may not be touched afterwards.
        LL_HEADER* next = rec->next;
        myFree(rec);
        rec = next;
    }
    *list = nullptr;
    return true;
}

int EvLinkedListHowMany(LL_HEADER* first)
{
    int count = 0;
    for (LL_HEADER* rec = first; rec != nullptr; rec = rec->next)
        ++count;
    return count;
}

bool EvLinkedListIsValid(LL_HEADER* first, LL_HEADER* rec)
{
    return EvLinkedListIndexOf(first, rec) >= 0;
}

int EvLinkedListIndexOf(LL_HEADER* first, LL_HEADER* rec)
{
    if (rec == nullptr)
        return -1;
    int index = 0;
    for (LL_HEADER* at = first; at != nullptr; at = at->next, ++index) {
        if (at == rec)
            return index;
    }
    return -1;
}

LL_HEADER* EvLinkedListAtIndex(LL_HEADER* first, long i)
{
    if (i < 0)
        return nullptr;
    LL_HEADER* rec = first;
    // For i = 2 the loop follows next twice; on a list of two records the second step reaches
    // null, which is returned.
    for (; rec != nullptr && i > 0; --i)
        rec = rec->next;
    return rec;
}

void* myMalloc(unsigned size)
{
    // malloc(0) may legitimately give null; one byte keeps "never null" true.
    void* p = std::malloc(size == 0 ? 1 : size);
    // Aborting instead of returning null lets callers use the result without checking it.
    if (p == nullptr)
        std::abort();
    return p;
}

void myFree(void* p)
{
    std::free(p);
}
