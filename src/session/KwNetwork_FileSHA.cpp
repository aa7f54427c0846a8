// The block-compare data phase of a file transfer: the receiver hashes the copy it already has in
// 32,768-byte blocks (a CRC-32 and a SHA-256 each) and sends the checksums in groups; the sender
// reads its file block by block and sends only the blocks whose checksums differ, then whatever
// lies beyond the receiver's copy; the receiver writes every piece at its offset, cuts the file
// to the sender's size and places it. Both loops poll, so that changed blocks of early groups
// travel while later groups are still being hashed. Whatever happens, each side sends its closing
// message (END_REQ, END_RSP) so that the other's loop ends and the session stays at a message
// boundary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "crypto/Kwc.h"
#include "foundation/CJyDirectory.h"
#include "foundation/CJyFile.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXFile.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "session/KwNetwork.h"
#include "session/KwNetwork_FilePlain.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kBlockSize = 32768;
constexpr int kBlocksPerGroup = 16;
constexpr int kShaBytes = 32;
constexpr int kCrcBytes = 4;
// A SHA_DATA body: the 8-byte offset, then at most this many bytes, 65,512 in all.
constexpr uint32_t kOffsetBytes = 8;
constexpr uint32_t kDataPieceBytes = 65504;
constexpr uint32_t kDataMessageBytes = kOffsetBytes + kDataPieceBytes;
// The largest block a sender accepts from a receiver's checksum message.
constexpr int kMaxPeerBlockSize = 1 << 20;

// The lines of the block exchange go to the process-wide debug log.
EvDebug& ProcessLog()
{
    static EvDebug log;
    return log;
}

// A failure inside the transfer: the message and the status it carries (0: none of its own).
class ShaFailure : public KwException {
public:
    ShaFailure(const char* function, const std::string& message, int32_t status, int line)
        : KwException(function, message, __FILE__, line, -1), status(status)
    {
    }
    int32_t status;
};

#define SHA_FAIL(function, message, status) throw ShaFailure((function), (message), (status), __LINE__)

int32_t CarriedStatus(const KwException& failure)
{
    const ShaFailure* own = dynamic_cast<const ShaFailure*>(&failure);
    return own != nullptr ? own->status : 0;
}

std::string Text(const CJyError& error)
{
    return std::string(error.AsString().c_str());
}

// The block's CRC-32: the register starts at all ones and is not complemented at the end.
uint32_t BlockCrc(const void* data, int length)
{
    uint32_t crc = 0xFFFFFFFFu;
    Kwc::crc32(data, length, &crc);
    return crc;
}

void PutBe32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

uint32_t GetBe32(const unsigned char* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

void PutBe64(unsigned char* out, uint64_t value)
{
    PutBe32(out, static_cast<uint32_t>(value >> 32));
    PutBe32(out + 4, static_cast<uint32_t>(value));
}

uint64_t GetBe64(const unsigned char* in)
{
    return (static_cast<uint64_t>(GetBe32(in)) << 32) | GetBe32(in + 4);
}

// The request record as an END_REQ or END_RSP body.
void PointAtRecord(kwsDatabuf_v2& buffer, kwsFilexferRequest& record)
{
    buffer.setExternalBuffer(reinterpret_cast<char*>(&record), sizeof record);
}

// The record a received END_REQ or END_RSP carried.
kwsFilexferRequest RecordOf(kwsDatabuf_v2& buffer)
{
    kwsFilexferRequest record{};
    const uint32_t length = buffer.getValidLen();
    if (buffer.getDataBuffer() != nullptr)
        std::memcpy(&record, buffer.getDataBuffer(), length < sizeof record ? length : sizeof record);
    return record;
}

}  // namespace

// ---- Receiving side

int CKwNetwork::receiveFileCommonSHA(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    static const char* const fn = "KWSession::receiveFileCommonSHA";
    EvDebug& processLog = ProcessLog();
    const std::string destination = path != nullptr ? path : "";
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    request.ulFileSizeBytes = 0;
    const bool temporary = (request.eWriteAction & KWS_FX_W_TEMPFILE) != 0;
    std::string working = destination;
    if (temporary) {
        working = kwsFilexferTemporaryPath(destination);
        m_debug.DebugLvl(fn, 10, "%s", "receiveFileCommonSHA KWS_FX_W_TEMPFILE flag is set");
    }
    const mode_t mode = kwsFilexferFileMode(request.eFileType);

    int fd = -1;
    bool existedBefore = false;
    bool endRequestReceived = false;
    // The status of a failure that carries none: a file already written to is a write failure.
    int32_t statusInForce = 0;
    int result = 0;
    kwsDatabuf_v2 buffer;

    try {
        SJyFileStat found;
        uint64_t copySize = 0;
        if (!CJyFile::Stat(working.c_str(), found).IsError()) {
            existedBefore = true;
            copySize = found.st_size > 0 ? static_cast<uint64_t>(found.st_size) : 0;
        } else {
            const std::string::size_type slash = working.rfind('/');
            const std::string folder = slash == std::string::npos ? std::string() : working.substr(0, slash);
            if (!folder.empty()) {
                CJyError created = CJyDirectory::Create(folder.c_str(), true);
                if (created.IsError())
                    processLog.Error(fn, "Failed to create directory %s: %s", folder.c_str(), Text(created).c_str());
            }
        }

        // The present content is the base of the comparison: never truncated here.
        CJyError opened = CJyUTFOSAPI::open(&fd, working.c_str(), O_RDWR | O_CREAT, 0);
        if (opened.IsError()) {
            fd = -1;
            SHA_FAIL(fn, "Failed to open " + working + " for writing: " + Text(opened), KWS_FX_S_OPEN_FAILURE);
        }
        CJyError changed = kwsFilexferChmod(working.c_str(), mode);
        if (changed.IsError())
            SHA_FAIL(fn, "Couldn't change permissions on " + working + ": " + Text(changed), KWS_FX_S_OPEN_FAILURE);

        std::vector<unsigned char> block(kBlockSize);
        unsigned char shas[kBlocksPerGroup * kShaBytes];
        unsigned char crcs[kBlocksPerGroup * kCrcBytes];
        uint64_t hashed = 0;
        bool shaEndSent = false;

        auto seekTo = [&](uint64_t offset, int32_t status) {
            if (::lseek64(fd, static_cast<off64_t>(offset), SEEK_SET) == static_cast<off64_t>(-1))
                SHA_FAIL(fn,
                         "Couldn't seek " + working + " to offset " + std::to_string(static_cast<long long>(offset)) +
                             ": " + std::strerror(errno),
                         status);
        };

        for (;;) {
            // Poll while checksums are still to go out; then wait for the sender. After the
            // last checksum the sender owes nothing until it has compared every block it was
            // given, which takes as long as its file does: a time-out there only means it is
            // still comparing, and the wait goes on while the connection stands. A closed or
            // reset connection fails the receive itself, at once.
            unsigned long type = 0;
            (void)buffer.getInternalBuffer(kDataMessageBytes);
            CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, shaEndSent ? timeout : 0, timedOut);
            if (received.IsError() && !timedOut) {
                m_debug.DebugLvl(fn, 0, "ReceiveMessage is failed. Error:[%s]", Text(received).c_str());
                SHA_FAIL(fn, "Couldn't receive next message", kFxStatusReceiveFailed);
            }
            if (!received.IsError()) {
                if (type == KWS_PM_FILEXFER_END_REQ)
                    break;
                if (type != KWS_PM_FILEXFER_SHA_DATA) {
                    (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
                    SHA_FAIL(fn, std::string("Unexpected message received: ") + KWN_PRIM_STRING(static_cast<uint32_t>(type)),
                             kFxStatusReceiveFailed);
                }
                const uint32_t length = buffer.getValidLen();
                const unsigned char* body = reinterpret_cast<const unsigned char*>(buffer.getDataBuffer());
                if (length < kOffsetBytes || body == nullptr)
                    SHA_FAIL(fn, "Invalid KWS_PM_FILEXFER_SHA_DATA received: no offset.", kFxStatusReceiveFailed);
                const uint64_t offset = GetBe64(body);
                const uint32_t count = length - kOffsetBytes;
                processLog.DebugLvl(fn, 10, "<= DATA, offset=%lld, size=%lu", static_cast<long long>(offset),
                                    static_cast<unsigned long>(count));
                seekTo(offset, KWS_FX_S_WRITE_FAILURE);
                uint32_t done = 0;
                while (done < count) {
                    const ssize_t n = ::write(fd, body + kOffsetBytes + done, count - done);
                    if (n > 0) {
                        done += static_cast<uint32_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    // A write that stores nothing without an error would repeat for ever.
                    const int cause = n < 0 ? errno : ENOSPC;
                    SHA_FAIL(fn,
                             "Couldn't write " + std::to_string(count - done) + " bytes into " + working + ": " +
                                 std::strerror(cause),
                             KWS_FX_S_WRITE_FAILURE);
                }
                statusInForce = KWS_FX_S_WRITE_FAILURE;
            }

            // One group of checksums per pass while the copy is not all hashed.
            if (hashed < copySize) {
                seekTo(hashed, statusInForce);
                int blocks = 0;
                uint64_t groupBytes = 0;
                while (blocks < kBlocksPerGroup && hashed < copySize) {
                    const uint64_t left = copySize - hashed;
                    const int size = left < static_cast<uint64_t>(kBlockSize) ? static_cast<int>(left) : kBlockSize;
                    readAll(fd, block.data(), size, working.c_str(), fn);
                    processLog.DebugLvl(fn, 10, "=> SHA, offset=%lld, size=%d", static_cast<long long>(hashed), size);
                    PutBe32(crcs + blocks * kCrcBytes, BlockCrc(block.data(), size));
                    const KwcBucket digest = Kwc::sha256(block.data(), size);
                    std::memcpy(shas + blocks * kShaBytes, digest.data(), kShaBytes);
                    hashed += static_cast<uint64_t>(size);
                    groupBytes += static_cast<uint64_t>(size);
                    ++blocks;
                }
                kwsFilexferSHA group{};
                group.blockSize = kBlockSize;
                group.groupSize = static_cast<int32_t>(groupBytes);
                group.sha.sha_len = static_cast<uint32_t>(blocks * kShaBytes);
                group.sha.sha_val = reinterpret_cast<char*>(shas);
                group.crc.crc_len = static_cast<uint32_t>(blocks * kCrcBytes);
                group.crc.crc_val = reinterpret_cast<char*>(crcs);
                kwsDatabuf_v2 out;
                out.setExternalBuffer(reinterpret_cast<char*>(&group), sizeof group);
                CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_SHA, &out, 0, timeout, timedOut);
                if (sent.IsError()) {
                    m_debug.DebugLvl(fn, 0, "Failed to send KWS_PM_FILEXFER_SHA. Error:[%s]", Text(sent).c_str());
                    SHA_FAIL(fn, "Couldn't send KWS_PM_FILEXFER_SHA message", KWS_FX_S_SEND_FAILURE);
                }
            }
            if (hashed >= copySize && !shaEndSent) {
                processLog.DebugLvl(fn, 10, "%s", "=> SHA_END");
                kwsFilexferSHAEnd end{};
                kwsDatabuf_v2 out;
                out.setExternalBuffer(reinterpret_cast<char*>(&end), sizeof end);
                CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_SHA_END, &out, 0, timeout, timedOut);
                if (sent.IsError()) {
                    m_debug.DebugLvl(fn, 0, "Failed to send KWS_PM_FILEXFER_SHA_END. Error:[%s]", Text(sent).c_str());
                    SHA_FAIL(fn, "Couldn't send KWS_PM_FILEXFER_SHA_END message", KWS_FX_S_SEND_FAILURE);
                }
                shaEndSent = true;
            }
        }

        // END_REQ is in: from here on nothing is left to drain, whatever it says.
        endRequestReceived = true;
        const kwsFilexferRequest sender = RecordOf(buffer);
        const int64_t senderSize = sender.ulFileSizeBytes;
        processLog.DebugLvl(fn, 10, "<= DATA_END, status=%d, size=%lld", static_cast<int>(sender.eStatus),
                            static_cast<long long>(senderSize));
        if (sender.eStatus != KWS_FX_S_COMPLETED_SUCCESS)
            SHA_FAIL(fn, "Source reported transmission error.", sender.eStatus);
        if (::ftruncate64(fd, static_cast<off64_t>(senderSize)) != 0)
            SHA_FAIL(fn, "Couldn't resize " + working + ": " + std::strerror(errno), KWS_FX_S_WRITE_FAILURE);
        request.ulFileSizeBytes = senderSize;

        ::close(fd);
        fd = -1;
        request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
        result = 1;
        if (temporary) {
            CJyError moved = FXFile::KWMoveFileEx(working, destination, MOVEFILE_REPLACE_EXISTING);
            if (moved.IsError()) {
                m_debug.Error(fn, "Failed to move source file <%s> to dest file <%s>. Error:<%s>", working.c_str(),
                              destination.c_str(), Text(moved).c_str());
                request.eStatus = kFxStatusPlacementFailed;
                result = 0;
                if (!existedBefore) {
                    CJyError removed = CJyUTFOSAPI::unlink(working.c_str());
                    if (removed.IsError())
                        m_debug.Error(fn, "Failed to unlink file (%s). Error:[%s]", working.c_str(),
                                      Text(removed).c_str());
                }
            } else {
                // The placed file stays even when its mode cannot be set: it may have replaced an
                // earlier one, so removing it would lose both.
                CJyError placedMode = kwsFilexferChmod(destination.c_str(), mode);
                if (placedMode.IsError()) {
                    m_debug.Error(fn, "Failed to change mode of file <%s>. Error:<%s>", destination.c_str(),
                                  Text(placedMode).c_str());
                    request.eStatus = kFxStatusPlacementFailed;
                    result = 0;
                } else {
                    m_debug.DebugLvl(fn, 10, "%s",
                                     CJyString::Format("receiveFileCommonSHA move from <{1}> to <{2}> is successful",
                                                       working.c_str(), destination.c_str())
                                         .c_str());
                }
            }
        }
    } catch (const KwException& failure) {
        processLog.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        // A failed file stays as it is: it is never cut to a size it did not reach.
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
        int32_t status = CarriedStatus(failure);
        if (status == 0)
            status = statusInForce;
        request.eStatus = status != 0 ? status : KWS_FX_S_COMPLETED_FAILURE;
        result = 0;
    }

    kwsDatabuf_v2 out;
    PointAtRecord(out, request);
    CJyError answered = SendXDRMessage(KWS_PM_FILEXFER_END_RSP, &out, 0, timeout, timedOut);
    if (answered.IsError())
        processLog.Error(fn, "Failed to send KWS_PM_FILEXFER_END_RSP. Error:[%s]", Text(answered).c_str());

    // The sender stops at the answer but may have sent more before it saw it.
    while (!endRequestReceived) {
        unsigned long type = 0;
        (void)buffer.getInternalBuffer(kDataMessageBytes);
        CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, timeout, timedOut);
        if (received.IsError()) {
            processLog.Error(fn, "Failed to receive KWS_PM_FILEXFER_END_REQ. Error:[%s]", Text(received).c_str());
            result = 0;
            break;
        }
        if (type == KWS_PM_FILEXFER_END_REQ)
            break;
        (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
    }
    return result;
}

// ---- Sending side

int CKwNetwork::sendFileCommonSHA(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    static const char* const fn = "CKwNetwork::::sendFileCommonSHA";
    EvDebug& processLog = ProcessLog();
    const std::string source = path != nullptr ? path : "";
    request.eStatus = KWS_FX_S_COMPLETED_SUCCESS;
    request.ulFileSizeBytes = 0;

    int fd = -1;
    int64_t fileSize = 0;
    int32_t status = KWS_FX_S_COMPLETED_SUCCESS;
    int result = 0;
    bool answerReceived = false;
    kwsDatabuf_v2 buffer;

    try {
        SJyFileStat found;
        CJyError looked = CJyFile::Stat(source.c_str(), found);
        if (looked.IsError())
            SHA_FAIL(fn, "Failed to stat " + source + ": " + Text(looked), KWS_FX_S_OPEN_FAILURE);
        fileSize = found.st_size;
        CJyError opened = CJyUTFOSAPI::open(&fd, source.c_str(), O_RDONLY, 0);
        if (opened.IsError()) {
            fd = -1;
            SHA_FAIL(fn, "Failed to open " + source + " for reading: " + Text(opened), KWS_FX_S_OPEN_FAILURE);
        }

        // One block of the receiver's copy: its checksums and the length it covers.
        struct Pending {
            uint32_t crc;
            unsigned char sha[kShaBytes];
            int blockSize;
        };
        std::deque<Pending> pending;
        std::vector<unsigned char> block(kBlockSize);
        kwsDatabuf_v2 data;
        uint64_t offset = 0;
        bool checksumsComplete = false;
        const uint64_t size = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;

        // Sends count bytes that stand after the 8 offset bytes of data's block, at at.
        auto sendData = [&](uint64_t at, uint32_t count) {
            unsigned char* message = reinterpret_cast<unsigned char*>(data.getDataBuffer());
            PutBe64(message, at);
            data.setValidLen(kOffsetBytes + count);
            CJyError sent = SendXDRMessage(KWS_PM_FILEXFER_SHA_DATA, &data, 0, timeout, timedOut);
            if (sent.IsError()) {
                m_debug.DebugLvl(fn, 0, "Failed to send KWS_PM_FILEXFER_SHA_DATA. Error:[%s]", Text(sent).c_str());
                SHA_FAIL(fn, "Failed to send KWS_PM_FILEXFER_SHA_DATA message.", KWS_FX_S_SEND_FAILURE);
            }
        };
        auto dataBlock = [&](uint32_t count) -> unsigned char* {
            char* message = data.getInternalBuffer(kOffsetBytes + count);
            if (message == nullptr)
                SHA_FAIL(fn, "Could not set up send data buffer.", KWS_FX_S_SEND_FAILURE);
            return reinterpret_cast<unsigned char*>(message);
        };

        while (offset < size) {
            unsigned long type = 0;
            (void)buffer.getInternalBuffer(sizeof(kwsFilexferRequest));
            // With no block to compare and no tail to send, the receiver's next checksums are
            // all this side can wait for: a receiver silent for the whole time-out has gone, and
            // the transfer fails instead of waiting for ever.
            const bool waiting = pending.empty() && !checksumsComplete;
            CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, waiting ? timeout : 0, timedOut);
            if (received.IsError() && (!timedOut || waiting)) {
                m_debug.DebugLvl(fn, 0, "Failed to receive message. Error:[%s]", Text(received).c_str());
                SHA_FAIL(fn, "Couldn't receive next message", kFxStatusReceiveFailed);
            }
            if (!received.IsError()) {
                if (type == KWS_PM_FILEXFER_SHA_END) {
                    processLog.DebugLvl(fn, 10, "%s", "<= SHA_END");
                    checksumsComplete = true;
                } else if (type == KWS_PM_FILEXFER_END_RSP) {
                    answerReceived = true;
                    const kwsFilexferRequest answer = RecordOf(buffer);
                    processLog.DebugLvl(fn, 10, "<= DATA_END, status=%d", static_cast<int>(answer.eStatus));
                    SHA_FAIL(fn, "Destination reported transmission error.", answer.eStatus);
                } else if (type == KWS_PM_FILEXFER_SHA) {
                    const kwsFilexferSHA* group = reinterpret_cast<const kwsFilexferSHA*>(buffer.getDataBuffer());
                    const kwsFilexferSHA copy = group != nullptr ? *group : kwsFilexferSHA{};
                    const bool matched = static_cast<uint64_t>(copy.sha.sha_len) == 8ull * copy.crc.crc_len;
                    const bool sized = copy.blockSize > 0 && copy.blockSize <= kMaxPeerBlockSize;
                    if (matched && sized) {
                        // Entries keep the block size of their message; the buffer holds the
                        // largest of them.
                        if (static_cast<size_t>(copy.blockSize) > block.size())
                            block.resize(static_cast<size_t>(copy.blockSize));
                        const unsigned char* crcs = reinterpret_cast<const unsigned char*>(copy.crc.crc_val);
                        const unsigned char* shas = reinterpret_cast<const unsigned char*>(copy.sha.sha_val);
                        for (uint32_t i = 0; i + kCrcBytes <= copy.crc.crc_len; i += kCrcBytes) {
                            Pending entry{};
                            entry.crc = GetBe32(crcs + i);
                            std::memcpy(entry.sha, shas + i * 8, kShaBytes);
                            entry.blockSize = copy.blockSize;
                            pending.push_back(entry);
                            processLog.DebugLvl(fn, 10, "%s", "<= SHA");
                        }
                    }
                    (void)FreeReceivedMessage(KWS_PM_FILEXFER_SHA, &buffer);
                    if (!matched)
                        SHA_FAIL(fn, "Invalid KWS_PM_FILEXFER_SHA received: mismatched array sizes.",
                                 kFxStatusReceiveFailed);
                    if (!sized)
                        SHA_FAIL(fn,
                                 "Invalid KWS_PM_FILEXFER_SHA received: block size " + std::to_string(copy.blockSize) +
                                     ".",
                                 kFxStatusReceiveFailed);
                } else {
                    (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
                    SHA_FAIL(fn, std::string("Unexpected message received: ") + KWN_PRIM_STRING(static_cast<uint32_t>(type)),
                             kFxStatusReceiveFailed);
                }
            }

            if (!pending.empty()) {
                const Pending entry = pending.front();
                pending.pop_front();
                const uint64_t left = size - offset;
                const int length = left < static_cast<uint64_t>(entry.blockSize) ? static_cast<int>(left)
                                                                                   : entry.blockSize;
                readAll(fd, block.data(), length, source.c_str(), fn);
                // The digest only when the cheap checksum already agrees.
                bool same = BlockCrc(block.data(), length) == entry.crc;
                if (same) {
                    const KwcBucket digest = Kwc::sha256(block.data(), length);
                    same = std::memcmp(digest.data(), entry.sha, kShaBytes) == 0;
                }
                if (same) {
                    offset += static_cast<uint64_t>(length);
                    continue;
                }
                int sentBytes = 0;
                while (sentBytes < length) {
                    const uint32_t rest = static_cast<uint32_t>(length - sentBytes);
                    const uint32_t piece = rest < kDataPieceBytes ? rest : kDataPieceBytes;
                    unsigned char* message = dataBlock(piece);
                    std::memcpy(message + kOffsetBytes, block.data() + sentBytes, piece);
                    processLog.DebugLvl(fn, 10, "=> DATA, offset=%lld, size=%d", static_cast<long long>(offset),
                                        static_cast<int>(piece));
                    sendData(offset, piece);
                    offset += piece;
                    sentBytes += static_cast<int>(piece);
                }
                continue;
            }

            if (checksumsComplete) {
                const uint64_t left = size - offset;
                const uint32_t piece = left < kDataPieceBytes ? static_cast<uint32_t>(left) : kDataPieceBytes;
                unsigned char* message = dataBlock(piece);
                readAll(fd, message + kOffsetBytes, static_cast<int>(piece), source.c_str(), fn);
                processLog.DebugLvl(fn, 10, "=> DATA, offset=%lld, size=%d", static_cast<long long>(offset),
                                    static_cast<int>(piece));
                sendData(offset, piece);
                offset += piece;
            }
        }
        result = 1;
    } catch (const KwException& failure) {
        processLog.Error(fn, "%s", failure.message != nullptr ? failure.message : "");
        result = 0;
        status = CarriedStatus(failure);
        if (status == 0)
            status = KWS_FX_S_COMPLETED_FAILURE;
    }

    if (fd != -1)
        ::close(fd);
    request.eStatus = status;
    request.ulFileSizeBytes = fileSize;
    kwsDatabuf_v2 out;
    PointAtRecord(out, request);
    CJyError ended = SendXDRMessage(KWS_PM_FILEXFER_END_REQ, &out, 0, timeout, timedOut);
    if (ended.IsError())
        m_debug.DebugLvl(fn, 0, "Failed to send KWS_PM_FILEXFER_END_REQ. Error:[%s]", Text(ended).c_str());

    // Checksums the receiver sent before it saw END_REQ are still in flight: dropped here.
    while (!answerReceived) {
        unsigned long type = 0;
        (void)buffer.getInternalBuffer(sizeof(kwsFilexferRequest));
        CJyError received = ReceiveXDRMessage(&type, &buffer, nullptr, 0, timeout, timedOut);
        if (received.IsError()) {
            m_debug.DebugLvl(fn, 0, "Failed to receive message. Error:[%s]", Text(received).c_str());
            result = 0;
            break;
        }
        if (type != KWS_PM_FILEXFER_END_RSP) {
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &buffer);
            continue;
        }
        answerReceived = true;
        const kwsFilexferRequest answer = RecordOf(buffer);
        // The receiver's verdict, except that its success cannot hide a failure of this side.
        if (answer.eStatus != KWS_FX_S_COMPLETED_SUCCESS || request.eStatus == KWS_FX_S_COMPLETED_SUCCESS)
            request.eStatus = answer.eStatus;
        if (answer.eStatus != KWS_FX_S_COMPLETED_SUCCESS) {
            m_debug.DebugLvl(fn, 0, "Transferred file status is not success. Status:[%d]", static_cast<int>(answer.eStatus));
            result = 0;
        }
    }
    return result;
}
