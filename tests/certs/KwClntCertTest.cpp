/*
 * Tests the conversion of certificates into the library's records. Certificates are made from
 * CertFields by the fixture helpers, then read through several routes: decoded from an X509,
 * parsed from PEM text, wrapped in the shared C++ records, or read through the error-reporting
 * entry points. Each test frees the plain C records with their ccc_free_* functions. The shared
 * records built from them are checked only after that free, which shows they keep their own copies
 * of what they need.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CertFixture.h"
#include "CertTestUtil.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwClntCert.h"

namespace kw_clnt_cert_test {

using certtest::CertFields;
using certtest::MakeCert;
using certtest::MakeCertPem;
using certtest::RootText;

// The plain record of a certificate made from fields.
std::unique_ptr<_CCC_Cert, void (*)(_CCC_Cert*)> Decode(const CertFields& fields)
{
    // The X509 is freed right after decoding and the record is still read afterwards, so the
    // record must not point into the X509.
    X509* x509 = MakeCert(fields);
    _CCC_Cert* cert = ccc_decode_cert(x509);
    X509_free(x509);
    // The unique_ptr's deleter is ccc_free_cert, so each decoded record is released when the
    // pointer goes out of scope.
    return {cert, ccc_free_cert};
}

int32_t NotAfter(const std::string& text)
{
    CertFields fields;
    fields.notAfter = text;
    // The temporary record is freed at the end of this full expression, after not_after has been
    // copied out.
    return Decode(fields)->not_after;
}

TEST(CertRecordTest, NotAfterIsSecondsSince1970)
{
    // Two-digit years from 50 up read as 19xx, so "500101000000Z" gives a negative count. Times
    // past the 32-bit range clamp to INT32_MAX, as the "491231235959Z" and year-2100 cases show.
    // "380119031406Z" lands one second below the limit. The ten-digit "2101011200Z" has no seconds
    // field.
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"240301000000Z", 1709251200},
        {"240229000000Z", 1709251200 - 86400},
        {"2101011200Z", 1609502400},
        {"500101000000Z", -631152000},
        {"491231235959Z", INT32_MAX},
        {"380119031407Z", INT32_MAX},
        {"380119031406Z", INT32_MAX - 1},
        {"700101000000Z", 0},
        {"20240301000000Z", 1709251200},
        {"20491231235959Z", INT32_MAX},
        {"21000101000000Z", INT32_MAX},
        {"991231235959Z", 946684799},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, NotAfter(c.text)) << c.text;
}

TEST(CertRecordTest, KindFollowsTheCommonNameExactly)
{
    // The match is exact. A trailing space, a change of letter case or an empty name all fall to
    // kind 3.
    const struct {
        const char* commonName;
        int32_t kind;
    } cases[] = {
        {"Tarnwell Systems Built-in Certificate", 1},
        {"Tarnwell Systems Built-in CA", 1},
        {"NexCell Certificate", 2},
        {"NexCell CA", 2},
        {"NexCell CA ", 3},
        {"nexcell ca", 3},
        {"", 3},
    };
    for (const auto& c : cases) {
        CertFields fields;
        fields.commonName = c.commonName;
        EXPECT_EQ(c.kind, Decode(fields)->kind) << '"' << c.commonName << '"';
    }
}

TEST(CertRecordTest, NamesSerialsAndIdentifiersAreRead)
{
    CertFields fields;
    fields.serial = 4242;
    fields.commonName = "Client Ä";
    fields.givenName = "client-guid";
    fields.surname = "server-guid";
    // Numeric fields read only their leading digits: "77x" gives 77 and "12abc" gives 12.
    fields.uniqueId = "77x";
    fields.issuerCommonName = "NexCell CA";
    fields.issuerSurname = "issuer-guid";
    fields.issuerSerial = "12abc";
    auto cert = Decode(fields);
    EXPECT_EQ(4242, cert->serial);
    EXPECT_STREQ("Client Ä", cert->common_name);
    EXPECT_STREQ("client-guid", cert->given_name);
    EXPECT_STREQ("server-guid", cert->surname);
    EXPECT_EQ(77, cert->unique_id);
    EXPECT_STREQ("NexCell CA", cert->issuer_common_name);
    // No issuer given name was set, so the field is null rather than an empty string.
    EXPECT_EQ(nullptr, cert->issuer_given_name);
    EXPECT_STREQ("issuer-guid", cert->issuer_surname);
    EXPECT_EQ(12, cert->issuer_serial);
    // A record decoded from an X509 has no PEM text, since none was supplied.
    EXPECT_EQ(nullptr, cert->pem);

    CertFields bare;
    // Empty names come back as null pointers, and an absent issuer serial or unique id reads as 0.
    bare.commonName.clear();
    bare.issuerCommonName.clear();
    auto plain = Decode(bare);
    EXPECT_EQ(nullptr, plain->common_name);
    EXPECT_EQ(0, plain->issuer_serial);
    EXPECT_EQ(0, plain->unique_id);

    // A serial beyond 32 bits reads as -1 at every width.
    CertFields big;
    // 0x7FFFFFFF is the largest serial that still fits and comes back unchanged.
    big.serial = 0x7FFFFFFFL;
    EXPECT_EQ(INT32_MAX, Decode(big)->serial);
    // CertFields.serial is a long, so the oversized serial is put on the X509 directly from a hex
    // BIGNUM.
    X509* x509 = MakeCert(CertFields());
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    BIGNUM* huge = nullptr;
    BN_hex2bn(&huge, "123456789ABCDEF0123");
    BN_to_ASN1_INTEGER(huge, serial);
    X509_set_serialNumber(x509, serial);
    _CCC_Cert* record = ccc_decode_cert(x509);
    EXPECT_EQ(-1, record->serial);
    ccc_free_cert(record);
    BN_free(huge);
    ASN1_INTEGER_free(serial);
    X509_free(x509);
}

TEST(CertRecordTest, PemOfEveryKindOfCertificateParses)
{
    // Covers both key sizes crossed with both digests, four certificates in all. Each must keep
    // its PEM text verbatim and the fixture's default serial 7.
    for (unsigned bits : {1024u, 2048u}) {
        for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256()}) {
            CertFields fields;
            fields.bits = bits;
            fields.digest = digest;
            std::string pem = MakeCertPem(fields);
            _CCC_Cert* cert = ccc_parse_cert(pem.c_str());
            ASSERT_NE(nullptr, cert) << bits;
            EXPECT_EQ(pem, cert->pem);
            EXPECT_EQ(7, cert->serial);
            ccc_free_cert(cert);
        }
    }
    // Correct armour around a body that is not a certificate still fails, as do empty and null
    // input.
    EXPECT_EQ(nullptr, ccc_parse_cert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(nullptr, ccc_parse_cert(""));
    EXPECT_EQ(nullptr, ccc_parse_cert(nullptr));
    EXPECT_EQ(nullptr, ccc_decode_cert(nullptr));
}

TEST(CertRecordTest, SharedRecordKeepsTheHandleAfterThePlainOneIsFreed)
{
    CertFields fields;
    fields.commonName = "NexCell CA";
    _CCC_Cert* plain = ccc_parse_cert(MakeCertPem(fields).c_str());
    ASSERT_NE(nullptr, plain);
    // The shared record is built before the plain one is freed, so it must hold its own X509
    // handle and strings.
    auto shared = std::make_shared<CCC_Cert>(plain);
    ccc_free_cert(plain);
    ASSERT_NE(nullptr, shared->x509);
    // The handle is still a whole certificate: its name and encoding can be read.
    EXPECT_EQ(2, shared->kind);
    EXPECT_EQ("NexCell CA", shared->common_name);
    unsigned char* der = nullptr;
    EXPECT_GT(i2d_X509(shared->x509, &der), 0);
    OPENSSL_free(der);
    EXPECT_FALSE(shared->pem.empty());
}

TEST(CertRecordTest, AuthorityRecordSharesItsParts)
{
    // The authority is assembled by hand with calloc so its fields start null. Its pairs list is
    // filled through a tail pointer, which keeps the insertion order 3 then 5.
    auto* ca = static_cast<_CCC_CA*>(calloc(1, sizeof(_CCC_CA)));
    CertFields caSpec;
    caSpec.commonName = "NexCell CA";
    ca->cert = ccc_parse_cert(MakeCertPem(caSpec).c_str());
    _CCC_Pair** tail = &ca->pairs;
    for (long serial : {3L, 5L}) {
        auto* pair = static_cast<_CCC_Pair*>(calloc(1, sizeof(_CCC_Pair)));
        CertFields fields;
        fields.serial = serial;
        pair->cert = ccc_parse_cert(MakeCertPem(fields).c_str());
        pair->key = ccc_parse_key(certtest::KeyPem(certtest::Key(1024), "").c_str());
        ASSERT_NE(nullptr, pair->key);
        *tail = pair;
        tail = &pair->next;
    }
    // Building the shared record before ccc_free_ca is what lets its contents be checked
    // afterwards.
    CCC_CA shared(ca);
    ccc_free_ca(ca);
    // Even with no CRL text, a CRL object exists: its text is empty and it finds no serial.
    ASSERT_TRUE(shared.crl);
    EXPECT_EQ("", shared.crl->text);
    EXPECT_FALSE(shared.crl->find(3));
    EXPECT_FALSE(shared.key);
    ASSERT_EQ(2u, shared.pairs.size());
    EXPECT_EQ(3, shared.pairs[0]->cert->serial);
    EXPECT_EQ(5, shared.pairs[1]->cert->serial);
    EXPECT_NE(nullptr, shared.pairs[1]->key->pkey);
    // Copying a CCC_CA shares the certificate and CRL objects rather than duplicating them.
    CCC_CA copy = shared;
    EXPECT_EQ(shared.cert.get(), copy.cert.get());
    EXPECT_EQ(shared.crl.get(), copy.crl.get());

    auto* withList = static_cast<_CCC_CA*>(calloc(1, sizeof(_CCC_CA)));
    withList->cert = ccc_parse_cert(MakeCertPem(caSpec).c_str());
    withList->key = ccc_parse_key(certtest::KeyPem(certtest::Key(1024), "").c_str());
    // CRL text holds one serial per line, and the blank lines among them must not stop 6 from
    // being found.
    withList->crl_text = strdup("\n5\n\n6\n");
    CCC_CA listed(withList);
    ccc_free_certs(withList);
    EXPECT_TRUE(listed.crl->find(6));
    EXPECT_TRUE(listed.key);
}

TEST(CertRecordTest, ParseEntryPointsReportFailures)
{
    std::shared_ptr<CCC_Cert> cert;
    CJyError error = cccParseCert("not a certificate", &cert);
    // A bad certificate yields error code 1 with this root text, and the output pointer stays
    // empty.
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    EXPECT_EQ("Couldn't parse certificate contents", RootText(error));
    EXPECT_FALSE(cert);
    ASSERT_FALSE(cccParseCert(MakeCertPem(CertFields()), &cert).IsError());
    EXPECT_EQ("Client", cert->common_name);

    std::shared_ptr<CCC_Key> key;
    error = cccParseKey("not a key", &key);
    EXPECT_EQ("Couldn't parse private key contents", RootText(error));
    EXPECT_FALSE(key);

    std::shared_ptr<CCC_Pair> pair;
    // A bad key still yields a pair: the certificate is read but the key handle stays null, while
    // the error is returned.
    error = cccParsePair(MakeCertPem(CertFields()), "not a key", &pair);
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    ASSERT_TRUE(pair);
    EXPECT_EQ("Client", pair->cert->common_name);
    EXPECT_EQ(nullptr, pair->key->pkey);
    // When the certificate text is bad, neither handle is filled, even though the key text is
    // valid.
    error = cccParsePair("not a certificate", certtest::KeyPem(certtest::Key(1024), ""), &pair);
    EXPECT_EQ("Couldn't parse certificate contents", RootText(error));
    EXPECT_EQ(nullptr, pair->cert->x509);
    EXPECT_EQ(nullptr, pair->key->pkey);
    EXPECT_FALSE(cccParsePair(MakeCertPem(CertFields()), certtest::KeyPem(certtest::Key(2048), ""), &pair).IsError());
    EXPECT_NE(nullptr, pair->key->pkey);
}

TEST(CertRecordTest, DecodersReadPemWithThePassPhraseGiven)
{
    std::string pem = certtest::KeyPem(certtest::Key(2048), "secret phrase");
    EVP_PKEY* key = nullptr;
    // The pass phrase must match the one the PEM was encrypted with. A wrong one gives code 104
    // and leaves the output null.
    ASSERT_FALSE(cccDecodeKey(pem, &key, "secret phrase").IsError());
    EXPECT_EQ(1, EVP_PKEY_eq(key, certtest::Key(2048)));
    EVP_PKEY_free(key);
    CJyError error = cccDecodeKey(pem, &key, "wrong");
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 104));
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't parse supplied private key"));
    EXPECT_EQ(nullptr, key);

    X509* x509 = nullptr;
    error = cccDecodeCert("garbage", &x509);
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't parse supplied certificate"));
    ASSERT_FALSE(cccDecodeCert(MakeCertPem(CertFields()), &x509).IsError());
    std::shared_ptr<CCC_Cert> cert;
    // A record made from an X509 has an empty PEM. The X509 is freed right after, so the record
    // keeps its own copy.
    ASSERT_FALSE(cccDecodeCert(x509, &cert).IsError());
    X509_free(x509);
    EXPECT_EQ("Client", cert->common_name);
    EXPECT_TRUE(cert->pem.empty());
    // The cast picks the X509 overload, and a null pointer is reported as a decode failure.
    error = cccDecodeCert(static_cast<const X509*>(nullptr), &cert);
    EXPECT_EQ("Couldn't decode certificate contents", RootText(error));
}

TEST(CertRecordTest, SigningRequestGivesItsGivenName)
{
    std::string name;
    // The given name of the request's subject is returned as the result.
    ASSERT_FALSE(cccParseCertReq(certtest::RequestPem("client-guid"), &name).IsError());
    EXPECT_EQ("client-guid", name);

    std::string untouched = "kept";
    // When the request has no given name, the call fails with code 104 and leaves the output
    // string as it was.
    CJyError error = cccParseCertReq(certtest::RequestPem(""), &untouched);
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 104));
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't find givenName in certificate sign request"));
    EXPECT_EQ("kept", untouched);

    error = cccParseCertReq("garbage", &untouched);
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't parse supplied certificate sign request"));
}

}  // namespace kw_clnt_cert_test
