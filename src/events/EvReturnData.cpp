/*
 * Collects the result items of a job in a send buffer and ships them as data messages between a
 * begin record and an end record. begin sets the job id and return kind, and depending on its mode
 * sends the begin record at once, never, or (mode 2) at the first flush. The add variants append
 * items and flush when room runs out, optionally only up to the last check point. Every send
 * passes through sendByRoute, and the end functions flush, send the end record once and may close
 * the shared connection.
 */
#include "events/EvReturnData.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/KWPI_Focus.h"
#include "config/KWPI_Kwd.h"
#include "events/EvEvent.h"
#include "events/KwTime.h"
#include "xdrgen/KwSession.h"

// Shared by every instance: until InitKWSessionCallback sets it, each send routed through a
// session fails with an error log.
KWSessionCallback EvReturnData::sessionCallback = nullptr;

namespace {

// The room for items is twice the capacity less this, so that the data header fits.
const long kRoomReserve = 63552;
// Pieces of addBigItem and chunks of a restore item's text, by the same rule.
const long kBigItemReserve = 63561;
// The room for items, the pieces of addBigItem and the restore chunks all follow twice the
// capacity less their reserve.
const long kRestoreChunkReserve = 63616;
// Fixed areas in which items are built.
const unsigned long kItemArea = 65536;
// Room for a progress text; setJobProgress copies at most one byte less than this.
const unsigned long kProgressText = 1024;
// Restore items of XML results.
const unsigned long kXmlChunk = 4103;

// Item types.
const unsigned long kItemRestore = 2001;
// Each item in the send buffer carries one of these types in the first word of its 8-byte head.
const unsigned long kItemBackup = 2005;
const unsigned long kItemProgress = 2036;
const unsigned long kItemError = 2037;
const unsigned long kItemResponse = 2051;
const unsigned long kItemCheckPoint = 2052;
const unsigned long kItemPrediction = 2104;
const unsigned long kItemPredictionSize = 2105;
const unsigned long kItemJobId = 2180;
const unsigned long kItemXml = 9002;
const unsigned long kItemDb = 13151;
const unsigned long kItemDbInfo = 13152;
const unsigned long kItemComplete = 15448;
const unsigned long kItemMessage = 15918;
const unsigned long kItemRestore80 = 22001;
const unsigned long kItemRestore90 = 22002;

// Return kinds of single messages.
const unsigned long kKindProgress = 1017;
// sendSingle swaps these into the return kind while it sends one item; the begin record, and every
// data or end record built meanwhile, carries the kind in use.
const unsigned long kKindError = 1018;
const unsigned long kKindResponse = 1024;
const unsigned long kKindJobId = 1040;
const unsigned long kKindNoJobId = 1094;
const unsigned long kKindXml = 9001;

// The session message that carries an event-library record, and its family.
const unsigned long kSessionFamily = 0x09000000;

uint32_t padded(unsigned long length)
{
    // Rounds up to a multiple of 8: 13 gives 16, 16 stays 16 and 0 stays 0. Every item size in
    // both buffers is kept this way.
    return static_cast<uint32_t>((length + 7) & ~7UL);
}

void putWord(unsigned char* at, uint32_t value)
{
    // memcpy lets the word go to any byte offset without an alignment requirement; the bytes are
    // in host order.
    memcpy(at, &value, sizeof value);
}

void putLong(unsigned char* at, long long value)
{
    // The low word goes first and the high word after it, matching the job id words of the begin
    // and data records.
    const uint64_t v = static_cast<uint64_t>(value);
    putWord(at, static_cast<uint32_t>(v));
    putWord(at + 4, static_cast<uint32_t>(v >> 32));
}

// A text's length, at most limit.
unsigned long boundedLength(const char* text, unsigned long limit)
{
    // memchr reads no further than limit bytes, so a text without a terminator within them counts
    // as exactly limit bytes long.
    const void* end = memchr(text, '\0', limit);
    return end == nullptr ? limit : static_cast<unsigned long>(static_cast<const char*>(end) - text);
}

// Restores the return kind it saved when it goes.
class KindSwap {
public:
    // sendSingle relies on the destructor to put the saved kind back once the single item has gone
    // out.
    KindSwap(uint32_t& kind, uint32_t temporary) : m_kind(kind), m_saved(kind) { m_kind = temporary; }
    ~KindSwap() { m_kind = m_saved; }
    KindSwap(const KindSwap&) = delete;
    KindSwap& operator=(const KindSwap&) = delete;

private:
    uint32_t& m_kind;
    uint32_t m_saved;
};

// The 28-byte head of a restore item: a, b, the 64-bit size, c, d, e.
void putRestoreHeader(unsigned char* at, unsigned long a, unsigned long b, long long size, unsigned long c,
                      unsigned long d, unsigned long e)
{
    // Offsets 0, 4, 8 (the 64-bit size over two words), 16, 20 and 24 give the 28 bytes that every
    // restore item and chunk starts with.
    putWord(at, static_cast<uint32_t>(a));
    putWord(at + 4, static_cast<uint32_t>(b));
    putLong(at + 8, size);
    putWord(at + 16, static_cast<uint32_t>(c));
    putWord(at + 20, static_cast<uint32_t>(d));
    putWord(at + 24, static_cast<uint32_t>(e));
}

}  // namespace

// ---- Construction and set-up.

void EvReturnData::initState()
{
    // Every constructor starts here. When calloc fails, m_sendBuffer stays null; the add paths
    // then discard their items and flushes return at once.
    checkPointsOn = 0;
    m_capacity = kBufferSize;
    m_sendBuffer = static_cast<unsigned char*>(calloc(1, kBufferSize));
    jobDataBuffer = nullptr;
    m_jobUsedLength = 0;
    m_jobCapacity = 0;
    m_jobItemCount = 0;
    m_usedLength = 0;
    m_itemCount = 0;
    m_totalItems = 0;
    m_jobIdLow = 0;
    m_jobIdHigh = 0;
    m_returnKind = 0;
    m_beginMode = 0;
    m_beginSent = false;
    m_ended = false;
    m_errorFlag = 0;
    m_session = nullptr;
    m_userId = 0;
    m_checkPointLength = 0;
    m_checkPointItems = 0;
}

// No debug file instance is given, so the socket base class starts without one.
EvReturnData::EvReturnData() : EvSocket(static_cast<EvDebugFileInstance*>(nullptr))
{
    initState();
}

EvReturnData::EvReturnData(CKwNetwork* session) : EvSocket(static_cast<EvDebugFileInstance*>(nullptr))
{
    initState();
    m_session = session;
}

EvReturnData::EvReturnData(const EvDebug& log) : EvSocket(log)
{
    initState();
}

// Mode 2 only records the job id, kind and socket; the begin record waits until the first flush
// calls begin again.
EvReturnData::EvReturnData(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode,
                           CKwNetwork* session)
    : EvSocket(static_cast<EvDebugFileInstance*>(nullptr))
{
    initState();
    m_session = session;
    if (beginMode == 2)
        beginJustInit(returnKind, jobId, socket, beginMode);
    else
        begin(returnKind, jobId, socket, beginMode);
}

EvReturnData::EvReturnData(unsigned long returnKind, long long jobId, const CJySocket* socket, bool immediate,
                           CKwNetwork* session)
    : EvSocket(static_cast<EvDebugFileInstance*>(nullptr))
{
    initState();
    m_session = session;
    begin(returnKind, jobId, socket, immediate);
}

// Job items that dumpBufferForJob never sent are freed unsent here; the warning is logged so the
// loss can be seen.
EvReturnData::~EvReturnData()
{
    if (jobDataBuffer != nullptr)
        Debug("EvReturnData::~EvReturnData", "Warning: destructor called with jobDataBuffer still containing data");
    free(jobDataBuffer);
    free(m_sendBuffer);
}

long long EvReturnData::jobId() const
{
    // The two stored halves join again: a high word of 1 and a low word of 2 give 0x100000002.
    return static_cast<long long>((static_cast<uint64_t>(m_jobIdHigh) << 32) | m_jobIdLow);
}

int64_t EvReturnData::now()
{
    return static_cast<int64_t>(time(nullptr));
}

const CJySocket* EvReturnData::openSendSocket() const
{
    // Hands out the stored copy of the socket, or null when that copy holds no descriptor.
    return m_sendSocket.GetDescriptor() != -1 ? &m_sendSocket : nullptr;
}

void EvReturnData::setSendSocket(const CJySocket* socket)
{
    // The socket is copied, so the caller's object need not outlive this one; a null socket stores
    // a default-made one.
    m_sendSocket = socket != nullptr ? *socket : CJySocket();
}

void EvReturnData::setUserId(unsigned int userId)
{
    m_userId = userId;
}

void EvReturnData::InitKWSessionCallback(KWSessionCallback callback)
{
    sessionCallback = callback;
}

void EvReturnData::begin(unsigned long returnKind, long long jobId, const CJySocket* socket, bool immediate)
{
    begin(returnKind, jobId, socket, immediate ? 1 : 0);
}

// Mode 0 resets the buffer state and records the ids but sends nothing. Mode 1 does the same and
// sends the begin record. Mode 2 keeps the buffer and counters untouched and only sends the begin
// record, which is how a deferred begin is completed.
void EvReturnData::begin(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode)
{
    setSendSocket(socket);
    m_ended = false;
    if (beginMode != 2) {
        m_capacity = kBufferSize;
        m_usedLength = 0;
        m_itemCount = 0;
        m_totalItems = 0;
        m_errorFlag = 0;
        m_beginSent = false;
        m_jobIdLow = static_cast<uint32_t>(static_cast<uint64_t>(jobId));
        m_jobIdHigh = static_cast<uint32_t>(static_cast<uint64_t>(jobId) >> 32);
        m_returnKind = static_cast<uint32_t>(returnKind);
        m_beginMode = static_cast<uint32_t>(beginMode);
        if (beginMode == 0)
            return;
    }
    sendBeginRecord(socket);
}

// The begin record is 12 bytes: the low and high job id words, then the return kind.
void EvReturnData::sendBeginRecord(const CJySocket* socket)
{
    unsigned char record[12];
    putWord(record, m_jobIdLow);
    putWord(record + 4, m_jobIdHigh);
    putWord(record + 8, m_returnKind);
    // A session takes precedence over any socket. m_beginSent records whether the record actually
    // left, which decides later whether a deferred begin is retried and whether an end record is
    // due.
    if (m_session != nullptr) {
        m_beginSent = SendThroughKwsession(kBeginType, record, sizeof record);
        return;
    }
    if (socket == nullptr) {
        m_beginSent = sendByRoute("EvReturnData::begin", kBeginType, record, sizeof record, SendKind::WithTimeout,
                                  nullptr) == SendResult::Sent;
        return;
    }
    // A caller's socket without a descriptor sends nothing and leaves m_beginSent as it was.
    if (socket->GetDescriptor() == -1)
        return;
    // As in sendByRoute, a caller's own socket receives only the 32-bit job id, so the high word
    // is zeroed.
    putWord(record + 4, 0);
    sendMessage(*socket, static_cast<int>(kBeginType), record, sizeof record);
    m_beginSent = true;
}

void EvReturnData::beginJustInit(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode)
{
    // Any mode other than 2 is ignored here; begin handles the other modes.
    if (beginMode != 2)
        return;
    m_jobIdLow = static_cast<uint32_t>(static_cast<uint64_t>(jobId));
    m_jobIdHigh = static_cast<uint32_t>(static_cast<uint64_t>(jobId) >> 32);
    m_returnKind = static_cast<uint32_t>(returnKind);
    m_beginMode = 2;
    m_capacity = kBufferSize;
    m_usedLength = 0;
    m_itemCount = 0;
    m_totalItems = 0;
    m_errorFlag = 0;
    setSendSocket(socket);
    m_ended = false;
    m_beginSent = false;
}

// ---- Routes.

EvReturnData::SendResult EvReturnData::sendByRoute(const char* function, unsigned long messageType,
                                                   unsigned char* data, unsigned long length, SendKind kind,
                                                   CJySocket* socket)
{
    // The routes are tried in this order: the explicit socket, the session, this object's socket,
    // and finally the event library's shared connection. Only the last of these can report
    // NoConnection.
    const bool withTimeout = kind == SendKind::WithTimeout;
    if (socket != nullptr && socket->GetDescriptor() != -1) {
        const bool ok = withTimeout ? sendMessage(*socket, static_cast<int>(messageType), data, length)
                                    : sendWithoutSelect(*socket, static_cast<int>(messageType), data, length);
        return ok ? SendResult::Sent : SendResult::Failed;
    }
    if (m_session != nullptr)
        return SendThroughKwsession(messageType, data, static_cast<unsigned>(length)) ? SendResult::Sent
                                                                                       : SendResult::Failed;
    // This writes into the caller's data, so the record passed in holds a zero high job id word
    // after the call.
    if (m_sendSocket.GetDescriptor() != -1) {
        // The receiver of a caller's socket takes 32-bit job ids.
        if (length >= 8)
            putWord(data + 4, 0);
        const bool ok = withTimeout ? sendMessage(m_sendSocket, static_cast<int>(messageType), data, length)
                                    : sendWithoutSelect(m_sendSocket, static_cast<int>(messageType), data, length);
        return ok ? SendResult::Sent : SendResult::Failed;
    }

    // The shared socket is copied. When it has no descriptor, a temporary event object sets up the
    // connection and the copy is taken again.
    CJySocket shared = EvEvent::getSocket();
    if (shared.GetDescriptor() == -1) {
        EvEvent event;
        event.setupConnection();
        shared = EvEvent::getSocket();
    }
    if (shared.GetDescriptor() == -1) {
        Error(function, "Can't send because no server connection");
        return SendResult::NoConnection;
    }
    bool ok;
    {
        // The critical section keeps two threads from interleaving their messages on the shared
        // socket.
        KwCriticalSectionGuard guard(EvEvent::mySocketCS());
        ok = withTimeout ? sendMessage(shared, static_cast<int>(messageType), data, length)
                         : sendWithoutSelect(shared, static_cast<int>(messageType), data, length);
    }
    if (ok)
        return SendResult::Sent;
    int type = 0;
    int code = 0;
    getLastErrors(&type, &code);
    // For send errors 10053 and 10054 the shared socket is replaced by an empty one, so that the
    // next send connects anew.
    if (type == kErrorSend && (code == 10053 || code == 10054))
        EvEvent::setSocket(CJySocket());
    return SendResult::Failed;
}

// Sends through the session by building an 8-byte message header followed by the body, both
// encoded with netEncode. The block is wrapped in a request record and passed to the registered
// callback. The body is cut to kMaxBody bytes, and the block is freed on every return path.
bool EvReturnData::SendThroughKwsession(unsigned long messageType, void* data, unsigned length)
{
    static const char kFunction[] = "EvReturnData::SendThroughKwsession";
    DebugLvl(kFunction, 6, "m_kws [%p], msgType [%lu], msgc [%p], sizeIn [%u]", static_cast<void*>(m_session),
             messageType, data, length);
    if (m_session == nullptr || data == nullptr || length == 0)
        return false;
    if (sessionCallback == nullptr) {
        Error(kFunction, "KWSessionCallback is not initialized");
        return false;
    }
    std::unique_ptr<unsigned char, void (*)(void*)> block(static_cast<unsigned char*>(calloc(1, 8 + kMaxBody)), free);
    if (!block) {
        Error(kFunction, "Out of memory");
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<unsigned long>(length, kMaxBody));
    MsgHeader header;
    header.type = static_cast<uint32_t>(messageType);
    header.size = n;
    memcpy(block.get() + 8, data, n);
    // The header is encoded before it is copied into the block, so the block always holds the
    // encoded form. Its size field is the already cut length.
    if (!netEncode(1, &header, sizeof header)) {
        Error(kFunction, "netEncode failed for MSG_HEADER");
        Error(kFunction, "m_kws [%p], msgType [%lu], msgc [%p], sizeIn [%u]", static_cast<void*>(m_session),
              messageType, data, length);
        return false;
    }
    memcpy(block.get(), &header, sizeof header);
    if (!netEncode(static_cast<int>(messageType), block.get() + 8, static_cast<int>(n))) {
        Error(kFunction, "netEncode failed for payload");
        Error(kFunction, "m_kws [%p], msgType [%lu], msgc [%p], sizeIn [%u]", static_cast<void*>(m_session),
              messageType, data, length);
        return false;
    }
    kwsEvHubCLibReqResp record;
    record.type = static_cast<uint32_t>(messageType);
    // The length given to the session counts the 8 header bytes as well; for example, a 12-byte
    // begin record travels as 20 bytes.
    record.msg.msg_len = n + 8;
    record.msg.msg_val = reinterpret_cast<char*>(block.get());
    kwsDatabuf body;
    body.ulBufferSize = sizeof record;
    body.ulDataLength = sizeof record;
    body.ulAllocatedFlag = 0;
    body.pData = &record;
    CJyError result = sessionCallback(m_session, KWS_EVHUBCLIB_REQ_RESP, kSessionFamily, &body);
    if (result.IsError()) {
        Error(kFunction, "Failed in sending message through CKWNetwork. Error:[%s]", result.AsString().c_str());
        return false;
    }
    DebugLvl(kFunction, 6, "Succeeded sending message through KWSession");
    return true;
}

void EvReturnData::warnMissingEvHubC()
{
    // Only application types 2 and 6 get the warnings. For the others, a missing connection stays
    // silent apart from sendByRoute's own error.
    if (EvEvent::appType != 2 && EvEvent::appType != 6)
        return;
    static const char kFunction[] = "EvReturnData::dumpBuffer";
    Error(kFunction, "*** IMPORTANT WARNING: It is likely that we are attempting to talk to a deprecated service "
                     "(EvHubC) ***");
    Error(kFunction, "*** IMPORTANT WARNING: If the purpose of calling this function is to send data to EvHubS, "
                     "then consider using EC_EMSA for initializing EvEvent ***");
    Error(kFunction, "*** IMPORTANT WARNING: To collect a dump at this point, set "
                     "DebugBreakOnTalkingToMissingEvHubC to 1 under KWD registry ***");
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    KWPI_Kwd kwd(static_cast<EvDebug*>(this));
    unsigned long value = 0;
    // With a focus set and the registry value equal to 1, the process is deliberately crashed here
    // so that a dump can be collected.
    if (kwd.getKwdVkeyValue("DebugBreakOnTalkingToMissingEvHubC", &value) && value == 1) {
        Error(kFunction, "*** IMPORTANT WARNING: DebugBreakOnTalkingToMissingEvHubC is set to 1 under KWD registry ***");
        KWPI_Focus::doCrashThisProcess(
            true, "*** IMPORTANT WARNING: DebugBreakOnTalkingToMissingEvHubC is set to 1 under KWD registry. "
                  "Breaking... ***");
    }
}

// ---- Items.

void EvReturnData::discard(unsigned long length)
{
    // Only logs the length and the capacity; the item itself is dropped.
    Error("EvReturnData::add", "WARNING: Discarding buffer Size [%ld] Max Size [%ld]", static_cast<long>(length),
          static_cast<long>(m_capacity));
}

void EvReturnData::appendItem(unsigned long type, const void* data, unsigned long length)
{
    // Callers have already checked the room. An item is a type word, a padded size word, the data,
    // and zero bytes up to the padded size. For example, 13 bytes of data take 24 bytes of buffer
    // and get 3 zero bytes.
    unsigned char* at = m_sendBuffer + m_usedLength;
    const uint32_t size = padded(length);
    putWord(at, static_cast<uint32_t>(type));
    putWord(at + 4, size);
    if (length > 0 && data != nullptr)
        memcpy(at + 8, data, length);
    memset(at + 8 + length, 0, size - length);
    m_usedLength += 8 + size;
    ++m_itemCount;
    ++m_totalItems;
    // With check points on, the boundary right after each check point item is remembered, so a
    // later flush can send the buffer up to that point and keep the rest.
    if (checkPointsOn != 0 && type == kItemCheckPoint) {
        m_checkPointItems = static_cast<int32_t>(m_itemCount);
        m_checkPointLength = m_usedLength;
    }
}

void EvReturnData::add(unsigned long type, const void* data, unsigned long length)
{
    // The four wrappers differ only in whether a flush waits with a timeout and in the message
    // type the flush uses.
    addBufferActualWithmsgType(type, data, length, true, kDataType);
}

void EvReturnData::addBigBuffer(unsigned long type, const void* data, unsigned long length)
{
    addBufferActualWithmsgType(type, data, length, false, kDataType);
}

void EvReturnData::addBufferActual(unsigned long type, const void* data, unsigned long length, bool withSelect)
{
    addBufferActualWithmsgType(type, data, length, withSelect, kDataType);
}

void EvReturnData::addWithMsgType(unsigned long type, const void* data, unsigned long length,
                                  unsigned long messageType)
{
    addBufferActualWithmsgType(type, data, length, true, messageType);
}

void EvReturnData::addBufferActualWithmsgType(unsigned long type, const void* data, unsigned long length,
                                              bool withSelect, unsigned long messageType)
{
    const long room = static_cast<long>(m_capacity) * 2 - kRoomReserve;
    // An item that could never fit, even in an empty buffer, is discarded and nothing is flushed.
    if (m_sendBuffer == nullptr || room <= 0 || length > static_cast<unsigned long>(room) - 8) {
        discard(length);
        return;
    }
    // When the item does not fit, the buffer is flushed first: only up to the last check point
    // when one exists, otherwise whole.
    if (m_usedLength + length + 8 > static_cast<unsigned long>(room)) {
        if (checkPointsOn != 0 && m_checkPointLength != 0)
            dumpBufferUptoCheckPoint();
        else if (withSelect)
            dumpBuffer(messageType);
        else
            dumpBigBuffer(messageType);
    }
    // A check point may have kept items that leave no room for this one: send them first.
    if (m_usedLength + length + 8 > static_cast<unsigned long>(room))
        dumpBufferActual(messageType, withSelect, nullptr, "EvReturnData::add");
    // Each add bumps the count of buffered items, which the subclasses compare against their own
    // limits to flush early.
    appendItem(type, data, length);
}

void EvReturnData::addBigItem(unsigned long type, const void* data, unsigned long length)
{
    // Long data is added as several items of the same type, each at most one piece long. For
    // example, two and a half pieces of data become three items, and the receiver has to join
    // them.
    const long piece = static_cast<long>(m_capacity) * 2 - kBigItemReserve;
    // Null data, or a capacity too small to give a positive piece, falls back to one plain add.
    if (piece <= 0 || data == nullptr) {
        add(type, data, length);
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned long offset = 0;
    // The do-while means zero-length data with a non-null pointer still adds one empty item.
    do {
        const unsigned long size = std::min<unsigned long>(static_cast<unsigned long>(piece), length - offset);
        add(type, bytes + offset, size);
        offset += size;
    } while (offset < length);
}

void EvReturnData::addWithoutSend(unsigned long type, const void* data, unsigned long length)
{
    // Whatever the caller's flushing, an item never goes past the end of the buffer.
    if (m_sendBuffer == nullptr || length + 8 > m_capacity || m_usedLength + padded(length) + 8 > kBufferSize) {
        discard(length);
        return;
    }
    appendItem(type, data, length);
}

// Job items go to a separate buffer that grows instead of flushing; only dumpBufferForJob sends
// them and only endForJob calls it.
void EvReturnData::addForJob(unsigned long type, const void* data, unsigned long length)
{
    static const char kFunction[] = "EvReturnData::addForJob";
    // A failed first allocation leaves the buffer null, so the next call tries again; the item in
    // hand is dropped.
    if (jobDataBuffer == nullptr) {
        jobDataBuffer = static_cast<unsigned char*>(calloc(1, kBufferSize));
        if (jobDataBuffer == nullptr) {
            Error(kFunction, "--------------------------Failed to malloc for job data --------------------");
            return;
        }
        m_jobCapacity = kBufferSize;
        m_jobUsedLength = 0;
        m_jobItemCount = 0;
    }
    const unsigned long needed = m_jobUsedLength + padded(length) + 8;
    if (length + 8 > m_jobCapacity || needed >= m_jobCapacity) {
        Debug(kFunction, "realloc required to send job data");
        unsigned long capacity = m_jobCapacity;
        // The capacity grows in whole steps of kBufferSize until it exceeds the needed length, and
        // the new bytes are zeroed. This keeps the padding of later items zero.
        while (capacity <= needed)
            capacity += kBufferSize;
        unsigned char* grown = static_cast<unsigned char*>(realloc(jobDataBuffer, capacity));
        if (grown == nullptr) {
            Error(kFunction, "--------------------------Failed to realloc for job data--------------------");
            return;
        }
        memset(grown + m_jobCapacity, 0, capacity - m_jobCapacity);
        jobDataBuffer = grown;
        m_jobCapacity = static_cast<uint32_t>(capacity);
    }
    unsigned char* at = jobDataBuffer + m_jobUsedLength;
    const uint32_t size = padded(length);
    putWord(at, static_cast<uint32_t>(type));
    putWord(at + 4, size);
    if (length > 0 && data != nullptr)
        memcpy(at + 8, data, length);
    memset(at + 8 + length, 0, size - length);
    m_jobUsedLength += 8 + size;
    ++m_jobItemCount;
    // Job items count in m_totalItems as well, although they never enter the send buffer.
    ++m_totalItems;
}

void EvReturnData::send(unsigned long type, const void* data, unsigned long length)
{
    add(type, data, length);
    // The item and everything added before it leave in one data message.
    dumpBuffer(kDataType);
}

void EvReturnData::sendSingle(unsigned long kind, unsigned long type, const void* data, unsigned long length)
{
    // Pending items are flushed under the current kind first, so that only the single item goes
    // out under the temporary kind.
    dumpBuffer(kDataType);
    KindSwap swap(m_returnKind, static_cast<uint32_t>(kind));
    send(type, data, length);
}

void EvReturnData::addError(unsigned long code, const char* text)
{
    // The flag is set even when the item cannot be built, and every end record sent afterwards
    // reports it.
    m_errorFlag = 1;
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[kItemArea]());
    if (!item)
        return;
    putWord(item.get(), static_cast<uint32_t>(code));
    char* textArea = reinterpret_cast<char*>(item.get() + 4);
    unsigned long textLength;
    // The error item holds the code word followed by the text without its terminator. A null text
    // becomes "Unspecified Error [<code>]".
    if (text == nullptr) {
        textLength = static_cast<unsigned long>(
            snprintf(textArea, kItemArea - 4, "Unspecified Error [%lu]", code));
    } else {
        textLength = boundedLength(text, kItemArea - 4);
        memcpy(textArea, text, textLength);
    }
    sendSingle(kKindError, kItemError, item.get(), 4 + textLength);
}

void EvReturnData::completeCDR(unsigned long value)
{
    const uint32_t word = static_cast<uint32_t>(value);
    add(kItemComplete, &word, sizeof word);
}

// ---- Flushing.

void EvReturnData::dumpBuffer(unsigned long messageType)
{
    dumpBufferActual(messageType, true, nullptr, "EvReturnData::dumpBuffer");
}

void EvReturnData::dumpBigBuffer(unsigned long messageType)
{
    dumpBufferActual(messageType, false, nullptr, "EvReturnData::dumpBigBuffer");
}

void EvReturnData::reserveBuffer(unsigned long bytes)
{
    // Flushes when the used length plus the requested bytes reaches the capacity, so that the
    // caller can then add that much.
    if (m_usedLength + bytes >= m_capacity)
        dumpBuffer(kDataType);
}

void EvReturnData::dumpBufferActual(unsigned long messageType, bool withSelect, CJySocket* socket,
                                    const char* function)
{
    // An explicit socket sends a deferred begin record even when the buffer is empty, which
    // dumpBufferToSocket uses to open the exchange.
    if (socket != nullptr && m_beginMode == 2 && !m_beginSent)
        begin(m_returnKind, jobId(), openSendSocket(), 2);
    if (m_sendBuffer == nullptr || m_usedLength == 0 || m_itemCount == 0)
        return;
    if (m_beginMode == 2 && !m_beginSent)
        begin(m_returnKind, jobId(), openSendSocket(), 2);

    std::unique_ptr<unsigned char[]> message(new (std::nothrow) unsigned char[kMessageSize]());
    if (message) {
        // The data message is a 16-byte head (low and high job id words, return kind, item count)
        // followed by the items, cut to kBufferSize.
        const uint32_t used = std::min(m_usedLength, kBufferSize);
        putWord(message.get(), m_jobIdLow);
        putWord(message.get() + 4, m_jobIdHigh);
        putWord(message.get() + 8, m_returnKind);
        putWord(message.get() + 12, m_itemCount);
        memcpy(message.get() + 16, m_sendBuffer, used);
        SendKind kind = SendKind::WithTimeout;
        // Only flushes of big buffers without an explicit socket skip the timeout, and even then
        // every time the running total is a multiple of 150, one send waits with a timeout.
        if (socket == nullptr && !withSelect && m_totalItems % 150 != 0)
            kind = SendKind::WithoutTimeout;
        if (sendByRoute(function, messageType, message.get(), 16 + used, kind, socket) == SendResult::NoConnection)
            warnMissingEvHubC();
    }
    // The buffer is emptied whether or not the send succeeded or the message could be allocated,
    // so items of a failed flush are not sent again.
    m_usedLength = 0;
    m_itemCount = 0;
    m_checkPointLength = 0;
    m_checkPointItems = 0;
    memset(m_sendBuffer, 0, kBufferSize);
}

void EvReturnData::dumpBufferToSocket(unsigned long messageType, CJySocket* socket)
{
    static CJySocket none;
    // A null socket is swapped for a default-made static one, so the argument is never null and
    // the deferred-begin check above always applies.
    dumpBufferActual(messageType, true, socket != nullptr ? socket : &none, "EvReturnData::dumpBufferToSocket");
}

// Sends the items up to the last check point and keeps the rest for the next message. The later
// items are set aside, the buffer is cut back and flushed, then the kept items are copied back to
// its start.
void EvReturnData::dumpBufferUptoCheckPoint()
{
    const uint32_t restLength = m_usedLength - m_checkPointLength;
    const int32_t restItems = static_cast<int32_t>(m_itemCount) - m_checkPointItems;
    std::unique_ptr<unsigned char[]> rest(new (std::nothrow) unsigned char[restLength + 1]);
    // When the copy cannot be allocated, nothing is flushed here; addBufferActualWithmsgType's
    // second room check then flushes the whole buffer.
    if (!rest) {
        Error("EvReturnData::dumpBufferUptoCheckPoint", "ERROR: Exception thrown when allocating memory");
        return;
    }
    memcpy(rest.get(), m_sendBuffer + m_checkPointLength, restLength);
    memset(m_sendBuffer + m_checkPointLength, 0, restLength);
    m_usedLength = m_checkPointLength;
    m_itemCount = static_cast<uint32_t>(m_checkPointItems);
    // The running total is lowered by the kept items during the flush and raised again afterwards,
    // so it ends where it began.
    m_totalItems -= restItems;
    dumpBuffer(kDataType);
    memcpy(m_sendBuffer, rest.get(), restLength);
    m_usedLength = restLength;
    m_itemCount = static_cast<uint32_t>(restItems);
    m_totalItems += restItems;
    m_checkPointLength = 0;
    m_checkPointItems = 0;
}

void EvReturnData::dumpBufferForJob(unsigned long messageType)
{
    static const char kFunction[] = "EvReturnData::dumpBufferForJob";
    if (m_beginMode == 2 && !m_beginSent)
        begin(m_returnKind, jobId(), openSendSocket(), 2);
    if (jobDataBuffer != nullptr && m_jobUsedLength != 0 && m_jobItemCount != 0) {
        std::unique_ptr<unsigned char[]> message(new (std::nothrow) unsigned char[kMessageSize]());
        // The items go in as many data messages as they fill, cut between items, so that none is
        // lost to the size limit of one message.
        uint32_t offset = 0;
        while (message && offset < m_jobUsedLength) {
            uint32_t end = offset;
            uint32_t items = 0;
            while (end < m_jobUsedLength) {
                uint32_t size = 0;
                memcpy(&size, jobDataBuffer + end + 4, sizeof size);
                // Items are gathered until the next one would push the message past kBufferSize
                // bytes. The first item of each message is always taken, so every pass makes
                // progress.
                if (end + 8 + size - offset > kBufferSize && items > 0)
                    break;
                end += 8 + size;
                ++items;
            }
            memset(message.get(), 0, kMessageSize);
            putWord(message.get(), m_jobIdLow);
            putWord(message.get() + 4, m_jobIdHigh);
            putWord(message.get() + 8, m_returnKind);
            putWord(message.get() + 12, items);
            // A single item longer than kBufferSize is the one case cut short here, since the copy
            // is limited to kBufferSize bytes.
            const uint32_t length = std::min(end - offset, kBufferSize);
            memcpy(message.get() + 16, jobDataBuffer + offset, length);
            if (sendByRoute(kFunction, messageType, message.get(), 16 + length, SendKind::WithTimeout, nullptr) ==
                SendResult::NoConnection)
                warnMissingEvHubC();
            offset = end;
        }
    }
    // The job buffer is always released, even when nothing could be sent, and the next addForJob
    // starts a fresh one.
    free(jobDataBuffer);
    jobDataBuffer = nullptr;
    m_jobUsedLength = 0;
    m_jobCapacity = 0;
    m_jobItemCount = 0;
}

// ---- Ending.

void EvReturnData::sendEndRecord(long long status, const char* function, SendResult* result)
{
    // The end record is 24 bytes: the two job id words, the return kind, the error flag, the item
    // count still in the buffer and the low 32 bits of the status.
    unsigned char record[24];
    putWord(record, m_jobIdLow);
    putWord(record + 4, m_jobIdHigh);
    putWord(record + 8, m_returnKind);
    putWord(record + 12, m_errorFlag);
    putWord(record + 16, m_itemCount);
    putWord(record + 20, static_cast<uint32_t>(static_cast<uint64_t>(status)));
    *result = sendByRoute(function, kEndType, record, sizeof record, SendKind::WithTimeout, nullptr);
}

void EvReturnData::endBufferActual(long long status, bool withSelect, bool closeShared, const char* function)
{
    // Ending happens once per begin; later calls do nothing until begin clears the flag.
    if (m_ended)
        return;
    if (withSelect)
        dumpBuffer(kDataType);
    else
        dumpBigBuffer(kDataType);
    // The end record is due after mode 1, after mode 2 only when its begin record really left, and
    // never after mode 0.
    const bool due = m_beginMode == 2 ? m_beginSent : m_beginMode != 0;
    if (!due)
        return;
    SendResult result;
    sendEndRecord(status, function, &result);
    // Without a connection the object is not marked ended, so a later end call tries again.
    if (result == SendResult::NoConnection)
        return;
    m_ended = true;
    if (closeShared)
        EvEvent::disconnect();
}

void EvReturnData::end(long long status)
{
    endBufferActual(status, true, true, "EvReturnData::end");
}

void EvReturnData::endBigBuffer(long long status)
{
    endBufferActual(status, false, true, "EvReturnData::endBigBuffer");
}

void EvReturnData::endForJM(long long status)
{
    endBufferActual(status, true, false, "EvReturnData::endForJM");
}

void EvReturnData::endForJob(long long status)
{
    // The job buffer is flushed instead of the send buffer. The end record's outcome is ignored,
    // and the object counts as ended even when that send failed.
    if (m_ended)
        return;
    dumpBufferForJob(kDataType);
    if (m_beginMode != 0) {
        SendResult result;
        sendEndRecord(status, "EvReturnData::endForJob", &result);
    }
    m_ended = true;
    // A session-routed job leaves the shared connection open.
    if (m_session == nullptr)
        EvEvent::disconnect();
}

// ---- Subclasses.

// ---- Subclasses.

void EvJobReturnData::setProgress(unsigned long progress)
{
    // The time stamp is taken before the send, so it is set even when the send fails.
    lastProgressTime = now();
    const uint32_t word = static_cast<uint32_t>(progress);
    sendSingle(kKindProgress, kItemProgress, &word, sizeof word);
}

void EvJobReturnData::setJobID(long long jobId)
{
    unsigned char id[8];
    // The 8-byte item holds the low word of the id first.
    putLong(id, jobId);
    sendSingle(kKindJobId, kItemJobId, id, sizeof id);
}

int EvBackupReturn::returnItem(unsigned long a, const char* path, time_t time, long long size, unsigned long b,
                               unsigned long c)
{
    if (path == nullptr)
        return 0;
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[kItemArea]);
    if (!item)
        return 0;
    // The item area is prefilled with spaces, so the 3 bytes counted after the path's terminator
    // are spaces.
    memset(item.get(), ' ', kItemArea);
    putWord(item.get(), static_cast<uint32_t>(a));
    char timeText[32];
    KwTime(time, timeText, sizeof timeText);
    // Bytes 4 to 23 hold the first 20 characters of the formatted time, with no terminator of
    // their own.
    memcpy(item.get() + 4, timeText, 20);
    putLong(item.get() + 24, size);
    putWord(item.get() + 32, static_cast<uint32_t>(b));
    putWord(item.get() + 36, static_cast<uint32_t>(c));
    // The path is cut to what the item area holds after the header and the trailing bytes.
    const unsigned long pathLength = boundedLength(path, kItemArea - 44);
    memcpy(item.get() + 40, path, pathLength);
    item[40 + pathLength] = '\0';
    add(kItemBackup, item.get(), 44 + pathLength);
    // Backup items are flushed once more than 9 are buffered, so they go out in small messages.
    if (itemCount() > 9)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::returnItem(unsigned long a, const char* text, unsigned long b, long long size, unsigned long c,
                                unsigned long d, unsigned long e, unsigned long textLength)
{
    if (text == nullptr)
        return 0;
    // A textLength of 0 means the text is measured with strlen; a text that is still empty adds
    // nothing.
    if (textLength == 0)
        textLength = static_cast<unsigned long>(strlen(text));
    if (textLength == 0)
        return 0;
    const unsigned long chunk = static_cast<unsigned long>(static_cast<long>(m_capacity) * 2 - kRestoreChunkReserve);
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[28 + chunk]());
    if (!item)
        return 0;
    putRestoreHeader(item.get(), a, b, size, c, d, e);
    // Each chunk becomes an item of its own carrying the same 28-byte head, and the text goes
    // without a terminator. For example, a text of two and a half chunks becomes three items.
    for (unsigned long offset = 0; offset < textLength; offset += chunk) {
        const unsigned long n = std::min(chunk, textLength - offset);
        memcpy(item.get() + 28, text + offset, n);
        add(kItemRestore, item.get(), 28 + n);
    }
    if (itemCount() >= 256)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::returnItem_8_0(unsigned long a, unsigned long b, long long size, unsigned long c,
                                    unsigned long d, unsigned long e, const std::string* text, ...)
{
    if (text == nullptr)
        return 0;
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[kItemArea]());
    if (!item)
        return 0;
    putRestoreHeader(item.get(), a, b, size, c, d, e);
    // The texts follow the count; the item is 36 bytes and the texts long.
    unsigned long at = 32;
    uint32_t count = 0;
    va_list args;
    va_start(args, text);
    // The texts are std::string pointers ending with a null pointer. Each is copied with its
    // terminator after the count word, and the first text that would not fit ends the list.
    for (const std::string* next = text; next != nullptr; next = va_arg(args, const std::string*)) {
        const unsigned long n = next->size() + 1;
        if (at + n + 4 > kItemArea)
            break;
        memcpy(item.get() + at, next->c_str(), n);
        at += n;
        ++count;
    }
    va_end(args);
    putWord(item.get() + 28, count);
    // For texts "ab" and "c", at ends at 37 with a count of 2, and the item is 41 bytes long,
    // including 4 trailing zero bytes.
    add(kItemRestore80, item.get(), at + 4);
    if (itemCount() > 255)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::returnItem_9_0(std::string& text)
{
    // The string's bytes go in as they are, cut to the item area, without a terminator.
    add(kItemRestore90, text.data(), std::min<unsigned long>(text.size(), kItemArea));
    if (itemCount() >= 256)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::returnXMLItem(std::string& xml)
{
    // Starting the XML result empties the buffer: the items added before it go out first, under
    // the kind they were added with.
    dumpBuffer(kDataType);
    // Mode 1 resets the counters and sends a begin record under the XML kind. The items of earlier
    // begins stay under their own kind.
    begin(kKindXml, jobId(), openSendSocket(), true);
    unsigned char marker[4] = {0, 0, 0, 0};
    for (size_t offset = 0; offset < xml.size(); offset += kXmlChunk) {
        const char* chunk = xml.data() + offset;
        const unsigned long available = std::min<unsigned long>(kXmlChunk, xml.size() - offset);
        // Each chunk is cut at its first zero byte. For a 5000-byte text without zeros, chunks of
        // 4103 and 897 bytes go in, and the marker holds the first 4 bytes of the second chunk.
        const unsigned long n = boundedLength(chunk, available);
        add(kItemXml, chunk, n);
        memset(marker, 0, sizeof marker);
        memcpy(marker, chunk, std::min<unsigned long>(available, sizeof marker));
    }
    // The check point item closes the result with the marker, padded with zeros, and an empty text
    // sends the marker alone with all zeros.
    add(kItemCheckPoint, marker, sizeof marker);
    dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::returnMessage(char* text)
{
    if (text == nullptr)
        return 0;
    // The text goes without its terminator and is flushed at once, so a message never waits behind
    // later items.
    add(kItemMessage, text, static_cast<unsigned long>(strlen(text)));
    dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::predictionItem(TPredictionItem* item)
{
    if (item == nullptr)
        return 0;
    // The structure's bytes are sent as they lie in memory, padding included.
    add(kItemPrediction, item, sizeof *item);
    if (itemCount() >= 256)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::predictionSizeItem(TPredictionSizeItem* item)
{
    if (item == nullptr)
        return 0;
    add(kItemPredictionSize, item, sizeof *item);
    if (itemCount() >= 256)
        dumpBuffer(kDataType);
    return 0;
}

int EvRestoreReturn::setJobProgress(long long jobId, long long x, const char* text, long long v1, long long v2,
                                    long long v3, long long v4, long long v5)
{
    lastProgressTime = now();
    // The progress record bypasses the item buffer and goes as a message of its own type. Only the
    // low 32 bits of the job id are written into it.
    unsigned char record[sizeof(MsgJobProgress)] = {0};
    putWord(record, static_cast<uint32_t>(static_cast<uint64_t>(jobId)));
    putLong(record + offsetof(MsgJobProgress, progress), x);
    putWord(record + offsetof(MsgJobProgress, messageType), returnKind());
    // The text is cut to one byte less than the progress text room, and the record was zeroed
    // first.
    if (text != nullptr)
        memcpy(record + offsetof(MsgJobProgress, text), text, boundedLength(text, kProgressText - 1));
    const long long values[5] = {v1, v2, v3, v4, v5};
    // The five values follow one another in 8-byte steps from the values offset.
    for (int i = 0; i < 5; ++i)
        putLong(record + offsetof(MsgJobProgress, values) + 8 * i, values[i]);
    sendByRoute("EvRestoreReturn::setJobProgress", kProgressType, record, sizeof record, SendKind::WithTimeout,
                nullptr);
    return 0;
}

int EvDb2DataBaseReturn::returnDb(const char* text)
{
    // The text goes without its terminator and waits in the buffer for a later flush.
    if (text != nullptr)
        add(kItemDb, text, static_cast<unsigned long>(strlen(text)));
    return 0;
}

int EvDb2DataBaseReturn::returnDbInfo(const char* text)
{
    if (text != nullptr)
        add(kItemDbInfo, text, static_cast<unsigned long>(strlen(text)));
    return 0;
}

// ---- Free functions.

void sendNoJobId(long long jobId, const CJySocket* socket)
{
    EvReturnData data;
    // Mode 0 sends no begin record, and end(0) then only flushes, so the result is a single data
    // message with one zero-job-id item and no end record.
    data.begin(kKindNoJobId, jobId, socket, 0);
    const uint32_t zero = 0;
    data.add(kItemJobId, &zero, sizeof zero);
    data.end(0);
}

void sendResponse(long long jobId, const CJySocket* socket, unsigned long code, const char* text,
                  CKwNetwork* session)
{
    EvReturnData data(session);
    // Any code other than 1 that comes with a text is logged as a failure before the response is
    // sent.
    if (code != 1 && text != nullptr)
        data.Debug("::sendResponse", "FAILED [%s]", text);
    data.begin(kKindResponse, jobId, socket, 0);
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[kItemArea]());
    // If the item area cannot be allocated, nothing at all is sent.
    if (!item)
        return;
    putWord(item.get(), static_cast<uint32_t>(code));
    const unsigned long textLength = text != nullptr ? boundedLength(text, kItemArea - 4) : 0;
    if (textLength > 0)
        memcpy(item.get() + 4, text, textLength);
    // The response item is the code word followed by the text, cut to the item area and sent
    // without a terminator.
    data.add(kItemResponse, item.get(), 4 + textLength);
    data.end(0);
}
