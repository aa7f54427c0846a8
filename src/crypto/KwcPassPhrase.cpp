// Pass-phrase export blobs: a version byte, the caller's number and the scrambled record in
// which the pass phrase hides among random bytes; their files and a directory of them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "crypto/Kwc.h"
#include "crypto/KwcCheckValue.h"
#include "crypto/KwcScratch.h"
#include "foundation/KwException.h"

namespace {

const char kExport[] = "Kwc::exportPassPhrase";
const char kImport[] = "Kwc::importPassPhrase";
const char kCorrupt[] = "Cannot import pass-phrase: Unsupported version or corrupt data.";
// The blob header: the version byte 0, then the caller's number as four big-endian bytes.
const int kHeader = 5;
const int kRandomBytes = 1024;
// Phrases of up to 1,023 bytes take the short form, whose two length bytes are then never both
// zero; import relies on that to tell the forms apart.
const int kShortFormLimit = 1023;
const int kRecordHeader = 3;
const int kReadPiece = 1024;
// The blobs in the directory are protected only by the scrambler key: keep them to the owner.
const mode_t kDirectoryMode = 0700;

[[noreturn]] void fail(const char* function, const std::string& message)
{
    throw KwException(function, message, __FILE__, __LINE__, -1);
}

// The record before scrambling: the short form hides the phrase at a random offset among 1,024
// random bytes; a longer phrase follows three zero bytes.
KwcBucket record(const char* passPhrase, int length)
{
    if (length > kShortFormLimit) {
        KwcBucket p(kRecordHeader + length);
        std::memset(p.data(), 0, kRecordHeader);
        std::memcpy(p.data() + kRecordHeader, passPhrase, static_cast<size_t>(length));
        return p;
    }
    KwcScratch<kRandomBytes> random;
    Kwc::getRand(random.bytes, kRandomBytes);
    // The offset k comes from the last random byte (0 to 255) and is pulled back so the phrase
    // still fits: a 900-byte phrase with k 200 would end at 1,100, so k becomes 124. Only random
    // bytes 0 to 1,023 - length are copied, so the byte that chose k never lands in the record.
    int k = random.bytes[kRandomBytes - 1];
    if (length + k > kRandomBytes)
        k = kRandomBytes - length;
    KwcBucket p(kRecordHeader + kRandomBytes);
    unsigned char* bytes = p.data();
    bytes[0] = static_cast<unsigned char>(length >> 8);
    bytes[1] = static_cast<unsigned char>(length);
    bytes[2] = static_cast<unsigned char>(k);
    std::memcpy(bytes + kRecordHeader, random.bytes, static_cast<size_t>(k));
    std::memcpy(bytes + kRecordHeader + k, passPhrase, static_cast<size_t>(length));
    // The random bytes after the phrase fill the record to 1,027 bytes, so every short-form record
    // has the same size whatever the phrase length.
    std::memcpy(bytes + kRecordHeader + k + length, random.bytes + k, static_cast<size_t>(kRandomBytes - k - length));
    return p;
}

}  // namespace

KwcBucket Kwc::exportPassPhrase(int id, const char* passPhrase)
{
    // An empty phrase would also write zero length bytes, which import reads as the long form.
    if (passPhrase == nullptr || *passPhrase == '\0')
        fail(kExport, "Cannot export pass-phrase: it's empty or NULL.");
    KwcBucket p = record(passPhrase, static_cast<int>(std::strlen(passPhrase)));
    KwcBucket body = scrambleToBin(p.data(), p.size());
    KwcBucket blob(kHeader + body.size());
    unsigned char* bytes = blob.data();
    bytes[0] = 0;
    kwcPutBE32(static_cast<uint32_t>(id), bytes + 1);
    std::memcpy(bytes + kHeader, body.data(), static_cast<size_t>(body.size()));
    return blob;
}

void Kwc::exportPassPhrase(FILE* file, int id, const char* passPhrase)
{
    KwcBucket blob = exportPassPhrase(id, passPhrase);
    // A partial write leaves a file that cannot be imported: it fails like no write at all.
    if (fwrite(blob.data(), 1, static_cast<size_t>(blob.size()), file) != static_cast<size_t>(blob.size()))
        fail(kExport, "Failed to export pass-phrase to file: Write failed.");
}

void Kwc::importPassPhrase(const KwcBucket& blob, int* id, std::string* passPhrase)
{
    if (blob.size() <= 4)
        fail(kImport, "Cannot import pass-phrase: data is too short.");
    const unsigned char* bytes = blob.data();
    if (bytes[0] != 0)
        fail(kImport, kCorrupt);
    const int number = static_cast<int>(kwcGetBE32(bytes + 1));
    KwcBucket p = unWrapKey(KwcBucket(bytes + kHeader, blob.size() - kHeader));
    if (p.size() < kRecordHeader)
        fail(kImport, kCorrupt);
    const unsigned char* record = p.data();
    int start = kRecordHeader;
    int length = p.size() - kRecordHeader;
    // Zero length bytes mark the long form, whose phrase is everything after the three header
    // bytes; otherwise they give the length and byte 2 the offset.
    if (record[0] != 0 || record[1] != 0) {
        length = record[0] * 256 + record[1];
        start = kRecordHeader + record[2];
        // For length 10 and offset 50 the phrase spans record bytes 53 to 62, which must lie
        // inside the unwrapped record.
        if (start + length > p.size())
            fail(kImport, kCorrupt);
    }
    // Outputs are optional and written only after every check passed, so a failed import leaves
    // them as they were.
    if (passPhrase != nullptr)
        passPhrase->assign(reinterpret_cast<const char*>(record + start), static_cast<size_t>(length));
    if (id != nullptr)
        *id = number;
}

void Kwc::importPassPhrase(FILE* file, int* id, std::string* passPhrase)
{
    KwcBucket blob;
    KwcScratch<kReadPiece> piece;
    for (;;) {
        // Stops when fread returns 0, at end of file or on a read error alike; whatever arrived
        // before is parsed as one blob.
        size_t n = fread(piece.bytes, 1, kReadPiece, file);
        if (n == 0)
            break;
        const int had = blob.size();
        blob.resize(had + static_cast<int>(n));
        std::memcpy(blob.data() + had, piece.bytes, n);
    }
    importPassPhrase(blob, id, passPhrase);
}

namespace {

// Closes the directory stream on every path.
class DirCloser {
public:
    explicit DirCloser(DIR* dir) : dir(dir) {}
    ~DirCloser() { closedir(dir); }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;

private:
    DIR* dir;
};

}  // namespace

// When no file matches, returns with passPhrase and path unchanged.
void Kwc::importPassPhrase(const char* directory, int id, std::string* passPhrase, std::string* path)
{
    // A null directory becomes the empty path, for which stat and mkdir both fail, so it throws;
    // so does a path that exists but is not a directory.
    const std::string dirPath = directory != nullptr ? directory : "";
    struct stat info;
    if (stat(dirPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (mkdir(dirPath.c_str(), kDirectoryMode) != 0)
            fail(kImport, "Failed to create directory \"" + dirPath + "\"");
    }
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr)
        fail(kImport, "Failed to open directory \"" + dirPath + "\": " + std::strerror(errno));
    DirCloser closer(dir);
    // Entries that are not regular files, "." and ".." among them, are skipped, as are files that
    // cannot be opened.
    while (struct dirent* entry = readdir(dir)) {
        const std::string filePath = dirPath + "/" + entry->d_name;
        if (stat(filePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        FILE* file = fopen(filePath.c_str(), "rb");
        if (file == nullptr)
            continue;
        int found = 0;
        std::string phrase;
        bool read = true;
        // A file that does not import as a blob is skipped rather than ending the search. The
        // first file whose number equals id wins; readdir order decides among several.
        try {
            importPassPhrase(file, &found, &phrase);
        } catch (const KwException&) {
            read = false;
        }
        fclose(file);
        if (read && found == id) {
            if (passPhrase != nullptr)
                *passPhrase = phrase;
            if (path != nullptr)
                *path = filePath;
            // Clears the local copy of the phrase on both paths before it goes out of scope.
            std::fill(phrase.begin(), phrase.end(), '\0');
            return;
        }
        std::fill(phrase.begin(), phrase.end(), '\0');
    }
}
