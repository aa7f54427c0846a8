// The legacy session's failure record (last error, last event message, last status) and the plain
// functions through which the class writes its debug lines and event texts.
#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "events/EvEvent.h"
#include "events/EvGetLocText.h"
#include "session/KwNetwork.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

constexpr unsigned kTextSize = 1024;
constexpr int kArgumentU32 = 6;

// Handed out by getLastError when no text was recorded; writable, as the interface hands out
// char*, and never read back by the session.
char kUnknownError[] = "Unknown Error";

// The generic message a recorded code turns into, and whether it names the remote host.
struct GenericMessage {
    uint32_t code;
    uint32_t generic;
    bool withHost;
};

const GenericMessage kGenericMessages[] = {
    {KWS_SC_SCONNECT, KWS_SC_GSCONNECT, true},
    {KWS_SC_SCONNECT_NOLISTENER, KWS_SC_GSCONNECT_NOLISTENER, true},
    {KWS_SC_TIMEOUT, KWS_SC_GTIMEOUT, false},
    {KWS_SC_LOSTCONNECTION, KWS_SC_GLOSTCONNECTION, false},
    {KWS_SC_AUTHCLIENTNAME, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHSERVERFAIL, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHCLIENTFAIL, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHBADMSG, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHENCRYPT, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHNOMATCH, KWS_SC_GAUTHNOMATCH, true},
    {KWS_SC_AUTHPASSWORD, KWS_SC_GAUTHPASSWORD, true},
    {KWS_SC_AUTHDBPASSWORD, KWS_SC_GAUTHDBPASSWORD, true},
    {KWS_SC_HOSTNAME_RESOLUTION_FAILED, KWS_SC_GSCONNECT_RESOLVEFAILED, true},
    {KWS_SC_BLACKLISTED, KWS_SC_BLACKLISTED, true},
};

const GenericMessage* FindGeneric(uint32_t code)
{
    for (const GenericMessage& row : kGenericMessages) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

void AddText(ArgumentInfo& arguments, const char* text)
{
    arguments.AddArgument(text != nullptr ? text : "", kTextArgument);
}

// Sets *text to a copy of value, reusing the block: an existing block is resized (an empty value
// leaves it empty), none is made for an empty value. A failed allocation leaves no text.
void StoreText(char*& text, const char* value)
{
    const size_t length = strlen(value);
    if (text == nullptr && length == 0)
        return;
    char* block = static_cast<char*>(realloc(text, length + 1));
    if (block == nullptr) {
        free(text);
        text = nullptr;
        return;
    }
    memcpy(block, value, length + 1);
    text = block;
}

void EmptyText(char* text)
{
    if (text != nullptr)
        text[0] = '\0';
}

// The values of one recording, one slot per letter of its format: a text's address for 's' and
// 'S', the 32-bit number for any other letter. Slots past the format hold the empty text, so that
// a placeholder of the catalogue text beyond what was passed reads that instead of memory the
// caller never passed.
constexpr size_t kSlots = 12;
const char kEmpty[] = "";

bool IsTextLetter(char letter)
{
    return letter == 's' || letter == 'S';
}

uintptr_t TextSlot(const char* text)
{
    return reinterpret_cast<uintptr_t>(text != nullptr ? text : kEmpty);
}

void EmptySlots(uintptr_t (&slots)[kSlots])
{
    for (uintptr_t& slot : slots)
        slot = TextSlot(kEmpty);
}

// Reads what format names from arguments, as the format names them.
void CollectValues(const char* format, va_list arguments, uintptr_t (&slots)[kSlots])
{
    EmptySlots(slots);
    for (size_t i = 0; format != nullptr && format[i] != '\0' && i < kSlots; ++i) {
        if (IsTextLetter(format[i]))
            slots[i] = TextSlot(va_arg(arguments, const char*));
        else
            slots[i] = va_arg(arguments, uint32_t);
    }
}

// The catalogue text of code with the recording's kSlots values. The text's placeholders decide
// how many of them the renderer reads.
void RenderRecording(uint32_t code, const uintptr_t* slots, char (&text)[kTextSize])
{
    EvGetLocText(code, text, kTextSize, 0, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6],
                 slots[7], slots[8], slots[9], slots[10], slots[11]);
}

}  // namespace

const kwsLookup fileIoErrorMessages[23] = {
    {EACCES, "EACCES"},   {EAGAIN, "EAGAIN"},     {EDQUOT, "EDQUOT"},   {EEXIST, "EEXIST"},
    {EFAULT, "EFAULT"},   {EINTR, "EINTR"},       {EINVAL, "EINVAL"},   {EIO, "EIO"},
    {EISDIR, "EISDIR"},   {ELOOP, "ELOOP"},       {EMFILE, "EMFILE"},   {EMULTIHOP, "EMULTIHOP"},
    {ENAMETOOLONG, "ENAMETOOLONG"},               {ENFILE, "ENFILE"},   {ENOENT, "ENOENT"},
    {ENOLINK, "ENOLINK"}, {ENOMEM, "ENOMEM"},     {ENOSPC, "ENOSPC"},   {ENOSR, "ENOSR"},
    {ENOTDIR, "ENOTDIR"}, {ENXIO, "ENXIO"},       {EROFS, "EROFS"},     {0, nullptr},
};

const kwsLookup kwsStateNames[18] = {
    {KWS_STATE_INIT, "KWS_STATE_INIT"},
    {KWS_STATE_OPEN, "KWS_STATE_OPEN"},
    {KWS_STATE_CONNECTING, "KWS_STATE_CONNECTING"},
    {KWS_STATE_CONNECTED, "KWS_STATE_CONNECTED"},
    {KWS_STATE_AUTHING, "KWS_STATE_AUTHING"},
    {KWS_STATE_AUTHED, "KWS_STATE_AUTHED"},
    {KWS_STATE_DATAXFER, "KWS_STATE_DATAXFER"},
    {KWS_STATE_CLOSING, "KWS_STATE_CLOSING"},
    {KWS_STATE_CLOSED, "KWS_STATE_CLOSED"},
    {KWS_STATE_ABORTING, "KWS_STATE_ABORTING"},
    {KWS_STATE_ABORTED, "KWS_STATE_ABORTED"},
    {KWS_STATE_LISTENING, "KWS_STATE_LISTENING"},
    {KWS_STATE_BADMUTEX, "KWS_STATE_BADMUTEX"},
    {KWS_STATE_NODBLIB, "KWS_STATE_NODBLIB"},
    {KWS_STATE_InitMallocError, "KWS_STATE_InitMallocError"},
    {KWS_STATE_DescriptorMapped, "KWS_STATE_DescriptorMapped"},
    {KWS_STATE_LostConnection, "KWS_STATE_LostConnection"},
    {0, nullptr},
};

const char* lookupText(int value, const kwsLookup* table)
{
    for (const kwsLookup* row = table; row != nullptr && row->name != nullptr; ++row) {
        if (row->value == value)
            return row->name;
    }
    return "Unknown";
}

void PushArgumentsIntoEvent(EvEvent* event, const char* format, va_list* arguments)
{
    if (event == nullptr || format == nullptr || *format == '\0' || arguments == nullptr)
        return;
    for (const char* letter = format; *letter != '\0'; ++letter) {
        if (*letter == 's') {
            const char* text = va_arg(*arguments, const char*);
            event->addArgument(text != nullptr ? text : "", kTextArgument);
        } else {
            const uint32_t number = va_arg(*arguments, uint32_t);
            event->addArgument(&number, kArgumentU32);
        }
    }
}

void processError(EvEvent* event, eventSeverity, uint32_t id, const char* format, ...)
{
    if (event == nullptr)
        return;
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        PushArgumentsIntoEvent(event, format, &arguments);
        va_end(arguments);
    }
    char text[kTextSize] = {};
    event->evPrintf(id, text, kTextSize, 0ul);
    event->debug("%s", text);
}

void processDebug(EvEvent* event, const char* format, ...)
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    KWPI_Session session(0, 1);
    if (session.getIsSessionLoggingDisabled() || event == nullptr)
        return;
    char text[kTextSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, kTextSize - 1, format, arguments);
    va_end(arguments);
    text[kTextSize - 1] = '\0';
    event->debug("%s", text);
}

void processDebug2(EvEvent* event, const char* function, const char* remoteHost, long type)
{
    if (event == nullptr || !EvEvent::getReady())
        return;
    char text[kTextSize];
    snprintf(text, sizeof text, "** %s (...):\n        - RemoteHost=%s.\n        - sendMessage(%s) failed.\n",
             function != nullptr ? function : "", remoteHost != nullptr ? remoteHost : "",
             KWS_PRIM_STRING(static_cast<uint32_t>(type)));
    event->debug("%s", text);
}

void KWSessionDeprecated::KWSession_DEBUG(const char* format, ...) const
{
    if (pEventMember == nullptr || bTraceMember == 0)
        return;
    static const char kPrefix[] = "KWSESSION_TRACE_MSG: ";
    char line[kTextSize];
    memcpy(line, kPrefix, sizeof kPrefix);
    va_list arguments;
    va_start(arguments, format);
    // A text too long for the line is cut.
    vsnprintf(line + sizeof kPrefix - 1, sizeof line - (sizeof kPrefix - 1), format, arguments);
    va_end(arguments);
    pEventMember->debug("%s", line);
}

// ---- Last error.

int KWSessionDeprecated::setLastError(uint32_t code, int, const char* format, ...)
{
    if (code != 0 && (code < KWS_SC_INVPROTOCOL || code > KWA_ERROR_OFFLINE_SNAP_REPLICATION))
        return 0;
    uintptr_t values[kSlots];
    va_list arguments;
    va_start(arguments, format);
    CollectValues(format, arguments, values);
    va_end(arguments);
    return recordLastError(code, format, values);
}

int KWSessionDeprecated::recordLastError(uint32_t code, const char* format, const uintptr_t* values)
{
    if (code != 0 && (code < KWS_SC_INVPROTOCOL || code > KWA_ERROR_OFFLINE_SNAP_REPLICATION))
        return 0;
    char text[kTextSize] = {};
    RenderRecording(code, values, text);
    StoreText(sLastErrorTextMember, text);
    ulLastErrorMember = code;
    return recordLastEvMsg(code, format, values);
}

int KWSessionDeprecated::setLastError(uint32_t code, const char* text)
{
    if (text != nullptr)
        StoreText(sLastErrorTextMember, text);
    else
        EmptyText(sLastErrorTextMember);
    ulLastErrorMember = code;
    return setLastEvMsgContainer(code, nullptr, nullptr);
}

int KWSessionDeprecated::setLastError(uint32_t code)
{
    ulLastErrorMember = code;
    EmptyText(sLastErrorTextMember);
    return setLastEvMsgContainer(code, nullptr, nullptr);
}

int KWSessionDeprecated::setLastSocketError(uint32_t code, int, const char* format, const char* a, uint32_t errnum,
                                            const char* text)
{
    ulLastSocketErrnoMember = errnum;
    sLastSocketErrorTextMember = text;
    // Three values were passed, at the first three places, and the format may name more or others.
    // Each letter reads the value at its place when that value is of its kind (a and text are
    // texts, errnum a number); any other letter reads the empty text or 0, never a value that was
    // not passed.
    uintptr_t values[kSlots];
    EmptySlots(values);
    for (size_t i = 0; format != nullptr && format[i] != '\0' && i < kSlots; ++i) {
        const bool isText = IsTextLetter(format[i]);
        if (i == 0 && isText)
            values[i] = TextSlot(a);
        else if (i == 1 && !isText)
            values[i] = errnum;
        else if (i == 2 && isText)
            values[i] = TextSlot(text);
        else
            values[i] = isText ? TextSlot(kEmpty) : 0;
    }
    return recordLastError(code, format, values);
}

int KWSessionDeprecated::getLastError(uint32_t* code, char** text)
{
    if (code == nullptr && text == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ulpReturnErrorArg || spErrorTextArg");
        return 0;
    }
    if (code != nullptr)
        *code = ulLastErrorMember;
    if (text != nullptr)
        *text = sLastErrorTextMember != nullptr ? sLastErrorTextMember : kUnknownError;
    return 1;
}

int KWSessionDeprecated::getLastErrorGenericText(uint32_t* id, char* buffer, uint32_t size, uint32_t locale)
{
    if (id == nullptr && buffer == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ulpReturnErrorArg || spErrorTextArg");
        return 0;
    }
    const uint32_t generic = oLastEvMsgMember.messageId;
    if (id != nullptr)
        *id = generic;
    if (buffer == nullptr || size == 0)
        return 1;
    char text[kTextSize] = {};
    const char* source = "unspecified error";
    if (generic != 0) {
        EvEvent event;
        event.AppendArguments(&oLastEvMsgMember.arguments);
        event.evPrintf(generic, text, kTextSize, static_cast<unsigned long>(locale));
        source = text;
    }
    // The caller's buffer ends with a NUL whatever the length of the text.
    strncpy(buffer, source, size - 1);
    buffer[size - 1] = '\0';
    return 1;
}

int KWSessionDeprecated::setLastEvMsgContainer(unsigned int code, const char* format, va_list* arguments)
{
    // Only the execute rule reads the values.
    if (code != KWS_SC_ATTACHEXECERROR || format == nullptr || arguments == nullptr || strcasecmp(format, "ssss") != 0)
        return recordLastEvMsg(code, format, nullptr);
    uintptr_t values[kSlots];
    va_list copy;
    va_copy(copy, *arguments);
    CollectValues(format, copy, values);
    va_end(copy);
    return recordLastEvMsg(code, format, values);
}

int KWSessionDeprecated::recordLastEvMsg(unsigned int code, const char* format, const uintptr_t* values)
{
    oLastEvMsgMember.severity = 400;
    ArgumentInfo& list = oLastEvMsgMember.arguments;
    list.Clear();

    if (code == KWS_SC_ATTACHEXECERROR && format != nullptr && values != nullptr && strcasecmp(format, "ssss") == 0) {
        const char* host = reinterpret_cast<const char*>(values[1]);
        const char* command = reinterpret_cast<const char*>(values[2]);
        oLastEvMsgMember.messageId = KWS_SC_GEXECUTE;
        AddText(list, command);
        AddText(list, host);
        return 1;
    }
    if (const GenericMessage* row = FindGeneric(code)) {
        oLastEvMsgMember.messageId = row->generic;
        if (row->withHost)
            AddText(list, sRemoteHostnameMember);
        return 1;
    }
    const uint32_t recorded = code;
    const char* text = sLastErrorTextMember != nullptr ? sLastErrorTextMember : "";
    if (sRemoteHostnameMember[0] != '\0') {
        oLastEvMsgMember.messageId = KWS_SC_GINTERNALERROR;
        list.AddArgument(&recorded, kArgumentU32);
        AddText(list, sRemoteHostnameMember);
        AddText(list, text);
    } else {
        oLastEvMsgMember.messageId = KWS_SC_GINTERNALERROR_NO_HOST;
        list.AddArgument(&recorded, kArgumentU32);
        AddText(list, text);
    }
    return 1;
}

int KWSessionDeprecated::getLastEvMsgContainer(EvMessageContainer& container)
{
    // The assignments replace what the container held (the argument list is cleared first).
    container.messageId = oLastEvMsgMember.messageId;
    container.severity = oLastEvMsgMember.severity;
    container.arguments = oLastEvMsgMember.arguments;
    container.entities = oLastEvMsgMember.entities;
    return 1;
}

int KWSessionDeprecated::setLastStatus(const kwsStatus* status)
{
    // A missing status records nothing; the caller's abort goes on.
    if (status != nullptr && status != &oLastStatusMember)
        oLastStatusMember = *status;
    return 1;
}

int KWSessionDeprecated::getLastStatus(kwsStatus* status)
{
    if (status == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tpReturnStatusArg");
        return 0;
    }
    *status = oLastStatusMember;
    return 1;
}
