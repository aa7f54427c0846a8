// The certificate store on disk, its reader, its cache and its revocation operations, over
// store trees made with the TLS library in a folder of the test.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "certs/CertFixture.h"
#include "certs/CertTestUtil.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"
#include "certs/StoreFixture.h"

namespace kw_clnt_cert_store_test {

using namespace storetest;

// Walks one authority's C-side pair list through its next links, in stored order, and collects
// each pair certificate's serial. Tests can then check both the load order and the filtering with
// one vector comparison. The authority must not be null; an authority without pairs gives an empty
// vector.
std::vector<int32_t> PairSerials(const _CCC_CA* ca)
{
    std::vector<int32_t> serials;
    for (const _CCC_Pair* pair = ca->pairs; pair != nullptr; pair = pair->next)
        serials.push_back(pair->cert->serial);
    return serials;
}

// Same as the C-side overload, for a C++ authority whose pairs container holds pointer-like
// entries. It keeps the container's order, so a cache copy can be compared with the same expected
// vectors.
std::vector<int32_t> PairSerials(const CCC_CA& ca)
{
    std::vector<int32_t> serials;
    for (const auto& pair : ca.pairs)
        serials.push_back(pair->cert->serial);
    return serials;
}

// The CA serials of the list with their kinds, as "<kind>:<serial>".
std::vector<std::string> Authorities(const _CCC_CA* list)
{
    std::vector<std::string> out;
    // Follows the next links from the head, so a null list gives an empty vector. A built-in
    // authority followed by CA 17 gives {"1:1", "3:17"}, because the kind comes before the colon
    // and the serial after it.
    for (const _CCC_CA* ca = list; ca != nullptr; ca = ca->next)
        out.push_back(std::to_string(ca->cert->kind) + ":" + std::to_string(ca->cert->serial));
    return out;
}

// Vector overload for the authorities that cccLoadCerts hands out. It produces the same
// "<kind>:<serial>" strings as the C-side list, so one expected vector serves both readers.
std::vector<std::string> Authorities(const std::vector<CCC_CA>& list)
{
    std::vector<std::string> out;
    for (const CCC_CA& ca : list)
        out.push_back(std::to_string(ca.cert->kind) + ":" + std::to_string(ca.cert->serial));
    return out;
}


// ---- naming ----

struct NameCase {
    // Label streamed with every failed expectation, so a failure names its row rather than an
    // index.
    const char* what;
    // The rows use 1 for the built-in certificate, which is always refused. Kind 2 with an empty
    // surname lands at the store root. Kind 3 takes the surname/issuer/serial tree.
    int kind;
    int serial;
    // Second path level for a pair certificate. Self-issued rows pass 0 here, and their own serial
    // is used instead, as in "G/17/cacert.pem".
    int issuerSerial;
    const char* commonName;
    const char* issuerCommonName;
    // First path segment under the store. An empty value still leaves the separator, which gives
    // "/17/...". "..", "." and any value holding a slash are refused.
    const char* surname;
    const char* certPath;  // relative to the store; null: refused
    const char* keyPath;   // "-": left as the caller had it
};

// StoreTest supplies folder, store and configDir, and each instantiated row becomes one run of the
// naming check.
class CertFileNameTest : public StoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CertFileNameTest, FollowsTheNamingRule)
{
    const NameCase& c = GetParam();
    CCC_Cert cert;
    cert.kind = c.kind;
    cert.serial = c.serial;
    cert.issuer_serial = c.issuerSerial;
    cert.common_name = c.commonName;
    cert.issuer_common_name = c.issuerCommonName;
    cert.surname = c.surname;
    std::string certPath;
    // Preset to "-" so that a row expecting the key path to be left alone, like the domain
    // authority, can prove that the call never wrote it.
    std::string keyPath = "-";
    CJyError error = cccGetCertFileName(cert, &certPath, &keyPath);
    if (c.certPath == nullptr) {
        ASSERT_TRUE(error.IsError()) << c.what;
        // Only the low 16 bits of the code are checked; every refusal row expects 1 there.
        EXPECT_EQ(1, error.GetCode() & 0xFFFF) << c.what;
        return;
    }
    ASSERT_FALSE(error.IsError()) << c.what << ": " << error.AsString();
    // The expected relative path is joined to the store with one slash. An empty surname therefore
    // yields "store//17/42_cert.pem".
    EXPECT_EQ(store + "/" + c.certPath, certPath) << c.what;
    // A "-" row compares against the untouched preset. Every other row expects the key path under
    // the store as well.
    EXPECT_EQ(std::string(c.keyPath) == "-" ? std::string("-") : store + "/" + c.keyPath, keyPath) << c.what;
}

// Pair files are named "<issuer>_..." under "<surname>/<issuer serial>/", and a self-issued CA
// uses its own serial with cacert/cakey. A negative serial keeps its minus sign, as in
// "G/17/-42_cert.pem". A kind-2 authority without a surname writes only cacert.pem at the root.
// Given a surname, it takes the tree form.
INSTANTIATE_TEST_SUITE_P(
    Rows, CertFileNameTest,
    ::testing::Values(
        NameCase{"client", 3, 42, 17, "Client", "Authority", "G", "G/17/42_cert.pem", "G/17/42_key.pem"},
        NameCase{"self-issued CA", 3, 17, 0, "Authority", "Authority", "G", "G/17/cacert.pem", "G/17/cakey.pem"},
        NameCase{"built-in", 1, 1, 0, "Tarnwell Systems Built-in CA", "Tarnwell Systems Built-in CA", "", nullptr, ""},
        NameCase{"domain CA", 2, 5, 0, "NexCell CA", "NexCell CA", "", "cacert.pem", "-"},
        NameCase{"domain client", 2, 6, 5, "NexCell Certificate", "NexCell CA", "", "nexcell_cert.pem",
                 "nexcell_key.pem"},
        NameCase{"NexCell CA under a CA name", 2, 5, 0, "NexCell CA", "NexCell CA", "G", "G/5/cacert.pem",
                 "G/5/cakey.pem"},
        NameCase{"negative serial", 3, -42, 17, "Client", "Authority", "G", "G/17/-42_cert.pem", "G/17/-42_key.pem"},
        NameCase{"empty CA name", 3, 42, 17, "Client", "Authority", "", "/17/42_cert.pem", "/17/42_key.pem"},
        NameCase{"parent CA name", 3, 42, 17, "Client", "Authority", "..", nullptr, ""},
        NameCase{"dot CA name", 3, 17, 0, "Authority", "Authority", ".", nullptr, ""},
        NameCase{"CA name with a slash", 3, 42, 17, "Client", "Authority", "a/../../b", nullptr, ""}));

TEST_F(StoreTest, BuiltInCertificateIsRefusedWithItsText)
{
    CCC_Cert cert;
    cert.kind = 1;
    std::string path;
    // A null key path is accepted here, and the built-in refusal is reported before any key path
    // would be needed.
    CJyError error = cccGetCertFileName(cert, &path, nullptr);
    EXPECT_EQ("Can't store built-in certificate on disk", certtest::RootText(error));
}

TEST_F(StoreTest, ConfigDirIsEmptyWithoutFocusAndKeptOnceRead)
{
    // Clears the focus and points the registry at the test folder, so that nothing from an earlier
    // test decides the result.
    KWPI_Focus::resetForTest();
    KWPI_Focus::setRegRoot((folder / "reg").c_str());
    // Drops the cached directory, so the first read in this test really consults the registry.
    KwClntCertStoreTest::resetConfigDir();
    // Preset to "x" to show that success without a focus overwrites the output with an empty
    // string.
    std::string dir = "x";
    ASSERT_FALSE(cccGetConfigDir(&dir).IsError());
    EXPECT_EQ("", dir);

    KWPI_Focus::setFocus("Instance001");
    ASSERT_FALSE(cccGetConfigDir(&dir).IsError());
    EXPECT_EQ(configDir, dir);

    // Gives a second instance a different directory. The next read still returns the first value,
    // which proves the directory is kept once read rather than looked up per focus.
    KwRegKey key(true);
    key.open("Orvanta/Instance002/Base", false);
    key.setValue("sConfigDir", "/elsewhere");
    KWPI_Focus::setFocus("Instance002");
    ASSERT_FALSE(cccGetConfigDir(&dir).IsError());
    EXPECT_EQ(configDir, dir);
}

TEST_F(StoreTest, ConfigDirFallsBackToHomeAndFailsWithoutEither)
{
    deleteValue("Base", "sConfigDir");
    // With sConfigDir gone, the base home value is taken as the configuration directory.
    setValue("Base", "dBASEHOME", "/home/base");
    std::string dir;
    ASSERT_FALSE(cccGetConfigDir(&dir).IsError());
    EXPECT_EQ("/home/base", dir);

    // Without this reset, the cached "/home/base" would be returned and the missing-value failure
    // would never be reached.
    KwClntCertStoreTest::resetConfigDir();
    deleteValue("Base", "dBASEHOME");
    CJyError error = cccGetConfigDir(&dir);
    EXPECT_EQ("Couldn't get name of Config directory from registry", certtest::RootText(error));
}

// ---- saving ----

TEST_F(StoreTest, SavingTheSameCertificateTwiceWritesOnce)
{
    // Client(42) is issued by authority 17, so the pair lands in kGuid/17 as the expected paths
    // below show.
    const std::string cert = certtest::MakeCertPem(Client(42));
    const std::string key = KeyPem();
    ASSERT_FALSE(cccSaveCert(cert, key).IsError());
    const std::string certPath = store + "/" + kGuid + "/17/42_cert.pem";
    const std::string keyPath = store + "/" + kGuid + "/17/42_key.pem";
    EXPECT_EQ(cert, ReadText(certPath));
    EXPECT_EQ(key, ReadText(keyPath));
    // Any write into the store also creates the stamp file that readers use to notice changes.
    ASSERT_TRUE(Exists(store + "/timestamp"));

    // The inodes are recorded so the second save can be shown not to have replaced either file.
    const ino_t certInode = Inode(certPath);
    const ino_t keyInode = Inode(keyPath);
    // Removing the stamp first means that its absence afterwards proves the identical save wrote
    // nothing at all.
    unlink((store + "/timestamp").c_str());
    ASSERT_FALSE(cccSaveCert(cert, key).IsError());
    EXPECT_EQ(certInode, Inode(certPath));
    EXPECT_EQ(keyInode, Inode(keyPath));
    EXPECT_FALSE(Exists(store + "/timestamp"));

    // A text that differs only by its trailing line feed is another text.
    ASSERT_FALSE(cccSaveCert(cert.substr(0, cert.size() - 1), key).IsError());
    // The shorter text replaces the file and stamps the store again, since the comparison is
    // byte-exact.
    EXPECT_EQ(cert.substr(0, cert.size() - 1), ReadText(certPath));
    EXPECT_TRUE(Exists(store + "/timestamp"));
}

TEST_F(StoreTest, KeyFileEndsAtOwnerOnlyWhateverTheUmask)
{
    // A zero umask would let a mode taken from the default leave the key group- and
    // world-readable. The 0600 result therefore comes from the writer itself.
    mode_t previous = umask(0);
    CJyError error = cccSaveCert(certtest::MakeCertPem(Client(42)), KeyPem());
    // The umask is restored before any assertion, so a failure cannot leak the zero umask into
    // later tests.
    umask(previous);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    struct stat info;
    ASSERT_EQ(0, stat((store + "/" + kGuid + "/17/42_key.pem").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(StoreTest, DomainAuthorityIsSavedWithoutItsKey)
{
    CertFields fields;
    fields.commonName = "NexCell CA";
    fields.selfIssued = true;
    // A self-issued authority with an empty surname is the kind-2 root case. Its key argument is
    // dropped.
    ASSERT_FALSE(cccSaveCert(certtest::MakeCertPem(fields), KeyPem()).IsError());
    EXPECT_TRUE(Exists(store + "/cacert.pem"));
    // The arguments ask for files only and not directories. The result is a null-terminated array
    // that must be released with ccc_free_lst.
    char** files = ccc_scan_dir(store.c_str(), 1, 0);
    int count = 0;
    for (char** f = files; f != nullptr && *f != nullptr; ++f)
        ++count;
    ccc_free_lst(files);
    // Exactly two entries prove that no key file was written next to cacert.pem.
    EXPECT_EQ(2, count);  // cacert.pem and the stamp
}

TEST_F(StoreTest, SaveFailuresCarryTheirTexts)
{
    // RootText returns the innermost text of the error chain, so each call here checks the first
    // cause only.
    EXPECT_EQ("Couldn't parse certificate contents", certtest::RootText(cccSaveCert("not a certificate", "")));
    CertFields builtin = Authority(1);
    builtin.commonName = "Tarnwell Systems Built-in CA";
    CJyError error = cccSaveCert(certtest::MakeCertPem(builtin), "");
    EXPECT_EQ("Can't store built-in certificate on disk", certtest::RootText(error));
    // The whole chain also carries the outer wrapper added by cccSaveCert around the naming
    // refusal.
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't save certificate/key"));

    // The store's place is taken by a file.
    ASSERT_FALSE(mkdir1(configDir).IsError());
    WriteText(store, "");
    error = cccSaveCert(certtest::MakeCertPem(Client(42)), "");
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't save certificates"));
}

TEST_F(StoreTest, StaleTemporaryIsSkippedAndKept)
{
    ASSERT_FALSE(mkdir1(store).IsError());
    const std::string target = store + "/file";
    // A leftover first temporary must not be overwritten or removed by the writer.
    WriteText(target + ".1", "stale");
    ASSERT_FALSE(cccWriteFile(target, "new").IsError());
    EXPECT_EQ("new", ReadText(target));
    EXPECT_EQ("stale", ReadText(target + ".1"));
    // No second temporary is left behind, so the temporary the writer did use ended up renamed
    // onto the target.
    EXPECT_FALSE(Exists(target + ".2"));
}

TEST_F(StoreTest, WriterGivesUpAfterAThousandTemporaries)
{
    ASSERT_FALSE(mkdir1(store).IsError());
    const std::string target = store + "/file";
    // Occupies every temporary name from .1 to .1000, so the writer finds no free one.
    for (int n = 1; n <= 1000; ++n)
        WriteText(target + "." + std::to_string(n), "");
    CJyError error = cccWriteFile(target, "new");
    EXPECT_TRUE(error.IsError());
    // When no temporary can be made, the target itself is never created.
    EXPECT_FALSE(Exists(target));
    // The third argument selects the private write path. It gives up the same way when all
    // temporaries are taken.
    error = cccWriteFile(target, "new", true);
    EXPECT_TRUE(error.IsError());
}

TEST_F(StoreTest, PrivateTemporaryIsNeverFollowedThroughALink)
{
    ASSERT_FALSE(mkdir1(store).IsError());
    const std::string target = store + "/key";
    const std::string victim = folder / "victim";
    WriteText(victim, "untouched");
    // Plants a link at the first temporary name that points outside the store.
    ASSERT_EQ(0, symlink(victim.c_str(), (target + ".1").c_str()));
    ASSERT_FALSE(cccWriteFile(target, "secret", true).IsError());
    // The private write neither opened the link nor wrote through it, yet it still delivered the
    // secret to the target.
    EXPECT_EQ("untouched", ReadText(victim));
    EXPECT_EQ("secret", ReadText(target));
}

TEST_F(StoreTest, WriterFailsIntoAMissingDirectory)
{
    // The writer creates no parent directories, so a missing parent is an error.
    CJyError error = cccWriteFile(folder / "missing/file", "x");
    EXPECT_TRUE(error.IsError());
}

TEST_F(StoreTest, DirectoriesAreMadeWithParentsAndRemovedWhole)
{
    const std::string deep = folder / "a/b/c";
    // Creates every missing parent. A second call on an existing directory also succeeds.
    ASSERT_FALSE(mkdir1(deep).IsError());
    EXPECT_FALSE(mkdir1(deep).IsError());
    WriteText(folder / "a/file", "x");
    // A path that already exists as a file also counts as success, because mkdir1 only fails while
    // creating.
    EXPECT_FALSE(mkdir1(folder / "a/file").IsError());
    WriteText(folder / "a/b/c/leaf", "x");
    WriteText(folder / "a/b/mid", "x");
    // Creating below a file fails, and the error text names the step that failed.
    CJyError error = mkdir1(folder / "a/file/under");
    EXPECT_TRUE(error.IsError());
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't create"));
    // Removal is recursive, and it deletes files at every level before the directories.
    ASSERT_FALSE(rmDir(folder / "a").IsError());
    EXPECT_FALSE(Exists(folder / "a"));

    error = rmDir(folder / "none");
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't rmdir"));
}

TEST_F(StoreTest, LoadFileAndExpiry)
{
    std::string text = "kept";
    // A missing file is an error whose text names the open step.
    CJyError error = loadFile(folder / "none", &text);
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't open"));
    WriteText(folder / "empty", "");
    ASSERT_FALSE(loadFile(folder / "empty", &text).IsError());
    // An empty file succeeds but leaves the caller's string unchanged, so callers must preset it.
    EXPECT_EQ("kept", text);

    CertFields fields = Client(1);
    // Gives certificate 1 a notAfter the test expects to be past, while Client(2) keeps the
    // default validity.
    fields.notAfter = "200101000000Z";
    WriteText(folder / "old.pem", certtest::MakeCertPem(fields));
    WriteText(folder / "new.pem", certtest::MakeCertPem(Client(2)));
    bool expired = false;
    ASSERT_FALSE(isCertExpired(folder / "old.pem", &expired).IsError());
    EXPECT_TRUE(expired);
    ASSERT_FALSE(isCertExpired(folder / "new.pem", &expired).IsError());
    EXPECT_FALSE(expired);
    // An empty file holds no certificate to check, so the expiry check reports an error rather
    // than an answer.
    EXPECT_TRUE(isCertExpired(folder / "empty", &expired).IsError());
}

// ---- reading the store ----

TEST_F(StoreTest, WithoutADirectoryOnlyTheBuiltInAuthority)
{
    // A null directory and an empty directory are both treated as having no store.
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
        _CCC_CA* list = ccc_load_certs(dir, 0);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(nullptr, list->next);
        EXPECT_EQ(1, list->cert->kind);
        EXPECT_STREQ("Tarnwell Systems Built-in CA", list->cert->common_name);
        ASSERT_NE(nullptr, list->pairs);
        EXPECT_STREQ("Tarnwell Systems Built-in Certificate", list->pairs->cert->common_name);
        // The built-in pair comes with its private key loaded.
        EXPECT_NE(nullptr, list->pairs->key->pkey);
        ccc_free_certs(list);
    }
}

TEST_F(StoreTest, StoredBuiltInSetReplacesTheDefaultAndAnExpiredOneLeavesNone)
{
    CertFields fields;
    fields.commonName = "Tarnwell Systems Built-in Certificate";
    fields.notAfter = "200101000000Z";
    const std::string pem = certtest::MakeCertPem(fields);
    // Stores the PEM text of an expired built-in certificate as hexadecimal in the Crypto registry
    // key, where the loader looks for a replacement.
    setValue("Crypto", KwcKeySettings::builtinCertName,
             Kwc::bin2hex(reinterpret_cast<const unsigned char*>(pem.data()), static_cast<int>(pem.size())).c_str());
    // Drops the cached key settings, so the new registry value is read.
    KwcKeySettings::resetForTest();
    // An expired stored built-in certificate leaves no authority at all: the whole list is null,
    // not just empty of that entry.
    EXPECT_EQ(nullptr, ccc_load_certs(nullptr, 0));

    // A value that is no hexadecimal text is refused, and the built-in set with it.
    setValue("Crypto", KwcKeySettings::builtinCertName, "not hex");
    KwcKeySettings::resetForTest();
    EXPECT_EQ(nullptr, ccc_load_certs(nullptr, 0));
}

TEST_F(StoreTest, UnpackReversesTheScrambling)
{
    // Each byte is XORed with a running key that starts at the seed and steps to (k*5+3) & 0xff.
    // With seed 7 the keys are 7, then 38, then 193.
    const unsigned char stored[] = {'A' ^ 7, 'B' ^ ((7 * 5 + 3) & 0xff), 'C' ^ (((7 * 5 + 3) * 5 + 3) & 0xff)};
    // The arguments are the data, its length, the seed, the multiplier and the increment. The
    // returned text is NUL-terminated and released with free.
    char* text = unpack(stored, 3, 7, 5, 3);
    EXPECT_STREQ("ABC", text);
    free(text);
}

TEST_F(StoreTest, StoreTreeIsReadWithOrderRevocationAndSkips)
{
    PutAuthority(std::string(kGuid) + "/17", Authority(17));
    PutPair(std::string(kGuid) + "/17", Client(7));
    PutPair(std::string(kGuid) + "/17", Client(3));
    // The pair is written without its key file, so the loader must drop it.
    PutPair(std::string(kGuid) + "/17", Client(9), false);  // no key
    PutPair(std::string(kGuid) + "/17", Client(11));        // revoked
    // Only files named exactly "<serial>_cert.pem" are read, so this backup and its stray key are
    // ignored.
    Put(std::string(kGuid) + "/17/5_cert.pem.bak", certtest::MakeCertPem(Client(5)));
    Put(std::string(kGuid) + "/17/5_key.pem", KeyPem());
    // Here a directory stands at the certificate name and is skipped.
    Put(std::string(kGuid) + "/17/6_cert.pem/x", "");
    Put(std::string(kGuid) + "/17/6_key.pem", KeyPem());
    PutAuthority(std::string(kGuid) + "/12", Authority(12));  // revoked authority
    PutPair(std::string(kGuid) + "/12", Client(4));
    // The list sits at the kGuid level and covers every authority below it: it drops pair 11 and
    // the whole of authority 12. Leading and blank lines are tolerated.
    Put(std::string(kGuid) + "/crl.txt", "\n11\n12\n");
    PutAuthority("other/2", Authority(2));  // no pairs

    _CCC_CA* list = ccc_load_certs(configDir.c_str(), 0);
    // Pairs are returned in ascending serial order: 7 was written before 3 but reads after it.
    // Authority 2, which has no pairs, is still listed when the flag is 0.
    EXPECT_EQ((std::vector<std::string>{"1:1", "3:2", "3:17"}), Authorities(list));
    const _CCC_CA* ca17 = list->next->next;
    EXPECT_EQ((std::vector<int32_t>{3, 7}), PairSerials(ca17));
    // The list's raw text is kept on the authority it applies to. Authority 2, under "other", has
    // none.
    EXPECT_STREQ("\n11\n12\n", ca17->crl_text);
    EXPECT_EQ(1, ca17->revoked_count);
    EXPECT_EQ(nullptr, list->next->crl_text);
    ccc_free_certs(list);

    // With the flag set to 1, an authority without pairs is left out.
    list = ccc_load_certs(configDir.c_str(), 1);
    EXPECT_EQ((std::vector<std::string>{"1:1", "3:17"}), Authorities(list));
    ccc_free_certs(list);
}

TEST_F(StoreTest, DomainAuthorityLeadsAndExpiredAuthoritiesAreLeftOut)
{
    CertFields domainCa;
    domainCa.serial = 50;
    domainCa.commonName = "NexCell CA";
    domainCa.selfIssued = true;
    CertFields domainClient;
    domainClient.serial = 51;
    domainClient.commonName = "NexCell Certificate";
    // A self-issued authority and its client pair at the store root form the domain authority.
    Put("cacert.pem", certtest::MakeCertPem(domainCa));
    Put("nexcell_cert.pem", certtest::MakeCertPem(domainClient));
    Put("nexcell_key.pem", KeyPem());
    CertFields old = Authority(3);
    old.notAfter = "200101000000Z";
    PutAuthority(std::string(kGuid) + "/3", old);

    _CCC_CA* list = ccc_load_certs(configDir.c_str(), 0);
    // The domain authority is listed ahead of the built-in one. The expired authority 3 is absent
    // altogether.
    EXPECT_EQ((std::vector<std::string>{"2:50", "1:1"}), Authorities(list));
    ccc_free_certs(list);
}

TEST_F(StoreTest, ScanListsFilesOrDirectoriesAndNothingOfAMissingOne)
{
    Put("d/f", "x");
    // A flag pair of (0, 1) lists directories only, each returned as a full path.
    char** dirs = ccc_scan_dir(store.c_str(), 0, 1);
    ASSERT_NE(nullptr, dirs);
    EXPECT_EQ(store + "/d", dirs[0]);
    EXPECT_EQ(nullptr, dirs[1]);
    ccc_free_lst(dirs);
    char** files = ccc_scan_dir((store + "/d").c_str(), 1, 0);
    EXPECT_EQ(store + "/d/f", files[0]);
    ccc_free_lst(files);
    // A missing directory gives null rather than an empty array, and freeing a null list is
    // accepted.
    EXPECT_EQ(nullptr, ccc_scan_dir((store + "/none").c_str(), 1, 1));
    ccc_free_lst(nullptr);
    // read_file returns null both for a missing file and for an empty one, so callers cannot tell
    // the two apart.
    EXPECT_EQ(nullptr, read_file((store + "/none").c_str()));
    WriteText(store + "/empty", "");
    EXPECT_EQ(nullptr, read_file((store + "/empty").c_str()));
}

TEST_F(StoreTest, ADirectoryInPlaceOfAFileReadsAsNone)
{
    // Some file systems let a directory seek to an end of 2^63 bytes: that size must not be
    // allocated, and the authority stays readable without its list.
    PutAuthority(std::string(kGuid) + "/17", Authority(17));
    PutPair(std::string(kGuid) + "/17", Client(5));
    // Makes the list path a directory, so reading it must fail rather than allocate the reported
    // size.
    ASSERT_FALSE(mkdir1(store + "/" + kGuid + "/crl.txt").IsError());
    EXPECT_EQ(nullptr, read_file((store + "/" + kGuid + "/crl.txt").c_str()));
    _CCC_CA* list = ccc_load_certs(configDir.c_str(), 0);
    EXPECT_EQ((std::vector<std::string>{"1:1", "3:17"}), Authorities(list));
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, list->next);
    // The authority and its pair survive, only without a revocation text.
    EXPECT_EQ(nullptr, list->next->crl_text);
    EXPECT_EQ((std::vector<int32_t>{5}), PairSerials(list->next));
    ccc_free_certs(list);
}

TEST_F(StoreTest, StampIsTheLaterOfItsTwoFiles)
{
    // No stamp exists while the store directory is missing, and a null directory also reads as 0.
    EXPECT_EQ(0, ccc_get_certs_timestamp(configDir.c_str()));
    EXPECT_EQ(0, ccc_get_certs_timestamp(nullptr));
    ASSERT_FALSE(mkdir1(store).IsError());
    const int32_t before = static_cast<int32_t>(time(nullptr));
    // Writes the current time into the stamp file, ending the text with a line feed.
    ccc_update_certs_timestamp(configDir.c_str());
    EXPECT_GE(ccc_get_certs_timestamp(configDir.c_str()), before);
    EXPECT_EQ('\n', ReadText(store + "/timestamp").back());
    // Ages the stamp by 100 seconds and the export file by 50. The later of the two, before−50,
    // becomes the stamp, with 2 seconds allowed for a slow run.
    Age(store + "/timestamp", -100);
    WriteText(store + "/export.txt", "");
    Age(store + "/export.txt", -50);
    EXPECT_NEAR(before - 50, ccc_get_certs_timestamp(configDir.c_str()), 2);
}

// ---- export files ----

class ExportTest : public StoreTest {
protected:
    // Writes the text as the export file and imports it with a 512-byte error buffer. It returns
    // "ok" or "failed" and copies the buffer's text out for the caller.
    std::string Import(const std::string& text, std::string* error)
    {
        const std::string path = folder / "export.txt";
        WriteText(path, text);
        char buffer[512];
        _CCC_CA* ca = ccc_import_certs(path.c_str(), buffer, sizeof buffer);
        *error = buffer;
        std::string result = ca != nullptr ? "ok" : "failed";
        ccc_free_certs(ca);
        return result;
    }
    // Runs Import and keeps only the error text, which is empty after a successful import, as the
    // last case of the next test expects.
    std::string ErrorOf(const std::string& text)
    {
        std::string error;
        Import(text, &error);
        return error;
    }

    // One authority, one client and one key, built once per test and combined into the export
    // texts.
    const std::string ca = certtest::MakeCertPem(Authority(17));
    const std::string client = certtest::MakeCertPem(Client(42));
    const std::string key = KeyPem();
};

TEST_F(ExportTest, CompleteFileGivesTheAuthorityAndItsPair)
{
    const std::string path = folder / "export.txt";
    // Free text before, between and after the blocks is ignored, and the blocks may come in any
    // order.
    WriteText(path, "header text\n" + client + "between\n" + key + ca);
    char buffer[512];
    _CCC_CA* imported = ccc_import_certs(path.c_str(), buffer, sizeof buffer);
    ASSERT_NE(nullptr, imported) << buffer;
    EXPECT_EQ(17, imported->cert->serial);
    EXPECT_EQ((std::vector<int32_t>{42}), PairSerials(imported));
    // An export never carries the authority's private key.
    EXPECT_EQ(nullptr, imported->key);
    ccc_free_certs(imported);

    CCC_CA into = EmptyAuthority();
    // The C++ import fills a caller's authority object instead of returning a list.
    ASSERT_FALSE(cccImportCerts(path, &into).IsError());
    EXPECT_EQ(17, into.cert->serial);
    ASSERT_EQ(1u, into.pairs.size());
    EXPECT_EQ("Couldn't open " + (folder / "none") + " for reading",
              certtest::RootText(cccImportCerts(folder / "none", &into)));
}

TEST_F(ExportTest, EachFaultStopsTheImportWithItsText)
{
    CertFields expired = Client(42);
    expired.notAfter = "200101000000Z";
    const std::string request = certtest::RequestPem("someone");
    // A public key block stands where the private key is expected.
    const std::string publicKey = certtest::Written([](BIO* bio) { PEM_write_bio_PUBKEY(bio, certtest::Key(1024)); });
    struct {
        std::string text;
        const char* error;
    } cases[] = {
        {ca + certtest::MakeCertPem(expired) + key, "Certificate in the certificate export file has already expired"},
        {ca + key, "Couldn't find client certificate in the certificate export file"},
        {ca + client, "Couldn't find client private key in the certificate export file"},
        {client + key, "Couldn't find CA certificate in the certificate export file"},
        {ca + request + client + key, "Failed to parse certificate in the certificate export file"},
        {ca + client + publicKey, "Can't decode private key in certificate export file"},
        {ca + client + key + key, "Parsing errors: found two keys in the certificate export file"},
        {ca + ca + client + key, "Parsing errors: found two CA certificates in the certificate export file"},
        {ca + client + client + key, "Parsing errors: found two client certificates in the certificate export file"},
        {"-----BEGIN CERTIFICATE-----\n-----BEGIN X\n", "Parsing error: unexpected line: -----BEGIN X\n"},
        {"-----END CERTIFICATE-----\n" + ca + client + key, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, ErrorOf(c.text)) << c.text;
}

TEST_F(ExportTest, BlockMayHoldUpTo8191Bytes)
{
    // A certificate block padded with header lines before its base64 body, which the TLS library
    // reads past.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    // The base64 body and END line of the client block, without its BEGIN line.
    const std::string body = client.substr(begin.size());
    // Builds a certificate block of exactly the given total size by adding space-filled lines of
    // at most 200 bytes after the BEGIN line. Each line uses line−1 spaces plus a line feed, so
    // the remaining need drops by the full line length. The total must be at least client.size().
    auto padded = [&](size_t total) {
        std::string pad;
        size_t need = total - client.size();
        while (need > 0) {
            size_t line = std::min<size_t>(need, 200);
            pad += std::string(line - 1, ' ') + "\n";
            need -= line;
        }
        return begin + pad + body;
    };
    std::string error;
    EXPECT_EQ(8191u, padded(8191).size());
    Import(ca + padded(8191) + key, &error);
    // 8191 bytes is still within the limit, whatever other outcome the import has.
    EXPECT_NE("Parsing error: certificate or key is too long", error);
    // One byte more trips the length limit.
    EXPECT_EQ("Parsing error: certificate or key is too long", ErrorOf(ca + padded(8192) + key));
}

TEST_F(ExportTest, ErrorIsCutToTheBuffer)
{
    const std::string path = folder / "export.txt";
    WriteText(path, ca + key);
    char buffer[8];
    // Filling the buffer with 'x' shows whether the writer terminates the text itself.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(nullptr, ccc_import_certs(path.c_str(), buffer, sizeof buffer));
    // An 8-byte buffer receives 7 characters and a NUL, cut from the missing-client text.
    EXPECT_STREQ("Couldn'", buffer);
}

// ---- the cache ----

TEST_F(StoreTest, LoadFiltersExpiredAndForeignPairs)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    CertFields mine = Client(3, "Host-A");
    // This pair has a different name, but its given name matches the filter regardless of case.
    CertFields byGiven = Client(4, "other");
    byGiven.givenName = "HOST-A";
    CertFields old = Client(5, "Host-A");
    // The expired pair never enters the cache, whatever the filter.
    old.notAfter = "200101000000Z";
    PutPair(dir, mine);
    PutPair(dir, byGiven);
    PutPair(dir, Client(6, "Host-B"));
    SettleStamp();

    std::vector<CCC_CA> out;
    // The name filter compares case-insensitively, and the third argument asks that only
    // authorities with pairs be returned.
    ASSERT_FALSE(cccLoadCerts(&out, "host-a", true).IsError());
    ASSERT_EQ((std::vector<std::string>{"1:1", "3:17"}), Authorities(out));
    EXPECT_EQ(1u, out[0].pairs.size());  // the built-in pair whatever the name
    // Pair 6, whose name is Host-B, is filtered out. Pair 4 is kept through its given name.
    EXPECT_EQ((std::vector<int32_t>{3, 4}), PairSerials(out[1]));

    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    // A null name applies no filter, so all three cached pairs come back.
    EXPECT_EQ((std::vector<int32_t>{3, 4, 6}), PairSerials(out[1]));
    // The copies handed out never changed the cache.
    EXPECT_EQ(3u, KwClntCertStoreTest::cacheCopy()[1].pairs.size());
}

TEST_F(StoreTest, AuthorityWhosePairsExpiredIsHiddenOnlyWhenPairsAreWanted)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    PutPair(dir, Client(3));
    SettleStamp();
    std::vector<CCC_CA> out;
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, true).IsError());
    ASSERT_EQ(2u, out.size());

    // Later the pair expires while the cache stands.
    KwClntCertStoreSeam::now = [](time_t* t) -> time_t {
        const time_t in2031 = 1924992000;
        if (t != nullptr)
            *t = in2031;
        return in2031;
    };
    CJyError error = cccLoadCerts(&out, nullptr, true);
    // With pairs wanted, the expiry is applied at hand-out time and authority 17 disappears.
    EXPECT_EQ((std::vector<std::string>{"1:1"}), Authorities(out));
    error = cccLoadCerts(&out, nullptr, false);
    // The real clock is restored before the assertions, so a failed check cannot leave the stub in
    // place.
    KwClntCertStoreSeam::now = time;
    ASSERT_EQ(2u, out.size());
    // Without pairs wanted, the authority is still listed, with its expired pair removed.
    EXPECT_TRUE(out[1].pairs.empty());
}

TEST_F(StoreTest, StampDecidesWhenTheCacheIsRebuilt)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    std::vector<CCC_CA> out;

    // No stamp: nothing recorded, every load reads the store.
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    EXPECT_EQ(2u, out.size());
    // A cache time of 0 means nothing was recorded, so the next load reads the store again and
    // sees authority 18.
    EXPECT_EQ(0, KwClntCertStoreTest::cacheTime());
    PutAuthority(std::string(kGuid) + "/18", Authority(18));
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    EXPECT_EQ(3u, out.size());

    // A young stamp is not recorded; an old one is, and the cache then stands. The clock stands
    // still from here, so that a slow run cannot age the fresh stamp.
    static time_t pinned;
    pinned = time(nullptr);
    KwClntCertStoreSeam::now = [](time_t* t) -> time_t {
        if (t != nullptr)
            *t = pinned;
        return pinned;
    };
    ccc_update_certs_timestamp(configDir.c_str());
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    // A stamp as new as the clock is not recorded, so the cache does not stand on it.
    EXPECT_EQ(0, KwClntCertStoreTest::cacheTime());
    // After ageing the stamp by 60 seconds it is recorded, and the cache time equals the stamp.
    Age(store + "/timestamp", -60);
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    EXPECT_EQ(ccc_get_certs_timestamp(configDir.c_str()), KwClntCertStoreTest::cacheTime());
    PutAuthority(std::string(kGuid) + "/19", Authority(19));
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    // With a recorded stamp the cache stands, and authority 19 written since then stays unseen.
    EXPECT_EQ(3u, out.size());
    Age(store + "/timestamp", -30);
    // Moving the stamp to 30 seconds old changes its value from the recorded one, which forces a
    // rebuild that finds 19.
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    EXPECT_EQ(4u, out.size());
}

TEST_F(StoreTest, UnreadableConfigurationLeavesTheBuiltInAuthority)
{
    deleteValue("Base", "sConfigDir");
    CapturingDebugLog log;
    std::vector<CCC_CA> out;
    for (int round = 0; round < 2; ++round) {
        // A missing configuration directory is not an error for the caller, who still gets the
        // built-in authority.
        ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
        EXPECT_EQ((std::vector<std::string>{"1:1"}), Authorities(out));
    }
    // Nothing is cached, so each round retries and logs again. The counts of 2 below depend on
    // that.
    EXPECT_EQ(0, KwClntCertStoreTest::cacheTime());
    int usingBuiltIn = 0;
    int configErrors = 0;
    for (const CapturedLine& line : log.Lines()) {
        usingBuiltIn += line.text == "Using only built-in certificates";
        configErrors += line.text.find("Couldn't get name of Config directory from registry") != std::string::npos;
    }
    EXPECT_EQ(2, usingBuiltIn);
    EXPECT_EQ(2, configErrors);
}

TEST_F(StoreTest, ExportFileIsSavedRemovedAndMergedIntoItsCachedAuthority)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    PutPair(dir, Client(3));
    PutPair(dir, Client(9));
    // Saving the same authority makes the export below reuse the stored authority's exact text.
    ASSERT_FALSE(cccSaveCert(certtest::MakeCertPem(Authority(17)), "").IsError());
    // The export file brings a known pair and a new one between them; the known one is not
    // taken twice.
    const std::string authority = ReadText(store + "/" + dir + "/cacert.pem");
    Put("export.txt", authority + certtest::MakeCertPem(Client(5)) + KeyPem());
    // Sets the debug level to 3 and makes the init code reread it, so the copy message below is
    // logged and captured.
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    KwClntCertInitSeam::resetDebugLevel();
    CapturingDebugLog log(3);
    std::vector<CCC_CA> out;
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    ASSERT_EQ((std::vector<std::string>{"1:1", "3:17"}), Authorities(out));
    // The export's pair 5 is merged between the known pairs 3 and 9 of the cached authority.
    EXPECT_EQ((std::vector<int32_t>{3, 5, 9}), PairSerials(out[1]));
    // A successful import saves the pair under the authority's directory and removes the export
    // file.
    EXPECT_FALSE(Exists(store + "/export.txt"));
    EXPECT_TRUE(Exists(store + "/" + dir + "/5_cert.pem"));
    bool saved = false;
    for (const CapturedLine& line : log.Lines())
        saved = saved || line.text == "Successfully copied imported certificates to their permanent location";
    EXPECT_TRUE(saved);

    // An export holding an already known pair adds no second copy of pair 3.
    Put("export.txt", authority + certtest::MakeCertPem(Client(3)) + KeyPem());
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    EXPECT_EQ((std::vector<int32_t>{3, 5, 9}), PairSerials(out[1]));
}

TEST_F(StoreTest, InvalidExportFileStaysAndIsLogged)
{
    Put("export.txt", certtest::MakeCertPem(Authority(17)));
    CapturingDebugLog log;
    std::vector<CCC_CA> out;
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    // An export missing its client certificate is kept on disk, and the load still succeeds.
    EXPECT_TRUE(Exists(store + "/export.txt"));
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text.find("Couldn't find client certificate") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(StoreTest, ForeignClientsOfThisServerAreDropped)
{
    // Makes kGuid this server's own authority and registers only client-alpha as a known machine.
    setValue("NexServe", "sNSGUID", kGuid);
    setValue("Machines/alpha", "sGUID", "client-alpha");
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    CertFields alpha = Client(3);
    alpha.givenName = "client-alpha";
    CertFields beta = Client(4);
    beta.givenName = "client-beta";
    PutPair(dir, alpha);
    PutPair(dir, beta);
    CertFields other = Client(5);
    other.surname = "another-server";
    PutPair(dir, other);
    std::vector<CCC_CA> out;
    ASSERT_FALSE(cccLoadCerts(&out, nullptr, false).IsError());
    ASSERT_EQ(2u, out.size());
    // Beta's given name matches no registered machine, so it is dropped. Pair 5 carries another
    // surname, so it is not judged as this server's client and stays.
    EXPECT_EQ((std::vector<int32_t>{3, 5}), PairSerials(out[1]));
}

TEST_F(StoreTest, ServiceSourceFillsTheCacheFromTheAnswer)
{
    // The body runs in a child process, because it drops rights and sets the environment. The
    // nonzero codes say which check failed.
    KW_CASE_IN_FRESH_PROCESS();
    // A process without administrator rights asks the local service.
    int code = RunInChild([this]() {
        if (!DropAdministratorRights())
            return 0;  // cannot drop rights here: nothing to check
        // Static, so the captureless sender lambda can hand the prepared answer out.
        static std::map<std::string, std::string> answer;
        answer["ca0_cacert"] = certtest::MakeCertPem(Authority(17));
        answer["ca0_cakey"] = KeyPem();
        answer["ca0_cert0"] = certtest::MakeCertPem(Client(3));
        answer["ca0_key0"] = KeyPem();
        // Index 1 has a certificate without a key, and index 2 is missing entirely. Pair 6 at
        // index 3 is not taken, as the expected {3} shows.
        answer["ca0_cert1"] = certtest::MakeCertPem(Client(4));  // no key
        answer["ca0_cert3"] = certtest::MakeCertPem(Client(6));  // after a gap
        answer["ca0_key3"] = KeyPem();
        // An unparsable authority at index 1 is skipped, while index 2 is still read.
        answer["ca1_cacert"] = "not a certificate";
        answer["ca2_cacert"] = certtest::MakeCertPem(Authority(20));
        KwClntCertStoreTest::sendToKWD = [](const std::map<std::string, std::string>& request,
                                            std::map<std::string, std::string>* out) {
            // Any request other than exactly one get_certs entry of "1" is answered with an error.
            if (request.size() != 1 || request.at("get_certs") != "1")
                return FXErrorUtil::ErrorInt(FXLOC, 1, "bad request");
            *out = answer;
            return CJyError::Success();
        };
        std::vector<CCC_CA> out;
        if (cccLoadCerts(&out, nullptr, false).IsError())
            return 1;
        // The service list replaces the disk list entirely, so no built-in authority appears. The
        // authority's key also comes through.
        if (Authorities(out) != std::vector<std::string>{"3:17", "3:20"})
            return 2;
        if (PairSerials(out[0]) != std::vector<int32_t>{3} || !out[0].key)
            return 3;
        // A failing exchange leaves the built-in authority and reports both texts.
        KwClntCertStoreTest::sendToKWD = [](const std::map<std::string, std::string>&,
                                            std::map<std::string, std::string>*) {
            return FXErrorUtil::ErrorInt(FXLOC, 1, "down");
        };
        // Clears the cache so that the next load must ask the service again.
        cccClearCertCache();
        CJyError error = cccLoadCerts(&out, nullptr, false);
        if (!error.IsError() || error.AsString().find("Couldn't fetch keys/certificates from KWD") == std::string::npos ||
            error.AsString().find("Couldn't pull certificates and keys from KWD") == std::string::npos)
            return 4;
        // On failure the caller's vector is emptied, but the cache still falls back to the
        // built-in authority.
        if (!out.empty() || Authorities(KwClntCertStoreTest::cacheCopy()) != std::vector<std::string>{"1:1"})
            return 5;
        // A user named in ORVANTA_USER reads the disk.
        setenv("ORVANTA_USER", "someone", 1);
        if (cccLoadCerts(&out, nullptr, false).IsError())
            return 6;
        return 0;
    });
    EXPECT_EQ(0, code);
}

// ---- revocation operations ----

TEST_F(StoreTest, RevocationIsAnsweredFromTheCachedList)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    // A list line may name a range, and "3-5" covers 4 but not 6.
    Put(std::string(kGuid) + "/crl.txt", "3-5\n");
    bool revoked = true;
    // An unknown authority is simply not revoked; no error is reported.
    ASSERT_FALSE(cccIsRevoked("unknown", 4, &revoked).IsError());
    EXPECT_FALSE(revoked);
    ASSERT_FALSE(cccIsRevoked(kGuid, 4, &revoked).IsError());
    EXPECT_TRUE(revoked);
    ASSERT_FALSE(cccIsRevoked(kGuid, 6, &revoked).IsError());
    EXPECT_FALSE(revoked);
    std::string text = "kept";
    // Loading the list of an unknown authority succeeds but leaves the caller's text as it was.
    ASSERT_FALSE(cccLoadCRL("unknown", &text).IsError());
    EXPECT_EQ("kept", text);
    ASSERT_FALSE(cccLoadCRL(kGuid, &text).IsError());
    EXPECT_EQ("3-5\n", text);
}

TEST_F(StoreTest, SavingAListWritesOnlyANewText)
{
    const std::string dir = std::string(kGuid) + "/17";
    PutAuthority(dir, Authority(17));
    Put(std::string(kGuid) + "/crl.txt", "3\n");
    const std::string crl = store + "/" + kGuid + "/crl.txt";
    const ino_t inode = Inode(crl);
    // Saving identical text keeps the same inode and leaves no stamp.
    ASSERT_FALSE(cccSaveCRL(kGuid, "3\n").IsError());
    EXPECT_EQ(inode, Inode(crl));
    EXPECT_FALSE(Exists(store + "/timestamp"));

    ASSERT_FALSE(cccSaveCRL(kGuid, "3\n8\n").IsError());
    EXPECT_EQ("3\n8\n", ReadText(crl));
    // A new text is written in full and stamps the store.
    EXPECT_TRUE(Exists(store + "/timestamp"));
    // Ageing the stamp lets the cache record it and then rebuild, so the revocation check sees
    // serial 8.
    Age(store + "/timestamp", -60);
    bool revoked = false;
    ASSERT_FALSE(cccIsRevoked(kGuid, 8, &revoked).IsError());
    EXPECT_TRUE(revoked);

    // A new authority's directory is made.
    ASSERT_FALSE(cccSaveCRL("fresh", "1\n").IsError());
    EXPECT_EQ("1\n", ReadText(store + "/fresh/crl.txt"));
}

TEST_F(StoreTest, AppendingToAMissingAuthorityWritesNothing)
{
    ASSERT_FALSE(mkdir1(store).IsError());
    // Appending to an absent authority succeeds and creates nothing, yet it still writes the
    // stamp.
    ASSERT_FALSE(cccAddToCRL("absent", 5).IsError());
    EXPECT_FALSE(Exists(store + "/absent"));
    EXPECT_TRUE(Exists(store + "/timestamp"));
}

TEST_F(StoreTest, SameSerialTwiceIsTwiceInTheFileAndOnceInTheList)
{
    ASSERT_FALSE(mkdir1(store + "/" + kGuid).IsError());
    ASSERT_FALSE(cccAddToCRL(kGuid, 5).IsError());
    ASSERT_FALSE(cccAddToCRL(kGuid, 5).IsError());
    const std::string text = ReadText(store + "/" + kGuid + "/crl.txt");
    // Each append adds "\n<serial>\n", so appending 5 twice leaves both copies in the file.
    EXPECT_EQ("\n5\n\n5\n", text);
    CCC_CRL list(text);
    // Parsing the list counts distinct serials, so the duplicate counts once.
    EXPECT_EQ(1, list.count);
    EXPECT_TRUE(list.find(5));
}

TEST_F(StoreTest, NamesThatLeaveTheStoreAreRefused)
{
    ASSERT_FALSE(mkdir1(store).IsError());
    std::string text;
    // Empty-path names, a parent step and any slash are refused by the add, save and load
    // operations alike.
    for (const char* name : {"..", ".", "../x", "a/b"}) {
        EXPECT_TRUE(cccAddToCRL(name, 1).IsError()) << name;
        EXPECT_TRUE(cccSaveCRL(name, "1\n").IsError()) << name;
        EXPECT_TRUE(cccLoadCRL(name, &text).IsError()) << name;
    }
    // The C entry point returns nothing, so only its lack of effect can be checked: it writes no
    // list and no stamp.
    ccc_add_to_crl(configDir.c_str(), "..", 1);
    EXPECT_FALSE(Exists(configDir + "/crl.txt"));
    EXPECT_FALSE(Exists(store + "/timestamp"));
}

TEST_F(StoreTest, WithoutAConfigurationDirectoryTheWritersFail)
{
    deleteValue("Base", "sConfigDir");
    CJyError error = cccAddToCRL(kGuid, 1);
    // The append reports the registry failure as its first cause.
    EXPECT_EQ("Couldn't get name of Config directory from registry", certtest::RootText(error));
    error = cccSaveCRL(kGuid, "1\n");
    EXPECT_TRUE(error.IsError());
    // The save wraps the same failure in its own list-naming text.
    EXPECT_NE(std::string::npos, error.AsString().find("Failed to get CRL name"));
}

}  // namespace kw_clnt_cert_store_test
