// The send side of EvEvent: the calling thread's pending arguments and entity ids, packing them
// into the event record, and the send operations.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

#include <boost/any.hpp>

#include "base/KwBuffer.h"
#include "events/EvEvent.h"
#include "events/EvEventText.h"
#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"

namespace {

// The work buffer an event record is built in.
constexpr int kWorkBuffer = 65536;
// The record without arguments, and the most of it that is sent.
constexpr uint32_t kEmptyRecord = 256;
constexpr uint32_t kLargestRecord = 4251;
// The last byte of the largest record that the host's queue keeps is cleared when a record is
// cut, so that a text cut there stays terminated.
constexpr uint32_t kCutByte = 4247;
// An argument entry: its length and kind before the data.
constexpr uint32_t kEntryHeader = 8;
// The event that carries the text of an error that has no event message of its own.
constexpr unsigned long kErrorTextEvent = 0x4800006A;

// Any level other than 3, 6 or 9, including the 0 used for info events, is named "info".
const char* LevelName(unsigned long level)
{
    switch (level) {
    case 3:
        return "minor";
    case 6:
        return "major";
    case 9:
        return "critical";
    default:
        return "info";
    }
}

// Copies name into a field of 100 bytes: at most 99 bytes and a NUL.
void CopyName(char (&field)[100], const std::string& name)
{
    // A 150-byte name copies its first 99 bytes and puts the NUL at index 99.
    const size_t length = name.size() < sizeof field - 1 ? name.size() : sizeof field - 1;
    memcpy(field, name.data(), length);
    field[length] = '\0';
}

// The held type's name as the log shows it.
std::string TypeName(const boost::any& value)
{
    const char* name = value.type().name();
    // A leading '*' in the type_info name is dropped before logging.
    return name[0] == '*' ? name + 1 : name;
}

template <typename T>
bool Holds(const boost::any& value)
{
    // This is an exact type match with no conversions. A held long does not count as int, which is
    // why operator<< tests int and long in pairs.
    return value.type() == typeid(T);
}

}  // namespace

// ---- Event data of the calling thread.

ThreadEventArgs* EvEvent::findCurrentThreadEventArgs()
{
    // Threads are told apart by pthread_self converted to unsigned long.
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    // The lock guards only the walk. The returned record is used by callers after the lock is
    // released.
    KwCriticalSectionHold hold(threadArgsLock);
    for (LL_HEADER* record = threadArgs; record != nullptr; record = record->next) {
        ThreadEventArgs* args = reinterpret_cast<ThreadEventArgs*>(record);
        if (args->threadId == self)
            return args;
    }
    return nullptr;
}

void EvEvent::removeCurrentThreadEventArgs()
{
    ThreadEventArgs* record = findCurrentThreadEventArgs();
    if (record == nullptr)
        return;
    // The argument list is freed and cleared before the record is unlinked. The entity ids leave
    // with the record, so the thread's next event starts from a fresh record.
    delete record->args;
    record->args = nullptr;
    KwCriticalSectionHold hold(threadArgsLock);
    // The lock is taken again here because findCurrentThreadEventArgs released it on return.
    EvLinkedListDelete(&threadArgs, &record->link);
}

void EvEvent::pushArgument(const void* data, int kind)
{
    // A null argument, or a thread for which no record can be had, is dropped without any report.
    if (data == nullptr)
        return;
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return;
    // The first argument pushed on a thread allocates the list lazily.
    if (record->args == nullptr)
        record->args = new ArgumentInfo;
    record->args->AddArgument(data, kind);
}

void EvEvent::addArgument(const void* data, int kind)
{
    // This public entry is gated on initialization. pushArgument itself is not, so operator<< and
    // the error SendEvent push arguments whatever the state.
    if (!eventInitialized)
        return;
    pushArgument(data, kind);
}

bool EvEvent::AppendArguments(const ArgumentInfo* arguments)
{
    // Empty input counts as success and changes nothing.
    if (arguments == nullptr || arguments->length == 0)
        return true;
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    // A copy is taken so the caller keeps its own list. It goes after any arguments already
    // pending, keeping their order.
    ArgumentInfo* copy = new ArgumentInfo(arguments);
    if (record->args == nullptr)
        record->args = copy;
    else
        record->args->MoveToEnd(copy);
    return true;
}

ArgumentInfo* EvEvent::getCopyOfCurrentThreadArguments()
{
    if (!eventInitialized)
        return nullptr;
    ThreadEventArgs* record = findCurrentThreadEventArgs();
    if (record == nullptr || record->args == nullptr || record->args->length == 0)
        return nullptr;
    // The caller owns the returned copy. Null means the object is not initialized or nothing is
    // pending.
    return new ArgumentInfo(record->args);
}

bool EvEvent::deleteCurrentThreadArguments()
{
    // Pending data can exist before initialize (AppendArguments, the entity setters); it goes all
    // the same, so that it never rides along with a later event.
    removeCurrentThreadEventArgs();
    // The result reports initialization, not whether anything was removed.
    return eventInitialized;
}

bool EvEvent::setEventEntities(const EvMessageEntities* entities)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    // Null entities still succeed and leave the thread's ids unchanged.
    if (entities != nullptr) {
        record->mediaId = entities->mediaId;
        record->driveId = entities->driveId;
        record->libraryId = entities->libraryId;
        record->SHClientId = entities->SHClientId;
    }
    return true;
}

bool EvEvent::setMediaId(int id)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    record->mediaId = id;
    return true;
}

bool EvEvent::setDriveId(int id)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    record->driveId = id;
    return true;
}

bool EvEvent::setLibraryId(int id)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    record->libraryId = id;
    return true;
}

bool EvEvent::setSHClientId(int id)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    record->SHClientId = id;
    return true;
}

bool EvEvent::setEntity(int libraryId, int driveId)
{
    ThreadEventArgs* record = getCurrentThreadEventArgs();
    if (record == nullptr)
        return false;
    record->libraryId = libraryId;
    record->driveId = driveId;
    // Setting library and drive always resets SHClientId to -1.
    record->SHClientId = -1;
    return true;
}

// ---- Building the record.

void EvEvent::setMsgEvent(MsgEvent* record, long long jobId)
{
    // Only the header before argData is zeroed. SendEvent has already zeroed its whole work
    // buffer.
    memset(record, 0, offsetof(MsgEvent, argData));
    // The current time is stored truncated to 32 bits.
    record->time = static_cast<int32_t>(time(nullptr));
    record->type = 1;
    record->jobId = jobId;
    CopyName(record->hostName, getClientName() != nullptr ? getClientName() : "");
    CopyName(record->appName, getApplicationName());
}

void EvEvent::setMsgEventArguments(MsgEvent* record)
{
    ThreadEventArgs* thread = findCurrentThreadEventArgs();
    ArgumentInfo* list = thread != nullptr ? thread->args : nullptr;
    const EvArgCountCheck check =
        EvCheckArgumentCount(*this, record->messageId, list, EvArgCountRules{"EvEvent::setMsgEventArguments", nullptr, false, ""});
    // A mismatch in the argument count only calls GetMsgStack. Packing and sending go on
    // regardless.
    if (check.result != EvArgCountCheck::Agrees)
        GetMsgStack();

    record->type = 0;
    // Without a thread record, all four entity ids are sent as 0.
    record->mediaId = thread != nullptr ? thread->mediaId : 0;
    record->driveId = thread != nullptr ? thread->driveId : 0;
    record->libraryId = thread != nullptr ? thread->libraryId : 0;
    record->SHClientId = thread != nullptr ? thread->SHClientId : 0;

    uint32_t count = 0;
    // total is the size reported to the receiver, while offset is where the next entry is written.
    // For example, two arguments of 4 and 10 bytes give entries of 12 and 18, so total = 256 + 12
    // + 18 = 286.
    uint32_t total = kEmptyRecord;
    uint32_t offset = offsetof(MsgEvent, argData);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(record);
    bool fits = true;
    for (ArgumentInfo* node = list; node != nullptr && node->length != 0; node = node->Next()) {
        // Argument data longer than ArgumentInfo::kDataSize is cut to that size.
        const uint32_t length = node->length < ArgumentInfo::kDataSize ? node->length : ArgumentInfo::kDataSize;
        const uint32_t entry = length + kEntryHeader;
        ++count;
        // Once total passes kLargestRecord it stops growing, so it cannot wrap before being
        // clamped below.
        if (total <= kLargestRecord)
            total += entry;
        // Once one entry does not fit, fits stays false. No later argument is packed, even a
        // smaller one, so packed entries never skip a position.
        fits = fits && offset + entry <= sizeof(MsgEvent);
        if (!fits)
            continue;
        const uint32_t kind = static_cast<uint32_t>(node->kind);
        // Each entry holds its full length (header included) in 4 bytes, then the kind in 4 bytes,
        // then the data, all in native byte order.
        memcpy(bytes + offset, &entry, 4);
        memcpy(bytes + offset + 4, &kind, 4);
        memcpy(bytes + offset + kEntryHeader, node->data, length);
        offset += entry;
    }
    // The count includes arguments that were counted but not packed.
    record->argCount = count;
    if (total > kLargestRecord) {
        total = kLargestRecord;
        bytes[kCutByte] = 0;
    }
    record->totalSize = total;
    // The thread's arguments and entity ids are consumed here, whether or not all of them fit.
    removeCurrentThreadEventArgs();
}

void EvEvent::getMsgEventArguments(MsgEvent* record)
{
    // When not ready, the record is left untouched and the thread's pending arguments are not
    // consumed.
    if (!ready) {
        Error("info", "Server socket is not ready");
        return;
    }
    setMsgEvent(record, 0);
    setMsgEventArguments(record);
    // After packing, level, id and type are cleared, leaving the record with the arguments and
    // entity ids.
    record->level = 0;
    record->messageId = 0;
    record->type = 0;
}

void EvEvent::GetMsgStack() {}

// ---- Sending.

void EvEvent::SendEvent(unsigned long level, unsigned long messageId, long long jobId, unsigned long flags)
{
    const char* levelName = LevelName(level);
    // Application types 3 and 20 send even when the server socket is not ready.
    if (!ready && appType != 3 && appType != 20) {
        Error(levelName, "Server socket is not ready");
        // Pending arguments are dropped on each early exit so they do not ride along with the
        // thread's next event.
        deleteCurrentThreadArguments();
        return;
    }
    std::unique_ptr<KwBuffer> work;
    try {
        work.reset(new KwBuffer(kWorkBuffer));
    } catch (const std::bad_alloc&) {
        Error(levelName, "Out of memory building event [0x%08lx]", messageId);
        deleteCurrentThreadArguments();
        return;
    }
    // The whole buffer is zeroed, so unused argData and padding go out as zeros.
    memset(work->buf, 0, kWorkBuffer);
    MsgEvent* record = reinterpret_cast<MsgEvent*>(work->buf);
    // A jobId of -1 means no job and is sent as 0. A jobId of 0 takes getJobId(). Any other value
    // is kept, so 42 is sent as 42.
    long long job = jobId;
    if (jobId == -1)
        job = 0;
    else if (jobId == 0)
        job = getJobId();
    setMsgEvent(record, job);
    record->level = static_cast<int32_t>(level);
    record->messageId = static_cast<uint32_t>(messageId);
    setMsgEventArguments(record);
    // setMsgEventArguments has set type to 0 by now, so type ends up equal to the flags.
    record->type |= static_cast<int32_t>(flags);
    // Id 1 is rejected only after the arguments were packed, so the thread's data is already
    // consumed. The work buffer is freed by the unique_ptr.
    if (messageId == 1) {
        Error(levelName, "Invalid Event, MessageId=1");
        return;
    }
    handleMsgEvent(record);
}

void EvEvent::SendEvent(unsigned long level, const EvMessageContainer* container, long long jobId,
                        unsigned long flags)
{
    // A null container or an id of 0 sends nothing, but the thread's pending data is still
    // discarded.
    deleteCurrentThreadArguments();
    if (container == nullptr || container->messageId == 0)
        return;
    AppendArguments(&container->arguments);
    setEventEntities(&container->entities);
    SendEvent(level, static_cast<unsigned long>(container->messageId), jobId, flags);
}

void EvEvent::SendEvent(unsigned long level, const CJyError& error, long long jobId, unsigned long flags)
{
    // Only errors with a negative code are sent.
    if (error.GetCode() >= 0)
        return;
    deleteCurrentThreadArguments();
    unsigned long messageId = kErrorTextEvent;
    const std::string text = error.AsString();
    // An error tied to an event message sends that id, with its parameters pushed through
    // operator<<. Any other error sends kErrorTextEvent with its text as the single argument.
    if (FXErrorUtil::IsTypeEventMessage(error)) {
        // The cast through uint32_t keeps only the low 32 bits of the message id.
        messageId = static_cast<unsigned long>(static_cast<uint32_t>(FXErrorUtil::GetEventMessage(error)));
        *this << error;
    } else {
        pushArgument(text.c_str(), 11);
    }
    SendEvent(level, messageId, jobId, flags);
    // The log line is written after the send, and only at debug level above 0.
    boost::shared_ptr<CLogWriterInterface> writer = FXGetLogWriter();
    if (writer && writer->GetDebugLevel() > 0)
        writer->LogMessage(1, "void EvEvent::SendEvent(ULONG, const CJyError&, LONGLONG, ULONG)", 1873, 0, nullptr,
                           "EventLevel=%lu, MessageId=0x%lX, Flags=0x%lX, Event=%s", level, messageId, flags,
                           text.c_str());
}

EvEvent& EvEvent::operator<<(const CJyError& error)
{
    static const char kFunction[] = "EvEvent& EvEvent::operator<<(const CJyError&)";
    boost::shared_ptr<CLogWriterInterface> writer = FXGetLogWriter();
    // Each parameter is mapped by exact type to a kind code and pushed in order. Unsigned long is
    // narrowed to 32 bits, so 0x100000005 is pushed as 5.
    for (const boost::any& value : CJyErrorBroker::GetParameters(error)) {
        try {
            if (Holds<std::string>(value)) {
                pushArgument(boost::any_cast<const std::string&>(value).c_str(), 11);
            } else if (Holds<std::wstring>(value)) {
                pushArgument(boost::any_cast<const std::wstring&>(value).c_str(), 12);
            } else if (Holds<char>(value)) {
                const char v = boost::any_cast<char>(value);
                pushArgument(&v, 1);
            } else if (Holds<unsigned char>(value)) {
                const unsigned char v = boost::any_cast<unsigned char>(value);
                pushArgument(&v, 2);
            } else if (Holds<short>(value)) {
                const int16_t v = boost::any_cast<short>(value);
                pushArgument(&v, 3);
            } else if (Holds<unsigned short>(value)) {
                const uint16_t v = boost::any_cast<unsigned short>(value);
                pushArgument(&v, 4);
            } else if (Holds<int>(value) || Holds<long>(value)) {
                const int32_t v = Holds<int>(value) ? boost::any_cast<int>(value)
                                                    : static_cast<int32_t>(boost::any_cast<long>(value));
                pushArgument(&v, 5);
            } else if (Holds<unsigned int>(value) || Holds<unsigned long>(value)) {
                const uint32_t v = Holds<unsigned int>(value)
                                       ? boost::any_cast<unsigned int>(value)
                                       : static_cast<uint32_t>(boost::any_cast<unsigned long>(value));
                pushArgument(&v, 6);
            } else if (Holds<long long>(value)) {
                const int64_t v = boost::any_cast<long long>(value);
                pushArgument(&v, 9);
            } else if (Holds<unsigned long long>(value)) {
                const uint64_t v = boost::any_cast<unsigned long long>(value);
                pushArgument(&v, 10);
            } else if (writer && writer->GetDebugLevel() >= 1) {
                writer->LogMessage(1, kFunction, 1102, 0, nullptr, "No conversion found for type, TypeId=%s",
                                   TypeName(value).c_str());
            }
        } catch (const boost::bad_any_cast&) {
            if (writer && writer->GetDebugLevel() >= 1)
                writer->LogMessage(1, kFunction, 1107, 0, nullptr, "Bad cast for type, TypeId=%s",
                                   TypeName(value).c_str());
        }
    }
    return *this;
}

void EvEvent::InfoEvent(int messageId, long long jobId, int flags)
{
    // This passes level 0, which LevelName maps to "info".
    sendAtLevel(0, messageId, jobId, flags);
}

void EvEvent::MinorEvent(int messageId, long long jobId, int flags)
{
    sendAtLevel(3, messageId, jobId, flags);
}

void EvEvent::MajorEvent(int messageId, long long jobId, int flags)
{
    sendAtLevel(6, messageId, jobId, flags);
}

void EvEvent::CriticalEvent(int messageId, long long jobId, int flags)
{
    sendAtLevel(9, messageId, jobId, flags);
}

void EvEvent::sendAtLevel(unsigned long level, int messageId, long long jobId, int flags)
{
    // The int id and flags go through uint32_t, so -1 becomes 0xFFFFFFFF rather than being
    // sign-extended to 64 bits.
    SendEvent(level, static_cast<unsigned long>(static_cast<uint32_t>(messageId)), jobId,
              static_cast<unsigned long>(static_cast<uint32_t>(flags)));
    // The debug line is written after the send, and only by these message-id forms.
    debugLvl(10, jobId, "EvEvent message id - [%x], job id - [%lld], flags - [%x]", static_cast<unsigned int>(messageId),
             jobId, static_cast<unsigned int>(flags));
}

void EvEvent::InfoEvent(const EvMessageContainer* container, long long jobId, int flags)
{
    // The container forms skip the debug line that sendAtLevel writes.
    SendEvent(0, container, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::MinorEvent(const EvMessageContainer* container, long long jobId, int flags)
{
    SendEvent(3, container, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::MajorEvent(const EvMessageContainer* container, long long jobId, int flags)
{
    SendEvent(6, container, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::CriticalEvent(const EvMessageContainer* container, long long jobId, int flags)
{
    SendEvent(9, container, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::InfoEvent(const CJyError& error, long long jobId, int flags)
{
    // The error forms send nothing for a non-negative error code.
    SendEvent(0, error, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::MinorEvent(const CJyError& error, long long jobId, int flags)
{
    SendEvent(3, error, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::MajorEvent(const CJyError& error, long long jobId, int flags)
{
    SendEvent(6, error, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}

void EvEvent::CriticalEvent(const CJyError& error, long long jobId, int flags)
{
    SendEvent(9, error, jobId, static_cast<unsigned long>(static_cast<uint32_t>(flags)));
}
