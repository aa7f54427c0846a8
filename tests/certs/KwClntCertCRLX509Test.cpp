// Revocation lists kept as signed X.509 CRL files, checked with the TLS library and its own
// command-line tool.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwClntCertCRLX509.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPP.h"
#include "certs/StoreFixture.h"

namespace kw_clnt_cert_crlx509_test {

using namespace storetest;

// What the shell command prints (standard output and error), and its exit status.
std::string RunShell(const std::string& command, int* status)
{
    std::string output;
    // Standard error is joined to standard output, so the tool's messages come back with the rest.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // If the pipe cannot be opened, the output is empty and status keeps the caller's value.
    if (pipe == nullptr)
        return output;
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    *status = pclose(pipe);
    return output;
}

X509_CRL* ReadCrl(const std::string& path)
{
    X509_CRL* crl = nullptr;
    // A read error fails the test but still returns; the handle stays null unless readCRL set it.
    EXPECT_FALSE(CCRLX509::readCRL(path, &crl).IsError());
    return crl;
}

// Seconds from thisUpdate to nextUpdate.
int Validity(const X509_CRL* crl)
{
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the span into whole days and leftover seconds, so one day gives 1 and
    // 0, that is 86400.
    ASN1_TIME_diff(&days, &seconds, X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl));
    return days * 86400 + seconds;
}

std::string TimeText(const ASN1_TIME* time)
{
    // The encoded characters as stored, such as 170714024000Z for a UTCTime, with no conversion.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), ASN1_STRING_length(time));
}

long CrlNumber(X509_CRL* crl)
{
    ASN1_INTEGER* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
    // -1 marks a list with no CRL number extension; freeing a null integer does nothing.
    long value = number != nullptr ? ASN1_INTEGER_get(number) : -1;
    ASN1_INTEGER_free(number);
    return value;
}

// The authority G of serial 17 (signed with, and holding, the test's 1024-bit key) with one
// client pair, handed to the process's certificate cache as the local service would hand it.
class CrlTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The store's clock stands still, so that the stamps the tests set (now - 60, - 120,
        // - 180) always differ from the one the cache recorded, however slowly a test runs.
        s_heldNow = time(nullptr);
        KwClntCertStoreSeam::now = [](time_t* t) -> time_t {
            if (t != nullptr)
                *t = s_heldNow;
            return s_heldNow;
        };
        // The authority's own directory in the store, where its crl.pem is written.
        ASSERT_FALSE(mkdir1(store + "/" + kGuid).IsError());
        SettleStamp();
        std::vector<CCC_CA> loaded;
        // Loading once here lets the cache record the settled stamp, which the tests that age the
        // stamp then differ from.
        ASSERT_FALSE(cccLoadCerts(&loaded, nullptr, false).IsError());
        crlPath = store + "/" + kGuid + "/crl.pem";
        caFile = folder / "ca.pem";
        // The authority's certificate on its own, for the TLS tool's -CAfile check.
        WriteText(caFile, certtest::MakeCertPem(Authority(17)));
    }

    // Adds the authority to the cache; the key is stored as the store keeps keys, under its
    // pass phrase.
    void AddAuthority(const CertFields& caFields, bool withKey, const CertFields& client)
    {
        CCC_CA ca = EmptyAuthority();
        ASSERT_FALSE(cccParseCert(certtest::MakeCertPem(caFields), &ca.cert).IsError());
        if (withKey) {
            const std::string phrase = ccc_get_spp1();
            // An empty phrase would make KeyPem write the key unprotected, unlike the keys the
            // store keeps.
            ASSERT_FALSE(phrase.empty());
            ASSERT_FALSE(cccParseKey(certtest::KeyPem(certtest::Key(1024), phrase), &ca.key).IsError());
        }
        std::shared_ptr<CCC_Pair> pair;
        ASSERT_FALSE(cccParsePair(certtest::MakeCertPem(client), KeyPem(), &pair).IsError());
        ca.pairs.push_back(pair);
        // The authority goes straight into the process cache, with its key only when withKey is
        // set.
        cccCacheAddForTest(ca);
    }
    // Serial 17 with its key plus the client of serial 42: the authority every signing test needs.
    void AddUsableAuthority() { AddAuthority(Authority(17), true, Client(42)); }

    std::string Serials()
    {
        // The seed shows that readCRL replaced the text even when the list is empty.
        std::string text = "untouched";
        // The text lists one serial per line in ascending order, keeping repeats.
        EXPECT_FALSE(CCRLX509::readCRL(kGuid, &text).IsError());
        return text;
    }

    static time_t s_heldNow;
    std::string crlPath;
    std::string caFile;
};

time_t CrlTest::s_heldNow = 0;

TEST_F(CrlTest, RebuildingFromTextWritesASignedListTheToolAccepts)
{
    AddUsableAuthority();
    EXPECT_EQ(crlPath, CCRLX509::getCRLX509FileName(kGuid));
    // The text is parsed, expanded to one entry per serial and written as a signed file in the
    // authority's directory.
    ASSERT_FALSE(CCRLX509::saveCRL("9 5-7\n", kGuid).IsError());

    int status = -1;
    const std::string shown =
        RunShell("openssl crl -in '" + crlPath + "' -CAfile '" + caFile + "' -verify -noout -text", &status);
    EXPECT_EQ(0, status) << shown;
    EXPECT_NE(std::string::npos, shown.find("verify OK")) << shown;
    // The stored version value 1 marks a version 2 list.
    EXPECT_NE(std::string::npos, shown.find("Version 2 (0x1)")) << shown;
    EXPECT_NE(std::string::npos, shown.find("sha512WithRSAEncryption")) << shown;
    EXPECT_NE(std::string::npos, shown.find("CN = Authority, SN = " + std::string(kGuid))) << shown;

    const std::string pem = ReadText(crlPath);
    EXPECT_EQ(0u, pem.find("-----BEGIN X509 CRL-----\n"));
    // 23 is the length of the closing line with its newline, so nothing follows it.
    EXPECT_EQ(pem.size() - 23, pem.find("-----END X509 CRL-----\n"));
    X509_CRL* crl = ReadCrl(crlPath);
    ASSERT_NE(nullptr, crl);
    EXPECT_EQ(1, X509_CRL_get_version(crl));
    // A new list is valid for one day from thisUpdate and carries CRL number 1.
    EXPECT_EQ(86400, Validity(crl));
    EXPECT_EQ(1, CrlNumber(crl));
    EXPECT_EQ(NID_sha512WithRSAEncryption, X509_CRL_get_signature_nid(crl));
    EXPECT_EQ(1, X509_CRL_verify(crl, certtest::Key(1024)));
    X509_CRL_free(crl);
    EXPECT_EQ("5\n6\n7\n9\n", Serials());
}

TEST_F(CrlTest, TextOfMoreSerialsThanAFileMayListIsRefusedAndTheFileKept)
{
    AddUsableAuthority();
    // A small list is written first, and every refused text below must leave these bytes in place.
    ASSERT_FALSE(CCRLX509::saveCRL("3", kGuid).IsError());
    const std::string before = ReadText(crlPath);
    struct Case {
        const char* text;
        const char* serials;
    };
    // Counted after merging: overlapping ranges count once.
    const Case cases[] = {
        {"1-65537", "65537"},
        {"1-40000 30001-65536 70000", "65537"},
        {"2147483647 0-2147483646", "2147483648"},
        {"0-2147483647", "2147483648"},
    };
    for (const Case& c : cases) {
        CJyError error = CCRLX509::saveCRL(c.text, kGuid);
        EXPECT_EQ(std::string("Couldn't parse CRL text: it revokes ") + c.serials +
                      " serials, more than the 65536 a CRL file may list",
                  certtest::RootText(error))
            << c.text;
        // Compared whole, not printed: a replaced file holds tens of thousands of entries.
        EXPECT_TRUE(before == ReadText(crlPath)) << c.text;
    }

    // At the limit the list is written, one entry per serial.
    ASSERT_FALSE(CCRLX509::saveCRL("1-40000 30001-65536", kGuid).IsError());
    X509_CRL* crl = ReadCrl(crlPath);
    ASSERT_NE(nullptr, crl);
    STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
    // 1-40000 and 30001-65536 merge into 1 to 65536, exactly the limit, so the last entry is
    // 65536.
    ASSERT_EQ(65536, sk_X509_REVOKED_num(entries));
    EXPECT_EQ(65536, ASN1_INTEGER_get(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, 65535))));
    X509_CRL_free(crl);
}

TEST_F(CrlTest, AddingByNameStartsAListAndThenExtendsIt)
{
    AddUsableAuthority();
    // With no file yet, adding a serial creates a list holding only that serial.
    ASSERT_FALSE(CCRLX509::addToCRL(9, kGuid).IsError());
    EXPECT_EQ("9\n", Serials());
    X509_CRL* crl = ReadCrl(crlPath);
    ASSERT_NE(nullptr, crl);
    EXPECT_EQ(86400, Validity(crl));

    // A list made earlier keeps its times and number when extended.
    ASN1_TIME* past = ASN1_TIME_set(nullptr, 1500000000);
    X509_CRL_set1_lastUpdate(crl, past);
    ASN1_TIME_set(past, 1500000000 + 3600);
    X509_CRL_set1_nextUpdate(crl, past);
    ASN1_TIME_free(past);
    // After its times are moved, the list is signed again with the authority's key, so later reads
    // still verify.
    ASSERT_FALSE(CCRLX509::saveCRL(crl, crlPath, certtest::Key(1024)).IsError());
    X509_CRL_free(crl);
    ASSERT_FALSE(CCRLX509::addToCRL(4, kGuid).IsError());
    // Adding the same serial twice keeps both entries, as the 4, 4, 9 text shows.
    ASSERT_FALSE(CCRLX509::addToCRL(4, kGuid).IsError());

    EXPECT_EQ("4\n4\n9\n", Serials());
    crl = ReadCrl(crlPath);
    ASSERT_NE(nullptr, crl);
    // The times set above and CRL number 1 survive both additions.
    EXPECT_EQ("170714024000Z", TimeText(X509_CRL_get0_lastUpdate(crl)));
    EXPECT_EQ("170714034000Z", TimeText(X509_CRL_get0_nextUpdate(crl)));
    EXPECT_EQ(1, CrlNumber(crl));
    EXPECT_EQ(1, X509_CRL_verify(crl, certtest::Key(1024)));
    X509_CRL_free(crl);
}

TEST_F(CrlTest, MissingOrDamagedFileReadsAsNoList)
{
    AddUsableAuthority();
    // The handle is seeded with a non-null value to show that readCRL sets it to null for a
    // missing file.
    X509_CRL* crl = reinterpret_cast<X509_CRL*>(this);
    ASSERT_FALSE(CCRLX509::readCRL(crlPath, &crl).IsError());
    EXPECT_EQ(nullptr, crl);

    WriteText(crlPath, "-----BEGIN X509 CRL-----\ngarbage\n-----END X509 CRL-----\n");
    crl = reinterpret_cast<X509_CRL*>(this);
    // A damaged file reads the same way: no list and no error.
    ASSERT_FALSE(CCRLX509::readCRL(crlPath, &crl).IsError());
    EXPECT_EQ(nullptr, crl);
    // Nothing of the failed parse is left for a later report.
    EXPECT_EQ(0u, ERR_peek_error());

    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    // The debug level is reset so that the registry's level 3 applies to the read below, and it is
    // reset again after the block.
    KwClntCertInitSeam::resetDebugLevel();
    {
        CapturingDebugLog log;
        EXPECT_EQ("", Serials());
        std::vector<CapturedLine> lines = log.Lines();
        ASSERT_EQ(1u, lines.size());
        // At level 3, an empty or damaged file is logged as one line naming the path.
        EXPECT_EQ("No revoked certificates found in " + crlPath, lines[0].text);
    }
    KwClntCertInitSeam::resetDebugLevel();

    // Adding to a damaged file starts a fresh list instead of failing.
    ASSERT_FALSE(CCRLX509::addToCRL(5, kGuid).IsError());
    EXPECT_EQ("5\n", Serials());
}

TEST_F(CrlTest, AuthorityThatCannotSignOrIsNotUsableIsRefused)
{
    // Without a key: the disk store never hands out an authority's key.
    const std::string keyless = std::string(kGuid) + "/17";
    PutAuthority(keyless, Authority(17));
    PutPair(keyless, Client(42));
    SettleStamp();
    Age(store + "/timestamp", -120);  // a stamp other than the one the cache holds
    CJyError error = CCRLX509::saveCRL("1", kGuid);
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't sign CRL file")) << error.AsString();
    error = CCRLX509::addToCRL(1, kGuid);
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't sign CRL file")) << error.AsString();
    // Neither failed signing leaves a file behind.
    EXPECT_FALSE(Exists(crlPath));

    // Expired, or without a valid client certificate: not found.
    unlink((store + "/" + keyless + "/cacert.pem").c_str());
    SettleStamp();
    // The stamp is aged to a value other than -120, so the next load again sees a stamp unlike the
    // cached one.
    Age(store + "/timestamp", -180);
    std::vector<CCC_CA> loaded;
    ASSERT_FALSE(cccLoadCerts(&loaded, nullptr, false).IsError());
    CertFields expiredCA = Authority(17);
    expiredCA.notAfter = "200101000000Z";
    CertFields expiredClient = Client(42);
    expiredClient.notAfter = "200101000000Z";
    AddAuthority(expiredCA, true, Client(42));
    AddAuthority(Authority(17), true, expiredClient);
    // An expired authority and an authority whose only client is expired are both passed over, so
    // all three calls return the same not-found error.
    for (const CJyError& refused : {CCRLX509::saveCRL("1", kGuid), CCRLX509::addToCRL(1, kGuid),
                                    CCRLX509::getCACertInfo(kGuid, nullptr, nullptr)})
        EXPECT_EQ("Couldn't find the Varizuzod's CA Certificate", certtest::RootText(refused));
    EXPECT_FALSE(Exists(crlPath));
}

TEST_F(CrlTest, AuthorityIsHandedOutWithNewReferences)
{
    AddUsableAuthority();
    EVP_PKEY* key = nullptr;
    X509* caCert = nullptr;
    ASSERT_FALSE(CCRLX509::getCACertInfo(kGuid, &key, &caCert).IsError());
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, caCert);
    // The handed-out key equals the key the authority holds.
    EXPECT_EQ(1, EVP_PKEY_eq(key, certtest::Key(1024)));
    // The references are the caller's: freeing them leaves the cache's records whole.
    EVP_PKEY_free(key);
    X509_free(caCert);
    // A later signing still works, so the cache kept its own references.
    ASSERT_FALSE(CCRLX509::addToCRL(1, kGuid).IsError());
}

TEST_F(CrlTest, NamesOutsideTheStoreAndAMissingDirectoryAreRefused)
{
    AddUsableAuthority();
    std::string text;
    // Each name either leaves the store's directory or names a nested path, and all are refused
    // before any file is touched.
    for (const char* name : {".", "..", "../x", "a/b"}) {
        const std::string expected = std::string("Invalid CA name [") + name + "]";
        EXPECT_EQ("", CCRLX509::getCRLX509FileName(name)) << name;
        EXPECT_EQ(expected, certtest::RootText(CCRLX509::readCRL(name, &text)));
        EXPECT_EQ(expected, certtest::RootText(CCRLX509::saveCRL("1", name)));
        EXPECT_EQ(expected, certtest::RootText(CCRLX509::addToCRL(1, name)));
    }
    // ../x was not followed to create a file beside the store.
    EXPECT_FALSE(Exists(configDir + "/x"));
    // The empty name stays inside the store.
    EXPECT_EQ(store + "//crl.pem", CCRLX509::getCRLX509FileName(""));

    KWPI_Focus::resetForTest();
    KwClntCertStoreTest::resetConfigDir();
    // With no focused instance the configuration directory cannot be found, so no file name is
    // built.
    EXPECT_EQ("", CCRLX509::getCRLX509FileName(kGuid));
    for (const CJyError& error : {CCRLX509::readCRL(kGuid, &text), CCRLX509::saveCRL("1", kGuid),
                                  CCRLX509::addToCRL(1, kGuid)})
        EXPECT_EQ("Couldn't find the configuration directory", certtest::RootText(error));
}

TEST_F(CrlTest, ListIsWrittenOnlyWhereTheAuthorityHasADirectory)
{
    AddUsableAuthority();
    ASSERT_FALSE(rmDir(store + "/" + kGuid).IsError());
    CJyError error = CCRLX509::addToCRL(1, kGuid);
    // The directory is not created on demand: the write fails and the directory stays gone.
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't create CRL file " + crlPath)) << error.AsString();
    EXPECT_FALSE(Exists(store + "/" + kGuid));
}

TEST_F(CrlTest, ReconciliationTakesTheListsFromTheFiles)
{
    // The management-server step that applies the files to the cache, called directly.
    AddUsableAuthority();
    ASSERT_FALSE(CCRLX509::saveCRL("42", kGuid).IsError());
    cccReconcileCerts(configDir);
    const std::vector<CCC_CA> cached = KwClntCertStoreTest::cacheCopy();
    // After reconciling there are two cached entries; the one at index 1 carries the file's
    // serials as text and has no client pairs.
    ASSERT_EQ(2u, cached.size());
    EXPECT_EQ("42\n", cached[1].crl->text);
    EXPECT_TRUE(cached[1].pairs.empty());
}

TEST(CCRLX509Test, HandleOperationsReportTheirSteps)
{
    X509_CRL* crl = nullptr;
    ASSERT_FALSE(CCRLX509::newCRL(nullptr, &crl).IsError());
    ASSERT_NE(nullptr, crl);
    // A handle made without an authority has an empty issuer name but is already version 2.
    EXPECT_EQ(0, X509_NAME_entry_count(X509_CRL_get_issuer(crl)));
    EXPECT_EQ(1, X509_CRL_get_version(crl));
    ASSERT_FALSE(CCRLX509::addToCRL(-3, crl).IsError());
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl), 0));
    // A negative serial is stored as given.
    EXPECT_EQ(-3, ASN1_INTEGER_get(serial));
    EXPECT_NE(std::string::npos,
              CCRLX509::addToCRL(1, static_cast<X509_CRL*>(nullptr)).AsString().find("Couldn't add serial to be revoked"));
    EXPECT_NE(std::string::npos,
              CCRLX509::saveCRL(crl, "/nonexistent/crl.pem", nullptr).AsString().find("Couldn't sign CRL file"));
    X509_CRL_free(crl);
}

}  // namespace kw_clnt_cert_crlx509_test
