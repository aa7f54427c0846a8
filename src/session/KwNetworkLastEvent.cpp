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
    // The back-end may be recording on another thread.
    const KwLastMsgContainer::Event last = m_lastEvent.Last();
    out.messageId = last.eventMessageId;
    out.severity = last.severity;
    out.arguments = last.arguments;
    out.entities = last.entities;
    return CJyError();
}

CJyError CKwNetwork::GetLastErrorGenericText(unsigned long* id, std::string& text, unsigned long language)
{
    const KwLastMsgContainer::Event recorded = m_lastEvent.Last();
    const uint32_t last = recorded.eventMessageId;
    if (id != nullptr)
        *id = last;
    if (last == 0) {
        text = "Unspecified error";
        return CJyError();
    }
    EvEvent event;
    event.AppendArguments(&recorded.arguments);
    char rendered[kGenericTextSize] = "";
    event.evPrintf(static_cast<unsigned long>(last), rendered, kGenericTextSize, language);
    text = rendered;
    return CJyError();
}
