#include "NSPeer.h"

#include <memory>

#include "crypto/KWEncrypt.h"
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "peers/session/SessionPeer.h"
#include "xdrgen/KwSession.h"
#include "msggen/NNSessionFields.h"

namespace nspeer {

namespace {
// Generous: only guards against a hang.
constexpr int kTimeout = 120;
// The accept waits in slices so that the end of the peer is noticed.
constexpr int kAcceptSlice = 1;
}  // namespace

NSPeer::NSPeer(long long status) : m_status(status) {}

NSPeer::~NSPeer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

CJyError NSPeer::Start()
{
    CSessionPort port(kNSPort, kNSPort);
    CJyError error = m_listener.Listen(nullptr, port, 0);
    if (error.IsError())
        return error;
    m_thread = std::thread([this] { Serve(); });
    return CJyError();
}

void NSPeer::SetClientPassword(const std::string& client, const std::string& password)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_passwords[client] = password;
}

std::vector<Question> NSPeer::Questions()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_questions;
}

std::vector<std::string> NSPeer::Failures()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_failures;
}

void NSPeer::Serve()
{
    while (!m_stop && m_listener.m_state == CKwNetwork::LISTENING) {
        CKwNetwork session;
        bool timedOut = false;
        if (m_listener.Accept(&session, kAcceptSlice, timedOut).IsError())
            continue;
        CJyError error = ServeOne(session);
        session.Reset();
        std::lock_guard<std::mutex> hold(m_mutex);
        m_failures.push_back(error.IsError() ? error.AsString() : "");
    }
}

CJyError NSPeer::ServeOne(CKwNetwork& session)
{
    namespace Q = NNSession::fields::ClientChallengeReq;
    namespace R = NNSession::fields::ClientChallengeResp;
    bool timedOut = false;
    // Port 8400 is the communications daemon's own: a connecting side names its kind there first.
    std::string daemonMessage;
    CJyError error = sessionpeer::TakeRawBytes(session, sizeof(kwdApplMsgType), daemonMessage, kTimeout);
    if (error.IsError())
        return error;
    error = session.ReplyAttach(kTimeout, timedOut, nullptr);
    if (error.IsError())
        return error;
    CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
    error = session.PeekDataFormat(format, kTimeout, timedOut);
    if (error.IsError())
        return error;
    if (format != CKwNetwork::DATA_FORMAT_XML)
        return ServePasswordChallenge(session);
    unsigned long type = 0;
    NNMessageBase* received = nullptr;
    error = session.ReceiveXMLMessage(&type, received, nullptr, 0, kTimeout, timedOut);
    std::unique_ptr<NNMessageBase> request(received);
    if (error.IsError())
        return error;
    if (request == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "no question");
    Question question;
    question.clientName =
        request->getstringByRef(Q::sClientName_field, Q::sClientName_slot, Q::kTagId, Q::sClientName_id);
    question.challenge = request->getstringByRef(Q::sChallenge_field, Q::sChallenge_slot, Q::kTagId, Q::sChallenge_id);
    question.answer = request->getstringByRef(Q::sEncryptedChallenge_field, Q::sEncryptedChallenge_slot, Q::kTagId,
                                              Q::sEncryptedChallenge_id);
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_questions.push_back(question);
    }
    // Messages of the old kind carry every field on the wire, so a reply in which the status
    // cannot be found is one of a row without it.
    NNMessageBase reply(NNSession::fields::kSubsystemIndex,
                        m_status >= 0 ? R::kMessageIndex : NNSession::fields::AuthenticateSuccess::kMessageIndex);
    if (m_status >= 0)
        reply.setint64(R::status_field, R::status_slot, m_status, R::kTagId, R::status_id);
    error = session.SendXMLMessage(reply, 0, kTimeout, timedOut);
    if (error.IsError())
        return error;
    // The client's disconnect request, then the answer to it.
    type = KWS_PM_DISCONNECT_REQ;
    received = nullptr;
    error = session.ReceiveXMLMessage(&type, received, nullptr, 0, kTimeout, timedOut);
    delete received;
    if (error.IsError())
        return error;
    return session.ReplyDisconnect(kTimeout, timedOut);
}

CJyError NSPeer::ServePasswordChallenge(CKwNetwork& session)
{
    bool timedOut = false;
    unsigned long type = KWS_PM_PasswordChallenge_REQ;
    kwsDatabuf_v2 body;
    CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kTimeout, timedOut);
    if (error.IsError())
        return error;
    const kwsRemotePasswordChallenge* request =
        reinterpret_cast<const kwsRemotePasswordChallenge*>(body.getDataBuffer());
    Question question;
    if (request != nullptr && request->sClientName != nullptr)
        question.clientName = request->sClientName;
    if (request != nullptr && request->sChallenge != nullptr)
        question.challenge = request->sChallenge;
    (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);

    // The answer the named client gives with its password; nothing for a client it does not know.
    std::string answer;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        auto found = m_passwords.find(question.clientName);
        if (found != m_passwords.end()) {
            KWEncrypt encrypt;
            char* computed = encrypt.encryptChallengeWithPassword(found->second.c_str(), question.challenge.c_str());
            if (computed != nullptr)
                answer = computed;
            encrypt.freeEncryptedBuffer(computed);
        }
        question.answer = answer;
        m_questions.push_back(question);
    }
    kwsRemotePasswordResponse reply{};
    reply.sResponse = &answer[0];
    kwsDatabuf_v2 replyBody;
    replyBody.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<unsigned>(sizeof reply));
    error = session.SendXDRMessage(KWS_PM_PasswordResponse_RSP, &replyBody, 0, kTimeout, timedOut);
    if (error.IsError())
        return error;
    type = KWS_PM_DISCONNECT_REQ;
    kwsDatabuf_v2 end;
    error = session.ReceiveXDRMessage(&type, &end, nullptr, 0, kTimeout, timedOut);
    if (error.IsError())
        return error;
    (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &end);
    return session.ReplyDisconnect(kTimeout, timedOut);
}

}  // namespace nspeer
