#pragma once
// The router of the asynchronous driver that calls a session's protocol steps by event: the
// message type that completed (sent or received), the step code a step left in ulMsgType (3 and
// 4 on a server, 9 and 10 on a client) or, for a session that disconnects, the context's nStep.
// It stands in for the attach dispatchers: the steps it does not call (the client's handling of
// the server's process information, the server's check of the answer, the second TLS stages) are
// marked as reached, and where a test asks for it the router does what those steps would do
// next: the client receives the server's process information and posts its authentication
// request with the password it is given, the server posts the verdict it is given once the
// answer arrived.
//
// The router runs on the driver's thread and holds the session's connection lock around each
// step, as a dispatcher does. It owns and releases what a completion hands over.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/async/AsyncDriver.h"

namespace asyncdriver {

class StepRouter {
public:
    // What the router does for one session and what it saw.
    struct Script {
        bool server = false;
        // Time-out handed to every step.
        int timeout = kDriverBound;
        // Client: once its process information was sent, receive the server's and then post the
        // authentication request: clientName, hostName, requestFlags (and in typed mode the
        // session's padding values), with password put into the attach context for the answer.
        bool authenticate = false;
        std::string password;
        std::string clientName;
        std::string hostName;
        uint32_t requestFlags = 0;
        // Server: the message posted once the client's answer arrived (0: none).
        uint32_t verdict = 0;
    };
    // One step called (its name) or one event reached ("reached:<what>"), with the step's error.
    struct Event {
        std::string name;
        bool failed = false;
        std::string error;
        int64_t code = 0;
    };

    // The function to hand to the driver.
    Router AsRouter();
    // Routes the completions of session as script says.
    void Add(CKwNetwork& session, const Script& script);
    // From now on the session's completions go to DisconnectAsync with the context's nStep.
    void Disconnecting(CKwNetwork& session);
    // The events of session so far.
    std::vector<Event> Events(CKwNetwork& session);
    // Waits (at most kDriverBound seconds) until session has an event named name; false
    // otherwise.
    bool WaitFor(CKwNetwork& session, const std::string& name);
    // The challenge and answer the server saw (its attach context's challenge, and the answer).
    std::string Answer(CKwNetwork& session);

    void Route(Completion& completion);

private:
    struct Entry {
        CKwNetwork* session = nullptr;
        Script script;
        bool disconnecting = false;
        std::vector<Event> events;
        std::string answer;
    };
    // One completion as a step takes it.
    struct Call {
        CKwNetwork& session;
        int timeout;
        kwsHostProtocolHeader& header;
        unsigned long type;
        bool send;
        kwsDatabuf_v2* body;
        NNMessageBase* message;
    };
    Entry* Find(CKwNetwork* session);
    void Note(Entry& entry, const std::string& name, const CJyError& error = CJyError());
    void RouteClient(Entry& entry, const Call& call);
    void RouteServer(Entry& entry, const Call& call);
    CJyError PostAuthenticateRequest(Entry& entry);
    CJyError PostVerdict(Entry& entry);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

}  // namespace asyncdriver
