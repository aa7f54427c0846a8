/*
 * Scaffolding for session tests. SessionFixture gives each test its own registry folder, focuses
 * Instance001, and resets the session's process-wide state before and after the test. It also
 * installs a clock the test can move and puts the previous clock back in TearDown. SetNumber and
 * SetString write registry values through KWPlatformInfo and fail the test if a write is refused.
 * FakeBackend implements each CSessionConnectionBase method without a transport. It counts
 * deletes, disconnects, option sets and peer-name requests into a Record the test owns, so the
 * counts survive the session deleting the double.
 */
#pragma once
// A session test's world: a registry of its own focused on Instance001, the process-wide session
// settings forgotten, a clock the test moves, and a back-end double that records what the
// session asks of it (no transport exists on this side of the session to talk to).
#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"

namespace kwtest {

// The session's clock in these tests; a driver's thread reads it while the test moves it on.
inline std::atomic<int64_t>& SessionClockValue()
{
    // One counter for the whole process, atomic because a driver's thread may read it while a test
    // calls Advance; each SetUp puts it back to 1000000.
    static std::atomic<int64_t> value(1000000);
    return value;
}

// A plain function, so it can be handed to KwnSetClockForTest as a clock pointer; each call loads
// the atomic once.
inline int64_t SessionClock()
{
    return SessionClockValue();
}

class FakeBackend : public CSessionConnectionBase {
public:
    // Counters shared with the test, which may outlive the double.
    struct Record {
        int deleted = 0;
        int disconnects = 0;
        int setParams = 0;
        int peerNameCalls = 0;
        long long jobId = 0;
        // Set by SetEvMsgContainer to the session's container; the record does not own it.
        KwLastMsgContainer* container = nullptr;
    };

    explicit FakeBackend(Record& record, bool connected = true, std::string peer = "10.0.0.5")
        : m_record(record), m_connected(connected), m_peer(std::move(peer))
    {
    }
    // Counting deletions lets a test check that the session deleted the back-end exactly once.
    ~FakeBackend() override { ++m_record.deleted; }

    CJyError GetConnection(const char*, CSessionPort&, const char*, int, bool) override { return CJyError(); }
    CJyError GetConnectionAsync(const char*, CSessionPort&, const char*, int, void (*)(CJySocket, KwFwError, void*),
                                void*, bool) override
    {
        return CJyError();
    }
    CJyError Listen(CSessionPort&, int) override { return CJyError(); }
    CJyError Accept(CSessionConnectionBase**, int, bool&) override { return CJyError(); }
    void Clear() override {}
    // IsConnected answers false from here on.
    CJyError Disconnect() override
    {
        ++m_record.disconnects;
        m_connected = false;
        return CJyError();
    }
    bool IsConnected(bool) override { return m_connected; }
    CJyError SendBytes(char*, int, int, int, bool&, IOContext*) override { return CJyError(); }
    CJyError ReceiveBytes(char*, int, int, int, bool&, int*, IOContext*) override { return CJyError(); }
    CJyError CheckDataWaiting(bool, int*, int, bool&) override { return CJyError(); }
    CJyError GetPeerName(CJyString& name) override
    {
        ++m_record.peerNameCalls;
        // An empty peer name makes GetPeerName fail with 774, for tests of a peer that cannot be
        // named.
        if (m_peer.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "no peer");
        name = m_peer.c_str();
        return CJyError();
    }
    CJyError SetConnectionParams() override
    {
        ++m_record.setParams;
        // Counts the call, then refuses with 774 every time, so a test can see the session pass on
        // the back-end's refusal.
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "options refused");
    }
    CJyError RegisterPort(const char*, CSessionPort*) override { return CJyError(); }
    CJyError UnRegisterPort(const char*, CSessionPort*) override { return CJyError(); }
    CJyError LookupPort(const char*, CSessionPort*) override { return CJyError(); }
    CJyError LookupPortRemotely(const char*, const char*, const char*, CSessionPort*, int, bool&) override
    {
        return CJyError();
    }
    CJyError AllocateNetworkProtocolStruct(unsigned int, kwnTransportData&, Operation_e) override
    {
        return CJyError();
    }
    CJyError ReleaseNetworkProtocolStruct(kwnTransportData&) override { return CJyError(); }
    void SetEvMsgContainer(KwLastMsgContainer& container) override { m_record.container = &container; }
    void setJobID(long long jobId) override { m_record.jobId = jobId; }
    long long getJobID() override { return m_record.jobId; }

private:
    // A reference, so the Record must outlive the double.
    Record& m_record;
    bool m_connected;
    std::string m_peer;
};

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
        // Clears state left by an earlier test in the process; TearDown clears it again for the
        // next test.
        CKwNetwork::ResetProcessStateForTest();
        SessionClockValue() = 1000000;
        // The previous clock hook is kept here and restored in TearDown.
        m_previousClock = KwnSetClockForTest(&SessionClock);
    }
    void TearDown() override
    {
        KwnSetClockForTest(m_previousClock);
        CKwNetwork::ResetProcessStateForTest();
        KWPI_Focus::resetForTest();
    }

    // Moves every clock that reads the counter, the blacklist's included.
    static void Advance(int64_t seconds) { SessionClockValue() += seconds; }
    static void SetNumber(const char* section, const char* name, unsigned long value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setNumber(section, name, value)) << name;
    }
    static void SetString(const char* section, const char* name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name, value.c_str(), 0)) << name;
    }

private:
    TempFolder m_registry;
    KwnClockFn m_previousClock = nullptr;
};

}  // namespace kwtest
