/*
 * Keeps a list of addresses with a reason, a failure count and the time of the last failure.
 * Adding an address raises its count up to the grace limit, and it counts as blacklisted once the
 * count reaches that limit. Lookups age the entry first: each expiration period that has fully
 * passed removes one failure, and the entry is erased when none would be left. GetFirst and
 * GetNext walk the list with the shared cursor m_position, which a lookup's erase moves forward. A
 * file load resolves each line and adds every address found.
 */
#include "net/JyIPAddrBlacklist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/FXErrorUtil.h"

namespace {

const int kLineBufferSize = 1024;

// Test hook for the clock; when it is null, time() is used.
time_t (*s_clock)() = nullptr;

time_t Now()
{
    return s_clock != nullptr ? s_clock() : time(nullptr);
}

// Releases the line buffer and closes the file of a blacklist load on every path.
struct LoadResources {
    FILE* file = nullptr;
    char* line = nullptr;

    ~LoadResources()
    {
        free(line);
        if (file != nullptr)
            fclose(file);
    }
};

}  // namespace

void CJyIPAddrBlacklist_SetClockForTesting(time_t (*now)())
{
    s_clock = now;
}

// The cursor starts at the end, so GetNext before any GetFirst reports the end of the list. With a
// grace of 1, a single add blacklists an address.
CJyIPAddrBlacklist::CJyIPAddrBlacklist() : m_expirationTime(0), m_graceAttempts(1), m_position(m_entries.end())
{
}

CJyIPAddrBlacklist::~CJyIPAddrBlacklist()
{
    m_entries.clear();
}

void CJyIPAddrBlacklist::SetExpirationTime(int seconds)
{
    m_expirationTime = seconds;
}

void CJyIPAddrBlacklist::SetGraceAttempts(unsigned n)
{
    m_graceAttempts = n;
}

CJyError CJyIPAddrBlacklist::AddAddressToBlacklist(const CJyIPAddr& addr, const CJyString& reason)
{
    time_t now = Now();
    bool matched = false;
    for (CJyIPAddrBlacklistNode& node : m_entries) {
        if (!(node.address == addr))
            continue;
        node.time = now;
        uint32_t raised = node.attempts + 1;
        // The count is capped at the grace limit, for example grace 3: 2 becomes 3, and 3 stays 3.
        // The cap keeps aging from having to work off surplus failures.
        node.attempts = raised < m_graceAttempts ? raised : m_graceAttempts;
        matched = true;
    }
    if (matched)
        return CJyError();

    CJyIPAddrBlacklistNode node;
    node.address = addr;
    node.reason = reason;
    // A new entry starts at 1 whatever the grace is, so a grace of 0 or 1 blacklists it at once.
    node.attempts = 1;
    node.time = now;
    m_entries.push_back(node);
    return CJyError();
}

CJyError CJyIPAddrBlacklist::AddAddressToBlacklist(const CJyIPAddr& addr)
{
    return AddAddressToBlacklist(addr, CJyString());
}

bool CJyIPAddrBlacklist::IsAddressBlacklisted(const CJyIPAddr& addr, CJyString* reason, unsigned* attempts)
{
    if (reason != nullptr)
        reason->Clear();
    if (attempts != nullptr)
        *attempts = 0;

    NodeList::iterator it = m_entries.begin();
    while (it != m_entries.end() && !(it->address == addr))
        ++it;
    if (it == m_entries.end())
        return false;

    if (m_expirationTime > 0) {
        time_t now = Now();
        // For example, with expiration 60, time 100, now 230 and 3 failures: the time becomes 160
        // with 2 failures, then 220 with 1, and since 280 is not before 230 the loop stops,
        // leaving 1 failure.
        while (it->time + m_expirationTime < now) {
            it->time += m_expirationTime;
            // An entry updated under a grace of 0 may hold 0 failures: it goes like one with 1.
            if (it->attempts <= 1) {
                // An iteration that stands on this entry goes on with the next one.
                NodeList::iterator next = m_entries.erase(it);
                if (m_position == it)
                    m_position = next;
                return false;
            }
            --it->attempts;
        }
    }

    if (reason != nullptr)
        *reason = it->reason;
    if (attempts != nullptr)
        *attempts = it->attempts;
    // The lookup returns true once the count has reached the grace limit.
    return it->attempts >= m_graceAttempts;
}

CJyError CJyIPAddrBlacklist::GetFirstBlacklistEntry(CJyIPAddr& addr, CJyString* reason, unsigned* attempts,
                                                    time_t* lastTime, time_t* remaining)
{
    // Rewinds the shared cursor; a walk must begin here.
    m_position = m_entries.begin();
    CJyError err = GetNextBlacklistEntry(addr, reason, attempts, lastTime, remaining);
    if (err.IsError())
        return err.Push(FXLOC);
    return CJyError();
}

CJyError CJyIPAddrBlacklist::GetNextBlacklistEntry(CJyIPAddr& addr, CJyString* reason, unsigned* attempts,
                                                   time_t* lastTime, time_t* remaining)
{
    if (m_position == m_entries.end())
        return FXErrorUtil::ErrorWin32(FXLOC, 259, "End of blacklist reached");
    const CJyIPAddrBlacklistNode& node = *m_position;
    addr = node.address;
    if (reason != nullptr)
        *reason = node.reason;
    if (attempts != nullptr)
        *attempts = node.attempts;
    if (lastTime != nullptr)
        *lastTime = node.time;
    if (remaining != nullptr) {
        if (m_expirationTime > 0) {
            // For example, expiration 60, time 100 and now 130 leave 30. This read does not age
            // the entry the way a lookup does.
            time_t left = m_expirationTime + node.time - Now();
            *remaining = left > 0 ? left : 0;
        } else {
            *remaining = -1;
        }
    }
    ++m_position;
    return CJyError();
}

CJyError CJyIPAddrBlacklist::LoadBlacklistFromFile(const char* path)
{
    if (path == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Null parameter passed");
    LoadResources res;
    res.file = fopen(path, "r");
    if (res.file == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, static_cast<unsigned>(errno), "Failed to open file, FileName=%s", path);
    res.line = static_cast<char*>(malloc(kLineBufferSize));
    if (res.line == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 14);

    while (fgets(res.line, kLineBufferSize, res.file) != nullptr) {
        size_t length = strlen(res.line);
        if (length > 0 && res.line[length - 1] == '\n')
            res.line[--length] = '\0';
        if (length == 0)
            continue;
        std::vector<CJyIPAddr> addresses;
        // A line that fails to resolve, including one that hits the collision address, adds
        // nothing, not even the addresses found before the failure. A line of 1023 characters or
        // more is read in pieces, each piece taken as a name.
        if (CJyIPAddr::GetAllByName(res.line, addresses, CJyIPAddr::IP_FAMILY_ANY).IsError())
            continue;
        for (const CJyIPAddr& address : addresses)
            AddAddressToBlacklist(address);
    }
    return CJyError();
}
