#pragma once
// A certificate store of the test's own, made at test time with the TLS library: the focused
// instance's configuration directory is a folder of the test, and helpers write its files.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/KwcKeySettings.h"
#include "certs/CertFixture.h"
#include "certs/CertTestUtil.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"

namespace storetest {

using certtest::CertFields;

const char kGuid[] = "0f3a5c1e-guid";

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline ino_t Inode(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Sets the file's modification time to now + offset seconds.
inline void Age(const std::string& path, long offset)
{
    // Relative to the store's clock, which a test may hold still.
    struct timeval times[2] = {};
    times[0].tv_sec = KwClntCertStoreSeam::now(nullptr) + offset;
    times[1] = times[0];
    utimes(path.c_str(), times);
}

inline std::string KeyPem()
{
    return certtest::KeyPem(certtest::Key(1024), "");
}

// In a forked child: makes the process one without administrator rights, which takes its
// certificates from the local service. What the test's private folder holds is read while the
// child still may: the kept configuration directory and the built-in set. False when the rights
// cannot be dropped here.
inline bool DropAdministratorRights()
{
    std::string dir;
    cccGetConfigDir(&dir);
    ccc_free_certs(ccc_load_certs(nullptr, 0));
    if (setresuid(65534, 65534, 0) != 0)
        return false;
    unsetenv("ORVANTA_USER");
    return true;
}

// A client certificate of the authority G (serial 17) with the given serial.
inline CertFields Client(long serial, const std::string& commonName = "Client")
{
    CertFields fields;
    fields.serial = serial;
    fields.commonName = commonName;
    fields.surname = kGuid;
    fields.issuerCommonName = "Authority";
    fields.issuerSurname = kGuid;
    fields.issuerSerial = "17";
    return fields;
}

inline CCC_CA EmptyAuthority()
{
    _CCC_Cert cert{};
    _CCC_CA ca{};
    ca.cert = &cert;
    return CCC_CA(&ca);
}

// An authority G outliving its clients (2035 against 2030).
inline CertFields Authority(long serial)
{
    CertFields fields;
    fields.notAfter = "350101000000Z";
    fields.serial = serial;
    fields.commonName = "Authority";
    fields.surname = kGuid;
    fields.selfIssued = true;
    return fields;
}

// A store of the test's own: the focused instance's configuration directory is <folder>/cfg.
class StoreTest : public certtest::FocusedRegistryTest {
protected:
    void SetUp() override
    {
        FocusedRegistryTest::SetUp();
        configDir = folder / "cfg";
        store = configDir + "/certificates";
        setValue("Base", "sConfigDir", configDir.c_str());
        KwcKeySettings::resetForTest();
        KwClntCertStoreTest::resetConfigDir();
        cccClearCertCache();
    }
    void TearDown() override
    {
        KwClntCertStoreSeam::now = time;
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        KwcKeySettings::resetForTest();
        FocusedRegistryTest::TearDown();
    }

    // Writes a file of the store, making its directories.
    void Put(const std::string& relative, const std::string& text)
    {
        std::string path = store + "/" + relative;
        ASSERT_FALSE(mkdir1(path.substr(0, path.rfind('/'))).IsError());
        WriteText(path, text);
    }
    // An authority directory <first>/<second> with its CA certificate.
    void PutAuthority(const std::string& dir, const CertFields& fields)
    {
        Put(dir + "/cacert.pem", certtest::MakeCertPem(fields));
    }
    void PutPair(const std::string& dir, const CertFields& fields, bool withKey = true)
    {
        std::string stem = dir + "/" + std::to_string(fields.serial);
        Put(stem + "_cert.pem", certtest::MakeCertPem(fields));
        if (withKey)
            Put(stem + "_key.pem", KeyPem());
    }
    // The store's stamp, made old enough for the cache to record it.
    void SettleStamp()
    {
        ccc_update_certs_timestamp(configDir.c_str());
        Age(store + "/timestamp", -60);
    }

    std::string configDir;
    std::string store;
};

}  // namespace storetest
