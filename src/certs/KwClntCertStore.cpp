/*
 * Keeps a process-wide cache of certificate authorities, each with its CA certificate, key,
 * revocation list and certificate/key pairs, filled either from the configuration directory or
 * from the local service and guarded by one read-write lock. Every public reader calls
 * refreshCache first: it loads the instance settings, compares the store's change stamp with the
 * one recorded, and only on a difference clears the cache under the write lock, loads SPP2 and
 * fills it again. Readers then take the read lock and copy or query entries. Writers of
 * certificates and revocation lists replace files through a numbered temporary and bump the change
 * stamp, so the next refresh reloads. cccInitCache must run before anything is cached; while the
 * cache is absent, refreshes succeed without loading and readers find nothing.
 */
#include "certs/KwClntCertStore.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "base/KwMakeDirectories.h"
#include "base/KwMonitor.h"
#include "base/KwRW.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/KwEntryGuard.h"
#include "certs/KwClntCertCRLX509.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore_C.h"
#include "base/KwSafeFlags.h"

// fillFromService calls the local service only through this pointer, so tests can replace the
// exchange; it starts as cccSendToKWD.
CJyError (*KwClntCertStoreTest::sendToKWD)(const std::map<std::string, std::string>&,
                                           std::map<std::string, std::string>*) = cccSendToKWD;

namespace {

// Temporary names are tried as path.1, path.2 and so on, up to path.1000.
const int kMaxTempNumber = 1000;
// A failed rename is retried after a sleep until 30 seconds of now32 have passed since the first
// try.
const int kRenameSeconds = 30;
// A change stamp is recorded only when it is more than 3 seconds old. With stamp 1000, now 1002
// gives 1000 < 999, false, so nothing is recorded and the next refresh reloads; now 1004 gives
// 1000 < 1001, so 1000 is recorded.
const int kStampSettleSeconds = 3;

// Null until cccInitCache and again after cccFreeCache; every read or change of it holds
// cacheLock.
std::vector<CCC_CA>* cache = nullptr;
// Made on first use and never destroyed, so that the set-up at load and the teardown at unload
// find it whatever the order of the static objects.
KwRW& cacheLock()
{
    static KwRW* rw = new KwRW();
    return *rw;
}
// The store change stamp the last refresh saw; 0 forces the next refresh.
std::atomic<int32_t> cache_time{0};

KwSafeFlags& refreshCount()
{
    // Shared by every thread; refreshCache reads the depth a RefreshNesting gets from it to tell a
    // nested refresh from the outer one.
    static KwSafeFlags* refresh_recurse_cnt = new KwSafeFlags();
    return *refresh_recurse_cnt;
}

// Holds a read lock of the cache for a scope.
class CacheReadLock {
public:
    // The KwRW methods take the lock object as their argument, so the same instance is passed to
    // itself.
    CacheReadLock() { cacheLock().readLock(&cacheLock()); }
    ~CacheReadLock() { cacheLock().readUnlock(&cacheLock()); }
    CacheReadLock(const CacheReadLock&) = delete;
    CacheReadLock& operator=(const CacheReadLock&) = delete;
};

// Counts one refresh of the holder of the write lock for a scope.
class RefreshNesting {
public:
    // depth keeps the value add(1) returns; the destructor takes the count back down on every
    // return path of refreshCache.
    RefreshNesting() : depth(refreshCount().add(1)) {}
    ~RefreshNesting() { refreshCount().add(-1); }
    RefreshNesting(const RefreshNesting&) = delete;
    RefreshNesting& operator=(const RefreshNesting&) = delete;

    const int depth;
};

int32_t now32()
{
    // Every expiry test and change-stamp comparison in this file uses this 32-bit value of the
    // seam's clock.
    return static_cast<int32_t>(KwClntCertStoreSeam::now(nullptr));
}

KwCriticalSection& configDirLock()
{
    // Never destroyed, like the cache lock, and it guards only the cached configuration directory.
    static KwCriticalSection* section = new KwCriticalSection();
    return *section;
}

std::string& cachedConfigDir()
{
    // Empty until the first successful lookup; cleared only by resetConfigDir.
    static std::string* cached_config_dir = new std::string();
    return *cached_config_dir;
}

// An authority with an empty revocation list, an empty CA certificate, no key and no pairs.
CCC_CA emptyAuthority()
{
    // importExportFile and readAnswer start from this value and then fill in its certificate, key
    // and pairs.
    _CCC_Cert cert{};
    _CCC_CA ca{};
    ca.cert = &cert;
    return CCC_CA(&ca);
}

// Integer-family 1 for a CA name that is no single directory name.
CJyError checkStoreName(const FXCodeLocation& location, const std::string& name)
{
    // A NUL inside the name would shorten the C text that cccIsSafeStoreName sees, so such a name
    // is refused before that check.
    if (name.find('\0') == std::string::npos && cccIsSafeStoreName(name.c_str()))
        return CJyError::Success();
    return FXErrorUtil::ErrorInt(location, 1, "Invalid CA name \"%s\": it can't be a directory name in the store",
                                 name.c_str());
}

std::string directoryOf(const std::string& path)
{
    // "a/b/c.pem" gives "a/b"; a path without a slash gives the empty text.
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Creates the temporary file for path with the first free number; its name into *tempPath.
CJyError createTempFile(const std::string& path, bool privateFile, auto_handle& handle, std::string* tempPath)
{
    CJyError error;
    // Private files are created with O_EXCL, O_NOFOLLOW and mode 0600; the others go through
    // KWCreateFile with CREATE_NEW, so an existing name is never reused.
    for (int n = 1; n <= kMaxTempNumber; ++n) {
        *tempPath = path + "." + std::to_string(n);
        if (privateFile) {
            int fd = open(tempPath->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                handle.reset(fd);
                return CJyError::Success();
            }
            error = FXErrorUtil::ErrorErrNo(FXLOC, errno);
        } else {
            error = FXFile::KWCreateFile(handle, *tempPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_NEW, 0, nullptr);
            if (!error.IsError())
                return error;
        }
        // Only error 80 lets the loop go on to the next number; any other failure returns at once.
        // When all 1000 numbers fail with 80, the last error is returned.
        if (!FXErrorUtil::IsWin32(error, 80))
            return error.Push(FXLOC);
    }
    return error.Push(FXLOC);
}

// Moves the authority's pair into the merged list unless a pair with its serial is there; the
// list stays ascending.
void mergePair(std::vector<std::shared_ptr<CCC_Pair>>& pairs, const std::shared_ptr<CCC_Pair>& pair)
{
    // The list must already be ascending by serial. With serials 2, 5, 9, a new 7 is inserted
    // before 9, while a new 5 stops at the existing 5 and is dropped.
    auto at = pairs.begin();
    while (at != pairs.end() && (*at)->cert->serial < pair->cert->serial)
        ++at;
    if (at != pairs.end() && (*at)->cert->serial == pair->cert->serial)
        return;
    pairs.insert(at, pair);
}

// Imports "<store>/export.txt" into the cache and saves its certificates (write lock held).
void importExportFile(const std::string& storeDir)
{
    CCC_CA imported = emptyAuthority();
    CJyError error = cccImportCerts(storeDir + "/export.txt", &imported);
    if (error.IsError()) {
        cccError("cccRefreshCache", "%s", error.AsString().c_str());
        return;
    }
    // Only the CA certificate, saved with no key, and the first pair reach disk. The export file
    // is deleted only when both saves succeed, so an export without pairs stays in place and is
    // read again at the next refresh.
    CJyError result = cccSaveCert(imported.cert->pem, "");
    bool saved = !result.IsError() && !imported.pairs.empty();
    if (!result.IsError() && !imported.pairs.empty()) {
        result = cccSaveCert(imported.pairs[0]->cert->pem, imported.pairs[0]->key->pem);
        saved = !result.IsError();
    }
    if (saved) {
        cccDebug("cccRefreshCache", 3, "Successfully copied imported certificates to their permanent location");
        unlink((storeDir + "/export.txt").c_str());
    } else {
        cccError("cccRefreshCache", "Couldn't copy imported certificates to their permanent location: %s",
                 result.AsString().c_str());
    }
    // An authority already cached with the same kind, serial and surname receives the imported
    // pairs, merged by serial; otherwise the imported authority is appended as a whole.
    for (CCC_CA& ca : *cache) {
        if (ca.cert->kind == imported.cert->kind && ca.cert->serial == imported.cert->serial &&
            ca.cert->surname == imported.cert->surname) {
            for (const std::shared_ptr<CCC_Pair>& pair : imported.pairs)
                mergePair(ca.pairs, pair);
            return;
        }
    }
    cache->push_back(imported);
}

// Drops the ordinary client certificates of this management server that belong to no client of
// the instance (write lock held).
void filterClients()
{
    KWPlatformInfo info;
    std::string serverGuid;
    // Without this server's GUID nothing is filtered.
    if (!info.findVarIzuzodGUID(serverGuid) || serverGuid.empty())
        return;
    std::list<std::string> clients;
    info.getClientList(clients);
    std::vector<std::string> guids;
    for (const std::string& client : clients) {
        std::string guid;
        if (info.getClientGUID(client.c_str(), guid))
            guids.push_back(guid);
    }
    for (CCC_CA& ca : *cache) {
        std::vector<std::shared_ptr<CCC_Pair>> kept;
        for (const std::shared_ptr<CCC_Pair>& pair : ca.pairs) {
            const CCC_Cert& cert = *pair->cert;
            // Only kind-3 certificates whose surname is this server's GUID are candidates. The
            // inner loop keeps foreign true only when the given name differs from every client
            // GUID: with GUIDs {A, B}, a given name of B is kept and C is dropped.
            bool foreign = cert.kind == 3 && cert.surname == serverGuid;
            for (const std::string& guid : guids)
                foreign = foreign && cert.given_name != guid;
            if (!foreign)
                kept.push_back(pair);
        }
        ca.pairs.swap(kept);
    }
}

// Appends the loader's authorities whose CA certificate has one of the kinds (bit k set for
// kind k) and frees the list (write lock held).
void appendLoaded(_CCC_CA* list, unsigned kinds)
{
    for (_CCC_CA* ca = list; ca != nullptr; ca = ca->next)
        if (ca->cert->kind >= 0 && ca->cert->kind < 32 && (kinds & (1u << ca->cert->kind)) != 0)
            cache->push_back(CCC_CA(ca));
    // The whole list is freed after the loop, whether or not any entry was kept.
    ccc_free_certs(list);
}

void fillFromDisk(const std::string& configDir)
{
    // The order matters: revocation lists are applied to the authorities just loaded, an imported
    // export is merged next, and the client filter runs last so it also sees the imported pairs.
    appendLoaded(ccc_load_certs(configDir.c_str(), 0), (1u << 1) | (1u << 3));
    if (isNSCCMode())
        cccReconcileCerts(configDir);
    std::string storeDir = configDir + "/certificates";
    if (FXFile::DoesFileExist(storeDir + "/export.txt"))
        importExportFile(storeDir);
    filterClients();
}

const std::string* entry(const std::map<std::string, std::string>& answer, const std::string& key)
{
    auto found = answer.find(key);
    return found == answer.end() ? nullptr : &found->second;
}

// Reads the answer of the local service into the cache (write lock held).
void readAnswer(const std::map<std::string, std::string>& answer)
{
    // Authorities are numbered ca0, ca1 and so on, and the first missing caN_cacert ends the scan,
    // so with ca0, ca1 and ca3 present, ca3 is never read. An unparsable CA certificate skips only
    // that authority.
    for (int n = 0;; ++n) {
        const std::string prefix = "ca" + std::to_string(n);
        const std::string* caCert = entry(answer, prefix + "_cacert");
        if (caCert == nullptr)
            break;
        CCC_CA ca = emptyAuthority();
        CJyError error = cccParseCert(*caCert, &ca.cert);
        if (error.IsError()) {
            cccError("fetchCertsFromKWD", "Can't parse %s: %s", (prefix + "_cacert").c_str(),
                     error.AsString().c_str());
            continue;
        }
        if (const std::string* caKey = entry(answer, prefix + "_cakey")) {
            std::shared_ptr<CCC_Key> key;
            // A CA key that fails to parse is ignored without a log, and the authority is kept
            // without a key.
            if (!cccParseKey(*caKey, &key).IsError())
                ca.key = key;
        }
        // Pairs end at the first missing caN_certM; a certificate without its caN_keyM, or a pair
        // that fails to parse, is logged and skipped.
        for (int m = 0;; ++m) {
            const std::string* cert = entry(answer, prefix + "_cert" + std::to_string(m));
            if (cert == nullptr)
                break;
            const std::string keyName = prefix + "_key" + std::to_string(m);
            const std::string* key = entry(answer, keyName);
            if (key == nullptr) {
                cccError("fetchCertsFromKWD", "No %s found", keyName.c_str());
                continue;
            }
            std::shared_ptr<CCC_Pair> pair;
            error = cccParsePair(*cert, *key, &pair);
            if (error.IsError())
                cccError("fetchCertsFromKWD", "Can't parse %s: %s", keyName.c_str(), error.AsString().c_str());
            else
                ca.pairs.push_back(pair);
        }
        cache->push_back(ca);
    }
}

// Fills the cache from the local service (write lock held).
CJyError fillFromService()
{
    // The link authenticates with the built-in authorities; its own load arrives here nested.
    KwWriteLock second(&cacheLock());
    // The built-in authorities are present during the exchange; on success the clear below
    // replaces them with exactly what the service sent, and on failure they remain as the cache's
    // content.
    appendLoaded(ccc_load_certs(nullptr, 0), 1u << 1);
    cccDebug("fetchCertsFromKWD", 3, "Requesting certs and keys from KWD");
    std::map<std::string, std::string> request{{"get_certs", "1"}};
    std::map<std::string, std::string> answer;
    CJyError error = KwClntCertStoreTest::sendToKWD(request, &answer);
    if (error.IsError()) {
        error.Push(FXLOC, "Couldn't pull certificates and keys from KWD");
        // The nested guard is reset before the error goes back; the caller's outer write lock is
        // still held.
        second.reset(nullptr);
        return error.Push(FXLOC, "Couldn't fetch keys/certificates from KWD");
    }
    cache->clear();
    readAnswer(answer);
    cccDebug("fetchCertsFromKWD", 3, "Got %d CAs from KWD", static_cast<int>(cache->size()));
    return CJyError::Success();
}

bool askService()
{
    // Processes with real or effective user 0 read the disk, as do those whose ORVANTA_USER is
    // set, non-empty and not "root". Any other process asks the service unless the session's
    // anti-chatter flag is on; for example user 1000 with ORVANTA_USER unset and the flag off asks
    // the service.
    if (cccHaveAdminRights())
        return false;
    const char* user = getenv("ORVANTA_USER");
    if (user != nullptr && *user != '\0' && strcmp(user, "root") != 0)
        return false;
    KWPI_Session session(0, 0);
    return !session.IsAntiChatterFlagOn();
}

// The authority's pairs that are usable now for the client.
void dropUnusablePairs(CCC_CA& copy, const char* clientName, int32_t now)
{
    // Pairs with not_after at or before now are always dropped, so now 1000 with not_after 1000 is
    // dropped. For a kind-3 authority and a non-empty client name, a pair stays only when its
    // common or given name equals the name, ignoring case.
    bool byName = copy.cert->kind == 3 && clientName != nullptr && *clientName != '\0';
    std::vector<std::shared_ptr<CCC_Pair>> kept;
    for (const std::shared_ptr<CCC_Pair>& pair : copy.pairs) {
        const CCC_Cert& cert = *pair->cert;
        if (cert.not_after <= now)
            continue;
        if (byName && strcasecmp(cert.common_name.c_str(), clientName) != 0 &&
            strcasecmp(cert.given_name.c_str(), clientName) != 0)
            continue;
        kept.push_back(pair);
    }
    copy.pairs.swap(kept);
}

CJyError getCRLFileName(const std::string& caName, std::string* path)
{
    std::string configDir;
    CJyError error = cccGetConfigDir(&configDir);
    if (error.IsError())
        return error.Push(FXLOC);
    *path = configDir + "/certificates/" + caName + "/crl.txt";
    return CJyError::Success();
}

// Refreshes the cache, then hands visit the first cached authority with the CA name (NULL when
// none has it) under the read lock. A failed refresh gets the caller's location pushed.
template <typename Visit>
CJyError withFirstAuthority(const FXCodeLocation& location, const std::string& caName, Visit visit)
{
    // The found pointer is valid only while the read lock is held, so visit must not keep it;
    // visit also runs when no authority has the name.
    CJyError error = refreshCache();
    if (error.IsError())
        return error.Push(location);
    CacheReadLock guard;
    const CCC_CA* found = nullptr;
    for (size_t i = 0; cache != nullptr && i < cache->size() && found == nullptr; ++i)
        if ((*cache)[i].cert->surname == caName)
            found = &(*cache)[i];
    visit(found);
    return CJyError::Success();
}

}  // namespace

void cccInitCache()
{
    KwWriteLock guard(&cacheLock());
    // Calling this again keeps the existing cache.
    if (cache == nullptr)
        cache = new std::vector<CCC_CA>();
}

void cccFreeCache()
{
    KwWriteLock guard(&cacheLock());
    // Afterwards refreshCache returns success without loading anything, and readers see no
    // authorities until cccInitCache runs again.
    delete cache;
    cache = nullptr;
}

CJyError cccClearCertCache()
{
    return KwGuardEntry("cccClearCertCache", KwEntryError{"cccClearCertCache", false, 1}, [&]() -> CJyError {
        KwWriteLock guard(&cacheLock());
        // Zero makes the next refresh reload even when the store's change stamp has not moved.
        cache_time = 0;
        if (cache != nullptr)
            cache->clear();
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccGetConfigDir(std::string* out)
{
    KwCriticalSectionGuard guard(configDirLock());
    std::string& cached = cachedConfigDir();
    const char* focus = KWPI_Focus::getFocus();
    // The settings are read only while nothing is cached and an instance focus is set: sConfigDir
    // first, dBASEHOME second. Without a focus the result is the empty text with success, and a
    // directory once found is kept for the process until resetConfigDir.
    if (cached.empty() && focus != nullptr && *focus != '\0') {
        KWPlatformInfo info;
        info.getString("Base", "sConfigDir", &cached);
        if (cached.empty())
            info.getString("Base", "dBASEHOME", &cached);
        if (cached.empty())
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't get name of Config directory from registry");
    }
    *out = cached;
    return CJyError::Success();
}

CJyError cccGetCertFileName(const CCC_Cert& cert, std::string* certPath, std::string* keyPath)
{
    return KwGuardEntry("cccGetCertFileName", KwEntryError{"cccGetCertFileName", false, 1}, [&]() -> CJyError {
        // The configuration directory is looked up before the kind check, so a missing directory
        // is reported even for a built-in certificate.
        const std::string serial = std::to_string(cert.serial);
        const std::string issuerSerial = std::to_string(cert.issuer_serial);
        std::string configDir;
        CJyError error = cccGetConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC);
        const std::string base = configDir + "/certificates";
        if (cert.kind == 1)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Can't store built-in certificate on disk");
        // These two names are store-wide files outside any CA directory; for the CA certificate
        // *keyPath is left untouched.
        if (cert.surname.empty() && cert.common_name == "NexCell CA") {
            *certPath = base + "/cacert.pem";
            return CJyError::Success();
        }
        if (cert.surname.empty() && cert.common_name == "NexCell Certificate") {
            *certPath = base + "/nexcell_cert.pem";
            if (keyPath != nullptr)
                *keyPath = base + "/nexcell_key.pem";
            return CJyError::Success();
        }
        error = checkStoreName(FXLOC, cert.surname);
        if (error.IsError())
            return error;
        // A certificate whose common name equals its issuer's is the authority's own, stored under
        // its own serial. Any other goes under its issuer's serial: surname "acme", serial 7 and
        // issuer serial 3 give certificates/acme/3/7_cert.pem and 7_key.pem.
        if (cert.common_name == cert.issuer_common_name) {
            *certPath = base + "/" + cert.surname + "/" + serial + "/cacert.pem";
            if (keyPath != nullptr)
                *keyPath = base + "/" + cert.surname + "/" + serial + "/cakey.pem";
            return CJyError::Success();
        }
        *certPath = base + "/" + cert.surname + "/" + issuerSerial + "/" + serial + "_cert.pem";
        if (keyPath != nullptr)
            *keyPath = base + "/" + cert.surname + "/" + issuerSerial + "/" + serial + "_key.pem";
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccSaveCert(const std::string& certPem, const std::string& keyPem)
{
    return KwGuardEntry("cccSaveCert", KwEntryError{"cccSaveCert", false, 1}, [&]() -> CJyError {
        std::shared_ptr<CCC_Cert> cert;
        CJyError error = cccParseCert(certPem, &cert);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't parse supplied certificate");
        std::string certPath;
        std::string keyPath;
        error = cccGetCertFileName(*cert, &certPath, &keyPath);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't save certificate/key");
        // Every branch puts the key file in the same directory as the certificate, so one
        // directory creation serves both.
        error = mkdir1(directoryOf(certPath));
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't save certificates");
        bool changed = false;
        std::string current;
        // A file is rewritten only when its text differs from what is on disk or the current file
        // cannot be read, and an empty certificate or key text leaves its file alone.
        if (!certPath.empty() && !certPem.empty() &&
            !(!loadFile(certPath, &current).IsError() && current == certPem)) {
            error = cccWriteFile(certPath, certPem);
            if (error.IsError())
                return error.Push(FXLOC);
            changed = true;
        }
        current.clear();
        if (!keyPath.empty() && !keyPem.empty() && !(!loadFile(keyPath, &current).IsError() && current == keyPem)) {
            error = cccWriteFile(keyPath, keyPem, true);
            if (error.IsError())
                return error.Push(FXLOC);
            // The temporary was made 0600 already; a failure here changes nothing of the save.
            chmod(keyPath.c_str(), 0600);
            changed = true;
        }
        // The change stamp is bumped only when a file was written, so saving identical content
        // does not force the other processes to reload.
        if (changed) {
            std::string configDir;
            error = cccGetConfigDir(&configDir);
            if (error.IsError())
                return error.Push(FXLOC);
            ccc_update_certs_timestamp(configDir.c_str());
        }
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccWriteFile(const std::string& path, const std::string& content, bool privateFile)
{
    auto_handle handle;
    std::string tempPath;
    // The content goes to a numbered temporary that is then renamed over path, so a reader sees
    // the old or the new file whole.
    CJyError error = createTempFile(path, privateFile, handle, &tempPath);
    if (error.IsError())
        return error.Push(FXLOC);
    size_t done = 0;
    while (done < content.size()) {
        size_t written = 0;
        // A short write advances done and the loop writes the rest; the first write error stops
        // the loop.
        error = FXFile::KWWriteFile(handle, content.data() + done, content.size() - done, &written, nullptr);
        if (error.IsError()) {
            error.Push(FXLOC, "Failed to write content into file (%s)", tempPath.c_str());
            break;
        }
        done += written;
    }
    if (!error.IsError()) {
        // The temporary's handle is closed before the rename.
        handle.reset();
        const int32_t start = now32();
        do {
            error = FXFile::KWMoveFileEx(tempPath, path, MOVEFILE_REPLACE_EXISTING);
            if (!error.IsError())
                return error;
            JYSLEEP_InTeRnAl(1, __FILE__, __LINE__);
        } while (now32() < start + kRenameSeconds);
        error.Push(FXLOC, "Couldn't rename the temporary CRL file (%s)", tempPath.c_str());
    }
    // On every failure path the temporary is closed and removed, and path keeps its old content.
    handle.reset();
    unlink(tempPath.c_str());
    return error.Push(FXLOC);
}

CJyError mkdir1(const std::string& path)
{
    return kwMakeDirectories(path);
}

CJyError rmDir(const std::string& path)
{
    // The (1, 0) scan gives the entries removed as files and the (0, 1) scan the subdirectories
    // removed recursively; rmdir runs only after both are emptied. The first failure returns at
    // once, leaving the rest in place.
    char** files = ccc_scan_dir(path.c_str(), 1, 0);
    for (char** file = files; file != nullptr && *file != nullptr; ++file) {
        if (unlink(*file) != 0) {
            CJyError error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't unlink %s", *file);
            ccc_free_lst(files);
            return error;
        }
    }
    ccc_free_lst(files);
    char** dirs = ccc_scan_dir(path.c_str(), 0, 1);
    for (char** dir = dirs; dir != nullptr && *dir != nullptr; ++dir) {
        CJyError error = rmDir(*dir);
        if (error.IsError()) {
            ccc_free_lst(dirs);
            return error.Push(FXLOC);
        }
    }
    ccc_free_lst(dirs);
    if (rmdir(path.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't rmdir %s", path.c_str());
    return CJyError::Success();
}

CJyError loadFile(const std::string& path, std::string* out)
{
    auto_fileptr file;
    CJyError error = FXFile::kwfopen(file, path, "rb");
    if (error.IsError() || file.get() == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for reading", path.c_str());
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for reading", path.c_str());
    off_t length = ftello(file.get());
    // An empty file, or one that cannot be sought back to its start, leaves *out as it was and
    // still returns success.
    if (length > 0 && fseeko(file.get(), 0, SEEK_SET) == 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
        size_t got = fread(buffer.data(), 1, static_cast<size_t>(length), file.get());
        buffer[got] = '\0';
        // The text ends at the first NUL byte: a file holding "ab", NUL, "cd" gives "ab".
        out->assign(buffer.data());
    }
    return CJyError::Success();
}

CJyError isCertExpired(const std::string& path, bool* expired)
{
    const int32_t now = now32();
    std::string pem;
    X509* x509 = nullptr;
    CJyError error = loadFile(path, &pem);
    if (!error.IsError())
        error = cccDecodeCert(pem, &x509);
    if (error.IsError())
        return error.Push(FXCodeLocation(__FILE__, "loadCert", __LINE__)).Push(FXLOC);
    _CCC_Cert* cert = ccc_decode_cert(x509);
    *expired = cert != nullptr && cert->not_after <= now;
    ccc_free_cert(cert);
    cccX509_decref(x509);
    return CJyError::Success();
}

CJyError cccImportCerts(const std::string& path, CCC_CA* out)
{
    return KwGuardEntry("cccImportCerts", KwEntryError{"cccImportCerts", false, 1}, [&]() -> CJyError {
        char buffer[512];
        // When the import returns null, the buffer holds the reason, which becomes the error text.
        _CCC_CA* imported = ccc_import_certs(path.c_str(), buffer, sizeof buffer);
        if (imported == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", buffer);
        *out = CCC_CA(imported);
        ccc_free_certs(imported);
        return CJyError::Success();
    }, CccEntryLog());
}

bool cccHaveAdminRights()
{
    return KwGuardEntry("cccHaveAdminRights", false, [&]() -> bool {
        // True when either the real or the effective user is 0; a failing guard gives false.
        return getuid() == 0 || geteuid() == 0;
    }, CccEntryLog());
}

bool isNSCCMode()
{
    // fillFromDisk applies revocation lists only when this returns true.
    return false;
}

void cccReconcileCerts(const std::string& configDir)
{
    std::map<std::string, std::string> lists;
    char** dirs = ccc_scan_dir((configDir + "/certificates").c_str(), 0, 1);
    // Each subdirectory of certificates is taken as a CA name; unreadable lists are logged, and
    // empty ones are ignored.
    for (char** dir = dirs; dir != nullptr && *dir != nullptr; ++dir) {
        const char* slash = strrchr(*dir, '/');
        const std::string name = slash != nullptr ? slash + 1 : *dir;
        std::string text;
        if (CCRLX509::readCRL(name, &text).IsError())
            cccError("cccReconcileCerts", "Couldn't read PEM CRL file for %s", name.c_str());
        else if (!text.empty())
            lists[name] = text;
    }
    ccc_free_lst(dirs);
    // Without any list the write lock is not taken at all.
    if (lists.empty())
        return;
    KwWriteLock guard(&cacheLock());
    for (CCC_CA& ca : *cache) {
        // The match is on the authority's issuer surname. A matched authority gets the new list
        // and loses every pair whose serial is on it.
        auto found = lists.find(ca.cert->issuer_surname);
        if (found == lists.end())
            continue;
        ca.crl = std::make_shared<CCC_CRL>(found->second);
        std::vector<std::shared_ptr<CCC_Pair>> kept;
        for (const std::shared_ptr<CCC_Pair>& pair : ca.pairs)
            if (!ca.crl->find(pair->cert->serial))
                kept.push_back(pair);
        ca.pairs.swap(kept);
    }
}

CJyError refreshCache()
{
    cccLoadInstanceRegistry();
    std::string configDir;
    CJyError error = cccGetConfigDir(&configDir);
    // Without a configuration directory the cache holds only the built-in authorities, and no
    // stamp is recorded, so each call repeats this path.
    if (error.IsError()) {
        cccError("cccRefreshCache", "%s", error.AsString().c_str());
        cccError("cccRefreshCache", "Using only built-in certificates");
        KwWriteLock guard(&cacheLock());
        if (cache == nullptr)
            return CJyError::Success();
        cache->clear();
        appendLoaded(ccc_load_certs(nullptr, 0), 1u << 1);
        return CJyError::Success();
    }
    const int32_t stamp = ccc_get_certs_timestamp(configDir.c_str());
    const int32_t now = now32();
    const int32_t recorded = cache_time.load();
    // This check happens before the lock, so several threads that see the same new stamp can each
    // reload in turn. A stamp of 0 never matches, because 0 also means nothing is recorded.
    if (recorded != 0 && recorded == stamp)
        return CJyError::Success();

    KwWriteLock guard(&cacheLock());
    RefreshNesting nesting;
    // A refresh nested inside one that holds the write lock returns at once and leaves the outer
    // refresh's cache alone.
    if (nesting.depth > 1 || cache == nullptr)
        return CJyError::Success();
    cache->clear();
    // The result of loading SPP2 does not stop the refresh.
    cccLoadSPP2();
    CJyError result;
    if (askService()) {
        result = fillFromService();
    } else {
        fillFromDisk(configDir);
    }
    // A failed service fetch records nothing, so the next call tries again; see
    // kStampSettleSeconds for the age test.
    if (!result.IsError() && stamp < now - kStampSettleSeconds)
        cache_time = stamp;
    return result;
}

CJyError cccLoadCerts(std::vector<CCC_CA>* out, const char* clientName, bool onlyWithPairs)
{
    return KwGuardEntry("cccLoadCerts", KwEntryError{"cccLoadCerts", false, 1}, [&]() -> CJyError {
        // out is cleared first, so a failed refresh leaves it empty.
        out->clear();
        CJyError error = refreshCache();
        if (error.IsError())
            return error.Push(FXLOC);
        CacheReadLock guard;
        if (cache == nullptr)
            return CJyError::Success();
        const int32_t now = now32();
        for (const CCC_CA& ca : *cache) {
            if (ca.cert->not_after <= now)
                continue;
            // Pairs are filtered on a copy, so the cache keeps all of its pairs; an authority that
            // has itself expired is left out entirely.
            CCC_CA copy = ca;
            dropUnusablePairs(copy, clientName, now);
            // With onlyWithPairs set, an authority with no usable pair left is omitted.
            if (!copy.pairs.empty() || !onlyWithPairs)
                out->push_back(copy);
        }
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccIsRevoked(const std::string& caName, int serial, bool* revoked)
{
    return KwGuardEntry("cccIsRevoked", KwEntryError{"cccIsRevoked", false, 1}, [&]() -> CJyError {
        // A CA name that no cached authority has gives not revoked.
        return withFirstAuthority(FXLOC, caName,
                                  [revoked, serial](const CCC_CA* ca) { *revoked = ca != nullptr && ca->crl->find(serial); });
    }, CccEntryLog());
}

CJyError cccLoadCRL(const std::string& caName, std::string* out)
{
    return KwGuardEntry("cccLoadCRL", KwEntryError{"cccLoadCRL", false, 1}, [&]() -> CJyError {
        CJyError error = checkStoreName(FXLOC, caName);
        if (error.IsError())
            return error;
        // When no cached authority has the name, *out is left as it was.
        return withFirstAuthority(FXLOC, caName, [out](const CCC_CA* ca) {
            if (ca != nullptr)
                *out = ca->crl->text;
        });
    }, CccEntryLog());
}

CJyError cccSaveCRL(const std::string& caName, const std::string& text)
{
    return KwGuardEntry("cccSaveCRL", KwEntryError{"cccSaveCRL", false, 1}, [&]() -> CJyError {
        CJyError error = checkStoreName(FXLOC, caName);
        if (error.IsError())
            return error;
        error = refreshCache();
        if (error.IsError())
            return error.Push(FXLOC);
        {
            // When any cached authority with this name already holds exactly this text, nothing is
            // written and the stamp stays. The read lock ends with this block, before any file
            // work.
            CacheReadLock guard;
            for (size_t i = 0; cache != nullptr && i < cache->size(); ++i) {
                const CCC_CA& ca = (*cache)[i];
                if (ca.cert->surname == caName && ca.crl->text == text)
                    return CJyError::Success();
            }
        }
        std::string path;
        error = getCRLFileName(caName, &path);
        if (error.IsError())
            return error.Push(FXLOC, "Failed to get CRL name");
        std::string configDir;
        error = cccGetConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC);
        error = mkdir1(directoryOf(path));
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't create directory to save certificates");
        error = cccWriteFile(path, text);
        if (error.IsError())
            return error.Push(FXLOC, "Failed to save CRL file");
        // Bumping the stamp makes the next refresh in every process read the new list.
        ccc_update_certs_timestamp(configDir.c_str());
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccAddToCRL(const std::string& caName, int serial)
{
    return KwGuardEntry("cccAddToCRL", KwEntryError{"cccAddToCRL", false, 1}, [&]() -> CJyError {
        CJyError error = checkStoreName(FXLOC, caName);
        if (error.IsError())
            return error;
        std::string configDir;
        error = cccGetConfigDir(&configDir);
        if (error.IsError())
            return error.Push(FXLOC);
        // The cache is not touched here; it sees the change only when a later refresh reloads.
        ccc_add_to_crl(configDir.c_str(), caName.c_str(), serial);
        return CJyError::Success();
    }, CccEntryLog());
}

int cccCacheSizeForTest()
{
    KwWriteLock guard(&cacheLock());
    // -1 tells a cache that was never made from an empty one.
    return cache != nullptr ? static_cast<int>(cache->size()) : -1;
}

void cccCacheAddForTest(const CCC_CA& ca)
{
    KwWriteLock guard(&cacheLock());
    if (cache != nullptr)
        cache->push_back(ca);
}

std::vector<CCC_CA> KwClntCertStoreTest::cacheCopy()
{
    KwWriteLock guard(&cacheLock());
    // The copy is taken under the lock, so tests see a consistent snapshot.
    return cache != nullptr ? *cache : std::vector<CCC_CA>();
}

int32_t KwClntCertStoreTest::cacheTime()
{
    return cache_time;
}

void KwClntCertStoreTest::resetConfigDir()
{
    KwCriticalSectionGuard guard(configDirLock());
    // The next cccGetConfigDir reads the settings again, provided a focus is set.
    cachedConfigDir().clear();
}
