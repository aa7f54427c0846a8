#pragma once
// The typed request that asks a host's communications service to run a program under an account
// and wait for its result: thin views over NNMessageBase that name their fields. They add no data;
// a copy is a copy of the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"

namespace NNSession {

// What to run and with which arguments (tag 0x09000501).
class kwsRemoteExecuteRequestType : public NNMessageBase {
public:
    kwsRemoteExecuteRequestType()
        : NNMessageBase(fields::kSubsystemIndex, fields::kwsRemoteExecuteRequestType::kMessageIndex)
    {
    }
    // A copy of a message of this row (another row throws KwException, as NNMessageBase does).
    explicit kwsRemoteExecuteRequestType(const NNMessageBase& other) : kwsRemoteExecuteRequestType()
    {
        NNMessageBase::operator=(other);
    }

    // Where the remote side looks for the program (kwsRemoteCommandCategory).
    int32_t get_rcCat() const;
    void set_rcCat(int32_t value);
    std::string get_remoteExecutableName() const;
    void set_remoteExecutableName(const std::string& value);
    std::string get_commandLineArgs() const;
    void set_commandLineArgs(const std::string& value);
    // 0: the caller's client name is appended to the arguments as " -cn <client>".
    uint32_t get_nIgnoreClientAndVmName() const;
    void set_nIgnoreClientAndVmName(uint32_t value);
};

// The request with the account the program runs under (tag 0x0900030D). The password is a
// plain text on the wire; the message's dumps hide it.
class kwsRemoteExecuteAsUserRequestType : public NNMessageBase {
public:
    kwsRemoteExecuteAsUserRequestType()
        : NNMessageBase(fields::kSubsystemIndex, fields::kwsRemoteExecuteAsUserRequestType::kMessageIndex)
    {
    }
    explicit kwsRemoteExecuteAsUserRequestType(const NNMessageBase& other) : kwsRemoteExecuteAsUserRequestType()
    {
        NNMessageBase::operator=(other);
    }

    // The embedded request, created (and marked set) when it is missing; null only when the
    // message cannot hold one.
    NNMessageBase* execInfo();
    // A copy of the embedded request (an empty one when there is none).
    kwsRemoteExecuteRequestType get_execInfo() const;
    void set_execInfo(const kwsRemoteExecuteRequestType& value);
    std::string get_userName() const;
    void set_userName(const std::string& value);
    std::string get_domain() const;
    void set_domain(const std::string& value);
    std::string get_password() const;
    void set_password(const std::string& value);
    // Overwrites the account texts (and the cached XML text that may hold them) before they are
    // released, then empties them.
    void wipeAccount();
};

}  // namespace NNSession
