#pragma once
// Per-session message counts by data format and message type, written as one summary line when
// the session ends (while statistics are collected) or when the owner asks. One lock guards the
// entries, so two threads counting on one session neither lose counts nor make two entries for
// one pair.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/KwSync.h"
#include "session/KwNetwork.h"

struct KwnMsg {
    uint32_t type;
    uint32_t sent;
    uint32_t received;
    // The name the first counting call gave; empty when it gave none.
    std::string name;
};

class KwnConnectionStats {
public:
    // start: the session's construction time, also the first times of last send and receive.
    explicit KwnConnectionStats(long start);
    ~KwnConnectionStats();
    KwnConnectionStats(const KwnConnectionStats&) = delete;
    KwnConnectionStats& operator=(const KwnConnectionStats&) = delete;

    // The first entry of type in the format's list (1 XDR, 2 typed); none for another format.
    KwnMsg* LookupMsg(CKwNetwork::DataFormatType_e format, unsigned long type);
    // Counts one message sent (op 0) or received (op 1). A new (format, type) pair is appended
    // to the XDR list for format 1 and to the typed list for any other format.
    void AddNewMessage(CKwNetwork::DataFormatType_e format, unsigned long type, const char* name, Operation_e op);
    // Writes "Connected on [<start>][<connection>], Messages [<list>]" at level 0 of the process's
    // default debug log.
    void LogStatistics(const std::string& connection);

    std::vector<KwnMsg> xdrMessages;
    std::vector<KwnMsg> xmlMessages;
    time_t startTime;
    time_t lastSend;
    time_t lastReceive;

private:
    KwCriticalSectionH* m_lock;
};
