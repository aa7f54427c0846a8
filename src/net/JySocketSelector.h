#pragma once
#include <sys/time.h>

#include <set>

#include "foundation/CJyError.h"
#include "net/JyFdset.h"
#include "net/JySocket.h"

// Socket objects ordered by descriptor: one descriptor at most once.
typedef std::set<CJySocket> JySocketSet;

// Waits for readiness on several sockets at once. Sockets registered for reading, writing and
// exceptional conditions stay registered across calls of Select; each Select works on fresh copies
// of the registered descriptor sets, and the Get...Selected operations then tell which registered
// sockets were ready. The selector keeps copies of the socket objects: a socket closed elsewhere
// stays registered, with its stale descriptor, until it is cleared. One thread at a time.
class CJySocketSelector {
public:
    CJySocketSelector();
    ~CJySocketSelector();

    // Register a socket; an object without a descriptor, or one the descriptor set cannot take,
    // changes nothing, and nothing is reported.
    void SetReadSocket(const CJySocket& socket);
    void SetWriteSocket(const CJySocket& socket);
    void SetExceptionSocket(const CJySocket& socket);

    // Unregister every socket with that descriptor.
    void ClearReadSocket(const CJySocket& socket);
    void ClearWriteSocket(const CJySocket& socket);
    void ClearExceptionSocket(const CJySocket& socket);
    void ClearAllReadSockets();
    void ClearAllWriteSockets();
    void ClearAllExceptionSockets();
    void ClearAll();

    // One wait of at most timeout (null: no limit) on the registered sockets; an interrupted wait
    // is not repeated. *timedOut (when given) := no socket was ready. A failed wait gives the
    // errno-family error of the system's errno (4 when interrupted).
    CJyError Select(const timeval* timeout, bool* timedOut);

    // The registered sockets of a category that the last Select found ready.
    JySocketSet GetReadSelected();
    JySocketSet GetWriteSelected();
    JySocketSet GetExceptionSelected();

    // Test seam: the highest registered descriptor as Select last used or recomputed it.
    int HighestDescriptorForTesting() const { return m_highest; }

private:
    // Registers socket in one category: Win32 10038 "Invalid socket" without a descriptor; the
    // error of JyFdset::set, with this location, when the descriptor does not fit.
    CJyError SetSocket(JySocketSet& set, JyFdset& registered, const CJySocket& socket);
    void ClearSocket(JySocketSet& set, JyFdset& registered, const CJySocket& socket);
    void ClearCategory(JySocketSet& set, JyFdset& registered, JyFdset& result);
    static JySocketSet Selected(const JySocketSet& set, JyFdset& result);
    // The largest descriptor of the three socket sets, 0 when all are empty.
    int LargestRegistered() const;

    JySocketSet m_readSockets;
    JySocketSet m_writeSockets;
    JySocketSet m_exceptionSockets;
    JyFdset m_readResult;
    JyFdset m_writeResult;
    JyFdset m_exceptionResult;
    JyFdset m_readRegistered;
    JyFdset m_writeRegistered;
    JyFdset m_exceptionRegistered;
    int m_highest;
    bool m_highestIsCurrent;
};
