// A peer's typed process information as it arrives from the wire, in every form a peer may send
// it, kept by the blocking store step: the peer's address, service pack and hardware address only
// when the peer sent them. (The asynchronous step's test is with the asynchronous attach.)
#include <memory>
#include <string>

#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/SessionPairFixture.h"

namespace peer_process_info_test {

namespace F = NNSession::fields;
namespace P = NNSession::fields::KwsProcessInfo;

// A peer's process information as this system builds it; without extras, fields 7 to 9 are left
// out of its encodings.
NNMessageBase PeerInfo(bool extras)
{
    NNMessageBase info(F::kSubsystemIndex, P::kMessageIndex);
    info.setstring(P::sProcessName_field, P::sProcessName_slot, "peerproc", P::kTagId, P::sProcessName_id);
    info.setint64(P::ulProcessID_field, P::ulProcessID_slot, 4242, P::kTagId, P::ulProcessID_id);
    info.setint64(P::ulThreadID_field, P::ulThreadID_slot, 0xabc, P::kTagId, P::ulThreadID_id);
    info.setstring(P::sServiceName_field, P::sServiceName_slot, "svc", P::kTagId, P::sServiceName_id);
    if (extras) {
        info.setstring(P::sIpAddress_field, P::sIpAddress_slot, "10.9.9.9", P::kTagId, P::sIpAddress_id);
        info.setint64(P::nServicePackVer_field, P::nServicePackVer_slot, 12, P::kTagId, P::nServicePackVer_id);
        info.setstring(P::sMacAddress_field, P::sMacAddress_slot, "00:11:22", P::kTagId, P::sMacAddress_id);
    } else {
        info.unsetField(P::sIpAddress_field, P::kTagId, P::sIpAddress_id);
        info.unsetField(P::nServicePackVer_field, P::kTagId, P::nServicePackVer_id);
        info.unsetField(P::sMacAddress_field, P::kTagId, P::sMacAddress_id);
    }
    return info;
}

std::string Binary(NNMessageBase& message, int version)
{
    BinaryBuffer buffer;
    const int length = message.SerializeBinary(buffer, version);
    EXPECT_GT(length, 0);
    return std::string(buffer.GetBuffer(), static_cast<size_t>(length > 0 ? length : 0));
}

// The XML text a peer writes: every field it sends as an element, fields 7 to 9 only with extras.
std::string Xml(bool extras)
{
    std::string xml = "<NNSession_KwsProcessInfo><sProcessName>peerproc</sProcessName><ulProcessID>4242</ulProcessID>"
                      "<ulThreadID>2748</ulThreadID><sServiceName>svc</sServiceName>";
    if (extras)
        xml += "<sIpAddress>10.9.9.9</sIpAddress><nServicePackVer>12</nServicePackVer><sMacAddress>00:11:22</sMacAddress>";
    return xml + "</NNSession_KwsProcessInfo>";
}

struct Form {
    const char* name;
    uint32_t flags;
    bool parsed;  // false: the text is kept unparsed, the fields read nothing
    std::string (*payload)(bool extras);
};

const Form kForms[] = {
    {"binary, version 1", KWS_HDR_TYPED | KWS_HDR_TYPED_BEFORE_ATTACH | KWS_HDR_BINARY, true,
     [](bool extras) {
         NNMessageBase info = PeerInfo(extras);
         return Binary(info, 1);
     }},
    {"binary, version 2", KWS_HDR_TYPED | KWS_HDR_TYPED_BEFORE_ATTACH | KWS_HDR_BINARY, true,
     [](bool extras) {
         NNMessageBase info = PeerInfo(extras);
         return Binary(info, 2);
     }},
    {"XML text", KWS_HDR_TYPED | KWS_HDR_TYPED_BEFORE_ATTACH, true,
     [](bool extras) { return Xml(extras) + std::string(1, '\0'); }},
    {"XML text kept unparsed", KWS_HDR_TYPED | KWS_HDR_TYPED_BEFORE_ATTACH | KWS_HDR_XML_TEXT, false,
     [](bool extras) { return Xml(extras) + std::string(1, '\0'); }},
};

class PeerProcessInfoTest : public kwtest::SessionPairFixture {
protected:
    // b a session in the handshake, with remote values of an earlier exchange; a raw.
    void Start()
    {
        Connect(false, true);
        b->m_state = CKwNetwork::AUTHENTICATING;
        b->m_patched->remoteAddress = "10.0.0.1";
        b->m_patched->remoteServicePack = 7;
        b->m_patched->remoteMacAddress = "mac";
    }

    static std::string Frame(uint32_t flags, const std::string& payload)
    {
        CKwNetwork codec;
        kwsHostProtocolHeader header{};
        header.pversion = CKwNetwork::kOwnProtocolVersion;
        header.messageType = P::kTagId;
        header.subsystem = P::kTagId >> 24;
        header.maxdata = CKwNetwork::kOwnMaxData;
        header.netLen = static_cast<uint32_t>(payload.size());
        header.flags = flags;
        char out[24] = {};
        EXPECT_FALSE(codec.XDRSerialize_Hdr(header, out).IsError());
        return std::string(out, sizeof out) + payload;
    }

    // What b keeps of the peer's address, service pack and hardware address.
    void ExpectExtras(bool extras, bool parsed)
    {
        if (extras && parsed) {
            EXPECT_EQ(b->m_patched->remoteAddress, "10.9.9.9");
            EXPECT_EQ(b->m_patched->remoteServicePack, 12);
            EXPECT_EQ(b->m_patched->remoteMacAddress, "00:11:22");
        } else {
            EXPECT_EQ(b->m_patched->remoteAddress, "10.0.0.1");
            EXPECT_EQ(b->m_patched->remoteServicePack, 7);
            EXPECT_EQ(b->m_patched->remoteMacAddress, "mac");
        }
        if (parsed) {
            EXPECT_EQ(b->m_remoteProcessName, "peerproc");
            EXPECT_EQ(b->m_remoteProcessId, 4242u);
            EXPECT_EQ(b->m_remoteThreadId, 0xabcu);
            EXPECT_EQ(b->m_remoteServiceName, "svc");
        }
    }
};

TEST_F(PeerProcessInfoTest, TheBlockingReplyStoresOnlyWhatThePeerSent)
{
    for (const Form& form : kForms) {
        for (bool extras : {false, true}) {
            SCOPED_TRACE(std::string(form.name) + (extras ? ", with fields 7 to 9" : ", without fields 7 to 9"));
            Start();
            // An XDR connection request of version 4099 (server and client platform type 4), which
            // turns the session typed, then the process information.
            const char connect[8] = {0, 0, 0, 4, 0, 0, 0, 4};
            WriteRaw(m_a, HeaderBytes(KWS_PM_CONNECTION_REQ, KWS_HDR_CONTROL, 8) + std::string(connect, 8) +
                              Frame(form.flags, form.payload(extras)));
            KwsPlatType_e peerType = KWS_PLAT_CLIENT;
            bool timedOut = false;
            CJyError error = b->ReplyConnection(kwtest::kRawTimeout, timedOut, peerType, nullptr);
            ASSERT_FALSE(error.IsError()) << error.AsString();
            ASSERT_TRUE(b->m_xmlMode);
            ExpectExtras(extras, form.parsed);
            EndPair();
        }
    }
}

}  // namespace peer_process_info_test
