// Typed messages on a session: the encoding and scrambling of a message sent, the decoding,
// descrambling and inflating of a message received, the admission rules on both sides, and the
// zlib form of a message's XML text. The XDR paths frame, encipher, pad and write the payload.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/KwcBucket.h"
#include "crypto/KwcScrambler.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "session/KwNetwork.h"
#include "session/KwnConnectionStats.h"
#include "session/NNZLib.h"
#include "xdrgen/KwSession.h"

namespace {

// Data formats of typed sends.
constexpr int kDataFormatAutomatic = 0;
// With a fixed data format, only this value sends the binary encoding; any other non-zero format
// sends the message's XML text.
constexpr int kDataFormatBinary = 2;
// From this peer version on the binary encoding is sent in format version 2.
constexpr uint32_t kFirstBinaryVersion2Peer = 4099;
// The scrambler's output is at most this much longer than its input.
constexpr size_t kScramblerOverhead = 24;
// The timeout handed to AbortConnection when ValidateXMLMessage refuses a received message.
constexpr int kAbortTimeout = 300;

// The default binary encoder returns the byte count SerializeBinary wrote into buffer;
// SendXMLMessageVia fails the send on a count of zero or less.
int EncodeBinary(NNMessageBase& message, BinaryBuffer& buffer, int version)
{
    return message.SerializeBinary(buffer, version);
}

// The encoder is held atomically so a test can swap it while sends run; each send loads it once
// and calls that one pointer.
std::atomic<CKwNetwork::BinaryEncoder> binaryEncoder{&EncodeBinary};

}  // namespace

// A null encoder restores EncodeBinary, and the previous encoder is returned so the caller can put
// it back later.
CKwNetwork::BinaryEncoder CKwNetwork::SetBinaryEncoderForTest(BinaryEncoder encoder)
{
    return binaryEncoder.exchange(encoder != nullptr ? encoder : &EncodeBinary);
}

// ---- Sending

CJyError CKwNetwork::SendXMLMessage(NNMessageBase& message, unsigned int flags, int timeout, bool& abort)
{
    // Passing the flag's address makes the send blocking: SendXMLMessageVia then admits under
    // ADMIT_XML_SEND and sends through SendXDRMessage, which writes abort.
    return SendXMLMessageVia(message, flags, timeout, &abort);
}

CJyError CKwNetwork::SendXMLMessageAsync(NNMessageBase& message, unsigned int flags, int timeout)
{
    // A null abort pointer marks the send as posted: it is admitted under ADMIT_XML_SEND_ASYNC and
    // goes out through SendXDRMessageAsync.
    return SendXMLMessageVia(message, flags, timeout, nullptr);
}

// Chooses binary or text, checks state and admission under the connection lock, encodes the
// payload, then either leaves it to the send cipher or scrambles it, adds the typed header flags
// and sends; statistics are recorded only after a successful send.
CJyError CKwNetwork::SendXMLMessageVia(NNMessageBase& message, unsigned int flags, int timeout, bool* abort)
{
    const bool posted = abort == nullptr;
    bool binary = false;
    // In automatic mode, a message with no KWS_HDR_XML_TEXT flag and no cached text goes binary; a
    // message that already holds serialized text is sent as that text.
    if (m_xmlDataFormat == kDataFormatAutomatic)
        binary = (flags & KWS_HDR_XML_TEXT) == 0 && !message.isSerialized();
    else
        binary = m_xmlDataFormat == kDataFormatBinary;

    // Tag and name are read before the lock, and are used for admission, traces, error text and
    // statistics.
    const uint32_t tag = message.getTagID();
    const std::string name = message.getTagName();
    // Held to the end, including the XDR send, so AbortConnection, which takes the same lock,
    // cannot close the session between the state check and the write.
    KwCriticalSectionHold connection(m_connLock);
    // Refreshed here so this call, and EncryptXMLDataBeforeSend which it calls, log at the current
    // level.
    m_debugLevel = m_debug.getDebugLevel();

    // Posted sends trace only above level 10; blocking sends trace from level 10 on, adding host,
    // timeout, MAC and IP.
    if (posted && (TracesToNS() || m_debugLevel > 10)) {
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        TraceStep(CJyString::Format("CKwNetwork::Sending Object: {1}, Flags:{2}, Remote Process {3}, Remote Pid "
                                    "{4}, Remote ThreadId {5}, Remote Service Name {6}",
                                    {CJyString(name.c_str()), CJyString(flags), CJyString(m_remoteProcessName.c_str()),
                                     CJyString(m_remoteProcessId), threadId, CJyString(m_remoteServiceName.c_str())})
                      .c_str());
    } else if (!posted && (TracesToNS() || m_debugLevel >= 10)) {
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        TraceMessage(CJyString::Format("CKwNetwork::Sending Object: {1}, Remote Host:{2}, Timeout:{3}, Flags:{4}, "
                                       "Remote Process:{5}, Remote Pid:{6}, Remote ThreadId:{7}, Remote Service "
                                       "Name:{8}, Remote MAC:{9}, Remote IP:{10}",
                                       {CJyString(name.c_str()), CJyString(m_remoteHostName.c_str()),
                                        CJyString(timeout), CJyString(flags), CJyString(m_remoteProcessName.c_str()),
                                        CJyString(m_remoteProcessId), threadId,
                                        CJyString(m_remoteServiceName.c_str()),
                                        CJyString(m_patched->remoteMacAddress.c_str()),
                                        CJyString(m_patched->remoteAddress.c_str())})
                         .c_str());
    }

    // Only AUTHENTICATING and ATTACHED carry data; the check comes after the trace, so a refused
    // send is still traced.
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());

    // Admission comes before encoding, so a refused message costs no serialization.
    CJyError error = AdmitMessage(tag, posted ? ADMIT_XML_SEND_ASYNC : ADMIT_XML_SEND, name.c_str());
    if (error.IsError())
        return error.Push(FXLOC);

    BinaryBuffer encoded;
    char* data = nullptr;
    size_t length = 0;
    if (binary) {
        // A negotiated version of 4098 encodes in version 1; 4099 or later in version 2.
        const int version = m_negotiatedVersion < kFirstBinaryVersion2Peer ? 1 : 2;
        const int written = binaryEncoder.load()(message, encoded, version);
        // An empty typed message would reach the peer as a message that cannot be decoded: the
        // send fails here instead.
        if (written <= 0 && posted) {
            if (m_debugLevel > 0)
                m_debug.DebugLvl(__FUNCTION__, 1, "Failed to (binary) serialize message [%s]", name.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to (binary) serialize message [%s]", name.c_str());
        }
        // Blocking sends log this failure only above level 10 and with other wording, but both
        // kinds of send fail the same way.
        if (written <= 0) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "Failed to serialize the binary message [%s]", name.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to serialize the binary message [%s]", name.c_str());
        }
        // The binary flag selects the receiver's binary decoder and tells EncryptXMLDataBeforeSend
        // to send no trailing NUL.
        flags |= KWS_HDR_BINARY;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Constructed Binary Format message size [%lu]",
                             static_cast<unsigned long>(written));
        // The bytes stay in encoded, which lives until this method returns, so databuf may point
        // at them through the XDR send.
        data = encoded.GetBuffer();
        length = static_cast<size_t>(written);
    } else {
        // The message's cached text is filled only when the message is not yet serialized; a
        // failed serialization leaves the cache empty rather than half written.
        std::string& cached = message.getSerializedXMLStringRef();
        if (!message.isSerialized()) {
            cached.clear();
            if (message.serialize(cached, false) != 0) {
                cached.clear();
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "Could not serialize message [%lu-%s]",
                                               static_cast<unsigned long>(tag), name.c_str());
            }
        }
        // The payload is the message's own text, not a copy; its NUL travels behind it.
        data = &cached[0];
        // The length leaves out the NUL; the text paths below add one byte so that the NUL goes
        // with the text.
        length = cached.size();
    }

    // databuf either points at the payload or owns the scrambled copy that
    // EncryptXMLDataBeforeSend makes.
    kwsDatabuf_v2 databuf;
    if (m_sendCipher != nullptr) {
        // The XDR path enciphers the payload; scrambling it as well would gain nothing.
        databuf.setExternalBuffer(data, static_cast<uint32_t>(binary ? length : length + 1));
    } else {
        // This may add KWS_HDR_SCRAMBLED to flags, which is why flags is passed by reference.
        error = EncryptXMLDataBeforeSend(&databuf, flags, data, length);
        if (error.IsError())
            return error.Push(FXLOC, "Could not encrypt message [%lu-%s]", static_cast<unsigned long>(tag),
                              name.c_str());
    }

    // The typed flag is what lets the receiver accept the body as a typed message; during
    // AUTHENTICATING the message is also marked as sent before attach and as control.
    flags |= KWS_HDR_TYPED;
    if (m_state == AUTHENTICATING)
        flags |= KWS_HDR_TYPED_BEFORE_ATTACH | KWS_HDR_CONTROL;

    if (posted)
        error = SendXDRMessageAsync(tag, &databuf, static_cast<int>(flags), timeout);
    else
        error = SendXDRMessage(tag, &databuf, static_cast<int>(flags), timeout, *abort);
    // A failed send records no statistics.
    if (error.IsError())
        return error.Push(FXLOC);

    if (captureStats.load() && m_stats != nullptr)
        m_stats->AddNewMessage(DATA_FORMAT_XML, tag, name.c_str(), KWN_OP_SEND);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("SendXMLMessage : {1}", CJyString("Success")).c_str());
    return CJyError();
}

// Scrambles when the encryption mode is KWS_HDR_SCRAMBLED or the session is in mode 1; otherwise
// databuf points straight at the payload.
CJyError CKwNetwork::EncryptXMLDataBeforeSend(kwsDatabuf_v2* databuf, unsigned int& flags, char* data, size_t length)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("EncryptXMLDataBeforeSend with flags={1}", CJyString(flags)).c_str());

    // The room is the payload plus the overhead: for 1000 bytes, 1024 are allocated.
    if (m_xmlEncryptionMode == KWS_HDR_SCRAMBLED || m_sessionMode == 1) {
        // A length the scrambler's int sizes cannot carry is as unplaceable as a failed allocation.
        if (length > static_cast<size_t>(INT_MAX) - kScramblerOverhead)
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "%s", "Failed to allocate memory while encrypting XML data");
        // The check above keeps length plus 24 within INT_MAX, so the int casts passed to the
        // scrambler cannot wrap.
        const uint32_t room = static_cast<uint32_t>(length + kScramblerOverhead);
        try {
            KwcScrambler scrambler;
            // The block is owned by databuf, so it is released with databuf rather than here.
            char* block = databuf->getInternalBuffer(room);
            if (block == nullptr)
                return FXErrorUtil::ErrorWin32(FXLOC, 14, "%s", "Failed to allocate memory while encrypting XML data");
            // Zeroed so that any room left past the scrambled output holds no leftover bytes.
            std::memset(block, 0, room);
            // Only length bytes are scrambled, so the text's NUL is not sent;
            // DecryptXMLDataAfterReceive appends one of its own.
            const int written =
                scrambler.scramble(data, static_cast<int>(length), block, static_cast<int>(room), true);
            // The valid length is the scrambler's output count, not the room allocated.
            databuf->setValidLen(static_cast<uint32_t>(written));
            flags |= KWS_HDR_SCRAMBLED;
        } catch (const KwException& exception) {
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failure in encrypting XML data. Error %s",
                                           exception.message != nullptr ? exception.message : "");
        }
    } else {
        // Binary payloads go without a terminator; text goes with its NUL, one byte more.
        const size_t payload = (flags & KWS_HDR_BINARY) != 0 ? length : length + 1;
        databuf->setExternalBuffer(data, static_cast<uint32_t>(payload));
    }

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "EncryptXMLDataBeforeSend done");
    return CJyError();
}

// ---- Receiving

CJyError CKwNetwork::ReceiveXMLMessage(unsigned long* type, NNMessageBase*& msg, kwsHostProtocolHeader* header,
                                       unsigned int flags, int timeout, bool& abort)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Receiving object. Timeout:{1}, flags:{2}", CJyString(timeout),
                                           CJyString(flags))
                             .c_str());
    // Before the connection lock only an early refusal, as the XDR receive's.
    const int state = m_state;
    // The state is read once, so the test and the message report the same value.
    if (state != AUTHENTICATING && state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", state);

    // Without a type pointer the expected type starts at 0; the receive calls may update it, and
    // it is written back to the caller only on full success.
    unsigned long expected = type != nullptr ? *type : 0;
    // Called before m_connLock is taken, so any wait it makes within timeout does not block
    // senders on that lock.
    CJyError error = CheckIfDataAvailable(&expected, static_cast<int>(flags), timeout, abort);
    if (error.IsError())
        return error.Push(FXLOC);

    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    // Checked again under the lock, because the state may have changed during the unlocked wait.
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());

    kwsDatabuf_v2 databuf;
    // A zeroed local header is copied to the caller only on full success, so the caller's header
    // is left alone on failure or on a header-only receive.
    kwsHostProtocolHeader local{};
    // The typed layer reads a raw body itself, as the typed message it holds.
    error = ReceiveXDRMessagePrivate(&expected, &databuf, &local, static_cast<int>(flags) | KWS_RECV_RAW_BODY,
                                     timeout, abort);
    if (error.IsError())
        return error.Push(FXLOC);

    bool headerOnly = false;
    // A header-only result returns success with msg, *type and *header left as they were.
    error = TakeReceivedXMLMessage(__FUNCTION__, expected, databuf, local, msg, headerOnly);
    if (error.IsError())
        return error.Push(FXLOC);
    if (headerOnly)
        return CJyError();

    if (header != nullptr) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Copying the header");
        *header = local;
    }
    if (type != nullptr)
        *type = expected;

    // msg is set here: the header-only and failure cases have already returned.
    if (TracesToNS() || m_debugLevel >= 10) {
        const std::string name = msg->getTagName();
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        TraceMessage(CJyString::Format("CKwNetwork::Received Object: {1}, Remote Host:{2}, Timeout:{3}, Flags:{4}, "
                                       "Remote Process:{5}, Remote Pid:{6}, Remote ThreadId:{7}, Remote Service "
                                       "Name:{8}, Remote MAC:{9}, Remote IP:{10}",
                                       {CJyString(name.c_str()), CJyString(m_remoteHostName.c_str()),
                                        CJyString(timeout), CJyString(flags), CJyString(m_remoteProcessName.c_str()),
                                        CJyString(m_remoteProcessId), threadId,
                                        CJyString(m_remoteServiceName.c_str()),
                                        CJyString(m_patched->remoteMacAddress.c_str()),
                                        CJyString(m_patched->remoteAddress.c_str())})
                         .c_str());
    }
    return CJyError();
}

// Builds a typed message from bytes the caller already holds, with no state check and no wait;
// unlike ReceiveXMLMessage, the caller's own header is handed to ConstructXDRMessage and used
// directly.
CJyError CKwNetwork::ConstructXMLMessage(unsigned long* type, char* data, unsigned long length,
                                         kwsHostProtocolHeader& header, NNMessageBase*& msg)
{
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Constructing object.");

    unsigned long expected = type != nullptr ? *type : 0;
    kwsDatabuf_v2 databuf;
    CJyError error = ConstructXDRMessage(&expected, data, length, header, &databuf, KWS_RECV_RAW_BODY);
    if (error.IsError())
        return error.Push(FXLOC);

    bool headerOnly = false;
    error = TakeReceivedXMLMessage(__FUNCTION__, expected, databuf, header, msg, headerOnly);
    if (error.IsError())
        return error.Push(FXLOC);
    if (headerOnly)
        return CJyError();

    if (TracesToNS() || m_debugLevel >= 10) {
        const std::string name = msg->getTagName();
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        TraceMessage(CJyString::Format("CKwNetwork::Received Object(KwNetworkServer): {1}, Remote Host:{2}, Remote "
                                       "Process {3}, Remote Pid {4}, Remote ThreadId {5}, Remote Service Name {6}",
                                       {CJyString(name.c_str()), CJyString(m_remoteHostName.c_str()),
                                        CJyString(m_remoteProcessName.c_str()), CJyString(m_remoteProcessId),
                                        threadId, CJyString(m_remoteServiceName.c_str())})
                         .c_str());
    }
    return CJyError();
}

// The tail shared by both receive paths: a header-only case, construction, cleanup after a failed
// construction, admission and statistics.
CJyError CKwNetwork::TakeReceivedXMLMessage(const char* function, unsigned long& type, kwsDatabuf_v2& databuf,
                                            kwsHostProtocolHeader& header, NNMessageBase*& msg, bool& headerOnly)
{
    // A net length of zero means the header came without a body.
    headerOnly = header.netLen == 0;
    if (headerOnly) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(function, 11, "%s", "No data expected - only header");
        // The transport's data block is released even when no body is expected.
        LetGoDataBlock(false);
        // Only a typed header may come without its message: an XDR one brings no object at all,
        // and the caller, which asked for one, must not take the receive for a success.
        if ((header.flags & (KWS_HDR_TYPED | KWS_HDR_BINARY)) == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "XML %s Object is expected. But it is empty",
                                           KWN_PRIM_STRING(static_cast<uint32_t>(type)));
        return CJyError();
    }

    // Works on a copy of the caller's pointer, so msg is replaced only on success or, for a typed
    // or raw body, with whatever the failed construction left.
    NNMessageBase* built = msg;
    CJyError error = ConstructXMLMessagePrivate(type, databuf, header, built);
    if (error.IsError()) {
        // The receive decoded the body into databuf exactly when it was neither typed (0x10) nor
        // raw: its heap parts go with it, also when the binary flag alone made this layer try it
        // as a typed message. A raw body was copied, not decoded: its bytes are the peer's.
        if ((header.flags & (KWS_HDR_TYPED | KWS_HDR_RAW)) == 0)
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &databuf);
        else
            msg = built;
        return error.Push(FXLOC);
    }
    msg = built;
    // Admission judges the header's type; on the binary path ConstructXMLMessagePrivate has
    // already checked that the body names the same type.
    error = ValidateXMLMessage(type, msg);
    if (error.IsError())
        return error.Push(FXLOC);

    // Statistics count only messages that were both built and admitted.
    if (captureStats.load() && m_stats != nullptr)
        m_stats->AddNewMessage(DATA_FORMAT_XML, type, msg->getTagName().c_str(), KWN_OP_RECEIVE);
    return CJyError();
}

// Takes the body from the transport's data block, descrambles and inflates it as the header flags
// say, then decodes it as binary or builds it from text; the data block is released once the
// message is built.
CJyError CKwNetwork::ConstructXMLMessagePrivate(unsigned long& type, kwsDatabuf_v2& databuf,
                                                kwsHostProtocolHeader& header, NNMessageBase*& msg)
{
    const uint32_t flags = header.flags;
    if ((flags & (KWS_HDR_TYPED | KWS_HDR_BINARY)) == 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11,
                             "Expecting a XML message but got XDR message instead. Message Type [%lx], Message Id "
                             "[%lx], Header Flags [%lx]",
                             static_cast<unsigned long>(header.messageType),
                             static_cast<unsigned long>(header.subsystem), static_cast<unsigned long>(flags));
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Expecting a XML message but got XDR message instead");
    }

    // The payload as received: never more than the header announced.
    uint32_t received = m_backendTransport.data.validLength;
    // If the transport holds 120 valid bytes but the header announces 100, only 100 are read.
    if (received > header.netLen)
        received = header.netLen;
    BinaryBuffer buffer;
    // The descrambled and the inflated payloads end in a NUL of their own.
    bool terminated = true;
    // A scrambled body is descrambled from the transport block into a NUL-terminated copy, so
    // terminated stays true.
    if ((flags & KWS_HDR_SCRAMBLED) != 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Decrypting the xml");
        CJyError error = DecryptXMLDataAfterReceive(&buffer, &databuf);
        if (error.IsError())
            return error.Push(FXLOC);
    } else {
        // An unscrambled body is read from the transport block in place; terminated becomes false
        // because the peer's bytes may lack a NUL.
        buffer.SetReadBuffer(received != 0 ? m_backendTransport.data.block : nullptr, received, true);
        terminated = false;
    }

    std::string inflated;
    // The bytes are copied into a string, inflated in place, and the buffer is pointed at the
    // result; a std::string keeps a NUL after its data.
    if ((flags & KWS_HDR_TYPED_ZLIB) != 0) {
        if (buffer.GetLength() != 0)
            inflated.assign(buffer.GetBuffer(), buffer.GetLength());
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Uncompressing the xml");
        CJyError error = UncompressXML(inflated);
        // The buffer is pointed at the string before the error check; after a failure the string
        // has been cleared, so the buffer is empty.
        buffer.SetReadBuffer(&inflated[0], static_cast<unsigned>(inflated.size()), true);
        terminated = true;
        if (error.IsError())
            return error.Push(FXLOC);
    }

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Constructing the XML Object");

    if ((flags & KWS_HDR_BINARY) != 0) {
        XMLDecoder decoder;
        NNMessageBase* decoded = decoder.UnserializeBinary(buffer);
        if (decoded == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Error constructing XML object in binary mode");
        // The admission rules judge the header's type: a body of another type would pass them
        // under a type it is not.
        const uint32_t named = decoded->getTagID();
        // If the header names type 0x20 but the encoding holds 0x21, the decoded object is deleted
        // and the receive fails.
        if (named != static_cast<uint32_t>(type)) {
            delete decoded;
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Error constructing XML object in binary mode: the encoding holds message "
                                           "0x%lx, the header names 0x%lx",
                                           static_cast<unsigned long>(named), static_cast<unsigned long>(type));
        }
        msg = decoded;
    } else {
        // A peer's text without its NUL is parsed from a terminated copy, so the parser never
        // reads beyond the bytes received.
        std::string copy;
        const char* text = buffer.GetBuffer();
        const unsigned textLength = buffer.GetLength();
        // A 5-byte body with no final NUL is parsed from a copy; one ending in a NUL is parsed in
        // place; an empty one is parsed as an empty copy.
        if (!terminated && (textLength == 0 || text[textLength - 1] != '\0')) {
            if (textLength != 0)
                copy.assign(text, textLength);
            text = copy.c_str();
        } else if (text == nullptr) {
            text = "";
        }
        // With KWS_HDR_XML_TEXT set, constructObject is asked not to parse the text.
        const bool parse = (flags & KWS_HDR_XML_TEXT) == 0;
        std::string reason;
        if (NNMessageBase::constructObject(header.subsystem, type, text, msg, parse, reason) != 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error constructing XML object [%s]", reason.c_str());
        // The received text is kept as the message's serialized text, so sending the message on
        // unchanged reuses it instead of serializing it again.
        msg->setLastSerializedXMLString(text);
        msg->setSerializedXMLString(text, false);
    }

    // Released only once the buffer and text, which may point into the block, are no longer read.
    LetGoDataBlock(false);
    return CJyError();
}

// Descrambles every valid byte of the transport block into a new malloc'd, NUL-terminated block
// that out then reads from.
CJyError CKwNetwork::DecryptXMLDataAfterReceive(BinaryBuffer* out, kwsDatabuf_v2*)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "DecryptXMLDataAfterReceive");

    const int length = static_cast<int>(m_backendTransport.data.validLength);
    KwcBucket plain;
    try {
        const KwcBucket scrambled(length != 0 ? m_backendTransport.data.block : nullptr, length);
        KwcScrambler scrambler;
        plain = scrambler.descramble(scrambled);
    } catch (const KwException& exception) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failure in decrypting XML data, error=%s",
                                       exception.message != nullptr ? exception.message : "");
    }

    const size_t size = static_cast<size_t>(plain.size());
    char* block = static_cast<char*>(std::malloc(size + 1));
    if (block == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failure in allocating memory, size=%lu",
                                       static_cast<unsigned long>(size));
    if (size != 0)
        std::memcpy(block, plain.data(), size);
    block[size] = '\0';
    out->SetReadBuffer(block, static_cast<unsigned>(size), false);

    // After one scrambled message arrives, this session scrambles its own sends as well (see
    // EncryptXMLDataBeforeSend).
    m_xmlEncryptionMode = KWS_HDR_SCRAMBLED;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "DecryptXMLDataAfterReceive done");
    return CJyError();
}

// Admits a received message; a refusal aborts the connection, deletes the message and nulls the
// caller's pointer.
CJyError CKwNetwork::ValidateXMLMessage(unsigned long type, NNMessageBase*& msg)
{
    // A null message is named from its type so the admission check still has a name.
    const std::string name =
        msg != nullptr ? msg->getTagName() : std::string(KWS_PRIM_STRING(static_cast<uint32_t>(type)));
    CJyError refused = AdmitMessage(static_cast<uint32_t>(type), ADMIT_XML_RECEIVE, name.c_str());
    if (!refused.IsError())
        return CJyError();
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    bool localAbort = false;
    (void)AbortConnection(status, kAbortTimeout, localAbort);
    delete msg;
    msg = nullptr;
    return refused.Push(FXLOC);
}

// ---- Compression of typed payloads

CJyError CKwNetwork::UncompressXML(std::string& text)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "UncompressXML");
    // Inflates into a separate string and swaps it in only on success; on failure text is cleared,
    // so no half-inflated text remains.
    std::string inflated;
    const int result = NNZLib::uncompress(text, inflated);
    if (result != 0) {
        text.clear();
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Uncompress failed with error code %d", result);
    }
    text.swap(inflated);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "UncompressXML done");
    return CJyError();
}

void CKwNetwork::CompressXML(NNMessageBase& msg)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "CompressXML");
    // The text is copied before the cache is cleared, because the cache is where the compressed
    // bytes are written.
    const std::string text = msg.getSerializedXMLString(false);
    std::string& cached = msg.getSerializedXMLStringRef();
    cached.clear();
    (void)NNZLib::compress(text, cached);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "CompressXML done");
}
