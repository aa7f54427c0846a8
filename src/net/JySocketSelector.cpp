/*
 * Each of reading, writing and exceptional conditions has three parts: a set of socket copies, a
 * registered descriptor bit set, and a result bit set. Select refills the result set from the
 * registered one and hands it to select(), and the Get...Selected calls filter the socket copies
 * through those results, so they reflect only the latest Select. m_highest only rises on
 * registration and is recomputed lazily by Select after any clear.
 */
#include "net/JySocketSelector.h"

#include <sys/select.h>

#include <cerrno>

#include "foundation/FXErrorUtil.h"

// ClearAll zeroes all six bit sets and leaves the highest descriptor at 0, marked current.
CJySocketSelector::CJySocketSelector() : m_highest(0), m_highestIsCurrent(true)
{
    ClearAll();
}

CJySocketSelector::~CJySocketSelector()
{
    ClearAll();
}

CJyError CJySocketSelector::SetSocket(JySocketSet& set, JyFdset& registered, const CJySocket& socket)
{
    KWSOCKET fd = socket.GetDescriptor();
    if (fd == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 10038, "Invalid socket");
    CJyError err = registered.set(fd);
    if (err.IsError())
        return err.Push(FXLOC);
    // A socket with this descriptor that is there already stays.
    set.insert(socket);
    // Registration can only raise the highest descriptor, so it is updated here directly; clearing
    // marks it stale instead of rescanning.
    if (fd > m_highest)
        m_highest = fd;
    return CJyError();
}

void CJySocketSelector::SetReadSocket(const CJySocket& socket)
{
    SetSocket(m_readSockets, m_readRegistered, socket);
}

void CJySocketSelector::SetWriteSocket(const CJySocket& socket)
{
    SetSocket(m_writeSockets, m_writeRegistered, socket);
}

void CJySocketSelector::SetExceptionSocket(const CJySocket& socket)
{
    SetSocket(m_exceptionSockets, m_exceptionRegistered, socket);
}

void CJySocketSelector::ClearSocket(JySocketSet& set, JyFdset& registered, const CJySocket& socket)
{
    KWSOCKET fd = socket.GetDescriptor();
    for (JySocketSet::iterator it = set.begin(); it != set.end();) {
        if (it->GetDescriptor() == fd)
            it = set.erase(it);
        else
            ++it;
    }
    // A descriptor outside the set was never registered: nothing to report.
    registered.clr(fd);
    // The cleared descriptor may have been the highest; Select recomputes it from the socket sets
    // before its next wait.
    m_highestIsCurrent = false;
}

void CJySocketSelector::ClearReadSocket(const CJySocket& socket)
{
    ClearSocket(m_readSockets, m_readRegistered, socket);
}

void CJySocketSelector::ClearWriteSocket(const CJySocket& socket)
{
    ClearSocket(m_writeSockets, m_writeRegistered, socket);
}

void CJySocketSelector::ClearExceptionSocket(const CJySocket& socket)
{
    ClearSocket(m_exceptionSockets, m_exceptionRegistered, socket);
}

void CJySocketSelector::ClearCategory(JySocketSet& set, JyFdset& registered, JyFdset& result)
{
    // The result set is zeroed too, so a Get...Selected call after clearing finds nothing in this
    // category until the next Select.
    result.zero();
    registered.zero();
    set.clear();
    m_highestIsCurrent = false;
}

void CJySocketSelector::ClearAllReadSockets()
{
    ClearCategory(m_readSockets, m_readRegistered, m_readResult);
}

void CJySocketSelector::ClearAllWriteSockets()
{
    ClearCategory(m_writeSockets, m_writeRegistered, m_writeResult);
}

void CJySocketSelector::ClearAllExceptionSockets()
{
    ClearCategory(m_exceptionSockets, m_exceptionRegistered, m_exceptionResult);
}

void CJySocketSelector::ClearAll()
{
    ClearAllReadSockets();
    ClearAllWriteSockets();
    ClearAllExceptionSockets();
    m_highest = 0;
    m_highestIsCurrent = true;
}

int CJySocketSelector::LargestRegistered() const
{
    int largest = 0;
    // For read sockets {3, 9} and write sockets {5}, the last elements are 9 and 5, so 9 is
    // returned and Select passes 10 to select().
    for (const JySocketSet* set : {&m_readSockets, &m_writeSockets, &m_exceptionSockets}) {
        // Ordered by descriptor: the last one is the largest.
        if (!set->empty() && set->rbegin()->GetDescriptor() > largest)
            largest = set->rbegin()->GetDescriptor();
    }
    return largest;
}

CJyError CJySocketSelector::Select(const timeval* timeout, bool* timedOut)
{
    // select() overwrites its sets with the ready descriptors, so it works on copies and the
    // registered sets survive for the next call.
    m_readResult = m_readRegistered;
    m_writeResult = m_writeRegistered;
    m_exceptionResult = m_exceptionRegistered;
    if (!m_highestIsCurrent) {
        m_highest = LargestRegistered();
        m_highestIsCurrent = true;
    }
    // select may change the time-out record; the caller's stays as it was.
    timeval wait;
    timeval* waitFor = nullptr;
    if (timeout != nullptr) {
        wait = *timeout;
        waitFor = &wait;
    }
    int ready = select(m_highest + 1, m_readResult.get_fdsetp(), m_writeResult.get_fdsetp(),
                       m_exceptionResult.get_fdsetp(), waitFor);
    if (ready < 0 && errno != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno);
    // A count of 0, the time-out case, sets *timedOut to true; any positive count sets it to
    // false.
    if (timedOut != nullptr)
        *timedOut = ready <= 0;
    return CJyError();
}

JySocketSet CJySocketSelector::Selected(const JySocketSet& set, JyFdset& result)
{
    JySocketSet selected;
    for (const CJySocket& socket : set) {
        // Only sockets registered in this category are reported, each as the stored copy with its
        // stored address.
        if (result.is_set(socket.GetDescriptor()) != 0)
            selected.insert(socket);
    }
    return selected;
}

JySocketSet CJySocketSelector::GetReadSelected()
{
    return Selected(m_readSockets, m_readResult);
}

JySocketSet CJySocketSelector::GetWriteSelected()
{
    return Selected(m_writeSockets, m_writeResult);
}

JySocketSet CJySocketSelector::GetExceptionSelected()
{
    return Selected(m_exceptionSockets, m_exceptionResult);
}
