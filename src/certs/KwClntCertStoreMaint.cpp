#include "certs/KwClntCertStoreMaint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"

namespace {

const int kBackupNames = 127;
const char kCertEnding[] = "_cert.pem";
const char kKeyEnding[] = "_key.pem";

// A listing of ccc_scan_dir, freed at the end of its scope.
class Listing {
public:
    Listing(const std::string& dir, bool files, bool dirs) : m_list(ccc_scan_dir(dir.c_str(), files, dirs)) {}
    ~Listing() { ccc_free_lst(m_list); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    char** begin() const { return m_list; }
    bool empty() const { return m_list == nullptr || m_list[0] == nullptr; }

private:
    char** m_list;
};

bool endsWith(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

void deleteLogged(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        cccError("cccPruneCerts", "Couldn't delete %s: %s", path.c_str(), strerror(errno));
}

// Prunes the expired client certificates of one generation directory.
void pruneClients(const std::string& generation)
{
    Listing files(generation, true, false);
    for (char** file = files.begin(); file != nullptr && *file != nullptr; ++file) {
        const std::string path = *file;
        if (!endsWith(path, kCertEnding))
            continue;
        bool expired = false;
        CJyError error = isCertExpired(path, &expired);
        if (error.IsError()) {
            cccError("cccPruneCerts", "%s", error.AsString().c_str());
            continue;
        }
        if (!expired)
            continue;
        cccDebug("cccPruneCerts", 1, "Pruning expired %s", path.c_str());
        deleteLogged(path);
        unlink((path + ".conf").c_str());
        deleteLogged(path.substr(0, path.size() - strlen(kCertEnding)) + kKeyEnding);
    }
}

// Prunes one generation directory: whole when its CA certificate expired, else its clients.
void pruneGeneration(const std::string& generation)
{
    const std::string caCert = generation + "/cacert.pem";
    bool expired = false;
    CJyError error = isCertExpired(caCert, &expired);
    if (error.IsError()) {
        cccError("cccPruneCerts", "%s", error.AsString().c_str());
    } else if (expired) {
        cccDebug("cccPruneCerts", 1, "Pruning expired %s", caCert.c_str());
        error = rmDir(generation);
        if (!error.IsError())
            return;
        cccError("cccPruneCerts", "%s", error.AsString().c_str());
    }
    pruneClients(generation);
}

// Deletes path with everything below it; a path that is not there counts as deleted.
CJyError removeTree(EvDebug& log, const std::string& path)
{
    log.Debug("cccPruneCA", "Pruning %s", path.c_str());
    CJyError error = rmDir(path);
    if (error.IsError() && !FXErrorUtil::IsErrNo(error, ENOENT))
        return error.Push(FXLOC, "Couldn't prune CA directory");
    return CJyError::Success();
}

}  // namespace

CJyError cccCheckCAName(const FXCodeLocation& location, const std::string& name, bool allowEmpty)
{
    if ((allowEmpty || !name.empty()) && name.find('\0') == std::string::npos && cccIsSafeStoreName(name.c_str()))
        return CJyError::Success();
    return FXErrorUtil::ErrorInt(location, 1, "Invalid CA name [%s]", name.c_str());
}

CJyError cccGetStoreConfigDir(std::string* out)
{
    CJyError error = cccGetConfigDir(out);
    if (error.IsError())
        return error.Push(FXLOC);
    if (out->empty())
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find the configuration directory");
    return CJyError::Success();
}

CJyError cccPruneCerts()
{
    return KwGuardEntry("cccPruneCerts", KwEntryError{"cccPruneCerts", false, 1}, [&]() -> CJyError {
        std::string configDir;
        CJyError error = cccGetStoreConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't prune expired certificates");
        Listing authorities(configDir + "/certificates", false, true);
        for (char** authority = authorities.begin(); authority != nullptr && *authority != nullptr; ++authority) {
            Listing generations(*authority, false, true);
            for (char** generation = generations.begin(); generation != nullptr && *generation != nullptr; ++generation)
                pruneGeneration(*generation);
        }
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccApplyTempCerts(const std::string& text)
{
    return KwGuardEntry("cccApplyTempCerts", KwEntryError{"cccApplyTempCerts", false, 1}, [&]() -> CJyError {
        static const std::string beginCert = "-----BEGIN CERTIFICATE-----";
        static const std::string endCert = "-----END CERTIFICATE-----";
        static const std::string beginRsaKey = "-----BEGIN RSA PRIVATE KEY-----";
        static const std::string endRsaKey = "-----END RSA PRIVATE KEY-----";
        static const std::string beginEncryptedKey = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
        static const std::string endEncryptedKey = "-----END ENCRYPTED PRIVATE KEY-----";
        const std::string::size_type npos = std::string::npos;

        std::string::size_type begin1 = text.find(beginCert);
        std::string::size_type end1 = begin1 == npos ? npos : text.find(endCert, begin1);
        if (end1 == npos)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find any certificates in the supplied export string");
        const std::string first = text.substr(begin1, end1 + endCert.size() - begin1);

        std::string::size_type begin2 = text.find(beginCert, end1);
        std::string::size_type end2 = begin2 == npos ? npos : text.find(endCert, begin2);
        if (end2 == npos)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find second certificate in the supplied export string");
        const std::string second = text.substr(begin2, end2 + endCert.size() - begin2);

        std::string::size_type keyBegin = text.find(beginRsaKey);
        if (keyBegin == npos)
            keyBegin = text.find(beginEncryptedKey);
        std::string::size_type keyEnd = npos;
        if (keyBegin != npos) {
            keyEnd = text.find(endRsaKey, keyBegin);
            if (keyEnd == npos)
                keyEnd = text.find(endEncryptedKey, keyBegin);
        }
        if (keyEnd == npos)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find any private keys in the supplied export string");
        std::string::size_type keyStop = text.find('\n', keyEnd);
        const std::string key = text.substr(keyBegin, keyStop == npos ? npos : keyStop - keyBegin);

        std::shared_ptr<CCC_Cert> cert;
        CJyError error = cccParseCert(first, &cert);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't parse certificates in the supplied export string");
        const bool firstIsCA = cert->common_name == cert->issuer_common_name;
        const std::string& caPem = firstIsCA ? first : second;
        const std::string& clientPem = firstIsCA ? second : first;
        error = cccSaveCert(caPem, "");
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't save CA certificate");
        error = cccSaveCert(clientPem, key);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't save client certificate");
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccRmCertDir()
{
    return KwGuardEntry("cccRmCertDir", KwEntryError{"cccRmCertDir", false, 1}, [&]() -> CJyError {
        std::string configDir;
        CJyError error = cccGetStoreConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC, "Can't remove certificate directory");
        const std::string store = configDir + "/certificates";
        int lastErrno = 0;
        for (int n = 1; n <= kBackupNames; ++n) {
            char suffix[24];
            snprintf(suffix, sizeof suffix, ".bak.%d", n);
            if (rename(store.c_str(), (store + suffix).c_str()) == 0)
                return CJyError::Success();
            lastErrno = errno;
        }
        return FXErrorUtil::ErrorErrNo(FXLOC, lastErrno, "Couldn't move directory %s out of the way", store.c_str());
    }, CccEntryLog());
}

CJyError cccPruneCA(const std::string& caName, int serial)
{
    return KwGuardEntry("cccPruneCA", KwEntryError{"cccPruneCA", false, 1}, [&]() -> CJyError {
        // Checked before anything else: an empty name with serial 0 would name the whole store.
        CJyError error = cccCheckCAName(FXLOC, caName, false);
        if (error.IsError())
            return error;
        EvDebug log(nullptr);
        std::string configDir;
        error = cccGetStoreConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't prune CA certificates");
        const std::string authority = configDir + "/certificates/" + caName;
        if (serial != 0) {
            error = removeTree(log, authority + "/" + std::to_string(serial));
            if (error.IsError())
                return error.Push(FXLOC);
            if (!Listing(authority, true, true).empty())
                return CJyError::Success();
        }
        error = removeTree(log, authority);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError::Success();
    }, CccEntryLog());
}
