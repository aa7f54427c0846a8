#pragma once
// Job return data: a job's worker reports its results (one item per backed-up or restored object,
// progress, errors, job ids, predictions, XML results) to the process that watches the job.
//
// An EvReturnData collects items in a buffer and sends them in batches: a begin record (type 7)
// when the job's reporting starts, data messages (type 9 unless another is given) of a 16-byte
// header {job id low word, job id high word, return kind, item count} and a run of items, and an
// end record (type 8) with the job's status. An item is {type, padded length, data, zeros up to
// the padded length}, the length rounded up to a multiple of 8, host order in the buffer; the
// message encoder puts everything into network order when it goes out.
//
// Route of every send, chosen per object: the session (through the callback set with
// InitKWSessionCallback) when one is set; else the object's send socket when it is open (the job
// id's high word then goes out as 0); else the event sender's shared connection, set up once when
// it is not open. A failed send is logged and dropped: the buffer is emptied either way, nothing
// is retried, and a shared connection that was aborted or reset is forgotten so that the next
// send reconnects. Items too large for their buffer are dropped with a warning; texts copied into
// fixed areas are cut to fit them. An object is used by one thread; nothing throws.
#include <cstdint>
#include <ctime>
#include <string>

#include "events/EvSocket.h"
#include "events/KwSessionCallback.h"

class EvReturnData : public EvSocket {
public:
    // Bytes of items one data message carries.
    static constexpr uint32_t kBufferSize = 63536;
    // A data message: its 16-byte header and the items.
    static constexpr uint32_t kMessageSize = 16 + kBufferSize;

    // Message types of the records.
    static constexpr unsigned long kBeginType = 7;
    static constexpr unsigned long kEndType = 8;
    static constexpr unsigned long kDataType = 9;
    static constexpr unsigned long kProgressType = 33;

    // An empty object with its send buffer; no job yet. The session one sends through session.
    EvReturnData();
    explicit EvReturnData(CKwNetwork* session);
    // Logs where log does; otherwise as EvReturnData().
    explicit EvReturnData(const EvDebug& log);
    // beginMode 2: beginJustInit; any other: begin.
    EvReturnData(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode,
                 CKwNetwork* session);
    // begin with mode 1 (immediate) or 0.
    EvReturnData(unsigned long returnKind, long long jobId, const CJySocket* socket, bool immediate,
                 CKwNetwork* session);
    // Logs "Warning: destructor called with jobDataBuffer still containing data" when job-manager
    // items were never sent; items left in the send buffer are not sent.
    ~EvReturnData() override;
    EvReturnData(const EvReturnData&) = delete;
    EvReturnData& operator=(const EvReturnData&) = delete;

    // Starts a job's reporting: the socket (null: none) becomes the send socket; unless mode is 2
    // the counts are reset and the job, kind and mode stored; mode 0 sends nothing, any other the
    // begin record. Mode 2 (deferred) through begin sends the begin record of the stored job.
    void begin(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode);
    void begin(unsigned long returnKind, long long jobId, const CJySocket* socket, bool immediate);
    // Mode 2 only: records the job without sending; the first flush with items sends the begin
    // record first. Any other mode does nothing.
    void beginJustInit(unsigned long returnKind, long long jobId, const CJySocket* socket, int beginMode);
    // Null clears the send socket.
    void setSendSocket(const CJySocket* socket);
    // Kept, not sent.
    void setUserId(unsigned int userId);
    // The process-wide session callback of the session route.
    static void InitKWSessionCallback(KWSessionCallback callback);

    // Appending items (type, data, length in bytes). Each flushes first when the item does not fit
    // after what is buffered; add flushes with the time-out, addBigBuffer without.
    void add(unsigned long type, const void* data, unsigned long length);
    void addBigBuffer(unsigned long type, const void* data, unsigned long length);
    void addBufferActual(unsigned long type, const void* data, unsigned long length, bool withSelect);
    // Flushes as a data message of messageType.
    void addWithMsgType(unsigned long type, const void* data, unsigned long length, unsigned long messageType);
    void addBufferActualWithmsgType(unsigned long type, const void* data, unsigned long length, bool withSelect,
                                    unsigned long messageType);
    // Cuts data into pieces of 63,511 bytes, each its own item of type.
    void addBigItem(unsigned long type, const void* data, unsigned long length);
    // Appends without flushing; the caller flushes in time. An item that does not fit in what is
    // left of the buffer is dropped with the warning.
    void addWithoutSend(unsigned long type, const void* data, unsigned long length);
    // Job-manager mode: appends to a separate buffer that grows in steps of 63,536 bytes; nothing
    // is sent until dumpBufferForJob or endForJob.
    void addForJob(unsigned long type, const void* data, unsigned long length);
    // add, then dumpBuffer(9).
    void send(unsigned long type, const void* data, unsigned long length);
    // One item of type 2037: code and text ("Unspecified Error [<code>]" for null), return kind
    // 1018 for that message; the end record then carries the error flag 1.
    void addError(unsigned long code, const char* text);
    // One item of type 15448 holding value.
    void completeCDR(unsigned long value);

    // Flushing: sends the buffered items as one data message of messageType (nothing when none is
    // buffered), the deferred begin record first. dumpBuffer sends with the time-out; dumpBigBuffer
    // without, except with it whenever the total item count is a multiple of 150.
    void dumpBuffer(unsigned long messageType);
    void dumpBigBuffer(unsigned long messageType);
    // dumpBuffer(9) when bytes more would reach the capacity.
    void reserveBuffer(unsigned long bytes);
    // Sends the items up to the last check point and keeps the rest buffered.
    void dumpBufferUptoCheckPoint();
    // Sends the job-manager items, then frees their buffer.
    void dumpBufferForJob(unsigned long messageType);
    // As dumpBuffer on socket (when it is open), the job id's high word kept.
    void dumpBufferToSocket(unsigned long messageType, CJySocket* socket);
    // Hands one message to the session callback as a record for the job-control service; false
    // without a session, data or callback, or when the session refuses it.
    bool SendThroughKwsession(unsigned long messageType, void* data, unsigned length);

    // Ending: flushes, then sends the end record when one is due (mode 2: when the begin record
    // went out; mode 0: never; others: always) and closes the event sender's shared connection. A
    // second end does nothing. endBigBuffer flushes without the time-out; endForJM keeps the shared
    // connection; endForJob sends the job-manager items and always the end record unless mode is 0.
    void end(long long status);
    void endBigBuffer(long long status);
    void endForJM(long long status);
    void endForJob(long long status);

    // Check points: with checkPointsOn set, an item of type 2052 marks the place up to which a
    // flush forced by a full buffer sends.
    unsigned char checkPointsOn;

    // State, readable for the owner and tests.
    uint32_t usedLength() const { return m_usedLength; }
    uint32_t itemCount() const { return m_itemCount; }
    int32_t totalItems() const { return m_totalItems; }
    uint32_t returnKind() const { return m_returnKind; }
    long long jobId() const;
    bool beginSent() const { return m_beginSent; }
    bool ended() const { return m_ended; }
    const unsigned char* sendBuffer() const { return m_sendBuffer; }

protected:
    // The current time, stored by the progress reports of the subclasses.
    static int64_t now();
    // The send socket when it is open, else null.
    const CJySocket* openSendSocket() const;

    // How a message goes out on a socket route.
    enum class SendKind { WithTimeout, WithoutTimeout };
    enum class SendResult { Sent, Failed, NoConnection };
    // Sends one message by the object's route (socket, when given and open, first). data may be
    // changed (the job id's high word on the send socket).
    SendResult sendByRoute(const char* function, unsigned long messageType, unsigned char* data,
                           unsigned long length, SendKind kind, CJySocket* socket);

    // Flushes, then sends one item as its own data message of return kind kind.
    void sendSingle(unsigned long kind, unsigned long type, const void* data, unsigned long length);

    uint32_t m_capacity;

private:
    void initState();
    void dumpBufferActual(unsigned long messageType, bool withSelect, CJySocket* socket, const char* function);
    void endBufferActual(long long status, bool withSelect, bool closeShared, const char* function);
    void sendEndRecord(long long status, const char* function, SendResult* result);
    void sendBeginRecord(const CJySocket* socket);
    // Appends one item to the send buffer; the caller has made room.
    void appendItem(unsigned long type, const void* data, unsigned long length);
    // Warns about a dropped item.
    void discard(unsigned long length);
    // Logs the warnings about a missing event manager in processes of the session-library route.
    void warnMissingEvHubC();

    unsigned char* m_sendBuffer;
    unsigned char* jobDataBuffer;
    uint32_t m_jobUsedLength;
    uint32_t m_jobCapacity;
    uint32_t m_jobItemCount;
    uint32_t m_usedLength;
    uint32_t m_itemCount;
    int32_t m_totalItems;
    uint32_t m_jobIdLow;
    uint32_t m_jobIdHigh;
    uint32_t m_returnKind;
    uint32_t m_beginMode;
    bool m_beginSent;
    bool m_ended;
    unsigned char m_errorFlag;
    CJySocket m_sendSocket;
    CKwNetwork* m_session;
    uint32_t m_userId;
    uint32_t m_checkPointLength;
    int32_t m_checkPointItems;

    static KWSessionCallback sessionCallback;
};

// Progress and job id reports of a job.
class EvJobReturnData : public EvReturnData {
public:
    using EvReturnData::EvReturnData;
    // One item 2036 holding progress, return kind 1017; stores the time.
    void setProgress(unsigned long progress);
    // One item 2180 holding the 64-bit id (low word first), return kind 1040.
    void setJobID(long long jobId);

    // Seconds since 1970 of the last progress report.
    int64_t lastProgressTime = 0;
};

// Items of a backup job.
class EvBackupReturn : public EvReturnData {
public:
    using EvReturnData::EvReturnData;
    // One item 2005: a, the 20-character time text of time, size, b, c, the path with its NUL
    // (44 + path length bytes). Null path: nothing. More than 9 buffered items flush.
    int returnItem(unsigned long a, const char* path, time_t time, long long size, unsigned long b,
                   unsigned long c);
};

// The caller's prediction records, copied as they are.
struct TPredictionItem {
    unsigned char data[2088];
};
struct TPredictionSizeItem {
    unsigned char data[8];
};

// Items of a restore job.
class EvRestoreReturn : public EvReturnData {
public:
    using EvReturnData::EvReturnData;
    // The text (textLength bytes, 0: its strlen) in items 2001 of at most 63,456 text bytes, each
    // after the 28-byte header a, b, size, c, d, e. Null or empty text: nothing. 256 or more
    // buffered items flush.
    int returnItem(unsigned long a, const char* text, unsigned long b, long long size, unsigned long c,
                   unsigned long d, unsigned long e, unsigned long textLength);
    // One item 22001: a, b, size, c, d, e, the number of texts, then each text with its NUL; the
    // texts are std::string pointers ended by a null one. A null first text: nothing. Texts that no
    // longer fit the 65,536-byte item are left out.
    int returnItem_8_0(unsigned long a, unsigned long b, long long size, unsigned long c, unsigned long d,
                       unsigned long e, const std::string* text, ...);
    // One item 22002 with at most 65,536 bytes of text.
    int returnItem_9_0(std::string& text);
    // The items buffered so far sent, then a begin record of kind 9001, the XML in items 9002 of
    // 4,103 bytes, an end marker 2052, flush.
    int returnXMLItem(std::string& xml);
    // One item 15918 with the text, then a flush. Null text: nothing.
    int returnMessage(char* text);
    int predictionItem(TPredictionItem* item);
    int predictionSizeItem(TPredictionSizeItem* item);
    // One message of type 33 (1,084 bytes) by the route: job id low word, x, the return kind, the
    // text cut to 1,023 characters, the five values. Stores the time.
    int setJobProgress(long long jobId, long long x, const char* text, long long v1, long long v2, long long v3,
                       long long v4, long long v5);

    // Seconds since 1970 of the last progress report.
    int64_t lastProgressTime = 0;
};

// Items of a DB2 job.
class EvDb2DataBaseReturn : public EvReturnData {
public:
    using EvReturnData::EvReturnData;
    // Items 13151 / 13152 with the text (strlen bytes); null: nothing. No flush.
    int returnDb(const char* text);
    int returnDbInfo(const char* text);
};

// A report of return kind 1094 with one item 2180 of 4 zero bytes.
void sendNoJobId(long long jobId, const CJySocket* socket);
// A report of return kind 1024 with one item 2051: code and text (empty for null). A code other
// than 1 with a text is logged "FAILED [<text>]".
void sendResponse(long long jobId, const CJySocket* socket, unsigned long code, const char* text,
                  CKwNetwork* session);
