#pragma once
// Authorities and client certificates that really chain, written into a certificate store of the
// test's own, for the TLS channel tests.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certs/CertFixture.h"

namespace tlstest {

// Distinct 2048-bit keys for the whole test program (the second TLS stack refuses shorter
// ones); never freed.
inline EVP_PKEY* PoolKey(int n)
{
    static EVP_PKEY* keys[4] = {certtest::LoadTestKey("pool0"), certtest::LoadTestKey("pool1"),
                                certtest::LoadTestKey("pool2"), certtest::LoadTestKey("pool3")};
    return keys[n & 3];
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A self-signed authority: CN commonName, SN surname, serialNumber serial.
struct Authority {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;

    Authority(const std::string& commonName, const std::string& surname, long serial, int keyNumber,
              const std::string& notAfter = "350101000000Z")
        : cert(X509_new()), key(PoolKey(keyNumber))
    {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_NAME* name = X509_get_subject_name(cert);
        certtest::AddEntry(name, "CN", commonName);
        certtest::AddEntry(name, "SN", surname);
        certtest::AddEntry(name, "serialNumber", std::to_string(serial));
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        ASN1_TIME_set_string(X509_getm_notAfter(cert), notAfter.c_str());
        X509_set_pubkey(cert, key);
        AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_sign(cert, key, EVP_sha256());
    }
    ~Authority() { X509_free(cert); }
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    std::string Pem() const { return certtest::CertPem(cert); }

    // A client certificate of this authority (CN commonName, SN the authority's surname) with
    // the given key.
    // A given name (the client GUID), a subject alternative name and the digest can be chosen.
    std::string Issue(const std::string& commonName, long serial, int keyNumber,
                      const std::string& notAfter = "300101000000Z", const std::string& givenName = "",
                      const std::string& altName = "", const EVP_MD* digest = EVP_sha256()) const
    {
        X509* leaf = X509_new();
        X509_set_version(leaf, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(leaf), serial);
        X509_NAME* name = X509_get_subject_name(leaf);
        certtest::AddEntry(name, "CN", commonName);
        X509_NAME_ENTRY* surname = X509_NAME_get_entry(X509_get_subject_name(cert),
                                                       X509_NAME_get_index_by_NID(X509_get_subject_name(cert),
                                                                                  NID_surname, -1));
        if (surname != nullptr)
            X509_NAME_add_entry(name, surname, -1, 0);
        if (!givenName.empty())
            certtest::AddEntry(name, "GN", givenName);
        X509_set_issuer_name(leaf, X509_get_subject_name(cert));
        X509_gmtime_adj(X509_getm_notBefore(leaf), -3600);
        ASN1_TIME_set_string(X509_getm_notAfter(leaf), notAfter.c_str());
        X509_set_pubkey(leaf, PoolKey(keyNumber));
        AddExtension(leaf, cert, NID_basic_constraints, "critical,CA:FALSE");
        if (!altName.empty())
            AddExtension(leaf, cert, NID_subject_alt_name, altName.c_str());
        X509_sign(leaf, key, digest);
        std::string pem = certtest::CertPem(leaf);
        X509_free(leaf);
        return pem;
    }
};

inline std::string KeyPem(int keyNumber)
{
    return certtest::KeyPem(PoolKey(keyNumber), "");
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tlstest
