// The last event of a session handed to its owner: as an event container, or as the text a user
// reads.
#include "events/EvEvent.h"
#include "events/EvMessageContainer.h"
#include "session/KwNetwork.h"

namespace {
constexpr unsigned kGenericTextSize = 1024;
}  // namespace

CJyError CKwNetwork::GetLastEvMsgContainer(EvMessageContainer& out)
{
    out.arguments.Clear();
    out.messageId = 0;
    out.severity = 0;
    out.entities = EvMessageEntities();
    out.messageId = m_lastEvent.eventMessageId;
    out.severity = m_lastEvent.severity;
    out.arguments = m_lastEvent.arguments;
    out.entities = m_lastEvent.entities;
    return CJyError();
}

CJyError CKwNetwork::GetLastErrorGenericText(unsigned long* id, std::string& text, unsigned long language)
{
    const uint32_t last = m_lastEvent.eventMessageId;
    if (id != nullptr)
        *id = last;
    if (last == 0) {
        text = "Unspecified error";
        return CJyError();
    }
    EvEvent event;
    event.AppendArguments(&m_lastEvent.arguments);
    char rendered[kGenericTextSize] = "";
    event.evPrintf(static_cast<unsigned long>(last), rendered, kGenericTextSize, language);
    text = rendered;
    return CJyError();
}
