// The delta data phase of a file transfer. The receiver describes the copy it already holds as
// 4,096-byte block signatures (a rolling weak sum and an MD5 each); the sender slides a window
// over its file, references the blocks it finds and sends everything else as literal bytes; the
// receiver rebuilds the file beside the destination and renames it into place. Both sides take
// part in the END_REQ/END_RSP exchange whatever happened, so that the session is left at a
// message boundary for the caller.
#include "session/KwNetwork_FileRSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/KwBuffer.h"
#include "crypto/Kwc.h"
#include "crypto/md5.h"
#include "foundation/CJyDirectory.h"
#include "foundation/CJyFile.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/KwException.h"
#include "session/KwNetwork.h"
#include "session/KwNetwork_FilePlain.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

// The block length of the receiver's signatures.
constexpr int kSignatureBlock = 4096;
// The largest literal piece in one data message.
constexpr uint32_t kDataPiece = 65512;
// References per command message.
constexpr int kPairsPerCommand = 128;
// The largest size one reference may ask for: well above any block this side describes, and
// small enough that a hostile command cannot make the copy buffer grow without bound.
constexpr int32_t kLargestReference = 65536;
// The largest block length a sender accepts: the ring holds a few blocks, so a larger one could
// not be allocated sensibly (and the ring's size would overflow).
constexpr int32_t kLargestBlock = 1 << 20;
// Offsets and sizes travel as 32-bit signed values: files at or above this size are described
// by no signatures and sent as literal data.
constexpr int64_t kLargestDeltaFile = INT32_MAX;
// The ring's reach in bytes; it holds this much and three blocks more.
constexpr int kRingReach = 262144;

const char* const kReceiveFn = "CKwNetwork::receiveFileCommonRSync";
const char* const kSendFn = "KWSession::sendFileCommonRSync";
const char* const kPollFn = "int CKwNetwork::sendFileCommonRSync(const char*, kwsFilexferRequest&, int, bool&)";

// A failure of the delta transfer with the status the end exchange reports.
class RSyncFailure : public KwException {
public:
    RSyncFailure(const char* function, const std::string& message, int line, int32_t failureStatus)
        : KwException(function, message, __FILE__, line, -1), status(failureStatus)
    {
    }
    int32_t status;
};

#define RSYNC_FAIL(function, message, status) throw RSyncFailure((function), (message), __LINE__, (status))

std::atomic<FileRSyncOpen>& OpenOld()
{
    static std::atomic<FileRSyncOpen> open{&CJyUTFOSAPI::open};
    return open;
}

std::atomic<FileRSyncRename>& Rename()
{
    static std::atomic<FileRSyncRename> rename{&CJyUTFOSAPI::rename};
    return rename;
}

std::string Text(const CJyError& error)
{
    return std::string(error.AsString().c_str());
}

void PutBigEndian(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

uint32_t GetBigEndian(const unsigned char* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Writes all length bytes to fd; a signal or a write that stored nothing is retried, a partial
// write goes on with the rest.
void WriteAll(int fd, const char* data, uint32_t length, const std::string& name)
{
    uint32_t done = 0;
    int idle = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            idle = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A file that keeps taking nothing would be retried for ever: after a few empty writes
        // it counts as full.
        if (n == 0 && ++idle < 16)
            continue;
        const int error = n < 0 ? errno : ENOSPC;
        char count[16];
        std::snprintf(count, sizeof count, "%d", static_cast<int>(length - done));
        RSYNC_FAIL(kReceiveFn, std::string("Couldn't write ") + count + " bytes into " + name + ": " + std::strerror(error),
                   KWS_FX_S_WRITE_FAILURE);
    }
}

// One signature from the receiver, in the sender's table.
struct BLKCSUM {
    int32_t index;
    int32_t size;
    uint32_t weak;
    unsigned char md5[16];
    BLKCSUM* next;
};

constexpr size_t kBuckets = 65536;

uint32_t BucketOf(uint32_t weak)
{
    return (weak ^ (weak >> 16)) & 0xFFFF;
}

// Chains stay sorted by weak sum so that a lookup stops at the first larger one; among equal
// sums the entry inserted last (the higher block index) comes first.
void Insert(std::vector<BLKCSUM*>& buckets, BLKCSUM* entry)
{
    BLKCSUM** link = &buckets[BucketOf(entry->weak)];
    while (*link != nullptr && (*link)->weak < entry->weak)
        link = &(*link)->next;
    entry->next = *link;
    *link = entry;
}

}  // namespace

FileRSyncOpen SetFileRSyncOpenForTest(FileRSyncOpen open)
{
    return OpenOld().exchange(open != nullptr ? open : &CJyUTFOSAPI::open);
}

FileRSyncRename SetFileRSyncRenameForTest(FileRSyncRename rename)
{
    return Rename().exchange(rename != nullptr ? rename : &CJyUTFOSAPI::rename);
}

// ---- Receiving side

int CKwNetwork::receiveFileCommonRSync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    const char* const fn = kReceiveFn;
    request.ulFileSizeBytes = 0;
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    const std::string destination = path != nullptr ? path : "";

    int oldFd = -1;
    int tmpFd = -1;
    std::string tmpName;
    bool endReceived = false;
    // Whether the signature message went out (or its send was tried): the sender waits for it
    // before anything else.
    bool signaturesSent = false;
    kwsDatabuf_v2 buffer;

    auto sendAnswer = [&]() { return SendFilexferAnswer(fn, request, timeout, timedOut); };
    auto closeBoth = [&]() {
        if (tmpFd != -1)
            ::close(tmpFd);
        if (oldFd != -1)
            ::close(oldFd);
        tmpFd = -1;
        oldFd = -1;
    };

    int32_t status = KWS_FX_S_COMPLETED_SUCCESS;
    try {
        if (path == nullptr)
            RSYNC_FAIL(fn, "Destination file name is null", KWS_FX_S_OPEN_FAILURE);

        // The existing copy. A missing one gets its folder, so that the new file can be built.
        int64_t size = 0;
        SJyFileStat existing;
        if (CJyFile::Stat(path, existing).IsError()) {
            CJyString folder(path);
            const int slash = folder.ReverseFind('/', 0);
            if (slash > 0) {
                folder.ChopAt(static_cast<unsigned>(slash));
                CJyError created = CJyDirectory::Create(folder.c_str(), true);
                if (created.IsError())
                    m_debug.Error(fn, "Failed to create directory %s: %s", folder.c_str(), created.AsString().c_str());
            }
        } else {
            size = static_cast<int64_t>(existing.st_size);
        }

        // Signatures. A copy too large to be referenced on 32 bits, or one that cannot be
        // opened, is described by none: the sender then sends the whole file.
        kwsFilexferRSync signatures{};
        std::vector<unsigned char> weakSums;
        std::vector<unsigned char> digests;
        if (size > 0 && size <= kLargestDeltaFile) {
            if (OpenOld().load()(&oldFd, path, O_RDONLY, 0).IsError())
                oldFd = -1;
        }
        if (oldFd == -1) {
            m_debug.DebugLvl(fn, 10, "%s", "=> RSYNC (0 checksums)");
        } else {
            const int64_t blocks = (size + kSignatureBlock - 1) / kSignatureBlock;
            weakSums.resize(static_cast<size_t>(blocks) * 4);
            digests.resize(static_cast<size_t>(blocks) * 16);
            char block[kSignatureBlock];
            int64_t done = 0;
            for (int64_t i = 0; i < blocks; ++i) {
                const int length = static_cast<int>(size - done < kSignatureBlock ? size - done : kSignatureBlock);
                readAll(oldFd, block, length, path, fn);
                done += length;
                signatures.fileSize += length;
                PutBigEndian(&weakSums[static_cast<size_t>(i) * 4], Kwc::rsync(block, length));
                const KwcBucket digest = Kwc::md5(block, length);
                std::memcpy(&digests[static_cast<size_t>(i) * 16], digest.data(), 16);
            }
            signatures.blockSize = kSignatureBlock;
            signatures.rsync.rsync_len = static_cast<uint32_t>(weakSums.size());
            signatures.rsync.rsync_val = reinterpret_cast<char*>(weakSums.data());
            signatures.md5.md5_len = static_cast<uint32_t>(digests.size());
            signatures.md5.md5_val = reinterpret_cast<char*>(digests.data());
            m_debug.DebugLvl(fn, 10, "=> RSYNC (%d checksums)", static_cast<int>(blocks));
        }
        {
            kwsDatabuf_v2 out;
            out.setExternalBuffer(reinterpret_cast<char*>(&signatures), sizeof signatures);
            CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_RSYNC, &out, 0, timeout, timedOut);
            signaturesSent = true;
            if (sent.IsError())
                RSYNC_FAIL(fn, "Couldn't send KWS_PM_FILEXFER_RSYNC message. " + Text(sent), KWS_FX_S_SEND_FAILURE);
        }
        std::vector<unsigned char>().swap(weakSums);
        std::vector<unsigned char>().swap(digests);

        // The temporary file: the first free name of the sequence, created exclusively so that a
        // leftover or a concurrent transfer's file is never used.
        CJyError lastAttempt;
        for (int attempt = 0; attempt < 100 && tmpFd == -1; ++attempt) {
            const std::string name = attempt == 0 ? destination + ".tmp" : destination + ".tmp." + std::to_string(attempt);
            lastAttempt = CJyUTFOSAPI::open(&tmpFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
            if (lastAttempt.IsError())
                tmpFd = -1;
            else
                tmpName = name;
        }
        if (tmpFd == -1)
            RSYNC_FAIL(fn, "Couldn't create a temporary file" + Text(lastAttempt), KWS_FX_S_WRITE_FAILURE);

        CJyError changed = CJyUTFOSAPI::chmod(tmpName.c_str(), kwsFilexferFileMode(request.eFileType));
        if (changed.IsError())
            RSYNC_FAIL(fn, "Couldn't change permissions on " + tmpName + ": " + Text(changed), KWS_FX_S_OPEN_FAILURE);

        // Commands and data until the sender's end.
        KwBuffer copy(kSignatureBlock);
        for (;;) {
            (void)buffer.getInternalBuffer(kDataPiece);
            unsigned long type = 0;
            CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, timeout, timedOut);
            if (received.IsError()) {
                m_debug.Error(fn, "Couldn't receive next message. Error:[%s]", received.AsString().c_str());
                RSYNC_FAIL(fn, "Couldn't receive next message", kFxStatusReceiveFailed);
            }

            if (type == KWS_PM_FILEXFER_RSYNC_CMD) {
                // The decoded arrays are released however the command ends.
                struct Release {
                    CKwNetwork* session;
                    kwsDatabuf_v2* body;
                    ~Release() { (void)session->FreeReceivedMessage(KWS_PM_FILEXFER_RSYNC_CMD, body); }
                } release{this, &buffer};
                const kwsFilexferRSyncCMD* command = reinterpret_cast<const kwsFilexferRSyncCMD*>(buffer.getDataBuffer());
                if (command == nullptr || buffer.getValidLen() < sizeof *command)
                    RSYNC_FAIL(fn, "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: mismatched array sizes.",
                               kFxStatusReceiveFailed);
                if (command->offset.offset_len != command->size.size_len)
                    RSYNC_FAIL(fn, "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: mismatched array sizes.",
                               kFxStatusReceiveFailed);
                for (uint32_t i = 0; i < command->offset.offset_len; ++i) {
                    const int32_t offset = command->offset.offset_val[i];
                    const int32_t length = command->size.size_val[i];
                    m_debug.DebugLvl(fn, 10, "<= REF, offset=%d, size=%d", offset, length);
                    if (offset < 0 || length < 0 || length > kLargestReference)
                        RSYNC_FAIL(fn,
                                   "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: offset " + std::to_string(offset) +
                                       " or size " + std::to_string(length) + " out of range.",
                                   kFxStatusReceiveFailed);
                    if (::lseek64(oldFd, static_cast<off64_t>(offset), SEEK_SET) == static_cast<off64_t>(-1)) {
                        char at[32];
                        std::snprintf(at, sizeof at, "%lld", static_cast<long long>(offset));
                        RSYNC_FAIL(fn, "Couldn't seek " + destination + " to offset " + at + ": " + std::strerror(errno),
                                   KWS_FX_S_WRITE_FAILURE);
                    }
                    if (length > copy.size)
                        copy.resize((length + 1023) / 1024 * 1024);
                    try {
                        readAll(oldFd, copy.buf, length, path, fn);
                    } catch (const RSyncFailure&) {
                        throw;
                    } catch (const KwException& failed) {
                        throw RSyncFailure(fn, failed.message != nullptr ? failed.message : "", __LINE__,
                                           KWS_FX_S_WRITE_FAILURE);
                    }
                    WriteAll(tmpFd, copy.buf, static_cast<uint32_t>(length), tmpName);
                }
                continue;
            }

            if (type == KWS_PM_FILEXFER_RSYNC_DATA) {
                m_debug.DebugLvl(fn, 10, "<= DATA, size=%lu", static_cast<unsigned long>(buffer.getValidLen()));
                WriteAll(tmpFd, buffer.getDataBuffer(), buffer.getValidLen(), tmpName);
                continue;
            }

            if (type == KWS_PM_FILEXFER_END_REQ) {
                kwsFilexferRequest end{};
                const uint32_t length = buffer.getValidLen();
                if (buffer.getDataBuffer() != nullptr)
                    std::memcpy(&end, buffer.getDataBuffer(), length < sizeof end ? length : sizeof end);
                endReceived = true;
                m_debug.DebugLvl(fn, 10, "<= DATA_END, status=%d, size=%lld", static_cast<int>(end.eStatus),
                                 static_cast<long long>(end.ulFileSizeBytes));
                if (end.eStatus != KWS_FX_S_COMPLETED_SUCCESS)
                    RSYNC_FAIL(fn, "Source reported transmission error.", end.eStatus);
                request.ulFileSizeBytes = end.ulFileSizeBytes;
                break;
            }

            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
            RSYNC_FAIL(fn, std::string("Unexpected message received: ") + KWN_PRIM_STRING(static_cast<uint32_t>(type)),
                       kFxStatusReceiveFailed);
        }

        // Placement: the rename replaces the destination in one step, so that a failure leaves
        // the old copy whole under its name.
        closeBoth();
        CJyError renamed = Rename().load()(tmpName.c_str(), path);
        if (renamed.IsError())
            RSYNC_FAIL(fn, "Couldn't rename " + tmpName + " to " + destination + ": " + Text(renamed),
                       KWS_FX_S_WRITE_FAILURE);
        tmpName.clear();
    } catch (const RSyncFailure& failure) {
        m_debug.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        status = failure.status != KWS_FX_S_COMPLETED_SUCCESS ? failure.status : KWS_FX_S_COMPLETED_FAILURE;
    } catch (const KwException& failure) {
        m_debug.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        status = KWS_FX_S_COMPLETED_FAILURE;
    } catch (const std::bad_alloc&) {
        m_debug.Error(fn, "%s", "Out of memory");
        status = KWS_FX_S_COMPLETED_FAILURE;
    }

    if (status == KWS_FX_S_COMPLETED_SUCCESS) {
        request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
        return sendAnswer() ? 1 : 0;
    }

    closeBoth();
    if (!tmpName.empty()) {
        CJyError removed = CJyUTFOSAPI::unlink(tmpName.c_str());
        if (removed.IsError())
            m_debug.Error(fn, "Failed to unlink file (%s). Error:[%s]", tmpName.c_str(), removed.AsString().c_str());
    }
    request.eStatus = status;
    if (!signaturesSent) {
        // A copy that could not be read for its signatures still owes the sender the signature
        // message it waits for: without it, the sender would take the answer for a broken
        // exchange and wait out its time-out for another. Described by none, the copy cannot be
        // referenced, and the sender finds the answer at its next look.
        kwsFilexferRSync none{};
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&none), sizeof none);
        (void)SendXDRMessage(KWS_PM_FILEXFER_RSYNC, &out, 0, timeout, timedOut);
    }
    (void)sendAnswer();
    while (!endReceived) {
        (void)buffer.getInternalBuffer(kDataPiece);
        unsigned long type = 0;
        CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, timeout, timedOut);
        if (received.IsError()) {
            m_debug.Error(fn, "Error while receiving KWS_PM_FILEXFER_END_REQ. [%s]", received.AsString().c_str());
            break;
        }
        if (type != KWS_PM_FILEXFER_RSYNC_DATA)
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
        endReceived = type == KWS_PM_FILEXFER_END_REQ;
    }
    return 0;
}

// ---- Sending side

int CKwNetwork::sendFileCommonRSync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    const char* const fn = kSendFn;
    timedOut = false;
    request.ulFileSizeBytes = 0;
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    const std::string source = path != nullptr ? path : "";

    int fd = -1;
    int64_t fileSize = 0;
    bool earlyReply = false;
    kwsFilexferRequest reply{};
    kwsDatabuf_v2 data;

    // A receiver that failed answers at once: look for that answer without waiting.
    auto poll = [&](int line) {
        kwsFilexferRequest early{};
        kwsDatabuf_v2 in;
        in.setExternalBuffer(reinterpret_cast<char*>(&early), sizeof early);
        unsigned long type = KWS_PM_FILEXFER_END_RSP;
        CJyError error = ReceiveXDRMessage(&type, &in, nullptr, 0, 0, timedOut);
        if (!error.IsError()) {
            earlyReply = true;
            reply = early;
            // An answer before the end cannot be a success, whatever status it carries.
            throw RSyncFailure(fn, "Got unexpected KWS_PM_FILEXFER_END_RSP message from destination.", line,
                               early.eStatus != KWS_FX_S_COMPLETED_SUCCESS ? early.eStatus
                                                                           : KWS_FX_S_COMPLETED_FAILURE);
        }
        if (timedOut)
            return;
        m_debug.DebugLvl(kPollFn, 0, "Failed to receive message. Error:[%s]", error.AsString().c_str());
        throw RSyncFailure(fn, "Couldn't receive next message", line, kFxStatusReceiveFailed);
    };
    // Sends length bytes at bytes as one data message.
    auto sendPiece = [&](const char* bytes, uint32_t length, int line) {
        char* block = data.getInternalBuffer(kDataPiece);
        if (block == nullptr)
            throw RSyncFailure(fn, "Could not set up send data buffer at RSYNC_SEND_DATA_LIN.", line,
                               KWS_FX_S_SEND_FAILURE);
        if (bytes != block)
            std::memcpy(block, bytes, length);
        data.setValidLen(length);
        m_debug.DebugLvl(fn, 10, "=> DATA, size=%d", static_cast<int>(length));
        CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_RSYNC_DATA, &data, static_cast<int>(KWS_HDR_RAW), timeout, timedOut);
        if (sent.IsError())
            throw RSyncFailure(fn, "Failed to send KWS_PM_FILEXFER_RSYNC_DATA message. " + Text(sent), line,
                               KWS_FX_S_SEND_FAILURE);
    };

    int32_t status = KWS_FX_S_COMPLETED_SUCCESS;
    try {
        if (path == nullptr)
            RSYNC_FAIL(fn, "Failed to stat : Source file name is null", KWS_FX_S_OPEN_FAILURE);
        SJyFileStat file;
        CJyError looked = CJyFile::Stat(path, file);
        if (looked.IsError())
            RSYNC_FAIL(fn, "Failed to stat " + source + ": " + Text(looked), KWS_FX_S_OPEN_FAILURE);
        fileSize = static_cast<int64_t>(file.st_size);
        CJyError opened = CJyUTFOSAPI::open(&fd, path, O_RDONLY, 0);
        if (opened.IsError()) {
            fd = -1;
            RSYNC_FAIL(fn, "Failed to open " + source + " for reading: " + Text(opened), KWS_FX_S_OPEN_FAILURE);
        }

        // The receiver's signatures, into the block table.
        kwsFilexferRSync signatures{};
        kwsDatabuf_v2 in;
        in.setExternalBuffer(reinterpret_cast<char*>(&signatures), sizeof signatures);
        struct Release {
            CKwNetwork* session;
            kwsDatabuf_v2* body;
            ~Release() { (void)session->FreeReceivedMessage(KWS_PM_FILEXFER_RSYNC, body); }
        } release{this, &in};
        unsigned long type = KWS_PM_FILEXFER_RSYNC;
        CJyError received = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
        if (received.IsError()) {
            m_debug.Error(fn, "Couldn't receive RSync checksums from destination. Error:[%s]", received.AsString().c_str());
            RSYNC_FAIL(fn, "Couldn't receive RSync checksums from destination", kFxStatusReceiveFailed);
        }
        if (static_cast<uint64_t>(signatures.md5.md5_len) != 4 * static_cast<uint64_t>(signatures.rsync.rsync_len))
            RSYNC_FAIL(fn, "Inconsistent array sizes in KWS_PM_FILEXFER_RSYNC message", kFxStatusReceiveFailed);
        int32_t count = static_cast<int32_t>(signatures.rsync.rsync_len / 4);
        m_debug.DebugLvl(fn, 10, "<= RSYNC, %d checksums", static_cast<int>(count));
        int32_t blockSize = kSignatureBlock;
        if (count > 0) {
            blockSize = signatures.blockSize;
            // Offsets are block index times block length on 32 bits, and the ring holds a few
            // blocks: anything outside that cannot be matched safely.
            if (blockSize <= 0 || blockSize > kLargestBlock ||
                static_cast<int64_t>(count - 1) * blockSize > static_cast<int64_t>(INT32_MAX))
                RSYNC_FAIL(fn,
                           "Invalid block size " + std::to_string(blockSize) + " for " + std::to_string(count) +
                               " checksums in KWS_PM_FILEXFER_RSYNC message",
                           kFxStatusReceiveFailed);
        }
        // A file too large for 32-bit offsets travels whole as literal data.
        if (fileSize > kLargestDeltaFile)
            count = 0;

        std::vector<BLKCSUM> entries(static_cast<size_t>(count));
        std::vector<BLKCSUM*> buckets(count > 0 ? kBuckets : 0, nullptr);
        int64_t remaining = signatures.fileSize;
        const unsigned char* weakSums = reinterpret_cast<const unsigned char*>(signatures.rsync.rsync_val);
        const unsigned char* digests = reinterpret_cast<const unsigned char*>(signatures.md5.md5_val);
        for (int32_t i = 0; i < count; ++i) {
            BLKCSUM& entry = entries[static_cast<size_t>(i)];
            entry.index = i;
            const int64_t length = remaining < blockSize ? remaining : blockSize;
            entry.size = length > 0 ? static_cast<int32_t>(length) : 0;
            remaining -= blockSize;
            entry.weak = GetBigEndian(weakSums + static_cast<size_t>(i) * 4);
            std::memcpy(entry.md5, digests + static_cast<size_t>(i) * 16, 16);
            entry.next = nullptr;
            Insert(buckets, &entry);
        }

        if (count == 0) {
            // Nothing to match against: the whole file as literal data.
            uint64_t left = static_cast<uint64_t>(fileSize);
            while (left > 0) {
                poll(__LINE__);
                char* block = data.getInternalBuffer(kDataPiece);
                if (block == nullptr)
                    RSYNC_FAIL(fn, "Could not set up send data buffer at RSYNC_SEND_DATA_LIN.", KWS_FX_S_SEND_FAILURE);
                const uint32_t length = left < kDataPiece ? static_cast<uint32_t>(left) : kDataPiece;
                readAll(fd, block, static_cast<int>(length), path, fn);
                sendPiece(block, length, __LINE__);
                left -= length;
            }
        } else {
            const int B = blockSize;
            // The ring holds the unsent literal run (flushed at half the ring), the window and
            // one block read ahead. Reads fall one block apart counted from the last reference,
            // so even the three blocks of the largest block length keep those apart.
            const int S = B * (kRingReach / B + 3);
            KwBuffer ringBuffer(S);
            unsigned char* ring = reinterpret_cast<unsigned char*>(ringBuffer.buf);

            std::vector<int32_t> offsets;
            std::vector<int32_t> sizes;
            offsets.reserve(kPairsPerCommand);
            sizes.reserve(kPairsPerCommand);
            auto sendCommand = [&](int line) {
                kwsFilexferRSyncCMD command{};
                command.offset.offset_len = static_cast<uint32_t>(offsets.size());
                command.offset.offset_val = offsets.data();
                command.size.size_len = static_cast<uint32_t>(sizes.size());
                command.size.size_val = sizes.data();
                kwsDatabuf_v2 out;
                out.setExternalBuffer(reinterpret_cast<char*>(&command), sizeof command);
                CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_RSYNC_CMD, &out, 0, timeout, timedOut);
                if (sent.IsError())
                    throw RSyncFailure(fn, "Couldn't send KWS_PM_FILEXFER_RSYNC_CMD message." + Text(sent), line,
                                       KWS_FX_S_SEND_FAILURE);
                offsets.clear();
                sizes.clear();
            };
            // The bytes from..to of the ring (going on from its start when to is before from), in
            // pieces that never cross the ring's end.
            auto sendRange = [&](int from, int to, int line) {
                if (from == S)
                    from = 0;
                while (from != to) {
                    const int end = to > from ? to : S;
                    const int length = end - from < static_cast<int>(kDataPiece) ? end - from : static_cast<int>(kDataPiece);
                    sendPiece(reinterpret_cast<const char*>(ring + from), static_cast<uint32_t>(length), line);
                    from += length;
                    if (from == S && to != S)
                        from = 0;
                }
            };
            auto freshSum = [&](int from, int to) -> uint32_t {
                if (to > from)
                    return Kwc::rsync(ring + from, to - from);
                return Kwc::rsyncUpdate(Kwc::rsync(ring + from, S - from), ring, to);
            };

            int W = 0;
            int R = 0;
            int T = B;
            int P = 0;
            int E = 0;
            uint32_t weak = 0;
            unsigned char leaving = 0;
            bool rolling = false;
            bool lastChunk = false;
            int64_t bytesRead = 0;
            for (;;) {
                int windowLength = B;
                bool computed = false;
                if (R < T) {
                    int chunk = B;
                    if (fileSize - bytesRead < B) {
                        chunk = static_cast<int>(fileSize - bytesRead);
                        lastChunk = true;
                    }
                    readAll(fd, ring + R, chunk, path, fn);
                    bytesRead += chunk;
                    if (R + chunk < T) {
                        // The file ended inside the window: what is left is one short window.
                        if (R + chunk == W) {
                            R = W;
                            break;
                        }
                        R = R + chunk;
                        E = R;
                        weak = freshSum(W, E);
                        windowLength = ((E - W) % S + S) % S;
                        computed = true;
                    } else {
                        R += chunk;
                    }
                }
                if (!computed) {
                    E = T;
                    weak = rolling ? Kwc::rsyncRoll(weak, B, leaving, ring[E - 1]) : freshSum(W, E);
                    windowLength = B;
                }

                // Lookup: the chain is sorted, so the first larger sum ends it; the window's MD5 is
                // computed once, for the first entry whose sum and length agree.
                const BLKCSUM* match = nullptr;
                bool digested = false;
                unsigned char digest[16];
                for (const BLKCSUM* entry = buckets[BucketOf(weak)]; entry != nullptr; entry = entry->next) {
                    if (entry->weak > weak)
                        break;
                    if (entry->weak != weak || entry->size != windowLength)
                        continue;
                    if (!digested) {
                        md5_state_s state;
                        md5_init(&state);
                        if (E > W) {
                            md5_append(&state, ring + W, E - W);
                        } else {
                            md5_append(&state, ring + W, S - W);
                            md5_append(&state, ring, E);
                        }
                        md5_finish(&state, digest);
                        digested = true;
                    }
                    if (std::memcmp(entry->md5, digest, sizeof digest) == 0) {
                        match = entry;
                        break;
                    }
                }

                if (match != nullptr) {
                    if (P != W) {
                        poll(__LINE__);
                        sendRange(P, W, __LINE__);
                        P = W;
                    }
                    offsets.push_back(match->index * B);
                    sizes.push_back(match->size);
                    m_debug.DebugLvl(fn, 10, "=> REF, offset=%d, size=%d", static_cast<int>(match->index * B),
                                     static_cast<int>(match->size));
                    if (static_cast<int>(offsets.size()) == kPairsPerCommand) {
                        poll(__LINE__);
                        sendCommand(__LINE__);
                    }
                    if (E == S) {
                        W = 0;
                        R = 0;
                        T = B;
                    } else {
                        W = E;
                        T = E + B;
                        if (T > S && R == S) {
                            R = 0;
                            T -= S;
                        }
                    }
                    P = W;
                    rolling = false;
                } else {
                    if (!offsets.empty()) {
                        poll(__LINE__);
                        sendCommand(__LINE__);
                    }
                    leaving = ring[W];
                    if (++W == S)
                        W = 0;
                    if (E == S) {
                        R = 0;
                        T = 1;
                    } else {
                        T = E + 1;
                    }
                    if (((W - P) % S + S) % S >= S / 2) {
                        poll(__LINE__);
                        sendRange(P, W, __LINE__);
                        P = W;
                    }
                    rolling = true;
                }
                if (lastChunk)
                    break;
            }

            // What is left: the pending references, then the literal run up to the read position.
            poll(__LINE__);
            if (!offsets.empty())
                sendCommand(__LINE__);
            poll(__LINE__);
            sendRange(P, R, __LINE__);
        }
    } catch (const RSyncFailure& failure) {
        m_debug.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        status = failure.status != KWS_FX_S_COMPLETED_SUCCESS ? failure.status : KWS_FX_S_COMPLETED_FAILURE;
    } catch (const KwException& failure) {
        m_debug.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        status = KWS_FX_S_COMPLETED_FAILURE;
    } catch (const std::bad_alloc&) {
        m_debug.Error(fn, "%s", "Out of memory");
        status = KWS_FX_S_COMPLETED_FAILURE;
    }

    // The end exchange, also after a failure: the receiver learns the status and can stop
    // draining.
    if (fd != -1)
        ::close(fd);
    request.eStatus = status;
    request.ulFileSizeBytes = fileSize;
    m_debug.DebugLvl(fn, 10, "=> DATA_END, status=%d, size=%lld", static_cast<int>(status),
                     static_cast<long long>(fileSize));
    {
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        (void)SendXDRMessage(KWS_PM_FILEXFER_END_REQ, &out, 0, timeout, timedOut);
    }
    if (earlyReply) {
        request.eStatus = reply.eStatus != KWS_FX_S_COMPLETED_SUCCESS ? reply.eStatus : status;
        return 0;
    }
    kwsDatabuf_v2 in;
    for (;;) {
        (void)in.getInternalBuffer(sizeof(kwsFilexferRequest));
        unsigned long type = 0;
        CJyError received = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
        if (received.IsError()) {
            m_debug.Error(fn, "Error while expecting KWS_PM_FILEXFER_END_RSP message. Error:[%s]",
                          received.AsString().c_str());
            return 0;
        }
        if (type != KWS_PM_FILEXFER_END_RSP) {
            if (type != KWS_PM_FILEXFER_RSYNC_DATA)
                (void)FreeReceivedMessage(static_cast<uint32_t>(type), &in);
            continue;
        }
        kwsFilexferRequest answer{};
        const uint32_t length = in.getValidLen();
        if (in.getDataBuffer() != nullptr)
            std::memcpy(&answer, in.getDataBuffer(), length < sizeof answer ? length : sizeof answer);
        request.eStatus = answer.eStatus;
        break;
    }
    return status == KWS_FX_S_COMPLETED_SUCCESS && request.eStatus == KWS_FX_S_COMPLETED_SUCCESS ? 1 : 0;
}
