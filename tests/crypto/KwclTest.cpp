/*
 * Tests the loader that finds libkwcl.so, binds its entry points and starts the library. Each test
 * places fixture libraries in the working folder `work`, or in an instance home made with
 * `focusWithHome`, calls `Kwcl::init` and checks the outcome. The outcome is checked through the
 * file the bound pointers come from, the thrown message, or the lines written to the captured
 * debug log and to kwcl.log. The search order the tests pin down is the working folder, then the
 * focused home, then its "64" and "32" siblings. Candidates that are writable by group or others,
 * or owned by another user, are refused.
 */
#include "crypto/Kwcl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <gtest/gtest.h>

#include "base/KwThread.h"
#include "common/CapturingDebugLog.h"
#include "crypto/CryptoTestUtil.h"

namespace kwcl_test {

using cryptotest::CryptoFolderTest;
using cryptotest::placeLibrary;
using cryptotest::thrownMessage;

// The file the bound entry points come from.
std::string loadedFrom()
{
    // `dladdr` maps the address held in the bound `kwcl_init` pointer to the shared object that
    // contains it, so the result names the file actually loaded.
    Dl_info info;
    // A pointer that lies in no loaded object, or an object without a file name, yields the marker
    // string instead of a path.
    if (dladdr(reinterpret_cast<void*>(Kwcl::kwcl_init), &info) == 0 || info.dli_fname == nullptr)
        return "<unknown>";
    return info.dli_fname;
}

// How many lines of the module log "kwcl" (opened in the working folder, the instance having no
// log folder of its own) hold the text.
size_t kwclLogLinesWith(const std::string& folder, const std::string& text)
{
    // A missing kwcl.log leaves the stream failed, so the loop below never runs and the count is
    // 0.
    std::ifstream in(folder + "/kwcl.log");
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

// Keeps the whole captured line, so callers can check its level and function as well as its text.
std::vector<CapturedLine> linesWithText(ScopedCapturingDebugLog& log, const std::string& text)
{
    std::vector<CapturedLine> found;
    for (const CapturedLine& line : log->Lines()) {
        if (line.text.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

using KwclLoader = CryptoFolderTest;

TEST_F(KwclLoader, BindsEveryEntryPointInTheLibraryOrder)
{
    std::vector<std::string> bound;
// Stringises only the entry name. The member name may differ from it, as `des3_init` does for
// `kwcl_3des_init`.
#define KWCL_TEST_MEMBER_ENTRY(member, entry) bound.push_back(#entry);
    KWC_KWCL_ENTRY_POINTS(KWCL_TEST_MEMBER_ENTRY)
#undef KWCL_TEST_MEMBER_ENTRY
    std::vector<std::string> published;
#define KWCL_TEST_ENTRY(entry) published.push_back(#entry);
    KWCL_FOR_EACH_ENTRY_POINT(KWCL_TEST_ENTRY)
#undef KWCL_TEST_ENTRY
    ASSERT_EQ(bound.size(), 119U);
    EXPECT_EQ(bound, published);

    placeLibrary(work);
    Kwcl::init();
    ASSERT_TRUE(Kwcl::isLoaded());
    EXPECT_EQ(loadedFrom(), work + "/libkwcl.so");
    EXPECT_EQ(Kwcl::get_status(), KWCL_STATUS_LOADED);
    // The renamed pointers reach their own entry points.
    void* library = dlopen((work + "/libkwcl.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // `RTLD_NOLOAD` returns a handle only for an object that is already loaded, so the symbols
    // below come from the same copy `init` bound.
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(Kwcl::des3_init), dlsym(library, "kwcl_3des_init"));
    EXPECT_EQ(reinterpret_cast<void*>(Kwcl::frand_seed), dlsym(library, "kwcl_frand_reseed"));
    EXPECT_EQ(reinterpret_cast<void*>(Kwcl::kwcl_destroy), dlsym(library, "kwcl_destroy"));
    EXPECT_EQ(reinterpret_cast<void*>(Kwcl::twister_get), dlsym(library, "kwcl_twister_get"));
    dlclose(library);

    // Loaded already: nothing happens, even when the file goes away.
    ASSERT_EQ(0, unlink((work + "/libkwcl.so").c_str()));
    // The file was unlinked just before, so this second call succeeds only because a loaded
    // library makes `init` return without searching.
    Kwcl::init();
    EXPECT_TRUE(Kwcl::isLoaded());

    // A second `destroy`, and a thread-context cleanup with nullptr after unloading, are expected
    // to return without throwing.
    Kwcl::destroy();
    EXPECT_FALSE(Kwcl::isLoaded());
    Kwcl::destroy();
    Kwcl::cleanupThreadCtx(nullptr);
}

TEST_F(KwclLoader, TheWorkingDirectoryWinsOverTheHomeDirectory)
{
    std::string home = folder / "Base";
    // The home copy lacks `kwcl_twister_get`, so `init` would throw if it picked the home. Success
    // proves the working folder was chosen first.
    placeLibrary(home, KWCL_FIXTURE_NO_TWISTER_GET_LIBRARY);
    placeLibrary(work);
    focusWithHome(home);
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), work + "/libkwcl.so");
}

TEST_F(KwclLoader, AnUnloadableFileInTheWorkingDirectoryFailsWithoutTryingTheHome)
{
    std::string home = folder / "Base";
    placeLibrary(home);
    // The file exists and is readable but is not a library. The expected message names this path
    // alone, showing the home is not tried after a failed dlopen.
    std::ofstream(work + "/libkwcl.so") << "not a library\n";
    ASSERT_EQ(0, chmod((work + "/libkwcl.so").c_str(), 0644));
    focusWithHome(home);
    EXPECT_EQ(thrownMessage([] { Kwcl::init(); }), "Failed to load " + work + "/libkwcl.so");
    EXPECT_FALSE(Kwcl::isLoaded());
}

TEST_F(KwclLoader, TheHomeDirectoryIsSearchedThenItsSixtyFourAndThirtyTwoSiblings)
{
    std::string home = folder / "Base";
    std::filesystem::create_directories(home);
    // The sibling paths are formed by appending "64" or "32" to the home path itself, e.g.
    // ".../Base32", not a subfolder. Each added copy then overrides the one placed before it.
    focusWithHome(home);

    // Nothing anywhere: the 32 sibling is chosen untried and named.
    EXPECT_EQ(thrownMessage([] { Kwcl::init(); }), "Failed to load " + home + "32/libkwcl.so");

    placeLibrary(home + "32");
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), home + "32/libkwcl.so");
    Kwcl::destroy();

    placeLibrary(home + "64");
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), home + "64/libkwcl.so");
    Kwcl::destroy();

    placeLibrary(home);
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), home + "/libkwcl.so");
}

TEST_F(KwclLoader, WithoutAFocusOnlyTheWorkingDirectoryCountsAndAFailureSearchesAgain)
{
    std::string home = folder / "Base";
    placeLibrary(home);
    // A home directory is recorded, but no instance is focused.
    KwRegKey key(true);
    // The home is recorded under the instance key but nothing is focused, so the search covers
    // only the working folder.
    key.open("Orvanta/Instance001/Base", false);
    key.setValue("dBASEHOME", home.c_str());

    ScopedCapturingDebugLog log;
    std::string expected = "Failed to load " + work + "/libkwcl.so";
    EXPECT_EQ(thrownMessage([] { Kwcl::init(); }), expected);
    EXPECT_FALSE(Kwcl::isLoaded());
    // The failure is written at error level before it is thrown.
    std::vector<CapturedLine> errors = linesWithText(log, expected);
    // Exactly one log line carries the failure, at level -1, from the loader.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, -1);
    EXPECT_EQ(errors[0].function, "Kwcl::init");

    placeLibrary(work);
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), work + "/libkwcl.so");
    // Without a focus no status line is written.
    EXPECT_TRUE(linesWithText(log, "KWCL:").empty());
}

TEST_F(KwclLoader, TheThrownExceptionCarriesTheLoaderAsFunctionAndMinusOne)
{
    try {
        Kwcl::init();
        // No library was placed, so `init` must throw. A KwException other than the expected one
        // would fail the checks below.
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "Kwcl::init");
        EXPECT_EQ(e.err_no, -1);
    }
}

TEST_F(KwclLoader, AFixtureMissingAnEntryPointIsRejectedByName)
{
    placeLibrary(work, KWCL_FIXTURE_NO_TWISTER_GET_LIBRARY);
    // The message names the first unresolved symbol. A failed bind leaves nothing loaded, and the
    // next `init` searches again.
    EXPECT_EQ(thrownMessage([] { Kwcl::init(); }), "Failed to resolve kwcl_twister_get in libkwcl.so");
    EXPECT_FALSE(Kwcl::isLoaded());
    // The next call starts over and finds the good library.
    placeLibrary(work);
    Kwcl::init();
    EXPECT_TRUE(Kwcl::isLoaded());
}

TEST_F(KwclLoader, ALibraryThatRefusesToInitialiseIsNotKept)
{
    placeLibrary(work, KWCL_FIXTURE_INIT_FAILS_LIBRARY);
    std::string message = thrownMessage([] { Kwcl::init(); });
    // `rfind(prefix, 0) == 0` is a prefix test. The rest of the message carries the library's own
    // reason.
    EXPECT_EQ(message.rfind("Failed to initialize KWCL library: ", 0), 0U) << message;
    EXPECT_NE(message.find("never initialises"), std::string::npos) << message;
    EXPECT_FALSE(Kwcl::isLoaded());
}

TEST_F(KwclLoader, WithAFocusTheStatusIsWrittenTwice)
{
    placeLibrary(work);
    focusWithHome(folder / "Base");
    ScopedCapturingDebugLog log;
    Kwcl::init();
    // Once in the process-wide log ...
    std::vector<CapturedLine> status = linesWithText(log, "KWCL: ");
    ASSERT_EQ(status.size(), 1U);
    EXPECT_EQ(status[0].text, "KWCL: LOADED");
    EXPECT_EQ(status[0].function, "Kwcl::init");
    EXPECT_EQ(status[0].level, 0);
    // ... and once in the module log "kwcl".
    EXPECT_EQ(kwclLogLinesWith(work, "Kwcl::init(") , 1U);
    EXPECT_EQ(kwclLogLinesWith(work, "KWCL: LOADED"), 1U);
    // A second init does nothing more.
    Kwcl::init();
    EXPECT_EQ(linesWithText(log, "KWCL: ").size(), 1U);
    EXPECT_EQ(kwclLogLinesWith(work, "KWCL: LOADED"), 1U);
}

TEST_F(KwclLoader, ConcurrentFirstUsersLoadTheLibraryOnce)
{
    placeLibrary(work);
    focusWithHome(folder / "Base");
    ScopedCapturingDebugLog log;
    // Eight threads race to the first `init`. A single status line in each log shows the library
    // was loaded and announced once.
    std::vector<std::thread> users;
    for (int i = 0; i < 8; ++i)
        users.emplace_back([] { Kwcl::init(); });
    for (std::thread& user : users)
        user.join();
    EXPECT_TRUE(Kwcl::isLoaded());
    EXPECT_EQ(linesWithText(log, "KWCL: ").size(), 1U);
    EXPECT_EQ(kwclLogLinesWith(work, "KWCL: LOADED"), 1U);
}

TEST_F(KwclLoader, ThreadsStartedByKwThreadReleaseTheirLibraryState)
{
    placeLibrary(work);
    Kwcl::init();
    // The thread-end callback is registered; running it on a KwThread thread must reach the
    // library without harm.
    KwThread thread;
    ASSERT_EQ(0, thread.createThread([](void*) -> void* {
        char err[64];
        // Runs on the KwThread thread after the library is loaded. A nonzero handle becomes the
        // thread result 1.
        kwcl_handle_t h = Kwcl::sha1_init(nullptr, err, sizeof err);
        Kwcl::sha1_destroy(h);
        return reinterpret_cast<void*>(h != 0 ? 1 : 0);
    }, nullptr));
    void* result = nullptr;
    ASSERT_EQ(0, thread.joinThread(&result));
    EXPECT_EQ(result, reinterpret_cast<void*>(1));
}

// The candidates' owner and permissions decide whether they may be loaded at all.
struct RefusalCase {
    const char* name;
    mode_t mode;
    // Root's uid cannot be requested, since 0 is taken for "keep".
    uid_t owner;  // 0: keep the file's owner
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class KwclRefusal : public CryptoFolderTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // Makes dir/libkwcl.so a candidate that must be refused.
    void plantRefused(const std::string& dir)
    {
        // The library is placed with the case's mode. The returned path is what gets its owner
        // changed.
        std::string path = placeLibrary(dir, KWCL_LIBRARY, GetParam().mode);
        if (GetParam().owner != 0) {
            // `GTEST_SKIP` only leaves this helper, so each caller checks `IsSkipped()` before
            // going on.
            if (geteuid() != 0)
                GTEST_SKIP() << "changing a file's owner needs root";
            ASSERT_EQ(0, chown(path.c_str(), GetParam().owner, static_cast<gid_t>(-1)));
        }
    }
};

TEST_P(KwclRefusal, ARefusedWorkingDirectoryCandidateIsPassedOverForTheHome)
{
    plantRefused(work);
    if (IsSkipped())
        return;
    std::string home = folder / "Base";
    placeLibrary(home);
    focusWithHome(home);
    ScopedCapturingDebugLog log;
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), home + "/libkwcl.so");
    // The refusal is logged once, naming the refused working-folder file, before the home copy is
    // loaded.
    EXPECT_EQ(linesWithText(log, "Refusing to load " + work + "/libkwcl.so").size(), 1U);
}

TEST_P(KwclRefusal, ARefusedCandidateIsNeverLoaded)
{
    plantRefused(work);
    if (IsSkipped())
        return;
    std::string message = thrownMessage([] { Kwcl::init(); });
    // A refused file fails with text after the path and ": ". An unloadable one, as tested above,
    // fails with the bare path.
    EXPECT_EQ(message.rfind("Failed to load " + work + "/libkwcl.so: ", 0), 0U) << message;
    EXPECT_FALSE(Kwcl::isLoaded());
}

TEST_P(KwclRefusal, RefusedHomeCandidatesAreNotTried)
{
    std::string home = folder / "Base";
    plantRefused(home);
    if (IsSkipped())
        return;
    // All three home candidates are refused, so the message names the last one, the "32" sibling.
    plantRefused(home + "64");
    plantRefused(home + "32");
    focusWithHome(home);
    std::string message = thrownMessage([] { Kwcl::init(); });
    EXPECT_EQ(message.rfind("Failed to load " + home + "32/libkwcl.so: ", 0), 0U) << message;
    EXPECT_FALSE(Kwcl::isLoaded());
}

// The case names become test names through the generator, so they must stay valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Candidates, KwclRefusal,
                         ::testing::Values(RefusalCase{"GroupWritable", 0775, 0},
                                           RefusalCase{"OthersWritable", 0757, 0},
                                           RefusalCase{"OwnedByAnotherUser", 0755, 4242}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(KwclLoader, AnUnreadableWorkingDirectoryCountsAsAbsent)
{
    std::string gone = folder / "gone";
    std::filesystem::create_directories(gone);
    ASSERT_EQ(0, chdir(gone.c_str()));
    // Removing the current folder after entering it leaves a working directory that can no longer
    // be resolved.
    ASSERT_EQ(0, rmdir(gone.c_str()));

    // Nothing to fall back on.
    std::string message = thrownMessage([] { Kwcl::init(); });
    // Here the message names the bare file name, not a path, since no working folder could be
    // read.
    EXPECT_EQ(message.rfind("Failed to load libkwcl.so: ", 0), 0U) << message;

    std::string home = folder / "Base";
    placeLibrary(home);
    focusWithHome(home);
    Kwcl::init();
    EXPECT_EQ(loadedFrom(), home + "/libkwcl.so");
}

}  // namespace kwcl_test
