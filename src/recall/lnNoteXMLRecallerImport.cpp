// The staging file's import into the database through the DXL importer.
#include <sys/stat.h>

#include <atomic>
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

int lnNoteXMLRecallerActual::RestoreNoteFromFile()
{
    FILE* file = fopen(m_stagingPath, "rb");
    if (file == nullptr) {
        Log("RestoreNoteFromFile", 1, "Error: unable to open restore data file. fopen(...) returned NULL.");
        return 0;
    }
    Log("RestoreNoteFromFile", 1, "Opened staging file: [%s].", m_stagingPath);

    struct stat status;
    if (fstat(fileno(file), &status) != 0) {
        Log("RestoreNoteFromFile", 1, "Error: unable to read the size of the restore data file.");
        CloseStagingFile(file);
        return 0;
    }
    const int64_t size = static_cast<int64_t>(status.st_size);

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
