// The plain data phase of a file transfer: the sender streams the file as raw chunks, the
// receiver writes them into the destination, places the finished file and answers once with its
// verdict. Both sides take part in the END_REQ/END_RSP exchange whatever happened, so that the
// session stays at a message boundary for the caller.
#include "session/KwNetwork_FilePlain.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/KwThread.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyDirectory.h"
#include "foundation/CJyFile.h"
#include "foundation/CJyPath.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/KwException.h"
#include "foundation/TempFsUTF.h"
#include "session/KwNetwork.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

// Used when no focus or no setting is found. It equals kReceiveBufferSize, so a chunk of the
// default size fits the room the receiver offers each message. A configured nFileChunkSize changes
// only the sending side.
constexpr uint32_t kDefaultChunkSize = 65512;
constexpr uint32_t kReceiveBufferSize = 65512;

// Session/nFileChunkSize of the focused instance; the default without a focus or a value.
uint32_t FileChunkSize()
{
    // The focus is looked up on every call, and sendFileCommon calls this once per transfer, so a
    // changed focus or setting takes effect with the next file.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return kDefaultChunkSize;
    KWPlatformInfo settings(focus);
    // getNumber returning false means the setting is absent or unreadable, and both fall back to
    // the default.
    unsigned long value = 0;
    if (!settings.getNumber("Session", "nFileChunkSize", &value))
        return kDefaultChunkSize;
    // Where the number is wider than a chunk length, a larger value cannot be allocated anyway.
    const uint64_t wide = value;
    // Where unsigned long is 64 bits, a setting of 5000000000 becomes 4294967295. Where it is 32
    // bits, the clamp can never apply.
    return wide > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wide);
}

std::string Text(const CJyString& text)
{
    // Only the text up to the first NUL of the CJyString survives the conversion.
    return std::string(text.c_str());
}

// The folder that holds path: the text before its last '/', "/" for a name in the root and "."
// for a bare name (which lives in the current folder, not in the root).
std::string FolderOf(const std::string& path)
{
    // "a/b/f" gives "a/b" and "a/b/" gives "a/b", because the last slash is the trailing one.
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The temporary name beside the destination; the thread id keeps transfers of different threads
// into one folder apart.
std::string TemporaryName(const std::string& path)
{
    // The name does not depend on the destination's file name. Every transfer of one thread into
    // one folder therefore uses the same working name, for example "<folder>/<thread
    // id>.inprogress".
    const std::string name = std::string(CJyString(static_cast<unsigned long>(KwThread::getCurrentThreadID())).c_str()) +
                             ".inprogress";
    // A destination without a slash gets the bare name, which resolves in the current folder.
    if (path.find('/') == std::string::npos)
        return name;
    return Text(CJyPath::GetParent(path.c_str())) + "/" + name;
}

std::atomic<FilePlainChmod>& ChangeMode()
{
    // The function-local static is initialised once, even under concurrent first calls. The atomic
    // lets a test swap the function while each load still sees one whole pointer.
    static std::atomic<FilePlainChmod> change{&CJyUTFOSAPI::chmod};
    return change;
}

std::string SourceText(const char* sourceName)
{
    // A null name becomes empty text, so the messages built by readAll never format a null
    // pointer.
    return sourceName != nullptr ? sourceName : "";
}

}  // namespace

std::string kwsFilexferTemporaryPath(const std::string& path)
{
    // Gives other code the same working name that receiveFileCommon uses when KWS_FX_W_TEMPFILE is
    // set.
    return TemporaryName(path);
}

CJyError kwsFilexferChmod(const char* path, mode_t mode)
{
    // Goes through the same seam as receiveFileCommon, so a test replacement affects both.
    return ChangeMode().load()(path, mode);
}

FilePlainChmod SetFilePlainChmodForTest(FilePlainChmod change)
{
    // A caller restores the previous function by passing back the returned pointer, or null for
    // the real chmod.
    return ChangeMode().exchange(change != nullptr ? change : &CJyUTFOSAPI::chmod);
}

void readAll(int fd, void* buffer, int size, const char* sourceName, const char* function)
{
    char* next = static_cast<char*>(buffer);
    // A short read only advances next and lowers remaining. The loop asks again for the rest.
    int remaining = size;
    while (remaining > 0) {
        const ssize_t n = ::read(fd, next, static_cast<size_t>(remaining));
        if (n < 0) {
            // An interrupted read has consumed nothing, so it is retried with the same pointer and
            // count.
            if (errno == EINTR)
                continue;
            // The count in the message is the number of bytes still missing, not size. For size
            // 100, a read of 40 followed by a failure reports "Couldn't read 60 bytes".
            const std::string message = std::string("Couldn't read ") + std::to_string(remaining) + " bytes from " +
                                        SourceText(sourceName) + ": " + std::strerror(errno);
            throw KwException(function, message, __FILE__, __LINE__, -1);
        }
        // End of file before size bytes are read is an error. The bytes already read stay in
        // buffer.
        if (n == 0)
            throw KwException(function,
                              "Unexpected EOF encountered while trying to read from " + SourceText(sourceName),
                              __FILE__, __LINE__, -1);
        next += n;
        // n is never above remaining, which is an int, so the cast cannot overflow.
        remaining -= static_cast<int>(n);
    }
}

// ---- Sending side

int CKwNetwork::sendFileCommon(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    static const char* const fn = "CKwNetwork::sendFileCommon";
    const uint32_t chunkSize = FileChunkSize();
    const int level = m_debug.getDebugLevel();
    // The status starts as success and is lowered by the first local failure. Later steps test it
    // to decide what the caller sees.
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    request.ulFileSizeBytes = 0;
    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s",
                         CJyString::Format("Sending file {1}. Chunk size to read {2}", path != nullptr ? path : "Null",
                                           CJyString(chunkSize))
                             .c_str());

    // The peer's END_RSP lands here, early or at the end.
    kwsFilexferRequest answer{};
    // Becomes false only when the receiver's early END_RSP has already been read. The end exchange
    // then skips its wait, because a second answer would never come.
    bool replyOwed = true;
    uint64_t total = 0;

    kwsDatabuf_v2 chunk;
    // If allocation fails, no file is opened. The end exchange still runs and reports
    // KWS_FX_S_OTHER with 0 bytes.
    char* block = chunk.getInternalBuffer(chunkSize);
    int fd = -1;
    if (block == nullptr) {
        request.eStatus = KWS_FX_S_OTHER;
        m_debug.DebugLvl(fn, 1, "%s", "Send buffer allocation failed");
    } else {
        // A null path is handled like a failed open, so it ends with KWS_FX_S_OPEN_FAILURE.
        CJyError opened = path != nullptr ? CJyUTFOSAPI::open(&fd, path, O_RDONLY, 0)
                                          : FXErrorUtil::ErrorWin32(FXLOC, 87, "Source file name is null");
        if (opened.IsError()) {
            // open may have written to fd even though it failed, so fd is reset to keep the data
            // loop and the close from running.
            fd = -1;
            m_debug.DebugLvl(fn, 1, "%s",
                             CJyString::Format("ERROR: Could not open file <{1}>. Error <{2}>",
                                               path != nullptr ? path : "Null", opened.AsString().c_str())
                                 .c_str());
            request.eStatus = KWS_FX_S_OPEN_FAILURE;
        }
    }

    // Without an open file no DATA_REQ is sent. The receiver gets only END_REQ with the status and
    // a count of 0.
    if (fd != -1) {
        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s",
                             CJyString::Format("Max buffer length = {1}", CJyString(chunk.getValidLen())).c_str());
        unsigned long chunksSent = 0;
        for (;;) {
            ssize_t got = 0;
            do
                got = ::read(fd, block, chunkSize);
            while (got < 0 && errno == EINTR);
            // A read of 0 is the end of the file and the normal way out, with the status still
            // success.
            if (got == 0)
                break;
            // Bytes read before the failure stay in total and travel in END_REQ with
            // KWS_FX_S_READ_FAILURE.
            if (got < 0) {
                request.eStatus = KWS_FX_S_READ_FAILURE;
                break;
            }

            // A receiver that gave up answers at once; look for that before every chunk, without
            // waiting when it has said nothing.
            int waiting = 0;
            // A timeout of 0 makes this a look, not a wait, and waiting receives how much is
            // pending.
            CJyError probe = CheckDataWaiting(&waiting, 0, timedOut);
            if (!probe.IsError() && waiting > 0) {
                unsigned long type = KWS_PM_FILEXFER_END_RSP;
                kwsDatabuf_v2 in;
                in.setExternalBuffer(reinterpret_cast<char*>(&answer), sizeof answer);
                // The timeout is 0 because data is already known to be waiting. The expected type
                // limits the read to an END_RSP.
                probe = ReceiveXDRMessage(&type, &in, nullptr, 0, 0, timedOut);
                if (!probe.IsError()) {
                    request.eStatus = answer.eStatus;
                    m_debug.Error(fn, "%s", "Received KWS_PM_FILEXFER_END_RSP from reciever. Skipping file transfer.");
                    // A receiver that answers before the end cannot have stored the whole file,
                    // whatever status it claims.
                    if (request.eStatus == KWS_FX_S_COMPLETED_SUCCESS)
                        request.eStatus = KWS_FX_S_COMPLETED_FAILURE;
                    replyOwed = false;
                    break;
                }
            }
            // A probe that only timed out counts as the receiver saying nothing, and sending goes
            // on. Any other probe error stops the transfer as a write failure.
            if (probe.IsError() && !timedOut) {
                request.eStatus = KWS_FX_S_WRITE_FAILURE;
                // Cleared so that nothing a failed receive left in answer is taken for the
                // receiver's verdict.
                answer = kwsFilexferRequest{};
                if (level >= 10)
                    m_debug.DebugLvl(fn, 10, "%s",
                                     CJyString::Format("Error occurred when checking if receiver is telling something, "
                                                       "error={1}",
                                                       probe.AsString().c_str())
                                         .c_str());
                break;
            }

            // The bytes are counted before the send. A chunk whose send fails is therefore still
            // included in ulFileSizeBytes.
            total += static_cast<uint64_t>(got);
            // The valid length is what this read returned. A 100000-byte file with 65512-byte
            // chunks goes out as 65512 and then 34488.
            chunk.setValidLen(static_cast<uint32_t>(got));
            if (level >= 10)
                m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("Send data length  {1}", CJyString(static_cast<long long>(got))).c_str());
            // The chunk goes with a raw header, and the receiver takes its valid length as the
            // number of bytes to write.
            CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_DATA_REQ, &chunk, static_cast<int>(KWS_HDR_RAW), timeout, timedOut);
            if (sent.IsError()) {
                m_debug.DebugLvl(fn, 1, "%s",
                                 CJyString::Format("Error occurred when sending data buffer, error={1}",
                                                   sent.AsString().c_str())
                                     .c_str());
                request.eStatus = KWS_FX_S_SEND_FAILURE;
                break;
            }
            ++chunksSent;
            if (level >= 10)
                m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("send block cnt {1}", CJyString(chunksSent)).c_str());
        }
        ::close(fd);
    }

    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s",
                         CJyString::Format("ulTotalBytesRead={1}", CJyString(static_cast<unsigned long long>(total))).c_str());
    // The request struct itself is the END_REQ payload. It carries this side's status and the
    // count of bytes read.
    request.ulFileSizeBytes = static_cast<int64_t>(total);

    // The end exchange, also after a local failure: the receiver learns the status and count.
    kwsDatabuf_v2 out;
    out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
    CJyError error = SendXDRMessage(KWS_PM_FILEXFER_END_REQ, &out, 0, timeout, timedOut);
    if (error.IsError()) {
        m_debug.DebugLvl(fn, 0, "Sending KWS_PM_FILEXFER_END_REQ is failed. Error:[%s]", error.AsString().c_str());
        // If END_REQ could not be sent, no END_RSP is awaited and the call returns 0 at once.
        return 0;
    }
    if (replyOwed) {
        unsigned long type = KWS_PM_FILEXFER_END_RSP;
        kwsDatabuf_v2 in;
        in.setExternalBuffer(reinterpret_cast<char*>(&answer), sizeof answer);
        // Unlike the probe, this wait uses the full timeout, since the receiver answers only after
        // it has placed the file.
        error = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
        if (error.IsError()) {
            m_debug.DebugLvl(fn, 0, "Failed to receive KWS_PM_FILEXFER_END_RSP. Error:[%s]", error.AsString().c_str());
            return 0;
        }
    }

    // A local failure stays what the caller sees; otherwise the receiver's verdict and count.
    if (answer.eStatus != KWS_FX_S_COMPLETED_SUCCESS && request.eStatus == KWS_FX_S_COMPLETED_SUCCESS) {
        // For example, when the local status is success and the receiver reports
        // KWS_FX_S_WRITE_FAILURE with 40000 bytes, the caller sees that status and 40000.
        request.eStatus = answer.eStatus;
        request.ulFileSizeBytes = answer.ulFileSizeBytes;
    }
    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s",
                         CJyString::Format("returning status {1}", kwsFilexferStatusName(request.eStatus)).c_str());
    // 1 is returned only when both sides ended in success. Every other outcome returns 0 after
    // logging the connection.
    if (request.eStatus == KWS_FX_S_COMPLETED_SUCCESS)
        return 1;
    m_debug.DebugLvl(fn, 0, "Remote process returned failure during file transfer. [%s]", GetConnectionStr().c_str());
    return 0;
}

// ---- Receiving side

bool CKwNetwork::SendFilexferAnswer(const char* fn, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    kwsDatabuf_v2 out;
    out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
    // The request is the END_RSP payload as it stands, so callers set eStatus and ulFileSizeBytes
    // before calling. A false return leaves cleanup to the caller.
    CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_END_RSP, &out, 0, timeout, timedOut);
    if (!sent.IsError())
        return true;
    m_debug.Error(fn, "Failed to send KWS_PM_FILEXFER_END_RSP. Error:[%s]", sent.AsString().c_str());
    return false;
}

int CKwNetwork::receiveFileCommon(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    static const char* const fn = "CKwNetwork::receiveFileCommon";
    const int level = m_debug.getDebugLevel();
    const std::string destination = path != nullptr ? path : "";
    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("Path: [{1}]", destination.c_str()).c_str());
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    request.ulFileSizeBytes = 0;
    // eWriteAction is a set of bit flags that chooses the working name, the open mode and the
    // final ownership step.
    const int32_t action = request.eWriteAction;
    const bool temporary = (action & KWS_FX_W_TEMPFILE) != 0;

    std::string working = destination;
    if (temporary) {
        // The working file sits in the destination's folder, so the final move stays within one
        // folder.
        working = TemporaryName(destination);
        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s", "receiveFileCommon KWS_FX_W_TEMPFILE flag is set");
    }

    bool existedBefore = false;
    SJyFileStat before;
    // The look is at the working name (the temporary one when that flag is set), so existedBefore
    // describes the file this transfer opens.
    if (!CJyFile::Stat(working.c_str(), before).IsError()) {
        existedBefore = true;
    } else {
        const std::string::size_type slash = working.rfind('/');
        // For "a/b/f" the folder is "a/b". For "/f" or "f" it is empty and nothing is created.
        const std::string folder = slash == std::string::npos ? std::string() : working.substr(0, slash);
        if (!folder.empty()) {
            if (level >= 10)
                m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("creating directory [{1}]", folder.c_str()).c_str());
            CJyError created = CJyDirectory::Create(folder.c_str(), true);
            // A folder that cannot be created is only logged. The open below then fails and sets
            // the status.
            if (created.IsError())
                m_debug.DebugLvl(fn, 1, "%s",
                                 CJyString::Format("Unable to create directory '{1}' <{2}>", folder.c_str(),
                                                   created.AsString().c_str())
                                     .c_str());
        }
    }

    // Append wins over truncate. With neither flag, O_EXCL makes an existing file fail with
    // EEXIST, which becomes KWS_FX_S_FILE_EXISTS.
    int openFlags = O_WRONLY | O_CREAT;
    if ((action & kFxWriteAppend) != 0)
        openFlags |= O_APPEND;
    else if ((action & kFxWriteTruncate) != 0)
        openFlags |= O_TRUNC;
    else
        openFlags |= O_EXCL;
    int fd = -1;
    CJyError opened = CJyUTFOSAPI::open(&fd, working.c_str(), openFlags, 0);
    if (opened.IsError()) {
        fd = -1;
        m_debug.DebugLvl(fn, 1, "%s",
                         CJyString::Format("Error opening file '{1}': '{2}'", working.c_str(), opened.AsString().c_str())
                             .c_str());
        request.eStatus = FXErrorUtil::IsErrNo(opened, EEXIST) ? KWS_FX_S_FILE_EXISTS : KWS_FX_S_OPEN_FAILURE;
    }
    // Only a file this transfer created may be removed when it fails: one that was there before
    // (or that another process created between the look and the open) is not ours.
    const bool createdHere = fd != -1 && !existedBefore;

    const mode_t mode = kwsFilexferFileMode(request.eFileType);
    if (fd != -1) {
        // The mode is set whenever the open succeeded, including on a file that existed and is
        // appended to. A failure marks the transfer failed, and discard later removes the file
        // only if it was created here.
        CJyError changed = ChangeMode().load()(working.c_str(), mode);
        if (changed.IsError()) {
            m_debug.DebugLvl(fn, 1, "%s",
                             CJyString::Format("Change mode failed on file <{1}>. Error:<{2}>", working.c_str(),
                                               changed.AsString().c_str())
                                 .c_str());
            request.eStatus = KWS_FX_S_OPEN_FAILURE;
        }
    }

    kwsDatabuf_v2 buffer;
    // Without a receive buffer the transfer is refused below with KWS_FX_S_OTHER.
    if (buffer.getInternalBuffer(kReceiveBufferSize) == nullptr) {
        request.eStatus = KWS_FX_S_OTHER;
        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s", "getRecvDataBuffer failed");
    }
    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("Data buffer size: {1}", CJyString(buffer.getValidLen())).c_str());

    // Closes the file and removes what this transfer created; used on the paths that end
    // without placing the file.
    auto discard = [&]() {
        if (fd != -1) {
            ::close(fd);
            // Reset so that a second call, or the close on the success path, never closes the
            // descriptor twice.
            fd = -1;
        }
        // A file that existed before, or that appeared between the look and the open, is kept as
        // it is.
        if (!createdHere)
            return;
        CJyError removed = CJyUTFOSAPI::unlink(working.c_str());
        if (removed.IsError())
            m_debug.Error(fn, "Failed to unlink file (%s). Error:[%s]", working.c_str(), removed.AsString().c_str());
    };
    auto sendAnswer = [&]() { return SendFilexferAnswer(fn, request, timeout, timedOut); };

    bool replyOwed = true;
    // Any failure so far is answered before the first chunk. The sender finds this answer at its
    // next look and stops, while this side drains until END_REQ, and replyOwed prevents a second
    // answer.
    if (request.eStatus != KWS_FX_S_COMPLETED_SUCCESS) {
        m_debug.Error(fn, "%s",
                      CJyString::Format("Asking sender to stop sending file. File status is not succeeded. Status:{1}",
                                        kwsFilexferStatusName(request.eStatus))
                          .c_str());
        // If even the refusal cannot be sent, there is no drain. The call cleans up and returns 0.
        if (!sendAnswer()) {
            discard();
            return 0;
        }
        replyOwed = false;
    }

    kwsFilexferRequest local{};
    bool intoLocal = false;
    uint64_t written = 0;
    unsigned long dataCount = 0;
    for (;;) {
        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s", "Waiting for any message");
        // The managed block offers its whole room to every message (a raw chunk leaves its own
        // length as the valid length).
        if (!intoLocal)
            (void)buffer.getInternalBuffer(kReceiveBufferSize);
        unsigned long type = 0;
        // A type of 0 accepts any message. The branches below decide by the type that arrived.
        CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, timeout, timedOut);
        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("received messge type {1}", CJyString(type)).c_str());
        if (received.IsError()) {
            // After a failed receive no END_RSP is sent, since replyOwed becomes false.
            request.eStatus = kFxStatusReceiveFailed;
            m_debug.Error(fn, "Receivemessge failed with error: {%s}", received.AsString().c_str());
            replyOwed = false;
            break;
        }

        if (type == KWS_PM_FILEXFER_DATA_REQ) {
            // After a refusal or a write failure, chunks are received and dropped until END_REQ.
            if (request.eStatus != KWS_FX_S_COMPLETED_SUCCESS)
                continue;  // draining after a refusal or a write failure
            const char* data = buffer.getDataBuffer();
            const uint32_t length = buffer.getValidLen();
            ++dataCount;
            if (level >= 10)
                m_debug.DebugLvl(fn, 10, "%s",
                                 CJyString::Format("Recv count : {1}. Data Length: {2}", CJyString(dataCount),
                                                   CJyString(length))
                                     .c_str());
            uint32_t done = 0;
            int writeErrno = 0;
            // Partial writes continue with the rest. For example, a 65512-byte chunk written as
            // 40000 and then 25512 ends with done equal to length.
            while (done < length) {
                const ssize_t n = ::write(fd, data + done, length - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A write that stores nothing without an error would repeat for ever.
                    writeErrno = n < 0 ? errno : ENOSPC;
                    break;
                }
                done += static_cast<uint32_t>(n);
                written += static_cast<uint64_t>(n);
            }
            if (done == length)
                continue;
            m_debug.Error(fn, "%s",
                          CJyString::Format("Writing data into file is failed. ErrorCode: {1}", CJyString(writeErrno))
                              .c_str());
            // The answer carries the total bytes stored across all chunks so far, including the
            // partial part of this one.
            request.ulFileSizeBytes = static_cast<int64_t>(written);
            request.eStatus = KWS_FX_S_WRITE_FAILURE;
            if (!sendAnswer()) {
                // If the answer cannot be sent, the call cleans up and returns 0 without draining,
                // so the session is left mid-transfer.
                request.eStatus = KWS_FX_S_COMPLETED_FAILURE;
                discard();
                return 0;
            }
            replyOwed = false;
            // From here on only the sender's END_REQ matters: a record-sized buffer is enough.
            buffer.setExternalBuffer(reinterpret_cast<char*>(&local), sizeof local);
            intoLocal = true;
            continue;
        }

        if (type == KWS_PM_FILEXFER_END_REQ) {
            // The sender's figures are checked only while this side still holds success. After a
            // failure, END_REQ merely ends the drain.
            if (request.eStatus == KWS_FX_S_COMPLETED_SUCCESS) {
                const uint32_t length = buffer.getValidLen();
                // At most sizeof local bytes are copied. A shorter payload leaves the rest zero,
                // because local is still untouched on this path.
                std::memcpy(&local, buffer.getDataBuffer(), length < sizeof local ? length : sizeof local);
                // For example, if the sender reports 100000 bytes and 99000 were written, the
                // transfer fails even though every write succeeded.
                if (static_cast<uint64_t>(local.ulFileSizeBytes) != written) {
                    m_debug.Error(fn, "%s",
                                  CJyString::Format("ERROR: sender says he sent: {1}, receiver wrote: {2}",
                                                    CJyString(static_cast<long long>(local.ulFileSizeBytes)),
                                                    CJyString(static_cast<unsigned long long>(written)))
                                      .c_str());
                    request.eStatus = KWS_FX_S_COMPLETED_FAILURE;
                } else if (local.eStatus != KWS_FX_S_COMPLETED_SUCCESS) {
                    // The sender could not read or send all of its file: what arrived is not it.
                    m_debug.Error(fn, "%s",
                                  CJyString::Format("ERROR: sender reported status {1}",
                                                    kwsFilexferStatusName(local.eStatus))
                                      .c_str());
                    request.eStatus = KWS_FX_S_COMPLETED_FAILURE;
                }
            }
            break;
        }

        if (level >= 10)
            m_debug.DebugLvl(fn, 10, "%s", CJyString::Format("unexpected message type {1}", CJyString(type)).c_str());
        // An unknown message ends the transfer without an answer, because replyOwed becomes false.
        request.eStatus = KWS_FX_S_COMPLETED_FAILURE;
        replyOwed = false;
        break;
    }

    if (request.eStatus != KWS_FX_S_COMPLETED_SUCCESS) {
        // With a temporary name, only the working file is affected and the destination stays as it
        // was.
        discard();
    } else {
        ::close(fd);
        fd = -1;
        if (temporary) {
            // An existing destination is replaced.
            CJyError moved = FXFile::KWMoveFileEx(working, destination, MOVEFILE_REPLACE_EXISTING);
            if (moved.IsError()) {
                m_debug.DebugLvl(fn, 1, "%s",
                                 CJyString::Format("Failed to move source file <{1}> to dest file <{2}>. Error:[{3}]",
                                                   working.c_str(), destination.c_str(), moved.AsString().c_str())
                                     .c_str());
                // A failed move leaves the destination untouched, and discard removes the working
                // file if this transfer created it.
                request.eStatus = kFxStatusPlacementFailed;
                discard();
            } else {
                // The placed file stays even when its mode cannot be set: it may have replaced an
                // earlier one, so removing it would lose both.
                CJyError changed = ChangeMode().load()(destination.c_str(), mode);
                if (changed.IsError()) {
                    m_debug.DebugLvl(fn, 1, "%s",
                                     CJyString::Format("Failed to change mode of file <{1}>. Error:[{2}]",
                                                       destination.c_str(), changed.AsString().c_str())
                                         .c_str());
                    request.eStatus = kFxStatusPlacementFailed;
                } else if (level >= 10) {
                    m_debug.DebugLvl(fn, 10, "%s",
                                     CJyString::Format("receiveFileCommon move from <{1}> to <{2}> is successful",
                                                       working.c_str(), destination.c_str())
                                         .c_str());
                }
            }
        }
    }

    if (replyOwed) {
        // The single answer reports the bytes written and the final status, including a failed
        // placement.
        request.ulFileSizeBytes = static_cast<int64_t>(written);
        // A failed answer returns 0 even when the file is already in place.
        if (!sendAnswer())
            return 0;
    }

    if (level >= 10)
        m_debug.DebugLvl(fn, 10, "%s",
                         CJyString::Format("Total bytes written: {1}, Returning status {2}",
                                           CJyString(static_cast<unsigned long long>(written)),
                                           kwsFilexferStatusName(request.eStatus))
                             .c_str());
    // The remaining steps run only after a success answer has gone out. A failure here returns 0
    // although the sender already received success.
    if (request.eStatus != KWS_FX_S_COMPLETED_SUCCESS)
        return 0;

    if ((action & kFxWriteParentOwner) != 0) {
        // A destination without a folder takes the current folder's owner and mode.
        const std::string parent = FolderOf(destination);
        SJyFileStat folder;
        CJyError looked = CJyFile::Stat(parent.c_str(), folder);
        if (looked.IsError()) {
            m_debug.Error(fn, "Failed to get information about file:[%s]. Error:[%s]", parent.c_str(),
                          looked.AsString().c_str());
            return 0;
        }
        if (TempFsUTF::chown_utf(destination.c_str(), folder.st_uid, folder.st_gid) != 0) {
            m_debug.Error(fn, "Failed to change the ownership of file:[%s]. Error:[%d]", destination.c_str(), errno);
            return 0;
        }
        // Only the permission bits are copied: a folder with mode 041777 gives the file 0777.
        if (TempFsUTF::chmod_utf(destination.c_str(), folder.st_mode & 0777) != 0) {
            m_debug.Error(fn, "Failed to change the permission of file:[%s]. Error:[%d]", destination.c_str(), errno);
            return 0;
        }
    }
    return 1;
}
