// What is left of file transfer in the previous session class: one fixed-size structure as a
// message body each way, and the file-transfer entry points, which now only refuse (files travel
// over the session object).
#include "session/KwNetwork.h"
#include "session/legacy/KWSessionDeprecated.h"

// Sends one fixed-size structure as a message body. The caller's bytes are wrapped with both
// buffer size and data length set to length, then passed to sendMessage with type and subsystem
// narrowed to 32 bits. Returns 1 when sendMessage reports success. Otherwise it logs the failure
// under the caller's name (empty when caller is null) and returns 0.
int KWSessionDeprecated::SendXferStruct(void* data, unsigned int length, unsigned long subsystem,
                                        unsigned long type, const char* caller)
{
    kwsDatabuf buffer{};
    buffer.ulBufferSize = length;
    buffer.ulDataLength = length;
    buffer.pData = data;
    if (sendMessage(static_cast<uint32_t>(type), static_cast<uint32_t>(subsystem), &buffer) != 0)
        return 1;
    processDebug(pEventMember,
                 "** %s (...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                 "        - sendMessage(%s) failed.\n",
                 caller != nullptr ? caller : "", sRemoteHostnameMember, sRemoteProcessNameMember,
                 KWS_PRIM_STRING(static_cast<uint32_t>(type)));
    return 0;
}

// Receives one structure into the caller's buffer of length bytes. type goes in as the message
// type asked for. Like subsystem, it is overwritten with whatever receiveMessage reports, whether
// or not a message came.
int KWSessionDeprecated::RecvXferStruct(void* buffer, unsigned int length, unsigned long& subsystem,
                                        unsigned long& type, int timeout, const char* caller)
{
    kwsDatabuf data{};
    data.ulBufferSize = length;
    data.ulDataLength = 0;
    data.pData = buffer;
    uint32_t messageType = static_cast<uint32_t>(type);
    uint32_t messageSubsystem = 0;
    int received = 0;
    const int ok = receiveMessage(&messageType, &messageSubsystem, &data, timeout, &received);
    type = messageType;
    subsystem = messageSubsystem;
    // Success needs both a good return and a message actually received. A good return without a
    // message is logged as a timeout, a bad return as a failure, and both give 0.
    if (ok != 0 && received != 0)
        return 1;
    processDebug(pEventMember,
                 ok != 0 ? "** %s (...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                           "        - receiveMessage(%s) timeout.\n"
                         : "** %s (...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                           "        - receiveMessage(%s) failed.\n",
                 caller != nullptr ? caller : "", sRemoteHostnameMember, sRemoteProcessNameMember,
                 KWS_PRIM_STRING(messageType));
    return 0;
}

// This and the other file-transfer entry points below ignore every argument, log that the API is
// deprecated and return 0, the value the structure helpers above use for failure.
int KWSessionDeprecated::putFile(const char*, kwsFilexferRequest&, unsigned long, int)
{
    processDebug(pEventMember, "KWSession::putFile() Deprecated API. Please use KwNetwork");
    return 0;
}

int KWSessionDeprecated::receiveFile(int, kwsFilexferRequest&, unsigned long, const char*, int)
{
    processDebug(pEventMember, "KWSession::receiveFile() Deprecated API. Please use KwNetwork");
    return 0;
}

int KWSessionDeprecated::getFile(const char*, kwsFilexferRequest&, unsigned long, int)
{
    processDebug(pEventMember, "KWSession::getFile() Deprecated API. Please use KwNetwork");
    return 0;
}

int KWSessionDeprecated::sendFile(int, kwsFilexferRequest&, unsigned long, int)
{
    processDebug(pEventMember, "KWSession::sendFile() Deprecated API. Please use KwNetwork");
    return 0;
}

int KWSessionDeprecated::putFileWthPasswrd(const char*, kwsFilexferRequest80&, unsigned long, int)
{
    processDebug(pEventMember, "KWSession::putFileWthPasswrd() Deprecated API. Please use KwNetwork");
    return 0;
}

int KWSessionDeprecated::receiveFileWthPasswrd(int, kwsFilexferRequest80&, unsigned long, const char*, int)
{
    processDebug(pEventMember, "KWSession::receiveFileWthPasswrd() Deprecated API. Please use KwNetwork");
    return 0;
}
