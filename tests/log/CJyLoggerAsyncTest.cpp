// Lines handed to the asynchronous logging library, loaded for real: the engine asks for it by its
// bare name, and the loader is handed the library this build made, by its path in the build.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/CJyLibrary.h"
#include "log/CJyLogger.h"
#include "log/LoggerTestUtil.h"
#include "log/asynclib/KwTestLoggingService.h"

namespace c_jy_logger_async_test {

using logtest::LoggerTest;
using logtest::ReadFile;

const char kBareName[] = "libkwloggingservice";
int g_bareNameOpens = 0;

// Where a host process finds the library along its search path, the test finds it where the build
// put it: a search path depends on how the test program was built and run.
void* OpenFromBuild(const char* path, int flags)
{
    if (path == nullptr || strcmp(path, kBareName) != 0)
        return dlopen(path, flags);
    ++g_bareNameOpens;
    return dlopen(KW_TEST_LOGGING_SERVICE_PATH, flags);
}

const CJyLibraryLoaderCalls kFromBuild = {OpenFromBuild, dlmopen, dlsym, dlclose, dlerror};

KwTestAsyncState* LibraryState()
{
    void* handle = dlopen(KW_TEST_LOGGING_SERVICE_PATH, RTLD_NOW);
    if (handle == nullptr)
        return nullptr;
    auto state = reinterpret_cast<KwTestAsyncState* (*)()>(dlsym(handle, "KwTestAsync_State"));
    return state != nullptr ? state() : nullptr;
}

CJyLogger* g_reentered = nullptr;

// Logs from inside the library, as a library that logs through the same engine would.
void LogFromInside(const std::string&)
{
    g_reentered->LogMessage(0, "inside", 1, static_cast<const char*>(nullptr), "logged from the library");
}

class CJyLoggerAsync : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        CJyLibrary::SetLoaderCallsForTesting(&kFromBuild);
        g_bareNameOpens = 0;
        state = LibraryState();
        ASSERT_NE(state, nullptr) << dlerror();
        *state = KwTestAsyncState();
        Open(engine, "recall", true);
    }
    void TearDown() override
    {
        CJyLibrary::SetLoaderCallsForTesting(nullptr);
        if (state != nullptr)
            *state = KwTestAsyncState();
        g_reentered = nullptr;
        LoggerTest::TearDown();
    }

    void SetMode(CJyLogger& target, int mode) { target.SetLoggingMode(mode); }

    KwTestAsyncState* state = nullptr;
    CJyLogger engine;
};

TEST_F(CJyLoggerAsync, TheLibraryTakesTheLineWithSixArguments)
{
    SetMode(engine, 1);
    engine.LogMessage(1, "f", 3, static_cast<const char*>(nullptr), "hello\n");
    EXPECT_EQ(g_bareNameOpens, 1);
    ASSERT_EQ(state->calls.size(), 1U);
    const KwTestAsyncCall& call = state->calls[0];
    EXPECT_EQ(call.entry, "LogMessageAsyncSameProcess");
    EXPECT_EQ(call.appName, "recall");
    EXPECT_EQ(call.logDirectory, folder.path() + "/");
    EXPECT_EQ(call.debugLevel, 2);
    EXPECT_EQ(call.lineFlag, 1);
    EXPECT_EQ(call.constant, 1);
    EXPECT_NE(call.line.find(" f(3) - [ ] hello"), std::string::npos);
    EXPECT_EQ(call.line.back(), 'o');
    EXPECT_FALSE(logtest::Exists(folder / "recall.log"));

    // A refusal sends the line to the file.
    state->result = 0;
    engine.LogMessage(1, "f", 4, static_cast<const char*>(nullptr), "refused");
    EXPECT_EQ(state->calls.size(), 2U);
    EXPECT_NE(ReadFile(folder / "recall.log").find("f(4) - [ ] refused\n"), std::string::npos);

    // The unformatted writer never asks the library.
    engine.LogMessage("plain text");
    EXPECT_EQ(state->calls.size(), 2U);
    EXPECT_NE(ReadFile(folder / "recall.log").find("\nplain text\n"), std::string::npos);
}

TEST_F(CJyLoggerAsync, ModeTwoUsesTheOtherEntryPointAndTheResolutionIsProcessWide)
{
    SetMode(engine, 2);
    engine.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "one");
    ASSERT_EQ(state->calls.size(), 1U);
    EXPECT_EQ(state->calls[0].entry, "LogMessageAsync");

    // Another engine in mode 1 gets the entry point resolved first.
    CJyLogger other;
    Open(other, "other");
    SetMode(other, 1);
    other.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "two");
    ASSERT_EQ(state->calls.size(), 2U);
    EXPECT_EQ(state->calls[1].entry, "LogMessageAsync");
    EXPECT_EQ(state->calls[1].appName, "other");
}

TEST_F(CJyLoggerAsync, LinesLoggedFromInsideTheLibraryGoToTheFile)
{
    SetMode(engine, 1);
    g_reentered = &engine;
    state->reenter = LogFromInside;
    engine.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "outer");
    EXPECT_EQ(state->calls.size(), 1U);
    std::string file = ReadFile(folder / "recall.log");
    EXPECT_NE(file.find("inside(1) - [ ] logged from the library\n"), std::string::npos);
    EXPECT_EQ(file.find("outer"), std::string::npos);
}

TEST_F(CJyLoggerAsync, ModesWithoutAnEntryPointWriteTheFile)
{
    for (int mode : {0, 3}) {
        SetMode(engine, mode);
        engine.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "mode %d", mode);
    }
    EXPECT_TRUE(state->calls.empty());
    std::string file = ReadFile(folder / "recall.log");
    EXPECT_NE(file.find("mode 0\n"), std::string::npos);
    EXPECT_NE(file.find("mode 3\n"), std::string::npos);
}

int g_opens = 0;
void* RefuseOpen(const char*, int)
{
    ++g_opens;
    return nullptr;
}
char* NoText()
{
    return const_cast<char*>("not found");
}

TEST_F(CJyLoggerAsync, AMissingLibraryIsTriedForEveryLineAndTheFileWritten)
{
    const CJyLibraryLoaderCalls refusing = {RefuseOpen, dlmopen, dlsym, dlclose, NoText};
    CJyLibrary::SetLoaderCallsForTesting(&refusing);
    g_opens = 0;
    SetMode(engine, 1);
    engine.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "first");
    engine.LogMessage(0, "f", 1, static_cast<const char*>(nullptr), "second");
    CJyLibrary::SetLoaderCallsForTesting(nullptr);

    EXPECT_EQ(g_opens, 2);
    EXPECT_TRUE(state->calls.empty());
    std::string file = ReadFile(folder / "recall.log");
    EXPECT_NE(file.find("first\n"), std::string::npos);
    EXPECT_NE(file.find("second\n"), std::string::npos);
}

}  // namespace c_jy_logger_async_test
