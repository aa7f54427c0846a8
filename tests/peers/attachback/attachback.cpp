// A program started by a remote command with a connect-back request: it attaches back to its
// caller with AttachBackToCaller and its own arguments, sends one message (a port request naming
// "attachback"), waits for one message back and disconnects.
//
// Besides the arguments the caller and the communications daemon give it, it takes
// "--registry=<folder>" (the registry root of the caller's test) and "--instance=<name>" (the
// instance to focus), which AttachBackToCaller passes over. With "--legacy" it attaches back as a
// session of the previous class (attachBackToRequester, which also reads "kwsmyplatform:" and
// "kwsremoteplatform:") and exchanges the same messages over it.
//
// Exit status: 0 when the message went out and one came back, 2 when the attach failed, 3 when
// the exchange failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/KWPI_Focus.h"
#include "foundation/CJyError.h"
#include "session/KwNetwork.h"
#include "session/kwsDatabuf_v2.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kTimeout = 120;

const char* Option(int argc, char** argv, const char* name)
{
    const size_t length = strlen(name);
    for (int index = 1; index < argc; ++index)
        if (strncmp(argv[index], name, length) == 0)
            return argv[index] + length;
    return nullptr;
}

// The exchange over a session of the previous class: 0, 2 or 3 as main returns.
int AttachBackLegacy(int argc, char** argv)
{
    KWSessionDeprecated session;
    if (session.attachBackToRequester(argc, const_cast<const char**>(argv)) == 0) {
        fprintf(stderr, "attachback: attachBackToRequester failed with %lx\n",
                static_cast<unsigned long>(session.ulLastErrorMember));
        return 2;
    }
    kwsRemotePortType request{};
    strncpy(request.serviceName, "attachback", sizeof request.serviceName - 1);
    kwsDatabuf body{};
    body.ulBufferSize = sizeof request;
    body.ulDataLength = sizeof request;
    body.pData = &request;
    int status = 0;
    if (session.sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &body) == 0) {
        status = 3;
    } else {
        kwsRemotePortType answer{};
        kwsDatabuf in{};
        in.ulBufferSize = sizeof answer;
        in.pData = &answer;
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        if (session.receiveMessage(&type, &subsystem, &in, kTimeout, &received) == 0 || received == 0)
            status = 3;
        else
            (void)session.freeReceivedMessage(type, &in);
    }
    if (status != 0)
        fprintf(stderr, "attachback: the exchange failed with %lx\n",
                static_cast<unsigned long>(session.ulLastErrorMember));
    (void)session.disconnect();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* registry = Option(argc, argv, "--registry=");
    const char* instance = Option(argc, argv, "--instance=");
    if (registry != nullptr)
        KWPI_Focus::setRegRoot(registry);
    if (instance != nullptr)
        KWPI_Focus::setFocus(instance);
    for (int index = 1; index < argc; ++index)
        if (strcmp(argv[index], "--legacy") == 0)
            return AttachBackLegacy(argc, argv);

    int status = 0;
    {
        CKwNetwork session;
        bool timedOut = false;
        CJyError error = session.AttachBackToCaller(argc, argv, timedOut);
        if (error.IsError()) {
            fprintf(stderr, "attachback: %s\n", error.AsString().c_str());
            return 2;
        }

        kwsRemotePortType request{};
        strncpy(request.serviceName, "attachback", sizeof request.serviceName - 1);
        kwsDatabuf_v2 body;
        body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
        error = session.SendXDRMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, &body, 0, kTimeout, timedOut);
        if (!error.IsError()) {
            unsigned long type = 0;
            kwsDatabuf_v2 answer;
            error = session.ReceiveXDRMessage(&type, &answer, nullptr, 0, kTimeout, timedOut);
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &answer);
        }
        if (error.IsError()) {
            fprintf(stderr, "attachback: %s\n", error.AsString().c_str());
            status = 3;
        }
        (void)session.Disconnect(kTimeout, timedOut);
    }
    return status;
}
