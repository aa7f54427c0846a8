/*
 * Installs the foundation's log writer into the debug log and hands three "FileSystemAgent"
 * settings to the file layer, each once per process under FileHandleList_lock. The installed
 * CEvDebugWrapper owns a handle made without an instance, which is therefore bound to the
 * process-wide instance, and forwards each writer call to it. A wrapper whose handle is empty does
 * nothing. Its thread attachment keeps the handle alive and, only for a handle bound to an
 * instance of its own, pushes a ThLvlEvDebugFileInstance guard for that instance.
 */
#include "log/EvDebugConfigureJyUtils.h"

#include <cctype>
#include <string>

#include <boost/make_shared.hpp>

#include "config/KWPlatformInfo.h"
#include "foundation/TempFsUTF.h"
#include "foundation/skipFS.h"
#include "log/EvDebug.h"
#include "log/EvDebugState.h"

namespace {

const char kFileSystemSection[] = "FileSystemAgent";

// The three file-system settings that the file layer takes from the instance, read once.
void ApplyFileSystemSettings()
{
    KWPlatformInfo info(0, 0);
    unsigned long ignoreLocale = 0;
    // The locale is ignored only when the value can be read and is not 0.
    TempFsUTF::SetIgnoreLocale(info.getNumber(kFileSystemSection, "nIgnoreLocale", &ignoreLocale) && ignoreLocale != 0);

    std::string types;
    // An unreadable list is passed on as an empty one.
    if (!info.getString(kFileSystemSection, "ignoreFStype", &types))
        types.clear();
    skipFS::getInstance()->SetIgnoreFSTypes(types);

    std::string cache;
    // Caching stays on unless a non-empty value begins with something other than 'y' or 'Y'. For
    // example, "No" turns it off, while an empty value leaves it on.
    bool cacheEnabled = true;
    if (info.getString(kFileSystemSection, "EnableFSTypeCache", &cache) && !cache.empty())
        cacheEnabled = tolower(static_cast<unsigned char>(cache[0])) == 'y';
    skipFS::getInstance()->SetFSCacheEnabled(cacheEnabled);
}

}  // namespace

void EvDebug::ConfigureJyUtils()
{
    EvDebugState& state = EvDebugProcessState();
    // The lock and the two state flags let concurrent first openings install a single writer and
    // apply the settings a single time.
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    if (!state.logWriterInstalled) {
        boost::shared_ptr<EvDebug> debug = boost::make_shared<EvDebug>();
        FXSetLogWriter(boost::make_shared<CEvDebugWrapper>(debug));
        state.logWriterInstalled = true;
    }
    if (!state.fileSystemSettingsApplied) {
        ApplyFileSystemSettings();
        state.fileSystemSettingsApplied = true;
    }
}

CEvDebugWrapper::CEvDebugWrapper(const boost::shared_ptr<EvDebug>& debug) : m_debug(debug) {}

CEvDebugWrapper::~CEvDebugWrapper() = default;

void CEvDebugWrapper::LogMessage(int level, const char* function, unsigned int line, unsigned long long jobId,
                                 const char* context, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogMessageV(level, function, line, jobId, context, fmt, args);
    va_end(args);
}

void CEvDebugWrapper::LogMessageV(int level, const char* function, unsigned int line, unsigned long long jobId,
                                  const char* context, const char* fmt, va_list args)
{
    if (m_debug)
        m_debug->handleMsgEventDebug_NEW(level, function, line, -1, static_cast<long long>(jobId), context, fmt, args);
}

void CEvDebugWrapper::RefreshConfiguration()
{
    if (m_debug)
        m_debug->refreshAllParams();
}

int CEvDebugWrapper::GetDebugLevel()
{
    return m_debug ? m_debug->getDebugLevel() : 0;
}

void CEvDebugWrapper::SetDebugLevel(int level)
{
    if (m_debug)
        m_debug->setDebugLevel(level);
}

boost::shared_ptr<CLogWriterInterfaceThreadWrapper> CEvDebugWrapper::GetThreadAttachment()
{
    boost::shared_ptr<CEvDebugThreadInstanceWrapper> attachment =
        boost::make_shared<CEvDebugThreadInstanceWrapper>(m_debug);
    // Handles with FLAG_GLOBAL already follow the thread's instance stack, so only a handle bound
    // to its own instance gets a redirection guard.
    if (m_debug && (m_debug->flags & EvDebug::FLAG_GLOBAL) == 0 && m_debug->fileInstance != nullptr)
        attachment->m_threadInstance = boost::make_shared<ThLvlEvDebugFileInstance>(m_debug->fileInstance);
    return attachment;
}

CEvDebugThreadInstanceWrapper::CEvDebugThreadInstanceWrapper(const boost::shared_ptr<EvDebug>& debug) : m_debug(debug)
{
}

CEvDebugThreadInstanceWrapper::~CEvDebugThreadInstanceWrapper() = default;
