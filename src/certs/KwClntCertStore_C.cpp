#include "certs/KwClntCertStore_C.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/KwcKeySettings.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "certs/KwClntCertInit.h"

time_t (*KwClntCertStoreSeam::now)(time_t*) = time;

namespace {

const int kBlockSize = 8192;
const int kLineSize = 256;

int32_t currentTime()
{
    return static_cast<int32_t>(KwClntCertStoreSeam::now(nullptr));
}

// "%s/%s" of the two texts on the heap, or NULL.
char* joinPath(const char* dir, const char* name)
{
    size_t length = strlen(dir) + 1 + strlen(name) + 1;
    char* path = static_cast<char*>(malloc(length));
    if (path != nullptr)
        snprintf(path, length, "%s/%s", dir, name);
    return path;
}

bool endsWith(const char* text, const char* suffix)
{
    size_t length = strlen(text);
    size_t suffixLength = strlen(suffix);
    return length >= suffixLength && strcmp(text + length - suffixLength, suffix) == 0;
}

_CCC_CA* newAuthority()
{
    return static_cast<_CCC_CA*>(calloc(1, sizeof(_CCC_CA)));
}

_CCC_Pair* newPair()
{
    return static_cast<_CCC_Pair*>(calloc(1, sizeof(_CCC_Pair)));
}

void freePair(_CCC_Pair* pair)
{
    if (pair == nullptr)
        return;
    ccc_free_cert(pair->cert);
    ccc_free_key(pair->key);
    free(pair);
}

_CCC_Cert* parseCertText(char* text)
{
    _CCC_Cert* cert = text != nullptr ? ccc_parse_cert(text) : nullptr;
    free(text);
    return cert;
}

_CCC_Key* parseKeyText(char* text)
{
    _CCC_Key* key = text != nullptr ? ccc_parse_key(text) : nullptr;
    free(text);
    return key;
}

char* unpackSetting(KwcScrambledText (*read)())
{
    try {
        KwcScrambledText item = read();
        return unpack(item.bytes.data(), item.bytes.size(), item.seed, item.multiplier, item.addend);
    } catch (const KwException&) {
        // A refused setting leaves the built-in set out, as any unreadable text would.
        return nullptr;
    }
}

bool usable(const _CCC_Cert* cert, int32_t now)
{
    return cert != nullptr && now < cert->not_after;
}

// An authority with one pair from the three texts (each freed here), or NULL when one does not
// parse or either certificate has expired.
_CCC_CA* authorityOf(char* caText, char* certText, char* keyText, int32_t now)
{
    _CCC_CA* ca = newAuthority();
    _CCC_Pair* pair = newPair();
    if (ca != nullptr && pair != nullptr) {
        ca->pairs = pair;
        ca->cert = parseCertText(caText);
        pair->cert = parseCertText(certText);
        pair->key = parseKeyText(keyText);
    } else {
        free(ca);
        free(pair);
        free(caText);
        free(certText);
        free(keyText);
        return nullptr;
    }
    if (pair->key == nullptr || !usable(ca->cert, now) || !usable(pair->cert, now)) {
        ccc_free_ca(ca);
        return nullptr;
    }
    return ca;
}

// The built-in authority with its one pair, or NULL.
_CCC_CA* builtinAuthority(int32_t now)
{
    return authorityOf(unpackSetting(KwcKeySettings::builtinCACert), unpackSetting(KwcKeySettings::builtinCert),
                       unpackSetting(KwcKeySettings::builtinKey), now);
}

// The installation-domain authority of the store directory, or NULL.
_CCC_CA* domainAuthority(const char* configDir, int32_t now)
{
    return authorityOf(read_file1(configDir, "certificates/cacert.pem"),
                       read_file1(configDir, "certificates/nexcell_cert.pem"),
                       read_file1(configDir, "certificates/nexcell_key.pem"), now);
}

// Inserts the pair before the first pair whose serial is not less than its own.
void insertPair(_CCC_CA* ca, _CCC_Pair* pair)
{
    _CCC_Pair** at = &ca->pairs;
    while (*at != nullptr && (*at)->cert->serial < pair->cert->serial)
        at = &(*at)->next;
    pair->next = *at;
    *at = pair;
}

// Inserts the authority before the first one whose CA serial is not less than its own.
void insertAuthority(_CCC_CA** list, _CCC_CA* ca)
{
    _CCC_CA** at = list;
    while (*at != nullptr && (*at)->cert->serial < ca->cert->serial)
        at = &(*at)->next;
    ca->next = *at;
    *at = ca;
}

// The client certificates of one authority's directory with their keys.
void loadPairs(_CCC_CA* ca, const char* dir, const ccc_snr* ranges, int count)
{
    int32_t now = currentTime();
    char** files = ccc_scan_dir(dir, 1, 0);
    if (files == nullptr)
        return;
    static const char kCertEnding[] = "_cert.pem";
    static const char kKeyEnding[] = "_key.pem";
    for (char** file = files; *file != nullptr; ++file) {
        if (!endsWith(*file, kCertEnding))
            continue;
        _CCC_Pair* pair = newPair();
        if (pair == nullptr)
            continue;
        pair->cert = parseCertText(read_file(*file));
        if (usable(pair->cert, now) && !ccc_is_revoked(pair->cert->serial, ranges, count)) {
            size_t stem = strlen(*file) - (sizeof kCertEnding - 1);
            char* keyPath = static_cast<char*>(malloc(stem + sizeof kKeyEnding));
            if (keyPath != nullptr) {
                memcpy(keyPath, *file, stem);
                memcpy(keyPath + stem, kKeyEnding, sizeof kKeyEnding);
                pair->key = parseKeyText(read_file(keyPath));
                free(keyPath);
            }
        }
        if (pair->key != nullptr)
            insertPair(ca, pair);
        else
            freePair(pair);
    }
    ccc_free_lst(files);
}

// A heap copy of the ranges, or NULL for none (or no memory).
ccc_snr* copyRanges(const ccc_snr* ranges, int count)
{
    if (ranges == nullptr || count <= 0)
        return nullptr;
    ccc_snr* copy = static_cast<ccc_snr*>(malloc(sizeof(ccc_snr) * static_cast<size_t>(count)));
    if (copy != nullptr)
        memcpy(copy, ranges, sizeof(ccc_snr) * static_cast<size_t>(count));
    return copy;
}

// The authorities of one first-level directory, inserted into the list.
void loadFirstLevel(_CCC_CA** list, const char* dir, int only_with_pairs)
{
    char* crlText = read_file1(dir, "crl.txt");
    ccc_snr* ranges = nullptr;
    int count = 0;
    ccc_parse_crl(crlText, &ranges, &count);
    char** subdirs = ccc_scan_dir(dir, 0, 1);
    for (char** sub = subdirs; sub != nullptr && *sub != nullptr; ++sub) {
        _CCC_Cert* caCert = parseCertText(read_file1(*sub, "cacert.pem"));
        if (!usable(caCert, currentTime()) || ccc_is_revoked(caCert->serial, ranges, count)) {
            ccc_free_cert(caCert);
            continue;
        }
        _CCC_CA* ca = newAuthority();
        if (ca == nullptr) {
            ccc_free_cert(caCert);
            continue;
        }
        ca->cert = caCert;
        loadPairs(ca, *sub, ranges, count);
        if (only_with_pairs && ca->pairs == nullptr) {
            ccc_free_ca(ca);
            continue;
        }
        if (crlText != nullptr)
            ca->crl_text = strdup(crlText);
        ca->revoked = copyRanges(ranges, count);
        ca->revoked_count = ca->revoked != nullptr ? count : 0;
        insertAuthority(list, ca);
    }
    ccc_free_lst(subdirs);
    free(ranges);
    free(crlText);
}

// Writes the formatted error into the buffer unless one is there already.
void setError(char* err, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void setError(char* err, int size, const char* format, ...)
{
    if (err == nullptr || size <= 0 || err[0] != '\0')
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(err, static_cast<size_t>(size), format, args);
    va_end(args);
}

bool beginsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Decodes one closed block of an export file into the authority; false (with the error) when
// it stops the reading.
bool decodeBlock(_CCC_CA* ca, const char* block, const char* endLine, int32_t now, char* err, int size)
{
    _CCC_Pair* pair = ca->pairs;
    if (strstr(endLine, "KEY") != nullptr) {
        if (pair->key != nullptr) {
            setError(err, size, "Parsing errors: found two keys in the certificate export file");
            return false;
        }
        pair->key = ccc_parse_key(block);
        if (pair->key == nullptr) {
            setError(err, size, "Can't decode private key in certificate export file");
            return false;
        }
        return true;
    }
    _CCC_Cert* cert = ccc_parse_cert(block);
    if (cert == nullptr) {
        setError(err, size, "Failed to parse certificate in the certificate export file");
        return false;
    }
    if (now >= cert->not_after) {
        ccc_free_cert(cert);
        setError(err, size, "Certificate in the certificate export file has already expired");
        return false;
    }
    bool isAuthority = cert->common_name != nullptr && cert->issuer_common_name != nullptr &&
                       strcmp(cert->common_name, cert->issuer_common_name) == 0;
    _CCC_Cert** slot = isAuthority ? &ca->cert : &pair->cert;
    if (*slot != nullptr) {
        ccc_free_cert(cert);
        setError(err, size, isAuthority ? "Parsing errors: found two CA certificates in the certificate export file"
                                        : "Parsing errors: found two client certificates in the certificate export file");
        return false;
    }
    *slot = cert;
    return true;
}

// Reads the blocks of the open export file into the authority until the end or the first error.
void readExport(FILE* file, _CCC_CA* ca, char* block, int32_t now, char* err, int size)
{
    char line[kLineSize];
    size_t used = 0;
    bool open = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        if (beginsWith(line, "-----BEGIN")) {
            if (open) {
                setError(err, size, "Parsing error: unexpected line: %s", line);
                return;
            }
            open = true;
            used = 0;
        } else if (!open) {
            // Outside a block: text around the blocks, and an END line without its BEGIN.
            continue;
        }
        if (used + length > static_cast<size_t>(kBlockSize - 1)) {
            setError(err, size, "Parsing error: certificate or key is too long");
            return;
        }
        memcpy(block + used, line, length);
        used += length;
        block[used] = '\0';
        if (beginsWith(line, "-----END")) {
            open = false;
            if (!decodeBlock(ca, block, line, now, err, size))
                return;
        }
    }
}

// The body of ccc_import_certs over a buffer of its own.
_CCC_CA* importInto(const char* path, char* errors, int size)
{
    int32_t now = currentTime();
    FILE* file = path != nullptr ? fopen(path, "r") : nullptr;
    if (file == nullptr) {
        setError(errors, size, "Couldn't open %s for reading", path != nullptr ? path : "(null)");
        return nullptr;
    }
    _CCC_CA* ca = newAuthority();
    _CCC_Pair* pair = newPair();
    char* block = static_cast<char*>(malloc(kBlockSize));
    if (ca == nullptr || pair == nullptr || block == nullptr) {
        free(ca);
        free(pair);
        free(block);
        fclose(file);
        setError(errors, size, "Memory allocation failed");
        return nullptr;
    }
    ca->pairs = pair;
    block[0] = '\0';
    readExport(file, ca, block, now, errors, size);
    free(block);
    fclose(file);
    if (errors[0] == '\0') {
        if (pair->cert == nullptr)
            setError(errors, size, "Couldn't find client certificate in the certificate export file");
        else if (pair->key == nullptr)
            setError(errors, size, "Couldn't find client private key in the certificate export file");
        else if (ca->cert == nullptr)
            setError(errors, size, "Couldn't find CA certificate in the certificate export file");
    }
    if (errors[0] != '\0') {
        ccc_free_ca(ca);
        return nullptr;
    }
    return ca;
}

}  // namespace

char* unpack(const unsigned char* data, int count, unsigned char seed, unsigned char multiplier, unsigned char addend)
{
    if (count < 0)
        return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(count) + 1));
    if (text == nullptr)
        return nullptr;
    unsigned char s = seed;
    for (int i = 0; i < count; ++i) {
        text[i] = static_cast<char>(data[i] ^ s);
        s = static_cast<unsigned char>(s * multiplier + addend);
    }
    text[count] = '\0';
    return text;
}

char* read_file(const char* path)
{
    if (path == nullptr)
        return nullptr;
    FILE* file = fopen(path, "rb");
    if (file == nullptr)
        return nullptr;
    // Only a regular file has its size at its end: a directory standing where a file of the store
    // belongs can seek to an end of 2^63 bytes, which would then be allocated.
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        fclose(file);
        return nullptr;
    }
    char* text = nullptr;
    if (fseeko(file, 0, SEEK_END) == 0) {
        off_t length = ftello(file);
        // A text of the store is held whole in memory; one beyond the address space is not read.
        if (length > 0 && static_cast<unsigned long long>(length) < static_cast<unsigned long long>(SIZE_MAX) &&
            fseeko(file, 0, SEEK_SET) == 0) {
            text = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
            if (text != nullptr) {
                size_t got = fread(text, 1, static_cast<size_t>(length), file);
                text[got] = '\0';
            }
        }
    }
    fclose(file);
    return text;
}

char* read_file1(const char* dir, const char* name)
{
    if (dir == nullptr || name == nullptr)
        return nullptr;
    char* path = joinPath(dir, name);
    if (path == nullptr)
        return nullptr;
    char* text = read_file(path);
    free(path);
    return text;
}

char** ccc_scan_dir(const char* dir, int wantFiles, int wantDirs)
{
    if (dir == nullptr)
        return nullptr;
    DIR* handle = opendir(dir);
    if (handle == nullptr)
        return nullptr;
    char** list = static_cast<char**>(calloc(1, sizeof(char*)));
    size_t count = 0;
    struct dirent* entry;
    while (list != nullptr && (entry = readdir(handle)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char* path = joinPath(dir, entry->d_name);
        if (path == nullptr)
            continue;
        struct stat info;
        bool keep = stat(path, &info) == 0 && (S_ISDIR(info.st_mode) ? wantDirs != 0 : wantFiles != 0);
        if (!keep) {
            free(path);
            continue;
        }
        char** grown = static_cast<char**>(realloc(list, sizeof(char*) * (count + 2)));
        if (grown == nullptr) {
            free(path);
            continue;
        }
        list = grown;
        list[count++] = path;
        list[count] = nullptr;
    }
    closedir(handle);
    return list;
}

void ccc_free_lst(char** list)
{
    if (list == nullptr)
        return;
    for (char** entry = list; *entry != nullptr; ++entry)
        free(*entry);
    free(list);
}

_CCC_CA* ccc_load_certs(const char* configDir, int only_with_pairs)
{
    int32_t now = currentTime();
    _CCC_CA* list = builtinAuthority(now);
    if (configDir == nullptr || *configDir == '\0')
        return list;
    _CCC_CA* domain = domainAuthority(configDir, now);
    if (domain != nullptr) {
        domain->next = list;
        list = domain;
    }
    char* storeDir = joinPath(configDir, "certificates");
    if (storeDir == nullptr)
        return list;
    char** firstLevel = ccc_scan_dir(storeDir, 0, 1);
    free(storeDir);
    for (char** dir = firstLevel; dir != nullptr && *dir != nullptr; ++dir)
        loadFirstLevel(&list, *dir, only_with_pairs);
    ccc_free_lst(firstLevel);
    return list;
}

_CCC_CA* ccc_import_certs(const char* path, char* err, int size)
{
    if (err != nullptr && size > 0) {
        err[0] = '\0';
        err[size - 1] = '\0';
    }
    // Every text fits this buffer whole (a path or a line of at most 255 bytes with its words);
    // it is cut to the caller's size at the end.
    char errors[1024] = "";
    _CCC_CA* ca = importInto(path, errors, sizeof errors);
    if (ca == nullptr && err != nullptr && size > 0)
        snprintf(err, static_cast<size_t>(size), "%s", errors);
    return ca;
}

int32_t ccc_get_certs_timestamp(const char* configDir)
{
    if (configDir == nullptr || *configDir == '\0')
        return 0;
    int32_t stamp = 0;
    for (const char* name : {"certificates/timestamp", "certificates/export.txt"}) {
        char* path = joinPath(configDir, name);
        if (path == nullptr)
            continue;
        struct stat info;
        if (stat(path, &info) == 0 && static_cast<int32_t>(info.st_mtime) > stamp)
            stamp = static_cast<int32_t>(info.st_mtime);
        free(path);
    }
    return stamp;
}

void ccc_update_certs_timestamp(const char* configDir)
{
    if (configDir == nullptr)
        return;
    char* path = joinPath(configDir, "certificates/timestamp");
    if (path == nullptr)
        return;
    FILE* file = fopen(path, "w");
    free(path);
    if (file == nullptr)
        return;
    time_t now = KwClntCertStoreSeam::now(nullptr);
    char text[64] = "";
    ctime_r(&now, text);
    fputs(text, file);
    fclose(file);
}

bool cccIsSafeStoreName(const char* name)
{
    return name != nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

void ccc_add_to_crl(const char* configDir, const char* caName, int serial)
{
    KwGuardVoidEntry("ccc_add_to_crl", [&] {
        if (configDir == nullptr || caName == nullptr || !cccIsSafeStoreName(caName))
            return;
        size_t length = strlen(configDir) + strlen(caName) + sizeof "/certificates//crl.txt";
        char* path = static_cast<char*>(malloc(length));
        if (path != nullptr) {
            snprintf(path, length, "%s/certificates/%s/crl.txt", configDir, caName);
            FILE* file = fopen(path, "a");
            if (file != nullptr) {
                fprintf(file, "\n%d\n", serial);
                fclose(file);
            }
            free(path);
        }
        ccc_update_certs_timestamp(configDir);
    }, CccEntryLog());
}
