// The process-information message as both sides of a legacy session opening build it, and the
// state refusal of an attach.
#include "session/legacy/KWSessionDeprecatedShared.h"

#include <unistd.h>

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"

namespace kwslegacy {

// The name is cut to 64 bytes by ProcessName, the pid is narrowed to 32 bits, and the thread id
// keeps the low 32 bits of pthread_self.
OwnProcess CurrentProcess()
{
    return OwnProcess{ProcessName(), static_cast<uint32_t>(getpid()), OwnThreadId()};
}

void SetProcessInfo(NNMessageBase& info, const OwnProcess& own)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    // Each field is set with its field, slot, tag and id constants; the 32-bit pid and thread id
    // are stored as 64-bit integers.
    info.setstring(P::sProcessName_field, P::sProcessName_slot, own.name, P::kTagId, P::sProcessName_id);
    info.setint64(P::ulProcessID_field, P::ulProcessID_slot, own.pid, P::kTagId, P::ulProcessID_id);
    info.setint64(P::ulThreadID_field, P::ulThreadID_slot, own.tid, P::kTagId, P::ulThreadID_id);
}

kwsProcessInfo FixedProcessInfo(const OwnProcess& own)
{
    kwsProcessInfo info{};
    // Only the name's bytes are copied, with no terminator; the rest of the field keeps the zeros
    // from the value-initialization above.
    memcpy(info.sProcessName, own.name.data(), own.name.size());
    info.ulProcessID = own.pid;
    info.ulThreadID = own.tid;
    return info;
}

bool RefusedByAttachState(KWSessionDeprecated& session, const char* host)
{
    // The session may go on when its state has no bit outside kAttachableStates; a state of 0
    // passes.
    if ((session.ulStateMember & ~kAttachableStates) == 0)
        return false;
    session.setLastError(KWS_SC_INVSTATE, 0, "sss", "", OrEmpty(host),
                         lookupText(static_cast<int>(session.ulStateMember), kwsStateNames));
    return true;
}

int SendFixedProcessInfo(KWSessionDeprecated& session, kwsProcessInfo& info)
{
    kwsDatabuf body{};
    // Both size fields equal the record's size, and the record is sent whole in the session's own
    // family, uncounted.
    body.ulBufferSize = sizeof info;
    body.ulDataLength = sizeof info;
    body.pData = &info;
    return session.sendMessageInt(KWS_PM_PROCESSINFO, kSessionSubsystem, kUncounted, &body);
}

}  // namespace kwslegacy
