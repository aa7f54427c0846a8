// The library entry points, the exported names and the two fixture builds.
#include "KwclTestUtil.h"

#include "KwclCore.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>

using namespace kwcltest;

namespace kwcl_library_test {

// The tests cast pointers to handles and back, which needs a handle type as wide as a pointer.
static_assert(sizeof(kwcl_handle_t) == sizeof(void*), "handles are pointer-sized");

// Turns each name in the entry-point list into a string literal followed by a comma, so the list
// expands into a vector initialiser.
#define KWCL_NAME(name) #name,
const std::vector<std::string> kEntryPoints = {KWCL_FOR_EACH_ENTRY_POINT(KWCL_NAME)};
#undef KWCL_NAME

// Every name of the list is a function declared by kwcl.h and defined by the library.
#define KWCL_ADDRESS(name) reinterpret_cast<void*>(&name),
// Taking the address of each listed function makes the link fail if any name is not defined by the
// library.
const std::vector<void*> kLinked = {KWCL_FOR_EACH_ENTRY_POINT(KWCL_ADDRESS)};
#undef KWCL_ADDRESS

// Runs the configured symbol-listing tool on the library, listing only defined dynamic symbols,
// and collects the third field of each line that has three fields.
std::set<std::string> exportedNames(const char* library) {
    std::string command = std::string(KWCL_NM) + " -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::set<std::string> names;
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[256];
        // Lines with fewer than three fields are skipped; widths 63, 7 and 255 keep each field
        // inside its buffer.
        if (std::sscanf(line, "%63s %7s %255s", address, type, name) == 3) names.insert(name);
    }
    // A pipe that never opened counts as a failure here.
    EXPECT_EQ(0, pipe != nullptr ? pclose(pipe) : -1);
    return names;
}

// The list must have 119 names, none of them repeated, each linked, and the library's exported set
// must equal the list exactly, with nothing missing and nothing extra.
TEST(KwclExports, TheLibraryExportsExactlyThe119EntryPoints) {
    ASSERT_EQ(119u, kEntryPoints.size());
    ASSERT_EQ(119u, std::set<std::string>(kEntryPoints.begin(), kEntryPoints.end()).size());
    EXPECT_EQ(119u, kLinked.size());
    EXPECT_EQ(std::set<std::string>(kEntryPoints.begin(), kEntryPoints.end()),
              exportedNames(KWCL_LIBRARY));
}

// The fixture build must export every entry point except kwcl_twister_get, and loading it must
// find kwcl_twister_seed but not kwcl_twister_get.
TEST(KwclExports, TheFixtureWithoutTwisterGetLacksExactlyThatName) {
    std::set<std::string> expected(kEntryPoints.begin(), kEntryPoints.end());
    expected.erase("kwcl_twister_get");
    EXPECT_EQ(expected, exportedNames(KWCL_FIXTURE_NO_TWISTER_GET_LIBRARY));

    // RTLD_LOCAL keeps the fixture's symbols from being mixed with those of the library the test
    // binary links against.
    void* lib = dlopen(KWCL_FIXTURE_NO_TWISTER_GET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    EXPECT_EQ(nullptr, dlsym(lib, "kwcl_twister_get"));
    EXPECT_NE(nullptr, dlsym(lib, "kwcl_twister_seed"));
    dlclose(lib);
}

TEST(KwclExports, TheFixtureWhoseInitFailsSaysWhy) {
    EXPECT_EQ(std::set<std::string>(kEntryPoints.begin(), kEntryPoints.end()),
              exportedNames(KWCL_FIXTURE_INIT_FAILS_LIBRARY));
    void* lib = dlopen(KWCL_FIXTURE_INIT_FAILS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    // The functions are looked up in the fixture's own copy, so init and status below run that
    // build and not the linked one.
    auto init = reinterpret_cast<decltype(&kwcl_init)>(dlsym(lib, "kwcl_init"));
    auto status = reinterpret_cast<decltype(&kwcl_get_status)>(dlsym(lib, "kwcl_get_status"));
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, status);
    char err[1024] = "";
    // The fixture's init must fail with a non-zero result, leave a non-empty reason in err, and
    // leave the status at error.
    EXPECT_NE(0, init(KWCL_FIXTURE_INIT_FAILS_LIBRARY, err, sizeof err));
    EXPECT_STRNE("", err);
    EXPECT_EQ(KWCL_STATUS_ERROR, status());
    dlclose(lib);
}

TEST_F(KwclTest, InitSucceedsOnceAndAgainAndReportsLoaded) {
    char err[1024] = "";
    // Init succeeds with a made-up path, and the version text must mention OpenSSL.
    EXPECT_EQ(0, kwcl_init("/somewhere/libkwcl.so", err, sizeof err)) << err;
    EXPECT_EQ(KWCL_STATUS_LOADED, kwcl_get_status());
    EXPECT_NE(std::string::npos, std::string(kwcl_get_version()).find("OpenSSL"));
    // Handle 0 is refused as invalid but still has a non-empty error text, and both release
    // functions must accept null.
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_get_last_errno(0));
    EXPECT_STRNE("", kwcl_get_last_error(0));
    kwcl_free_mem(nullptr);
    kwcl_cleanup_thread_ctx(nullptr);
}

// kwcl_destroy must leave libcrypto usable: SHA-256 can still be fetched from the default context
// after it.
TEST_F(KwclTest, TheProcessDefaultContextIsLeftAlone) {
    // The TLS layer of the same process relies on the default context loading its default
    // provider by itself; this library's providers live in a context of its own.
    EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(nullptr, md);
    EVP_MD_free(md);

    kwcl_destroy();
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_NE(nullptr, md);  // libcrypto itself was not cleaned up
    EVP_MD_free(md);
}

// kwcl_destroy sets the status to error, and until kwcl_init runs again a new handle cannot be
// made; the error text then names kwcl_init.
TEST_F(KwclTest, DestroyReleasesOpenHandlesAndTheLibraryStartsAgain) {
    char err[1024] = "";
    kwcl_handle_t h = kwcl_sha256_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, h) << err;
    kwcl_destroy();
    EXPECT_EQ(KWCL_STATUS_ERROR, kwcl_get_status());

    err[0] = 0;
    EXPECT_EQ(0u, kwcl_aes_init(nullptr, err, sizeof err));
    EXPECT_NE(std::string::npos, std::string(err).find("kwcl_init")) << err;

    ASSERT_EQ(0, kwcl_init(nullptr, err, sizeof err)) << err;
    // After init runs again, a handle finished with no data fed must give a 32-byte SHA-256
    // digest.
    h = kwcl_sha256_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, h) << err;
    unsigned char digest[32];
    EXPECT_EQ(0, kwcl_sha256_final(h, digest));
    EXPECT_EQ(0, kwcl_sha256_destroy(h));
}

TEST_F(KwclTest, StaleAndMadeUpHandlesAreRefusedWithoutReadingThem) {
    char err[1024] = "";
    // The text for handle 0 is the reference for what any invalid handle must report.
    const std::string invalid = kwcl_get_last_error(0);
    unsigned char digest[20];

    // Finalising the library releases every handle; what callers still hold is refused.
    kwcl_handle_t stale = kwcl_sha1_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, stale) << err;
    ASSERT_EQ(0, kwcl_sha1_update(stale, "abc", 3));
    kwcl_destroy();
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_reset(stale));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_update(stale, "abc", 3));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_final(stale, digest));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_get_last_errno(stale));
    EXPECT_EQ(invalid, kwcl_get_last_error(stale));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_destroy(stale));

    // A value that points at a byte copy of a live handle is no handle either.
    ASSERT_EQ(0, kwcl_init(nullptr, err, sizeof err)) << err;
    kwcl_handle_t live = kwcl_sha1_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, live) << err;
    // A copy of the handle's bytes at another address is refused, which shows that a handle is
    // checked by its address and not by the bytes it points at.
    alignas(alignof(kwcl::HandleBase)) unsigned char copy[sizeof(kwcl::HandleBase)];
    std::memcpy(copy, reinterpret_cast<const void*>(live), sizeof copy);
    auto madeUp = reinterpret_cast<kwcl_handle_t>(copy);
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_get_last_errno(madeUp));
    EXPECT_EQ(invalid, kwcl_get_last_error(madeUp));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_reset(madeUp));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_destroy(madeUp));
    // The live handle's error code is still 0 after the calls on the copy, so those calls did not
    // change its state.
    EXPECT_EQ(0, kwcl_get_last_errno(live));
    EXPECT_EQ(0, kwcl_sha1_destroy(live));
}

// With the library destroyed, init fails; the 8-byte buffer pre-filled with 'x' must end up
// holding 7 characters and a terminator, and a null buffer of length 0 must be accepted.
TEST_F(KwclTest, ErrorTextsAreCutToTheCallersBuffer) {
    kwcl_destroy();
    char err[8];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(0u, kwcl_md5_init(nullptr, err, sizeof err));
    EXPECT_EQ(7u, std::strlen(err));
    EXPECT_EQ(0u, kwcl_md5_init(nullptr, nullptr, 0));
}

// n starts at 5, so reading 0 afterwards proves the refused call wrote the length back.
TEST_F(KwclTest, TheLibraryScramblerIsNotSupported) {
    unsigned char in[8] = {0}, out[32];
    int n = 5;
    EXPECT_EQ(KWCL_E_NOT_SUPPORTED, kwcl_scramble(in, 8, out, &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(KWCL_E_NOT_SUPPORTED, kwcl_descramble(in, 8, out, &n));
}

}  // namespace kwcl_library_test
