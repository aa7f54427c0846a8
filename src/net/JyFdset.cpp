/*
 * Wraps a kwfdset so that it initialises itself on first use with the process-wide maximum, and
 * frees its storage on destruction only if it was initialised. Copies reuse the existing storage
 * when it is large enough and otherwise rebuild it at the source's capacity. set and clr turn the
 * plain functions' -2 and -1 results into Win32 774 errors, while the other accessors drop any
 * initialisation error.
 */
#include "net/JyFdset.h"

#include "foundation/FXErrorUtil.h"

JyFdset::JyFdset() : m_set(), m_initialised(false)
{
}

JyFdset::JyFdset(const JyFdset& src) : m_set(), m_initialised(false)
{
    __copy(src);
}

JyFdset& JyFdset::operator=(const JyFdset& src)
{
    if (this != &src)
        __copy(src);
    return *this;
}

JyFdset::~JyFdset()
{
    if (m_initialised)
        kwfdset_free(&m_set);
}

CJyError JyFdset::init()
{
    // Freeing first drops any heap array left by growth. The flag stays false if the allocation
    // below fails, so the next use tries again.
    if (m_initialised) {
        kwfdset_free(&m_set);
        m_initialised = false;
    }
    if (kwfdset_alloc(kwfdset_maxsock_get(), &m_set) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 14, "Error allocating fdset");
    m_initialised = true;
    return CJyError();
}

CJyError JyFdset::EnsureInitialised()
{
    if (m_initialised)
        return CJyError();
    return init();
}

int JyFdset::__copy(const JyFdset& src)
{
    // The source is only read; the plain functions take their sets by non-const pointer.
    kwfdset* from = const_cast<kwfdset*>(&src.m_set);
    if (m_initialised) {
        // Storage is kept only when it can already hold src's capacity (an inline 8192 set
        // receiving a grown 16384 set cannot). Otherwise it is freed and remade below with src's
        // capacity as its maximum.
        if (src.m_initialised && m_set.capacity >= src.m_set.capacity)
            return kwfdset_copy_fdset(&m_set, from);
        kwfdset_free(&m_set);
        m_initialised = false;
    }
    // An uninitialised source leaves this set uninitialised too, to be initialised on its next
    // use.
    if (!src.m_initialised)
        return 0;
    int result = kwfdset_alloc(static_cast<int>(src.m_set.capacity), &m_set);
    if (result != 0)
        return result;
    m_initialised = true;
    return kwfdset_copy_fdset(&m_set, from);
}

void JyFdset::zero()
{
    // The init error is dropped here. kwfdset_zero ignores a set without storage.
    EnsureInitialised();
    kwfdset_zero(&m_set);
}

CJyError JyFdset::set(KWSOCKET fd)
{
    CJyError err = EnsureInitialised();
    if (err.IsError())
        return err.Push(FXLOC);
    switch (kwfdset_set(fd, &m_set)) {
    case -2:
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad fdset pointer passed to 'set' routine");
    case -1:
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Specified fd set is already full; Set size of %u",
                                       m_set.capacity);
    default:
        return CJyError();
    }
}

CJyError JyFdset::clr(KWSOCKET fd)
{
    CJyError err = EnsureInitialised();
    if (err.IsError())
        return err.Push(FXLOC);
    switch (kwfdset_clr(fd, &m_set)) {
    case -2:
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad fdset pointer passed to 'clr' routine");
    case -1:
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Specified fd is out of bounds of this fd set; Set size of %u",
                                       m_set.capacity);
    default:
        return CJyError();
    }
}

int JyFdset::is_set(KWSOCKET fd)
{
    EnsureInitialised();
    return kwfdset_isset(fd, &m_set);
}

fd_set* JyFdset::get_fdsetp()
{
    EnsureInitialised();
    return kwfdset_get_fdsetp(&m_set);
}

int JyFdset::get_maxfd()
{
    EnsureInitialised();
    return kwfdset_get_maxfd(&m_set);
}

void JyFdset::maxsock_set(int n)
{
    kwfdset_maxsock_set(n);
}

int JyFdset::maxsock_get()
{
    return kwfdset_maxsock_get();
}
