/*
 * Allocates, frees and describes the two parts' blocks; release clears a part's description even
 * when the block is lent and not freed.
 */
#include "session/kwnTransportData.h"

#include <new>

void kwnTransportPart::release()
{
    if (owned)
        delete[] block;
    block = nullptr;
    capacity = 0;
    validLength = 0;
}

bool kwnTransportPart::reserve(uint32_t size)
{
    if (block != nullptr && capacity >= size)
        return true;
    release();
    // Size 0 still gets one byte, leaving capacity 0.
    block = new (std::nothrow) char[size > 0 ? size : 1];
    if (block == nullptr)
        return false;
    capacity = size;
    return true;
}

kwnTransportData::kwnTransportData(bool headerOwned, bool dataOwned)
{
    header.owned = headerOwned;
    data.owned = dataOwned;
}

kwnTransportData::~kwnTransportData()
{
    data.release();
    header.release();
}
