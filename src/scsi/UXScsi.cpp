/*
 * Sends SCSI commands to Linux sg nodes, through SG_IO or the write/read pair, by way of the
 * UXScsiSeam system calls. open resolves a target's paths from the device inventory, then takes
 * the device's busy lock in a registry map of lock name to process id. After that it opens the
 * node, retrying on EBUSY, and enlarges the driver's reserved buffer. All three command paths pass
 * through CheckCommand and RunAttempts, whose retry counts and time-outs come from the per-opcode
 * tables. send opens a closed target itself and throws on a CHECK CONDITION when it has no sense
 * buffer to return. write and read need an open target and hand a CHECK CONDITION back to the
 * caller.
 */
#include "scsi/UXScsi.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/KwRegKey.h"
#include "scsi/KWScsiRetries.h"
#include "scsi/KWScsiTimeouts.h"
#include "scsi/UXScsiSeam.h"

namespace {

// The busy locks of every device of the machine, shared by all instances.
const char kBusyLockKey[] = "Orvanta/UXScsi";

// Thrown, with errno, as soon as an attempt fails with ENOMEM. That error is never retried.
const char kBigBuffText[] =
    "The amount of data sent to the SCSI driver exceeded the system imposed limits. Try increasing the value of "
    "SG_BIG_BUFF in linux/include/scsi/sg.h and recompiling the kernel or the SG module.";

// Repeats that no counter bounds otherwise (unit attentions, a full driver queue) stop here, and
// the command then fails like any other.
const int kMaxUncountedRepeats = 100;

// The sense data is examined only after these statuses. Any other non-zero status is a failure of
// its own.
const unsigned char kCheckCondition = 0x02;
// Not a SAM status, but devices have been seen to answer it with valid sense data.
const unsigned char kCheckConditionOdd = 0x11;
// Sense keys, read from the low four bits of sense byte 2. A recovered error turns the status into
// 0, and a unit attention may repeat the command.
const unsigned char kRecoveredError = 0x01;
const unsigned char kUnitAttention = 0x06;
// The driver's sense-length field is one byte, so 255 is the most sense data that can be asked
// for.
const int kSenseSize = 255;

// The busy-lock registry name of target: the store turns blanks of value names into '_'.
std::string LockName(const UXScsiTarget& target)
{
    // Taking and releasing the lock both use this name, so a name such as "Tape 0" is stored as
    // "Tape_0" both times.
    std::string name = target.getName();
    for (char& c : name) {
        if (c == ' ')
            c = '_';
    }
    return name;
}

// Whether the text of a busy-lock entry names a live process. An id below 1, or a text that is
// not a number, names none.
bool HolderAlive(const std::string& text)
{
    char* end = nullptr;
    // errno is cleared so that an id that overflows (ERANGE) can be told apart from one that
    // parsed.
    errno = 0;
    const long long id = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || id < 1 || id > 0x7FFFFFFF)
        return false;
    // Signal 0 only tests for the process. Success, or any error other than ESRCH (EPERM for
    // another user's process, say), counts as alive, so a lock is taken over only from a process
    // that is gone.
    if (kill(static_cast<pid_t>(id), 0) == 0)
        return true;
    return errno != ESRCH;
}

// A busy-lock key handle that throws, with the registry's global lock held exclusively.
struct LockedKey {
    // The key is opened and locked in the constructor and unlocked in the destructor. The
    // read-modify-write of the lock map therefore runs under one exclusive hold for exactly the
    // object's scope.
    LockedKey() : key(true)
    {
        key.open(kBusyLockKey, false);
        key.lock(KwFileLock::EXCLUSIVE);
    }
    ~LockedKey()
    {
        // The handle's destructor releases the hold as well; a failure here must not end the
        // process from a destructor.
        try {
            key.unlock();
        } catch (const KwException&) {
        }
    }
    KwRegKey key;
};

// Unlike the KwScsi exceptions, these carry this file, this line and the errno value.
[[noreturn]] void ThrowErrno(const char* function, const std::string& message, int error)
{
    throw KwException(function, message, __FILE__, __LINE__, error);
}

enum class Mode { Send, Write, Read };

// The inputs of one command, filled in by send, write or read. CheckCommand may lower dataLength
// and senseLength to 0.
struct Command {
    Mode mode;
    const char* function;
    const unsigned char* cdb;
    int cdbLength;
    void* data;
    int dataLength;
    bool toDevice;
    bool retryUnitAttention;
    unsigned char* sense;
    int senseLength;
    int timeout;
};

// Checks what every command path checks first; a null data buffer carries no data.
void CheckCommand(Command& command)
{
    // Only CDB lengths of 6, 10, 12 and 16 bytes are accepted. The length is checked before the
    // pointer.
    if (command.cdbLength != 6 && command.cdbLength != 10 && command.cdbLength != 12 && command.cdbLength != 16)
        KW_THROW(command.function, "Invalid CDB length: must be either 6, 10, 12 or 16.");
    if (command.cdb == nullptr)
        KW_THROW(command.function, "Invalid pointer to CDB command.");
    // A null buffer becomes a transfer with no data, not an error, whatever length was passed.
    if (command.data == nullptr)
        command.dataLength = 0;
    if (command.dataLength < 0)
        KW_THROW(command.function, "Invalid data length: may not be negative.");
    // With a length of 0, the later copies into the caller's sense buffer do nothing.
    if (command.sense == nullptr || command.senseLength < 0)
        command.senseLength = 0;
}

void LogUnlessBulk(const Command& command)
{
    // These four opcodes are never logged. Any other CDB is logged before its first attempt.
    const unsigned char opcode = command.cdb[0];
    if (opcode == 0x08 || opcode == 0x0A || opcode == 0x28 || opcode == 0x2A)
        return;
    UXScsi::logCommand(reinterpret_cast<const char*>(command.cdb), command.cdbLength);
}

unsigned int TimeoutMs(int timeout, unsigned char opcode)
{
    // A timeout above 0 is taken as seconds. Otherwise the opcode's table decides: 0 for VERIFY
    // (0x13) gives 86400 s by default, which is 86,400,000 ms. A product above 32 bits, such as
    // INT_MAX seconds would give, becomes 0xFFFFFFFF.
    const long long seconds = timeout > 0 ? timeout : getScsiTimeout(opcode);
    const long long ms = seconds * 1000;
    return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);
}

// Declared here because Asynchronous uses it before its definition at the end of the file.
std::string StatusName(int status);

bool IsRetriedHostStatus(unsigned short host)
{
    // Only these host statuses are retried, and only while the shared counter is below the
    // opcode's retry count.
    return host == 0x02 || host == 0x0B || host == 0x0C || host == 0x0D || host == 0x11;
}

}  // namespace

// Null until a caller assigns a callback.
void (*UXScsi::q_callback)(int level, const std::string& text) = nullptr;

// The attempts of one command on descriptor, shared by the synchronous and the asynchronous
// paths. senseArea receives the sense data (senseSize bytes).
static int RunAttempts(const Command& command, int descriptor, const std::string& deviceName,
                       unsigned char* senseArea, int senseSize)
{
    const unsigned char opcode = command.cdb[0];
    const char* name = UXScsi::cmd2name(opcode);
    // A single counter is shared by errno failures and retried host statuses, so a count of 5
    // allows at most 6 attempts between them. Unit attentions and full queues are counted
    // separately, each up to kMaxUncountedRepeats.
    const int retries = getScsiRetryCnt(opcode);
    const UXScsiSeam& seam = UXScsiSeam::current();
    int counter = 0;
    int unitAttentions = 0;
    int fullQueues = 0;
    for (;;) {
        // The sense area is cleared before every attempt, so sense left by an earlier attempt is
        // never read as this one's.
        if (senseArea != nullptr && senseSize > 0)
            memset(senseArea, 0, static_cast<size_t>(senseSize));
        sg_io_hdr_t header;
        memset(&header, 0, sizeof(header));
        header.interface_id = 'S';
        // In read mode the direction stays zero from the memset. send and write choose it from the
        // data length and toDevice.
        if (command.mode != Mode::Read) {
            header.dxfer_direction = command.dataLength == 0 ? SG_DXFER_NONE
                                     : command.toDevice      ? SG_DXFER_TO_DEV
                                                             : SG_DXFER_FROM_DEV;
        }
        header.cmd_len = static_cast<unsigned char>(command.cdbLength);
        // The one-byte field is given at most kSenseSize, because both callers limit senseSize to
        // that.
        header.mx_sb_len = static_cast<unsigned char>(senseArea != nullptr ? senseSize : 0);
        header.dxfer_len = static_cast<unsigned int>(command.dataLength);
        header.dxferp = command.dataLength != 0 ? command.data : nullptr;
        header.cmdp = const_cast<unsigned char*>(command.cdb);
        header.sbp = senseArea;
        header.timeout = TimeoutMs(command.timeout, opcode);

        int rc;
        // send blocks in SG_IO. write only queues the header and read collects a result, and each
        // mode retries its own call.
        if (command.mode == Mode::Send)
            rc = seam.ioctl(descriptor, KW_SG_IO, &header);
        else if (command.mode == Mode::Write)
            rc = seam.write(descriptor, &header, sizeof(header)) < 0 ? -1 : 0;
        else
            rc = seam.read(descriptor, &header, sizeof(header)) < 0 ? -1 : 0;

        if (rc < 0) {
            // errno is saved before logging and string building can change it.
            const int error = errno;
            const char* retryText = command.mode == Mode::Write ? "write for %s completed with errno=%d. Retrying..."
                                                                : "SG_IO for %s completed with errno=%d. Retrying...";
            // For write, EDOM counts as a full driver queue and is repeated without using up the
            // retry count, up to 100 times. After that it falls through to the counted path below.
            if (command.mode == Mode::Write && error == EDOM && fullQueues < kMaxUncountedRepeats) {
                ++fullQueues;
                UXScsi::UXScsiLog(retryText, name, error);
                continue;
            }
            if (error == ENOMEM)
                ThrowErrno(command.function, kBigBuffText, error);
            // With a retry count of 0, the first failure throws.
            if (counter >= retries) {
                ThrowErrno(command.function,
                           std::string("Failed to send ") + name + " to " + deviceName + ": " + UXScsi::errno2str(error),
                           error);
            }
            UXScsi::UXScsiLog(retryText, name, error);
            ++counter;
            continue;
        }

        const unsigned short host = header.host_status;
        // Host statuses 0x00, 0x0A and 0x10 let the SCSI status decide. Any other host status is
        // retried or thrown here.
        if (host != 0x00 && host != 0x0A && host != 0x10) {
            char hostText[8];
            snprintf(hostText, sizeof(hostText), "0x%02x", host);
            if (IsRetriedHostStatus(host) && counter < retries) {
                UXScsi::UXScsiLog("Host threw status 0x%02x while processing command %s sent to %s. Retrying...", host,
                                  name, deviceName.c_str());
                ++counter;
                continue;
            }
            KW_THROW(command.function, std::string("Host threw status ") + hostText + " while processing command " +
                                           name + " sent to " + deviceName);
        }

        const int status = header.status;
        if (status == kCheckCondition || status == kCheckConditionOdd) {
            // With no sense area the response code is 0, so a CHECK CONDITION on write or read
            // without a sense buffer always throws "Unknown error". Only response codes 0x70 and
            // 0x71 are read further.
            const int code = senseArea != nullptr && senseSize > 0 ? (senseArea[0] & 0x7F) : 0;
            if (code != 0x70 && code != 0x71) {
                KW_THROW(command.function,
                         std::string("Unknown error while sending ") + name + " SCSI command to " + deviceName);
            }
            const unsigned char key = senseSize > 2 ? (senseArea[2] & 0x0F) : 0;
            // A unit attention is repeated only when the caller asked for it and the opcode is not
            // WRITE or WRITE_FILEMARKS, up to 100 times. After that the status is returned like
            // any other.
            if (key == kUnitAttention && command.retryUnitAttention && !UXScsi::isWrite(opcode) &&
                unitAttentions < kMaxUncountedRepeats) {
                ++unitAttentions;
                continue;
            }
        }
        // Every other status, good or not, goes back to the caller, which decides whether to
        // throw.
        return status;
    }
}

int UXScsi::send(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                 bool toDevice, bool retryUnitAttention, void* sense, int senseLength, int timeout)
{
    Command command{Mode::Send,  "UXScsi::send",     static_cast<const unsigned char*>(cdb),
                    cdbLength,   data,              dataLength,
                    toDevice,    retryUnitAttention, static_cast<unsigned char*>(sense),
                    senseLength, timeout};
    CheckCommand(command);
    LogUnlessBulk(command);

    // A closed target is opened as a private copy, closed again (node and busy lock) however the
    // command ends.
    UXScsiTarget copy(target);
    // carrier points at whichever target is open. The copy is made even when the caller's target
    // is already open.
    const UXScsiTarget* carrier = &target;
    if (!target.isOpen()) {
        UXScsi::open(copy, 0);
        carrier = &copy;
    }
    const std::string deviceName = carrier->getName();
    unsigned char senseBuffer[kSenseSize];
    // The sense data always goes to this local buffer first, so the retry loop never writes into
    // the caller's buffer.
    int result = RunAttempts(command, carrier->getDescriptor(), deviceName, senseBuffer, kSenseSize);
    const char* name = cmd2name(command.cdb[0]);

    // A recovered error counts as success. Otherwise, a caller without a sense buffer gets the
    // sense inside a KwScsiException. A caller with one gets the status back and the sense copied.
    if (result == kCheckCondition || result == kCheckConditionOdd) {
        if ((senseBuffer[2] & 0x0F) == kRecoveredError) {
            result = 0;
        } else if (command.senseLength == 0) {
            const std::string message = std::string(name) + " SCSI command to " + deviceName + " failed";
            throw KwScsiException(command.function, message.c_str(), UXScsiSense(senseBuffer, kSenseSize));
        }
    } else if (result != 0) {
        const std::string message =
            std::string(name) + " SCSI command to " + deviceName + " failed with status=" + status2name(result);
        throw KwScsiException(command.function, message.c_str(), result);
    }
    // At most kSenseSize bytes are copied, even when the caller's buffer is larger.
    if (command.senseLength > 0)
        memcpy(command.sense, senseBuffer, static_cast<size_t>(command.senseLength < kSenseSize ? command.senseLength : kSenseSize));
    return result;
}

// What write and read share: the checks, an open target, the attempts over the caller's sense
// buffer, and a CHECK CONDITION handed back instead of thrown.
static int Asynchronous(Command& command, const UXScsiTarget& target)
{
    CheckCommand(command);
    // Read commands are never logged here.
    if (command.mode == Mode::Write)
        LogUnlessBulk(command);
    // Unlike send, write and read never open a target themselves.
    if (!target.isOpen())
        KW_THROW(command.function, "Target device is currently not open");
    const std::string deviceName = target.getName();
    // The driver writes at most 255 bytes of sense data, which every attempt clears again.
    if (command.senseLength > 0)
        memset(command.sense, 0, static_cast<size_t>(command.senseLength));
    // A 96-byte buffer gives 96 and a 512-byte buffer gives 255, so the driver never writes past
    // the caller's buffer.
    const int senseSize = command.senseLength < kSenseSize ? command.senseLength : kSenseSize;
    // Without a caller's sense buffer, null is passed, and a CHECK CONDITION then throws inside
    // RunAttempts.
    int result = RunAttempts(command, target.getDescriptor(), deviceName,
                             command.senseLength > 0 ? command.sense : nullptr, senseSize);
    if (result == kCheckCondition || result == kCheckConditionOdd) {
        // The recovered-error test needs at least 3 bytes of sense. Any other CHECK CONDITION is
        // returned rather than thrown, so the caller reads the sense itself.
        if (senseSize > 2 && (command.sense[2] & 0x0F) == kRecoveredError)
            result = 0;
        return result;
    }
    if (result != 0) {
        const std::string message = std::string(UXScsi::cmd2name(command.cdb[0])) + " SCSI command to " + deviceName +
                                    " failed with status=" + StatusName(result);
        throw KwScsiException(command.function, message.c_str(), result);
    }
    return result;
}

int UXScsi::write(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                  bool toDevice, bool retryUnitAttention, void* sense, int senseLength, int timeout)
{
    Command command{Mode::Write, "UXScsi::write",    static_cast<const unsigned char*>(cdb),
                    cdbLength,   data,              dataLength,
                    toDevice,    retryUnitAttention, static_cast<unsigned char*>(sense),
                    senseLength, timeout};
    return Asynchronous(command, target);
}

int UXScsi::read(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                 bool retryUnitAttention, void* sense, int senseLength, int timeout)
{
    Command command{Mode::Read,  "UXScsi::read",     static_cast<const unsigned char*>(cdb),
                    cdbLength,   data,              dataLength,
                    false,       retryUnitAttention, static_cast<unsigned char*>(sense),
                    senseLength, timeout};
    return Asynchronous(command, target);
}

void UXScsi::open(UXScsiTarget& target, int timeout)
{
    // A target given only by its native path is handed whole to openByNativePath.
    if (target.adapter.empty() && target.bus < 0 && target.target < 0 && target.lun < 0 &&
        target.pthruPath.empty() && !target.nativePath.empty()) {
        openByNativePath(target, timeout);
        return;
    }
    if (target.pthruPath.empty() && target.bus < 0)
        KW_THROW("UXScsi::open", "Invalid SCSI target passed as input:\nneither access path nor SCSI address.");
    // The paths are filled first, then the busy lock is taken, so a device held by another live
    // process fails with KwScsiBusy before its node is opened.
    populate(target);
    takeBusyLock(target, timeout);

    const UXScsiSeam& seam = UXScsiSeam::current();
    const int64_t start = seam.nowSeconds();
    while (target.descriptor == -1) {
        // The node is opened only through the pass-through path that populate found.
        const int descriptor = seam.open(target.pthruPath.c_str(), O_RDWR);
        if (descriptor >= 0) {
            target.descriptor = descriptor;
            break;
        }
        const int error = errno;
        if (error != EBUSY)
            ThrowErrno("UXScsi::open", "Failed to open '" + target.pthruPath + "':\n" + errno2str(error), error);
        // A timeout of 0 fails at the first EBUSY, and a negative one waits without end. A
        // positive one waits about that many seconds, at one attempt per second. Any errno other
        // than EBUSY throws at once.
        if (timeout == 0 || (timeout > 0 && seam.nowSeconds() - start > timeout))
            throw KwScsiBusy("UXScsi::open", ("Device " + target.getName() + " is busy (OS open failed)").c_str());
        seam.sleepMs(1000);
    }
    // postOpen runs only after a descriptor is stored.
    postOpen(target);
}

void UXScsi::takeBusyLock(UXScsiTarget& target, int timeout)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    const std::string name = LockName(target);
    const int64_t start = seam.nowSeconds();
    for (;;) {
        {
            // The map is read, changed and written under one exclusive hold. The hold is released
            // at the closing brace, before the sleep, so other processes can reach the map in the
            // meantime.
            LockedKey locked;
            std::map<std::string, std::string> values = locked.key.getAll();
            const auto entry = values.find(name);
            // An absent entry, or one whose process has ended, is taken over by writing this
            // process's id as text.
            if (entry == values.end() || !HolderAlive(entry->second)) {
                values[name] = std::to_string(getpid());
                locked.key.setAll(values);
                target.registered = true;
                return;
            }
        }
        if (seam.nowSeconds() - start > 1000LL * timeout)
            throw KwScsiBusy("UXScsi::open", ("Device " + target.getName() + " is busy (locked in registry).").c_str());
        seam.sleepMs(1000);
    }
}

void UXScsi::releaseBusyLock(const UXScsiTarget& target)
{
    LockedKey locked;
    // The entry is removed whoever holds it. An absent name leaves the map as it was, and the map
    // is still written back.
    std::map<std::string, std::string> values = locked.key.getAll();
    values.erase(LockName(target));
    locked.key.setAll(values);
}

int UXScsi::populate(UXScsiTarget& target)
{
    const char* function = "UXScsi::populate";
    if (target.pthruPath.empty() && target.nativePath.empty() && target.bus < 0) {
        KW_THROW(function, "Invalid SCSI target passed as input:\nneither pass-through nor native path nor SCSI "
                           "address initialized.");
    }
    // A full address means adapter, bus, target and lun are all set. With both paths also present,
    // nothing is looked up.
    const bool hasAddress = !target.adapter.empty() && target.bus >= 0 && target.target >= 0 && target.lun >= 0;
    if (!target.pthruPath.empty() && !target.nativePath.empty() && hasAddress)
        return 0;

    const std::list<Device> devices =
        getDeviceList({Device::DISK, Device::TAPE, Device::CHANGER}, false, false, false);
    // take always copies both paths, and copies the address only when the target had none to match
    // by.
    auto take = [&target](const UXScsiTarget& found, bool withAddress) {
        if (withAddress) {
            target.adapter = found.adapter;
            target.bus = found.bus;
            target.target = found.target;
            target.lun = found.lun;
        }
        target.pthruPath = found.pthruPath;
        target.nativePath = found.nativePath;
    };
    char message[1024];
    // Matching goes by address first. Next the native path is checked, against native paths and
    // then against pass-through paths. Last the pass-through path is checked, against either kind.
    // The first device found wins.
    if (hasAddress) {
        for (const Device& device : devices) {
            const UXScsiTarget& found = device.target;
            if (found.adapter == target.adapter && found.bus == target.bus && found.target == target.target &&
                found.lun == target.lun) {
                take(found, false);
                return 0;
            }
        }
        snprintf(message, sizeof(message), "Cannot locate SCSI device %s:%d.%d.%d. The OS might have lost it.",
                 target.adapter.c_str(), target.bus, target.target, target.lun);
        // Each failed search throws KwScsiNoDevice, which callers can tell apart from an open
        // failure.
        throw KwScsiNoDevice(function, message);
    }
    if (!target.nativePath.empty()) {
        for (const Device& device : devices) {
            if (device.target.nativePath == target.nativePath) {
                take(device.target, true);
                return 0;
            }
        }
        for (const Device& device : devices) {
            if (device.target.pthruPath == target.nativePath) {
                take(device.target, true);
                return 0;
            }
        }
        snprintf(message, sizeof(message), "Cannot locate SCSI device %s. The OS might have lost it.",
                 target.nativePath.c_str());
        throw KwScsiNoDevice(function, message);
    }
    for (const Device& device : devices) {
        const UXScsiTarget& found = device.target;
        if (found.pthruPath == target.pthruPath || (!found.nativePath.empty() && found.nativePath == target.pthruPath)) {
            take(found, true);
            return 0;
        }
    }
    snprintf(message, sizeof(message), "Cannot populate UXScsiTarget for device %s", target.pthruPath.c_str());
    throw KwScsiNoDevice(function, message);
}

int UXScsi::openRetryOnBusy(const char* path, int flags, int timeout)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    const int64_t start = seam.nowSeconds();
    for (;;) {
        // EINTR and EBUSY are retried at once, with no pause. Any other error returns -1 with the
        // open's errno.
        const int descriptor = seam.open(path, flags);
        if (descriptor >= 0)
            return descriptor;
        const int error = errno;
        if (error != EINTR && error != EBUSY)
            return -1;
        // A negative timeout retries without end, and 0 allows a single try. errno is set again to
        // the open's error after the clock call.
        if (timeout >= 0 && seam.nowSeconds() - start >= timeout) {
            errno = error;
            return -1;
        }
    }
}

int UXScsi::getMaxTransferSize(const UXScsiTarget& target)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    int size = -1;
    // The reserved size comes from the open descriptor, or from a temporary open of a copy. Any
    // failure, including a thrown open, leaves -1.
    if (target.isOpen()) {
        if (seam.ioctl(target.descriptor, KW_SG_GET_RESERVED_SIZE, &size) < 0)
            size = -1;
    } else {
        try {
            UXScsiTarget copy(target);
            open(copy, 0);
            if (seam.ioctl(copy.descriptor, KW_SG_GET_RESERVED_SIZE, &size) < 0)
                size = -1;
        } catch (const KwException&) {
            size = -1;
        }
    }
    std::string text;
    // Failing that, the file's first run of digits is read: "32768\n" gives 32768. A run that
    // passes 0x7FFFFFFF is dropped.
    if (size <= 0 && seam.readFile("/proc/scsi/sg/def_reserved_size", text)) {
        const char* p = text.c_str();
        while (*p != '\0' && (*p < '0' || *p > '9'))
            ++p;
        long long value = 0;
        for (; *p >= '0' && *p <= '9' && value <= 0x7FFFFFFF; ++p)
            value = value * 10 + (*p - '0');
        if (value <= 0x7FFFFFFF)
            size = static_cast<int>(value);
    }
    // When neither source gives a positive size, the fixed fallback is returned.
    return size > 0 ? size : 130560;
}

void UXScsi::postOpen(UXScsiTarget& target)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    int size = 0;
    // Nothing is done when the size cannot be read or is already at least 0x800000 bytes (8 MiB).
    if (seam.ioctl(target.descriptor, KW_SG_GET_RESERVED_SIZE, &size) < 0 || size >= 0x800000)
        return;
    // Asks for 8 MiB, then 4 MiB, and so on down to 1 byte, and stops at the first size the driver
    // accepts. No refusal is reported.
    for (int amount = 0x800000; amount > 0; amount /= 2) {
        int asked = amount;
        if (seam.ioctl(target.descriptor, KW_SG_SET_RESERVED_SIZE, &asked) == 0)
            return;
    }
}

// Only WRITE and WRITE_FILEMARKS count here. Unit attentions on them are never repeated.
bool UXScsi::isWrite(unsigned char opcode) { return opcode == 0x0A || opcode == 0x10; }

std::string UXScsi::errno2str(int error)
{
    // strerrordesc_np returns null for an unknown errno, which then reads "errno=<n>".
    const char* text = strerrordesc_np(error);
    if (text != nullptr)
        return text;
    return "errno=" + std::to_string(error);
}

const char* UXScsi::cmd2name(int opcode)
{
    // Masking to 8 bits makes 0x108 name READ, the same as 0x08.
    switch (opcode & 0xFF) {
    case 0x00: return "TEST_UNIT_READY";
    case 0x01: return "REWIND";
    case 0x03: return "REQUEST_SENSE";
    case 0x05: return "READ_BLOCK_LIMITS";
    case 0x07: return "INITIALIZE_ELEMENT_STATUS";
    case 0x08: return "READ";
    case 0x0A: return "WRITE";
    case 0x0C: return "SEEK_BLOCK";
    case 0x10: return "WRITE_FILEMARKS";
    case 0x11: return "SPACE";
    case 0x12: return "INQUIRY";
    case 0x13: return "VERIFY";
    case 0x15: return "MODE_SELECT";
    case 0x16: return "RESERVE";
    case 0x17: return "RELEASE";
    case 0x19: return "ERASE";
    case 0x1A: return "MODE_SENSE";
    case 0x1B: return "LOAD";
    case 0x1D: return "SEND_DIAGNOSTIC";
    case 0x1E: return "PREVENT_MEDIA_REMOVAL";
    case 0x2B: return "LOCATE";
    case 0x34: return "READ_POSITION";
    case 0x37: return "INITIALIZE_ELEMENT_STATUS_WITH_RANGE";
    case 0x3B: return "WRITE_BUFFER";
    case 0x3C: return "READ_BUFFER";
    case 0x44: return "REPORT_DENSITY_SUPPORT";
    case 0x4C: return "LOG_SELECT";
    case 0x4D: return "LOG_SENSE";
    case 0x8C: return "READ_ATTRIBUTE";
    case 0x8D: return "WRITE_ATTRIBUTE";
    case 0xA0: return "REPORT_LUNS";
    case 0xA2: return "SECURITY_IN";
    case 0xA5: return "MOVE_MEDIUM";
    case 0xB5: return "SECURITY_OUT";
    case 0xB8: return "READ_ELEMENT_STATUS";
    case 0xE7: return "INITIALIZE_ELEMENT_STATUS_WITH_RANGE_E7";
    default: return "UNKNOWN";
    }
}

std::string UXScsi::status2name(int status) { return StatusName(status); }

namespace {

std::string StatusName(int status)
{
    // Unlisted statuses show their number: 0x28 gives "UNKNOWN (0x28)".
    switch (status) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK_CONDITION";
    case 0x08: return "BUSY";
    case 0x10: return "INTERMEDIATE_GOOD";
    case 0x18: return "RESERVATION_CONFLICT";
    case 0x22: return "COMMAND_TERMINATED";
    default: {
        char text[32];
        snprintf(text, sizeof(text), "UNKNOWN (0x%02x)", status);
        return text;
    }
    }
}

}  // namespace
