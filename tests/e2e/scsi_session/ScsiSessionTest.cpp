// A session end to end over the SCSI transport. Two processes share one fake data server: the
// storage host (the data server package in its registry, the fake socket driver) listens and
// accepts through its sessions and answers the attach; the client attaches over port type 3,
// authenticating by challenge and response, sends requests of 40 and 60,000 bytes, each echoed
// back, one after the other and several before their answers, and a raw body that each side
// reads into its own buffer, then disconnects.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/StoredPassword.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "fakes/FakeSockDriver.h"
#include "messages/NNMessageBase.h"
#include "scsi/CSessionConnectionZelk.h"
#include "scsi/StDiskFixture.h"
#include "scsi/st_readcache.h"
#include "session/KwNetwork.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"

namespace scsi_session_test {

using scsitest::ExitCodeOf;
using scsitest::ForkStorageHost;

// Only guards against a hang.
constexpr int kTimeout = 120;
const char kService[] = "kwe2e";

// The bodies the client sends, in order: answered one by one, then three sent before any answer.
const std::vector<size_t> kOneByOne = {40, 60000};
const std::vector<size_t> kInterleaved = {40, 60000, 40};
// A body the session hands over as it stands, read back into the receiver's own buffer.
constexpr uint32_t kRawType = 0x2A000001;
constexpr size_t kRawSize = 3000;

// Exit codes of the storage host, one per step that can fail.
enum HostExit {
    kHostDone = 0,
    kNotStorageHost = 10,
    kNoListen,
    kNoAccept,
    kNoReplyAttach,
    kNoRequest,
    kNoEcho,
    kNoRawEcho,
    kNoDisconnectRequest,
    kNoReplyDisconnect,
};

// A recall request whose encoded body has exactly size bytes (size a multiple of 4, at least 16):
// the type word, a one-letter destination and a text of pseudo-random letters that fills the rest.
struct Request {
    std::string destination = "d";
    std::string text;
    DMRGenericRecallReq record{};

    Request(size_t size, unsigned seed)
    {
        text.resize(size - 16);
        for (char& c : text) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>('a' + (seed >> 16) % 26);
        }
        record.appType = static_cast<int32_t>(size);
        record.dstFileName = &destination[0];
        record.metaData = &text[0];
    }
    void Lend(kwsDatabuf_v2& body)
    {
        body.setExternalBuffer(reinterpret_cast<char*>(&record), static_cast<uint32_t>(sizeof record));
    }
};

// The storage host's exit code for a step that failed, with the step's error on standard error so
// that the test's output names the cause.
HostExit Failed(HostExit step, const CJyError& error)
{
    fprintf(stderr, "storage host: step %d failed: %s\n", static_cast<int>(step), error.AsString().c_str());
    return step;
}

// A transport failure that ends either process prints the transport log first.
class ScsiSessionTest : public scsitest::LinesOnAbort<scsitest::StDiskFixture> {
protected:
    void SetUp() override
    {
        StDiskFixture::SetUp();
        StopOnAbort();
        CSessionConnectionZelk::ResetForTesting();
        CKwNetwork::ResetProcessStateForTest();
        m_server = &Server("dataserver");
        Export(*m_server);
        WriteText(m_root + "/proc/modules", "socket 16384 0 - Live 0x0\n");

        // One identity on both hosts: client1 with the network password "secret", read through
        // the crypto library in the working folder.
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        KwcKeySettings::resetForTest();
        const std::string work = Dir("work");
        cryptotest::placeLibrary(work);
        m_cwd.reset(new kwtest::CurrentFolderGuard());
        ASSERT_EQ(0, chdir(work.c_str()));
        SetString("Base", "nPLATTYPE", "4");
        SetString("~", "sPhysicalNodeName", "client1");
        SetString("Machines\\client1", "sHOSTNAME", "host1");
        SetString("Session", "pCntInfo", kwtest::StoredPassword("secret"));
        // Bodies travel as they are, so that the large one fills most of a message.
        SetString("Session", "nMinCompressKB", "64");
    }
    void TearDown() override
    {
        if (m_host > 0) {
            ::kill(m_host, SIGKILL);
            ::waitpid(m_host, nullptr, 0);
        }
        KwcKeySettings::resetForTest();
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        CKwNetwork::ResetProcessStateForTest();
        CSessionConnectionZelk::ResetForTesting();
        m_cwd.reset();
        signal(SIGABRT, SIG_DFL);
        StDiskFixture::TearDown();
    }

    // Echoes one request on session; false when it did not come or could not be answered.
    static HostExit Echo(CKwNetwork& session)
    {
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        kwsDatabuf_v2 in;
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&type, &in, nullptr, 0, kTimeout, timedOut);
        if (error.IsError())
            return Failed(kNoRequest, error);
        DMRGenericRecallReq* request = reinterpret_cast<DMRGenericRecallReq*>(in.getDataBuffer());
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(request), static_cast<uint32_t>(sizeof *request));
        error = session.SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kTimeout, timedOut);
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &in);
        return error.IsError() ? Failed(kNoEcho, error) : kHostDone;
    }

    // The storage host: listens for the service through its sessions, accepts one connection,
    // answers the attach, echoes every request and answers the disconnect. Runs in the child;
    // its result is the exit code.
    int StorageHost(int ready)
    {
        SetString("Installer/Subsystems/1304", "nINSTALL", "1");
        fibre_sh_installed = -1;
        enable_readcache_optimization = -1;
        CSessionConnectionZelk::ResetForTesting();
        if (!st_socket::is_fibre_sh_installed())
            return kNotStorageHost;
        kwtest::FakeSockDriver driver(m_server->path());
        CKwNetwork listener;
        CSessionPort port(1, 0);
        port.type = CSessionPort::SESS_ZELK;
        CJyError error = listener.Listen(kService, port, 0);
        if (error.IsError())
            return Failed(kNoListen, error);
        if (::write(ready, "r", 1) != 1)
            return kNoListen;

        CKwNetwork served;
        bool timedOut = false;
        error = listener.Accept(&served, kTimeout, timedOut);
        if (error.IsError())
            return Failed(kNoAccept, error);
        error = served.ReplyAttach(kTimeout, timedOut, nullptr);
        if (error.IsError() || served.m_state != CKwNetwork::ATTACHED)
            return Failed(kNoReplyAttach, error);
        for (size_t i = 0; i < kOneByOne.size() + kInterleaved.size(); ++i) {
            const HostExit echoed = Echo(served);
            if (echoed != kHostDone)
                return echoed;
        }

        {
            unsigned long raw = kRawType;
            kwsDatabuf_v2 in;
            error = served.ReceiveXDRMessage(&raw, &in, nullptr, 0, kTimeout, timedOut);
            if (error.IsError())
                return Failed(kNoRawEcho, error);
            kwsDatabuf_v2 out;
            out.setExternalBuffer(in.getDataBuffer(), in.getValidLen());
            error = served.SendXDRMessage(kRawType, &out, static_cast<int>(KWS_HDR_RAW), kTimeout, timedOut);
            if (error.IsError())
                return Failed(kNoRawEcho, error);
        }

        unsigned long type = KWS_PM_DISCONNECT_REQ;
        if (served.m_xmlMode) {
            NNMessageBase* request = nullptr;
            error = served.ReceiveXMLMessage(&type, request, nullptr, 0, kTimeout, timedOut);
            delete request;
        } else {
            kwsDatabuf_v2 body;
            error = served.ReceiveXDRMessage(&type, &body, nullptr, 0, kTimeout, timedOut);
            (void)served.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        }
        if (error.IsError())
            return Failed(kNoDisconnectRequest, error);
        error = served.ReplyDisconnect(kTimeout, timedOut);
        if (error.IsError())
            return Failed(kNoReplyDisconnect, error);
        return kHostDone;
    }

    // The storage host's exit code, or -1 when it did not end within the bound.
    int HostResult()
    {
        return ExitCodeOf(m_host);
    }

    // The information directories of live sockets of both processes.
    std::vector<std::string> SocketDirectories()
    {
        std::vector<std::string> names;
        DIR* dir = opendir((m_tmp + "/sock").c_str());
        if (dir == nullptr)
            return names;
        while (dirent* entry = readdir(dir)) {
            if (strncmp(entry->d_name, "sock", 4) == 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
        return names;
    }

    static void SendRequest(CKwNetwork& client, Request& request)
    {
        kwsDatabuf_v2 out;
        request.Lend(out);
        bool timedOut = false;
        CJyError error = client.SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kTimeout, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
    }

    static void ExpectEcho(CKwNetwork& client, const Request& sent, size_t size)
    {
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        kwsDatabuf_v2 in;
        kwsHostProtocolHeader header{};
        bool timedOut = false;
        CJyError error = client.ReceiveXDRMessage(&type, &in, &header, 0, kTimeout, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(header.netLen, size);
        const DMRGenericRecallReq* echoed = reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer());
        EXPECT_EQ(echoed->appType, static_cast<int32_t>(size));
        EXPECT_STREQ(echoed->dstFileName, "d");
        EXPECT_TRUE(echoed->metaData != nullptr && sent.text == echoed->metaData) << "body of " << size << " bytes";
        (void)client.FreeReceivedMessage(static_cast<uint32_t>(type), &in);
    }

    kwtest::FakeDataServer* m_server = nullptr;
    pid_t m_host = -1;
    // The working folder goes back before the test's folders are removed.
    std::unique_ptr<kwtest::CurrentFolderGuard> m_cwd;
};

TEST_F(ScsiSessionTest, AttachExchangeAndDisconnectOverTheFakes)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The client process is no storage host: it has a package list without the data server's
    // and decides so before the storage host enters its package.
    SetString("Installer/Subsystems/1002", "nINSTALL", "1");
    ASSERT_FALSE(st_socket::is_fibre_sh_installed());
    ASSERT_EQ(fibre_sh_installed, 0);
    // Forked before the client starts any transport thread.
    const bool listens = ForkStorageHost(m_host, [this](int ready) { return StorageHost(ready); });
    ASSERT_GE(m_host, 0);
    ASSERT_TRUE(listens) << "the storage host did not listen; its result " << HostResult();

    std::unique_ptr<CKwNetwork> client(new CKwNetwork());
    CSessionPort port(1, 0);
    port.type = CSessionPort::SESS_ZELK;
    bool timedOut = false;
    CJyError error = client->Attach_RemotePort("dataserver*client1", port, nullptr, kTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString() << "; the storage host's result " << HostResult();
    EXPECT_EQ(client->m_state, CKwNetwork::ATTACHED);

    unsigned seed = 1;
    for (size_t size : kOneByOne) {
        Request request(size, seed++);
        SendRequest(*client, request);
        ExpectEcho(*client, request, size);
    }
    std::vector<std::unique_ptr<Request>> pending;
    for (size_t size : kInterleaved) {
        pending.emplace_back(new Request(size, seed++));
        SendRequest(*client, *pending.back());
    }
    for (size_t i = 0; i < kInterleaved.size(); ++i)
        ExpectEcho(*client, *pending[i], kInterleaved[i]);

    // A raw body lands in the receiving buffer of each side, not only in the socket's.
    std::string raw(kRawSize, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>('A' + i % 53);
    kwsDatabuf_v2 rawOut;
    rawOut.setExternalBuffer(&raw[0], static_cast<uint32_t>(raw.size()));
    error = client->SendXDRMessage(kRawType, &rawOut, static_cast<int>(KWS_HDR_RAW), kTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    unsigned long rawType = kRawType;
    kwsDatabuf_v2 rawIn;
    error = client->ReceiveXDRMessage(&rawType, &rawIn, nullptr, 0, kTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_EQ(rawIn.getValidLen(), raw.size());
    EXPECT_TRUE(std::string(rawIn.getDataBuffer(), rawIn.getValidLen()) == raw) << "the raw body arrived altered";

    error = client->Disconnect(kTimeout, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_NE(client->m_state, CKwNetwork::ATTACHED);
    EXPECT_EQ(HostResult(), kHostDone);
    client.reset();
    EXPECT_EQ(SocketDirectories(), std::vector<std::string>()) << "every socket's information files are gone";
}

}  // namespace scsi_session_test
