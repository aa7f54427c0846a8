// Verification of signature blobs: signatures made by the TLS library's command-line tool, blobs
// built byte by byte, authorities in a store of the test's own, and the refresh request going to
// the local-service peer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwdPeer.h"
#include "certs/StoreFixture.h"
#include "certs/TlsFixture.h"
#include "process/KwClntCertSignature.h"

namespace kw_clnt_cert_signature_test {

using storetest::kGuid;

const uint32_t kMagic = 0x2020CEDE;

// The authorities of the whole program, each made once. The signer is G/17 with key 0.
const tlstest::Authority& Signer()
{
    static tlstest::Authority ca("Authority", kGuid, 17, 0);
    return ca;
}
// The same serial and key under another management server.
const tlstest::Authority& OtherServer()
{
    static tlstest::Authority ca("Authority", "another-server", 17, 0);
    return ca;
}
const tlstest::Authority& BuiltIn()
{
    static tlstest::Authority ca("Tarnwell Systems Built-in CA", "", 1, 2);
    return ca;
}

// A self-signed authority G/18 whose key is an EC key.
std::string EcAuthorityPem()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 18);
    certtest::AddEntry(X509_get_subject_name(cert), "CN", "Authority");
    certtest::AddEntry(X509_get_subject_name(cert), "SN", kGuid);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    ASN1_TIME_set_string(X509_getm_notAfter(cert), "350101000000Z");
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    std::string pem = certtest::CertPem(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

std::string Hex(const std::string& bytes)
{
    return Kwc::bin2hex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::string Sha256(const std::string& data)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// ---- hand-built EBML ----

std::string VarNum(uint32_t value)
{
    if (value < 0x7F)
        return std::string(1, static_cast<char>(0x80 | value));
    return std::string{static_cast<char>(0x40 | (value >> 8)), static_cast<char>(value & 0xFF)};
}

std::string Element(uint32_t id, const std::string& payload)
{
    return VarNum(id) + VarNum(static_cast<uint32_t>(payload.size())) + payload;
}

std::string Number(uint32_t id, uint64_t value, int width = 4)
{
    std::string payload;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        payload.push_back(static_cast<char>((value >> shift) & 0xFF));
    return Element(id, payload);
}

std::string Magic(uint32_t value = kMagic) { return Number(1, value); }
std::string Serial(uint32_t value) { return Number(2, value, 2); }
std::string Guid(const std::string& text) { return Element(3, text + '\0'); }
std::string Block(const std::string& bytes) { return Element(4, bytes); }

// ---- the fixture ----

struct SleepRecord {
    int milliseconds;
};

class SignatureTest : public storetest::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The built-in set both ends of the link to the local service hold.
        const std::string cert = BuiltIn().Issue("Tarnwell Systems Built-in Certificate", 2, 3);
        setValue("Crypto", KwcKeySettings::builtinCACertName, Hex(BuiltIn().Pem()).c_str());
        setValue("Crypto", KwcKeySettings::builtinCertName, Hex(cert).c_str());
        setValue("Crypto", KwcKeySettings::builtinKeyName, Hex(tlstest::KeyPem(3)).c_str());
        KwcKeySettings::resetForTest();
        cccClearCertCache();
        KwClntCertSignatureTest::sleepMilliseconds = 0;
        KwClntCertSignatureTest::lastCertPullTime() = 0;
        s_sleeps.clear();
        s_onSleep = nullptr;
        JYSLEEP_CallbackFuncPtr = RecordSleep;
        JYSLEEP_Tracking = 1;
        storetest::WriteText(folder / "key.pem", tlstest::KeyPem(0));
    }
    void TearDown() override
    {
        JYSLEEP_Tracking = 0;
        JYSLEEP_CallbackFuncPtr = nullptr;
        s_onSleep = nullptr;
        KwClntCertSignatureTest::sleepMilliseconds = 30000;
        KwClntCertSignatureTest::lastCertPullTime() = 0;
        StoreTest::TearDown();
    }

    // The verification's own sleeps; what a test wants done while it sleeps runs first.
    static int RecordSleep(JYSLEEP_TrackingRecord* record)
    {
        const std::string file = record->file;
        const std::string own = "/KwClntCertSignature.cpp";
        if (file.size() < own.size() || file.compare(file.size() - own.size(), own.size(), own) != 0)
            return 0;
        s_sleeps.push_back({record->milliseconds});
        if (s_onSleep)
            s_onSleep();
        return 0;
    }

    // An authority that arrives later: the store's stamp moves so that the cache reads it.
    void PutSignerLater()
    {
        Put(std::string(kGuid) + "/17/cacert.pem", Signer().Pem());
        ccc_update_certs_timestamp(configDir.c_str());
    }

    // The SHA-256 digest of data signed by the tool under X9.31 with the signer's key.
    std::string Sign(const std::string& data)
    {
        storetest::WriteText(folder / "digest.bin", Sha256(data));
        RunTool("openssl pkeyutl -sign -inkey '" + (folder / "key.pem") +
            "' -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:x931 -in '" + (folder / "digest.bin") + "' -out '" +
            (folder / "sig.bin") + "'");
        return storetest::ReadText(folder / "sig.bin");
    }
    // An X9.31 block of the given content made into a signature by the signer's key.
    std::string SignBlock(const std::string& content)
    {
        std::string block = "\x6B";
        block.append(256 - content.size() - 3, '\xBB');
        block += '\xBA';
        block += content;
        block += '\xCC';
        storetest::WriteText(folder / "block.bin", block);
        RunTool("openssl pkeyutl -decrypt -inkey '" + (folder / "key.pem") + "' -pkeyopt rsa_padding_mode:none -in '" +
            (folder / "block.bin") + "' -out '" + (folder / "sig.bin") + "'");
        return storetest::ReadText(folder / "sig.bin");
    }
    static void RunTool(const std::string& command)
    {
        const int status = system((command + " 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    static std::string GoodBlob(const std::string& signature)
    {
        return Magic() + Serial(17) + Guid(kGuid) + Block(signature);
    }

    static CJyError Verify(const std::string& data, const std::string& blob, bool* valid)
    {
        return cccVerifySignature(data.data(), static_cast<int>(data.size()), blob.data(),
                                  static_cast<int>(blob.size()), valid);
    }

    // Verifies a good signature whose authority enters the store only while the call sleeps
    // after its refresh request to the peer: found on the second look.
    void VerifyWithLateAuthority(kwdtest::KwdPeer& peer, int sleepMilliseconds)
    {
        setValue("Runtime", "nKWDCCCPort", std::to_string(peer.Port()).c_str());
        KwClntCertSignatureTest::sleepMilliseconds = sleepMilliseconds;
        s_onSleep = [this] { PutSignerLater(); };
        bool valid = false;
        CJyError error = Verify("data", GoodBlob(Sign("data")), &valid);
        s_onSleep = nullptr;
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(valid);
        ASSERT_EQ(1u, s_sleeps.size());
        EXPECT_EQ(sleepMilliseconds, s_sleeps[0].milliseconds);
        const std::vector<kwdtest::Map> requests = Requests(peer, 1);
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ((kwdtest::Map{{"get_certs", "1"}}), requests[0]);
    }

    // Waits (bounded, against a hang only) until the peer has recorded count requests.
    static std::vector<kwdtest::Map> Requests(kwdtest::KwdPeer& peer, size_t count)
    {
        for (int i = 0; i < 2400 && peer.Requests().size() < count; ++i)
            usleep(50000);
        return peer.Requests();
    }

    static std::vector<SleepRecord> s_sleeps;
    static std::function<void()> s_onSleep;
};

std::vector<SleepRecord> SignatureTest::s_sleeps;
std::function<void()> SignatureTest::s_onSleep;

int IntCode(const CJyError& error)
{
    return error.IsError() ? FXErrorUtil::GetInt(error) : 0;
}

// Whether the error's oldest item names the exported function as where it arose.
bool BuiltByTheEntryPoint(const CJyError& error)
{
    return error.Chain() != nullptr && !error.Chain()->items.empty() &&
           error.Chain()->items.back()->Location().AsString().find("cccVerifySignature") != std::string::npos;
}

TEST_F(SignatureTest, SignedDataVerifiesAndAnyChangeDoesNot)
{
    Put(std::string(kGuid) + "/17/cacert.pem", Signer().Pem());
    const std::string data = "the archived document's metadata";
    const std::string signature = Sign(data);
    ASSERT_EQ(256u, signature.size());

    bool valid = false;
    // Unknown elements are passed over.
    CJyError error = Verify(data, Element(9, "x") + GoodBlob(signature), &valid);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(valid);

    std::string changed = data;
    changed[5] ^= 1;
    valid = true;
    error = Verify(changed, GoodBlob(signature), &valid);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(valid);

    // The right digest under another hash identifier, and a block holding the digest alone.
    for (const std::string& content : {Sha256(data) + '\x33', Sha256(data)}) {
        valid = true;
        error = Verify(data, GoodBlob(SignBlock(content)), &valid);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(valid);
    }
    // The hand-made block with the right identifier is as good as the tool's signature.
    error = Verify(data, GoodBlob(SignBlock(Sha256(data) + '\x34')), &valid);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(valid);
    EXPECT_TRUE(s_sleeps.empty());
}

TEST_F(SignatureTest, CorruptBlobsAreRefusedBeforeTheStoreIsRead)
{
    const std::string block(256, '\x01');
    struct Case {
        std::string blob;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Number(1, 0x2020CEDF) + Serial(17) + Guid(kGuid) + Block(block), 1, "Signature is corrupt: invalid magic 0x2020cedf"},
        {Number(1, 0xABC, 8) + Serial(17) + Guid(kGuid) + Block(block), 1, "Signature is corrupt: invalid magic 0x00000abc"},
        {Serial(17) + Guid(kGuid) + Block(block), 1, "Signature is corrupt: invalid magic 0x00000000"},
        {"", 1, "Signature is corrupt: invalid magic 0x00000000"},
        {Magic() + Guid(kGuid) + Block(block), 1, "Signature is corrupt: no CA S/N found"},
        {Magic() + Serial(0) + Guid(kGuid) + Block(block), 1, "Signature is corrupt: no CA S/N found"},
        {Magic() + Serial(17), 1, "Signature is corrupt: no NS GUID found"},
        {Magic() + Serial(17) + Block(block), 1, "Signature is corrupt: no NS GUID found"},
        {Magic() + Serial(17) + Guid(kGuid), 1, "Signature is corrupt: no signature blob found"},
        {Magic() + Serial(17) + Guid(kGuid) + Block(""), 1, "Signature is corrupt: no signature blob found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool valid = true;
        CJyError error = Verify("data", c.blob, &valid);
        EXPECT_EQ(c.code, IntCode(error)) << error.AsString();
        EXPECT_EQ(c.text, certtest::RootText(error));
        EXPECT_TRUE(BuiltByTheEntryPoint(error));
        EXPECT_TRUE(valid);
    }
    // A message cut inside an element, and a text without its NUL.
    const std::string good = Magic() + Serial(17) + Guid(kGuid) + Block(block);
    for (const std::string& blob : {good.substr(0, good.size() - 1), Magic() + Element(3, "no-nul")}) {
        bool valid = true;
        CJyError error = Verify("data", blob, &valid);
        ASSERT_TRUE(error.IsError());
        EXPECT_NE(std::string::npos, error.AsString().find("Couldn't parse EBML signature blob")) << error.AsString();
        EXPECT_TRUE(valid);
    }
    // Arguments that point nowhere.
    bool valid = true;
    EXPECT_TRUE(cccVerifySignature("data", 4, good.data(), -1, &valid).IsError());
    EXPECT_TRUE(cccVerifySignature(nullptr, 4, good.data(), static_cast<int>(good.size()), &valid).IsError());
    EXPECT_TRUE(cccVerifySignature("data", 4, good.data(), static_cast<int>(good.size()), nullptr).IsError());
    EXPECT_TRUE(s_sleeps.empty());
}

TEST_F(SignatureTest, UnusableBlocksAndKeysOfTheAuthority)
{
    Put(std::string(kGuid) + "/17/cacert.pem", Signer().Pem());
    Put(std::string(kGuid) + "/18/cacert.pem", EcAuthorityPem());
    const std::string signature = Sign("data");
    struct Case {
        std::string blob;
        const char* text;
    };
    const std::vector<Case> cases = {
        {GoodBlob(signature.substr(1)), "Invalid size of encoded signature 255"},
        {GoodBlob(signature + '\0'), "Invalid size of encoded signature 257"},
        {GoodBlob(std::string(256, '\x01')), "Couldn't decrypt signature block with RSA"},
        {Magic() + Serial(18) + Guid(kGuid) + Block(signature), "Public key in CA certificate with serial 18 is not of RSA type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool valid = true;
        CJyError error = Verify("data", c.blob, &valid);
        EXPECT_EQ(1, IntCode(error)) << error.AsString();
        EXPECT_EQ(c.text, certtest::RootText(error));
        EXPECT_TRUE(BuiltByTheEntryPoint(error));
        EXPECT_TRUE(valid);
    }
}

TEST_F(SignatureTest, TheSerialMustComeFromTheBlobsManagementServer)
{
    // G's authority 17 is missing; another server's 17 is not taken in its place.
    Put("another-server/17/cacert.pem", OtherServer().Pem());
    KwClntCertSignatureTest::lastCertPullTime() = time(nullptr);
    bool valid = true;
    CJyError error = Verify("data", GoodBlob(Sign("data")), &valid);
    EXPECT_EQ(1, IntCode(error)) << error.AsString();
    EXPECT_EQ(std::string("Couldn't find CA certificate with serial 17 for NS ") + kGuid, certtest::RootText(error));
    EXPECT_TRUE(valid);
    // Within 900 seconds of the last request: looked up again at once, no request, no sleep.
    EXPECT_TRUE(s_sleeps.empty());
}

TEST_F(SignatureTest, AMissAsksTheServiceOnceAndLooksAgain)
{
    kwdtest::KwdPeer peer;
    const time_t before = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(VerifyWithLateAuthority(peer, 0));
    const time_t pulled = KwClntCertSignatureTest::lastCertPullTime();
    EXPECT_GE(pulled, before);
    EXPECT_LE(pulled, time(nullptr));

    // Another authority missing within 900 seconds: no request, no sleep, a second look, failure.
    const std::string signature = Sign("data");
    bool valid = true;
    CJyError error = Verify("data", Magic() + Serial(19) + Guid(kGuid) + Block(signature), &valid);
    EXPECT_EQ(1, IntCode(error)) << error.AsString();
    EXPECT_EQ(std::string("Couldn't find CA certificate with serial 19 for NS ") + kGuid, certtest::RootText(error));
    EXPECT_EQ(1u, s_sleeps.size());
    EXPECT_EQ(pulled, KwClntCertSignatureTest::lastCertPullTime());
    EXPECT_TRUE(valid);

    // Once 900 seconds have passed, the next miss asks again.
    KwClntCertSignatureTest::lastCertPullTime() = time(nullptr) - 901;
    error = Verify("data", Magic() + Serial(19) + Guid(kGuid) + Block(signature), &valid);
    EXPECT_EQ(1, IntCode(error)) << error.AsString();
    EXPECT_EQ(2u, s_sleeps.size());
    EXPECT_GE(KwClntCertSignatureTest::lastCertPullTime(), before);
    const std::vector<kwdtest::Map> requests = Requests(peer, 2);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ((kwdtest::Map{{"get_certs", "1"}}), requests[1]);
}

TEST_F(SignatureTest, AFailedRequestIsReportedAndLeavesTheRequestTimeAlone)
{
    // No port of the local service is set.
    bool valid = true;
    CJyError error = Verify("data", GoodBlob(Sign("data")), &valid);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ("Couldn't retrieve KWD CCC port number from registry", certtest::RootText(error));
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't notify KWD update CA certificates")) << error.AsString();
    EXPECT_EQ(0, KwClntCertSignatureTest::lastCertPullTime());
    EXPECT_TRUE(s_sleeps.empty());
    EXPECT_TRUE(valid);
}

TEST_F(SignatureTest, AStoreThatCannotBeLoadedIsReported)
{
    KW_CASE_IN_FRESH_PROCESS();
    const std::string blob = GoodBlob(Sign("data"));
    // A process without administrator rights takes the store from the local service, which fails.
    const int code = RunInChild([&] {
        if (!storetest::DropAdministratorRights())
            return 0;  // cannot drop rights here: nothing to check
        KwClntCertStoreTest::sendToKWD = [](const kwdtest::Map&, kwdtest::Map*) {
            return FXErrorUtil::ErrorInt(FXLOC, 1, "down");
        };
        bool valid = true;
        CJyError error = Verify("data", blob, &valid);
        if (!error.IsError() || certtest::RootText(error) != "down")
            return 1;
        if (error.AsString().find("Couldn't load certificates from the store") == std::string::npos)
            return 2;
        return valid ? 0 : 3;
    });
    EXPECT_EQ(0, code);
}

// The real 30-second wait; run on its own, labelled slow (tests/certs/CMakeLists.txt).
TEST_F(SignatureTest, DISABLED_SlowRefreshWaitsThirtySecondsBeforeTheSecondLook)
{
    kwdtest::KwdPeer peer;
    VerifyWithLateAuthority(peer, 30000);
}

}  // namespace kw_clnt_cert_signature_test
