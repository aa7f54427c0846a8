#include "session/KwLastMsgContainer.h"

#include <strings.h>

#include <cstdarg>
#include <vector>

#include "events/EvGetLocText.h"

namespace {

enum : uint32_t {
    KWS_SC_SCONNECT = 0x09000010,
    KWS_SC_SCONNECT_NOLISTENER = 0x09000011,
    KWS_SC_TIMEOUT = 0x0900001F,
    KWS_SC_LOSTCONNECTION = 0x09000022,
    KWS_SC_AUTHCLIENTNAME = 0x09000023,
    KWS_SC_AUTHPASSWORD = 0x09000024,
    KWS_SC_AUTHDBPASSWORD = 0x09000025,
    KWS_SC_AUTHSERVERFAIL = 0x09000026,
    KWS_SC_AUTHCLIENTFAIL = 0x09000027,
    KWS_SC_AUTHBADMSG = 0x09000028,
    KWS_SC_AUTHENCRYPT = 0x09000029,
    KWS_SC_AUTHNOMATCH = 0x0900002A,
    KWS_SC_ATTACHEXECERROR = 0x0900002D,
    KWS_SC_GINTERNALERROR = 0x09000056,
    KWS_SC_GLOSTCONNECTION = 0x09000058,
    KWS_SC_GAUTHDBPASSWORD = 0x09000059,
    KWS_SC_GAUTHNOMATCH = 0x0900005A,
    KWS_SC_GAUTHPASSWORD = 0x0900005B,
    KWS_SC_GTIMEOUT = 0x0900005C,
    KWS_SC_GSCONNECT = 0x0900005E,
    KWS_SC_GSCONNECT_NOLISTENER = 0x0900005F,
    KWS_SC_GEXECUTE = 0x09000061,
    KWS_SC_SSLAUTH = 0x09000062,
    KWS_SC_BUILTIN_DENIED = 0x09000063,
    KWS_SC_NOCA = 0x09000066,
};

constexpr int kKindText = 11;
constexpr int kKindU32 = 6;
constexpr unsigned kTextSize = 1024;

// The variable arguments as far as format names them: texts by position, null where the
// argument is no text. Reading further than the caller passed would be undefined.
std::vector<const char*> TextArguments(const char* format, va_list args)
{
    std::vector<const char*> texts;
    if (format == nullptr)
        return texts;
    for (const char* kind = format; *kind != '\0'; ++kind) {
        switch (*kind) {
        case 's':
        case 'S':
            texts.push_back(va_arg(args, const char*));
            break;
        case 'i':
        case 'I':
        case 'd':
        case 'D':
            (void)va_arg(args, int);
            texts.push_back(nullptr);
            break;
        default:
            // An unknown kind leaves the size of the argument unknown: nothing after it is read.
            return texts;
        }
    }
    return texts;
}

// Whether the arguments the caller passed (the first given kinds of format) feed every
// placeholder of the catalogue text of id: the renderer reads one argument per placeholder, of the
// placeholder's type, whatever was passed. A text that asks for more, or for another type, is
// kept unsubstituted rather than read past the caller's arguments.
bool ArgumentsFitTheText(unsigned int id, const char* format, size_t given)
{
    // An id without a text of its own renders as the unknown-event text with the id itself.
    const char* raw = EvGetTextRaw(id, 0);
    if (raw == nullptr)
        return true;
    size_t used = 0;
    for (int position = 1;; ++position) {
        tArgInfo info;
        if (buildArgumentInfoFromFormat(raw, position, info) != 0)
            return true;
        if (info.type == -1)
            continue;
        if (used >= given)
            return false;
        const char kind = format[used++];
        const bool text = kind == 's' || kind == 'S';
        if (info.type == 11 ? !text : (text || info.type == 9 || info.type == 10))
            return false;
    }
}

}  // namespace

KwLastMsgContainer::KwLastMsgContainer() : eventMessageId(0), severity(0), entities() {}

int KwLastMsgContainer::SetLastEvMsgContainer(unsigned int id, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list forTexts;
    va_copy(forTexts, args);
    const std::vector<const char*> texts = TextArguments(format, forTexts);
    va_end(forTexts);

    auto at = [&texts](size_t position) -> const char* {
        return position < texts.size() ? texts[position] : nullptr;
    };
    auto add = [this](const char* value) { arguments.AddArgument(value, kKindText); };

    KwCriticalSectionGuard hold(m_lock);
    severity = 400;
    arguments.Clear();
    switch (id) {
    case KWS_SC_SCONNECT:
        eventMessageId = KWS_SC_GSCONNECT;
        add(at(1));
        break;
    case KWS_SC_SCONNECT_NOLISTENER:
        eventMessageId = KWS_SC_GSCONNECT_NOLISTENER;
        add(at(1));
        break;
    case KWS_SC_TIMEOUT:
        eventMessageId = KWS_SC_GTIMEOUT;
        break;
    case KWS_SC_LOSTCONNECTION:
        eventMessageId = KWS_SC_GLOSTCONNECTION;
        break;
    case KWS_SC_AUTHCLIENTNAME:
    case KWS_SC_AUTHSERVERFAIL:
    case KWS_SC_AUTHCLIENTFAIL:
    case KWS_SC_AUTHBADMSG:
    case KWS_SC_AUTHENCRYPT:
    case KWS_SC_AUTHNOMATCH:
        eventMessageId = KWS_SC_GAUTHNOMATCH;
        add(at(1));
        break;
    case KWS_SC_AUTHPASSWORD:
        eventMessageId = KWS_SC_GAUTHPASSWORD;
        add(at(0));
        break;
    case KWS_SC_AUTHDBPASSWORD:
        eventMessageId = KWS_SC_GAUTHDBPASSWORD;
        add(at(1));
        break;
    case KWS_SC_SSLAUTH:
        eventMessageId = id;
        add(at(0));
        add(at(1));
        break;
    case KWS_SC_BUILTIN_DENIED:
    case KWS_SC_NOCA:
        eventMessageId = id;
        add(at(0));
        break;
    default:
        if (id == KWS_SC_ATTACHEXECERROR && format != nullptr && strcasecmp(format, "ssss") == 0) {
            eventMessageId = KWS_SC_GEXECUTE;
            add(at(2));
            add(at(1));
            break;
        }
        // Only this event carries the detailed text, so only here is it rendered: the renderer
        // reads the arguments the catalogue text names, which the mapped events never need.
        char text[kTextSize];
        if (ArgumentsFitTheText(id, format, texts.size()))
            EvGetLocTextVAArgs(id, text, kTextSize, 0, args);
        else
            EvGetLocTextFormat(id, text, kTextSize, 0);
        eventMessageId = KWS_SC_GINTERNALERROR;
        const uint32_t recorded = id;
        arguments.AddArgument(&recorded, kKindU32);
        add(remoteHost.c_str());
        add(text);
        break;
    }
    va_end(args);
    return 1;
}

KwLastMsgContainer::Event KwLastMsgContainer::Last() const
{
    KwCriticalSectionGuard hold(m_lock);
    Event event;
    event.arguments = arguments;
    event.eventMessageId = eventMessageId;
    event.severity = severity;
    event.entities = entities;
    event.remoteHost = remoteHost;
    return event;
}

void KwLastMsgContainer::Take(const KwLastMsgContainer& other, bool everything)
{
    const Event event = other.Last();
    KwCriticalSectionGuard hold(m_lock);
    arguments = event.arguments;
    eventMessageId = event.eventMessageId;
    severity = event.severity;
    if (everything) {
        entities = event.entities;
        remoteHost = event.remoteHost;
    }
}
