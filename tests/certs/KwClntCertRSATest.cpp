// One-block RSA to a certificate and back, checked against the TLS library's own command-line
// tool as well as against itself.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "certs/CertTestUtil.h"
#include "certs/KwClntCertRSA.h"
#include "certs/StoreFixture.h"
#include "certs/TlsFixture.h"

namespace kw_clnt_cert_rsa_test {

using Bytes = std::vector<unsigned char>;

// A 2048-bit authority of the program's key 0; key 1 is another key of the same size.
const tlstest::Authority& Holder()
{
    // A function-local static, built once on first use and shared by every test in this file.
    static tlstest::Authority ca("Holder", "rsa-guid", 11, 0);
    return ca;
}

// A certificate whose key is an EC key; never freed.
X509* EcCert()
{
    // Built once: a P-256 key in a self-signed version 3 certificate (encoded as version 2) valid
    // for one hour. The key is freed here because the certificate keeps its own reference.
    static X509* cert = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* made = X509_new();
        X509_set_version(made, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made), 12);
        certtest::AddEntry(X509_get_subject_name(made), "CN", "Elliptic");
        X509_set_issuer_name(made, X509_get_subject_name(made));
        X509_gmtime_adj(X509_getm_notBefore(made), 0);
        X509_gmtime_adj(X509_getm_notAfter(made), 3600);
        X509_set_pubkey(made, key);
        X509_sign(made, key, EVP_sha256());
        EVP_PKEY_free(key);
        return made;
    }();
    return cert;
}

int IntCode(const CJyError& error)
{
    // Success maps to 0, so EXPECT_EQ(1, ...) fails on both success and any other code.
    return error.IsError() ? FXErrorUtil::GetInt(error) : 0;
}

Bytes Pattern(size_t size)
{
    // Deterministic bytes i*7+1 modulo 256. For example, i=0 gives 1, i=36 gives 253, and i=37
    // gives 260, which wraps to 4.
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 1);
    return out;
}

std::string RunTool(const std::string& command)
{
    // Standard error is merged into the tool's output. Exit status 0 gives an empty string, and
    // any other outcome gives a text naming the command, so ASSERT_EQ("", ...) prints it.
    const int status = system((command + " 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "failed: " + command;
}

TEST(RSATest, EveryLengthUpToTheLimitTravelsIntoOneModulusBlockAndBack)
{
    // A 2048-bit modulus gives 256-byte blocks, and PKCS#1 v1.5 padding takes 11 of them, so 245
    // is the largest input. The outputs start non-empty ({1,2,3} and {9}) to show that results
    // replace the contents rather than append to them.
    for (size_t size : {size_t{0}, size_t{1}, size_t{245}}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size);
        Bytes cipher{1, 2, 3};
        CJyError error = cccRSAEncrypt(Holder().cert, plain, &cipher);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_EQ(256u, cipher.size());
        Bytes back{9};
        error = cccRSADecrypt(tlstest::PoolKey(0), cipher, &back);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(plain, back);
        // Padding is random: the same plain text never gives the same block twice.
        Bytes again;
        ASSERT_FALSE(cccRSAEncrypt(Holder().cert, plain, &again).IsError());
        EXPECT_NE(cipher, again);
    }
}

TEST(RSATest, BlocksAgreeWithTheLibrarysTool)
{
    kwtest::TempFolder folder;
    const std::string key = folder / "key.pem";
    const std::string cert = folder / "cert.pem";
    storetest::WriteText(key, tlstest::KeyPem(0));
    storetest::WriteText(cert, Holder().Pem());

    // Ours to the tool.
    const Bytes plain = Pattern(200);
    Bytes cipher;
    ASSERT_FALSE(cccRSAEncrypt(Holder().cert, plain, &cipher).IsError());
    storetest::WriteText(folder / "ours.bin", std::string(cipher.begin(), cipher.end()));
    // The command-line tool decrypts our block with PKCS#1 v1.5 padding and key 0. The paths are
    // single-quoted for the shell.
    ASSERT_EQ("", RunTool("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey '" + key + "' -in '" +
                      (folder / "ours.bin") + "' -out '" + (folder / "ours.txt") + "'"));
    const std::string decrypted = storetest::ReadText(folder / "ours.txt");
    EXPECT_EQ(std::string(plain.begin(), plain.end()), decrypted);

    // The tool's to ours.
    storetest::WriteText(folder / "plain.txt", "a data key of the session");
    // -certin has the tool take the public key from the certificate, and cccRSADecrypt must then
    // recover the text.
    ASSERT_EQ("", RunTool("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -certin -inkey '" + cert + "' -in '" +
                      (folder / "plain.txt") + "' -out '" + (folder / "tool.bin") + "'"));
    const std::string toolCipher = storetest::ReadText(folder / "tool.bin");
    Bytes back;
    CJyError error = cccRSADecrypt(tlstest::PoolKey(0), Bytes(toolCipher.begin(), toolCipher.end()), &back);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ("a data key of the session", std::string(back.begin(), back.end()));
}

TEST(RSATest, EncryptionRefusals)
{
    struct Case {
        const void* cert;
        size_t plainSize;
        const char* text;
    };
    // Each refusal gives integer code 1. The size limit is reported as the given size over 256-11,
    // as in 246 and 300.
    for (const Case& c : {Case{nullptr, 16, "Can't find public key in passed x509"},
                          Case{EcCert(), 16, "Public key in the supplied certificate is not of RSA type"},
                          Case{Holder().cert, 246, "Source data is too big: 246>256-11"},
                          Case{Holder().cert, 300, "Source data is too big: 300>256-11"}}) {
        SCOPED_TRACE(c.text);
        Bytes out;
        CJyError error = cccRSAEncrypt(c.cert, Pattern(c.plainSize), &out);
        EXPECT_EQ(1, IntCode(error)) << error.AsString();
        EXPECT_EQ(c.text, certtest::RootText(error));
    }
    // A null output pointer is refused as well.
    EXPECT_TRUE(cccRSAEncrypt(Holder().cert, Pattern(1), nullptr).IsError());
}

TEST(RSATest, DecryptionRefusals)
{
    Bytes cipher;
    ASSERT_FALSE(cccRSAEncrypt(Holder().cert, Pattern(32), &cipher).IsError());
    EVP_PKEY* ecKey = X509_get0_pubkey(EcCert());
    struct Case {
        EVP_PKEY* key;
        Bytes cipher;
        const char* text;
    };
    // Only a block of exactly 256 bytes is accepted, whether it is shorter, longer or empty. Key 1
    // is the same size, so the size check passes and the unpadding fails. A null key and an EC key
    // both fail the RSA conversion.
    for (const Case& c : {Case{tlstest::PoolKey(0), Bytes(255, 1), "Source data is of incorrect size: 255 instead of 256"},
                          Case{tlstest::PoolKey(0), Bytes(257, 1), "Source data is of incorrect size: 257 instead of 256"},
                          Case{tlstest::PoolKey(0), Bytes(), "Source data is of incorrect size: 0 instead of 256"},
                          Case{tlstest::PoolKey(1), cipher, "RSA decryption failed"},
                          Case{nullptr, cipher, "Could't convert pkey to RSA object"},
                          Case{ecKey, cipher, "Could't convert pkey to RSA object"}}) {
        SCOPED_TRACE(c.text);
        Bytes out;
        CJyError error = cccRSADecrypt(c.key, c.cipher, &out);
        EXPECT_EQ(1, IntCode(error)) << error.AsString();
        EXPECT_EQ(c.text, certtest::RootText(error));
    }
    EXPECT_TRUE(cccRSADecrypt(tlstest::PoolKey(0), cipher, nullptr).IsError());
}

}  // namespace kw_clnt_cert_rsa_test
