#pragma once
// The receiving machine of a copy-files list, built on our own accepting side and listening on a
// port the system chooses, which a mangled host name carries as the host's daemon port: each
// connection gives up the daemon message, is answered with ReplyAttach, receives the typed
// announcement (recorded whole) and answers it with bResp 1, or 0 by switch. With consent it
// receives one file per announced entry through the file-transfer negotiation's receiving side;
// by switch the n-th file's transfer fails (its data phase is pointed at a folder that cannot
// be made), and the peer then waits for the disconnect. It serves the client's disconnect.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "peers/session/SessionPeer.h"

namespace copyfilespeer {

// One entry of the announcement's list.
struct Entry {
    int64_t timeOut = 0;
    std::string fileName;
    std::string fullPath;
};

// The announcement as it arrived.
struct Announcement {
    uint32_t tag = 0;
    std::vector<Entry> entries;
    std::string clientName;
    std::string libKey;
    std::string modKey;
    // Empty when not sent: this family's encoding writes every field, so an unset one arrives
    // empty.
    std::string encKey;
    std::string userName;
    std::string password;
};

// One file the peer was offered, with the outcome of its receiving side (empty: stored).
struct Received {
    std::string fileName;
    std::string path;
    std::string error;
};

struct Options {
    // The answer to the announcement.
    bool consent = true;
    // The 1-based number of the file whose transfer fails; 0 fails none.
    int failFile = 0;
    // The client name the receiving side stores files for.
    std::string clientName = "client1";
};

class CopyFilesPeer {
public:
    explicit CopyFilesPeer(Options options);
    ~CopyFilesPeer();
    CopyFilesPeer(const CopyFilesPeer&) = delete;
    CopyFilesPeer& operator=(const CopyFilesPeer&) = delete;

    // Listens and serves on a thread of the calling process.
    CJyError Start();
    void Stop();
    // The port bound; a mangled host name carries it as the daemon's.
    uint32_t Port() const;
    // Waits (bounded) until count connections have ended; their records (see SessionPeer).
    std::vector<sessionpeer::Accepted> WaitForConnections(size_t count);
    std::vector<Announcement> Announcements();
    std::vector<Received> Files();

private:
    struct Shared {
        std::mutex mutex;
        std::vector<Announcement> announcements;
        std::vector<Received> files;
    };
    Options m_options;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<sessionpeer::SessionPeer> m_peer;
};

}  // namespace copyfilespeer
