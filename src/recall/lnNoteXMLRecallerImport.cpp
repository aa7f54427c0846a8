// The staging file's import into the database through the DXL importer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "recall/lnNoteXMLRecallerActual.h"

namespace {

// The data-mover service's header in front of the document; skipped, never interpreted.
const uint32_t kHeaderSize = 133;
// Files above this size are streamed from the file instead of being held in memory whole.
const int64_t kNoteSizeThreshold = 39999999;
// Sizes are signed 32-bit counts.
const int64_t kLargestSize = INT32_MAX;

std::atomic<lnNoteXMLRecallerActual::FileReader> s_fileReader{nullptr};
std::atomic<lnNoteXMLRecallerActual::FileSeeker> s_fileSeeker{nullptr};

size_t ReadFile(void* buffer, size_t size, size_t count, FILE* file)
{
    lnNoteXMLRecallerActual::FileReader reader = s_fileReader.load();
    return reader != nullptr ? reader(buffer, size, count, file) : fread(buffer, size, count, file);
}

int SeekFile(FILE* file, off_t offset, int whence)
{
    lnNoteXMLRecallerActual::FileSeeker seeker = s_fileSeeker.load();
    return seeker != nullptr ? seeker(file, offset, whence) : fseeko(file, offset, whence);
}

// What a file of this mode is, for a log line.
const char* KindOfFile(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "a file of unknown kind";
}

}  // namespace

void lnNoteXMLRecallerActual::SetFileReaderForTest(FileReader reader)
{
    s_fileReader.store(reader);
}

void lnNoteXMLRecallerActual::SetFileSeekerForTest(FileSeeker seeker)
{
    s_fileSeeker.store(seeker);
}

bool lnNoteXMLRecallerActual::CloseStagingFile(FILE* file)
{
    int closed = fclose(file);
    if (closed != 0) {
        Log("RestoreNoteFromFile", 1, "Error: unable to close restore data file. fclose(...) returned: [%d].", closed);
        return false;
    }
    Log("RestoreNoteFromFile", 1, "Closed staging file: [%s].", m_stagingPath);
    return true;
}

FILE* lnNoteXMLRecallerActual::OpenStagingFile(int64_t* size)
{
    static const char kFn[] = "RestoreNoteFromFile";
    // This recall made the file, but whoever can write the staging folder may have put something
    // else at its name before the reply came: a link would import a document from anywhere, and
    // a FIFO would hold the host's thread in open() for ever. So the name is opened without
    // following a link and without waiting, and only a regular file is read; what is known of the
    // file from then on is known of the opened file, whatever the name holds by then.
    const int fd = open(m_stagingPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    struct stat status = {};
    if (fd >= 0 && fstat(fd, &status) != 0)
        error = errno;
    // What stands at the name when it is no regular file. O_NOFOLLOW fails with ELOOP exactly
    // when the name is a symbolic link; a socket cannot be opened at all, so a name that could
    // not be opened is looked at, for the log only.
    const char* kind = nullptr;
    if (fd < 0 && error == ELOOP)
        kind = KindOfFile(S_IFLNK);
    else if (fd < 0 && error != ENOENT && lstat(m_stagingPath, &status) == 0 && !S_ISREG(status.st_mode))
        kind = KindOfFile(status.st_mode);
    else if (fd >= 0 && error == 0 && !S_ISREG(status.st_mode))
        kind = KindOfFile(status.st_mode);

    FILE* file = nullptr;
    if (fd >= 0 && error == 0 && kind == nullptr) {
        // The stream reads the regular file as any other: without the flag it was opened with.
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (file = fdopen(fd, "rb")) == nullptr)
            error = errno;
    }
    if (file == nullptr) {
        if (fd >= 0)
            close(fd);
        Log(kFn, 1, "Error: unable to open restore data file. fopen(...) returned NULL.");
        if (kind != nullptr)
            Log(kFn, 1, "Error: the staging file [%s] is %s, not a regular file; it is not read.", m_stagingPath,
                kind);
        else
            Log(kFn, 1, "Error: the staging file [%s] could not be opened for reading: errno [%d]: [%s].",
                m_stagingPath, error, strerror(error));
        return nullptr;
    }
    Log(kFn, 1, "Opened staging file: [%s].", m_stagingPath);
    *size = static_cast<int64_t>(status.st_size);
    return file;
}

int lnNoteXMLRecallerActual::RestoreNoteFromFile()
{
    int64_t size = 0;
    FILE* file = OpenStagingFile(&size);
    if (file == nullptr)
        return 0;

    unsigned char* buffer = nullptr;
    if (size > kNoteSizeThreshold) {
        m_largeNote = true;
        Log("RestoreNoteFromFile", 1, "Size of current note exceeded notesize threshold");
    } else {
        m_largeNote = false;
        Log("RestoreNoteFromFile", 1, "Current notesize is within the notesize threshold");
        // An empty file still gets a buffer, so that Import refuses it for its size.
        buffer = static_cast<unsigned char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
        if (buffer == nullptr) {
            Log("RestoreNoteFromFile", 1, "Error: failure in allocating buffer for restore data.");
            CloseStagingFile(file);
            return 0;
        }
        const size_t read = size > 0 ? ReadFile(buffer, 1, static_cast<size_t>(size), file) : 0;
        if (!CloseStagingFile(file)) {
            free(buffer);
            return 0;
        }
        file = nullptr;
        // Importing a buffer that was not filled whole would import whatever it held before.
        if (read != static_cast<size_t>(size)) {
            Log("RestoreNoteFromFile", 1,
                "Error: unable to read restore data file. fread(...) returned: [%lu] of [%lu] bytes.",
                static_cast<unsigned long>(read), static_cast<unsigned long>(size));
            free(buffer);
            return 0;
        }
    }

    Log("RestoreNoteFromFile", 3, "Calling Import() for note %d", static_cast<int>(m_noteId));
    const int imported = Import(m_database, buffer, file, size);
    free(buffer);
    if (imported == 0) {
        Log("RestoreNoteFromFile", 1, "Error: failure retrieving data from restore data file.");
        if (file != nullptr)
            CloseStagingFile(file);
        return 0;
    }
    Log("RestoreNoteFromFile", 3, "Returned from Import() for note %d", static_cast<int>(m_noteId));
    if (file != nullptr && !CloseStagingFile(file))
        return 0;
    return 1;
}

int lnNoteXMLRecallerActual::Import(DBHANDLE database, unsigned char* buffer, FILE* file, int64_t size)
{
    // A file no longer than the header holds no document, and one of 2 GiB or more does not fit
    // the 32-bit counts of the reader.
    const bool sourcePresent = m_largeNote ? file != nullptr : buffer != nullptr;
    if (!sourcePresent || size <= static_cast<int64_t>(kHeaderSize) || size > kLargestSize) {
        Log("Import", 1, "Error: invalid parameters passed in.");
        return 0;
    }

    Log("Import", 3, "creating Importer for note %d", static_cast<int>(m_noteId));
    DXLIMPORTHANDLE importer = 0;
    STATUS status = DXLCreateImporter(&importer);
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("Import", 1,
            "Error: unable to create importer. DXLCreateImporter(...) returned: [%d]. Resulting error string: [%s].",
            static_cast<int>(status), m_errorText);
        return 0;
    }

    ImportStreamState state;
    state.memory = m_largeNote ? nullptr : buffer + kHeaderSize;
    state.file = m_largeNote ? file : nullptr;
    state.remaining = static_cast<uint32_t>(size) - kHeaderSize;
    state.offset = 0;
    state.streaming = m_largeNote;
    state.failed = false;

    Log("Import", 3, "setting import prop for note %d", static_cast<int>(m_noteId));
    int32_t option = DXLIMPORTOPTION_REPLACE_ELSE_CREATE;
    int32_t replicaRequired = 0;
    status = DXLSetImporterProperty(importer, iDocumentsImportOption, &option);
    if (status == NOERROR)
        status = DXLSetImporterProperty(importer, iReplicaRequiredForReplaceOrUpdate, &replicaRequired);
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("Import", 1,
            "Error: failed to configure DXL importer. DXLSetImporterProperty(...) returned: [%d]. Resulting error "
            "string: [%s].",
            static_cast<int>(status), m_errorText);
        DXLDeleteImporter(importer);
        return 0;
    }

    Log("Import", 3, "calling ImportStreamfunc for note %d", static_cast<int>(m_noteId));
    try {
        status = DXLImport(importer, &lnNoteXMLRecallerActual::DXLImportStreamFunc, database, &state);
    } catch (...) {
        Log("Import", 1, "Error: general import failure with no error code");
        DXLDeleteImporter(importer);
        return 0;
    }
    if (status != NOERROR) {
        Log("Import", 1, "Error: general import failure. DXLImport(...) returned: [%d].", static_cast<int>(status));
        DXLDeleteImporter(importer);
        return 0;
    }
    // The importer took what the reader gave it; a document cut short by a failed read is not
    // the archived one, whatever the importer made of it.
    if (state.failed) {
        Log("Import", 1, "Error: the restore data file could not be read whole; %u of %u bytes were imported.",
            state.offset, static_cast<uint32_t>(size) - kHeaderSize);
        DXLDeleteImporter(importer);
        return 0;
    }
    m_imported = true;
    Log("Import", 3, "returned form Importstreamfunc for note %d- result %d", static_cast<int>(m_noteId),
        static_cast<int>(status));
    DXLDeleteImporter(importer);
    return 1;
}

uint32_t lnNoteXMLRecallerActual::DXLImportStreamFunc(unsigned char* buffer, uint32_t length, void* context)
{
    ImportStreamState* state = static_cast<ImportStreamState*>(context);
    if (buffer == nullptr || state == nullptr || state->remaining == 0)
        return 0;
    uint32_t n = length < state->remaining ? length : state->remaining;
    if (!state->streaming) {
        if (state->memory == nullptr)
            return 0;
        memcpy(buffer, state->memory + state->offset, n);
    } else {
        const uint32_t at = kHeaderSize + state->offset;
        if (state->file == nullptr || SeekFile(state->file, static_cast<off_t>(at), SEEK_SET) != 0) {
            printf("file seek failed at offset %u\n", at);
            // Reading from wherever the file stands would hand over the wrong bytes.
            state->failed = true;
            state->remaining = 0;
            return 0;
        }
        size_t read = ReadFile(buffer, 1, n, state->file);
        if (read != n) {
            printf("file read failed, bytesRead %lu is not equal to bytesToRead %u\n", static_cast<unsigned long>(read), n);
            // Only the bytes that were read go to the importer, and the data ends after them.
            state->failed = true;
            n = static_cast<uint32_t>(read);
            state->offset += n;
            state->remaining = 0;
            return n;
        }
    }
    state->offset += n;
    state->remaining -= n;
    return n;
}
