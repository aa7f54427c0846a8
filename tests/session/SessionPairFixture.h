#pragma once
// Two sessions over one connected loopback TCP pair, each end adopted by a TCP back-end and the
// sessions put where a finished connect leaves them (AUTHENTICATING, protocol 4099). A test may
// keep one end raw instead: it then writes frames of its own (a header encoded by the session's
// own header codec, then whatever bytes the case needs) and reads the bytes a session wrote.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/Emulation.h"
#include "common/HighDescriptors.h"
#include "common/ForkSafety.h"
#include "crypto/KwcBlockCipher.h"
#include "session/CSessionConnectionSocket.h"
#include "session/SessionFixture.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"

namespace kwtest {

// Generous: only guards against a hang.
constexpr int kRawTimeout = 120;
// Only guards against a hang of a wait that ends at once, or of a call that ends far sooner.
constexpr int kHangGuardSeconds = 30;

class SessionPairFixture : public SessionFixture {
protected:
    // A session that adopted socket, as a connect would leave it.
    static std::unique_ptr<CKwNetwork> Adopt(CJySocket& socket)
    {
        std::unique_ptr<CKwNetwork> session(new CKwNetwork(new CSessionConnectionSocket(socket)));
        session->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
        session->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
        return session;
    }

    // m_a and m_b become the two ends; sessions are made on the ends asked for.
    void Connect(bool sessionA, bool sessionB)
    {
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_a, &m_b).IsError());
        m_aRaw = !sessionA;
        m_bRaw = !sessionB;
        if (sessionA)
            a = Adopt(m_a);
        if (sessionB)
            b = Adopt(m_b);
    }

    // Ends the pair: the sessions go (closing their ends), the raw ends are closed.
    void EndPair()
    {
        a.reset();
        b.reset();
        if (m_aRaw && m_a.GetDescriptor() != -1)
            m_a.Close();
        if (m_bRaw && m_b.GetDescriptor() != -1)
            m_b.Close();
        m_a.Clear();
        m_b.Clear();
    }

    void TearDown() override
    {
        EndPair();
        SessionFixture::TearDown();
    }

    // The 24 header bytes of a frame, encoded as the sessions encode them.
    static std::string HeaderBytes(uint32_t type, uint32_t flags, uint32_t netLen, uint32_t version = 4099)
    {
        CKwNetwork codec;
        kwsHostProtocolHeader header{};
        header.pversion = version;
        header.messageType = type;
        header.subsystem = CKwNetwork::XdrSubsystem(type);
        header.maxdata = CKwNetwork::kOwnMaxData;
        header.netLen = netLen;
        header.flags = flags;
        char out[24] = {};
        EXPECT_FALSE(codec.XDRSerialize_Hdr(header, out).IsError());
        return std::string(out, sizeof out);
    }

    static kwsHostProtocolHeader DecodeHeader(const std::string& bytes)
    {
        CKwNetwork codec;
        kwsHostProtocolHeader header{};
        EXPECT_FALSE(codec.XDRUnSerialize_Hdr(bytes.data(), header).IsError());
        return header;
    }

    static void WriteRaw(const CJySocket& to, const std::string& bytes)
    {
        int timedOut = 0;
        int sent = 0;
        ASSERT_FALSE(to.SendWithTimeOut(bytes.data(), static_cast<int>(bytes.size()), kRawTimeout, &timedOut,
                                        MSG_NOSIGNAL, &sent)
                         .IsError());
    }

    static std::string ReadRaw(const CJySocket& from, size_t count)
    {
        std::string bytes(count, '\0');
        if (count == 0)
            return bytes;
        int timedOut = 0;
        int received = 0;
        CJyError error = from.RecvWithTimeout(&bytes[0], static_cast<int>(count), kRawTimeout, &timedOut, 0, &received);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
        return bytes;
    }

    // Whether condition holds, looked at every 5 ms until it does or kHangGuardSeconds passed.
    template <typename Condition>
    static bool AwaitTrue(Condition condition)
    {
        for (int i = 0; i < kHangGuardSeconds * 200; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Whether the thread tid waits on a lock (a futex).
    static bool WaitsOnALock(long tid) { return CallOfThread(tid) == FutexCallNumber(); }

    static bool ErrorSays(const CJyError& error, const std::string& text)
    {
        return error.AsString().find(text) != std::string::npos;
    }

    // A synchronous send of body, raw, as a message of type.
    static CJyError SendBody(CKwNetwork& session, uint32_t type, const std::string& body, int timeout)
    {
        std::string caller = body;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
        bool abort = false;
        return session.SendXDRMessage(type, &out, KWS_HDR_RAW, timeout, abort);
    }

    // A synchronous receive of a message of type into session's own body buffer; body is what
    // it delivered (nothing on a failure).
    static CJyError ReceiveBody(CKwNetwork& session, uint32_t type, std::string& body, int timeout)
    {
        unsigned long expected = type;
        kwsDatabuf_v2 in;
        bool abort = false;
        CJyError error = session.ReceiveXDRMessage(&expected, &in, nullptr, 0, timeout, abort);
        body = error.IsError() || in.getDataBuffer() == nullptr ? std::string()
                                                                 : std::string(in.getDataBuffer(), in.getValidLen());
        return error;
    }

    // A client socket connected to port on the IPv4 loopback address; -1 when it cannot be.
    static int ConnectToLoopback(uint32_t port)
    {
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(client);
            return -1;
        }
        return client;
    }

    // The descriptors this process has open whose link in /proc begins with kind ("socket:").
    static std::set<int> Descriptors(const std::string& kind) { return DescriptorsLinkedTo(kind); }
    // The eventfds of this process (a connection's call-back descriptor is one).
    static std::set<int> EventDescriptors() { return Descriptors("anon_inode:[eventfd]"); }

    // The session's TCP back-end.
    static CSessionConnectionSocket& Backend(CKwNetwork& session)
    {
        return *dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
    }

    // The bytes waiting in end's socket.
    static int Queued(const CJySocket& end)
    {
        int queued = -1;
        EXPECT_EQ(ioctl(end.GetDescriptor(), FIONREAD, &queued), 0);
        return queued;
    }

    // Lets count bytes written on the loopback pair land in end's socket (at most kRawTimeout).
    static void AwaitQueued(const CJySocket& end, int count)
    {
        for (int i = 0; i < kRawTimeout * 100 && Queued(end) < count; ++i) {
            pollfd watch = {end.GetDescriptor(), POLLIN, 0};
            (void)poll(&watch, 1, 10);
        }
    }

    // True when no byte waits on the end (the writer's bytes are on a loopback connection, so
    // what was written before the call has arrived).
    static bool NothingWaiting(const CJySocket& end)
    {
        char byte = 0;
        return recv(end.GetDescriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1;
    }

    // One whole frame a session wrote: header, body and the padding the header announces.
    struct Frame {
        kwsHostProtocolHeader header;
        std::string body;
        std::string padding;
    };
    static Frame ReadFrame(const CJySocket& from, uint32_t paddingSize = 0)
    {
        Frame frame;
        frame.header = DecodeHeader(ReadRaw(from, 24));
        frame.body = ReadRaw(from, frame.header.netLen);
        if ((frame.header.flags & KWS_HDR_PADDED) != 0)
            frame.padding = ReadRaw(from, paddingSize);
        return frame;
    }

    // sender's sends and receiver's receives enciphered with one AES key stream in OFB mode, as
    // a data key agreed between them leaves it. The crypto library must be loadable (placed in
    // the working folder).
    static void MatchingOfbCiphers(CKwNetwork& sender, CKwNetwork& receiver)
    {
        const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const KwcBucket iv("0123456789abcdef", 16);
        KwcBlockCipher* sending = new KwcAES();
        sending->setKey(key, sizeof key);
        sending->setIV(iv);
        KwcBlockCipher* receiving = new KwcAES();
        receiving->setKey(key, sizeof key);
        receiving->setIV(iv);
        sender.m_sendCipher = sending;
        receiver.m_recvCipher = receiving;
    }

    std::unique_ptr<CKwNetwork> a;
    std::unique_ptr<CKwNetwork> b;
    CJySocket m_a;
    CJySocket m_b;

    bool m_aRaw = false;
    bool m_bRaw = false;
};

// A recall request whose strings the caller keeps.
struct RecallRequest {
    std::string destination;
    std::string metaData;
    DMRGenericRecallReq record{};

    RecallRequest(int32_t appType, std::string dst, std::string meta)
        : destination(std::move(dst)), metaData(std::move(meta))
    {
        record.appType = appType;
        record.dstFileName = &destination[0];
        record.metaData = &metaData[0];
    }
    void Lend(kwsDatabuf_v2& body)
    {
        body.setExternalBuffer(reinterpret_cast<char*>(&record), static_cast<uint32_t>(sizeof record));
    }
};

}  // namespace kwtest
