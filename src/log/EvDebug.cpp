/*
 * Implements the EvDebug logging front end over a process-wide EvDebugState that is built when the
 * library loads and is never freed. Each EvDebug object points at one EvDebugFileInstance, which
 * is the process-wide one unless another is given. While any ThLvlEvDebugFileInstance guard is
 * alive, objects that use the process-wide instance are redirected to the top of the calling
 * thread's own instance stack. The formatted entry points fix the fields their names stand for and
 * funnel into one handleMsgEventDebug_NEW. That method refreshes parameters at most once per
 * interval, filters by the off switches and the level, and hands the message to the instance's
 * CJyLogger engine. The remaining methods read or change the resolved instance and its engine, or
 * manage the process-wide engine list under FileHandleList_lock.
 */
#include "log/EvDebug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "base/KwThread.h"
#include "base/MachDep/MDProcess.h"
#include "events/MsgEventFormatted.h"
#include "foundation/CJyFile.h"
#include "log/CJyLogger.h"
#include "log/EvDebugConfigureJyUtils.h"
#include "log/EvDebugState.h"

// Process-wide switch checked for each message; while it is set, no instance writes anything.
std::atomic<bool> EvDebug::m_bTurnOffAllLogs{false};
// Seconds that must pass between refreshAllParams calls, tracked per instance; at 0 the refresh
// runs on the first message of each new second.
std::atomic<int32_t> EvDebug::nRefreshInterval{0};
// Count of live thread-level guards; while it is 0, ResolveInstance never looks at the per-thread
// stacks.
std::atomic<int32_t> EvDebug::nThreadLvLInstanceEnabled{0};
char EvDebug::clientName[1024] = "";
char EvDebug::hostName[1024] = "";
char EvDebug::c_processName[256] = "";
std::atomic<int32_t> EvDebug::c_processId{0};
// -1 is also the value that ResetForTesting restores.
std::atomic<int32_t> EvDebug::c_ServicePackVer{-1};

// Each of these five strings is allocated on first use and never freed, so it stays usable during
// static destruction; ResetForTesting only clears them.
std::string& EvDebug::sNSHostName()
{
    static std::string* text = new std::string();
    return *text;
}

std::string& EvDebug::sNSClientName()
{
    static std::string* text = new std::string();
    return *text;
}

std::string& EvDebug::sVersion()
{
    static std::string* text = new std::string();
    return *text;
}

std::string& EvDebug::c_hostIP()
{
    static std::string* text = new std::string();
    return *text;
}

std::string& EvDebug::c_NicMac()
{
    static std::string* text = new std::string();
    return *text;
}

EvDebugState& EvDebugProcessState()
{
    // Deliberately never destroyed: threads and static destructors may still log while the
    // process exits.
    static EvDebugState* state = new EvDebugState;
    return *state;
}

namespace {

// The state as built, for the fork handler, which must not run a static's first-use guard.
EvDebugState* s_builtState = nullptr;

// In a forked child the state's plain mutexes get fresh objects in place: a thread that held one
// at the fork does not exist there. Its KwCriticalSectionH locks repair themselves.
void RecreateStateLocksAfterFork()
{
    // The acquire load pairs with the release store in BuildStateAtLoad, so the child sees the
    // fully built state; nothing is done when no state was published.
    EvDebugState* state = __atomic_load_n(&s_builtState, __ATOMIC_ACQUIRE);
    if (state == nullptr)
        return;
    new (&state->productVersionLock) std::mutex;
    new (&state->hostInformationLock) std::mutex;
}

bool BuildStateAtLoad()
{
    // The state is published before the fork handler is registered, so a fork after registration
    // always finds it.
    __atomic_store_n(&s_builtState, &EvDebugProcessState(), __ATOMIC_RELEASE);
    KwThread::atfork(nullptr, nullptr, &RecreateStateLocksAfterFork);
    return true;
}

// Built when the library is loaded, like the rest of the subsystem's state.
const bool s_stateBuiltAtLoad = BuildStateAtLoad();

// Name of the probe file that canUserWriteToPath creates, and the size of the block it appends to
// it.
const char kTestFileName[] = "EvDebugTestFile.txt";
const unsigned kTestBlockSize = 128;

}  // namespace

EvDebugFileInstance& EvDebug::EvGlobalInstance()
{
    return EvDebugProcessState().EvGlobalInstance;
}

// A null instance selects the process-wide instance and sets FLAG_GLOBAL.
EvDebug::EvDebug(EvDebugFileInstance* instance) : KWPI_Focus(), fileInstance(nullptr), flags(0), thread(0)
{
    FileInst_Set(instance);
}

// std::atomic members cannot be copied, so copying and assignment load each value; the KWPI_Focus
// base is default-constructed, not copied.
EvDebug::EvDebug(const EvDebug& other)
    : KWPI_Focus(), fileInstance(other.fileInstance), flags(other.flags.load()), thread(other.thread.load())
{
}

EvDebug& EvDebug::operator=(const EvDebug& other)
{
    fileInstance = other.fileInstance;
    flags = other.flags.load();
    thread = other.thread.load();
    return *this;
}

EvDebug::~EvDebug() {}

// FLAG_GLOBAL records that this object follows the process-wide instance; only such objects can be
// redirected to a thread-level instance by ResolveInstance.
void EvDebug::FileInst_Set(EvDebugFileInstance* instance)
{
    if (instance != nullptr) {
        fileInstance = instance;
        flags &= ~FLAG_GLOBAL;
        return;
    }
    fileInstance = &EvGlobalInstance();
    flags |= FLAG_GLOBAL;
}

// ---- Instance resolution and the per-thread stacks.

EvDebugFileInstance* EvDebug::ResolveInstance()
{
    // Example: thread A pushed instance X. On A, an object built with a null instance logs to X
    // and one built with Y logs to Y; on a thread with no stack, both keep their own instances.
    // Redirection also needs the process-wide instance to be ready.
    if (nThreadLvLInstanceEnabled.load(std::memory_order_relaxed) != 0 && (flags & FLAG_GLOBAL) != 0 &&
        EvGlobalInstance().state == EvDebugFileInstance::STATE_READY)
        return RefreshInstance();
    return fileInstance;
}

EvDebugFileInstance* EvDebug::RefreshInstance()
{
    // Records the calling thread in thread before reading that thread's stack.
    thread = pthread_self();
    EvDebugFileInstance* top = ThLvlInst_PeekTOS();
    return top != nullptr ? top : &EvGlobalInstance();
}

EvDebugFileInstance* EvDebug::ReadyInstance()
{
    // The writing and engine operations use this: a missing instance, or one not in STATE_READY,
    // makes them do nothing.
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance == nullptr || instance->state != EvDebugFileInstance::STATE_READY)
        return nullptr;
    return instance;
}

bool EvDebug::ThLvlInst_Init()
{
    EvDebugState& state = EvDebugProcessState();
    // The key is created once under ThLvlInsti_Lock and has no destructor, so a thread's stack is
    // freed only when ThLvlInst_Pop empties it.
    KwCriticalSectionHold hold(&state.ThLvlInsti_Lock);
    // A failed creation is tried again by the next guard.
    if (!state.tlsIndexInitialized && pthread_key_create(&state.tlsIndex, nullptr) == 0)
        state.tlsIndexInitialized = true;
    return state.tlsIndexInitialized;
}

bool EvDebug::ThLvlInst_Push(EvDebugFileInstance* instance)
{
    EvDebugState& state = EvDebugProcessState();
    if (!state.tlsIndexInitialized)
        return false;
    // The stack is allocated on the thread's first push; if it cannot be attached to the key, it
    // is deleted and the push reports failure.
    auto* stack = static_cast<EvDebugInstanceStack*>(pthread_getspecific(state.tlsIndex));
    if (stack == nullptr) {
        stack = new EvDebugInstanceStack;
        if (pthread_setspecific(state.tlsIndex, stack) != 0) {
            delete stack;
            return false;
        }
    }
    stack->push_back(instance);
    return true;
}

void EvDebug::ThLvlInst_Pop()
{
    EvDebugState& state = EvDebugProcessState();
    if (!state.tlsIndexInitialized)
        return;
    auto* stack = static_cast<EvDebugInstanceStack*>(pthread_getspecific(state.tlsIndex));
    if (stack == nullptr)
        return;
    if (!stack->empty())
        stack->pop_back();
    // An emptied stack is detached and freed, and the next push allocates a new one.
    if (stack->empty()) {
        pthread_setspecific(state.tlsIndex, nullptr);
        delete stack;
    }
}

EvDebugFileInstance* EvDebug::ThLvlInst_PeekTOS()
{
    EvDebugState& state = EvDebugProcessState();
    if (!state.tlsIndexInitialized)
        return nullptr;
    auto* stack = static_cast<EvDebugInstanceStack*>(pthread_getspecific(state.tlsIndex));
    if (stack == nullptr || stack->empty())
        return nullptr;
    return stack->back();
}

// A null instance, a key that cannot be created or a failed push leave pushed false, so neither
// the counter nor the destructor changes anything.
ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance* instance) : pushed(false)
{
    if (instance == nullptr)
        return;
    if (!EvDebug::ThLvlInst_Init() || !EvDebug::ThLvlInst_Push(instance))
        return;
    pushed = true;
    KwCriticalSectionHold hold(&EvDebugProcessState().ThLvlInsti_Lock);
    ++EvDebug::nThreadLvLInstanceEnabled;
}

// Pop removes the top of the calling thread's stack, whatever that holds, so guards must end on
// the thread that made them and in the reverse order of their creation.
ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance()
{
    if (!pushed)
        return;
    EvDebug::ThLvlInst_Pop();
    KwCriticalSectionHold hold(&EvDebugProcessState().ThLvlInsti_Lock);
    --EvDebug::nThreadLvLInstanceEnabled;
}

// ---- The message path.

int EvDebug::handleMsgEventDebug_NEW(int level, long threadId, const char* function, unsigned line, int,
                                     long long jobId, const char* context, const char* format, va_list args)
{
    // Messages with no ready instance are dropped; every path through this method returns 0.
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return 0;
    const time_t now = time(nullptr);
    if (now - instance->lastRefresh.load(std::memory_order_relaxed) > nRefreshInterval.load(std::memory_order_relaxed)) {
        // Example: with interval 60 and the last refresh at 1000, a message at 1060 does not
        // refresh and one at 1061 does. The stamp is written before refreshAllParams runs, so the
        // messages that follow compare against the new time.
        instance->lastRefresh = now;
        refreshAllParams();
    }
    // Filtering comes after the refresh, so a level the refresh changes applies to this message.
    // With debugLevel 3, level 5 is dropped, while level 3 and the error level -1 are written.
    if (m_bTurnOffAllLogs.load(std::memory_order_relaxed) || instance->loggingTurnedOff.load(std::memory_order_relaxed) ||
        level > instance->debugLevel.load(std::memory_order_relaxed))
        return 0;
    // A zero job id and a null context mean "not given"; the instance's job id and its prefix
    // message fill them in.
    if (jobId == 0)
        jobId = instance->jobId;
    if (context == nullptr && !instance->prefixMessage.empty())
        context = instance->prefixMessage.c_str();
    CJyLogger* engine = instance->engine;
    // Without an engine, the message passes every filter but is written nowhere.
    if (engine != nullptr)
        engine->LogMessageV(level, threadId, function, line, jobId, context, format, args);
    return 0;
}

int EvDebug::handleMsgEventDebug_NEW(int level, const char* function, unsigned line, int ignored, long long jobId,
                                     const char* context, const char* format, va_list args)
{
    return handleMsgEventDebug_NEW(level, 0L, function, line, ignored, jobId, context, format, args);
}

int EvDebug::handleMsgEventDebug_NEW(int level, const char* function, int ignored, long long jobId,
                                     const char* context, const char* format, va_list args)
{
    return handleMsgEventDebug_NEW(level, 0L, function, 0U, ignored, jobId, context, format, args);
}

// Emit is the single funnel for all the variadic entry points below, and it always passes 0 for
// the unused int.
int EvDebug::Emit(int level, long threadId, const char* function, unsigned line, long long jobId, const char* context,
                  const char* format, va_list args)
{
    return handleMsgEventDebug_NEW(level, threadId, function, line, 0, jobId, context, format, args);
}

// Each entry point only fixes the parameters its name stands for.
#define EVDEBUG_FORWARD(lastFixed, level, threadId, function, line, jobId, context) \
    va_list args;                                                                   \
    va_start(args, lastFixed);                                                      \
    int result = Emit(level, threadId, function, line, jobId, context, format, args); \
    va_end(args);                                                                   \
    return result

int EvDebug::Debug(const char* function, const char* format, ...)
{
    EVDEBUG_FORWARD(format, 0, 0L, function, 0U, 0LL, nullptr);
}

int EvDebug::debug(const char* format, ...)
{
    EVDEBUG_FORWARD(format, 0, 0L, nullptr, 0U, 0LL, nullptr);
}

// The int argument is not used; the message goes out at level 0.
int EvDebug::debug(int, const char* format, ...)
{
    EVDEBUG_FORWARD(format, 0, 0L, nullptr, 0U, 0LL, nullptr);
}

int EvDebug::debug_args(const char* format, va_list args)
{
    return Emit(0, 0L, nullptr, 0U, 0LL, nullptr, format, args);
}

int EvDebug::DebugLvl(const char* function, int level, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, function, 0U, 0LL, nullptr);
}

int EvDebug::DebugLvl(const char* function, int level, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, function, 0U, jobId, nullptr);
}

int EvDebug::DebugLvl(const char* function, long threadId, int level, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, threadId, function, 0U, jobId, nullptr);
}

int EvDebug::debugLvl(int level, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, nullptr, 0U, 0LL, nullptr);
}

int EvDebug::debugLvl(int level, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, nullptr, 0U, jobId, nullptr);
}

int EvDebug::DebugJob(const char* context, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, 0, 0L, nullptr, 0U, jobId, context);
}

int EvDebug::DebugJob(int level, const char* context, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, nullptr, 0U, jobId, context);
}

int EvDebug::DebugFLDJ(const char* function, unsigned line, int level, long long jobId, const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, function, line, jobId, nullptr);
}

int EvDebug::LogMessage(int level, const char* function, unsigned line, long long jobId, const char* context,
                        const char* format, ...)
{
    EVDEBUG_FORWARD(format, level, 0L, function, line, jobId, context);
}

// Errors go out at level -1, below any level of 0 or more, so the level filter keeps them.
int EvDebug::Error(const char* function, const char* format, ...)
{
    EVDEBUG_FORWARD(format, -1, 0L, function, 0U, 0LL, nullptr);
}

int EvDebug::error(const char* format, ...)
{
    EVDEBUG_FORWARD(format, -1, 0L, nullptr, 0U, 0LL, nullptr);
}

#undef EVDEBUG_FORWARD

// A line of 0 leaves the Line part out; both traces are written at level 0.
void EvDebug::traceIn(const char* name, int line)
{
    if (line == 0)
        debug("Entering [%s]", name);
    else
        debug("Entering [%s] Line [%d]", name, line);
}

void EvDebug::traceOut(const char* name, int line)
{
    if (line == 0)
        debug("Exiting [%s]", name);
    else
        debug("Exiting [%s] Line [%d]", name, line);
}

// ---- Operations on the instance.

bool EvDebug::IsInitialized()
{
    return ReadyInstance() != nullptr;
}

int EvDebug::getDebugLevel()
{
    // The level, job id, module name and prefix operations use ResolveInstance, so they work
    // before the instance is ready; the engine operations further down use ReadyInstance.
    EvDebugFileInstance* instance = ResolveInstance();
    return instance != nullptr ? instance->debugLevel.load() : 0;
}

void EvDebug::setDebugLevel(int level)
{
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance != nullptr)
        instance->debugLevel = level;
}

long long EvDebug::getJobId()
{
    EvDebugFileInstance* instance = ResolveInstance();
    return instance != nullptr ? instance->jobId.load() : 0;
}

void EvDebug::setJobId(long long jobId)
{
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance == nullptr)
        return;
    if (instance == &EvGlobalInstance() && IsAServer != 0) {
        // A service runs many jobs at once; one job id on its process-wide log would mislabel
        // the lines of all the others.
        DebugLvl("EvDebug::setJobId", 7,
                 "Trying to set a global job id for the process that is marked as service.");
        return;
    }
    instance->jobId = jobId;
}

std::string EvDebug::getModuleName()
{
    EvDebugFileInstance* instance = ResolveInstance();
    return instance != nullptr ? instance->moduleName : std::string();
}

// Unlike getModuleName, this returns an empty string until the instance is ready.
std::string EvDebug::getApplicationName()
{
    EvDebugFileInstance* instance = ReadyInstance();
    return instance != nullptr ? instance->moduleName : std::string();
}

void EvDebug::setModuleName(const char* name)
{
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance == nullptr)
        return;
    // A null name is stored as an empty string.
    instance->moduleName = name != nullptr ? name : "";
    refreshDebugLevel(nullptr);
}

void EvDebug::setPrefixMessage(const char* prefix)
{
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance == nullptr)
        return;
    instance->prefixMessage = prefix != nullptr ? prefix : "";
    refreshDebugLevel(nullptr);
}

unsigned long long EvDebug::getLogFileSize()
{
    EvDebugFileInstance* instance = ReadyInstance();
    return instance != nullptr ? instance->engine.load()->GetLogFileSize() : 0;
}

void EvDebug::setLogFileSize(unsigned long long mb)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance != nullptr)
        instance->engine.load()->SetLogFileSize(mb);
}

int EvDebug::getMaxVersion()
{
    EvDebugFileInstance* instance = ReadyInstance();
    return instance != nullptr ? instance->engine.load()->GetMaxVersions() : 0;
}

void EvDebug::setMaxVersion(int versions)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    // The count goes to the engine first and then to setMaxVersionReg.
    instance->engine.load()->SetMaxVersions(versions);
    setMaxVersionReg(versions);
}

int EvDebug::getAccessMethod()
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return 0;
    // 100 means the log file is kept open, 200 means it is not, and 0 means there is no ready
    // instance. setAccessMethod treats any value but 200 as keep-open, so after setAccessMethod(5)
    // this returns 100.
    return instance->engine.load()->GetKeepLogFileOpen() ? 100 : 200;
}

void EvDebug::setAccessMethod(int method)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance != nullptr)
        instance->engine.load()->SetKeepLogFileOpen(method != 200);
}

void EvDebug::setLogToSTDOUT(bool on)
{
    // These are process-wide CJyLogger settings and do not depend on any instance.
    CJyLogger::SetLogToStdout(on);
}

void EvDebug::SetRetryOnLogOpenFail(bool retry)
{
    CJyLogger::SetRetryOnLogOpenFail(retry);
}

void EvDebug::CloseLogFile(bool force)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    // Holds the same lock as finalize and the cleanup functions, so closing cannot overlap their
    // work on the engines.
    KwCriticalSectionHold hold(&EvDebugProcessState().FileHandleList_lock);
    instance->engine.load()->CloseLogFile(force);
}

bool EvDebug::canUserWriteToLog()
{
    EvDebugFileInstance* instance = ReadyInstance();
    return instance != nullptr && instance->engine.load()->CanUserWriteToLog();
}

void EvDebug::logMessage(char* text)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance != nullptr && text != nullptr)
        instance->engine.load()->LogMessage(static_cast<const char*>(text));
}

void EvDebug::IncStatsCounter(const std::string&) {}

void EvDebug::LogStats(const std::string&) {}

// ---- Process-wide operations.

void EvDebug::finalize()
{
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    // Each engine in the list is closed with force set but stays in the list;
    // CleanupFileHandleList is what deletes them.
    for (CJyLogger* engine : state.FileHandleList)
        engine->CloseLogFile(true);
}

void EvDebug::CleanupFileHandleList()
{
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    // The process-wide instance lets go of its engine before the engine goes.
    state.EvGlobalInstance.state = EvDebugFileInstance::STATE_NEW;
    state.EvGlobalInstance.engine = nullptr;
    for (CJyLogger* engine : state.FileHandleList)
        delete engine;
    state.FileHandleList.clear();
}

void EvDebug::CleanupDefaultFileHandle()
{
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    // Only the process-wide instance's engine is detached and deleted; if that engine is not in
    // the list, the instance is still detached but the engine is not deleted.
    CJyLogger* engine = state.EvGlobalInstance.engine;
    if (engine == nullptr)
        return;
    state.EvGlobalInstance.state = EvDebugFileInstance::STATE_NEW;
    state.EvGlobalInstance.engine = nullptr;
    for (auto it = state.FileHandleList.begin(); it != state.FileHandleList.end(); ++it) {
        if (*it == engine) {
            state.FileHandleList.erase(it);
            delete engine;
            break;
        }
    }
}

void EvDebug::ResetFileHandleList()
{
    // Only empties the list; the engines are neither closed nor deleted.
    EvDebugProcessState().FileHandleList.clear();
}

bool EvDebug::canUserWriteToPath(const char* directory)
{
    std::string path;
    // A null or empty directory leaves the probe name relative to the working directory; otherwise
    // a missing trailing '/' is added, so "/var/log" gives "/var/log/EvDebugTestFile.txt".
    if (directory != nullptr && *directory != '\0') {
        path = directory;
        if (path.back() != '/')
            path += '/';
    }
    path += kTestFileName;
    CJyFile file;
    if (file.Open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0777).IsError())
        return false;
    char block[kTestBlockSize];
    // The block is 127 'X' bytes and a newline, and the result is true only when all 128 bytes are
    // written. The file is opened for append and is not removed, so each probe adds another 128
    // bytes.
    memset(block, 'X', sizeof(block) - 1);
    block[sizeof(block) - 1] = '\n';
    unsigned written = 0;
    const bool wrote = !file.Write(block, sizeof(block), &written).IsError() && written == sizeof(block);
    file.Close();
    return wrote;
}

char* EvDebug::printStringFormatted(MsgEventFormatted* record, char* buffer) const
{
    // Takes 10 characters of the date and 8 of the time, joined by a space. buffer has to hold the
    // ids, these 19 characters and the whole message, because sprintf writes without a length
    // limit.
    char when[10 + 1 + 8 + 1];
    memcpy(when, record->date, 10);
    when[10] = ' ';
    memcpy(when + 11, record->time, 8);
    when[19] = '\0';
    // Example: process 4321 on thread 0x7f3a gives "4321 7f3a " followed by the date, time and
    // message.
    sprintf(buffer, "%ld %4lx %s %s", static_cast<long>(c_processId.load()),
            static_cast<unsigned long>(pthread_self()), when, record->message.c_str());
    return buffer;
}

void EvDebug::FillProcessInformation()
{
    MDProcess process;
    process.setProcessInfo();
    // Process names longer than 255 characters are cut to fit c_processName.
    snprintf(c_processName, sizeof(c_processName), "%s", process.getProcessName());
    c_processId = process.getProcessId();
}

void EvDebug::ResetForTesting()
{
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    // The log writer is removed only when this subsystem installed it and it is still a
    // CEvDebugWrapper; a writer set elsewhere stays.
    if (state.logWriterInstalled && dynamic_cast<CEvDebugWrapper*>(FXGetLogWriter().get()) != nullptr)
        FXSetLogWriter(boost::shared_ptr<CLogWriterInterface>());
    CleanupFileHandleList();
    // The process-wide instance is replaced by a default one only after its engine and the list
    // are gone.
    state.EvGlobalInstance = EvDebugFileInstance();
    {
        KwCriticalSectionHold listHold(&state.ModuleList_lock);
        state.LogList.clear();
    }
    {
        std::lock_guard<std::mutex> guard(state.productVersionLock);
        state._productVersion.clear();
    }
    state.logWriterInstalled = false;
    state.fileSystemSettingsApplied = false;
    {
        std::lock_guard<std::mutex> guard(state.hostInformationLock);
        clientName[0] = '\0';
        hostName[0] = '\0';
        c_hostIP().clear();
        c_NicMac().clear();
    }
    sNSHostName().clear();
    sNSClientName().clear();
    sVersion().clear();
    c_ServicePackVer = -1;
    m_bTurnOffAllLogs = false;
    nRefreshInterval = 0;
}
