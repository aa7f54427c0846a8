#pragma once
// The router of the asynchronous driver. A connecting session's completions (the connect's end
// as event 6, with the attach context's time-out, and every transfer) go to its dispatcher,
// CKwNetwork::AsyncAttach, which owns what they hand over; each is noted under the name of the
// step the event leads to. An accepting session's completions go to its steps by the message type
// that completed or the step code (3 and 4) a step left in ulMsgType, standing in for the
// accepting side's dispatcher: the steps it does not call (the server's check of the answer, its
// second TLS stage) are marked as reached, and where a test asks for it the router posts the
// verdict it is given once the answer arrived; with replyAttachAsync every completion goes to the
// accepting side's own dispatcher, ReplyAttachAsync, instead. A session that disconnects goes to
// DisconnectAsync with the context's nStep.
//
// A client started through a service, library or command attach entry (Script::entry) goes to
// that entry by its attach phase: the completions of the entry's own transfers (operation mode
// 11) to the entry; the events of an attach it started to the dispatcher, and then to the entry
// once the attach completed (or, for the service attach in phase 1, once it failed). A command
// whose program connected back (phase 10, operation mode 7) has its accepted connection adopted
// by the driver and its completions routed to ReplyAttachAsync.
//
// The router runs on the driver's thread and holds the session's connection lock around each
// step, as a dispatcher does. It owns and releases what a completion hands over.
#include <condition_variable>
#include <deque>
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
        // Client: called before each completion reaches the dispatcher, for a test's change to
        // the session (null: none).
        std::function<void(CKwNetwork&, const Completion&)> before;
        // Server: the message posted once the client's answer arrived (0: none).
        uint32_t verdict = 0;
        // Server: every completion goes to ReplyAttachAsync.
        bool replyAttachAsync = false;
        // Client: the attach entry that started the attach, called again with the completion's
        // type, body and message; it knows its own arguments, connect callback and data.
        enum class EntryKind { None, Service, Library, Command };
        EntryKind entryKind = EntryKind::None;
        std::function<CJyError(CKwNetwork&, unsigned long, kwsDatabuf_v2*, NNMessageBase*)> entry;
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
    // The driver that adopts a command's accepted connection.
    void SetDriver(AsyncDriver* driver) { m_driver = driver; }

private:
    struct Entry {
        CKwNetwork* session = nullptr;
        Script script;
        bool disconnecting = false;
        std::vector<Event> events;
        std::string answer;
        // The accepted connection of a command is served through ReplyAttachAsync.
        bool serving = false;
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
    // Hands the completion to the dispatcher, which takes body and message.
    CJyError RouteClient(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message);
    void RouteServer(Entry& entry, const Call& call);
    CJyError PostVerdict(Entry& entry);
    // The completions of a client started through an attach entry.
    void RouteEntry(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message);
    // Calls the entry; a typed port reply of the service attach's reply phase is its to delete.
    void CallEntry(Entry& entry, CKwNetwork& session, unsigned long type, kwsDatabuf_v2* body,
                   NNMessageBase*& message);
    void RouteReplyAttach(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message);

    AsyncDriver* m_driver = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // A deque: the driver's thread works on an entry while a test adds the next session.
    std::deque<Entry> m_entries;
};

}  // namespace asyncdriver
