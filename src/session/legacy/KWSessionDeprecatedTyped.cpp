// The legacy session's typed messages: the choice of encoding, compression and scrambling of a
// message sent, the descrambling, inflating and decoding of a message received, the rules both
// sides apply to them, the renumbering for old NexNet peers and the look at the next message's
// kind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/KwMonitor.h"
#include "crypto/KwcScrambler.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLSerializer.h"
#include "session/NNZLib.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Sends NNMessageBase objects as typed messages and turns received typed messages back into
// objects. sendObject checks the state and the message gate, encodes the message as binary or XML
// text, optionally deflates the text and scrambles the body, then sends under the state lock.
// receiveObject reverses this through DecryptXMLDataAfterRecieve and decodeTypedBody, which
// inflates, renumbers and builds the object; a message the gate rejects aborts the connection.
// Between a NexNet parent and an old NexNet child, subsystem numbers above 100 are lowered on send
// and raised back for a fixed set of families on receive. peekDataFormat reads only a header to
// tell typed messages from XDR ones.
constexpr uint32_t kTyped = 0x10;
constexpr uint32_t kXmlText = 0x20;
// Set when the body was scrambled; on receive, only bodies with this bit are descrambled.
constexpr uint32_t kScrambled = 0x200;
// Set when the XML text was deflated before sending.
constexpr uint32_t kXmlZlib = 0x800;
// Binary encoding; on receive, this bit or kTyped marks a message as typed.
constexpr uint32_t kBinary = 0x8000;
// Added to every typed send made while connecting: 0x4 keeps it out of the counters.
constexpr uint32_t kConnectingSend = 0x6;
// Receive flags that peekDataFormat passes, with no body buffer, to learn the next header; the
// second is used while connecting.
constexpr int kPeekHeaderOnly = 0x2001;
constexpr int kPeekHeaderOnlyConnecting = 0x2003;
// Values of eXmlDataFormatMember: automatic lets each message choose, binary forces binary, and
// any other value sends text.
constexpr int kDataFormatAutomatic = 0;
constexpr int kDataFormatBinary = 2;
// The scrambler's output is at most this much longer than its input.
constexpr uint32_t kScramblerOverhead = 24;
// ExceptionText keeps at most this much of an exception's text, leaving 64 bytes of room for the
// format's own words.
constexpr size_t kFailureTextRoom = 4096;

// Sends are accepted in these states (and 0); receives, below, in the same states without
// ABORTING.
constexpr uint32_t kSendStates = KWS_STATE_CONNECTING | KWS_STATE_CONNECTED | KWS_STATE_AUTHING | KWS_STATE_AUTHED |
                                 KWS_STATE_DATAXFER | KWS_STATE_CLOSING | KWS_STATE_ABORTING;
constexpr uint32_t kReceiveStates = KWS_STATE_CONNECTING | KWS_STATE_CONNECTED | KWS_STATE_AUTHING |
                                    KWS_STATE_AUTHED | KWS_STATE_DATAXFER | KWS_STATE_CLOSING;

// Old NexNet peers number the families of subsystems above 100 without the 100.
constexpr uint32_t kRenumberedSubsystems = 100;
// The renumbering applied to a whole type: the subsystem is the type's top byte (type >> 24), so
// lowering it by 100 lowers the type by 100 << 24.
constexpr uint32_t kRenumberedTypes = 0x64000000;

// State 0 passes as well: a session that has not started yet.
bool StateIn(uint32_t state, uint32_t states)
{
    // Passes when every set bit of state lies in states. Example: CONNECTED passes kSendStates,
    // while a state with any bit outside the mask fails.
    return (state & ~states) == 0;
}

bool Connecting(uint32_t state)
{
    return state == 0 || state == KWS_STATE_CONNECTING;
}

// snprintf truncates a longer result to the buffer, so the text always ends in a NUL.
std::string ExceptionText(const char* format, const KwException& exception)
{
    char text[kFailureTextRoom + 64];
    snprintf(text, sizeof text, format, exception.formatError().substr(0, kFailureTextRoom).c_str());
    return text;
}

}  // namespace

// True only for a NexNet parent talking to a NexNet child of protocol 4096 or lower; only then are
// numbers shifted.
bool KWSessionDeprecated::renumbersForOldNexNet() const
{
    return ePlatformTypeMember == KWS_PLATFORM_NEXNETPARENT && eRemotePlatformTypeMember == KWS_PLATFORM_NEXNETCHILD &&
           ulProtocolRemMember <= 4096;
}

// Returns the result of sendMessageInt, or 0 when the state, the gate, the encoding or the
// scrambling fails.
int KWSessionDeprecated::sendObject(NNMessageBase& message, unsigned int flags, bool)
{
    uint32_t type = message.getTagID();
    uint32_t subsystem = type >> 24;
    const std::string name = message.getTagName();
    // In automatic mode, binary is used unless the caller's flags ask for text or the message
    // already holds serialized text to reuse. Example: flags carrying kXmlText send text.
    const bool binary = eXmlDataFormatMember == kDataFormatAutomatic
                            ? (flags & kXmlText) == 0 && !message.isSerialized()
                            : eXmlDataFormatMember == kDataFormatBinary;
    if (!StateIn(ulStateMember, kSendStates)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    // The gate judges the message's own type, before any renumbering.
    if (!admitMessage(type, name.c_str(), GATE_SEND_OBJECT, true))
        return 0;
    // Example: type 0x6A000005 with subsystem 106 goes out as subsystem 6 and type 0x06000005.
    if (renumbersForOldNexNet() && subsystem > kRenumberedSubsystems) {
        subsystem -= kRenumberedSubsystems;
        type -= kRenumberedTypes;
    }

    int added = 0;
    BinaryBuffer encoded;
    char* data = nullptr;
    unsigned int length = 0;
    if (binary) {
        const int written = message.SerializeBinary(encoded);
        // An empty encoding would reach the peer as a message nobody can decode.
        if (written <= 0) {
            processDebug(pEventMember, "** NNSession::sendObject ():\n        - Could not serialize message [%lx-%s]. \n",
                         static_cast<unsigned long>(type), name.c_str());
            return 0;
        }
        added |= static_cast<int>(kBinary);
        KWSession_DEBUG("Sending XML Binary data of size [%d]", written);
        data = encoded.GetBuffer();
        length = static_cast<unsigned int>(written);
    } else {
        // A message already serialized sends its stored text unchanged; otherwise the text is
        // built into that same stored string.
        std::string& text = message.getSerializedXMLStringRef();
        if (!message.isSerialized()) {
            text.clear();
            if (message.serialize(text, false) != 0) {
                text.clear();
                processDebug(pEventMember,
                             "** NNSession::sendObject ():\n        - Could not serialize message [%lx-%s]. \n",
                             static_cast<unsigned long>(type), name.c_str());
                return 0;
            }
        }
        // Deflation replaces the message's stored text, so data and length below point at the
        // deflated bytes.
        if (bXmlCompressMember && text.size() > ulMinCompressSizeMember) {
            CompressXML(message);
            added |= static_cast<int>(kXmlZlib);
        }
        data = &text[0];
        length = static_cast<unsigned int>(text.size());
    }

    kwsDatabuf body{};
    if (pSendCipherMember != nullptr) {
        // The session cipher covers the body; the text's NUL travels with it.
        body.pData = data;
        body.ulDataLength = binary ? length : length + 1;
        body.ulBufferSize = body.ulDataLength;
    } else if (!EncryptXMLDataBeforeSend(body, added, data, length)) {
        processDebug(pEventMember, "** NNSession::sendObject ():\n        - Could not encrypt XML message [%lx-%s]. \n",
                     static_cast<unsigned long>(type), name.c_str());
        return 0;
    }

    int result = 0;
    {
        KwCriticalSectionLock hold(pStateLockMember);
        // The state read for the connecting bits and the send both run under the same lock, and
        // the send buffer is shrunk back before the lock is left.
        uint32_t header = flags | static_cast<uint32_t>(added) | kTyped;
        if (Connecting(ulStateMember))
            header |= kConnectingSend;
        result = sendMessageInt(type, subsystem, header, &body);
        shrinkBuffer(pSendBufMember, m_ulSendDataSize);
    }
    // Only a body made by the scrambler is owned here; a plain body still points into the message
    // or the binary buffer.
    if (body.ulAllocatedFlag != 0)
        free(body.pData);
    return result;
}

// Fills out with the body to send. Unless scrambling is set or the session is in pre-install mode,
// the body is the data itself, with the text's NUL counted. Otherwise it is a scrambled copy,
// flagged kScrambled and marked allocated for the caller to free. Returns false after recording an
// error, except that an exception of another kind is only logged.
bool KWSessionDeprecated::EncryptXMLDataBeforeSend(kwsDatabuf& out, int& flags, char* data, unsigned int length)
{
    const bool binary = (static_cast<uint32_t>(flags) & kBinary) != 0;
    if (eXmlEncryptionModeMember != KWS_XML_ENCRYPTION_SCRAMBLE && bPreInstallModeMember == 0) {
        out.pData = data;
        out.ulDataLength = binary ? length : length + 1;
        out.ulBufferSize = out.ulDataLength;
        out.ulAllocatedFlag = 0;
        return true;
    }
    // The scrambler gets length bytes without the NUL; example: 100 bytes of text get a 124-byte
    // zeroed block.
    const uint32_t room = length + kScramblerOverhead;
    char* block = static_cast<char*>(calloc(room, 1));
    if (block == nullptr) {
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", "", "Failed to allocate memory while encrypting XML data");
        return false;
    }
    try {
        KwcScrambler scrambler;
        const int written = scrambler.scramble(data, static_cast<int>(length), block, static_cast<int>(room), true);
        out.pData = block;
        out.ulDataLength = static_cast<uint32_t>(written);
        out.ulBufferSize = out.ulDataLength;
        out.ulAllocatedFlag = 1;
        flags |= static_cast<int>(kScrambled);
        return true;
    } catch (const KwException& exception) {
        free(block);
        const std::string failure = ExceptionText("Failure in encrypting XML data. Error [%s]", exception);
        // The error names the message through its log copy, which hides passwords and secret
        // fields; a binary encoding is no text to quote.
        const std::string quoted = binary ? std::string() : logXML(std::string(data, length), nullptr);
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", quoted.c_str(), failure.c_str());
        return false;
    } catch (...) {
        free(block);
        EvDebug().Debug("KWSession::EncryptXMLDataBeforeSend", "%s", "Got an exception");
        return false;
    }
}

// Deflates the message's stored text in place; the plain text is copied first because compress
// writes into the same string.
bool KWSessionDeprecated::CompressXML(NNMessageBase& message)
{
    std::string& text = message.getSerializedXMLStringRef();
    const std::string plain = text;
    text.clear();
    (void)NNZLib::compress(plain, text);
    return true;
}

bool KWSessionDeprecated::DecryptXMLDataAfterRecieve(const char*& data, kwsDatabuf& in, kwsHostProtocolHeader& header)
{
    const char* body = static_cast<const char*>(in.pData);
    if ((header.flags & kScrambled) == 0) {
        data = body;
        return true;
    }
    const uint32_t length = in.ulDataLength;
    // One byte beyond length holds the NUL written after the descrambled bytes.
    char* block = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (block == nullptr) {
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(),
                     "Failed to allocate memory while decrypting XML data");
        return false;
    }
    try {
        KwcScrambler scrambler;
        const int written =
            length == 0 ? 0 : scrambler.descramble(body, static_cast<int>(length), block, static_cast<int>(length) + 1, true);
        // A negative result joins the exception path below, so the block is freed and the error
        // recorded there.
        if (written < 0)
            throw KwException("KWSession::DecryptXMLDataAfterRecieve", "Scrambled data is corrupt", __FILE__, __LINE__, 0);
        block[written] = '\0';
        // The caller reads the plain bytes from here on: their length replaces the received one.
        in.ulDataLength = static_cast<uint32_t>(written);
        data = block;
        // Once a scrambled message arrives, this session's later sends without a session cipher
        // are scrambled too.
        eXmlEncryptionModeMember = KWS_XML_ENCRYPTION_SCRAMBLE;
        return true;
    } catch (const KwException& exception) {
        free(block);
        const std::string failure = ExceptionText("Failure in decrypting XML data. Error [%s]", exception);
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(), failure.c_str());
        return false;
    }
}

// Replaces data with a new NUL-terminated block of inflated text that the caller must free. A
// scrambled input block is freed once copied, and data is nulled so no path leaves it pointing at
// freed memory.
bool KWSessionDeprecated::UncompressXML(const char*& data, int length, kwsHostProtocolHeader& header)
{
    const std::string packed(data, length > 0 ? static_cast<size_t>(length) : 0);
    if ((header.flags & kScrambled) != 0)
        free(const_cast<char*>(data));
    data = nullptr;
    std::string text;
    const int result = NNZLib::uncompress(packed, text);
    // Half a text is no message: a failed inflate fails the receive.
    if (result != 0) {
        char failure[64];
        snprintf(failure, sizeof failure, "Uncompress failed with error code %d", result);
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(), failure);
        return false;
    }
    char* block = static_cast<char*>(malloc(text.size() + 1));
    if (block == nullptr) {
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(),
                     "Failed to allocate memory while uncompressing XML data");
        return false;
    }
    // Copies the string's terminating NUL as well.
    memcpy(block, text.c_str(), text.size() + 1);
    data = block;
    return true;
}

// Receives one typed message and returns receiveMessageInt's result. message is set to a new
// object, owned by the caller, only when one was built and admitted. Null out-pointers are
// replaced by locals. A message without kTyped or kBinary, a decryption failure or a gate
// rejection returns 0, and a rejection also aborts the connection.
int KWSessionDeprecated::receiveObject(NNMessageBase*& message, uint32_t* messageType, uint32_t* subsystem,
                                       kwsHostProtocolHeader* header, int timeout, int* received)
{
    uint32_t localType = 0;
    uint32_t localSubsystem = 0;
    kwsHostProtocolHeader localHeader{};
    int localReceived = 0;
    uint32_t* type = messageType != nullptr ? messageType : &localType;
    uint32_t* sub = subsystem != nullptr ? subsystem : &localSubsystem;
    kwsHostProtocolHeader* hdr = header != nullptr ? header : &localHeader;
    int* got = received != nullptr ? received : &localReceived;
    *got = 1;
    message = nullptr;
    if (!receivableState())
        return 0;
    // The receive buffer is allocated on first use.
    if (pRecvBufMember == nullptr && !ensureBuffer(pRecvBufMember, m_ulRecvDataSize, m_ulRecvDataSize)) {
        processDebug(pEventMember, "** KWSession::receiveObject(...): Failed to allocate memory for %d bytes",
                     static_cast<int>(kOwnMaxData));
        KWSession_DEBUG("Failed to malloc size=%d errno=%d\n", static_cast<int>(kOwnMaxData), errno);
        return 0;
    }

    kwsDatabuf body{};
    int result =
        receiveMessageInt(type, sub, Connecting(ulStateMember) ? kConnectingReceive : 0, &body, hdr, timeout, got);
    // arrived needs both a result of 1 and a non-zero *got; when nothing arrived, the gate below
    // is still consulted with arrived false.
    const bool arrived = result == 1 && *got != 0;
    NNMessageBase* built = nullptr;
    if (arrived) {
        const uint32_t flags = hdr->flags;
        if ((flags & (kTyped | kBinary)) == 0) {
            processDebug(pEventMember,
                         "KWSession::receiveObject(): Expecting a XML message but got XDR message instead. Message "
                         "Type [%lx], Message Id [%lx], Header Flags [%lx]",
                         static_cast<unsigned long>(*type), static_cast<unsigned long>(*sub),
                         static_cast<unsigned long>(flags));
            return 0;
        }
        // An empty body returns at once, with no object and without passing the gate.
        if (hdr->netLen == 0)
            return result;
        const char* data = nullptr;
        if (!DecryptXMLDataAfterRecieve(data, body, *hdr)) {
            processDebug(pEventMember,
                         "** KWSession::receiveObject ():\n        - Could not decrypt the XML string. MessageType "
                         "[%lx]. \n",
                         static_cast<unsigned long>(*type));
            return 0;
        }
        if (!decodeTypedBody(data, body.ulDataLength, *hdr, type, sub, built))
            result = 0;
        shrinkBuffer(pRecvBufMember, m_ulRecvDataSize);
    }

    // With no object, the gate judges the header's type under the name UNKNOWN.
    const std::string name = built != nullptr ? built->getTagName() : std::string("UNKNOWN");
    if (!admitMessage(*type, name.c_str(), GATE_RECEIVE_OBJECT, arrived)) {
        delete built;
        pabortConnection(nullptr);
        return 0;
    }
    message = built;
    return result;
}

// Builds the object from data, length bytes long, and returns false after recording an error. It
// inflates first if the header says so, restores renumbered types, then decodes binary or
// constructs from text. Any block made for this receive is freed on return.
bool KWSessionDeprecated::decodeTypedBody(const char* data, uint32_t length, kwsHostProtocolHeader& header,
                                          uint32_t* type, uint32_t* subsystem, NNMessageBase*& built)
{
    const uint32_t flags = header.flags;
    bool plain = (flags & kScrambled) == 0;
    if ((flags & kXmlZlib) != 0) {
        if (!UncompressXML(data, static_cast<int>(length), header))
            return false;
        plain = false;
        // The inflated block is NUL-terminated, so strlen gives its text length.
        length = static_cast<uint32_t>(strlen(data));
    }
    // Plain bodies are the receive buffer's; the others were made for this receive.
    std::unique_ptr<char, void (*)(void*)> made(plain ? nullptr : const_cast<char*>(data), &free);

    // The types as sent are kept, so a binary body may match either numbering.
    const uint32_t sentType = *type;
    const uint32_t sentSubsystem = *subsystem;
    // Only these families are raised back by 100; example: subsystem 10 becomes 110 and its type
    // rises by 100 << 24.
    if (renumbersForOldNexNet() && (sentSubsystem == 10 || sentSubsystem == 11 || sentSubsystem == 13 ||
                                    sentSubsystem == 14 || sentSubsystem == 16)) {
        *subsystem += kRenumberedSubsystems;
        *type += kRenumberedTypes;
    }
    if ((flags & kBinary) != 0) {
        BinaryBuffer encoded;
        encoded.SetReadBuffer(data, length, true);
        XMLDecoder decoder;
        built = decoder.UnserializeBinary(encoded);
        // The rules judge the header's type: a body of another type would pass them under a type
        // it is not.
        if (built != nullptr && built->getTagID() != *type && built->getTagID() != sentType) {
            delete built;
            built = nullptr;
        }
        if (built == nullptr) {
            setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(),
                         "XML conversion is failed in binary mode");
            return false;
        }
        return true;
    }
    // A peer's text without its NUL is parsed from a terminated copy, so the parser never reads
    // beyond the bytes received.
    std::string copy;
    const char* text = data;
    // Bodies made by this receive already end in a NUL; only the receive buffer's bytes may lack
    // one.
    if (plain && (length == 0 || data[length - 1] != '\0')) {
        copy.assign(data, length);
        text = copy.c_str();
    }
    std::string reason;
    // constructObject is asked to parse unless the header carries kXmlText.
    const bool parse = (flags & kXmlText) == 0;
    if (NNMessageBase::constructObject(*subsystem, *type, text, built, parse, reason) != 0 || built == nullptr) {
        delete built;
        built = nullptr;
        setLastError(KWS_SC_XMLCONVERTFAIL, 0, "sss", "", getObjectNameString(header).c_str(), reason.c_str());
        return false;
    }
    // The received text is stored on the object as its serialized string.
    built->setLastSerializedXMLString(text);
    built->setSerializedXMLString(text, false);
    return true;
}

int KWSessionDeprecated::receiveObject(NNMessageBase*& message, int timeout, int* received)
{
    return receiveObject(message, nullptr, nullptr, nullptr, timeout, received);
}

// Receives either a typed object, handed to object, or an XDR body into data, and returns that
// receive's result; the subsystem is read but discarded.
int KWSessionDeprecated::receiveExpected(bool typed, uint32_t* type, int xdrFlags, kwsDatabuf* data,
                                         kwsHostProtocolHeader* header, int timeout, int* received,
                                         std::unique_ptr<NNMessageBase>& object)
{
    uint32_t subsystem = 0;
    if (typed) {
        NNMessageBase* got = nullptr;
        const int ok = receiveObject(got, type, &subsystem, header, timeout, received);
        object.reset(got);
        return ok;
    }
    return receiveMessageInt(type, &subsystem, xdrFlags, data, header, timeout, received);
}

// True when the state may receive (or is 0) and the main socket is open; otherwise records
// KWS_SC_INVSTATE.
bool KWSessionDeprecated::receivableState()
{
    if (!StateIn(ulStateMember, kReceiveStates)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return false;
    }
    if (iSocketMember.GetDescriptor() == -1) {
        setLastError(KWS_SC_INVSTATE, 0, "ss", "", sRemoteHostnameMember);
        return false;
    }
    return true;
}

// Reads only the next header and reports whether the message is typed or XDR; format stays UNKNOWN
// unless a header arrived. Returns the receive's result.
int KWSessionDeprecated::peekDataFormat(KWS_DATAFORMAT_ENUM& format, int timeout, int* received)
{
    int localReceived = 0;
    int* got = received != nullptr ? received : &localReceived;
    *got = 1;
    format = KWS_DATAFORMAT_UNKNOWN;
    if (!receivableState())
        return 0;
    kwsHostProtocolHeader header{};
    uint32_t type = 0;
    uint32_t subsystem = 0;
    const int result = receiveMessageInt(&type, &subsystem,
                                         Connecting(ulStateMember) ? kPeekHeaderOnlyConnecting : kPeekHeaderOnly,
                                         nullptr, &header, timeout, got);
    if (result == 1 && *got != 0)
        format = (header.flags & kTyped) != 0 ? KWS_DATAFORMAT_TYPED : KWS_DATAFORMAT_XDR;
    return result;
}
