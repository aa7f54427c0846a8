// Log ids, the log-name table and opening a module log by id.
#include <string>
#include <unordered_map>

#include "foundation/CJyCRC32.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "log/EvDebug.h"
#include "log/EvDebugLogNames.h"

namespace {

// Maps a log id to its module name; the rows come from the generated kEvDebugLogNames table.
typedef std::unordered_map<unsigned, std::string> LogNameTable;

// Built once from the generated rows and only read afterwards, so any thread may look ids up
// without a lock. The first row of an id wins.
const LogNameTable& log_list()
{
    // The lambda runs once, under C++11's thread-safe initialisation of function-local statics.
    // Reserving kEvDebugLogNameCount buckets with a maximum load factor of 1 lets every row be
    // inserted without a rehash.
    static const LogNameTable table = [] {
        LogNameTable built(kEvDebugLogNameCount);
        built.max_load_factor(1.0f);
        for (unsigned i = 0; i < kEvDebugLogNameCount; ++i)
            built.emplace(kEvDebugLogNames[i].id, kEvDebugLogNames[i].name);
        return built;
    }();
    return table;
}

// Built when the library is loaded, before any log is opened.
const bool s_logListBuiltAtLoad = (log_list(), true);

// Returned for a null name; it has all 31 bits set, the range every computed id is masked into.
const unsigned kNoLogId = 0x7FFFFFFF;
const char kNotInListText[] = ":This log file is not found in the internal list. Please add to the Build system.";

}  // namespace

// Upper-cases the name, so "net" and "NET" give one id. It then runs CRC-32 over the bytes,
// starting from an all-ones register, and complements the result. Only the low 31 bits are kept. A
// name missing from the table still gets its id, but each such call writes the name and a notice
// to the system log through a temporary EvDebug.
unsigned int EvDebug::getLogId(const char* name)
{
    if (name == nullptr)
        return kNoLogId;
    std::string upper = name;
    FXString::ToUpper(upper);
    CJyCRC32 crc(0xFFFFFFFFu);
    crc.UpdateCRC32(reinterpret_cast<const unsigned char*>(upper.data()), static_cast<unsigned>(upper.size()));
    const unsigned id = ~crc.m_crc & 0x7FFFFFFFu;
    if (log_list().find(id) == log_list().end()) {
        EvDebug report;
        report.ReportToSysLog((std::string(name) + kNotInListText).c_str());
    }
    return id;
}

// Clears name first, so a failed lookup leaves empty text. An id that is absent, or mapped to
// empty text, returns an error. Otherwise the table name is returned, with "-" and appName
// appended when appName is not empty: row "Agent" and app "svc" give "Agent-svc".
CJyError EvDebug::GetLogName(unsigned int logId, const std::string& appName, std::string& name)
{
    name.clear();
    const LogNameTable::const_iterator row = log_list().find(logId);
    if (row == log_list().end() || row->second.empty())
        return FXErrorUtil::ErrorWin32(
            FXCodeLocation("Shared/EvDebug",
                           "static CJyError EvDebug::GetLogName(unsigned int, const string&, std::string&)", 367),
            774, "Couldn't find the log name for id:[%u]", logId);
    name = row->second;
    if (!appName.empty())
        name += "-" + appName;
    return CJyError();
}

// Opens through the directory overload with a null directory.
bool EvDebug::initialize(unsigned int logId, long long jobId, bool lineFlag, const std::string& appName)
{
    return initialize(logId, jobId, nullptr, lineFlag, appName);
}

// Sets the file instance before opening, then opens the log exactly as the overload without an
// instance does.
bool EvDebug::initialize(EvDebugFileInstance* instance, unsigned int logId, long long jobId, bool lineFlag,
                         const std::string& appName)
{
    FileInst_Set(instance);
    return initialize(logId, jobId, lineFlag, appName);
}

// A failed name lookup is written to the system log and returns false without opening anything.
// Otherwise the resolved name, such as "Agent-svc", goes to the name-based initialize.
bool EvDebug::initialize(unsigned int logId, long long jobId, const char* logDirectory, bool lineFlag,
                         const std::string& appName)
{
    std::string name;
    const CJyError error = GetLogName(logId, appName, name);
    if (error.IsError()) {
        ReportToSysLog(error.AsString().c_str());
        return false;
    }
    return initialize(name.c_str(), jobId, logDirectory, lineFlag);
}
