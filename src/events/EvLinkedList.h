#pragma once
// The intrusive doubly linked lists of the event library, and its memory helpers.
//
// A record kept in a list begins with an LL_HEADER. A list is a pointer to its first record (null
// when empty); the first record's prev and the last record's next are null. Records are allocated
// with myMalloc (or malloc) and freed with myFree by the operations that delete them. Nothing here
// locks: a list belongs to its owner.

struct LL_HEADER {
    LL_HEADER* next;
    LL_HEADER* prev;
};

// rec becomes the first record of *list. False only for a null list or record.
bool EvLinkedListInsert(LL_HEADER** list, LL_HEADER* rec);
// rec becomes the last record of *list (the list is walked to its end). False only for a null
// list or record.
bool EvLinkedListAppend(LL_HEADER** list, LL_HEADER* rec);
// rec follows at. False only for a null argument.
bool EvLinkedListInsertAfter(LL_HEADER* at, LL_HEADER* rec);
// Unlinks rec from *list and frees it (myFree); *list moves on to the next record when rec was
// the first. False, with nothing unlinked or freed, when rec is not in the list.
bool EvLinkedListDelete(LL_HEADER** list, LL_HEADER* rec);
// Frees every record of *list and sets *list to null. True (also for a null list).
bool EvLinkedListDeleteAll(LL_HEADER** list);
// The number of records from first on.
int EvLinkedListHowMany(LL_HEADER* first);
// True when rec is one of the records from first on.
bool EvLinkedListIsValid(LL_HEADER* first, LL_HEADER* rec);
// The position of rec from first (0 for first itself), -1 when rec is not in the list.
int EvLinkedListIndexOf(LL_HEADER* first, LL_HEADER* rec);
// The record at position i from first, null past the end or for a negative i.
LL_HEADER* EvLinkedListAtIndex(LL_HEADER* first, long i);

// size bytes of memory, to be released with myFree. Aborts the process when memory is exhausted,
// so the result is never null.
void* myMalloc(unsigned size);
// Frees memory of myMalloc or malloc; null is ignored.
void myFree(void* p);
