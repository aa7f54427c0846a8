/*
 * Tests FXFile's wrappers that give Win32-style file calls a POSIX backing. KWCreateFile maps
 * dispositions onto open, and the read, write, seek, flush, truncate, size, time, fopen, move,
 * copy, remove and folder calls report failures as errno-family CJyError values. Each failure text
 * names the call and the file. Most calls take narrow or wide paths, and the tests use both. A
 * handle or stream passed in is replaced by the call and emptied when the call fails.
 */
#include "foundation/FXFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

using ::testing::HasSubstr;

namespace fx_file_test {

// Shorthand for the errno-family code of e; for example, ENOENT gives the same 0xECCC0002 that
// missing paths produce elsewhere.
HRESULT ErrNoCode(int e)
{
    return FXErrorUtil::CodeFromErrNo(e);
}

class FXFileTest : public ::testing::Test {
protected:
    // Joins the temporary folder and name into a full path string.
    std::string Path(const std::string& name) const { return m_folder / name; }

    void Write(const std::string& name, const std::string& data) const
    {
        std::ofstream(Path(name), std::ios::binary) << data;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t Mode(const std::string& name) const
    {
        struct stat record;
        EXPECT_EQ(stat(Path(name).c_str(), &record), 0);
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
        return record.st_mode & 07777;
    }

    kwtest::TempFolder m_folder;
};

TEST_F(FXFileTest, DispositionsOnExistingAndMissingFiles)
{
    struct Case {
        DWORD disposition;
        bool exists;
        HRESULT code;
        // Expected contents afterwards, or null when the file must not exist.
        const char* contentAfter;  // null when the file must not exist afterwards
        // Set when a successful call must still leave EEXIST in errno to report an existing file.
        bool eexistAfter;           // success reports an existing file through errno
    };
    // Each disposition is tried against a missing file and an existing "old" one. CREATE_NEW fails
    // on an existing file, and OPEN_EXISTING and TRUNCATE_EXISTING fail on a missing one.
    // CREATE_ALWAYS and TRUNCATE_EXISTING empty an existing file, while OPEN_ALWAYS keeps it.
    const Case cases[] = {
        {CREATE_NEW, false, 0, "", false},
        {CREATE_NEW, true, ErrNoCode(EEXIST), "old", false},
        {CREATE_ALWAYS, false, 0, "", false},
        {CREATE_ALWAYS, true, 0, "", true},
        {OPEN_EXISTING, false, ErrNoCode(ENOENT), nullptr, false},
        {OPEN_EXISTING, true, 0, "old", false},
        {OPEN_ALWAYS, false, 0, "", false},
        {OPEN_ALWAYS, true, 0, "old", true},
        {TRUNCATE_EXISTING, false, ErrNoCode(ENOENT), nullptr, false},
        {TRUNCATE_EXISTING, true, 0, "", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
        // Each case gets its own file f0, f1, ... so no case sees another's file.
        const std::string name = "f" + std::to_string(index++);
        if (c.exists)
            Write(name, "old");
        auto_handle handle;
        // errno is cleared so the check afterwards sees only what KWCreateFile set.
        errno = 0;
        CJyError error = FXFile::KWCreateFile(handle, Path(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              c.disposition, 0, nullptr);
        const int errnoAfter = errno;
        EXPECT_EQ(error.GetCode(), c.code);
        // The handle is valid exactly when the call succeeds.
        EXPECT_EQ(handle.valid(), c.code == 0);
        if (c.eexistAfter) {
            EXPECT_EQ(errnoAfter, EEXIST);
        }
        // A failed open of a missing file must not create it.
        if (c.contentAfter == nullptr)
            EXPECT_FALSE(FXFile::DoesFileExist(Path(name)));
        else
            EXPECT_EQ(Read(name), c.contentAfter);
    }
}

TEST_F(FXFileTest, UnsupportedDispositionsAreRefusedAndEmptyTheHandle)
{
    // Dispositions 0 and 6 lie outside the supported set: the call fails with EINVAL, creates
    // nothing, and empties the handle.
    for (DWORD disposition : {0u, 6u}) {
        // The handle starts with an open descriptor so the test can see it being emptied.
        auto_handle handle(::open(m_folder.path().c_str(), O_RDONLY));
        ASSERT_TRUE(handle.valid());
        CJyError error = FXFile::KWCreateFile(handle, Path("x"), GENERIC_READ, 0, nullptr, disposition, 0, nullptr);
        EXPECT_EQ(error.GetCode(), ErrNoCode(EINVAL));
        EXPECT_THAT(error.AsString(), HasSubstr("Unsupported disposition " + std::to_string(disposition)));
        EXPECT_FALSE(handle.valid());
    }
    EXPECT_FALSE(FXFile::DoesFileExist(Path("x")));
}

TEST_F(FXFileTest, CreateReplacesTheDescriptorTheHandleHeld)
{
    Write("a", "a");
    Write("b", "b");
    auto_handle handle;
    ASSERT_FALSE(FXFile::KWCreateFile(handle, Path("a"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr).IsError());
    const int first = handle.get();
    ASSERT_FALSE(FXFile::KWCreateFile(handle, Path("b"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr).IsError());
    EXPECT_NE(handle.get(), first);
    // fcntl on the first descriptor returns -1, showing the handle closed it when it took the new
    // one.
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    // A failed open leaves the handle empty rather than still holding b.
    EXPECT_TRUE(FXFile::KWCreateFile(handle, Path("missing"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr).IsError());
    EXPECT_FALSE(handle.valid());
}

TEST_F(FXFileTest, ReturnedHandleCarriesTheErrnoOfAFailure)
{
    errno = 0;
    // The handle-returning form shows failure only as an invalid handle; the cause is left in
    // errno.
    auto_handle missing = FXFile::KWCreateFile(Path("missing"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(errno, ENOENT);

    // The wide path is converted, so the file created through it is also found under the narrow
    // UTF-8 name.
    const std::wstring wide = FXString::ToWstring(Path("w\xC3\xA9"));
    auto_handle created = FXFile::KWCreateFile(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_TRUE(created.valid());
    EXPECT_TRUE(FXFile::DoesFileExist(Path("w\xC3\xA9")));
    EXPECT_TRUE(FXFile::DoesFileExist(wide));
}

TEST_F(FXFileTest, ReadWriteSeekFlushAndTruncateThroughAHandle)
{
    auto_handle handle;
    ASSERT_FALSE(FXFile::KWCreateFile(handle, Path("data"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                      nullptr).IsError());
    size_t count = 0;
    ASSERT_FALSE(FXFile::KWWriteFile(handle, "0123456789", 10, &count, nullptr).IsError());
    EXPECT_EQ(count, 10u);
    ASSERT_FALSE(FXFile::KWFlushFileBuffers(handle).IsError());

    long long position = -1;
    // Any method other than 0 and 1 counts from the end.
    ASSERT_FALSE(FXFile::KWSetFilePointer(handle, -4, 7, &position).IsError());
    EXPECT_EQ(position, 6);
    char buffer[16] = {};
    ASSERT_FALSE(FXFile::KWReadFile(handle, buffer, sizeof(buffer), &count, nullptr).IsError());
    EXPECT_EQ(std::string(buffer, count), "6789");
    // A second read at the end succeeds with count 0.
    ASSERT_FALSE(FXFile::KWReadFile(handle, buffer, sizeof(buffer), &count, nullptr).IsError());
    EXPECT_EQ(count, 0u);

    ASSERT_FALSE(FXFile::KWSetFilePointer(handle, 2, FILE_BEGIN, nullptr).IsError());
    // 2 from the start, then 3 further, gives position 5.
    ASSERT_FALSE(FXFile::KWSetFilePointer(handle, 3, FILE_CURRENT, &position).IsError());
    EXPECT_EQ(position, 5);

    ASSERT_FALSE(FXFile::KWTruncateFile(handle, 3).IsError());
    long long size = 0;
    ASSERT_FALSE(FXFile::KWGetFileSize(Path("data"), size).IsError());
    EXPECT_EQ(size, 3);
    // Truncating to a larger size grows the file; the size is read back through the wide path.
    ASSERT_FALSE(FXFile::KWTruncateFile(handle, 5000).IsError());
    ASSERT_FALSE(FXFile::KWGetFileSize(FXString::ToWstring(Path("data")), size).IsError());
    EXPECT_EQ(size, 5000);
}

TEST_F(FXFileTest, HandleCallsFailWithTheirTexts)
{
    Write("ro", "abc");
    auto_handle readOnly;
    ASSERT_FALSE(FXFile::KWCreateFile(readOnly, Path("ro"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr).IsError());
    size_t count = 99;
    // Writing through a read-only descriptor fails with EBADF, leaves count at 99 and leaves the
    // file unchanged.
    CJyError error = FXFile::KWWriteFile(readOnly, "xyz", 3, &count, nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(EBADF));
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't write 3 bytes to file"));
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(Read("ro"), "abc");

    // A default handle holds no descriptor, so each call fails and its text gives the byte count
    // or offset it was asked for.
    auto_handle closed;
    char buffer[8];
    EXPECT_THAT(FXFile::KWReadFile(closed, buffer, 8, nullptr, nullptr).AsString(),
                HasSubstr("Couldn't read 8 bytes from file"));
    EXPECT_THAT(FXFile::KWSetFilePointer(closed, 12, FILE_BEGIN, nullptr).AsString(), HasSubstr("Couldn't seek to 12"));
    EXPECT_THAT(FXFile::KWFlushFileBuffers(closed).AsString(), HasSubstr("Couldn't flush file's buffers"));
    EXPECT_THAT(FXFile::KWTruncateFile(closed, 7).AsString(), HasSubstr("Couldn't resize file to 7 bytes: "));
    long long size = 0;
    // The size call reports its failure as a failed stat of the named path.
    error = FXFile::KWGetFileSize(Path("nothing"), size);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't stat " + Path("nothing")));
}

TEST_F(FXFileTest, FileTimesAsTimeTAndTimeStamps)
{
    Write("t", "x");
    // utimbuf is {access, modified}: access 1000000000, modified 1100000000.
    struct utimbuf times = {1000000000, 1100000000};
    ASSERT_EQ(utime(Path("t").c_str(), &times), 0);
    struct stat record;
    ASSERT_EQ(stat(Path("t").c_str(), &record), 0);

    time_t created = 0, modified = 0, accessed = 0;
    ASSERT_FALSE(FXFile::GetFileTimes(Path("t"), &created, &modified, &accessed).IsError());
    // The created time is taken from st_ctime, the status-change time.
    EXPECT_EQ(created, record.st_ctime);
    EXPECT_EQ(modified, 1100000000);
    EXPECT_EQ(accessed, 1000000000);
    // Null outputs are allowed and skipped.
    EXPECT_FALSE(FXFile::GetFileTimes(Path("t"), static_cast<time_t*>(nullptr), nullptr, nullptr).IsError());

    CTimeStamp stampModified, stampAccessed;
    ASSERT_FALSE(FXFile::GetFileTimes(FXString::ToWstring(Path("t")), nullptr, &stampModified, &stampAccessed).IsError());
    // CTimeStamp counts 100 ns ticks: seconds times 10,000,000 plus 116444736000000000, the tick
    // value of time_t 0 in that scale.
    EXPECT_EQ(stampModified.Value(), 1100000000LL * 10000000 + 116444736000000000LL);
    EXPECT_EQ(stampAccessed.Value(), 1000000000LL * 10000000 + 116444736000000000LL);

    CJyError error = FXFile::GetFileTimes(Path("none"), &created, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("File stat failed"));
    // The CTimeStamp form also fails with ENOENT, and its error carries two chain items.
    error = FXFile::GetFileTimes(Path("none"), &stampModified, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    ASSERT_NE(error.Chain(), nullptr);
    EXPECT_EQ(error.Chain()->items.size(), 2u);
}

TEST_F(FXFileTest, KwfopenReplacesTheStreamItHolds)
{
    Write("one", "1");
    Write("two", "2");
    auto_fileptr stream;
    ASSERT_FALSE(FXFile::kwfopen(stream, Path("one"), "r").IsError());
    ASSERT_NE(stream.get(), nullptr);
    // Opening the second file replaces the first stream; the next read gives '2' from the new one.
    ASSERT_FALSE(FXFile::kwfopen(stream, FXString::ToWstring(Path("two")), L"r").IsError());
    EXPECT_EQ(fgetc(stream.get()), '2');

    // A failed open also empties the holder.
    CJyError error = FXFile::kwfopen(stream, Path("missing"), "r");
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_EQ(stream.get(), nullptr);
}

TEST_F(FXFileTest, DoesFileExistOnlyForFiles)
{
    Write("file", "");
    EXPECT_TRUE(FXFile::DoesFileExist(Path("file")));
    // A folder does not count as a file.
    EXPECT_FALSE(FXFile::DoesFileExist(m_folder.path()));
    EXPECT_FALSE(FXFile::DoesFileExist(Path("missing")));
    EXPECT_FALSE(FXFile::IsVolumeUnc(Path("file")));
}

TEST_F(FXFileTest, MoveKeepsAnExistingDestinationUnlessAskedToReplaceIt)
{
    Write("from", "new");
    Write("to", "old");
    // Without MOVEFILE_REPLACE_EXISTING (flags 0x2 here), an existing destination stops the move
    // with EEXIST and both files stay as they were.
    CJyError error = FXFile::KWMoveFileEx(Path("from"), Path("to"), 0x2);
    EXPECT_EQ(error.GetCode(), ErrNoCode(EEXIST));
    EXPECT_THAT(error.AsString(), HasSubstr("Destination file (" + Path("to") + ") exists."));
    EXPECT_EQ(Read("from"), "new");
    EXPECT_EQ(Read("to"), "old");

    // With replacing allowed, the source is gone and the destination holds its contents.
    ASSERT_FALSE(FXFile::KWMoveFileEx(Path("from"), Path("to"), MOVEFILE_REPLACE_EXISTING).IsError());
    EXPECT_FALSE(FXFile::DoesFileExist(Path("from")));
    EXPECT_EQ(Read("to"), "new");

    ASSERT_FALSE(FXFile::KWMoveFileEx(FXString::ToWstring(Path("to")), FXString::ToWstring(Path("moved")), 0).IsError());
    EXPECT_EQ(Read("moved"), "new");

    error = FXFile::KWMoveFileEx(Path("gone"), Path("other"), 0);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("Failed rename file (" + Path("gone") + ") to (" + Path("other") + ")."));
}

TEST_F(FXFileTest, CopyCarriesBytesAndPermissionBits)
{
    Write("empty", "");
    // The 0640 mode must carry over to the copy, even from an empty source.
    ASSERT_EQ(chmod(Path("empty").c_str(), 0640), 0);
    ASSERT_FALSE(FXFile::KWCopyFile(Path("empty"), Path("empty.copy"), 0).IsError());
    EXPECT_EQ(Read("empty.copy"), "");
    EXPECT_EQ(Mode("empty.copy"), 0640u);

    // 100000 bytes of the pattern i*7 include zero bytes, so a copy that stopped early or changed
    // bytes would show.
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    Write("big", big);
    // The destination starts twice as long, so equality afterwards shows it was truncated rather
    // than overwritten in place.
    Write("big.copy", std::string(200000, 'x'));
    ASSERT_FALSE(FXFile::KWCopyFile(FXString::ToWstring(Path("big")), FXString::ToWstring(Path("big.copy")), 0).IsError());
    EXPECT_EQ(Read("big.copy"), big);
}

TEST_F(FXFileTest, CopyFailuresNameTheFile)
{
    // A missing source fails at the open for reading.
    CJyError error = FXFile::KWCopyFile(Path("missing"), Path("dest"), 0);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't open " + Path("missing") + " for reading"));

    Write("src", "abc");
    // A missing destination folder fails at the open for writing, also with ENOENT.
    error = FXFile::KWCopyFile(Path("src"), Path("no/dest"), 0);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't open " + Path("no/dest") + " for writing"));

    // A folder opens for reading but cannot be read.
    error = FXFile::KWCopyFile(m_folder.path(), Path("dest"), 0);
    // EISDIR comes from the first read, and its text gives the 32768-byte read size.
    EXPECT_EQ(error.GetCode(), ErrNoCode(EISDIR));
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't read 32768 bytes from " + m_folder.path()));
}

TEST_F(FXFileTest, RemoveFile)
{
    Write("doomed", "x");
    ASSERT_FALSE(FXFile::RemoveFile(Path("doomed")).IsError());
    EXPECT_FALSE(FXFile::DoesFileExist(Path("doomed")));
    // Removing again through the wide path fails with ENOENT and names the unlink.
    CJyError error = FXFile::RemoveFile(FXString::ToWstring(Path("doomed")));
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("unlink failed, FileName=" + Path("doomed")));
}

TEST_F(FXFileTest, FolderCallsForwardToTheFolderFunctions)
{
    // Makes a and a/b in one call; CreateFolder on the existing a/b then gives EEXIST, and a new
    // a/c through a wide path succeeds.
    ASSERT_FALSE(FXFile::CreateFoldersIteratively(Path("a/b"), nullptr).IsError());
    EXPECT_EQ(FXFile::CreateFolder(Path("a/b"), nullptr).GetCode(), ErrNoCode(EEXIST));
    EXPECT_FALSE(FXFile::CreateFolder(FXString::ToWstring(Path("a/c")), nullptr).IsError());
}

}  // namespace fx_file_test
