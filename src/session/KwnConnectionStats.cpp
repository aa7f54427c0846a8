/*
 * Keeps per-session message counts in two lists, one for XDR and one for every other format, and
 * turns them into one debug line. AddNewMessage holds the lock while it finds the (format, type)
 * entry with LookupMsg and raises its sent or received count, or appends a new entry with that
 * count at 1; either way it stamps lastSend or lastReceive. LogStatistics builds the list text
 * under the same lock.
 */
#include "session/KwnConnectionStats.h"

#include <cstdio>
#include <cstring>

#include "base/KwThreadSafeLibc.h"
#include "log/EvDebug.h"
#include "session/KwnClock.h"

// All three times start equal, so before the first message both last-activity times equal the
// start.
KwnConnectionStats::KwnConnectionStats(long start)
    : startTime(static_cast<time_t>(start)),
      lastSend(static_cast<time_t>(start)),
      lastReceive(static_cast<time_t>(start)),
      m_lock(new KwCriticalSectionH)
{
}

KwnConnectionStats::~KwnConnectionStats()
{
    delete m_lock;
}

// Takes no lock of its own; AddNewMessage calls it while holding m_lock. With duplicate types the
// first entry wins.
KwnMsg* KwnConnectionStats::LookupMsg(CKwNetwork::DataFormatType_e format, unsigned long type)
{
    std::vector<KwnMsg>* list = nullptr;
    if (format == CKwNetwork::DATA_FORMAT_XDR)
        list = &xdrMessages;
    else if (format == CKwNetwork::DATA_FORMAT_XML)
        list = &xmlMessages;
    if (list == nullptr)
        return nullptr;
    for (KwnMsg& entry : *list) {
        if (entry.type == static_cast<uint32_t>(type))
            return &entry;
    }
    return nullptr;
}

void KwnConnectionStats::AddNewMessage(CKwNetwork::DataFormatType_e format, unsigned long type, const char* name,
                                       Operation_e op)
{
    KwCriticalSectionHold hold(m_lock);
    const time_t now = static_cast<time_t>(KwnNow());
    KwnMsg* entry = LookupMsg(format, type);
    if (entry != nullptr) {
        // An op other than receive or send finds the entry but changes nothing.
        if (op == KWN_OP_RECEIVE) {
            ++entry->received;
            lastReceive = now;
        } else if (op == KWN_OP_SEND) {
            ++entry->sent;
            lastSend = now;
        }
        return;
    }
    // A null name is stored as empty; the name is kept only from the call that creates the pair's
    // entry.
    KwnMsg added{static_cast<uint32_t>(type), 0, 0, name != nullptr ? name : ""};
    if (op == KWN_OP_RECEIVE) {
        added.received = 1;
        lastReceive = now;
    } else if (op == KWN_OP_SEND) {
        added.sent = 1;
        lastSend = now;
    }
    if (format == CKwNetwork::DATA_FORMAT_XDR)
        xdrMessages.push_back(added);
    else
        xmlMessages.push_back(added);
}

void KwnConnectionStats::LogStatistics(const std::string& connection)
{
    std::string list;
    {
        KwCriticalSectionHold hold(m_lock);
        char counts[64];
        // Each entry adds "type:name(Ssent/Rreceived),", e.g. type 7 named Ping, sent 2, received
        // 3 gives "7:Ping(S2/R3),"; the last entry keeps its comma.
        auto append = [&list, &counts](const KwnMsg& entry, const char* name) {
            snprintf(counts, sizeof(counts), "%lu:", static_cast<unsigned long>(entry.type));
            list += counts;
            list += name;
            snprintf(counts, sizeof(counts), "(S%d/R%d),", static_cast<int>(entry.sent),
                     static_cast<int>(entry.received));
            list += counts;
        };
        // XDR entries take their name from the type through KWN_PRIM_STRING; the other list uses
        // the stored name.
        for (const KwnMsg& entry : xdrMessages)
            append(entry, KWN_PRIM_STRING(entry.type));
        for (const KwnMsg& entry : xmlMessages)
            append(entry, entry.name.c_str());
    }
    // The lock is released before the time is formatted and the line written, so counting threads
    // wait only while the list text is built.
    char started[128] = "";
    const time_t start = startTime;
    KW_ctime(&start, started);
    // The time text ends in a newline, which would cut the summary into two log lines.
    started[strcspn(started, "\n")] = '\0';
    EvDebug log;
    log.Debug(__FUNCTION__, "Connected on [%s][%s], Messages [%s]", started, connection.c_str(), list.c_str());
}
