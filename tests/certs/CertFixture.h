#pragma once
// Certificates, keys and signing requests made at test time with the TLS library.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace certtest {

// Reads one of the RSA keys the build made for the tests (KW_TEST_KEY_DIR): generating keys in
// every test program costs a minute and more under the 32-bit emulator. Never freed.
inline EVP_PKEY* LoadTestKey(const std::string& name)
{
    const std::string path = std::string(KW_TEST_KEY_DIR) + "/" + name + ".pem";
    FILE* file = fopen(path.c_str(), "r");
    EVP_PKEY* key = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    if (key == nullptr) {
        fprintf(stderr, "Can't read the test key %s\n", path.c_str());
        abort();
    }
    return key;
}

// One RSA key per size for the whole test program.
inline EVP_PKEY* Key(unsigned bits)
{
    static EVP_PKEY* key1024 = LoadTestKey("rsa1024");
    static EVP_PKEY* key2048 = LoadTestKey("rsa2048");
    return bits == 1024 ? key1024 : key2048;
}

struct CertFields {
    long serial = 7;
    // Subject attributes; an empty text leaves the attribute out.
    std::string commonName = "Client";
    std::string givenName;
    std::string surname;
    std::string uniqueId;
    std::string issuerCommonName = "Issuer";
    std::string issuerSurname;
    std::string issuerSerial;
    // notAfter as its encoded text; a 13/11-character text is a UTCTime, 15 a GeneralizedTime.
    std::string notAfter = "300101000000Z";
    // notBefore, in seconds from now.
    long notBeforeOffset = 0;
    // The issuer name is the subject name (the issuer fields above are not used).
    bool selfIssued = false;
    unsigned bits = 1024;
    const EVP_MD* digest = EVP_sha256();
};

inline void AddEntry(X509_NAME* name, const char* field, const std::string& value)
{
    if (!value.empty())
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
}

// A signed certificate; the caller frees it.
inline X509* MakeCert(const CertFields& fields)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), fields.serial);
    X509_NAME* subject = X509_get_subject_name(cert);
    AddEntry(subject, "CN", fields.commonName);
    AddEntry(subject, "GN", fields.givenName);
    AddEntry(subject, "SN", fields.surname);
    AddEntry(subject, "x500UniqueIdentifier", fields.uniqueId);
    if (fields.selfIssued) {
        X509_set_issuer_name(cert, subject);
    } else {
        X509_NAME* issuer = X509_get_issuer_name(cert);
        AddEntry(issuer, "CN", fields.issuerCommonName);
        AddEntry(issuer, "SN", fields.issuerSurname);
        AddEntry(issuer, "serialNumber", fields.issuerSerial);
    }
    X509_gmtime_adj(X509_getm_notBefore(cert), fields.notBeforeOffset);
    ASN1_TIME* notAfter = X509_getm_notAfter(cert);
    ASN1_STRING_set(notAfter, fields.notAfter.data(), static_cast<int>(fields.notAfter.size()));
    notAfter->type = fields.notAfter.size() == 15 ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
    X509_set_pubkey(cert, Key(fields.bits));
    X509_sign(cert, Key(fields.bits), fields.digest);
    return cert;
}

// What write puts into a memory sink, as text.
template <typename Write>
std::string Written(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

inline std::string CertPem(X509* cert)
{
    return Written([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

inline std::string MakeCertPem(const CertFields& fields)
{
    X509* cert = MakeCert(fields);
    std::string pem = CertPem(cert);
    X509_free(cert);
    return pem;
}

// The key as PKCS#8 PEM: unprotected for an empty pass phrase, else under the PBE algorithm
// pbeNid (PBES1, such as NID_pbeWithMD5AndDES_CBC) or, for NID_undef, PBES2 with cipher.
inline std::string KeyPem(EVP_PKEY* key, const std::string& passPhrase, int pbeNid = NID_undef,
                          const EVP_CIPHER* cipher = EVP_aes_256_cbc())
{
    char* phrase = const_cast<char*>(passPhrase.c_str());
    int length = static_cast<int>(passPhrase.size());
    return Written([&](BIO* bio) {
        if (passPhrase.empty())
            PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        else if (pbeNid != NID_undef)
            PEM_write_bio_PKCS8PrivateKey_nid(bio, key, pbeNid, phrase, length, nullptr, nullptr);
        else
            PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, phrase, length, nullptr, nullptr);
    });
}

// A signing request with the given subject givenName (none when empty).
inline std::string RequestPem(const std::string& givenName)
{
    X509_REQ* request = X509_REQ_new();
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    AddEntry(subject, "CN", "Requester");
    AddEntry(subject, "GN", givenName);
    X509_REQ_set_pubkey(request, Key(1024));
    X509_REQ_sign(request, Key(1024), EVP_sha256());
    std::string pem = Written([request](BIO* bio) { PEM_write_bio_X509_REQ(bio, request); });
    X509_REQ_free(request);
    return pem;
}

}  // namespace certtest
