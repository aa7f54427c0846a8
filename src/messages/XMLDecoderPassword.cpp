// Password fields: the plain and version-8 forms of a pstring, the process-wide handler registry
// and the conversions between a password and its wire form.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "crypto/KWPassword.h"
#include "messages/XMLDebug.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLEncodeDecodeUtils.h"

namespace {

// This is the size of both handler tables: types 0 to 10.
constexpr int kHandlerTypes = 11;

// Gives the type's enumerator name for log lines.
const char* TypeName(int type)
{
    return NNMessageBase::getEnumString(27, "PasswordEncryptType", type);
}

// The session types are the ones whose decryption needs the "MessageInfo" parameter from the
// caller's context.
bool IsSessionType(int type)
{
    return type == Annotation::SESSION_ENCRYPTION || type == Annotation::SESSION_PLUS_KWPASSWORD_VER2 ||
           type == Annotation::SESSION_PLUS_KWPASSWORD_VER3;
}

// Whether a password of this type holds plain text: the types that never introduce the typed
// wire form (unknown, pass-through and those outside the table), which readers take as plain.
bool HoldsPlainText(int type)
{
    return type < Annotation::SESSION_ENCRYPTION || type > Annotation::KWPASSWORD_ENCRYPTION_VER8 ||
           type == Annotation::PASS_THROUGH;
}

}  // namespace

// Both tables are zero-initialised, so every entry is null until a handler is registered for it.
std::atomic<PasswordAlgo> XMLDecoder::EncodermapOfPasswordEncAlgos[11] = {};
std::atomic<PasswordAlgo> XMLDecoder::DecodermapOfPasswordDecryptAlgos[11] = {};

// ---- The pstring's own conversions.

bstring pstring::getPlainPassword() const
{
    // Plain text is returned as it stands, VER1 to VER3 are decrypted through KWPassword, and any
    // other type gives an empty bstring.
    const int type = getEncryptionType();
    if (type == Annotation::PLAIN_TEXT)
        return bstring(m_str);
    if (type != Annotation::KWPASSWORD_ENCRYPTION_VER1 && type != Annotation::KWPASSWORD_ENCRYPTION_VER2 &&
        type != Annotation::KWPASSWORD_ENCRYPTION_VER3)
        return bstring();
    // Both buffers are zero-filled and one byte longer than the copy, so they stay NUL-terminated.
    // The copy stops at the first NUL and at most maxClearLength bytes.
    char in[KWPassword::maxClearLength + 1] = {};
    std::memcpy(in, m_str.data(), std::min<size_t>(std::strlen(m_str.c_str()), KWPassword::maxClearLength));
    char out[KWPassword::maxClearLength + 1] = {};
    unsigned int length = KWPassword::maxClearLength;
    KWPassword converter;
    // VER3 is decrypted through the overload that takes a fourth argument, passed as null here.
    const bool decrypted = type == Annotation::KWPASSWORD_ENCRYPTION_VER3 ? converter.decrypt(in, out, &length, nullptr)
                                                                           : converter.decrypt(in, out, &length);
    // A failed decryption gives an empty text rather than partial output.
    bstring plain(decrypted ? std::string(out) : std::string());
    // The clear text must not linger in freed stack memory.
    explicit_bzero(out, sizeof out);
    return plain;
}

pstring pstring::getV8Password() const
{
    const int type = getEncryptionType();
    // An empty password is returned unchanged, with its own type.
    if (m_str.empty())
        return *this;
    // Text is treated as already in V8 form only when its type is VER8 and it has at least two
    // characters starting with '8'. Other VER8 text is passed through ConvertToV8 again.
    if (type == Annotation::KWPASSWORD_ENCRYPTION_VER8 && m_str.size() >= 2 && m_str[0] == '8')
        return *this;
    // Any other type gives an empty pstring.
    if (type != Annotation::KWPASSWORD_ENCRYPTION_VER1 && type != Annotation::KWPASSWORD_ENCRYPTION_VER2 &&
        type != Annotation::KWPASSWORD_ENCRYPTION_VER3 && type != Annotation::KWPASSWORD_ENCRYPTION_VER5 &&
        type != Annotation::KWPASSWORD_ENCRYPTION_VER8)
        return pstring();
    char out[2048] = {};
    unsigned int length = sizeof out - 1;
    KWPassword converter;
    pstring converted;
    // When conversion fails, converted stays a default pstring.
    if (converter.ConvertToV8(m_str.c_str(), out, &length))
        converted = pstring(std::string(out), Annotation::KWPASSWORD_ENCRYPTION_VER8);
    explicit_bzero(out, sizeof out);
    return converted;
}

void pstring::setEncryptedPassword(const std::string&) {}

// ---- The registry.

namespace {

// Stores a handler in its table entry; a type without an entry is refused with the line.
bool StoreHandler(std::atomic<PasswordAlgo>* table, int type, PasswordAlgo handler, const char* function,
                  const char* outOfRange)
{
    // Types outside 0 to 10 are refused. A null handler is stored like any other, which empties
    // the entry so later lookups return null.
    if (type < 0 || type >= kHandlerTypes) {
        XMLDebug::getInstance().debug(function, 10, outOfRange, type);
        return false;
    }
    // The store is atomic, so a lookup on another thread sees either the old handler or the new
    // one, never a mix.
    table[type].store(handler);
    return true;
}

}  // namespace

void XMLDecoder::registerPasswordEncAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler)
{
    const char* const function = "XMLDecoder::registerPasswordEncAlgo";
    if (StoreHandler(EncodermapOfPasswordEncAlgos, type, handler, function,
                     "Password Encryption Algorithm for type [%d] out of range "))
        XMLDebug::getInstance().debug(function, 10,
                                      "Successfully Registered Password Encryption Algorithm for type = [%d] [%s]",
                                      static_cast<int>(type), TypeName(type));
}

void XMLDecoder::registerPasswordDecAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler)
{
    const char* const function = "XMLDecoder::registerPasswordDecAlgo";
    if (StoreHandler(DecodermapOfPasswordDecryptAlgos, type, handler, function,
                     "Password Encryption Algorithm type [%d] out of range"))
        XMLDebug::getInstance().debug(function, 10, "Successfully Registered Password Encryption Algorithm for type = [%d]",
                                      static_cast<int>(type));
}

PasswordAlgo XMLDecoder::GetRegisteredPasswordEncAlgo(int type)
{
    // The bounds check comes before indexing, so negative types and types from 11 up give null
    // instead of reading past the table.
    return type >= 0 && type < kHandlerTypes ? EncodermapOfPasswordEncAlgos[type].load() : nullptr;
}

PasswordAlgo XMLDecoder::GetRegisteredPasswordDecAlgo(int type)
{
    return type >= 0 && type < kHandlerTypes ? DecodermapOfPasswordDecryptAlgos[type].load() : nullptr;
}

int DecryptPasswordString(bstring in, bstring& out, Annotation::PasswordEncryptType type, KwXMLContextInfo* ctx)
{
    // A type outside the table also finds no handler and returns 6.
    PasswordAlgo handler = XMLDecoder::GetRegisteredPasswordDecAlgo(type);
    if (handler == nullptr) {
        XMLDebug::getInstance().logError("DecryptPasswordString", "Handler is not Registered for the encryption type:[%d][%s]",
                                         static_cast<int>(type), TypeName(type));
        return 6;
    }
    // out is written only on success, so on 6 the caller's value is untouched.
    out = handler(in, ctx);
    return 0;
}

// ---- Writing.

int XMLDecoder::encryptPassword(int, pstring& password, std::string& out)
{
    // The password is converted only when keepPasswordForm is off and the flags name an output
    // type that is nonzero and differs from the password's type. Otherwise the password is written
    // in its own type.
    std::string text = password.m_str;
    int current = password.getEncryptionType();
    const int target = encodingFlags.outputPasswordType;
    if (!encodingFlags.keepPasswordForm && target != 0 && target != current) {
        // An encrypted password is first turned back into plain text by the decryption handler of
        // its own type, called with a fresh context carrying that type.
        if (!HoldsPlainText(current)) {
            KwXMLContextInfo fresh;
            fresh.setPasswordEncType(current);
            bstring plain;
            // Without its plain text the password can take no other form: passing the stored text
            // on would hand the peer ciphertext as a plain password, or encrypt it twice.
            if (DecryptPasswordString(bstring(text), plain, static_cast<Annotation::PasswordEncryptType>(current),
                                      &fresh) != 0)
                return 6;
            text = plain.m_str;
        }
        // When the output type is PLAIN_TEXT and has no handler, the plain text is written
        // directly with no type byte. Any other output type without a handler fails with 6.
        PasswordAlgo handler = GetRegisteredPasswordEncAlgo(target);
        if (handler == nullptr) {
            if (target != Annotation::PLAIN_TEXT)
                return 6;
            out = text;
            return 0;
        }
        KwXMLContextInfo fresh;
        fresh.setPasswordEncType(target);
        // The handler receives this decoder's context when one is set, otherwise a fresh one
        // carrying the output type.
        text = handler(bstring(text), contextInfo != nullptr ? contextInfo : &fresh).m_str;
        current = target;
    }
    if (current == Annotation::PLAIN_TEXT) {
        out = text;
        return 0;
    }
    // The type byte is written first because decryptPassword reads the first character as the
    // type. c_str() ends the text at its first NUL before base64 encoding.
    out.clear();
    if (current != Annotation::UNKNOWN)
        out += static_cast<char>(current);
    return base64Encode(std::string(text.c_str()), out) ? 0 : 6;
}

// ---- Reading.

bool XMLDecoder::decryptPassword(const FieldDef& field, const XMLCh* text, pstring*& password)
{
    XMLDebug& log = XMLDebug::getInstance();
    // A null text reads as type 0 and so takes the plain path.
    const int t = text != nullptr ? text[0] : 0;
    // In the plain path the whole text is kept, including its first character, because that
    // character is not a type byte.
    if (HoldsPlainText(t)) {
        log.debug("XMLDecoder::decryptPassword", 10, "Encryption Type Not Found for Pstring Field %s. Marking it As Plain ",
                  field.getName());
        currentPasswordType = Annotation::PLAIN_TEXT;
        std::string plain;
        XMLEncXStr::convertUTF16ToUTF8(XMLChstring(text), plain);
        password = new pstring(plain, Annotation::PLAIN_TEXT);
        return true;
    }
    // ProcessPasswordAnnotation reads the type from this member, not from an argument, so it must
    // be set before that call.
    currentPasswordType = t;
    std::string decoded;
    // Only the characters after the type character are base64.
    if (!base64DecodeXmlCh(text + 1, decoded))
        return false;
    int resultType = t;
    bstring value(decoded);
    const int contextType = contextInfo != nullptr ? contextInfo->getPasswordEncType() : 0;
    // With a PASS_THROUGH context, the decoded text is kept with the sender's type.
    if (contextInfo != nullptr && contextType == Annotation::PASS_THROUGH) {
        log.debug("XMLDecoder::decryptPassword", 10, "%s", "Password Encryption Type Marked as PassThrough");
    } else if (contextInfo == nullptr && (t == Annotation::KWPASSWORD_ENCRYPTION_VER1 ||
                                          t == Annotation::KWPASSWORD_ENCRYPTION_VER2 ||
                                          t == Annotation::KWPASSWORD_ENCRYPTION_VER3)) {
        // A stored-password form travels on unchanged to a reader without a context.
    } else {
        // reEncrypt reaches the SESSION_ENCRYPTION handler as the "reEncrypt" parameter. It is
        // requested only for a context of type UNKNOWN, VER2 or VER3.
        const bool reEncrypt = contextInfo != nullptr && (contextType == Annotation::UNKNOWN ||
                                                          contextType == Annotation::KWPASSWORD_ENCRYPTION_VER2 ||
                                                          contextType == Annotation::KWPASSWORD_ENCRYPTION_VER3);
        const int processed = ProcessPasswordAnnotation(value, reEncrypt);
        if (processed == 6) {
            log.logError("XMLDecoder::decryptPassword", "Password Decryption Handler Not Found for Type %d", t);
            return false;
        }
        if (processed != 0 && !value.m_str.empty()) {
            // Refused (a session form without its message information): the text is still the
            // sender's ciphertext, so it keeps the sender's type, is never taken for plain text
            // and is not encrypted again; written out it travels on as it came.
            password = new pstring(value.m_str, t);
            return true;
        }
        // After decryption, the result type follows the sender's type: session forms map to VER3
        // or VER2 when the handler was asked to re-encrypt or the form carries a version, and
        // anything else becomes plain text.
        if (t == Annotation::SESSION_ENCRYPTION && reEncrypt)
            resultType = Annotation::KWPASSWORD_ENCRYPTION_VER3;
        else if (t == Annotation::SESSION_PLUS_KWPASSWORD_VER2)
            resultType = Annotation::KWPASSWORD_ENCRYPTION_VER2;
        else if (t == Annotation::SESSION_PLUS_KWPASSWORD_VER3)
            resultType = Annotation::KWPASSWORD_ENCRYPTION_VER3;
        else
            resultType = Annotation::PLAIN_TEXT;

        // A context naming any other type re-encrypts the decrypted text with that type's
        // encryption handler, and the result takes the context's type. A missing handler fails the
        // whole read.
        if (contextInfo != nullptr && contextType != Annotation::UNKNOWN && contextType != Annotation::PLAIN_TEXT &&
            contextType != Annotation::KWPASSWORD_ENCRYPTION_VER2 &&
            contextType != Annotation::KWPASSWORD_ENCRYPTION_VER3 && contextType != Annotation::PASS_THROUGH) {
            PasswordAlgo handler = GetRegisteredPasswordEncAlgo(contextType);
            if (handler == nullptr) {
                log.logError("XMLDecoder::decryptPassword", " Password Encryption Handler Not Registered for Type %d",
                             contextType);
                return false;
            }
            KwXMLContextInfo fresh;
            fresh.setPasswordEncType(contextType);
            value = handler(value, &fresh);
            resultType = contextType;
        }
    }
    password = new pstring(value.m_str, resultType);
    return true;
}

int XMLDecoder::ProcessPasswordAnnotation(bstring& password, bool reEncrypt)
{
    XMLDebug& log = XMLDebug::getInstance();
    const char* const label = "XMLDecoder::ProcessPasswordAnnotation";
    if (password.m_str.empty()) {
        log.logError(label, "%s", "Empty Password Input String");
        return 1;
    }
    const int type = currentPasswordType;
    // Types below 2 or above 11 are refused with 1, before any handler lookup.
    if (type < 2 || type > 11) {
        log.logError(label, "Password Encryption Type[%d] is not Valid. Exiting Decoding", type);
        return 1;
    }
    void* messageInfo = nullptr;
    // Session types need the caller's "MessageInfo" parameter. Only SESSION_ENCRYPTION itself
    // keeps the reEncrypt request.
    if (IsSessionType(type)) {
        messageInfo = contextInfo != nullptr ? contextInfo->getParam("MessageInfo") : nullptr;
        if (messageInfo == nullptr) {
            log.logError(label, "%s",
                         "Password Encryption Type is SESSION_ENCRYPTION. Context Object Not Passed.Exiting Decryption");
            return 1;
        }
        if (type != Annotation::SESSION_ENCRYPTION)
            reEncrypt = false;
    }
    // one outlives the handler call, so the "reEncrypt" pointer stays valid while the handler
    // runs.
    int one = 1;
    KwXMLContextInfo fresh;
    // The handler gets a fresh context carrying the password's type, not the caller's context;
    // only MessageInfo and reEncrypt are copied into it.
    fresh.setPasswordEncType(type);
    if (IsSessionType(type)) {
        fresh.addParam("MessageInfo", messageInfo);
        if (reEncrypt)
            fresh.addParam("reEncrypt", &one);
    }
    PasswordAlgo handler = GetRegisteredPasswordDecAlgo(type);
    if (handler == nullptr) {
        log.logError(label, "Password Decryption Handler Not Found for type [%d]", type);
        return 6;
    }
    // The password is replaced in place by the handler's result.
    password = handler(password, &fresh);
    return 0;
}
