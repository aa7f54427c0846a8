// Loaded by the log engine under the bare name libkwloggingservice.
#include "KwTestLoggingService.h"

// Keeps the extern C entry points visible to dlsym even when the library is built with hidden
// symbols by default.
#define KW_TEST_EXPORT __attribute__((visibility("default")))

namespace {

// The single state shared with the tests through KwTestAsync_State.
KwTestAsyncState g_state;

// Appends the call, runs the reenter hook if one is set, then returns the scripted result, so the
// hook sees this call already recorded.
int Record(const char* entry, const std::string& appName, const std::string& logDirectory, int debugLevel,
           int lineFlag, int constant, const std::string& line)
{
    g_state.calls.push_back({entry, appName, logDirectory, debugLevel, lineFlag, constant, line});
    if (g_state.reenter != nullptr)
        g_state.reenter(line);
    return g_state.result;
}

}  // namespace

extern "C" KW_TEST_EXPORT KwTestAsyncState* KwTestAsync_State()
{
    return &g_state;
}

extern "C" KW_TEST_EXPORT int LogMessageAsync(const std::string& appName, const std::string& logDirectory,
                                              int debugLevel, int lineFlag, int constant, const std::string& line)
{
    return Record("LogMessageAsync", appName, logDirectory, debugLevel, lineFlag, constant, line);
}

extern "C" KW_TEST_EXPORT int LogMessageAsyncSameProcess(const std::string& appName, const std::string& logDirectory,
                                                         int debugLevel, int lineFlag, int constant,
                                                         const std::string& line)
{
    return Record("LogMessageAsyncSameProcess", appName, logDirectory, debugLevel, lineFlag, constant, line);
}

// Answers with the scripted result; only the call is recorded.
extern "C" KW_TEST_EXPORT int cleanupThreadPoolForProcess()
{
    // Carries no line, so it is recorded with empty strings and zeros.
    return Record("cleanupThreadPoolForProcess", "", "", 0, 0, 0, "");
}
