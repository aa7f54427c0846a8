// The session's way to every message family: conversion of bodies between host structures and
// XDR, their debug printing, the transport buffers borrowed from the back-end, the release of
// decoded bodies and the byte order of the daemon message.
#include <arpa/inet.h>

#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnFamilyRouter.h"
#include "xdrgen/KwSession.h"

namespace {

// Messages of this family need no conversion: their bytes are the body.
constexpr uint32_t kNoConversionFamily = 0x2A000000u;
// Room handed to the free pass: it reads nothing, but the stream wants a size.
constexpr int kFreeStreamRoom = 65512;
constexpr uint32_t kHeaderBytes = 24;

}  // namespace

uint32_t KwnFamilyStructureSize(uint32_t type)
{
    // A decode with no room learns the size of the structure and reads nothing; a type without
    // a codec leaves the size alone and is not processed.
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_DECODE);
    alignas(8) char none[8] = {};
    uint32_t size = 0;
    int processed = 0;
    int result = 1;
    if (!KwnFamilyConvert(type & ~KWN_FAMILY_LOW_BITS, &xdrs, type, none, &size, &processed, &result))
        return 0;
    return result == 0 && processed == 0 ? size : 0;
}

bool CKwNetwork::ConvertXdr(KwNetworkXdrOp_e op, uint32_t type, char* xdr, char* host, int* xdrLen, int* hostLen,
                            int& error)
{
    int result = 1;
    int processed = 0;
    uint32_t hostSize = static_cast<uint32_t>(*hostLen);
    const uint32_t family = type & ~KWN_FAMILY_LOW_BITS;
    // An encode counts before it writes, so that a block too small is found without a partial
    // write and the caller learns the exact size to grow it to.
    bool sizing = op == KWN_XDR_ENCODE;
    XDR xdrs;

    for (;;) {
        processed = 0;
        if (sizing) {
            orv_xdr_sizing_create(&xdrs, xdr);
        } else {
            const xdr_op direction = op == KWN_XDR_ENCODE ? XDR_ENCODE : op == KWN_XDR_DECODE ? XDR_DECODE : XDR_FREE;
            orv_xdrmem_create(&xdrs, xdr, static_cast<u_int>(*xdrLen > 0 ? *xdrLen : 0), direction);
        }
        if (family == kNoConversionFamily) {
            result = 1;
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Receieved request for LN GLR. No handling required");
        } else if (!KwnFamilyConvert(family, &xdrs, type, host, &hostSize, &processed, &result)) {
            m_debug.Error(__FUNCTION__, "Failed to convert XDR message. Subsystem (%lu) not found. MsgType: %lu",
                          static_cast<unsigned long>(family), static_cast<unsigned long>(type));
            return false;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "MsgType: %lu, Result:%d, msgProcessed:%d, hostLen:%d netLen:%d",
                             static_cast<unsigned long>(type), result, processed, static_cast<int>(hostSize), *xdrLen);

        if (result != 0 && processed == 1 && op != KWN_XDR_FREE) {
            (void)DebugXdr(type, host, &CKwNetwork::xdrDebugCallback);
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "MsgType:%lu, Result:%d, msgProcessed:%d, hostLen:%d netLen:%d",
                                 static_cast<unsigned long>(type), result, processed, static_cast<int>(hostSize),
                                 *xdrLen);
        }
        if (result != 0 && processed == 0)
            return PassThroughXdr(op, xdr, host, xdrLen, hostLen, error);

        if (!sizing)
            break;
        const size_t needed = orv_xdr_sizing_count(&xdrs);
        if (*xdrLen >= 0 && static_cast<size_t>(*xdrLen) >= needed) {
            sizing = false;
            continue;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Need %d bytes rather than %d to serialize this message",
                             static_cast<int>(needed), *xdrLen);
        *xdrLen = static_cast<int>(needed);
        error = KWN_XDR_ERR_NO_SPACE;
        return false;
    }

    if (result == 0 && processed == 1) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Returning XDR error during processing.");
        error = KWN_XDR_ERR_CODEC;
        return false;
    }
    if (result == 0) {
        // An abort notice that does not fit is dropped rather than failing the receive that
        // is already ending the session.
        if (type == KWS_PM_PABORT_REQ)
            return true;
        if (op == KWN_XDR_DECODE)
            *hostLen = static_cast<int>(hostSize);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Returning no space error.");
        error = KWN_XDR_ERR_NO_SPACE;
        return false;
    }
    if (op == KWN_XDR_ENCODE)
        *xdrLen = static_cast<int>(xdr_getpos(&xdrs));
    else if (op == KWN_XDR_DECODE)
        *hostLen = static_cast<int>(hostSize);
    return true;
}

bool CKwNetwork::PassThroughXdr(KwNetworkXdrOp_e op, const char* xdr, char* host, int* xdrLen, int* hostLen,
                                int& error)
{
    if (op == KWN_XDR_FREE)
        return true;
    if (op == KWN_XDR_ENCODE) {
        const uint32_t length = *hostLen > 0 ? static_cast<uint32_t>(*hostLen) : 0;
        if (length > m_backendTransport.data.capacity)
            (void)AllocateNetworkProtocolStruct(length, KWN_OP_SEND);
        // Copying into a block that could not be grown would write past its end.
        if (length > m_backendTransport.data.capacity || (length > 0 && m_backendTransport.data.block == nullptr)) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "No room for %u bytes of the message body in the transport block",
                                 static_cast<unsigned>(length));
            *xdrLen = static_cast<int>(length);
            error = KWN_XDR_ERR_NO_SPACE;
            return false;
        }
        if (length > 0) {
            if (host == nullptr) {
                error = KWN_XDR_ERR_CODEC;
                return false;
            }
            std::memmove(m_backendTransport.data.block, host, length);
        }
        *xdrLen = static_cast<int>(length);
        return true;
    }
    const int length = *xdrLen > 0 ? *xdrLen : 0;
    if (*hostLen >= length) {
        if (length > 0) {
            if (host == nullptr || xdr == nullptr) {
                error = KWN_XDR_ERR_CODEC;
                return false;
            }
            std::memcpy(host, xdr, static_cast<size_t>(length));
        }
        *hostLen = length;
        return true;
    }
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Host length is less than netlength.");
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Returning no space error.");
    }
    *hostLen = length;
    error = KWN_XDR_ERR_NO_SPACE;
    return false;
}

bool CKwNetwork::DebugXdr(uint32_t type, const char* host, orv_xdr_out_t out)
{
    if (!m_xdrDebug)
        return true;
    const uint32_t family = type & ~KWN_FAMILY_LOW_BITS;
    int result = 0;
    if (!KwnFamilyDebug(family, type, host, out, &result)) {
        m_debug.Error(__FUNCTION__, "Failed to debug XDR message. Subsystem (%lu) not found. MsgType: %lu",
                      static_cast<unsigned long>(family), static_cast<unsigned long>(type));
        return false;
    }
    return result != 0;
}

void CKwNetwork::xdrDebugCallback(const char* line)
{
    EvDebug debug;
    debug.Debug("xdrDebugCallback", "%s", line);
}

CJyError CKwNetwork::AllocateNetworkProtocolStruct(uint32_t size, Operation_e op)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Allocating Bytes={1}", CJyString(size)).c_str());
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    CJyError error = m_backend->AllocateNetworkProtocolStruct(size, m_backendTransport, op);
    if (error.IsError()) {
        error.Push(FXLOC);
        return error;
    }
    if (m_backendTransport.header.block == nullptr || m_backendTransport.header.capacity < kHeaderBytes)
        return FXErrorUtil::ErrorWin32(
            FXLOC, 774, "No sufficient memory to get the header. Size required:[%d], Size allocated:[%lu]",
            static_cast<int>(kHeaderBytes),
            static_cast<unsigned long>(m_backendTransport.header.block == nullptr ? 0 : m_backendTransport.header.capacity));
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Allocation done");
    return CJyError();
}

CJyError CKwNetwork::ReleaseNetworkProtocolStruct()
{
    if (m_backend == nullptr)
        return CJyError();
    CJyError error = m_backend->ReleaseNetworkProtocolStruct(m_backendTransport);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError CKwNetwork::FreeReceivedMessage(uint32_t type, kwsDatabuf_v2* body)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Freeing message of type {1}. Ptr: {2}", CJyString(type),
                                           CJyString(body != nullptr ? "Valid" : "NULL"))
                             .c_str());
    // A buffer that holds no body has nothing a decode could have allocated, and neither has one
    // smaller than the type's structure: a decode sets the valid length to at least that size.
    // What such a buffer holds (a body that came with no XDR decode, or none) is not walked.
    if (body == nullptr || type == 0 || body->getDataBuffer() == nullptr ||
        body->getValidLen() < KwnFamilyStructureSize(type))
        return CJyError();
    int xdrLen = kFreeStreamRoom;
    int hostLen = static_cast<int>(body->getValidLen());
    int error = 0;
    if (!ConvertXdr(KWN_XDR_FREE, type, nullptr, body->getDataBuffer(), &xdrLen, &hostLen, error))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "XDR free failed");
    return CJyError();
}

CJyError CKwNetwork::FreeReceivedMessageStatic(uint32_t type, kwsDatabuf_v2* body)
{
    static CKwNetwork session;
    // The shared session's debug level is refreshed by every call: one caller at a time.
    KwCriticalSectionHold hold(session.m_connLock);
    return session.FreeReceivedMessage(type, body);
}

void kwdConvertHostToNet(kwdApplMsgType& message)
{
    for (uint32_t& word : message.words)
        word = htonl(word);
}
