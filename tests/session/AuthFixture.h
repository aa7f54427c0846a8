#pragma once
// The world of the attach and authentication tests: an instance whose client "client1" on host
// "host1" holds the network password "secret" (stored through the crypto library placed in the
// test's working directory), a certificate store in which the installation's authority issued
// pairs to "client1" and "server1", and the loopback session peer with scripted server sides of
// both ways to authenticate; and a scripted client of the TLS login for the accepting side's tests.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/StoredPassword.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWEncrypt.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertRSA.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"
#include "certs/TlsFixture.h"
#include "peers/session/SessionPeer.h"
#include "session/CSessionConnectionSocket.h"
#include "session/SessionFixture.h"
#include "xdrgen/KwSession.h"

namespace authtest {

using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;
using sessionpeer::Step;

constexpr int kHangGuard = 120;

inline bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

// The answer a client gives with password to challenge.
inline std::string AnswerWith(const std::string& password, const std::string& challenge)
{
    KWEncrypt encrypt;
    char* answer = encrypt.encryptChallengeWithPassword(password.c_str(), challenge.c_str());
    std::string text = answer != nullptr ? answer : "";
    encrypt.freeEncryptedBuffer(answer);
    return text;
}

// The installation's authority and its pairs; made once, they cost a key each.
inline const tlstest::Authority& Installation()
{
    static tlstest::Authority ca("Authority", "G", 5, 1);
    return ca;
}

// What the server side of an exchange saw.
struct ServerSeen {
    // Challenge and response.
    std::string clientName;
    std::string hostName;
    long long flags = -1;
    // The body length of an XDR request.
    uint32_t requestLength = 0;
    bool timeSet = false;
    bool paddingFieldsSet = false;
    long long minMsgSizeBeforePadding = -1;
    long long smallMsgPaddingSize = -1;
    std::string answer;
    std::string answerClientName;
    // TLS.
    std::map<std::string, std::string> params;
    std::vector<unsigned char> clientBlob;
    std::string clientCertName;
    // The message after the authentication.
    uint32_t nextFlags = 0;
    std::string nextText;
};

// How the scripted TLS server answers the client's parameter map.
struct TlsScript {
    // Selects the server's pair in place of the name the client asked for (empty: that name).
    std::string serverGuid;
    // Entries of the reply besides want_enc and rnd_blob.
    std::map<std::string, std::string> reply;
    // want_enc of the reply; empty leaves it out.
    std::string wantEnc = "1";
    // The server's random bytes before encryption; 0 sends no rnd_blob.
    int blobLength = 64;
    // rnd_blob as it stands, in place of the encrypted bytes (when not empty).
    std::string rawBlob;
};

class AuthTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // Straight to the peer, never through a tunnel daemon; listeners on loopback only.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
        EvDebug log;
        log.initialize("AuthTest", 0, m_logs.path().c_str(), false);

        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        KwcKeySettings::resetForTest();
        const std::string work = m_folder.path() + "/work";
        cryptotest::placeLibrary(work);
        ASSERT_EQ(0, chdir(work.c_str()));

        SetNumber("Base", "nPLATTYPE", 4);
        SetString("~", "sPhysicalNodeName", "client1");
        SetString("Machines\\client1", "sHOSTNAME", "host1");
        SetString("Session", "pCntInfo", kwtest::StoredPassword("secret"));

        SetString("Base", "sConfigDir", m_config.path());
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        cccClearCertCache();
    }
    void TearDown() override
    {
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        KwcKeySettings::resetForTest();
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        SessionFixture::TearDown();
    }

    // The store: the installation's authority with pairs for client1 (key 2), server1 (key 3)
    // and other (key 0).
    void PutStore()
    {
        const std::string dir = m_config / "certificates/G/5";
        ASSERT_TRUE(kwtest::MakeFolders(dir));
        tlstest::WriteFile(dir + "/cacert.pem", Installation().Pem());
        PutPair(dir, "client1", 50, 2);
        PutPair(dir, "server1", 51, 3);
        PutPair(dir, "other", 52, 0);
        ccc_update_certs_timestamp(m_config.path().c_str());
        cccClearCertCache();
    }
    static void PutPair(const std::string& dir, const std::string& client, long serial, int key)
    {
        tlstest::WriteFile(dir + "/" + std::to_string(serial) + "_cert.pem", Installation().Issue(client, serial, key));
        tlstest::WriteFile(dir + "/" + std::to_string(serial) + "_key.pem", tlstest::KeyPem(key));
    }

    // Starts a peer of version on a thread; the test fails when it cannot listen.
    static std::unique_ptr<SessionPeer> Peer(std::vector<Step> plan, uint32_t version = CKwNetwork::kOwnProtocolVersion)
    {
        PeerOptions options;
        options.ownVersion = version;
        options.plan = std::move(plan);
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // The mangled name of the peer's host: client server1 on loopback.
    static std::string PeerHost(const std::string& client = "server1")
    {
        return MangleHostName("127.0.0.1", client.c_str(), 0, 0);
    }

    // A fresh session that connects straight to the peer.
    static std::unique_ptr<CKwNetwork> Session()
    {
        std::unique_ptr<CKwNetwork> session(new CKwNetwork());
        session->m_bypassFirewall = true;
        return session;
    }

    // A session connected to the peer as the attach leaves it before authenticating. The peer
    // marks every header as wanting TLS; that flag is cleared here so that each test chooses.
    static std::unique_ptr<CKwNetwork> Connected(const CSessionPort& port)
    {
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = port;
        client->m_hostNamePort = CSessionPort(0, 0);
        client->m_patched->connectHost = "127.0.0.1";
        client->m_remoteHostName = "peerhost";
        client->m_bypassFirewall = true;
        bool timedOut = false;
        CJyError error = client->GetConnection(kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        client->m_peerWantsSSL = false;
        return client;
    }

    kwtest::TempFolder m_logs;
    kwtest::TempFolder m_folder;
    kwtest::TempFolder m_config;
    kwtest::CurrentFolderGuard m_restoreFolder;
};

// ---- Server steps of challenge and response, in the session's form.

// Receives the authentication request.
inline Step ReceiveRequest(std::shared_ptr<ServerSeen> seen)
{
    return [seen](CKwNetwork& session, Accepted& record) {
        unsigned long type = KWS_PM_AUTHENTICATE_REQ;
        bool timedOut = false;
        if (session.m_xmlMode) {
            namespace Q = NNSession::fields::AuthenticateRequest;
            NNMessageBase* request = nullptr;
            CJyError error = session.ReceiveXMLMessage(&type, request, nullptr, 0, kHangGuard, timedOut);
            if (error.IsError())
                return error;
            std::unique_ptr<NNMessageBase> owned(request);
            seen->clientName = request->getstringByRef(Q::clientName_field, Q::clientName_slot, Q::kTagId,
                                                       Q::clientName_id);
            seen->hostName = request->getstringByRef(Q::hostName_field, Q::hostName_slot, Q::kTagId, Q::hostName_id);
            seen->flags = request->getint64(Q::flags_slot, Q::kTagId, Q::flags_id);
            seen->timeSet = request->isSet(Q::time_field, Q::kTagId, Q::time_id);
            seen->paddingFieldsSet =
                request->isSet(Q::minMsgSizeBeforePadding_field, Q::kTagId, Q::minMsgSizeBeforePadding_id) &&
                request->isSet(Q::smallMsgPaddingSize_field, Q::kTagId, Q::smallMsgPaddingSize_id);
            seen->minMsgSizeBeforePadding =
                request->getint64(Q::minMsgSizeBeforePadding_slot, Q::kTagId, Q::minMsgSizeBeforePadding_id);
            seen->smallMsgPaddingSize =
                request->getint64(Q::smallMsgPaddingSize_slot, Q::kTagId, Q::smallMsgPaddingSize_id);
        } else {
            kwsDatabuf_v2 body;
            kwsHostProtocolHeader header{};
            CJyError error = session.ReceiveXDRMessage(&type, &body, &header, 0, kHangGuard, timedOut);
            if (error.IsError())
                return error;
            seen->requestLength = header.netLen;
            const kwsAuthenticateRequest* request = reinterpret_cast<const kwsAuthenticateRequest*>(body.getDataBuffer());
            seen->clientName = request->clientName != nullptr ? request->clientName : "(null)";
            seen->hostName = request->hostName != nullptr ? request->hostName : "(null)";
            seen->flags = request->flags;
            (void)session.FreeReceivedMessage(KWS_PM_AUTHENTICATE_REQ, &body);
        }
        record.received.push_back(static_cast<uint32_t>(type));
        return CJyError();
    };
}

// Sends the challenge with the server's name; a null challenge travels as the XDR null string.
inline Step SendChallenge(const char* challenge, const char* serverName)
{
    const bool absent = challenge == nullptr;
    const std::string text = absent ? "" : challenge;
    const std::string name = serverName;
    return [absent, text, name](CKwNetwork& session, Accepted&) {
        bool timedOut = false;
        if (session.m_xmlMode) {
            namespace R = NNSession::fields::AuthenticateResponse;
            NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
            response.setstring(R::challenge_field, R::challenge_slot, text, R::kTagId, R::challenge_id);
            response.setstring(R::clientName_field, R::clientName_slot, name, R::kTagId, R::clientName_id);
            return session.SendXMLMessage(response, 0, kHangGuard, timedOut);
        }
        std::string challengeCopy = text;
        std::string nameCopy = name;
        kwsAuthenticateResponse response;
        response.challenge = absent ? nullptr : &challengeCopy[0];
        response.clientName = &nameCopy[0];
        kwsDatabuf_v2 body;
        body.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
        return session.SendXDRMessage(KWS_PM_AUTHENTICATE_RSP, &body, 0, kHangGuard, timedOut);
    };
}

// Receives the answer to the challenge.
inline Step ReceiveAnswer(std::shared_ptr<ServerSeen> seen)
{
    return [seen](CKwNetwork& session, Accepted& record) {
        unsigned long type = 0;
        bool timedOut = false;
        if (session.m_xmlMode) {
            namespace R = NNSession::fields::AuthenticateResponse;
            NNMessageBase* answer = nullptr;
            CJyError error = session.ReceiveXMLMessage(&type, answer, nullptr, 0, kHangGuard, timedOut);
            if (error.IsError())
                return error;
            std::unique_ptr<NNMessageBase> owned(answer);
            record.received.push_back(static_cast<uint32_t>(type));
            if (type == KWS_PM_AUTHENTICATE_RSP) {
                seen->answer = answer->getstringByRef(R::challenge_field, R::challenge_slot, R::kTagId, R::challenge_id);
                seen->answerClientName =
                    answer->getstringByRef(R::clientName_field, R::clientName_slot, R::kTagId, R::clientName_id);
            }
            return CJyError();
        }
        kwsDatabuf_v2 body;
        CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(type));
        if (type == KWS_PM_AUTHENTICATE_RSP) {
            const kwsAuthenticateResponse* answer = reinterpret_cast<const kwsAuthenticateResponse*>(body.getDataBuffer());
            seen->answer = answer->challenge != nullptr ? answer->challenge : "(null)";
            seen->answerClientName = answer->clientName != nullptr ? answer->clientName : "(null)";
        }
        return session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    };
}

// Sends a message without fields: AUTHENTICATE_SUCCESS or AUTHENTICATE_FAIL in the session's form,
// or any other type as XDR without body; KWS_PM_PABORT_REQ aborts the connection as a refusing
// server does.
inline Step SendVerdict(uint32_t type)
{
    return [type](CKwNetwork& session, Accepted&) {
        bool timedOut = false;
        if (type == KWS_PM_PABORT_REQ) {
            kwsStatus status{};
            status.errtype = KWS_ERRTYPE_SESSION;
            status.errnum = 774;
            status.close = KWS_CLOSE_ABORT;
            return session.AbortConnection(status, kHangGuard, timedOut);
        }
        if (session.m_xmlMode && (type == KWS_PM_AUTHENTICATE_SUCCESS || type == KWS_PM_AUTHENTICATE_FAIL)) {
            const int index = type == KWS_PM_AUTHENTICATE_SUCCESS ? NNSession::fields::AuthenticateSuccess::kMessageIndex
                                                                  : NNSession::fields::AuthenticateFail::kMessageIndex;
            NNMessageBase message(NNSession::fields::kSubsystemIndex, index);
            return session.SendXMLMessage(message, 0, kHangGuard, timedOut);
        }
        return session.SendXDRMessage(type, nullptr, 0, kHangGuard, timedOut);
    };
}

// Waits until the client closes the connection (or the hang guard ends the wait).
inline Step Silence()
{
    return [](CKwNetwork& session, Accepted&) {
        unsigned long type = 0;
        kwsDatabuf_v2 body;
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
        if (!error.IsError())
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        return CJyError();
    };
}

// ---- The scripted TLS server.

// A new AES data cipher from 16 key bytes and 16 IV bytes.
inline KwcBlockCipher* DataCipher(const unsigned char* key, const unsigned char* iv)
{
    KwcAES* cipher = new KwcAES();
    cipher->setKey(key, 16);
    cipher->setIV(KwcBucket(iv, 16));
    return cipher;
}

// Runs the server side of the TLS authentication over the accepted session's socket: the
// negotiation, the client's map, the scripted reply, and (when keys were granted) the server's
// ciphers, which send with bytes 0 to 31 of the material and receive with bytes 32 to 63.
inline Step TlsServer(TlsScript script, std::shared_ptr<ServerSeen> seen)
{
    return [script, seen](CKwNetwork& session, Accepted&) -> CJyError {
        CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
        if (backend == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "no socket back-end");
        CJySocket socket = backend->GetConnectedSocket();
        (void)socket.SetToNonBlocking();
        CCCSocket* channel = nullptr;
        CJyError error = cccInitSocket(socket, true, &channel);
        std::unique_ptr<CCCSocket, void (*)(CCCSocket*)> owned(channel, cccDestroySocket);
        if (!error.IsError() && !script.serverGuid.empty())
            error = cccSetLocalClientGUID(channel, script.serverGuid);
        std::shared_ptr<CCC_Pair> pair;
        std::shared_ptr<CCC_Cert> peer;
        if (!error.IsError())
            error = cccAuthSocket(channel, &pair, &peer, kHangGuard);
        if (!error.IsError())
            error = cccRecvMap(channel, &seen->params, kHangGuard);
        if (error.IsError())
            return error;
        seen->clientCertName = peer->common_name;
        KwcBucket sealed = Kwc::hex2bin(seen->params["rnd_blob"].c_str());
        error = cccRSADecrypt(pair->key->pkey, std::vector<unsigned char>(sealed.data(), sealed.data() + sealed.size()),
                              &seen->clientBlob);
        if (error.IsError())
            return error;

        std::map<std::string, std::string> reply = script.reply;
        if (!script.wantEnc.empty())
            reply["want_enc"] = script.wantEnc;
        std::vector<unsigned char> own(static_cast<size_t>(script.blobLength));
        if (!own.empty())
            Kwc::getRand(own.data(), static_cast<int>(own.size()));
        if (!script.rawBlob.empty()) {
            reply["rnd_blob"] = script.rawBlob;
        } else if (!own.empty()) {
            std::vector<unsigned char> sealedOwn;
            error = cccRSAEncrypt(peer->x509, own, &sealedOwn);
            if (error.IsError())
                return error;
            reply["rnd_blob"] = Kwc::bin2hex(sealedOwn.data(), static_cast<int>(sealedOwn.size()));
        }
        error = cccSendMap(channel, reply, kHangGuard);
        (void)socket.SetToBlocking();
        if (error.IsError())
            return error;
        if (script.wantEnc == "1" && !own.empty() && seen->clientBlob.size() == 64) {
            unsigned char material[64];
            for (size_t i = 0; i < 64; ++i)
                material[i] = seen->clientBlob[i] ^ (i < own.size() ? own[i] : 0);
            session.m_sendCipher = DataCipher(material, material + 16);
            session.m_recvCipher = DataCipher(material + 32, material + 48);
        }
        return CJyError();
    };
}

// Receives one XDR message and keeps the flags of its header and, for a port request, its service name.
inline Step ReceiveNext(std::shared_ptr<ServerSeen> seen)
{
    return [seen](CKwNetwork& session, Accepted& record) {
        // The header as it travelled: the receive itself takes the cipher's flag off.
        unsigned long type = 0;
        kwsHostProtocolHeader header{};
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&type, nullptr, &header, 1, kHangGuard, timedOut);
        if (error.IsError())
            return error;
        seen->nextFlags = header.flags;
        type = 0;
        kwsDatabuf_v2 body;
        error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(type));
        if (type == KWS_PM_ATTACH_REMOTE_PORT_REQ && body.getDataBuffer() != nullptr) {
            const kwsRemotePortType* request = reinterpret_cast<const kwsRemotePortType*>(body.getDataBuffer());
            seen->nextText.assign(request->serviceName, strnlen(request->serviceName, sizeof request->serviceName));
        }
        return session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    };
}

// ---- The scripted TLS client.

// The client's claims of a TLS login: client1 on host1, asking for server1.
inline std::map<std::string, std::string> Claims()
{
    return {{"clnt_cname", "client1"}, {"clnt_hname", "host1"}, {"svc_cname", "server1"}};
}

// The client's half of a TLS login over socket, connected to the accepting side: the handshake
// as client1 asking for server1, then params (with a valid rnd_blob for the server's certificate
// when blob is set), then up to replies maps back. A failed handshake fails the test. The maps
// that came are returned; when a receive ended them early, its error goes to *receiveError (left
// as it was otherwise), since some servers end the exchange on purpose.
inline std::vector<std::map<std::string, std::string>> TlsClientMaps(CJySocket socket,
                                                                      std::map<std::string, std::string> params,
                                                                      bool blob, int replies,
                                                                      std::string* receiveError)
{
    std::vector<std::map<std::string, std::string>> maps;
    (void)socket.SetToNonBlocking();
    CCCSocket* channel = nullptr;
    CJyError error = cccInitSocket(socket, false, &channel);
    std::unique_ptr<CCCSocket, void (*)(CCCSocket*)> owned(channel, cccDestroySocket);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    (void)cccSetLocalClientName(channel, "client1");
    (void)cccSetRemoteClientName(channel, "server1");
    std::shared_ptr<CCC_Pair> pair;
    std::shared_ptr<CCC_Cert> peer;
    error = cccAuthSocket(channel, &pair, &peer, kHangGuard);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError())
        return maps;
    if (blob) {
        std::vector<unsigned char> own(64);
        Kwc::getRand(own.data(), 64);
        std::vector<unsigned char> sealed;
        EXPECT_FALSE(cccRSAEncrypt(peer->x509, own, &sealed).IsError());
        params["rnd_blob"] = Kwc::bin2hex(sealed.data(), static_cast<int>(sealed.size()));
    }
    EXPECT_FALSE(cccSendMap(channel, params, kHangGuard).IsError());
    for (int i = 0; i < replies; ++i) {
        std::map<std::string, std::string> reply;
        CJyError received = cccRecvMap(channel, &reply, kHangGuard);
        if (received.IsError()) {
            if (receiveError != nullptr)
                *receiveError = received.AsString();
            break;
        }
        maps.push_back(reply);
    }
    return maps;
}

// Sends a port request naming service, as an attached client may.
inline CJyError SendPortRequest(CKwNetwork& client, const char* service)
{
    kwsRemotePortType request{};
    strncpy(request.serviceName, service, sizeof request.serviceName - 1);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
    bool timedOut = false;
    return client.SendXDRMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, &body, 0, kHangGuard, timedOut);
}

}  // namespace authtest
