// The 24-byte wire header in front of every message body: its encoding, its decoding with the
// version check of an incoming message, and the subsystem field.
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

namespace {

// The header size in both forms: the XDR bytes and the decoded host structure.
constexpr int kHeaderBytes = 24;

}  // namespace

// The protocol versions PeekHeader accepts. Any other version is refused unless the message is a
// connection request or response during authentication.
bool KwnIsKnownProtocolVersion(uint32_t version)
{
    return (version >= 3 && version <= 14) || version == 261 || version == 262 || version == 264 ||
           (version >= 4097 && version <= 4099);
}

// Encodes the host header into out. ConvertXdr is given 24 as the XDR length, so out needs room
// for at least 24 bytes.
CJyError CKwNetwork::XDRSerialize_Hdr(kwsHostProtocolHeader& header, char* out)
{
    int xdrLen = kHeaderBytes;
    int hostLen = kHeaderBytes;
    int error = 0;
    if (!ConvertXdr(KWN_XDR_ENCODE, KWS_PM_HEADER, out, reinterpret_cast<char*>(&header), &xdrLen, &hostLen, error))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to serialize header to XDR buffer. Error %d", error);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XDRSerialize_Hdr Done");
    return CJyError();
}

CJyError CKwNetwork::XDRUnSerialize_Hdr(const char* in, kwsHostProtocolHeader& header)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XDRUnSerialize_Hdr starting");
    int xdrLen = kHeaderBytes;
    int hostLen = kHeaderBytes;
    int error = 0;
    // A decode only reads the XDR bytes.
    if (!ConvertXdr(KWN_XDR_DECODE, KWS_PM_HEADER, const_cast<char*>(in), reinterpret_cast<char*>(&header), &xdrLen,
                    &hostLen, error))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to unserialize header from XDR buffer. Error %d", error);
    // A decode that reports success but fills other than exactly 24 host bytes is still refused.
    if (hostLen != kHeaderBytes)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Size error while coverting from XDR buffer. Req size=%lu, Actual size=%d",
                                       static_cast<unsigned long>(kHeaderBytes), hostLen);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XDRUnSerialize_Hdr Done");
    return CJyError();
}

CJyError CKwNetwork::PeekHeader(DataFormatType_e& format, kwsHostProtocolHeader& header, const char* bytes,
                                uint32_t length)
{
    format = DATA_FORMAT_UNKNOWN;
    // A null pointer and a zero length are refused before the size check, with their own message.
    if (bytes == nullptr || length == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Data is empty to peek header");
    if (length < static_cast<uint32_t>(kHeaderBytes))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Data too short to peek header: %lu of %d bytes",
                                       static_cast<unsigned long>(length), kHeaderBytes);
    // Only the first 24 bytes are decoded, from a local copy; the bytes after them are the body
    // and are left untouched.
    char copy[kHeaderBytes];
    std::memcpy(copy, bytes, sizeof copy);
    CJyError error = XDRUnSerialize_Hdr(copy, header);
    if (error.IsError()) {
        error.Push(FXLOC, "Failed to decode message header from client (%s)", GetConnectionStr().c_str());
        return error;
    }
    // A connection request or response while the state is AUTHENTICATING passes whatever version
    // it carries. Every other message needs a version from KwnIsKnownProtocolVersion.
    const bool connectionExchange =
        (header.messageType == KWS_PM_CONNECTION_REQ || header.messageType == KWS_PM_CONNECTION_RSP) &&
        m_state == AUTHENTICATING;
    if (!KwnIsKnownProtocolVersion(header.pversion) && !connectionExchange)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad version (%lu) in a non-connection msg from client (%s)",
                                       static_cast<unsigned long>(header.pversion), GetConnectionStr().c_str());
    // The typed flag decides the body format: set gives XML, clear gives XDR.
    format = (header.flags & KWS_HDR_TYPED) != 0 ? DATA_FORMAT_XML : DATA_FORMAT_XDR;
    return CJyError();
}

// Converts between two layouts of the subsystem. The first and third branches undo each other:
// 0x90000000 (bit 17 clear) becomes (0x90 << 18) | 0x20000 = 0x2420000, and 0x2420000 (bit 17 set,
// not above 0x01FFFFFF) becomes (0x2420000 >> 18) << 24 = 0x90000000.
uint32_t CKwNetwork::XdrSubsystem(uint32_t type)
{
    const uint32_t bit17 = 0x20000u;
    if ((type & bit17) != 0) {
        if (type <= 0x01FFFFFFu)
            return (type >> 18) << 24;
        // A large value with bit 17 keeps everything above bit 17 and clears the low 17 bits. For
        // example, 0x05020000 maps to itself.
        return (type & ~0x3FFFFu) | bit17;
    }
    // Below 0x80000000 with bit 17 clear, only the top byte is kept: 0x05000123 gives 0x05000000.
    if (type < 0x80000000u)
        return type & 0xFF000000u;
    return ((type >> 24) << 18) | bit17;
}

// Precedence: a typed header uses its top byte moved down (0x05000000 gives 5). Otherwise a
// nonzero override is used, and only then XdrSubsystem.
uint32_t CKwNetwork::HeaderSubsystem(uint32_t type, uint32_t flags) const
{
    if ((flags & KWS_HDR_TYPED) != 0)
        return type >> 24;
    if (m_subsystemOverride != 0)
        return m_subsystemOverride;
    return XdrSubsystem(type);
}
