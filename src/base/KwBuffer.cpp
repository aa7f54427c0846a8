/*
 * Allocates, regrows and frees KwBuffer's storage, rounding every allocation up to a multiple of 8
 * bytes.
 */
#include "base/KwBuffer.h"

#include <cstddef>
#include <cstring>

#include "foundation/KwException.h"

namespace {

const char* const kNegative = "Allocation size can't be negative";

char* Allocate(int size)
{
    // Rounds up to the next multiple of 8: 13 gives 16, and 16 stays 16.
    size_t rounded = (static_cast<size_t>(size) + 7U) & ~static_cast<size_t>(7U);
    return new char[rounded];
}

}  // namespace

KwBuffer::KwBuffer(int initial) : buf(nullptr), size(0)
{
    if (initial < 0)
        KW_THROW("KwBuffer", kNegative);
    if (initial == 0)
        return;
    buf = Allocate(initial);
    size = initial;
}

KwBuffer::~KwBuffer()
{
    delete[] buf;
}

void KwBuffer::resize(int newSize)
{
    if (newSize < 0)
        KW_THROW("KwBuffer::resize", kNegative);
    if (newSize == 0) {
        delete[] buf;
        buf = nullptr;
        size = 0;
        return;
    }
    // The new block is allocated before the old one is freed, so a throwing allocation leaves buf
    // and size as they were.
    char* storage = Allocate(newSize);
    if (buf != nullptr)
        memcpy(storage, buf, static_cast<size_t>(size < newSize ? size : newSize));
    delete[] buf;
    buf = storage;
    size = newSize;
}
