// The virtual members of the session's connection back-end: back-ends built against the fixed
// order of its 25 slots (the SCSI transport's connection among them) must keep calling the right
// member, and a session must call none past them. A back-end that has only those slots carries a
// session's messages both ways.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "session/CSessionConnectionBase.h"
#include "session/CSessionConnectionExtras.h"
#include "session/SessionPairFixture.h"

namespace backend_slots_test {

// The slot of a virtual member in its class's table. g++ follows the Itanium C++ ABI on both
// targets: a pointer to a virtual member holds one plus the slot's byte offset in its first word.
template <typename Member>
long SlotOf(Member member)
{
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Representation), "a pointer to member is two words");
    Representation representation{};
    std::memcpy(&representation, &member, sizeof representation);
    EXPECT_EQ(representation.pointer % 2, 1u) << "not a virtual member";
    return static_cast<long>((representation.pointer - 1) / sizeof(void*));
}

TEST(BackendSlotsTest, TheFixedSlotsKeepTheirOrder)
{
    using B = CSessionConnectionBase;
    // Slots 21 and 22 are the two destructors, which no pointer to member can name.
    const struct {
        const char* name;
        long slot;
        long actual;
    } slots[] = {
        {"GetConnection", 0, SlotOf(&B::GetConnection)},
        {"GetConnectionAsync", 1, SlotOf(&B::GetConnectionAsync)},
        {"Listen", 2, SlotOf(&B::Listen)},
        {"Accept", 3, SlotOf(&B::Accept)},
        {"Clear", 4, SlotOf(&B::Clear)},
        {"Disconnect", 5, SlotOf(&B::Disconnect)},
        {"IsConnected", 6, SlotOf(&B::IsConnected)},
        {"SendBytes", 7, SlotOf(&B::SendBytes)},
        {"ReceiveBytes", 8, SlotOf(&B::ReceiveBytes)},
        {"CheckDataWaiting", 9, SlotOf(&B::CheckDataWaiting)},
        {"GetPeerName", 10, SlotOf(&B::GetPeerName)},
        {"SetConnectionParams", 11, SlotOf(&B::SetConnectionParams)},
        {"RegisterPort", 12, SlotOf(&B::RegisterPort)},
        {"UnRegisterPort", 13, SlotOf(&B::UnRegisterPort)},
        {"SavePort", 14, SlotOf(&B::SavePort)},
        {"LookupPort", 15, SlotOf(&B::LookupPort)},
        {"LookupSavedPort", 16, SlotOf(&B::LookupSavedPort)},
        {"LookupPortRemotely", 17, SlotOf(&B::LookupPortRemotely)},
        {"AllocateNetworkProtocolStruct", 18, SlotOf(&B::AllocateNetworkProtocolStruct)},
        {"ReleaseNetworkProtocolStruct", 19, SlotOf(&B::ReleaseNetworkProtocolStruct)},
        {"SetEvMsgContainer", 20, SlotOf(&B::SetEvMsgContainer)},
        {"setJobID", 23, SlotOf(&B::setJobID)},
        {"getJobID", 24, SlotOf(&B::getJobID)},
    };
    for (const auto& entry : slots)
        EXPECT_EQ(entry.actual, entry.slot) << entry.name;
}

// A back-end built against the fixed slots, over a TCP connection: every slot passes the call on.
class FixedSlotsBackend : public CSessionConnectionBase {
public:
    explicit FixedSlotsBackend(CJySocket& socket) : m_tcp(socket) {}
    CJyError GetConnection(const char* h, CSessionPort& p, const char* c, int t, bool d) override
    {
        return m_tcp.GetConnection(h, p, c, t, d);
    }
    CJyError GetConnectionAsync(const char* h, CSessionPort& p, const char* c, int t,
                                void (*cb)(CJySocket, KwFwError, void*), void* x, bool d) override
    {
        return m_tcp.GetConnectionAsync(h, p, c, t, cb, x, d);
    }
    CJyError Listen(CSessionPort& p, int f) override { return m_tcp.Listen(p, f); }
    CJyError Accept(CSessionConnectionBase** a, int t, bool& o) override { return m_tcp.Accept(a, t, o); }
    void Clear() override { m_tcp.Clear(); }
    CJyError Disconnect() override { return m_tcp.Disconnect(); }
    bool IsConnected(bool l) override { return m_tcp.IsConnected(l); }
    CJyError SendBytes(char* b, int n, int f, int t, bool& o, IOContext* c) override
    {
        return m_tcp.SendBytes(b, n, f, t, o, c);
    }
    CJyError ReceiveBytes(char* b, int n, int f, int t, bool& o, int* r, IOContext* c) override
    {
        return m_tcp.ReceiveBytes(b, n, f, t, o, r, c);
    }
    CJyError CheckDataWaiting(bool l, int* w, int t, bool& o) override { return m_tcp.CheckDataWaiting(l, w, t, o); }
    CJyError GetPeerName(CJyString& n) override { return m_tcp.GetPeerName(n); }
    CJyError SetConnectionParams() override { return m_tcp.SetConnectionParams(); }
    CJyError RegisterPort(const char* s, CSessionPort* p) override { return m_tcp.RegisterPort(s, p); }
    CJyError UnRegisterPort(const char* s, CSessionPort* p) override { return m_tcp.UnRegisterPort(s, p); }
    CJyError SavePort(const char* s, CSessionPort* p) override { return m_tcp.SavePort(s, p); }
    CJyError LookupPort(const char* s, CSessionPort* p) override { return m_tcp.LookupPort(s, p); }
    CJyError LookupSavedPort(const char* s, CSessionPort* p) override
    {
        return static_cast<CSessionConnectionBase&>(m_tcp).LookupSavedPort(s, p);
    }
    CJyError LookupPortRemotely(const char* h, const char* s, const char* c, CSessionPort* p, int t, bool& o) override
    {
        return m_tcp.LookupPortRemotely(h, s, c, p, t, o);
    }
    CJyError AllocateNetworkProtocolStruct(unsigned int n, kwnTransportData& d, Operation_e o) override
    {
        return m_tcp.AllocateNetworkProtocolStruct(n, d, o);
    }
    CJyError ReleaseNetworkProtocolStruct(kwnTransportData& d) override { return m_tcp.ReleaseNetworkProtocolStruct(d); }
    void SetEvMsgContainer(KwLastMsgContainer& c) override { m_tcp.SetEvMsgContainer(c); }
    void setJobID(long long j) override { m_tcp.setJobID(j); }
    long long getJobID() override { return m_tcp.getJobID(); }

private:
    CSessionConnectionSocket m_tcp;
};

// What lies in memory after such a back-end's table is not ours to know. Here it is two more
// slots right after the fixed ones, of the types of the members once added there, which count any
// call that reaches them.
class WithWhatFollowsItsTable : public FixedSlotsBackend {
public:
    using FixedSlotsBackend::FixedSlotsBackend;
    virtual CJyError SendParts(const SessionSendPart*, int, int, bool&)
    {
        ++calls;
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "called slot 25 of a back-end that has 25 slots");
    }
    virtual CJyError ReceiveAhead(char*, int, int, int, bool&, int*)
    {
        ++calls;
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "called slot 26 of a back-end that has 25 slots");
    }
    virtual void MarkOutOfStep(const char*) { ++calls; }

    int calls = 0;
};

// The session's added members are not members of the interface with the fixed slots.
template <typename T, typename = void>
struct HasSendParts : std::false_type {};
template <typename T>
struct HasSendParts<T, std::void_t<decltype(&T::SendParts)>> : std::true_type {};
template <typename T, typename = void>
struct HasReceiveAhead : std::false_type {};
template <typename T>
struct HasReceiveAhead<T, std::void_t<decltype(&T::ReceiveAhead)>> : std::true_type {};
template <typename T, typename = void>
struct HasMarkOutOfStep : std::false_type {};
template <typename T>
struct HasMarkOutOfStep<T, std::void_t<decltype(&T::MarkOutOfStep)>> : std::true_type {};
static_assert(!HasSendParts<CSessionConnectionBase>::value && !HasReceiveAhead<CSessionConnectionBase>::value &&
                  !HasMarkOutOfStep<CSessionConnectionBase>::value,
              "members added to the fixed slots of the connection interface");

class FixedSlotsBackendTest : public kwtest::SessionPairFixture {};

TEST_F(FixedSlotsBackendTest, ASessionOverABackEndWithTheFixedSlotsOnlyCallsNoneBeyondThem)
{
    constexpr uint32_t kRawType = 0x2A000001;
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    a->m_compressionEnabled = false;
    CSessionConnectionSocket* tcp = dynamic_cast<CSessionConnectionSocket*>(a->m_backend);
    ASSERT_NE(tcp, nullptr);
    CJySocket socket = tcp->GetConnectedSocket();
    tcp->Clear();
    delete tcp;
    WithWhatFollowsItsTable* backend = new WithWhatFollowsItsTable(socket);
    a->m_backend = backend;
    EXPECT_EQ(KwnConnectionExtras(a->m_backend), nullptr);

    std::string out = "from the session";
    kwsDatabuf_v2 body;
    body.setExternalBuffer(&out[0], static_cast<uint32_t>(out.size()));
    bool abort = false;
    CJyError error = a->SendXDRMessage(kRawType, &body, KWS_HDR_RAW, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    const Frame sent = ReadFrame(m_b);
    EXPECT_EQ(sent.body, out);

    const std::string in = "to the session";
    WriteRaw(m_b, HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(in.size())) + in);
    unsigned long type = kRawType;
    kwsDatabuf_v2 received;
    error = a->ReceiveXDRMessage(&type, &received, nullptr, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(std::string(received.getDataBuffer(), received.getValidLen()), in);

    // Such a back-end frames its messages itself and is read only in the pieces it knows: a body
    // the session refuses after its header (larger than the caller's memory) is not read to be
    // dropped, and stays in the socket.
    const std::string large(64, 'L');
    WriteRaw(m_b, HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(large.size())) + large);
    AwaitQueued(socket, 24 + 64);
    std::vector<char> memory(16);
    kwsDatabuf_v2 small;
    small.setExternalBuffer(memory.data(), static_cast<uint32_t>(memory.size()));
    error = a->ReceiveXDRMessage(&type, &small, nullptr, 0, kwtest::kRawTimeout, abort);
    EXPECT_TRUE(ErrorSays(error, "Not enough space to copy")) << error.AsString();
    EXPECT_EQ(Queued(socket), 64) << "the session read a refused body through a back-end of the fixed slots";
    EXPECT_EQ(backend->calls, 0);
}

// A back-end type with two connection interfaces (a TCP connection and a wrapper of its own, each a
// CSessionConnectionBase) and one set of added members: the lookup finds that one set through
// either interface, in whichever order the two are first seen.
class TwoInterfaces : public FixedSlotsBackend, public CSessionConnectionSocket {
public:
    explicit TwoInterfaces(CJySocket& socket) : FixedSlotsBackend(socket) {}
};

TEST(ConnectionExtrasTest, EveryInterfaceOfABackEndLeadsToItsAddedMembers)
{
    for (bool wrapperFirst : {true, false}) {
        SCOPED_TRACE(wrapperFirst ? "the wrapper's interface first" : "the connection's interface first");
        CJySocket none;
        TwoInterfaces backend(none);
        CSessionConnectionBase* wrapper = static_cast<FixedSlotsBackend*>(&backend);
        CSessionConnectionBase* connection = static_cast<CSessionConnectionSocket*>(&backend);
        ASSERT_NE(static_cast<void*>(wrapper), static_cast<void*>(connection));
        CSessionConnectionExtras* const expected = &backend;
        CSessionConnectionBase* const order[2] = {wrapperFirst ? wrapper : connection,
                                                 wrapperFirst ? connection : wrapper};
        // Each round on a fresh thread: the lookup keeps what it measured per thread.
        std::thread([&] {
            for (CSessionConnectionBase* through : order)
                EXPECT_EQ(KwnConnectionExtras(through), expected);
        }).join();
    }
}

}  // namespace backend_slots_test
