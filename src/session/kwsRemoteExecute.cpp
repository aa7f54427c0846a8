/*
 * Implements the field accessors of the two remote-execute request views. Each getter and setter
 * forwards to an NNMessageBase typed accessor with the field, slot, tag and id constants of its
 * own message row: R for the plain request, U for the as-user request. The as-user message holds a
 * plain request as an embedded object, reached either as a live pointer that can be edited in
 * place (execInfo) or as a detached copy (get_execInfo). wipeAccount overwrites the account
 * strings through references into the message, then overwrites the cached serialized XML text as
 * well.
 */
#include "session/kwsRemoteExecute.h"

#include <strings.h>

#include <cstring>

namespace NNSession {

namespace {

namespace R = fields::kwsRemoteExecuteRequestType;
namespace U = fields::kwsRemoteExecuteAsUserRequestType;

// Overwrites a text that held a secret before it is released.
void WipeText(std::string& text)
{
    // An empty text has no bytes to overwrite. explicit_bzero is used because a plain memset just
    // before clear() may be dropped as a dead store.
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    text.clear();
}

}  // namespace

int32_t kwsRemoteExecuteRequestType::get_rcCat() const
{
    // The field is stored as a 64-bit integer; the cast keeps its low 32 bits as a signed value.
    return static_cast<int32_t>(getint64(R::rcCat_slot, R::kTagId, R::rcCat_id));
}

void kwsRemoteExecuteRequestType::set_rcCat(int32_t value)
{
    setint64(R::rcCat_field, R::rcCat_slot, value, R::kTagId, R::rcCat_id);
}

std::string kwsRemoteExecuteRequestType::get_remoteExecutableName() const
{
    return getstring_const(R::remoteExecutableName_field, R::remoteExecutableName_slot, R::kTagId,
                           R::remoteExecutableName_id);
}

void kwsRemoteExecuteRequestType::set_remoteExecutableName(const std::string& value)
{
    setstring(R::remoteExecutableName_field, R::remoteExecutableName_slot, value, R::kTagId,
              R::remoteExecutableName_id);
}

std::string kwsRemoteExecuteRequestType::get_commandLineArgs() const
{
    return getstring_const(R::commandLineArgs_field, R::commandLineArgs_slot, R::kTagId, R::commandLineArgs_id);
}

void kwsRemoteExecuteRequestType::set_commandLineArgs(const std::string& value)
{
    setstring(R::commandLineArgs_field, R::commandLineArgs_slot, value, R::kTagId, R::commandLineArgs_id);
}

uint32_t kwsRemoteExecuteRequestType::get_nIgnoreClientAndVmName() const
{
    return static_cast<uint32_t>(getint64(R::nIgnoreClientAndVmName_slot, R::kTagId, R::nIgnoreClientAndVmName_id));
}

void kwsRemoteExecuteRequestType::set_nIgnoreClientAndVmName(uint32_t value)
{
    setint64(R::nIgnoreClientAndVmName_field, R::nIgnoreClientAndVmName_slot, value, R::kTagId,
             R::nIgnoreClientAndVmName_id);
}

NNMessageBase* kwsRemoteExecuteAsUserRequestType::execInfo()
{
    // Passing the request row's message index makes a newly created embedded object a
    // kwsRemoteExecuteRequestType rather than a generic message.
    return getObjectAccessor(true, true, U::execInfo_field, U::execInfo_slot, U::kTagId, U::execInfo_id,
                             fields::kSubsystemIndex, R::kMessageIndex);
}

kwsRemoteExecuteRequestType kwsRemoteExecuteAsUserRequestType::get_execInfo() const
{
    const NNMessageBase* info = getObject_const(U::execInfo_field, U::execInfo_slot, U::kTagId, U::execInfo_id);
    // The explicit constructor copies the embedded message; with no embedded request the caller
    // gets a default request whose fields are all unset.
    return info != nullptr ? kwsRemoteExecuteRequestType(*info) : kwsRemoteExecuteRequestType();
}

void kwsRemoteExecuteAsUserRequestType::set_execInfo(const kwsRemoteExecuteRequestType& value)
{
    setObjectAccessor(&value, U::execInfo_field, U::execInfo_slot, U::kTagId, U::execInfo_id);
}

std::string kwsRemoteExecuteAsUserRequestType::get_userName() const
{
    return getstring_const(U::userName_field, U::userName_slot, U::kTagId, U::userName_id);
}

void kwsRemoteExecuteAsUserRequestType::set_userName(const std::string& value)
{
    setstring(U::userName_field, U::userName_slot, value, U::kTagId, U::userName_id);
}

std::string kwsRemoteExecuteAsUserRequestType::get_domain() const
{
    return getstring_const(U::domain_field, U::domain_slot, U::kTagId, U::domain_id);
}

void kwsRemoteExecuteAsUserRequestType::set_domain(const std::string& value)
{
    setstring(U::domain_field, U::domain_slot, value, U::kTagId, U::domain_id);
}

std::string kwsRemoteExecuteAsUserRequestType::get_password() const
{
    return getstring_const(U::password_field, U::password_slot, U::kTagId, U::password_id);
}

void kwsRemoteExecuteAsUserRequestType::set_password(const std::string& value)
{
    setstring(U::password_field, U::password_slot, value, U::kTagId, U::password_id);
}

void kwsRemoteExecuteAsUserRequestType::wipeAccount()
{
    // Only fields marked set are wiped; getstringByRef returns the stored string itself, so the
    // wipe reaches the message's own bytes rather than a copy.
    if (isSet(U::userName_field, U::kTagId, U::userName_id))
        WipeText(getstringByRef(U::userName_field, U::userName_slot, U::kTagId, U::userName_id));
    if (isSet(U::domain_field, U::kTagId, U::domain_id))
        WipeText(getstringByRef(U::domain_field, U::domain_slot, U::kTagId, U::domain_id));
    if (isSet(U::password_field, U::kTagId, U::password_id))
        WipeText(getstringByRef(U::password_field, U::password_slot, U::kTagId, U::password_id));
    // The cached XML may still hold the account texts after the fields are wiped, so it is
    // overwritten too before it is cleared.
    WipeText(getSerializedXMLStringRef());
    clearSerializedXMLString();
}

}  // namespace NNSession
