#pragma once
// The two typed requests that ask a host's communications service to start a program: thin views
// over NNMessageBase that name their fields. They add no data; a copy is a copy of the message.
#include <cstdint>
#include <string>

#include "messages/NNMessageBase.h"
#include "messages/NNMessageValues.h"
#include "msggen/NNSessionFields.h"

// Accessors of one field of the row whose constants live in namespace F.
#define KWS_RC_NUMBER(F, name, type)                                                                           \
    type get_##name() const { return static_cast<type>(getint64(F::name##_slot, F::kTagId, F::name##_id)); }  \
    void set_##name(type value)                                                                                \
    {                                                                                                          \
        setint64(F::name##_field, F::name##_slot, static_cast<XML_INT64>(value), F::kTagId, F::name##_id);     \
    }                                                                                                          \
    bool has_##name() const { return isSet(F::name##_field, F::kTagId, F::name##_id); }
#define KWS_RC_TEXT(F, name)                                                                                   \
    std::string get_##name() const { return getstring_const(F::name##_field, F::name##_slot, F::kTagId, F::name##_id); } \
    void set_##name(const std::string& value)                                                                  \
    {                                                                                                          \
        setstring(F::name##_field, F::name##_slot, value, F::kTagId, F::name##_id);                            \
    }                                                                                                          \
    bool has_##name() const { return isSet(F::name##_field, F::kTagId, F::name##_id); }
// The fields both requests share, with the same names, types and ids. Port numbers are 32-bit
// unsigned values; 0xFFFFFFFF means "none".
#define KWS_RC_COMMON(F)                                 \
    KWS_RC_NUMBER(F, rcCat, int32_t)                     \
    KWS_RC_TEXT(F, remoteExecutableName)                 \
    KWS_RC_TEXT(F, commandLineArgs)                      \
    KWS_RC_NUMBER(F, passSessionOnCommandLine, int32_t)  \
    KWS_RC_NUMBER(F, createConsoleWindow, int32_t)       \
    KWS_RC_NUMBER(F, ulPort, uint32_t)                   \
    KWS_RC_NUMBER(F, ulPort_v6, uint32_t)                \
    KWS_RC_NUMBER(F, nIgnoreClientAndVmName, uint32_t)   \
    KWS_RC_TEXT(F, connectBackServiceName)               \
    KWS_RC_NUMBER(F, ulLocalKwdPort, uint32_t)

namespace NNSession {

// Start a program on the remote host (tag 0x09000111).
class kwsExecuteRemoteCommandType : public NNMessageBase {
public:
    kwsExecuteRemoteCommandType()
        : NNMessageBase(fields::kSubsystemIndex, fields::kwsExecuteRemoteCommandType::kMessageIndex)
    {
    }
    // A copy of a message of this row (another row throws KwException, as NNMessageBase does).
    explicit kwsExecuteRemoteCommandType(const NNMessageBase& other) : kwsExecuteRemoteCommandType()
    {
        NNMessageBase::operator=(other);
    }

    KWS_RC_COMMON(fields::kwsExecuteRemoteCommandType)
};

// The same request with the account the program runs under (tag 0x09A61447).
class kwsExecuteRemoteCommandTypeAsUser : public NNMessageBase {
public:
    kwsExecuteRemoteCommandTypeAsUser()
        : NNMessageBase(fields::kSubsystemIndex, fields::kwsExecuteRemoteCommandTypeAsUser::kMessageIndex)
    {
    }
    explicit kwsExecuteRemoteCommandTypeAsUser(const NNMessageBase& other) : kwsExecuteRemoteCommandTypeAsUser()
    {
        NNMessageBase::operator=(other);
    }

    KWS_RC_COMMON(fields::kwsExecuteRemoteCommandTypeAsUser)
    KWS_RC_TEXT(fields::kwsExecuteRemoteCommandTypeAsUser, username)
    KWS_RC_TEXT(fields::kwsExecuteRemoteCommandTypeAsUser, domain)
    // The password travels as a password-typed text; it is handled here in clear.
    std::string get_password() const
    {
        namespace F = fields::kwsExecuteRemoteCommandTypeAsUser;
        const pstring* text = getpstringobject_const(F::password_field, F::password_slot, F::kTagId, F::password_id);
        return text != nullptr ? text->m_str : std::string();
    }
    void set_password(const std::string& value)
    {
        namespace F = fields::kwsExecuteRemoteCommandTypeAsUser;
        setpstringobject(F::password_field, F::password_slot, bstring(value), pstring::kPlainText, F::kTagId,
                         F::password_id);
    }
};

}  // namespace NNSession

#undef KWS_RC_COMMON
#undef KWS_RC_TEXT
#undef KWS_RC_NUMBER
