#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXTypes.h"

// The platform's 64-bit stat record.
typedef struct stat64 SJyFileStat;

// One open file: a POSIX descriptor or a stdio stream (never both), opened by a UTF-8 name.
// Reads and writes never return a short count silently (interrupted calls are resumed); all
// positions are 64-bit. Every operation returns CJyError: with nothing open the I/O operations
// fail with Win32 6, failing system calls with the ErrNo error of their errno, and errors of the
// layers below come back with this object's location pushed. The object owns what it holds and
// closes it on destruction. One object is used by one thread at a time; the static operations
// keep no state.
class CJyFile {
public:
    typedef int64_t offset;

    // Flags of Delete.
    static constexpr DWORD DELETE_FORCE = 0x1;          // make the file writable when unlink fails
    static constexpr DWORD DELETE_FORCE_ONLY = 0x2;     // skip the plain unlink (implies DELETE_FORCE)
    static constexpr DWORD DELETE_NO_EXIST_CHECK = 0x8; // do not test first whether the name exists
    static constexpr DWORD DELETE_IGNORE_CHMOD = 0x10;  // go on when making the file writable fails

    CJyFile();
    ~CJyFile();
    CJyFile(const CJyFile&) = delete;
    CJyFile& operator=(const CJyFile&) = delete;

    // Closes the descriptor, then the stream; the name is kept. A failing descriptor close
    // returns before the stream is looked at; the descriptor is -1 either way.
    CJyError Close();
    // Close what is open (a close failure is returned and nothing is opened), then open; on
    // success the absolute form of path becomes the name. A failed open leaves the object closed
    // with its old name.
    CJyError Open(const char* path, int flags, int mode);
    // The fourth argument is ignored on this platform.
    CJyError Open(const char* path, int flags, int mode, int ignored);
    // A stream by fopen mode. Null or empty path: Win32 87 "FileName cannot be NULL or empty";
    // null or empty mode: Win32 87 "Mode cannot be NULL or empty".
    CJyError Open(const char* path, const char* mode);

    // Reads until length bytes or the end of the file; count (may be null) receives the bytes
    // read (0 at the end of the file).
    CJyError Read(void* buffer, unsigned length, unsigned* count);
    // Writes all length bytes (none for 0); written (may be null) receives length.
    CJyError Write(const void* data, unsigned length, unsigned* written);
    // whence is SEEK_SET, SEEK_CUR or SEEK_END; position (may be null) receives the result.
    CJyError Seek(offset distance, int whence, offset* position);
    CJyError Tell(offset& position);
    // The size; the position is left where it was.
    CJyError Size(unsigned long long& size);
    // Pushes written data to the disk (fflush, then fsync).
    CJyError Flush();
    // Sets the file length to length, or to the current position for -1; the position ends at
    // the new length.
    CJyError Truncate(offset length);
    // True exactly when the position equals the size; the position is unchanged.
    CJyError IsEOF(bool& eof);

    // The descriptor, the stream's descriptor, or -1.
    int GetFD() const;
    // The stored absolute name; an empty text when there is none.
    const char* GetName() const;
    bool IsValid() const;
    // Closes what is open, adopts the descriptor and stores the absolute form of name. Null or
    // empty name: Win32 87 "FileName cannot be NULL or empty" and nothing changes.
    CJyError Attach(int descriptor, const char* name);
    // Gives up the descriptor without closing it and returns it, copying the name into name
    // (when given) and clearing it; -1 and no change when no descriptor is held.
    int Detach(CJyString* name);
    CJyError Chmod(int mode);
    // The time getters write only the pointers that are not null. The creation time is always 0.
    CJyError GetTimes(time_t* created, time_t* modified, time_t* accessed);
    CJyError GetTimes(CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed);
    // SetTimes of the stored name (also after Close). No name: Win32 87 "FileName cannot be NULL
    // or empty".
    CJyError SetTimes(time_t* created, time_t* modified, time_t* accessed);

    // Stat, Chmod, GetTimes and SetTimes take the name as given, without the locale conversion.
    static CJyError Stat(const char* path, SJyFileStat& record);
    static CJyError Chmod(const char* path, int mode);
    static CJyError GetTimes(const char* path, time_t* created, time_t* modified, time_t* accessed);
    static CJyError GetTimes(const std::string& path, CTimeStamp* created, CTimeStamp* modified,
                             CTimeStamp* accessed);
    // A missing modification or access time keeps the file's current one; created is ignored.
    static CJyError SetTimes(const char* path, time_t* created, time_t* modified, time_t* accessed);
    // Succeeds and does nothing on this platform.
    static CJyError EnableLongNamespace(const char* path);
    // Copies the bytes of source into destination (created, or truncated; mode 0777 before the
    // umask). Nothing else of the source is carried over; a partly written destination stays.
    static CJyError Copy(const char* source, const char* destination);
    // Reads a whole file into a new buffer (free it with delete[]) with a zero byte after the
    // data. Null path or data: Win32 87; an empty file: Win32 4306 "FileSize is <= 0".
    static CJyError ReadWholeFile(const char* path, char** data, size_t& length);
    // The same into a string; a file holding a zero byte: Win32 13 "FileSize != StringSize" (the
    // string then holds the text before it).
    static CJyError ReadWholeFile(const char* path, std::string& text);
    // Replaces the file's content with data (created with mode 0644 when missing).
    static CJyError WriteWholeFile(const std::string& path, const std::string& data);
    // Deletes a file by the DELETE_* flags. A name that does not exist is a success unless
    // DELETE_NO_EXIST_CHECK is given. Null name: ErrNo 22 "FileName=(null)"; empty: ErrNo 22
    // "FileName=[]". The forced path never changes the mode of a symbolic link's target.
    static CJyError Delete(const char* path, DWORD flags);
    static CJyError Delete(const char* path, bool force);

private:
    CJyError ReadAll(char* buffer, unsigned long long length, unsigned long long& count);
    CJyError WriteAll(const char* data, unsigned long long length);
    CJyError Adopt(const char* path);

    int m_fd;
    CJyString m_name;
    FILE* m_stream;
};
