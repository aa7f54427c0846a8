// The session's port registry: the caching rule, the cache records that serve every host, the
// local records and the remote question, each through a back-end of the port's type. The remote
// question goes to a counting double in place of the TCP and SCSI transport back-ends.
#include <memory>
#include <string>

#include "session/KwnZelkCreator.h"
#include "session/KwnSocketCreator.h"
#include "session/SessionFixture.h"

namespace port_registry_test {

// Checks only for a fragment of the error's text, so a case can name the part it cares about, such
// as the prefix of a longer "Bad arguments" message.
bool Contains(const CJyError& error, const char* text)
{
    return error.AsString().find(text) != std::string::npos;
}

// What the double was asked, by the kind of back-end it played.
struct Calls {
    int lookups = 0;
    int remoteLookups = 0;
    std::string remoteHost;
    std::string service;
    std::string localClient;
};

// The records are function-local statics because the creator functions below are plain function
// pointers without captures, and a static is the only place they can reach;
// `RemoteLookupTest::SetUp` resets both so no counts carry over between tests.
Calls& Tcp()
{
    static Calls calls;
    return calls;
}
Calls& Zelk()
{
    static Calls calls;
    return calls;
}

class CountingBackend : public kwtest::FakeBackend {
public:
    explicit CountingBackend(Calls& calls) : FakeBackend(m_record), m_calls(calls) {}
    // The local question always succeeds with IPv4 port 4711 and leaves the IPv6 port as the
    // caller set it, so a 4711 in a result shows this path was taken.
    CJyError LookupPort(const char* service, CSessionPort* port) override
    {
        ++m_calls.lookups;
        m_calls.service = service;
        port->ipv4Port = 4711;
        return CJyError();
    }
    // The remote question answers 8403 and 8404 and never touches the timeout or the timed-out
    // flag, so a flag that turns from true to false proves the session cleared it itself.
    CJyError LookupPortRemotely(const char* remoteHost, const char* service, const char* localClient,
                                CSessionPort* port, int, bool&) override
    {
        ++m_calls.remoteLookups;
        m_calls.remoteHost = remoteHost;
        m_calls.service = service;
        m_calls.localClient = localClient;
        port->ipv4Port = 8403;
        port->ipv6Port = 8404;
        return CJyError();
    }

private:
    Record m_record;
    Calls& m_calls;
};

// Matches the creator signature the session uses; each call builds a new double on the heap, but
// every TCP double writes to the same `Tcp()` record.
CSessionConnectionBase* MakeTcpDouble()
{
    return new CountingBackend(Tcp());
}
CSessionConnectionBase* MakeZelkDouble()
{
    return new CountingBackend(Zelk());
}

class PortRegistryTest : public kwtest::SessionFixture {
protected:
    static CSessionPort Port(CSessionPort::SessType_e type, uint32_t v4 = 0, uint32_t v6 = 0)
    {
        CSessionPort port(v4, v6);
        port.type = type;
        return port;
    }
    // Reads a number from the "Runtime" section through a fresh `KWPlatformInfo`; it returns false
    // when no such record exists, which the tests use to prove that nothing was written.
    static bool Runtime(const char* name, unsigned long& value)
    {
        KWPlatformInfo info(0, 0);
        return info.getNumber("Runtime", name, &value);
    }
    CKwNetwork session;
};

TEST_F(PortRegistryTest, OnlyTheListedServicesAreCached)
{
    struct Case {
        const char* service;
        int sessionMode;
        // Null leaves the setting unset, which counts as caching on; a value once set is never
        // cleared, so the cases that need it unset come first.
        const char* enablePortCaching;  // null: unset (on)
        bool cached;
        const char* reason;
    };
    // Service names match regardless of case, as the "jobmanager" and "MEDIAMANAGER" cases show. A
    // service that is not listed keeps the reason untouched ("kept"), while the other rejections
    // write theirs. With session mode 1 the reason is "Pre-install mode" even when caching is also
    // off, so the mode is checked before the setting.
    const Case cases[] = {
        {"jobmanager", 0, nullptr, true, "kept"},
        {"MEDIAMANAGER", 0, nullptr, true, "kept"},
        {"AppManager network access", 0, nullptr, true, "kept"},
        {"CMDLINE_SERVICE", 0, nullptr, true, "kept"},
        {"RecallService", 0, nullptr, false, "kept"},
        {"", 0, nullptr, false, "Invalid service name"},
        {nullptr, 0, nullptr, false, "Invalid service name"},
        {"JobManager", 1, "1", false, "Pre-install mode"},
        {"JobManager", 0, "0", false, "Port caching not enabled via registry"},
        {"JobManager", 1, "0", false, "Pre-install mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service != nullptr ? c.service : "(null)");
        if (c.enablePortCaching != nullptr)
            SetString("Session", "nEnablePortCaching", c.enablePortCaching);
        session.m_sessionMode = c.sessionMode;
        // Seeded with "kept" so the test can tell whether the method wrote a reason at all.
        std::string reason = "kept";
        EXPECT_EQ(c.cached, session.ShouldPortBeCached(c.service, reason));
        EXPECT_EQ(c.reason, reason);
    }
}

TEST_F(PortRegistryTest, ACachedPortServesEveryHost)
{
    CSessionPort port = Port(CSessionPort::SESS_TCP, 8403, 0);
    // The host string is not part of the record's name: the port lands under
    // "CACHED_JobManager_v4", and `LookupRegisteredPorts_Cache` then finds it for
    // "some-other-host".
    CJyError error = session.InsertRegisteredPorts_Cache("hostA*clientA*8400", "JobManager", &port);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    unsigned long value = 0;
    EXPECT_TRUE(Runtime("CACHED_JobManager_v4", value));
    EXPECT_EQ(8403u, value);
    // The IPv6 port was 0, so no v6 record exists, and no local-style "JobManager_v4" record is
    // written either.
    EXPECT_FALSE(Runtime("CACHED_JobManager_v6", value));
    EXPECT_FALSE(Runtime("JobManager_v4", value));

    CSessionPort found = Port(CSessionPort::SESS_TCP);
    error = session.LookupRegisteredPorts_Cache("some-other-host", "JobManager", &found);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(8403u, found.ipv4Port);

    // A service that is not cached succeeds without a record.
    error = session.InsertRegisteredPorts_Cache("hostA", "RecallService", &port);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(Runtime("CACHED_RecallService_v4", value));
    error = session.LookupRegisteredPorts_Cache("hostA", "RecallService", &found);
    // An uncached service returns success on insert but writes nothing, so a later lookup of it
    // fails.
    EXPECT_TRUE(error.IsError());
}

TEST_F(PortRegistryTest, LocalLookups)
{
    KWPlatformInfo info(0, 0);
    ASSERT_TRUE(info.setNumber("Runtime", "svc_v4", 9001));
    ASSERT_TRUE(info.setNumber("Runtime", "svc_v6", 9002));
    // The lookup is asked with `SESS_TCP2` and returns `SESS_TCP`, so the local lookup rewrites
    // the type; only the presence of some port is checked, not its number.
    CSessionPort found = Port(CSessionPort::SESS_TCP2);
    CJyError error = session.LookupRegisteredPorts_Local("svc", &found);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CSessionPort::SESS_TCP, found.type);
    EXPECT_NE(0u, found.ipv4Port + found.ipv6Port);

    struct Case {
        const char* service;
        bool withPort;
        CSessionPort::SessType_e type;
        const char* text;
    };
    // The "missing" case has an empty text, which every error contains, so for it only the failure
    // itself is checked.
    const Case cases[] = {
        {nullptr, true, CSessionPort::SESS_TCP, "Bad arguments. Service: NULL, Port: Valid"},
        {"svc", false, CSessionPort::SESS_TCP, "Bad arguments. Service: Valid, Port: NULL"},
        {"svc", true, CSessionPort::SESS_NETBIOS, "NetBIOS not implemented yet"},
        {"svc", true, static_cast<CSessionPort::SessType_e>(7), "Unknown port type 7"},
        {"missing", true, CSessionPort::SESS_TCP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every port starts as 11/12 so that the NetBIOS case can show the port left untouched
        // after the refusal.
        CSessionPort port = Port(c.type, 11, 12);
        error = session.LookupRegisteredPorts_Local(c.service, c.withPort ? &port : nullptr);
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        if (c.type == CSessionPort::SESS_NETBIOS) {
            EXPECT_EQ(11u, port.ipv4Port);
            EXPECT_EQ(12u, port.ipv6Port);
        }
    }
}

// Swaps both transport creators for the counting doubles; each setter returns the creator it
// replaced, and `TearDown` puts them back in the reverse order.
class RemoteLookupTest : public PortRegistryTest {
protected:
    void SetUp() override
    {
        PortRegistryTest::SetUp();
        Tcp() = Calls();
        Zelk() = Calls();
        m_tcp = KwnSetSocketCreatorForTest(&MakeTcpDouble);
        m_zelk = KwnSetZelkCreator(&MakeZelkDouble);
    }
    void TearDown() override
    {
        KwnSetZelkCreator(m_zelk);
        KwnSetSocketCreatorForTest(m_tcp);
        PortRegistryTest::TearDown();
    }
    KwnSocketCreator m_tcp = nullptr;
    KwnZelkCreator m_zelk = nullptr;
};

TEST_F(RemoteLookupTest, TcpPortsAreAskedOfTheRemoteDaemon)
{
    // The local client name is handed through to the back-end unchanged, as the `localClient`
    // check below confirms.
    session.m_localClientName = "me";
    // Both TCP port types, asked both synchronously and asynchronously, reach the TCP double
    // exactly once each time, and the SCSI double is never asked.
    for (CSessionPort::SessType_e type : {CSessionPort::SESS_TCP, CSessionPort::SESS_TCP2}) {
        for (bool async : {false, true}) {
            Tcp() = Calls();
            CSessionPort port = Port(type);
            // Set to true beforehand so that a false afterwards shows the call reset it.
            bool timedOut = true;
            CJyError error = async ? session.LookupRegisteredPorts_RemoteAsync("host*client*8400", "JobManager", &port,
                                                                                30, timedOut)
                                   : session.LookupRegisteredPorts_Remote("host*client*8400", "JobManager", &port, 30,
                                                                          timedOut);
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_FALSE(timedOut);
            EXPECT_EQ(1, Tcp().remoteLookups);
            EXPECT_EQ("host*client*8400", Tcp().remoteHost);
            EXPECT_EQ("JobManager", Tcp().service);
            EXPECT_EQ("me", Tcp().localClient);
            EXPECT_EQ(8403u, port.ipv4Port);
            EXPECT_EQ(8404u, port.ipv6Port);
        }
    }
    EXPECT_EQ(0, Zelk().lookups + Zelk().remoteLookups);
}

TEST_F(RemoteLookupTest, TheScsiTransportAsksTheLocalDriver)
{
    // A `SESS_ZELK` port goes to the local question of the SCSI double, not its remote one, and
    // comes back with 4711.
    CSessionPort port = Port(CSessionPort::SESS_ZELK);
    bool timedOut = false;
    CJyError error = session.LookupRegisteredPorts_Remote("host*client*8400", "JobManager", &port, 30, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(1, Zelk().lookups);
    EXPECT_EQ(0, Zelk().remoteLookups);
    EXPECT_EQ(0, Tcp().remoteLookups);
    EXPECT_EQ(4711u, port.ipv4Port);
}

TEST_F(RemoteLookupTest, BadArgumentsFailBeforeAnyConnection)
{
    struct Case {
        const char* host;
        const char* service;
        bool withPort;
        CSessionPort::SessType_e type;
        const char* text;
    };
    // The message prints the port as IPv4/IPv6, here "0/0" from `Port`'s defaults; a null host
    // prints as an empty "[]", the same as an empty one.
    const Case cases[] = {
        {"", "JobManager", true, CSessionPort::SESS_TCP,
         "Bad arguments. RemoteHost:[], RemoteService:[JobManager], RemotePort:[0/0]"},
        {nullptr, "JobManager", true, CSessionPort::SESS_TCP, "Bad arguments. RemoteHost:[]"},
        {"host", "", true, CSessionPort::SESS_TCP, "RemoteService:[]"},
        {"host", "JobManager", false, CSessionPort::SESS_TCP, "RemotePort:[]"},
        {"host", "JobManager", true, CSessionPort::SESS_NETBIOS, "NetBIOS not implemented yet"},
        {"host", "JobManager", true, static_cast<CSessionPort::SessType_e>(9), "Unknown port type 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CSessionPort port = Port(c.type);
        bool timedOut = true;
        CJyError error =
            session.LookupRegisteredPorts_Remote(c.host, c.service, c.withPort ? &port : nullptr, 30, timedOut);
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        EXPECT_FALSE(timedOut);
    }
    // No argument error reaches either back-end: all four counters stay 0.
    EXPECT_EQ(0, Tcp().remoteLookups + Tcp().lookups);
    EXPECT_EQ(0, Zelk().remoteLookups + Zelk().lookups);

    CSessionPort port = Port(CSessionPort::SESS_TCP, 1, 0);
    // The cache insert with a null host fails with the same "Bad arguments" format as the remote
    // lookup, showing the port as "1/0".
    CJyError error = session.InsertRegisteredPorts_Cache(nullptr, "JobManager", &port);
    EXPECT_TRUE(Contains(error, "Bad arguments. RemoteHost:[], RemoteService:[JobManager], RemotePort:[1/0]"))
        << error.AsString();
    error = session.LookupRegisteredPorts_Cache("host", nullptr, &port);
    EXPECT_TRUE(Contains(error, "remoteService is NULL")) << error.AsString();
}

}  // namespace port_registry_test
