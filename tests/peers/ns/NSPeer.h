#pragma once
// The management server's password check on loopback: it listens on the fixed port 8400, answers
// each attach with ReplyAttach and each ClientChallengeReq with a ClientChallengeResp of the
// scripted status (or, for a negative one, a reply without a status), and each XDR
// kwsRemotePasswordChallenge with the answer its table of client passwords gives (empty for a
// client it does not know), then waits for the client's disconnect. It serves
// on a thread of its own until destroyed. The fixed port makes its tests run in a network
// namespace of their own.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CJyError.h"
#include "session/KwNetwork.h"

namespace nspeer {

constexpr uint32_t kNSPort = 8400;

// What one question carried.
struct Question {
    std::string clientName;
    std::string challenge;
    // The answer the question carried; for a password challenge, the answer given to it.
    std::string answer;
};

class NSPeer {
public:
    // status < 0 answers with a message that has no status field.
    explicit NSPeer(long long status);
    ~NSPeer();
    NSPeer(const NSPeer&) = delete;
    NSPeer& operator=(const NSPeer&) = delete;

    // The password of client, from which the answers to its challenges are made.
    void SetClientPassword(const std::string& client, const std::string& password);
    // Listens on 8400 and starts serving.
    CJyError Start();
    // The questions answered so far, and the failures of connections served (empty texts when
    // all went well).
    std::vector<Question> Questions();
    std::vector<std::string> Failures();

private:
    void Serve();
    CJyError ServeOne(CKwNetwork& session);
    CJyError ServePasswordChallenge(CKwNetwork& session);

    long long m_status;
    CKwNetwork m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Question> m_questions;
    std::vector<std::string> m_failures;
    std::map<std::string, std::string> m_passwords;
};

}  // namespace nspeer
