// The archive handler: runs the add, delete, extract and list commands of the front end over
// libarchive. Archives are written to a temporary file beside the archive and moved into place
// (or cut into volumes "<archive>.001", ".002", ...) only when complete, so a failure leaves the
// archive as it was. Extraction never writes outside the output folder. The pass phrase never
// appears in an error text.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "Handle7zCommand.h"
#include "foundation/C7zCompressionParams.h"

namespace h7z {
namespace {

// Block size for every read and copy here: the library's read block when opening, the data buffers
// of copy, add and extract, and the chunks Split moves from the temporary file into volumes.
const size_t kBlock = 64 * 1024;

// A failure: result code and text; wide when it names a file as the caller spelled it.
struct Failure {
    // kOk means success; a default Failure() is how every function here reports that nothing went
    // wrong.
    int code = kOk;
    std::string text;
    // Chooses which of the caller's two error text fields Handle7zCompression fills.
    bool wide = false;
};

Failure Fail(int code, const std::string& text, bool wide = false)
{
    Failure failure;
    failure.code = code;
    failure.text = text;
    failure.wide = wide;
    return failure;
}

// Prefixes the library's last error text with what was being done, e.g. "Cannot open archive a.7z:
// " followed by the library's text; a library with no text gives "unknown archive error".
Failure ArchiveFailure(struct archive* a, const std::string& context)
{
    const char* text = archive_error_string(a);
    return Fail(kArchiveError, context + ": " + (text != nullptr ? text : "unknown archive error"));
}

std::string SystemText(int error)
{
    return strerror(error);
}

// Takes the path by value so trailing slashes can be trimmed first: "a/b/" gives "b", "name" gives
// "name", and "/" gives an empty string since its only slash is also the last.
std::string BaseName(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The three single-stream compressors: these are written in the raw format and hold exactly one
// file, which AddFile and Add rely on.
bool IsRawType(ArchiveType type)
{
    return type == ArchiveType::GZip || type == ArchiveType::BZip2 || type == ArchiveType::Xz;
}

// --- exclusions -------------------------------------------------------------------------------

class Exclusions {
public:
    // Each plain exclusion is one pattern; a list file gives one pattern per non-empty line, a
    // trailing CR dropped so CRLF lists match, each taking the list's recursive flag. An
    // unreadable list fails the whole load.
    Failure Load(const std::vector<Exclusion>& exclusions)
    {
        for (const Exclusion& exclusion : exclusions) {
            if (!exclusion.listFile) {
                m_patterns.push_back({exclusion.pattern, exclusion.recursive});
                continue;
            }
            std::ifstream in(exclusion.pattern);
            if (!in)
                return Fail(kArchiveError, "Cannot open exclusion list " + exclusion.pattern, true);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!line.empty())
                    m_patterns.push_back({line, exclusion.recursive});
            }
        }
        return Failure();
    }
    // Whether the stored name is excluded: by the whole name, or by its last name at any level
    // for a recursive pattern.
    bool Excludes(const std::string& stored) const
    {
        for (const auto& pattern : m_patterns) {
            // FNM_PATHNAME keeps '*' from crossing '/': with "*.log", "c.log" matches here but
            // "a/c.log" does not, so a recursive pattern needs the base-name test below to catch
            // it.
            if (fnmatch(pattern.first.c_str(), stored.c_str(), FNM_PATHNAME) == 0)
                return true;
            if (pattern.second && fnmatch(pattern.first.c_str(), BaseName(stored).c_str(), 0) == 0)
                return true;
        }
        return false;
    }

private:
    // Each pattern with its recursive flag.
    std::vector<std::pair<std::string, bool>> m_patterns;
};

// --- reading ----------------------------------------------------------------------------------

// The files that make up an archive: the archive itself, or its volumes when it is named by its
// first volume or only its volumes exist.
std::vector<std::string> ArchiveFiles(const std::string& archive)
{
    std::string base;
    struct stat status;
    // Example: "b.7z.001" gives base "b.7z"; "b.7z" that is missing while "b.7z.001" exists also
    // gives base "b.7z"; any other name is read as one file.
    if (archive.size() > 4 && archive.compare(archive.size() - 4, 4, ".001") == 0)
        base = archive.substr(0, archive.size() - 4);
    else if (::stat(archive.c_str(), &status) != 0 && ::stat((archive + ".001").c_str(), &status) == 0)
        base = archive;
    if (base.empty())
        return {archive};
    std::vector<std::string> files;
    // Collects ".001", ".002", ... until the first number with no file, so a gap ends the list and
    // volumes after it are not read.
    for (unsigned n = 1;; ++n) {
        char suffix[16];
        snprintf(suffix, sizeof(suffix), ".%03u", n);
        if (::stat((base + suffix).c_str(), &status) != 0)
            break;
        files.push_back(base + suffix);
    }
    return files;
}

class Reader {
public:
    Reader() : m_archive(archive_read_new()) {}
    ~Reader()
    {
        if (m_archive != nullptr)
            archive_read_free(m_archive);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Failure Open(const std::string& archive, const Command& command)
    {
        m_files = ArchiveFiles(archive);
        struct stat status;
        // Only the first file is checked here; the later volumes are opened by the library.
        if (::stat(m_files.front().c_str(), &status) != 0)
            return Fail(kArchiveError, "Cannot open archive " + archive + ": " + SystemText(errno), true);
        m_name = BaseName(archive);
        // "b.7z.001" read as volumes is named "b.7z", so a raw member's name comes from the
        // archive's name and not from the volume suffix.
        if (m_files.size() > 1 && m_name.size() > 4 && m_name.compare(m_name.size() - 4, 4, ".001") == 0)
            m_name.resize(m_name.size() - 4);
        archive_read_support_filter_all(m_archive);
        archive_read_support_format_all(m_archive);
        // Raw format support lets a plain .gz, .bz2 or .xz file be read as a one-member archive;
        // Next tells it apart from a file no reader recognised.
        archive_read_support_format_raw(m_archive);
        // The pass phrase goes to the library only; none of the error texts built below include
        // it.
        if (command.hasPassPhrase)
            archive_read_add_passphrase(m_archive, command.passPhrase.c_str());
        std::vector<const char*> names;
        for (const std::string& file : m_files)
            names.push_back(file.c_str());
        // The library takes a null-terminated array of names and reads the files in order as one
        // stream; the pointers stay valid because m_files is not changed while the archive is
        // open.
        names.push_back(nullptr);
        if (archive_read_open_filenames(m_archive, names.data(), kBlock) != ARCHIVE_OK)
            return ArchiveFailure(m_archive, "Cannot open archive " + archive);
        return Failure();
    }

    // The next member, or null at the end (failure set on an error).
    struct archive_entry* Next(Failure& failure)
    {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(m_archive, &entry);
        if (status == ARCHIVE_EOF)
            return nullptr;
        // A warning still returns the entry; only failed or fatal reads stop here.
        if (status < ARCHIVE_WARN) {
            failure = ArchiveFailure(m_archive, "Cannot read archive");
            return nullptr;
        }
        if (IsRaw()) {
            // A file that no filter unpacked is no archive at all.
            if (archive_filter_count(m_archive) < 2) {
                failure = Fail(kArchiveError, "Not an archive: " + m_name, true);
                return nullptr;
            }
            // The raw format carries no member name, so one is made from the archive's own name.
            archive_entry_set_pathname_utf8(entry, RawMemberName().c_str());
        }
        return entry;
    }

    bool IsRaw() { return archive_format(m_archive) == ARCHIVE_FORMAT_RAW; }
    // The type this handler writes that the archive has (after the first Next): zip or 7z.
    bool WritableType(ArchiveType& type)
    {
        // The mask drops the variant bits, so every zip or 7z variant the library reports counts
        // as that type.
        const int format = archive_format(m_archive) & ARCHIVE_FORMAT_BASE_MASK;
        if (format == ARCHIVE_FORMAT_ZIP)
            type = ArchiveType::Zip;
        else if (format == ARCHIVE_FORMAT_7ZIP)
            type = ArchiveType::SevenZip;
        else
            return false;
        return true;
    }
    // True whenever the archive was found as more than one volume file.
    bool IsMultiVolume() const { return m_files.size() > 1; }
    struct archive* Handle() { return m_archive; }

    // A failed data read: a wrong or missing pass phrase for an encrypted member, else the
    // library's text.
    Failure DataFailure(struct archive_entry* entry)
    {
        // Example: reading an encrypted zip member with no or the wrong pass phrase returns
        // kWrongPassPhrase rather than the library's text.
        if (archive_entry_is_encrypted(entry))
            return Fail(kWrongPassPhrase, "Wrong pass phrase for " + Name(entry));
        return ArchiveFailure(m_archive, "Cannot read " + Name(entry));
    }

    static std::string Name(struct archive_entry* entry)
    {
        // The UTF-8 name is preferred; the plain name is the fallback, and an entry with neither
        // is named "".
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr)
            name = archive_entry_pathname(entry);
        return name != nullptr ? name : "";
    }

private:
    // The one member of a compressed file is named after the file, less its type's extension.
    std::string RawMemberName() const
    {
        // Example: "notes.txt.gz" gives "notes.txt"; "data" gives "data.out"; ".gz", whose only
        // dot is first, gives ".gz.out" rather than an empty name.
        const size_t dot = m_name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            return m_name.substr(0, dot);
        return m_name + ".out";
    }

    // Owned by the Reader and freed by its destructor, which is why copying is deleted.
    struct archive* m_archive;
    std::vector<std::string> m_files;
    std::string m_name;
};

// --- writing ----------------------------------------------------------------------------------

// A new archive in a temporary file beside its final name.
class Writer {
public:
    // Nothing is created on disk until Open; the destructor frees the writer, closes the file and
    // removes any temporary file still named in m_temp, so returning early at any step leaves the
    // existing archive untouched.
    explicit Writer(const std::string& archive) : m_archive(archive), m_writer(archive_write_new()) {}
    ~Writer()
    {
        if (m_writer != nullptr)
            archive_write_free(m_writer);
        if (m_fd >= 0)
            close(m_fd);
        if (!m_temp.empty())
            unlink(m_temp.c_str());
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Failure Open(ArchiveType type, const Command& command)
    {
        // Set first so AddFile applies the one-file rule for the compressors.
        m_raw = IsRawType(type);
        int status = ARCHIVE_OK;
        switch (type) {
        case ArchiveType::Zip:
            status = archive_write_set_format_zip(m_writer);
            break;
        case ArchiveType::GZip:
        case ArchiveType::BZip2:
        case ArchiveType::Xz:
            status = archive_write_set_format_raw(m_writer);
            if (status == ARCHIVE_OK)
                status = archive_write_add_filter(m_writer, type == ArchiveType::GZip    ? ARCHIVE_FILTER_GZIP
                                                            : type == ArchiveType::BZip2 ? ARCHIVE_FILTER_BZIP2
                                                                                         : ARCHIVE_FILTER_XZ);
            break;
        // ArchiveType::Default and SevenZip both end up here, written as 7z.
        default:
            status = archive_write_set_format_7zip(m_writer);
            break;
        }
        if (status != ARCHIVE_OK)
            return ArchiveFailure(m_writer, "Cannot set the archive type");
        Failure failure = SetOptions(type, command);
        if (failure.code != kOk)
            return failure;
        // mkstemp replaces the six X's with a unique suffix; creating the file in the archive's
        // own folder keeps it on the same filesystem, which the rename in Commit needs.
        std::string pattern = m_archive + ".tmpXXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0)
            return Fail(kArchiveError, "Cannot create a file beside " + m_archive + ": " + SystemText(errno), true);
        // Recorded before the open below can fail, so the destructor removes the temporary file in
        // that case too.
        m_temp = name.data();
        if (archive_write_open_fd(m_writer, fd) != ARCHIVE_OK) {
            // Closed here because m_fd is not yet set and the destructor would not close it.
            close(fd);
            return ArchiveFailure(m_writer, "Cannot write archive " + m_archive);
        }
        m_fd = fd;
        return Failure();
    }

    // The same type as the archive the reader reads.
    Failure OpenLike(Reader& reader, const Command& command)
    {
        // The reader must already have read a header, since WritableType looks at the detected
        // format; Delete calls this on its first member.
        ArchiveType type = ArchiveType::Default;
        if (!reader.WritableType(type))
            return Fail(kBadCommandLine, std::string("Cannot change an archive of type ") +
                                             archive_format_name(reader.Handle()));
        return Open(type, command);
    }

    // Adds one member: the file at disk under the name stored.
    Failure AddFile(const std::string& disk, const std::string& stored, const struct stat& status)
    {
        // A compressor accepts one regular file: a second member, or a folder or link as the
        // first, is refused before anything is written.
        if (m_raw && (m_members > 0 || !S_ISREG(status.st_mode)))
            return Fail(kBadCommandLine, "A compressed file holds exactly one file: " + disk, true);
        struct archive_entry* entry = archive_entry_new();
        // Copies mode, size, owner and times from lstat, so a link is stored as a link.
        archive_entry_copy_stat(entry, &status);
        archive_entry_set_pathname_utf8(entry, stored.c_str());
        Failure failure;
        int fd = -1;
        if (S_ISLNK(status.st_mode)) {
            // Sized from lstat's link length plus slack in case the link changed since; readlink
            // gets one byte less and does not end the text with NUL, so the string is built from
            // exactly n bytes.
            std::vector<char> target(static_cast<size_t>(status.st_size) + 1 + 4096);
            const ssize_t n = readlink(disk.c_str(), target.data(), target.size() - 1);
            if (n < 0)
                failure = Fail(kArchiveError, "Cannot read link " + disk + ": " + SystemText(errno), true);
            else
                archive_entry_set_symlink_utf8(entry, std::string(target.data(), static_cast<size_t>(n)).c_str());
        } else if (S_ISREG(status.st_mode)) {
            fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                failure = Fail(kArchiveError, "Cannot open file " + disk + ": " + SystemText(errno), true);
        } else if (!S_ISDIR(status.st_mode)) {
            // Devices, pipes and sockets are skipped with no entry and do not count as a member.
            archive_entry_free(entry);
            return Failure();
        }
        // Folders and links get only a header; regular files go on to their data below. A failure
        // before this point skips the header but the open file is still closed.
        if (failure.code == kOk && archive_write_header(m_writer, entry) < ARCHIVE_WARN)
            failure = ArchiveFailure(m_writer, "Cannot add " + disk);
        archive_entry_free(entry);
        if (fd >= 0) {
            std::vector<char> buffer(kBlock);
            while (failure.code == kOk) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                // A read interrupted by a signal is retried rather than taken as an error.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    failure = Fail(kArchiveError, "Cannot read file " + disk + ": " + SystemText(errno), true);
                // Zero is the end of the file; a negative read ends with the failure set above.
                if (n <= 0)
                    break;
                if (archive_write_data(m_writer, buffer.data(), static_cast<size_t>(n)) < 0)
                    failure = ArchiveFailure(m_writer, "Cannot add " + disk);
            }
            close(fd);
        }
        // Only completed members count, so the one-file rule for compressors looks at members
        // actually written.
        if (failure.code == kOk)
            ++m_members;
        return failure;
    }

    // Copies the member the reader stands on.
    Failure CopyMember(Reader& reader, struct archive_entry* entry)
    {
        // The reader's entry is written as it stands, name, type and times included; the data then
        // streams through in kBlock pieces.
        if (archive_write_header(m_writer, entry) < ARCHIVE_WARN)
            return ArchiveFailure(m_writer, "Cannot copy " + Reader::Name(entry));
        std::vector<char> buffer(kBlock);
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.Handle(), buffer.data(), buffer.size());
            // A read failure is reported through the reader, so an encrypted member with a wrong
            // pass phrase gives kWrongPassPhrase.
            if (n < 0)
                return reader.DataFailure(entry);
            if (n == 0)
                break;
            if (archive_write_data(m_writer, buffer.data(), static_cast<size_t>(n)) < 0)
                return ArchiveFailure(m_writer, "Cannot copy " + Reader::Name(entry));
        }
        ++m_members;
        return Failure();
    }

    // Completes the archive and puts it in place: whole, or cut into volumes of the given sizes.
    Failure Commit(const std::vector<uint64_t>& volumeSizes)
    {
        // Closing writes the archive's trailing data; only after that is the temporary file
        // complete and fit to put in place.
        if (archive_write_close(m_writer) != ARCHIVE_OK)
            return ArchiveFailure(m_writer, "Cannot write archive " + m_archive);
        close(m_fd);
        m_fd = -1;
        if (volumeSizes.empty()) {
            // rename replaces any archive of that name in one step.
            if (rename(m_temp.c_str(), m_archive.c_str()) != 0)
                return Fail(kArchiveError, "Cannot write archive " + m_archive + ": " + SystemText(errno), true);
            // Cleared so the destructor no longer removes this name, which now belongs to the
            // archive.
            m_temp.clear();
            return Failure();
        }
        // For volumes m_temp stays set, so the destructor deletes the temporary file once Split
        // has copied it out.
        return Split(volumeSizes);
    }

private:
    Failure SetOptions(ArchiveType type, const Command& command)
    {
        // The module prefix names the library's format or filter whose option is set, e.g.
        // "zip:compression-level=5".
        std::string module = type == ArchiveType::Zip     ? "zip"
                             : type == ArchiveType::GZip  ? "gzip"
                             : type == ArchiveType::BZip2 ? "bzip2"
                             : type == ArchiveType::Xz    ? "xz"
                                                          : "7zip";
        std::vector<std::string> options;
        if (command.level >= 0) {
            int level = command.level;
            // bzip2 has no level 0, so 0 becomes 1.
            if (type == ArchiveType::BZip2 && level < 1)
                level = 1;
            // For zip and 7z, level 0 stores members uncompressed instead of setting a level.
            if (level == 0 && (type == ArchiveType::Zip || type == ArchiveType::SevenZip))
                options.push_back(module + ":compression=store");
            else
                options.push_back(module + ":compression-level=" + std::to_string(level));
        }
        if (command.multithreading && type == ArchiveType::Xz)
            options.push_back("xz:threads=0");
        if (command.hasPassPhrase) {
            if (type != ArchiveType::Zip)
                return Fail(kBadCommandLine, "A pass phrase is supported for zip archives only");
            options.push_back("zip:encryption=aes256");
        }
        for (const std::string& option : options) {
            if (archive_write_set_options(m_writer, option.c_str()) != ARCHIVE_OK)
                return ArchiveFailure(m_writer, "Cannot set option " + option.substr(0, option.find('=')));
        }
        // The pass phrase is set apart from the options list, and its failure text does not repeat
        // it.
        if (command.hasPassPhrase && archive_write_set_passphrase(m_writer, command.passPhrase.c_str()) != ARCHIVE_OK)
            return ArchiveFailure(m_writer, "Cannot set the pass phrase");
        return Failure();
    }

    Failure Split(const std::vector<uint64_t>& sizes)
    {
        FILE* in = fopen(m_temp.c_str(), "rb");
        if (in == nullptr)
            return Fail(kArchiveError, "Cannot read " + m_temp + ": " + SystemText(errno), true);
        std::vector<char> buffer(kBlock);
        Failure failure;
        std::vector<std::string> written;
        // The temporary file is read in kBlock pieces; n is what the buffer holds and used how
        // much of it has already gone into volumes.
        size_t n = fread(buffer.data(), 1, buffer.size(), in);
        size_t used = 0;
        // Volume 1 is always created, so an empty archive still yields ".001"; later volumes are
        // made only while data remains.
        for (unsigned volume = 1; failure.code == kOk && (volume == 1 || used < n); ++volume) {
            // Volume k takes sizes[k-1] and the last size repeats: sizes {100 MiB} for a 250 MiB
            // archive give .001 and .002 of 100 MiB and .003 of 50 MiB.
            const uint64_t size = sizes[std::min<size_t>(volume - 1, sizes.size() - 1)];
            char suffix[16];
            snprintf(suffix, sizeof(suffix), ".%03u", volume);
            const std::string name = m_archive + suffix;
            FILE* out = fopen(name.c_str(), "wb");
            if (out == nullptr) {
                failure = Fail(kArchiveError, "Cannot create volume " + name + ": " + SystemText(errno), true);
                break;
            }
            written.push_back(name);
            uint64_t left = size;
            while (left > 0 && used < n) {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, n - used));
                if (fwrite(buffer.data() + used, 1, chunk, out) != chunk) {
                    failure = Fail(kArchiveError, "Cannot write volume " + name + ": " + SystemText(errno), true);
                    break;
                }
                used += chunk;
                left -= chunk;
                // The buffer refills once drained, so a volume can span several blocks and a block
                // can be split across two volumes.
                if (used == n) {
                    n = fread(buffer.data(), 1, buffer.size(), in);
                    used = 0;
                }
            }
            // fclose flushes what is still buffered, so its failure is a write failure too; it is
            // reported only when nothing failed earlier.
            if (fclose(out) != 0 && failure.code == kOk)
                failure = Fail(kArchiveError, "Cannot write volume " + name + ": " + SystemText(errno), true);
        }
        if (failure.code == kOk && ferror(in))
            failure = Fail(kArchiveError, "Cannot read " + m_temp, true);
        fclose(in);
        // On any failure the volumes made so far are removed; the temporary file goes with the
        // Writer's destructor.
        if (failure.code != kOk) {
            for (const std::string& name : written)
                unlink(name.c_str());
            return failure;
        }
        // Volumes of an earlier, longer archive would be read as part of this one.
        for (unsigned volume = static_cast<unsigned>(written.size()) + 1;; ++volume) {
            char suffix[16];
            snprintf(suffix, sizeof(suffix), ".%03u", volume);
            // Stops at the first number with no file: after an earlier archive of 5 volumes, a new
            // one of 3 removes .004 and .005, then stops at .006.
            if (unlink((m_archive + suffix).c_str()) != 0)
                break;
        }
        return failure;
    }

    std::string m_archive;
    struct archive* m_writer;
    std::string m_temp;
    int m_fd = -1;
    bool m_raw = false;
    unsigned m_members = 0;
};

// --- commands ---------------------------------------------------------------------------------

// The name a file given on the command line takes in the archive: its last name, or with full
// paths the whole path less its leading '/'.
std::string StoredName(const std::string& given, const Command& command)
{
    // Example: "/home/u/docs/" gives "docs", or with full paths "home/u/docs".
    if (!command.fullPaths)
        return BaseName(given);
    std::string stored = given;
    while (!stored.empty() && stored[0] == '/')
        stored.erase(0, 1);
    while (stored.size() > 1 && stored.back() == '/')
        stored.pop_back();
    return stored;
}

// A file to add: where it is read from and the name it gets in the archive.
struct Source {
    std::string disk;
    std::string stored;
};

// Adds disk under stored and, for a folder, its contents: all levels with -r, else the files
// directly in it.
Failure AddTree(Writer& writer, const Source& source, const Exclusions& exclusions, bool recursive,
                bool top, std::set<std::string>& added)
{
    // Exclusions test the stored name; added keeps a name given twice, or reached twice through
    // overlapping sources, from being written twice, the repeat being skipped without error.
    if (exclusions.Excludes(source.stored) || !added.insert(source.stored).second)
        return Failure();
    struct stat status;
    // lstat, so a link is added as a link and never followed into another tree.
    if (lstat(source.disk.c_str(), &status) != 0)
        return Fail(kArchiveError, "Cannot find file " + source.disk + ": " + SystemText(errno), true);
    Failure failure = writer.AddFile(source.disk, source.stored, status);
    // Only a folder goes on: a folder given by the caller always has its contents listed, a nested
    // one only with recursion.
    if (failure.code != kOk || !S_ISDIR(status.st_mode) || (!recursive && !top))
        return failure;
    DIR* folder = opendir(source.disk.c_str());
    if (folder == nullptr)
        return Fail(kArchiveError, "Cannot open folder " + source.disk + ": " + SystemText(errno), true);
    std::vector<std::string> names;
    while (struct dirent* item = readdir(folder)) {
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
            names.push_back(item->d_name);
    }
    closedir(folder);
    // Sorted so the member order does not depend on the order the filesystem lists names in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const Source child{source.disk + "/" + name, source.stored + "/" + name};
        struct stat childStatus;
        // Without recursion subfolders are left out entirely, not even as empty entries; a child
        // lstat cannot read is passed on so AddTree reports it.
        if (!recursive && lstat(child.disk.c_str(), &childStatus) == 0 && S_ISDIR(childStatus.st_mode))
            continue;
        failure = AddTree(writer, child, exclusions, recursive, false, added);
        if (failure.code != kOk)
            return failure;
    }
    return Failure();
}

// Each non-empty line is a path, stored under StoredName like a name on the command line; a
// trailing CR is dropped for CRLF lists.
Failure ReadListFile(const std::string& list, const Command& command, std::vector<Source>& sources)
{
    std::ifstream in(list);
    if (!in)
        return Fail(kArchiveError, "Cannot open list file " + list, true);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            sources.push_back({line, StoredName(line, command)});
    }
    return Failure();
}

// Folder members may be stored with a trailing '/'; trimming makes them compare equal to the names
// the add and delete commands use, while "/" stays as it is.
std::string TrimmedName(std::string name)
{
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

// Adding to an archive that exists keeps its members, except those the command adds anew. A
// compressed file holds one file only and is simply replaced.
Failure KeepExistingMembers(Writer& writer, const Command& command, const std::set<std::string>& added)
{
    struct stat status;
    // With no archive yet (its file or first volume missing) there is nothing to keep.
    if (::stat(ArchiveFiles(command.archive).front().c_str(), &status) != 0)
        return Failure();
    Reader reader;
    Failure failure = reader.Open(command.archive, command);
    if (failure.code != kOk)
        return failure;
    while (struct archive_entry* entry = reader.Next(failure)) {
        ArchiveType type = ArchiveType::Default;
        // An add without a type writes 7z, so an existing archive must be of that type; the check
        // runs on each member, once the reader knows its format.
        const ArchiveType wanted = command.type == ArchiveType::Default ? ArchiveType::SevenZip : command.type;
        if (!reader.WritableType(type) || type != wanted)
            return Fail(kBadCommandLine, "The archive exists with another type: " +
                                             std::string(archive_format_name(reader.Handle())));
        // A member the command added anew is skipped, so its new copy, already written before the
        // kept members, replaces it.
        if (added.count(TrimmedName(Reader::Name(entry))) != 0) {
            archive_read_data_skip(reader.Handle());
            continue;
        }
        failure = writer.CopyMember(reader, entry);
        if (failure.code != kOk)
            return failure;
    }
    // Carries any read error Next reported; the end of the archive leaves it at kOk.
    return failure;
}

// Sources are gathered and the Writer opened before the old archive is read; new files are written
// first, kept members after them, and only Commit replaces the archive, so any earlier return
// leaves the old one as it was.
Failure Add(const Command& command)
{
    Exclusions exclusions;
    Failure failure = exclusions.Load(command.exclusions);
    if (failure.code != kOk)
        return failure;
    std::vector<Source> sources;
    for (const std::string& name : command.names)
        sources.push_back({name, StoredName(name, command)});
    for (const std::string& list : command.listFiles) {
        failure = ReadListFile(list, command, sources);
        if (failure.code != kOk)
            return failure;
    }
    // Pairs bring their own stored name and bypass StoredName.
    for (const auto& pair : command.pairs)
        sources.push_back({pair.first, pair.second});

    Writer writer(command.archive);
    failure = writer.Open(command.type, command);
    if (failure.code != kOk)
        return failure;
    std::set<std::string> added;
    for (const Source& source : sources) {
        failure = AddTree(writer, source, exclusions, command.recursive, true, added);
        if (failure.code != kOk)
            return failure;
    }
    // A compressed file is replaced whole, so its old content is never read.
    if (!IsRawType(command.type)) {
        failure = KeepExistingMembers(writer, command, added);
        if (failure.code != kOk)
            return failure;
    }
    return writer.Commit(command.volumeSizes);
}

bool Matches(const std::vector<std::string>& names, const std::string& member)
{
    const std::string trimmed = TrimmedName(member);
    for (const std::string& name : names) {
        if (name == trimmed || fnmatch(name.c_str(), trimmed.c_str(), FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}

Failure Delete(const Command& command)
{
    Reader reader;
    Failure failure = reader.Open(command.archive, command);
    if (failure.code != kOk)
        return failure;
    // Commit is called without volume sizes below, so a multi-volume archive is refused rather
    // than written back as one file.
    if (reader.IsMultiVolume())
        return Fail(kBadCommandLine, "Cannot change a multi-volume archive");
    Writer writer(command.archive);
    // The writer opens on the first member, since the type to write is known only after the reader
    // has read a header.
    bool opened = false;
    while (struct archive_entry* entry = reader.Next(failure)) {
        if (!opened) {
            if (reader.IsRaw())
                return Fail(kBadCommandLine, "Cannot delete from a compressed file");
            failure = writer.OpenLike(reader, command);
            if (failure.code != kOk)
                return failure;
            opened = true;
        }
        if (Matches(command.names, Reader::Name(entry))) {
            archive_read_data_skip(reader.Handle());
            continue;
        }
        failure = writer.CopyMember(reader, entry);
        if (failure.code != kOk)
            return failure;
    }
    // A read error ends the loop just as the end of the archive does; it is told apart here, and
    // the archive is left as it was.
    if (failure.code != kOk)
        return failure;
    // An archive with no members is left untouched and the delete succeeds.
    if (!opened)
        return Failure();
    return writer.Commit({});
}

// Whether a member name would leave the output folder.
bool Escapes(const std::string& name)
{
    // Example: "/etc/x" and "a/../b" escape; "a/..b" and "a//b" do not, as only a whole ".." part
    // counts.
    if (name.empty() || name[0] == '/')
        return true;
    size_t start = 0;
    // The "<=" lets the part after the last slash be tested too, including an empty one after a
    // trailing '/'.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// Whether a folder on the way from folder to its member relative is a symbolic link, which an
// earlier member may have planted to lead the write elsewhere.
bool ThroughLink(const std::string& folder, const std::string& relative)
{
    // Example: folder "out" and relative "a/b/c.txt" check "out/a" and "out/a/b"; the member's own
    // last part is left to the disk writer's options. A part that does not exist yet is not a
    // link.
    std::string path = folder;
    size_t start = 0;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
        path += "/" + relative.substr(start, slash - start);
        start = slash + 1;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return true;
    }
    return false;
}

Failure Extract(const Command& command)
{
    Exclusions exclusions;
    Failure failure = exclusions.Load(command.exclusions);
    if (failure.code != kOk)
        return failure;
    Reader reader;
    failure = reader.Open(command.archive, command);
    if (failure.code != kOk)
        return failure;
    // "." when no output folder was given.
    const std::string folder = command.outputFolder.empty() ? "." : command.outputFolder;
    // The member names are checked here (Escapes, ThroughLink), so the output folder itself may
    // be given with "..", as an absolute path or through a link.
    struct archive* disk = archive_write_disk_new();
    // A file in the way is removed rather than written through, in case it is a link.
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                             (command.assumeYes ? ARCHIVE_EXTRACT_UNLINK : ARCHIVE_EXTRACT_NO_OVERWRITE));
    while (struct archive_entry* entry = reader.Next(failure)) {
        const std::string name = Reader::Name(entry);
        const bool isFolder = archive_entry_filetype(entry) == AE_IFDIR;
        // With 'e' members are flattened to their base names, so folder entries have nothing to
        // create and are skipped like excluded ones.
        if (exclusions.Excludes(name) || (command.letter == 'e' && isFolder)) {
            archive_read_data_skip(reader.Handle());
            continue;
        }
        const std::string relative = command.letter == 'e' ? BaseName(name) : name;
        // The first bad name stops the extraction; members already written stay on disk.
        if (Escapes(relative) || ThroughLink(folder, relative)) {
            failure = Fail(kArchiveError, "Member name leaves the output folder: " + name, true);
            break;
        }
        // The entry is renamed in place, so the disk writer creates it under the output folder.
        archive_entry_set_pathname_utf8(entry, (folder + "/" + relative).c_str());
        // A hard link names its target by member name, which must stay inside as well.
        if (const char* hard = archive_entry_hardlink(entry)) {
            const std::string target = command.letter == 'e' ? BaseName(hard) : std::string(hard);
            if (Escapes(target) || ThroughLink(folder, target)) {
                failure = Fail(kArchiveError, "Member link leaves the output folder: " + name, true);
                break;
            }
            archive_entry_set_hardlink(entry, (folder + "/" + target).c_str());
        }
        // A warning passes; only a failed or fatal header stops the extraction.
        if (archive_write_header(disk, entry) < ARCHIVE_WARN) {
            failure = ArchiveFailure(disk, "Cannot extract " + name);
            break;
        }
        std::vector<char> buffer(kBlock);
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.Handle(), buffer.data(), buffer.size());
            if (n < 0) {
                failure = reader.DataFailure(entry);
                break;
            }
            if (n == 0)
                break;
            if (archive_write_data(disk, buffer.data(), static_cast<size_t>(n)) < 0) {
                failure = ArchiveFailure(disk, "Cannot extract " + name);
                break;
            }
        }
        // A data failure stops the whole extraction, not only this member.
        if (failure.code != kOk)
            break;
        if (archive_write_finish_entry(disk) < ARCHIVE_WARN) {
            failure = ArchiveFailure(disk, "Cannot extract " + name);
            break;
        }
    }
    // The disk writer is closed on every path; its failure is reported only when nothing failed
    // before.
    if (archive_write_close(disk) != ARCHIVE_OK && failure.code == kOk)
        failure = ArchiveFailure(disk, "Cannot extract");
    archive_write_free(disk);
    return failure;
}

Failure List(const Command& command, std::vector<C7zListEntry>* listing)
{
    // Checked first, so a missing listing fails before the archive is opened.
    if (listing == nullptr)
        return Fail(kBadCommandLine, "No listing to fill");
    Reader reader;
    Failure failure = reader.Open(command.archive, command);
    if (failure.code != kOk)
        return failure;
    // Filled locally and appended only after the whole archive was read, so on failure the
    // caller's listing keeps exactly what it had.
    std::vector<C7zListEntry> entries;
    while (struct archive_entry* entry = reader.Next(failure)) {
        C7zListEntry item;
        // Folders are listed by their name alone, without the '/' some types store behind it.
        item.name = ToWide(TrimmedName(Reader::Name(entry)));
        uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
        if (!archive_entry_size_is_set(entry)) {
            // A compressed file records no size: count what it unpacks to.
            size = 0;
            std::vector<char> buffer(kBlock);
            la_ssize_t n;
            while ((n = archive_read_data(reader.Handle(), buffer.data(), buffer.size())) > 0)
                size += static_cast<uint64_t>(n);
            if (n < 0)
                return reader.DataFailure(entry);
        }
        // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives sizeHigh 1 and
        // sizeLow 0x40000000.
        item.sizeLow = static_cast<uint32_t>(size);
        item.sizeHigh = static_cast<uint32_t>(size >> 32);
        item.mode = static_cast<uint32_t>(archive_entry_mode(entry));
        // Anything that is not a folder, links included, is listed as "F".
        item.type = archive_entry_filetype(entry) == AE_IFDIR ? "D" : "F";
        entries.push_back(item);
    }
    if (failure.code != kOk)
        return failure;
    listing->insert(listing->end(), entries.begin(), entries.end());
    return Failure();
}

Failure Run(CompressionParams* params)
{
    Command command;
    std::string error;
    if (!ParseCommandLine(ToUtf8(params->commandLine), command, error))
        return Fail(kBadCommandLine, error);
    // Volume sizes are refused for every other command before any archive is touched.
    if (command.letter != 'a' && !command.volumeSizes.empty())
        return Fail(kBadCommandLine, "Volume sizes belong to the add command");
    switch (command.letter) {
    case 'a':
        return Add(command);
    case 'd':
        return Delete(command);
    case 'e':
    case 'x':
        return Extract(command);
    // Any letter other than a, d, e and x lists the archive.
    default:
        return List(command, params->listing);
    }
}

}  // namespace
}  // namespace h7z

extern "C" __attribute__((visibility("default"))) int Handle7zCompression(CompressionParams* params)
{
    // A null params gets the code alone, as there is nowhere to put a text.
    if (params == nullptr)
        return h7z::kBadCommandLine;
    h7z::Failure failure;
    try {
        failure = h7z::Run(params);
    } catch (const std::exception& e) {
        // An exception, such as a failed allocation, becomes an archive error with its text, so
        // none leaves the exported function.
        failure = h7z::Fail(h7z::kArchiveError, e.what());
    }
    // Success leaves both error text fields as the caller set them.
    if (failure.code == h7z::kOk)
        return h7z::kOk;
    // Texts naming a caller's file go back in the wide field so the name comes out as it was
    // spelled; all others use the narrow one.
    if (failure.wide)
        params->wideErrorText = h7z::ToWide(failure.text);
    else
        params->errorText = failure.text;
    return failure.code;
}
