// The event session to the local job-control service: one process-wide session, set up on
// demand, used for one record and closed again, all under kwnToSendEventsCS().
#include "session/KwSendToKWD.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

// The one process-wide event session. In this file it is created, replaced and deleted only while
// kwnToSendEventsCS() is held, and it is null whenever no session is open.
CKwNetwork* kwnToSendEvents = nullptr;

namespace {

// The service name passed to Attach_RemoteService in SetupConnectionWithKWD.
const char kJobControlService[] = "JobControlKWD";
// Each step of the attach waits this long at most.
constexpr int kAttachTimeout = 120;
// The most caller bytes one record carries, and the block that holds them behind the type and
// the size.
constexpr uint32_t kMaxEventBytes = 65536;
// Eight bytes in front of the payload: the type in bytes 0–3 and the clamped size in bytes 4–7.
// That gives 65536 + 8 = 65544 bytes per block.
constexpr size_t kEventBlock = kMaxEventBytes + 8;

// Test hook, read with an atomic load in SendToKWD just before the first send of a record. It is
// not called again before the resend.
std::atomic<KwnEventSendHook> eventSendHook{nullptr};

// A function-local static, built on first use and shared by both entry points below.
EvDebug& EventSessionLog()
{
    static EvDebug log;
    return log;
}

void DestroyEventSession()
{
    // Deleting a null pointer does nothing, so this can be called whether or not a session exists.
    // Resetting to null is what makes SetupConnectionWithKWD build a new object next time.
    delete kwnToSendEvents;
    kwnToSendEvents = nullptr;
}

// The host and client name the event session attaches with: the physical machine's mangled host
// name and this side's client name; both empty without an instance focus. A host name that cannot
// be mangled (no daemon port) stays plain, and the attach then says why it refuses it.
void EventSessionIdentity(std::string& host, std::string& client)
{
    // Both outputs are cleared first, so every early return leaves them empty.
    host.clear();
    client.clear();
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    // The client name is filled before the machine is looked up, so the client can be set while
    // the host stays empty.
    client = CKwNetwork::OwnClientName();
    KWPlatformInfo info(0, 0);
    const char* machine = info.getPhysicalMachine();
    if (machine == nullptr)
        return;
    // The buffer starts empty, and the mangling call's result is not looked at. The host takes
    // whatever the buffer holds afterwards.
    char mangled[1024] = "";
    (void)info.getClientHostNameMangled(machine, mangled, static_cast<int>(sizeof mangled));
    host = mangled;
}

// One send of the record over the event session.
CJyError SendEventRecord(kwsEvHubCLibReqResp& record, bool& timedOut)
{
    kwsDatabuf_v2 body;
    // The body points at the record itself rather than a copy. The record, and the block its
    // msg_val points to, must stay alive until the send returns.
    body.setExternalBuffer(reinterpret_cast<char*>(&record), static_cast<uint32_t>(sizeof record));
    // Reset before each send, so the caller reads only this send's timeout.
    timedOut = false;
    return kwnToSendEvents->SendXDRMessage(KWS_EVHUBCLIB_REQ_RESP, &body, 0, -1, timedOut);
}

const char* TrueFalse(bool value)
{
    return value ? "True" : "False";
}

}  // namespace

// Swaps in the new hook atomically and returns the old one, so a test can put it back afterwards.
KwnEventSendHook SetEventSendHookForTest(KwnEventSendHook hook)
{
    return eventSendHook.exchange(hook);
}

bool SetupConnectionWithKWD()
{
    return KwGuardEntry("SetupConnectionWithKWD", false, [&]() -> bool {
        static const char kFunction[] = "SetupConnectionWithKWD";
        EvDebug& log = EventSessionLog();
        // The lock is held across the whole check-and-attach. SendToKWD calls this function while
        // it already holds the same section.
        KwCriticalSectionHold hold(&kwnToSendEventsCS());
        try {
            if (kwnToSendEvents != nullptr) {
                // A live session that still reports good is reused as it is. Any other existing
                // session is deleted and replaced with a new object.
                if (kwnToSendEvents->IsConnectionGood()) {
                    log.Debug(kFunction, "Connection is already setup and good");
                    return true;
                }
                log.Debug(kFunction,
                          "Connection was already setup. KWD could have recycled. Get a new object to connect to it.");
                DestroyEventSession();
            }
            kwnToSendEvents = new CKwNetwork();

            std::string host;
            std::string client;
            EventSessionIdentity(host, client);
            log.DebugLvl(kFunction, 11, "Attempting to attach to service on mangledHostName=%s localClientName=%s",
                         host.c_str(), client.c_str());
            bool timedOut = false;
            // Both the error and the timeout flag are checked below; either one alone counts as
            // failure.
            CJyError error = kwnToSendEvents->Attach_RemoteService(host.c_str(), kJobControlService, client.c_str(),
                                                                   kAttachTimeout, timedOut);
            if (error.IsError() || timedOut) {
                log.Error(kFunction, "SetupConnectionWithKWD failed. mangledHostName=%s localClientName=%s TimeOut=%s, error=%s",
                          host.c_str(), client.c_str(), TrueFalse(timedOut), error.AsString().c_str());
                // On failure the half-made session is deleted, so the next call starts from a null
                // pointer.
                DestroyEventSession();
                return false;
            }
            // A successful attach is not enough; the session must also report itself good before
            // it is kept.
            if (kwnToSendEvents->IsConnectionGood()) {
                log.DebugLvl(kFunction, 11, "Connection is now marked good");
                return true;
            }
            log.Error(kFunction, "Connection is still not marked good. mangledHostName=%s localClientName=%s",
                      host.c_str(), client.c_str());
            DestroyEventSession();
            return false;
        } catch (...) {
            log.Error(kFunction, "Exception caught");
            return false;
        }
    });
}

// Sets up the session, sends one record and, on failure, sets up again and resends once. It always
// deletes the session before returning, so every call attaches afresh.
bool SendToKWD(unsigned long msgType, const void* msgc, unsigned int sizeIn)
{
    return KwGuardEntry("SendToKWD", false, [&]() -> bool {
        static const char kFunction[] = "SendToKWD";
        EvDebug& log = EventSessionLog();
        KwCriticalSectionHold hold(&kwnToSendEventsCS());
        log.DebugLvl(kFunction, 11, "kwnToSendEvents [%p], msgType [%lu], msgc [%p], sizeIn [%u]",
                     static_cast<void*>(kwnToSendEvents), msgType, msgc, sizeIn);
        // Stays false when setup fails, when msgc is null or sizeIn is 0, or on any failure. The
        // session is still deleted in each of these cases.
        bool sent = false;
        char* block = nullptr;
        try {
            if (!SetupConnectionWithKWD()) {
                log.Error(kFunction, "Couldn't setup the connection");
            } else if (msgc != nullptr && sizeIn != 0) {
                // calloc zeroes the whole block, so bytes after the payload are zero.
                block = static_cast<char*>(calloc(1, kEventBlock));
                if (block == nullptr) {
                    log.Error(kFunction, "Out of memory");
                } else {
                    const uint32_t type = static_cast<uint32_t>(msgType);
                    // Longer input is cut, not refused. For example, sizeIn 70000 sends 65536
                    // bytes and reports size 65536.
                    const uint32_t size = sizeIn < kMaxEventBytes ? sizeIn : kMaxEventBytes;
                    // Type and size are copied in host byte order, in front of the caller's bytes.
                    memcpy(block, &type, sizeof type);
                    memcpy(block + 4, &size, sizeof size);
                    memcpy(block + 8, msgc, size);
                    kwsEvHubCLibReqResp record{};
                    record.type = type;
                    // Covers the 8-byte prefix plus the payload: sizeIn 100 gives msg_len 108.
                    record.msg.msg_len = size + 8;
                    record.msg.msg_val = block;

                    if (KwnEventSendHook hook = eventSendHook.load())
                        hook(*kwnToSendEvents);
                    bool timedOut = false;
                    CJyError error = SendEventRecord(record, timedOut);
                    if (!error.IsError() && !timedOut) {
                        log.DebugLvl(kFunction, 11, "SendXDRMessage succeeded");
                        sent = true;
                    } else {
                        log.Error(kFunction, "SendXDRMessage failed. TimeOut=%s, error=%s", TrueFalse(timedOut),
                                  error.AsString().c_str());
                        log.Error(kFunction, "Attempting to resend...");
                        // If the session still reports good, setup returns it unchanged. Otherwise
                        // it attaches a new one. The record and block stay valid for the resend
                        // either way.
                        if (!SetupConnectionWithKWD()) {
                            log.Error(kFunction, "Couldn't setup the connection after SendXDRMessage failure");
                        } else {
                            error = SendEventRecord(record, timedOut);
                            if (error.IsError() || timedOut) {
                                log.Error(kFunction, "SendXDRMessage failed second time. TimeOut=%s, error=%s",
                                          TrueFalse(timedOut), error.AsString().c_str());
                            } else {
                                log.Debug(kFunction, "SendXDRMessage succeeded second time");
                                sent = true;
                            }
                        }
                    }
                }
            }
        } catch (...) {
            log.Error(kFunction, "Exception caught");
            sent = false;
        }
        // Runs on every path, including after an exception, so no session outlives the call.
        // free(nullptr) is allowed when no block was allocated.
        DestroyEventSession();
        free(block);
        return sent;
    });
}
