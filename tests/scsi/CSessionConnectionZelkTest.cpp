// The session's back-end over the SCSI transport: a client connection over a fake data server's
// disk (connect, numbered header blocks, lent buffers, data waiting, service lookups), a storage
// host's connection over the fake socket driver (listen, register, lookup, accept failures), and
// what a connection does without any transport at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StDiskFixture.h"
#include "StServerFixture.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "scsi/CSessionConnectionZelk.h"
#include "scsi/st_socket.h"
#include "session/KwnZelkCreator.h"
#include "session/kwnTransportData.h"

namespace scsitest {
namespace c_session_connection_zelk_test {

// These flags go into SendBytes and ReceiveBytes. kHeaderFlag marks the 24-byte header piece.
// kLastFlag marks the final piece of a message. kCopyFlag, as Send uses it, says the bytes sit in
// the caller's own memory rather than in the buffer the connection lent out.
const int kHeaderFlag = 0x2000;
const int kLastFlag = 0x40000;
const int kCopyFlag = 0x20000;

// A CSessionPort built from a number alone carries port type 1, which Listen rejects. This helper
// sets SESS_ZELK so that the connection accepts the port.
CSessionPort ZelkPort(uint32_t number)
{
    CSessionPort port(number, 0);
    port.type = CSessionPort::SESS_ZELK;
    return port;
}

// Matches a fragment of the error's text, so a test does not depend on the full wording or any
// prefixes.
bool Has(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

// Counts the lines that contain the text anywhere. The time-out test uses it to count repeated
// transport log entries, for example 201 identical check lines.
size_t Count(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Counts the sleeps of the connection's own source file, by length.
std::atomic<int> g_tenMsSleeps{0};
// Both counters are atomics because the sleep callback may run on any thread that sleeps while
// tracking is on.
std::atomic<int> g_otherSleeps{0};
// Sleep-tracking callback. It counts only records whose file name contains the connection's source
// name, so sleeps in other code leave both counters alone. It splits the records into exactly 10
// ms sleeps and everything else.
int CountSleep(JYSLEEP_TrackingRecord* record)
{
    if (record->file != nullptr && strstr(record->file, "CSessionConnectionZelk") != nullptr)
        (record->milliseconds == 10 ? g_tenMsSleeps : g_otherSleeps)++;
    return 0;
}

// ---- Without a transport: a client host whose connection has no channel yet.

class ZelkBareTest : public StSocketFixture {
protected:
    // Resets the connection class's process-wide state and sets fibre_sh_installed back to -1.
    // Each test then decides the host kind afresh. Here no install key is set, so a connection
    // becomes a client host.
    void SetUp() override
    {
        StSocketFixture::SetUp();
        CSessionConnectionZelk::ResetForTesting();
        fibre_sh_installed = -1;
    }
    // Resets again on the way out, so a later fixture does not inherit this test's host kind or
    // cached services.
    void TearDown() override
    {
        CSessionConnectionZelk::ResetForTesting();
        fibre_sh_installed = -1;
        StSocketFixture::TearDown();
    }
};

// The creator returns a base pointer; the dynamic_cast proves it made this transport. State 0xA0
// on a client compares with 0x20 on a storage host in ZelkServerTest, so in these tests bit 0x80
// goes with a client host, as does socket mode 1 against mode 2.
TEST_F(ZelkBareTest, TheLoadedTransportMakesTheSessionsPortType3BackEnds)
{
    std::unique_ptr<CSessionConnectionBase> made(KwnCreateZelkConnection());
    CSessionConnectionZelk* zelk = dynamic_cast<CSessionConnectionZelk*>(made.get());
    ASSERT_NE(zelk, nullptr);
    EXPECT_EQ(zelk->get_state(), 0xA0u) << "a client host's socket was made";
    EXPECT_EQ(zelk->get_socket()->get_mode(), 1);
}

// The first connection settles the host kind. Setting the install key and clearing
// fibre_sh_installed afterwards changes nothing: the second connection still gets bit 0x80 and
// isDataServerClient stays 1. The "not installed" text appears once, and fibre_sh_installed stays
// -1, so nothing searched the package list again.
TEST_F(ZelkBareTest, TheHostsKindIsDecidedOncePerProcess)
{
    CSessionConnectionZelk first;
    EXPECT_TRUE(first.isClient());
    // The package appears afterwards; neither the connection nor the socket layer looks again.
    SetString("Installer/Subsystems/1304", "nINSTALL", "1");
    fibre_sh_installed = -1;
    CSessionConnectionZelk second;
    EXPECT_EQ(second.get_state() & 0x80u, 0x80u);
    EXPECT_EQ(CSessionConnectionZelk::isDataServerClient, 1);
    EXPECT_EQ(Count(TransportTexts(), "VozevED package is not installed on Host"), 1u);
    EXPECT_EQ(fibre_sh_installed, -1) << "the package list was not searched for the second connection";
}

// Without a channel these calls report success and do no work. GetConnectionAsync leaves bit 0x1,
// the connected bit, clear. The connected state 0xA1 in ZelkClientTest sets it.
TEST_F(ZelkBareTest, OperationsThatOnlySucceed)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(5);
    EXPECT_FALSE(connection.GetConnectionAsync("dataserver*c", port, "me", 5, nullptr, nullptr, false).IsError());
    EXPECT_EQ(connection.get_state() & 0x1u, 0u) << "no connection is made";
    EXPECT_FALSE(connection.SetConnectionParams().IsError());
    EXPECT_FALSE(connection.SetConnectionParams(1, "x", 2).IsError());
    kwnTransportData data;
    EXPECT_FALSE(connection.ReleaseNetworkProtocolStruct(data).IsError());
    EXPECT_TRUE(connection.IsConnected(false)) << "a client's socket has no queues to break";

    // The job id reaches the socket as well as the connection, as get_job_id on the socket shows.
    connection.setJobID(4711);
    EXPECT_EQ(connection.getJobID(), 4711);
    long long socketJob = 0;
    connection.get_socket()->get_job_id(socketJob);
    EXPECT_EQ(socketJob, 4711);

    // Saved ports are the base class's: not supported.
    EXPECT_TRUE(Has(connection.SavePort("svc", &port), "Not Supported"));
    EXPECT_TRUE(Has(connection.LookupSavedPort("svc", &port), "Not Supported"));
}

// A null name fails with Win32 774. A real name succeeds even though no driver is present.
TEST_F(ZelkBareTest, UnregisteringNeedsANameAndLeavesTheDriverAlone)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(5);
    CJyError empty = connection.UnRegisterPort(nullptr, &port);
    EXPECT_EQ(FXErrorUtil::GetWin32(empty), 774);
    EXPECT_TRUE(Has(empty, "Service name is empty"));
    EXPECT_FALSE(connection.UnRegisterPort("svc", &port).IsError());
}

// A null name, an empty name and a null port each give Win32 87 with "Bad arguments".
// LookupPortRemotely applies the same rule to a null port.
TEST_F(ZelkBareTest, LookupRefusesBadArguments)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(5);
    struct Case {
        const char* name;
        CSessionPort* port;
    } cases[] = {{nullptr, &port}, {"", &port}, {"svc", nullptr}};
    for (const Case& c : cases) {
        CJyError error = connection.LookupPort(c.name, c.port);
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 87) << (c.name != nullptr ? c.name : "(null)");
        EXPECT_TRUE(Has(error, "Bad arguments"));
    }
    bool timedOut = false;
    EXPECT_EQ(FXErrorUtil::GetWin32(connection.LookupPortRemotely("h", nullptr, "me", &port, 1, timedOut)), 87);
}

// With no channel, the transfer calls and CheckDataWaiting throw KwException instead of returning
// a CJyError, so callers must catch the exception.
TEST_F(ZelkBareTest, AnUnconnectedSocketsCheckPassesToTheCaller)
{
    CSessionConnectionZelk connection;
    char block[512] = {};
    bool timedOut = false;
    int count = 7;
    EXPECT_THROW(connection.SendBytes(block, 24, kHeaderFlag, 1, timedOut, nullptr), KwException);
    EXPECT_THROW(connection.ReceiveBytes(block, 24, kHeaderFlag, 1, timedOut, &count, nullptr), KwException);
    EXPECT_THROW(connection.CheckDataWaiting(false, &count, 0, timedOut), KwException);
}

// A plain port of type 1 fails with 774. The same text also goes to the log with a "Socket["
// prefix.
TEST_F(ZelkBareTest, ListeningNeedsPortType3)
{
    CSessionConnectionZelk connection;
    CSessionPort tcp(12, 0);
    CJyError error = connection.Listen(tcp, 0);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_TRUE(Has(error, "Supplied port type [1] is not valid"));
    EXPECT_TRUE(Logged("Socket[") && Logged("Supplied port type [1] is not valid"));
}

// An empty or missing name returns error 774 to the caller. Contrast the death test below, where
// listening on a client host stops the process.
TEST_F(ZelkBareTest, RegisteringWithoutANameFailsWithoutEndingTheProcess)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(3);
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        CJyError error = connection.RegisterPort(name, &port);
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
        EXPECT_TRUE(Has(error, "Error registering service"));
    }
}

using ZelkBareDeathTest = LinesOnAbort<ZelkBareTest>;

// On a client host, Listen with a ZELK port of number 1 stops the process with a message that
// calls the number an invalid service number.
TEST_F(ZelkBareDeathTest, ListeningOnAClientHostEndsTheProcess)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(1);
    EXPECT_DEATH(
        {
            StopOnAbort();
            connection.Listen(port, 0);
        },
        "is not a valid service number");
}

// ---- A client host over a fake data server's disk.

class ZelkClientTest : public StDiskFixture {
protected:
    // m_server keeps a non-owning pointer to the fixture's fake data server named "dataserver".
    // Export is called on it before any test connects.
    void SetUp() override
    {
        StDiskFixture::SetUp();
        CSessionConnectionZelk::ResetForTesting();
        m_server = &Server("dataserver");
        Export(*m_server);
    }
    // Sleep tracking and its callback are switched off first, so a test that fails early cannot
    // leave CountSleep installed for later tests.
    void TearDown() override
    {
        JYSLEEP_Tracking = 0;
        JYSLEEP_CallbackFuncPtr = nullptr;
        CSessionConnectionZelk::ResetForTesting();
        StDiskFixture::TearDown();
    }

    // The helper uses EXPECT rather than ASSERT because it returns a value. A failed connect
    // therefore still hands back the connection, and the test goes on.
    std::unique_ptr<CSessionConnectionZelk> Connected(uint32_t service = 5)
    {
        std::unique_ptr<CSessionConnectionZelk> connection(new CSessionConnectionZelk());
        CSessionPort port = ZelkPort(service);
        CJyError error = connection->GetConnection("dataserver*client1*0*0", port, "me", 5, false);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return connection;
    }

    // One message through the session's interface: a 24-byte header of 'H' and a body of fill,
    // copied in from the caller's memory when copy is set.
    static void Send(CSessionConnectionZelk& connection, unsigned body, char fill, bool copy)
    {
        // The buffers come from the connection, so the header block and body may be lent socket
        // memory. timedOut starts as true to prove that SendBytes clears it.
        kwnTransportData data;
        ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(body, data, KWN_OP_SEND).IsError());
        memset(data.header.block, 'H', 24);
        bool timedOut = true;
        ASSERT_FALSE(connection.SendBytes(data.header.block, 24, kHeaderFlag, 5, timedOut, nullptr).IsError());
        EXPECT_FALSE(timedOut);
        std::vector<char> own(body, fill);
        char* bytes = data.data.block;
        if (copy)
            bytes = own.data();
        else
            memset(bytes, fill, body);
        const int flags = kLastFlag | (copy ? kCopyFlag : 0);
        ASSERT_FALSE(connection.SendBytes(bytes, static_cast<int>(body), flags, 5, timedOut, nullptr).IsError());
    }

    // Polls the fake server's writes at the channel's block until at least count messages arrive.
    // The lambda reassigns blocks on each poll, so a timed-out wait still returns the last
    // snapshot.
    std::vector<std::vector<unsigned char>> Written(uint32_t lba, size_t count)
    {
        std::vector<std::vector<unsigned char>> blocks;
        EXPECT_TRUE(WaitFor([&] { return (blocks = m_server->written(lba)).size() >= count; }));
        return blocks;
    }

    // How often the service table was read (the LUN status thread reads other blocks meanwhile).
    size_t TableReads()
    {
        // Counts only reads of the table block. A plain total would also include the reads made by
        // the LUN status thread.
        const std::vector<uint32_t> reads = m_server->reads();
        return static_cast<size_t>(std::count(reads.begin(), reads.end(), 38u));
    }

    // Not owned; it points at a server held by the fixture.
    kwtest::FakeDataServer* m_server = nullptr;
};

// Each written message starts with a 512-byte header block. The 24 'H' bytes come first, and bytes
// 508 to 511 hold the message number in big-endian order, 1 to 3. The body follows at 512, and the
// whole message is padded to a multiple of 512. The third message's 40-byte body therefore needs
// at least 552 bytes, which pads to 1024. The 60000-byte body needs at least 60512 bytes, which
// pads to 60928.
TEST_F(ZelkClientTest, ConnectsAndNumbersEveryHeaderBlock)
{
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    EXPECT_EQ(connection->get_state(), 0xA1u);
    EXPECT_TRUE(Logged("Succesfully connected to service [5] on host[dataserver] through FC transport"));
    const uint32_t lba = connection->get_socket()->get_lba_num();
    ASSERT_NE(lba, 0u);

    Send(*connection, 40, 'a', false);
    Send(*connection, 60000, 'b', false);
    Send(*connection, 40, 'c', true);
    const std::vector<std::vector<unsigned char>> blocks = Written(lba, 3);
    ASSERT_EQ(blocks.size(), 3u);
    const char fills[] = {'a', 'b', 'c'};
    const size_t bodies[] = {40, 60000, 40};
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<unsigned char>& message = blocks[i];
        ASSERT_GE(message.size(), 512 + bodies[i]) << i;
        EXPECT_EQ(message.size() % 512, 0u);
        EXPECT_EQ(message[0], 'H');
        EXPECT_EQ(message[23], 'H');
        const unsigned char number[4] = {0, 0, 0, static_cast<unsigned char>(i + 1)};
        EXPECT_EQ(memcmp(&message[508], number, 4), 0) << "header block " << i + 1;
        EXPECT_EQ(message[512], fills[i]);
        EXPECT_EQ(message[512 + bodies[i] - 1], fills[i]);
    }
}

// With no free channel on the server, GetConnection fails with event 0x9000010 and the connected
// bit stays clear.
TEST_F(ZelkClientTest, NoFreeChannelFailsTheConnection)
{
    m_server->setNoChannel(true);
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(5);
    CJyError error = connection.GetConnection("dataserver*client1", port, "me", 5, false);
    EXPECT_EQ(FXErrorUtil::GetEventMessage(error), 0x9000010);
    EXPECT_EQ(connection.get_state() & 0x1u, 0u);
    EXPECT_TRUE(Logged("Failed to connect to service [5] on host[dataserver] through FC transport"));
}

// The data starts with its own reserved header, but after allocation both parts are lent, not
// owned: a 512-byte header block with a 65024-byte body right behind it, 65536 bytes in all. The
// largest body accepted is 65512, which is 65536 minus the 24-byte header. One byte more fails
// with 774.
TEST_F(ZelkClientTest, LendsTheSocketsBuffersUpToTheLargestSize)
{
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    kwnTransportData data(true, true);
    ASSERT_TRUE(data.header.reserve(10));
    CJyError ok = connection->AllocateNetworkProtocolStruct(65512, data, KWN_OP_SEND);
    ASSERT_FALSE(ok.IsError()) << ok.AsString();
    EXPECT_FALSE(data.header.owned);
    EXPECT_FALSE(data.data.owned);
    EXPECT_EQ(data.header.capacity, 512u);
    EXPECT_EQ(data.data.capacity, 65024u);
    EXPECT_EQ(data.data.block, data.header.block + 512) << "header block and body lie together";

    CJyError tooLarge = connection->AllocateNetworkProtocolStruct(65513, data, KWN_OP_SEND);
    EXPECT_EQ(FXErrorUtil::GetWin32(tooLarge), 774);
    EXPECT_TRUE(Has(tooLarge, "Maximum buffer size supported [65512]"));

    // A receive of size 0 still gets a 512-byte header block.
    ASSERT_FALSE(connection->AllocateNetworkProtocolStruct(0, data, KWN_OP_RECEIVE).IsError());
    EXPECT_EQ(data.header.capacity, 512u);
    EXPECT_NE(data.header.block, nullptr);
}

// Level 5 makes each check show up in TransportTexts. A 2-second time-out gives 201 checks
// returning -4 and 200 sleeps of 10 ms: one check comes before the first sleep and one after each
// sleep. No sleep of any other length happens.
TEST_F(ZelkClientTest, WaitingForNothingChecksEvery10msThenTimesOut)
{
    SetLevel("5");
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    g_tenMsSleeps = 0;
    g_otherSleeps = 0;
    JYSLEEP_CallbackFuncPtr = &CountSleep;
    JYSLEEP_Tracking = 1;
    int waiting = 9;
    bool timedOut = false;
    CJyError error = connection->CheckDataWaiting(false, &waiting, 2, timedOut);
    JYSLEEP_Tracking = 0;
    EXPECT_EQ(FXErrorUtil::GetEventMessage(error), 0x900001F);
    EXPECT_TRUE(Has(error, "Timed out"));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(Count(TransportTexts(), "CheckDataWaiting timeout [2] ret [-4]"), 201u);
    EXPECT_EQ(g_tenMsSleeps.load(), 200);
    EXPECT_EQ(g_otherSleeps.load(), 0);
    EXPECT_TRUE(Logged("ZELK sock reported timeout"));

    // Time-out 0 makes exactly one check.
    EXPECT_EQ(FXErrorUtil::GetEventMessage(connection->CheckDataWaiting(false, &waiting, 0, timedOut)), 0x900001F);
    EXPECT_EQ(Count(TransportTexts(), "CheckDataWaiting timeout [0] ret [-4]"), 1u);
}

// Once the channel is released, CheckDataWaiting returns Win32 6 instead of waiting out the
// time-out. It sets the waiting count to 0 and clears timedOut.
TEST_F(ZelkClientTest, ASessionMissingOnTheServerIsAnInvalidConnection)
{
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    // The data server forgets the channel: its waiting count then reads 0xDEADBEEF.
    ASSERT_TRUE(connection->get_socket()->release_channel());
    int waiting = 9;
    bool timedOut = true;
    CJyError error = connection->CheckDataWaiting(false, &waiting, 2, timedOut);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 6);
    EXPECT_TRUE(Has(error, "Connection for this handle is not valid."));
    EXPECT_EQ(waiting, 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Logged("session missing on server"));
}

// After the remote end is marked disconnected, both directions fail with 774, and ReceiveBytes
// resets the received count from 5 to 0.
TEST_F(ZelkClientTest, TransfersOnABrokenSocketFail)
{
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    kwnTransportData data;
    ASSERT_FALSE(connection->AllocateNetworkProtocolStruct(40, data, KWN_OP_SEND).IsError());
    connection->get_socket()->mark_remote_end_disconnected();
    bool timedOut = false;
    int received = 5;
    CJyError sent = connection->SendBytes(data.header.block, 24, kHeaderFlag, 5, timedOut, nullptr);
    EXPECT_EQ(FXErrorUtil::GetWin32(sent), 774);
    EXPECT_TRUE(Has(sent, "Write to socket failed"));
    CJyError read = connection->ReceiveBytes(data.header.block, 24, kHeaderFlag, 5, timedOut, &received, nullptr);
    EXPECT_EQ(FXErrorUtil::GetWin32(read), 774);
    EXPECT_TRUE(Has(read, "Read from socket failed"));
    EXPECT_EQ(received, 0);
}

// GetPeerName returns only the host part of the target, and bit 0x40 is set afterwards. Disconnect
// clears the connected bit but keeps the channel's block number. The server gets the channel back
// only when the object is destroyed.
TEST_F(ZelkClientTest, PeerNameAndDisconnect)
{
    std::unique_ptr<CSessionConnectionZelk> connection = Connected();
    CJyString peer;
    ASSERT_FALSE(connection->GetPeerName(peer).IsError());
    EXPECT_STREQ(peer.c_str(), "dataserver");
    EXPECT_EQ(connection->get_state() & 0x40u, 0x40u);

    EXPECT_FALSE(connection->Disconnect().IsError());
    EXPECT_EQ(connection->get_state() & 0x1u, 0u);
    EXPECT_TRUE(Logged("Disconnected from service [5] on host[dataserver]"));
    EXPECT_NE(connection->get_socket()->get_lba_num(), 0u) << "the channel is kept until the connection goes";
    connection.reset();
    EXPECT_TRUE(WaitFor([&] { return m_server->channelsInUse() == 0; })) << "destroying gives the channel back";
}

// After one lookup, the answer comes from the static ServiceMap. The "CACHED_" form of the name, a
// remote lookup and a second connection with a port of a different type all get slot 7 without
// another table read.
TEST_F(ZelkClientTest, ServicesAreLookedUpOnceAndFoundUnderEitherName)
{
    m_server->addService(7, "X");
    // A client looks services up on the disks a connection of the process detected.
    std::unique_ptr<CSessionConnectionZelk> connected = Connected();
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(0);
    CJyError looked = connection.LookupPort("X", &port);
    ASSERT_FALSE(looked.IsError()) << looked.AsString();
    EXPECT_EQ(port.ipv4Port, 7u);
    EXPECT_TRUE(Logged("Discovered that service [X] is registered @ slot [7]"));
    const size_t asked = TableReads();

    CSessionPort cached = ZelkPort(0);
    bool timedOut = false;
    ASSERT_FALSE(connection.LookupPortRemotely("elsewhere", "CACHED_X", "me", &cached, 5, timedOut).IsError());
    EXPECT_EQ(cached.ipv4Port, 7u);
    EXPECT_TRUE(Logged("Found service [X] @ slot [7] in Hash Map"));
    EXPECT_EQ(TableReads(), asked) << "the map answered";

    // A second connection of the process uses the same map.
    CSessionConnectionZelk second;
    CSessionPort tcp(0, 0);
    ASSERT_FALSE(second.LookupPort("X", &tcp).IsError());
    EXPECT_EQ(tcp.ipv4Port, 7u);
    EXPECT_EQ(TableReads(), asked);
}

// The error quotes the name with its prefix as given, and the port keeps 3. Nothing is stored
// under "nope", so once the server adds slot 9 the next lookup finds it.
TEST_F(ZelkClientTest, AnUnknownServiceIsNamedAsGivenAndAskedForAgain)
{
    std::unique_ptr<CSessionConnectionZelk> connected = Connected();
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(3);
    CJyError error = connection.LookupPort("CACHED_nope", &port);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_TRUE(Has(error, "No service number looked up for service CACHED_nope"));
    EXPECT_EQ(port.ipv4Port, 3u);
    EXPECT_EQ(CSessionConnectionZelk::ServiceMap.count("nope"), 0u);

    m_server->addService(9, "nope");
    ASSERT_FALSE(connection.LookupPort("nope", &port).IsError());
    EXPECT_EQ(port.ipv4Port, 9u);
}

// A configured slot of 65536 does not fit a port number. The map keeps 0x10000, but the port keeps
// its earlier 9.
TEST_F(ZelkClientTest, ASlotBeyondAPortNumberIsKeptButNotHandedOut)
{
    SetString("Runtime", "nFCCached_big", "65536");
    std::unique_ptr<CSessionConnectionZelk> connected = Connected();
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(9);
    ASSERT_FALSE(connection.LookupPort("big", &port).IsError());
    EXPECT_EQ(port.ipv4Port, 9u);
    ASSERT_EQ(CSessionConnectionZelk::ServiceMap.count("big"), 1u);
    EXPECT_EQ(CSessionConnectionZelk::ServiceMap["big"], 0x10000u);
}

// ---- The storage host over the fake socket driver.

class ZelkServerTest : public StServerFixture {
protected:
    // The install key is set before the reset, so the connections in these tests decide that they
    // run on a storage host.
    void SetUp() override
    {
        StServerFixture::SetUp();
        SetString("Installer/Subsystems/1304", "nINSTALL", "1");
        fibre_sh_installed = -1;
        CSessionConnectionZelk::ResetForTesting();
    }
    void TearDown() override
    {
        CSessionConnectionZelk::ResetForTesting();
        fibre_sh_installed = -1;
        StServerFixture::TearDown();
    }
};

// On a storage host the state is 0x20 and the socket mode is 2. Listen with port 9 listens on
// service socket 1, sets bit 0x8 and leaves the port's number as 9.
TEST_F(ZelkServerTest, ListensOnServiceSocketOneWhateverThePort)
{
    CSessionConnectionZelk connection;
    EXPECT_FALSE(connection.isClient());
    EXPECT_EQ(connection.get_state(), 0x20u);
    EXPECT_EQ(connection.get_socket()->get_mode(), 2);
    EXPECT_TRUE(Logged("VozevED package is installed on Host"));

    CSessionPort port = ZelkPort(9);
    CJyError error = connection.Listen(port, 0);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(connection.get_state() & 0x8u, 0x8u);
    EXPECT_EQ(connection.GetSocketNumber(), 1);
    EXPECT_EQ(port.ipv4Port, 9u);
    EXPECT_TRUE(Logged("Listen succeeded for service [1]"));
}

// If the driver refuses node 1, Listen fails with 774 and the listening bit 0x8 stays clear.
TEST_F(ZelkServerTest, AFailedListenIsReported)
{
    m_driver->refuseNode(1);
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(9);
    CJyError error = connection.Listen(port, 0);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_TRUE(Has(error, "Listen failed for 1"));
    EXPECT_EQ(connection.get_state() & 0x8u, 0u);
}

// Registration goes to the driver, and a lookup under the "CACHED_" form finds slot 4 there. An
// unknown name is no error: the driver's -2 is stored as 0xFFFFFFFE, and the port keeps 6.
TEST_F(ZelkServerTest, RegisteredServicesAreLookedUpInTheDriver)
{
    CSessionConnectionZelk connection;
    CSessionPort port = ZelkPort(4);
    ASSERT_FALSE(connection.RegisterPort("kwdata", &port).IsError());
    EXPECT_TRUE(Logged("Succesfully registered service [kwdata]"));

    CSessionPort found = ZelkPort(0);
    ASSERT_FALSE(connection.LookupPort("CACHED_kwdata", &found).IsError());
    EXPECT_EQ(found.ipv4Port, 4u);

    // A name the driver does not know comes back as -2: remembered, the port left as it was.
    CSessionPort unknown = ZelkPort(6);
    ASSERT_FALSE(connection.LookupPort("stranger", &unknown).IsError());
    EXPECT_EQ(unknown.ipv4Port, 6u);
    EXPECT_EQ(CSessionConnectionZelk::ServiceMap["stranger"], 0xFFFFFFFEu);
}

// A null out-pointer fails with 87. When the driver call fails, Accept also returns 87. accepted
// starts out pointing at the listener, to prove that Accept writes nullptr, and timedOut is
// cleared.
TEST_F(ZelkServerTest, AcceptFailuresLeaveNoConnection)
{
    CSessionConnectionZelk listener;
    bool timedOut = true;
    CJyError none = listener.Accept(nullptr, 5, timedOut);
    EXPECT_EQ(FXErrorUtil::GetWin32(none), 87);
    EXPECT_TRUE(Has(none, "AcceptedSock is NULL"));

    CSessionPort port = ZelkPort(1);
    ASSERT_FALSE(listener.Listen(port, 0).IsError());
    m_driver->failCall(SOCKET_IOC_GET_WAITING_SOCK, -1);
    CSessionConnectionBase* accepted = &listener;
    CJyError refused = listener.Accept(&accepted, 5, timedOut);
    EXPECT_EQ(FXErrorUtil::GetWin32(refused), 87);
    EXPECT_TRUE(Has(refused, "Failed to accept new connection"));
    EXPECT_EQ(accepted, nullptr);
    EXPECT_FALSE(timedOut);
}

}  // namespace c_session_connection_zelk_test
}  // namespace scsitest
