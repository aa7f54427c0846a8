// Maintenance of the certificate store: pruning expired certificates and authorities, applying
// an export text and moving the store aside, over store trees made with the TLS library.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwClntCertStoreMaint.h"
#include "certs/StoreFixture.h"

namespace kw_clnt_cert_store_maint_test {

using namespace storetest;

CertFields Expired(CertFields fields)
{
    fields.notAfter = "200101000000Z";
    return fields;
}

// The texts of the captured lines.
std::vector<std::string> Texts(CapturingDebugLog& log)
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Lines())
        texts.push_back(line.text);
    return texts;
}

bool Has(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class MaintTest : public StoreTest {
protected:
    const std::string authority = std::string(kGuid);
    std::string At(const std::string& relative) const { return store + "/" + relative; }
};

// ---- pruning expired certificates ----

TEST_F(MaintTest, PruningDeletesWhatExpiredAndLeavesTheRest)
{
    const std::string g17 = authority + "/17";
    const std::string g18 = authority + "/18";
    const std::string g19 = authority + "/19";
    PutAuthority(g17, Authority(17));
    PutPair(g17, Expired(Client(42)));
    Put(g17 + "/42_cert.pem.conf", "settings");
    PutPair(g17, Expired(Client(43)), false);  // its key file is missing
    PutPair(g17, Client(44));
    Put(g17 + "/45_cert.pem.bak", certtest::MakeCertPem(Expired(Client(45))));
    // An expired generation goes whole, its valid pair included.
    CertFields old = Authority(18);
    old.notAfter = "200101000000Z";
    PutAuthority(g18, old);
    PutPair(g18, Client(3));
    // A generation without its CA certificate still loses its expired clients.
    PutPair(g19, Expired(Client(7)));
    PutPair(g19, Client(8));
    Put("cacert.pem", "root authority");
    Put("export.txt", "export");
    Put(authority + "/crl.txt", "5\n");
    SettleStamp();
    const std::string stamp = ReadText(At("timestamp"));

    CapturingDebugLog log;
    ASSERT_FALSE(cccPruneCerts().IsError());

    EXPECT_FALSE(Exists(At(g18)));
    for (const char* gone : {"42_cert.pem", "42_cert.pem.conf", "42_key.pem", "43_cert.pem"})
        EXPECT_FALSE(Exists(At(g17 + "/" + gone))) << gone;
    for (const char* kept : {"cacert.pem", "44_cert.pem", "44_key.pem", "45_cert.pem.bak"})
        EXPECT_TRUE(Exists(At(g17 + "/" + kept))) << kept;
    EXPECT_FALSE(Exists(At(g19 + "/7_cert.pem")));
    EXPECT_FALSE(Exists(At(g19 + "/7_key.pem")));
    EXPECT_TRUE(Exists(At(g19 + "/8_cert.pem")));
    EXPECT_EQ("root authority", ReadText(At("cacert.pem")));
    EXPECT_EQ("export", ReadText(At("export.txt")));
    EXPECT_EQ("5\n", ReadText(At(authority + "/crl.txt")));
    EXPECT_EQ(stamp, ReadText(At("timestamp")));

    const std::vector<std::string> texts = Texts(log);
    EXPECT_TRUE(Has(texts, "Pruning expired " + At(g18 + "/cacert.pem")));
    EXPECT_TRUE(Has(texts, "Pruning expired " + At(g17 + "/42_cert.pem")));
    EXPECT_TRUE(Has(texts, "Couldn't delete " + At(g17 + "/43_key.pem") + ": No such file or directory"));
    const std::string missingCA = "Couldn't open " + At(g19 + "/cacert.pem") + " for reading";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(missingCA) != std::string::npos;
    }));
}

TEST_F(MaintTest, OperationsNeedAConfigurationDirectory)
{
    // With an instance in focus that names none, and with no instance at all (which would put
    // the store at the root of the file system).
    deleteValue("Base", "sConfigDir");
    CJyError error = cccPruneCerts();
    EXPECT_EQ("Couldn't get name of Config directory from registry", certtest::RootText(error));
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't prune expired certificates"));
    KWPI_Focus::resetForTest();
    KwClntCertStoreTest::resetConfigDir();
    struct {
        CJyError error;
        const char* pushed;
    } cases[] = {
        {cccPruneCerts(), "Couldn't prune expired certificates"},
        {cccRmCertDir(), "Can't remove certificate directory"},
        {cccPruneCA(kGuid, 0), "Couldn't prune CA certificates"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ("Couldn't find the configuration directory", certtest::RootText(c.error)) << c.pushed;
        EXPECT_NE(std::string::npos, c.error.AsString().find(c.pushed)) << c.error.AsString();
    }
}

// ---- applying an export text ----

class ApplyTest : public MaintTest {
protected:
    std::string RsaKey() const
    {
        return certtest::Written(
            [](BIO* bio) { PEM_write_bio_PrivateKey_traditional(bio, certtest::Key(1024), nullptr, nullptr, 0, nullptr, nullptr); });
    }

    const std::string ca = certtest::MakeCertPem(Authority(17));
    const std::string client = certtest::MakeCertPem(Client(42));
    // Where the naming rule puts the authority, the client certificate and its key.
    std::string caPath() const { return At(authority + "/17/cacert.pem"); }
    std::string certPath() const { return At(authority + "/17/42_cert.pem"); }
    std::string keyPath() const { return At(authority + "/17/42_key.pem"); }
};

TEST_F(ApplyTest, ClientFirstSavesTheAuthorityWithoutKeyThenTheClientWithIt)
{
    const std::string key = RsaKey();
    ASSERT_EQ(0u, key.find("-----BEGIN RSA PRIVATE KEY-----"));
    ASSERT_FALSE(cccApplyTempCerts("lead text\n" + client + key + ca).IsError());
    EXPECT_EQ(ca.substr(0, ca.size() - 1), ReadText(caPath()));
    EXPECT_FALSE(Exists(At(authority + "/17/cakey.pem")));
    EXPECT_EQ(client.substr(0, client.size() - 1), ReadText(certPath()));
    // The key block runs to its end line, without the line feed.
    EXPECT_EQ(key.substr(0, key.size() - 1), ReadText(keyPath()));
    EXPECT_TRUE(Exists(At("timestamp")));
}

TEST_F(ApplyTest, EncryptedKeyIsAcceptedWithTheAuthorityFirst)
{
    const std::string key = certtest::KeyPem(certtest::Key(1024), "phrase");
    ASSERT_EQ(0u, key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    ASSERT_FALSE(cccApplyTempCerts(ca + client + key).IsError());
    EXPECT_TRUE(Exists(caPath()));
    EXPECT_EQ(key.substr(0, key.size() - 1), ReadText(keyPath()));
}

TEST_F(ApplyTest, MissingOrBadBlocksSaveNothing)
{
    const std::string key = RsaKey();
    const std::string garbled = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "Couldn't find any certificates in the supplied export string"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n" + key, "Couldn't find any certificates in the supplied export string"},
        {client + key, "Couldn't find second certificate in the supplied export string"},
        {client + ca, "Couldn't find any private keys in the supplied export string"},
        {client + ca + "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", "Couldn't find any private keys in the supplied export string"},
        {garbled + ca + key, "Couldn't parse certificate contents"},
    };
    for (const auto& c : cases) {
        CJyError error = cccApplyTempCerts(c.text);
        EXPECT_EQ(c.error, certtest::RootText(error)) << c.text;
        EXPECT_FALSE(Exists(store)) << c.text;
    }
    EXPECT_NE(std::string::npos,
              cccApplyTempCerts(garbled + ca + key).AsString().find("Couldn't parse certificates in the supplied export string"));
}

TEST_F(ApplyTest, FailedClientSaveKeepsTheAuthority)
{
    // The client certificate names a CA that can't be a directory of the store.
    CertFields foreign = Client(42);
    foreign.surname = "..";
    CJyError error = cccApplyTempCerts(ca + certtest::MakeCertPem(foreign) + RsaKey());
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't save client certificate"));
    EXPECT_TRUE(Exists(caPath()));
    EXPECT_FALSE(Exists(configDir + "/42_cert.pem"));
}

// ---- moving the store aside ----

TEST_F(MaintTest, StoreMovesToTheFirstFreeBackupName)
{
    Put("cacert.pem", "store");
    for (const char* backup : {".bak.1", ".bak.2"}) {
        ASSERT_FALSE(mkdir1(store + backup).IsError());
        WriteText(store + backup + "/kept", backup);
    }
    ASSERT_FALSE(cccRmCertDir().IsError());
    EXPECT_FALSE(Exists(store));
    EXPECT_EQ("store", ReadText(store + ".bak.3/cacert.pem"));
    EXPECT_EQ(".bak.1", ReadText(store + ".bak.1/kept"));
    EXPECT_EQ(".bak.2", ReadText(store + ".bak.2/kept"));

    CJyError error = cccRmCertDir();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOENT));
    EXPECT_NE(std::string::npos, error.AsString().find("-Couldn't move directory " + store + " out of the way"))
        << error.AsString();
}

// ---- pruning authorities ----

TEST_F(MaintTest, PruningAGenerationTakesTheAuthorityOnlyWhenNothingIsLeft)
{
    const std::string a = At(authority);
    for (const char* generation : {"17", "18", "-5"})
        Put(authority + "/" + generation + "/cacert.pem", generation);

    ASSERT_FALSE(cccPruneCA(kGuid, 17).IsError());
    EXPECT_FALSE(Exists(a + "/17"));
    EXPECT_TRUE(Exists(a + "/18/cacert.pem"));
    ASSERT_FALSE(cccPruneCA(kGuid, -5).IsError());
    EXPECT_FALSE(Exists(a + "/-5"));

    // The revocation list keeps the authority's directory.
    Put(authority + "/crl.txt", "5\n");
    ASSERT_FALSE(cccPruneCA(kGuid, 18).IsError());
    EXPECT_FALSE(Exists(a + "/18"));
    EXPECT_EQ("5\n", ReadText(a + "/crl.txt"));

    Put(authority + "/19/cacert.pem", "19");
    unlink((a + "/crl.txt").c_str());
    CapturingDebugLog log;
    ASSERT_FALSE(cccPruneCA(kGuid, 19).IsError());
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ((std::vector<std::string>{"Pruning " + a + "/19", "Pruning " + a}), Texts(log));
}

TEST_F(MaintTest, SerialZeroTakesTheAuthorityWithItsLists)
{
    Put(authority + "/17/cacert.pem", "17");
    Put(authority + "/crl.txt", "5\n");
    Put(authority + "/crl.pem", "list");
    Put("cacert.pem", "root");
    ASSERT_FALSE(cccPruneCA(kGuid, 0).IsError());
    EXPECT_FALSE(Exists(At(authority)));
    EXPECT_TRUE(Exists(At("cacert.pem")));
    // What is not there counts as removed.
    EXPECT_FALSE(cccPruneCA(kGuid, 0).IsError());
    EXPECT_FALSE(cccPruneCA(kGuid, 17).IsError());
    EXPECT_FALSE(cccPruneCA("unknown", 3).IsError());
}

TEST_F(MaintTest, GenerationThatCannotBeRemovedIsReported)
{
    Put(authority + "/17", "a file where the generation directory belongs");
    CJyError error = cccPruneCA(kGuid, 17);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOTDIR));
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't prune CA directory"));
    EXPECT_TRUE(Exists(At(authority + "/17")));
}

TEST_F(MaintTest, NamesOutsideTheStoreAreRefusedBeforeAnythingIsTouched)
{
    Put(authority + "/17/cacert.pem", "17");
    ASSERT_FALSE(mkdir1(configDir + "/x/17").IsError());
    for (const char* name : {"", ".", "..", "../x", "a/b", "/"}) {
        for (int serial : {0, 17}) {
            CJyError error = cccPruneCA(name, serial);
            EXPECT_EQ(std::string("Invalid CA name [") + name + "]", certtest::RootText(error)) << name;
            EXPECT_TRUE(FXErrorUtil::IsInt(error, 1)) << name;
        }
    }
    EXPECT_TRUE(cccPruneCA(std::string("x\0y", 3), 0).IsError());
    EXPECT_TRUE(Exists(configDir + "/x/17"));
    EXPECT_TRUE(Exists(At(authority + "/17/cacert.pem")));
}

}  // namespace kw_clnt_cert_store_maint_test
