// The legacy session's public XDR message calls on the wire: every family routed through its own
// converter (or carried as host bytes), the header-only message, the caller's buffer, the state
// check, the temporary file of a large body, the lent buffers, and the pre-install, older-client,
// built-in certificate and anti-chatter gates on both sides.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/FamilySweep.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "certs/KwClntCert.h"
#include "session/kwsPreInstallMsgs.h"
#include "session/legacy/LegacyWireFixture.h"
#include "xdr/xdr_layout.h"
#include "xdrgen/DataMigrator.h"

// Tests drive KWSessionDeprecated objects made by the fixture over a connected socket pair, m_a
// and m_b, with la usually on m_a and lb, or raw frame reads and writes, on m_b. Each case first
// sets up sessions through LegacyToRaw or LegacyPair. It then either compares the frames la writes
// with what the familysweep encoder produces, or writes hand-built frames and checks the receive
// results, the last error, the debug log and the message counters. Gate cases change pre-install
// mode, negotiated versions, platform types, the nChatterFlag setting or the TLS peer certificate,
// and a refused receive must leave la closed in KWS_STATE_INIT with a primary abort sent to lb.
// The layout declarations make each family's layout object available to kFamilies.
ORV_XDR_DECLARE_LAYOUT(KwSession);
ORV_XDR_DECLARE_LAYOUT(DataMigrator);
ORV_XDR_DECLARE_LAYOUT(KwGLR);
ORV_XDR_DECLARE_LAYOUT(KWRemoteExec);
ORV_XDR_DECLARE_LAYOUT(AppManager);
ORV_XDR_DECLARE_LAYOUT(Snap);
ORV_XDR_DECLARE_LAYOUT(RemoteCopyMgr);
ORV_XDR_DECLARE_LAYOUT(AppMgr);
ORV_XDR_DECLARE_LAYOUT(Schedular);
ORV_XDR_DECLARE_LAYOUT(Sap);
ORV_XDR_DECLARE_LAYOUT(WKFS);
ORV_XDR_DECLARE_LAYOUT(KwSyncProxy);
ORV_XDR_DECLARE_LAYOUT(SoftwareInstallationManager);
ORV_XDR_DECLARE_LAYOUT(ArchiveManager);
ORV_XDR_DECLARE_LAYOUT(Indexing);
ORV_XDR_DECLARE_LAYOUT(OraBackupRestore);
ORV_XDR_DECLARE_LAYOUT(JobManager);
ORV_XDR_DECLARE_LAYOUT(FileSystemRestore);
ORV_XDR_DECLARE_LAYOUT(KwMountd);
ORV_XDR_DECLARE_LAYOUT(KwSQL);
ORV_XDR_DECLARE_LAYOUT(MLM_RemoteConfig);
ORV_XDR_DECLARE_LAYOUT(MediaManager);
ORV_XDR_DECLARE_LAYOUT(exchangedbrestore);
ORV_XDR_DECLARE_LAYOUT(NasClientWizard);
ORV_XDR_DECLARE_LAYOUT(IfxBackupRestore);
ORV_XDR_DECLARE_LAYOUT(KWSVCRemoteConfig);
ORV_XDR_DECLARE_LAYOUT(ReplicationMgr);
ORV_XDR_DECLARE_LAYOUT(Db2BackupRestore);
ORV_XDR_DECLARE_LAYOUT(RemoteSPUpdate);
ORV_XDR_DECLARE_LAYOUT(Sybase);
ORV_XDR_DECLARE_LAYOUT(FLRClientApi);
ORV_XDR_DECLARE_LAYOUT(DOLM);
ORV_XDR_DECLARE_LAYOUT(MySql);
ORV_XDR_DECLARE_LAYOUT(PostgreSQL);
ORV_XDR_DECLARE_LAYOUT(SybaseIQ);
ORV_XDR_DECLARE_LAYOUT(DctmBackupRestore);

namespace legacy_messages_test {

using kwtest::LegacyWireFixture;

// Allowed in every restriction.
constexpr uint32_t kConnectionReq = 0x09000101;
// Allowed in pre-install mode, not in anti-chatter mode.
constexpr uint32_t kAttachFailed = 0x0900010A;
// In neither list.
constexpr uint32_t kRemoteExecuteReq = 0x09000501;

// Pairs a family's layout with how la is expected to put that family's bodies on the wire; the
// sweep test picks the expected frame body and the expected short-buffer error from opaque.
struct RoutedFamily {
    const orv_xdr_layout_t* layout;
    // The class carries the family's bodies as the host structure's bytes.
    bool opaque;
};

// Thirty-six rows, a count the sweep test asserts. Only WKFS and KwSQL are marked opaque, so only
// for them must the frame equal the raw structure, and only for them does a too-small receive
// buffer record no XDR error.
const RoutedFamily kFamilies[] = {
    {&ORV_XDR_LAYOUT(Sap), false},
    {&ORV_XDR_LAYOUT(KwGLR), false},
    {&ORV_XDR_LAYOUT(WKFS), true},
    {&ORV_XDR_LAYOUT(KwSyncProxy), false},
    {&ORV_XDR_LAYOUT(SoftwareInstallationManager), false},
    {&ORV_XDR_LAYOUT(KwSession), false},
    {&ORV_XDR_LAYOUT(ArchiveManager), false},
    {&ORV_XDR_LAYOUT(Indexing), false},
    {&ORV_XDR_LAYOUT(OraBackupRestore), false},
    {&ORV_XDR_LAYOUT(JobManager), false},
    {&ORV_XDR_LAYOUT(FileSystemRestore), false},
    {&ORV_XDR_LAYOUT(KwMountd), false},
    {&ORV_XDR_LAYOUT(AppManager), false},
    {&ORV_XDR_LAYOUT(KwSQL), true},
    {&ORV_XDR_LAYOUT(MLM_RemoteConfig), false},
    {&ORV_XDR_LAYOUT(MediaManager), false},
    {&ORV_XDR_LAYOUT(exchangedbrestore), false},
    {&ORV_XDR_LAYOUT(NasClientWizard), false},
    {&ORV_XDR_LAYOUT(IfxBackupRestore), false},
    {&ORV_XDR_LAYOUT(KWSVCRemoteConfig), false},
    {&ORV_XDR_LAYOUT(AppMgr), false},
    {&ORV_XDR_LAYOUT(ReplicationMgr), false},
    {&ORV_XDR_LAYOUT(Snap), false},
    {&ORV_XDR_LAYOUT(RemoteCopyMgr), false},
    {&ORV_XDR_LAYOUT(KWRemoteExec), false},
    {&ORV_XDR_LAYOUT(Db2BackupRestore), false},
    {&ORV_XDR_LAYOUT(RemoteSPUpdate), false},
    {&ORV_XDR_LAYOUT(Sybase), false},
    {&ORV_XDR_LAYOUT(Schedular), false},
    {&ORV_XDR_LAYOUT(DataMigrator), false},
    {&ORV_XDR_LAYOUT(FLRClientApi), false},
    {&ORV_XDR_LAYOUT(DOLM), false},
    {&ORV_XDR_LAYOUT(MySql), false},
    {&ORV_XDR_LAYOUT(PostgreSQL), false},
    {&ORV_XDR_LAYOUT(SybaseIQ), false},
    {&ORV_XDR_LAYOUT(DctmBackupRestore), false},
};

// The first code of the family that carries a structure.
const orv_xdr_code_t* CodeWithBody(const orv_xdr_layout_t& family)
{
    // Scans codes in table order and returns the first whose body is a structure of non-zero size;
    // a family with none gives nullptr, which the sweep turns into a failed assertion for that
    // family.
    for (uint32_t i = 0; i < family.codeCount; ++i) {
        const orv_xdr_code_t& code = family.codes[i];
        // The size check matters because the sweep builds a receive buffer of size minus one, and
        // for a zero-size structure that unsigned value would wrap around.
        if (code.body != nullptr && code.body->kind == ORV_RECORD_STRUCT && code.body->size != 0)
            return &code;
    }
    return nullptr;
}

// Helpers that fill the fixture's la and lb and check the outcome of gated sends and receives.
class LegacyMessagesTest : public LegacyWireFixture {
protected:
    // la on a, b raw; la's bodies are not compressed, so the frame shows the converter's bytes.
    void LegacyToRaw(uint32_t state = KWS_STATE_DATAXFER)
    {
        // Connect is called before Legacy so there are sockets to wrap. The state defaults to data
        // transfer, where messages are allowed; the state test passes KWS_STATE_INIT instead.
        Connect(false, false);
        la = Legacy(m_a, state);
        la->bXdrCompressMember = false;
    }
    // Legacy sessions on both ends.
    void LegacyPair()
    {
        Connect(false, false);
        la = Legacy(m_a);
        lb = Legacy(m_b);
    }

    // Receives one message on session into a status-sized buffer.
    static int ReceiveStatus(KWSessionDeprecated& session, uint32_t* type, kwsStatus* status)
    {
        // Zero data length with room for exactly one kwsStatus; the abort and reply checks only
        // read the status fields afterwards.
        kwsDatabuf data = Buffer(status, 0, sizeof *status);
        uint32_t subsystem = 0;
        int received = 0;
        return session.receiveMessage(type, &subsystem, &data, kwtest::kRawTimeout, &received);
    }

    // b sends type (no body) and la receives it under its gates: la's result.
    int ReceiveOnLa(uint32_t type, int timeout = kwtest::kRawTimeout)
    {
        // The subsystem is the type's top byte, as with 0x09000501 and 0x09000000 elsewhere;
        // expecting 1 makes sure the message really left lb before la's gates judge it.
        EXPECT_EQ(1, lb->sendMessageInt(type, type & 0xFF000000u, 0, nullptr));
        uint32_t got = 0;
        uint32_t subsystem = 0;
        int received = 0;
        // An empty databuf leaves the buffer to the session, as the grown-receive-buffer test
        // shows for a body.
        kwsDatabuf data{};
        return la->receiveMessage(&got, &subsystem, &data, timeout, &received);
    }

    // Expects that lb was sent a primary abort carrying {2, errnum, 2} and that la is closed.
    void ExpectAbortedBy(uint32_t errnum)
    {
        // The state back at KWS_STATE_INIT and a descriptor of -1 show that la closed its side;
        // the abort is then read from lb.
        EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
        EXPECT_EQ(-1, la->iSocketMember.GetDescriptor());
        uint32_t type = 0;
        kwsStatus status{};
        ASSERT_EQ(1, ReceiveStatus(*lb, &type, &status));
        EXPECT_EQ(KWS_PM_PABORT_REQ, type);
        EXPECT_EQ(2, static_cast<int>(status.errtype));
        EXPECT_EQ(errnum, static_cast<uint32_t>(status.errnum));
        EXPECT_EQ(2, static_cast<int>(status.close));
    }
};

// For each family, la sends a filled structure and the raw frame on m_b is compared with the local
// encoding or, for opaque families, with the structure's bytes; the frame is then written back
// twice to try a too-small and a right-sized receive.
TEST_F(LegacyMessagesTest, EveryFamilyTravelsThroughItsOwnConverterOrAsHostBytes)
{
    LegacyToRaw();
    // Pins the table at 36 rows, so an edit that drops or adds a row fails here first.
    ASSERT_EQ(36u, sizeof kFamilies / sizeof kFamilies[0]);
    for (const RoutedFamily& family : kFamilies) {
        const orv_xdr_layout_t& layout = *family.layout;
        SCOPED_TRACE(layout.family);
        const orv_xdr_code_t* code = CodeWithBody(layout);
        ASSERT_NE(nullptr, code);
        const orv_xdr_record_t* record = code->body;

        familysweep::Record sent(record->size);
        familysweep::Filler filler;
        // The same filled structure feeds both la and the local Encode, so the two byte strings
        // can be compared directly.
        filler.FillRecord(record, sent.data(), 0);
        familysweep::Bytes encoded;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(record, sent.data(), &encoded, &sized));
        // For an opaque family the expected body is record->size bytes of the host structure, not
        // its XDR encoding.
        const std::string expected = family.opaque ? std::string(sent.data(), record->size)
                                                   : std::string(encoded.begin(), encoded.end());

        kwsDatabuf data = Buffer(sent.data(), record->size);
        // The frame header must echo both the code and the family code given here.
        ASSERT_EQ(1, la->sendMessage(code->code, layout.familyCode, &data));
        Frame frame = ReadFrame(m_b);
        EXPECT_EQ(code->code, frame.header.messageType);
        EXPECT_EQ(layout.familyCode, frame.header.subsystem);
        EXPECT_EQ(expected, frame.body);
        // Releases whatever Filler put inside sent once the frame comparison no longer needs it.
        familysweep::Free(record, sent.data());

        // Back to la: first into a structure one byte short, then into the whole one.
        const std::string wire = HeaderBytes(code->code, 0, static_cast<uint32_t>(frame.body.size())) + frame.body;
        WriteRaw(m_b, wire + wire);
        familysweep::Record back(record->size);
        uint32_t type = code->code;
        uint32_t subsystem = 0;
        int received = 0;
        // With capacity record->size - 1, converted families must fail with KWS_SC_XDRERRORDATA,
        // while opaque families return 0 and set no error code.
        kwsDatabuf shortRoom = Buffer(back.data(), 0, record->size - 1);
        EXPECT_EQ(0, la->receiveMessageInt(&type, &subsystem, 0, &shortRoom, nullptr, kwtest::kRawTimeout, &received));
        EXPECT_EQ(family.opaque ? 0u : KWS_SC_XDRERRORDATA, LastError(*la));
        // Clears the error so the next family's LastError check starts at zero.
        la->setLastError(0);

        kwsDatabuf room = Buffer(back.data(), 0, record->size);
        // Now the capacity equals the record size, so the receive succeeds and reports exactly
        // record->size bytes.
        ASSERT_EQ(1, la->receiveMessage(&type, &subsystem, &room, kwtest::kRawTimeout, &received));
        EXPECT_EQ(code->code, type);
        EXPECT_EQ(record->size, room.ulDataLength);
        familysweep::Bytes again;
        if (!family.opaque) {
            // Re-encoding the decoded structure and comparing it with the first encoding checks
            // the round trip without comparing pointer fields byte for byte.
            ASSERT_TRUE(familysweep::Encode(record, back.data(), &again, &sized));
            EXPECT_EQ(encoded, again) << "the received structure holds what was sent";
        }
        // The decode's strings and arrays go back through the family's free pass (the leak
        // checker watches).
        EXPECT_EQ(1, la->freeReceivedMessage(type, &room));
        if (!family.opaque) {
            EXPECT_TRUE(familysweep::AllPointersNull(record, back.data()));
        }
    }
}

// Family 0x77000000 is not among kFamilies, so its body leaves la byte for byte, including the
// trailing NUL that sizeof counts.
TEST_F(LegacyMessagesTest, ACodeOfAFamilyOutsideTheRouterTravelsAsItsBytes)
{
    LegacyToRaw();
    char body[] = "\x01\x02\x03 opaque";
    kwsDatabuf data = Buffer(body, sizeof body);
    ASSERT_EQ(1, la->sendMessage(0x77000001, 0x77000000, &data));
    EXPECT_EQ(std::string(body, sizeof body), ReadFrame(m_b).body);
}

TEST_F(LegacyMessagesTest, ANullBufferSendsAHeaderAndTheCallersSizeFollowsItsLength)
{
    LegacyToRaw();
    // A null databuf gives a header with netLen 0, and the sent-message counter still rises to 1.
    ASSERT_EQ(1, la->sendMessage(0x77000001, 0x77000000, nullptr));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(0u, frame.header.netLen);
    EXPECT_EQ(0x77000001u, frame.header.messageType);
    EXPECT_EQ(1u, la->ulMessagesSentMember);

    char body[64] = "abc";
    // Data length 4 ("abc" and its NUL) in a 64-byte buffer: after the send ulBufferSize reads 4,
    // so the call sets the caller's size to the length it sent.
    kwsDatabuf data = Buffer(body, 4, sizeof body);
    ASSERT_EQ(1, la->sendMessage(0x77000001, 0x77000000, &data));
    EXPECT_EQ(4u, data.ulBufferSize);
    EXPECT_EQ(std::string("abc", 4), ReadFrame(m_b).body);
}

TEST_F(LegacyMessagesTest, OutsideTheMessageStatesNothingIsSentOrReceived)
{
    // KWS_STATE_INIT is outside the states in which messages may be sent or received.
    LegacyToRaw(KWS_STATE_INIT);
    char* text = nullptr;
    uint32_t code = 0;
    EXPECT_EQ(0, la->sendMessage(0x77000001, 0x77000000, nullptr));
    ASSERT_EQ(1, la->getLastError(&code, &text));
    EXPECT_EQ(KWS_SC_INVSTATE, code);
    // The error text names the current state, here KWS_STATE_INIT.
    EXPECT_NE(std::string::npos, std::string(text).find("KWS_STATE_INIT")) << text;
    EXPECT_TRUE(NothingWaiting(m_b));

    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsDatabuf data{};
    // KWS_STATE_CLOSING is refused on receive in the same way.
    KWSessionDeprecatedTestAccess::setState(*la, KWS_STATE_CLOSING);
    EXPECT_EQ(0, la->receiveMessage(&type, &subsystem, &data, 0, nullptr));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*la));
}

// A body far above the send buffer is encoded through a temporary file: in a /tmp of its own, the
// test sees that the file is gone afterwards.
TEST_F(LegacyMessagesTest, ALargeRecallRequestGoesThroughATemporaryFileAndLeavesNoFile)
{
    // The case runs in a process of its own, so the namespace and mount changes below stay out of
    // other tests.
    KW_CASE_IN_FRESH_PROCESS();
    kwtest::TempFolder privateTmp;
    const std::string folder = privateTmp.path();
    // CLONE_NEWNS gives the child its own mount table. The setup step returns a message when it
    // fails, and the body's returned string comes back as result.output.
    IsolatedResult result = RunIsolated(
        CLONE_NEWNS,
        [&folder] {
            // Making every mount private keeps the bind over /tmp from spreading to the mount
            // namespace the child was cloned from.
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + strerror(errno);
            return BindOver(folder, "/tmp");
        },
        [this] {
            Connect(false, false);
            la = Legacy(m_a);
            lb = Legacy(m_b);
            // A metaData string of 200 * 1024 = 204800 bytes is far above the 65512-byte send
            // buffer, which sends the encode through the temporary file.
            kwtest::RecallRequest request(90, "/stage/big.dxl", std::string(200 * 1024, 'm'));
            int sent = 0;
            // The send runs on its own thread because a body this large cannot be written in full
            // until lb reads from the other end.
            std::thread sender([&] {
                kwsDatabuf data = Buffer(&request.record, sizeof request.record);
                sent = la->sendMessage(DMR_GENERIC_RECALL_REQ, 0x4B000000, &data);
            });
            DMRGenericRecallReq back{};
            kwsDatabuf room = Buffer(&back, 0, sizeof back);
            uint32_t type = 0;
            uint32_t subsystem = 0;
            int received = 0;
            const int got = lb->receiveMessage(&type, &subsystem, &room, kwtest::kRawTimeout, &received);
            sender.join();
            std::string report;
            // Failures are gathered into a string because the body runs in the child, and only its
            // returned text reaches the parent's assertions.
            if (sent != 1 || got != 1)
                report += "send " + std::to_string(sent) + " receive " + std::to_string(got) + ";";
            if (back.metaData == nullptr || std::string(back.metaData) != request.metaData)
                report += "metaData differs;";
            // Both buffers must be back at 65512 after the large message, so any growth for it has
            // to be undone.
            if (la->m_ulSendDataSize != 65512 || lb->m_ulRecvDataSize != 65512)
                report += "buffers " + std::to_string(la->m_ulSendDataSize) + "/" +
                          std::to_string(lb->m_ulRecvDataSize) + ";";
            lb->freeReceivedMessage(type, &room);
            // Any entry besides . and .. in the private /tmp is named in the report as a file left
            // behind.
            DIR* tmp = opendir("/tmp");
            for (struct dirent* entry = tmp != nullptr ? readdir(tmp) : nullptr; entry != nullptr;
                 entry = readdir(tmp)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    report += std::string("left ") + entry->d_name + ";";
            }
            if (tmp != nullptr)
                closedir(tmp);
            return report.empty() ? std::string("ok") : report;
        });
    // A child that could not set up its namespace reports skipped, and the case is then skipped
    // rather than failed.
    if (result.skipped)
        GTEST_SKIP() << result.reason;
    ASSERT_FALSE(result.failed) << result.reason;
    EXPECT_EQ("ok", result.output);
}

// A 100000-byte body makes lb grow its receive buffer beyond 65512 and lend it to the caller; the
// next receive shrinks it back, so the lent pointer is good only until then.
TEST_F(LegacyMessagesTest, ABodyLeftInTheGrownReceiveBufferStaysUntilTheNextReceive)
{
    LegacyPair();
    std::string big(100000, 'x');
    // The sender is a thread because 100000 bytes exceed what the socket takes before lb reads.
    std::thread sender([&] {
        kwsDatabuf data = Buffer(&big[0], static_cast<uint32_t>(big.size()));
        EXPECT_EQ(1, la->sendMessage(0x77000001, 0x77000000, &data));
        EXPECT_EQ(1, la->sendMessage(0x77000001, 0x77000000, nullptr));
    });
    uint32_t type = 0;
    uint32_t subsystem = 0;
    // An empty databuf makes the session lend its own buffer, and the body is read from
    // lent.pData.
    kwsDatabuf lent{};
    ASSERT_EQ(1, lb->receiveMessage(&type, &subsystem, &lent, kwtest::kRawTimeout, nullptr));
    ASSERT_EQ(big.size(), lent.ulDataLength);
    EXPECT_EQ(big, std::string(static_cast<char*>(lent.pData), lent.ulDataLength));
    EXPECT_GT(lb->m_ulRecvDataSize, 65512u);
    kwsDatabuf next{};
    ASSERT_EQ(1, lb->receiveMessage(&type, &subsystem, &next, kwtest::kRawTimeout, nullptr));
    // The second, header-only message brings the receive buffer back to 65512.
    EXPECT_EQ(65512u, lb->m_ulRecvDataSize);
    sender.join();
    EXPECT_EQ(65512u, la->m_ulSendDataSize);
}

TEST_F(LegacyMessagesTest, PeekLeavesTheMessageAndLentBuffersAreTheSessions)
{
    LegacyPair();
    kwsDatabuf lent{};
    ASSERT_EQ(1, la->getSendDataBuffer(&lent, true));
    // The lent send buffer starts 24 bytes in, where the header goes, so the body is already in
    // place when the same databuf is passed to sendMessage.
    EXPECT_EQ(la->pSendBufMember + 24, lent.pData);
    EXPECT_EQ(65512u, lent.ulBufferSize);
    memcpy(lent.pData, "raw", 3);
    lent.ulDataLength = 3;
    ASSERT_EQ(1, la->sendMessage(0x09000501, 0x09000000, &lent));

    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsDatabuf peeked{};
    // The peek reports type and subsystem while the received counter stays 0, so the message stays
    // queued for receiveMessage.
    ASSERT_EQ(1, lb->peekMessage(&type, &subsystem, &peeked));
    EXPECT_EQ(0x09000501u, type);
    EXPECT_EQ(0x09000000u, subsystem);
    EXPECT_EQ(0u, lb->ulMessagesReceivedMember);

    kwsDatabuf raw{};
    // The receive buffer is lent the same way, 24 bytes past its start, and receiving into it
    // leaves the body there.
    ASSERT_EQ(1, lb->getRecvDataBuffer(&raw, false));
    EXPECT_EQ(lb->pRecvBufMember + 24, raw.pData);
    type = 0;
    ASSERT_EQ(1, lb->receiveMessage(&type, &subsystem, &raw, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(0x09000501u, type);
    EXPECT_EQ(std::string("raw"), std::string(static_cast<char*>(raw.pData), raw.ulDataLength));

    // Both lending calls refuse a null databuf with KWS_SC_MISSARGUMENT.
    EXPECT_EQ(0, la->getSendDataBuffer(nullptr, false));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*la));
    EXPECT_EQ(0, lb->getRecvDataBuffer(nullptr, false));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*lb));
}

TEST_F(LegacyMessagesTest, PreInstallModeAboveVersion4097AdmitsOnlyItsList)
{
    LegacyPair();
    la->EnablePreInstall();
    CapturingDebugLog log;
    // KWS_PM_REMOTE_EXECUTE_REQ is not on the pre-install list, so the send returns 0, puts
    // nothing on the wire and logs one refusal line.
    EXPECT_EQ(0, la->sendMessage(kRemoteExecuteReq, 0x09000000, nullptr));
    EXPECT_EQ(0u, LastError(*la)) << "a refused message records no error code";
    EXPECT_TRUE(NothingWaiting(m_b));
    EXPECT_EQ(1, CountEntries(log, "- Message [9000501-KWS_PM_REMOTE_EXECUTE_REQ] is not supported in pre-install mode. "
                                 "Connection details: [rPID=<"));
    EXPECT_EQ(1, la->sendMessage(kAttachFailed, 0x09000000, nullptr));
    uint32_t type = 0;
    kwsStatus ignored{};
    ASSERT_EQ(1, ReceiveStatus(*lb, &type, &ignored));
    EXPECT_EQ(kAttachFailed, type);

    // Received, a message outside the list ends the connection.
    SetNumber("Session", "nChatterFlag", 1);
    // With anti-chatter on as well, kAttachFailed, which anti-chatter alone would refuse, still
    // gets through because it is on the pre-install list.
    la->refreshAntiChatterFlag();
    EXPECT_EQ(1, ReceiveOnLa(kAttachFailed)) << "a listed type skips the anti-chatter rule";
    // This last error, KWS_SC_TIMEOUT, is what the abort carries as errnum, as ExpectAbortedBy
    // checks.
    la->setLastError(KWS_SC_TIMEOUT);
    // A received type outside the list ends the connection instead of only being refused.
    EXPECT_EQ(0, ReceiveOnLa(kRemoteExecuteReq));
    EXPECT_EQ(1, CountEntries(log, "- Message [9000501:KWS_PM_REMOTE_EXECUTE_REQ] is not supported in pre-install mode "
                                 "or over connections authenticated with built-in certificates. Terminating"));
    ExpectAbortedBy(KWS_SC_TIMEOUT);
}

TEST_F(LegacyMessagesTest, OlderPeersOfTheNexServeNeedAPermission)
{
    struct Case {
        const char* name;
        bool allowOlder;
        bool pre10;
        bool admitted;
    };
    const Case cases[] = {
        {"neither", false, false, false},
        {"Session/nAllowOlderClients", true, false, true},
        {"NexServe/bPre10Clients", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyPair();
        la->EnablePreInstall();
        // Negotiated versions of 4097 and these platform types make la treat lb as an older
        // client, which is admitted only when one of the two flags is set.
        KWSessionDeprecatedTestAccess::setNegotiated(*la, 4097, 4097, 65512, 65512);
        KWSessionDeprecatedTestAccess::setPlatformTypes(*la, KWS_PLATFORM_NEXSERVE, KWS_PLATFORM_NEXNETCHILD);
        bAllowOlderClients = c.allowOlder;
        KWSessionDeprecated::bPre10Clients = c.pre10;
        CapturingDebugLog log;
        EXPECT_EQ(c.admitted ? 1 : 0, la->sendMessage(kRemoteExecuteReq, 0x09000000, nullptr));
        // The same gate applies on receive: when it refuses, la aborts and ExpectAbortedBy(0)
        // expects errnum 0.
        EXPECT_EQ(c.admitted ? 1 : 0, ReceiveOnLa(kRemoteExecuteReq));
        if (c.admitted) {
            uint32_t type = 0;
            kwsStatus ignored{};
            ASSERT_EQ(1, ReceiveStatus(*lb, &type, &ignored));
            EXPECT_EQ(kRemoteExecuteReq, type);
        } else {
            EXPECT_EQ(1, CountEntries(log, "SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to remote 9.0 "
                                         "or earlier version client [] in pre-install mode. Terminating the "
                                         "connection"));
            ExpectAbortedBy(0);
        }
        // bAllowOlderClients is global, so it is cleared before the next case.
        bAllowOlderClients = false;
        // Both sessions are dropped and the pair ended so the next case starts with new sockets
        // from LegacyPair.
        DropLegacy(la, m_a);
        DropLegacy(lb, m_b);
        EndPair();
    }
}

TEST_F(LegacyMessagesTest, AntiChatterModeHoldsUntilTheSettingReadsZero)
{
    SetNumber("Session", "nChatterFlag", 1);
    LegacyPair();
    // nChatterFlag was set before LegacyPair, so the flag is already on when the session is made.
    ASSERT_TRUE(la->bChatterFlagMember);
    CapturingDebugLog log;
    EXPECT_EQ(1, la->sendMessage(kConnectionReq, 0x09000000, nullptr));
    // Connection requests pass in anti-chatter mode, while KWS_PM_REMOTE_EXECUTE_REQ is refused
    // and logged.
    EXPECT_EQ(0, la->sendMessage(kRemoteExecuteReq, 0x09000000, nullptr));
    EXPECT_EQ(1, CountEntries(log, "is not supported in anti-chatter mode. Connection details"));
    uint32_t type = 0;
    kwsStatus ignored{};
    ASSERT_EQ(1, ReceiveStatus(*lb, &type, &ignored));
    EXPECT_EQ(kConnectionReq, type);
    EXPECT_TRUE(NothingWaiting(m_b));

    SetNumber("Session", "nChatterFlag", 0);
    // The setting is read again on this send: with nChatterFlag at 0 the refused type goes out and
    // the member flag turns off.
    EXPECT_EQ(1, la->sendMessage(kRemoteExecuteReq, 0x09000000, nullptr));
    EXPECT_FALSE(la->bChatterFlagMember);
}

TEST_F(LegacyMessagesTest, InAntiChatterModeAReceiveThatTimesOutIsRefused)
{
    SetNumber("Session", "nChatterFlag", 1);
    LegacyPair();
    CapturingDebugLog log;
    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsDatabuf data{};
    int received = 1;
    // Nothing was sent, so the zero-timeout receive gets no message. The gate still judges the
    // empty type 0 and ends the connection, and received goes from 1 to 0.
    EXPECT_EQ(0, la->receiveMessage(&type, &subsystem, &data, 0, &received));
    EXPECT_EQ(0, received);
    EXPECT_EQ(1, CountEntries(log, "Message [0-"));
    EXPECT_EQ(1, CountEntries(log, "is not supported in anti-chatter mode. Terminating the connection."));
    ExpectAbortedBy(0);
}

TEST_F(LegacyMessagesTest, ABuiltInCertificateAdmitsOnlyPreInstallTypesOnReceive)
{
    LegacyPair();
    // A peer certificate with kind 1 is the built-in certificate case this test covers.
    auto builtIn = std::make_shared<CCC_Cert>();
    builtIn->kind = 1;
    KWSessionDeprecatedTestAccess::setTlsPeer(*la, builtIn);
    EXPECT_EQ(1, la->sendMessage(kRemoteExecuteReq, 0x09000000, nullptr)) << "sends are not judged by it";
    uint32_t type = 0;
    kwsStatus ignored{};
    ASSERT_EQ(1, ReceiveStatus(*lb, &type, &ignored));
    EXPECT_EQ(1, ReceiveOnLa(kAttachFailed));
    // Under a built-in certificate receives are judged by the pre-install list, so kAttachFailed
    // passes and kRemoteExecuteReq ends the connection.
    EXPECT_EQ(0, ReceiveOnLa(kRemoteExecuteReq));
    ExpectAbortedBy(0);
}

}  // namespace legacy_messages_test
