/*
 * Exercises CJyFile on real files in a per-test temporary folder, under a UTF-8 locale, through
 * both ways of opening: descriptor flags with a mode, or a stdio mode string. Instance tests
 * follow one object from Open or Attach through reads, writes, seeks and truncation to Close or
 * Detach. The static helpers (Stat, Chmod, times, whole-file read and write, Copy, Delete) are
 * called by path. Errors are compared by full HRESULT code or by errno and message substring. Two
 * tests need the process itself: one drops root in a child to delete another owner's file, and one
 * interrupts a blocking pipe read with signals.
 */
#include "foundation/CJyFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/TempFolder.h"
#include "common/TestLocale.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace c_jy_file_test {

// Win32 codes sit in the low 16 bits under 0x8007: 0x57 is 87, 0x10D2 is 4306 and 0x0D is 13.
// kEINVAL follows the errno form, 0xECCC0000 plus the errno, 0x16 here.
const HRESULT kWin32_6 = static_cast<HRESULT>(0x80070006);
const HRESULT kWin32_13 = static_cast<HRESULT>(0x8007000D);
const HRESULT kWin32_87 = static_cast<HRESULT>(0x80070057);
const HRESULT kWin32_4306 = static_cast<HRESULT>(0x800710D2);
const HRESULT kEINVAL = static_cast<HRESULT>(0xECCC0016);

class CJyFileTest : public ::testing::Test {
protected:
    // The test fails unless the locale could be set. The locale member is declared before the
    // folder, so it is set before the folder is made and restored after the folder is removed.
    void SetUp() override { ASSERT_TRUE(m_locale.ok()); }

    std::string Path(const std::string& name) const { return m_folder / name; }
    void Write(const std::string& name, const std::string& data) const
    {
        // ASSERT in a helper returns from the helper only; the calling test still runs its next
        // line.
        ASSERT_FALSE(CJyFile::WriteWholeFile(Path(name), data).IsError());
    }
    std::string Read(const std::string& name) const
    {
        std::string text;
        EXPECT_FALSE(CJyFile::ReadWholeFile(Path(name).c_str(), text).IsError());
        return text;
    }

    kwtest::ScopedLocale m_locale{"C.UTF-8"};
    kwtest::TempFolder m_folder;
};

TEST_F(CJyFileTest, DescriptorReadWriteSeekAndSize)
{
    CJyFile file;
    // Descriptor open. The name carries non-ASCII bytes and must come back from GetName unchanged.
    ASSERT_FALSE(file.Open(Path("d\xC3\xA9").c_str(), O_RDWR | O_CREAT, 0600).IsError());
    EXPECT_TRUE(file.IsValid());
    EXPECT_EQ(std::string(file.GetName()), Path("d\xC3\xA9"));
    unsigned written = 0;
    ASSERT_FALSE(file.Write("0123456789", 10, &written).IsError());
    EXPECT_EQ(written, 10u);

    // Starts at -5 so the test sees Seek overwrite it with the new position.
    CJyFile::offset position = -5;
    ASSERT_FALSE(file.Seek(4, SEEK_SET, &position).IsError());
    EXPECT_EQ(position, 4);
    unsigned long long size = 0;
    ASSERT_FALSE(file.Size(size).IsError());
    EXPECT_EQ(size, 10u);
    // Size and IsEOF leave the position at 4, so they query without reading.
    ASSERT_FALSE(file.Tell(position).IsError());
    EXPECT_EQ(position, 4);
    bool eof = true;
    ASSERT_FALSE(file.IsEOF(eof).IsError());
    EXPECT_FALSE(eof);
    ASSERT_FALSE(file.Tell(position).IsError());
    EXPECT_EQ(position, 4);

    char buffer[16] = {};
    unsigned count = 0;
    // A 16-byte read from position 4 of a 10-byte file returns the 6 bytes left with no error. At
    // the end, a read returns 0, also with no error.
    ASSERT_FALSE(file.Read(buffer, sizeof(buffer), &count).IsError());
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::string(buffer, count), "456789");
    ASSERT_FALSE(file.IsEOF(eof).IsError());
    EXPECT_TRUE(eof);
    ASSERT_FALSE(file.Read(buffer, sizeof(buffer), &count).IsError());
    EXPECT_EQ(count, 0u);

    ASSERT_FALSE(file.Seek(3, SEEK_SET, nullptr).IsError());
    // Truncate(-1) cuts at the current position, 3 here. Truncate(7) grows the file and leaves the
    // position at the new length.
    ASSERT_FALSE(file.Truncate(-1).IsError());
    ASSERT_FALSE(file.Size(size).IsError());
    EXPECT_EQ(size, 3u);
    ASSERT_FALSE(file.Truncate(7).IsError());
    ASSERT_FALSE(file.Tell(position).IsError());
    EXPECT_EQ(position, 7);
    ASSERT_FALSE(file.Size(size).IsError());
    EXPECT_EQ(size, 7u);
    EXPECT_FALSE(file.Flush().IsError());
}

TEST_F(CJyFileTest, StreamReadsPastTheEnd)
{
    Write("s", "abc");
    CJyFile file;
    // A mode string opens a stdio stream; GetFD still reports its descriptor.
    ASSERT_FALSE(file.Open(Path("s").c_str(), "r+").IsError());
    EXPECT_GE(file.GetFD(), 0);
    char buffer[8];
    unsigned count = 0;
    ASSERT_FALSE(file.Read(buffer, sizeof(buffer), &count).IsError());
    EXPECT_EQ(std::string(buffer, count), "abc");
    EXPECT_FALSE(file.Write("", 0, nullptr).IsError());
    // Writing right after reading to the end appends, making the file abcde, size 5.
    EXPECT_FALSE(file.Write("de", 2, nullptr).IsError());
    CJyFile::offset position = 0;
    ASSERT_FALSE(file.Seek(0, SEEK_END, &position).IsError());
    EXPECT_EQ(position, 5);
    ASSERT_FALSE(file.Truncate(4).IsError());
    // Detach does not hand out a stream-backed file: it returns -1 and the object stays open.
    EXPECT_EQ(file.Detach(nullptr), -1);
    EXPECT_TRUE(file.IsValid());
    ASSERT_FALSE(file.Close().IsError());
    // Close flushes; the file holds abcd, the earlier Truncate(4) applied to the five bytes.
    EXPECT_EQ(Read("s"), "abcd");
}

TEST_F(CJyFileTest, NothingOpen)
{
    CJyFile file;
    char buffer[4];
    CJyFile::offset position = 0;
    unsigned long long size = 0;
    bool eof = false;
    // Every operation on a closed object fails with Win32 6; the name queries return -1 and an
    // empty string instead.
    EXPECT_EQ(file.Read(buffer, 4, nullptr).GetCode(), kWin32_6);
    EXPECT_EQ(file.Write(buffer, 4, nullptr).GetCode(), kWin32_6);
    EXPECT_EQ(file.Seek(0, SEEK_SET, nullptr).GetCode(), kWin32_6);
    EXPECT_EQ(file.Tell(position).GetCode(), kWin32_6);
    EXPECT_EQ(file.Flush().GetCode(), kWin32_6);
    EXPECT_EQ(file.Size(size).GetCode(), kWin32_6);
    EXPECT_EQ(file.IsEOF(eof).GetCode(), kWin32_6);
    EXPECT_EQ(file.Chmod(0600).GetCode(), kWin32_6);
    time_t modified = 0;
    EXPECT_EQ(file.GetTimes(nullptr, &modified, nullptr).GetCode(), kWin32_6);
    EXPECT_EQ(file.GetFD(), -1);
    EXPECT_STREQ(file.GetName(), "");

    // The member SetTimes works by name, and an unopened object has none, so the result is Win32
    // 87 rather than 6.
    CJyError noName = file.SetTimes(nullptr, nullptr, nullptr);
    EXPECT_EQ(noName.GetCode(), kWin32_87);
    EXPECT_THAT(noName.AsString(), HasSubstr("FileName cannot be NULL or empty"));
    EXPECT_THAT(file.Open("", "r").AsString(), HasSubstr("FileName cannot be NULL or empty"));
    EXPECT_THAT(file.Open(Path("x").c_str(), nullptr).AsString(), HasSubstr("Mode cannot be NULL or empty"));
    EXPECT_EQ(file.Open(static_cast<const char*>(nullptr), O_RDONLY, 0).GetCode(), kWin32_87);
}

TEST_F(CJyFileTest, NameOutlivesCloseUntilDetach)
{
    CJyFile file;
    ASSERT_FALSE(file.Open(Path("n").c_str(), O_RDWR | O_CREAT, 0600).IsError());
    // Close keeps the name; only Detach clears it.
    EXPECT_FALSE(file.Close().IsError());
    EXPECT_EQ(std::string(file.GetName()), Path("n"));
    EXPECT_FALSE(file.IsValid());
    // A failed open leaves the object closed with its old name.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(file.Open(Path("none").c_str(), O_RDONLY, 0), ENOENT));
    EXPECT_EQ(std::string(file.GetName()), Path("n"));

    // Attach takes a descriptor opened elsewhere. Detach gives it back with the name and no longer
    // owns it, so closing it here succeeds.
    int fd = ::open(Path("n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(file.Attach(fd, Path("n").c_str()).IsError());
    CJyString name;
    EXPECT_EQ(file.Detach(&name), fd);
    EXPECT_EQ(std::string(name.c_str()), Path("n"));
    EXPECT_STREQ(file.GetName(), "");
    EXPECT_EQ(::close(fd), 0);
}

TEST_F(CJyFileTest, Times)
{
    Write("t", "x");
    ASSERT_FALSE(CJyFile::Chmod(Path("t").c_str(), 0640).IsError());
    SJyFileStat record;
    ASSERT_FALSE(CJyFile::Stat(Path("t").c_str(), record).IsError());
    EXPECT_EQ(record.st_mode & 0777, 0640u);

    // Times are seconds since 1970, and the argument order is created, modified, accessed.
    time_t modified = 1000000000;
    time_t accessed = 1100000000;
    ASSERT_FALSE(CJyFile::SetTimes(Path("t").c_str(), nullptr, &modified, &accessed).IsError());
    time_t newAccess = 1200000000;
    // A null modified pointer leaves the modification time as it was.
    ASSERT_FALSE(CJyFile::SetTimes(Path("t").c_str(), nullptr, nullptr, &newAccess).IsError());
    time_t created = 5;
    time_t readModified = 0;
    time_t readAccessed = 0;
    ASSERT_FALSE(CJyFile::GetTimes(Path("t").c_str(), &created, &readModified, &readAccessed).IsError());
    // No creation time is kept, so the out value is set to 0, replacing the 5.
    EXPECT_EQ(created, 0);
    EXPECT_EQ(readModified, modified);
    EXPECT_EQ(readAccessed, newAccess);

    CTimeStamp stamp(7);
    CTimeStamp stampModified;
    ASSERT_FALSE(CJyFile::GetTimes(Path("t"), &stamp, &stampModified, nullptr).IsError());
    EXPECT_EQ(stamp.Value(), 0);
    // The stamp counts 10,000,000 ticks per second plus a fixed offset: 1000000000 s gives 10^16 +
    // 116444736000000000 = 126444736000000000.
    EXPECT_EQ(stampModified.Value(), 1000000000LL * 10000000LL + 116444736000000000LL);

    CJyFile file;
    ASSERT_FALSE(file.Open(Path("t").c_str(), O_RDONLY, 0).IsError());
    readModified = 0;
    // The member overload reads the open file's times.
    ASSERT_FALSE(file.GetTimes(nullptr, &readModified, nullptr).IsError());
    EXPECT_EQ(readModified, modified);
    // A missing file is ENOENT even when no times are asked for.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyFile::GetTimes(Path("none").c_str(), nullptr, nullptr, nullptr), ENOENT));
}

TEST_F(CJyFileTest, WholeFiles)
{
    Write("w", "hello");
    EXPECT_EQ(Read("w"), "hello");
    Write("w", "");
    char* data = nullptr;
    size_t length = 99;
    // An empty file is refused with Win32 4306 and the text FileSize is <= 0, leaving data null.
    CJyError empty = CJyFile::ReadWholeFile(Path("w").c_str(), &data, length);
    EXPECT_EQ(empty.GetCode(), kWin32_4306);
    EXPECT_THAT(empty.AsString(), HasSubstr("FileSize is <= 0"));
    EXPECT_EQ(data, nullptr);

    Write("z", std::string("ab\0cd", 5));
    ASSERT_FALSE(CJyFile::ReadWholeFile(Path("z").c_str(), &data, length).IsError());
    EXPECT_EQ(length, 5u);
    // The buffer holds one byte more than the file, a terminating zero, so length + 1 bytes are
    // compared. The caller frees it with delete[].
    EXPECT_EQ(std::string(data, length + 1), std::string("ab\0cd\0", 6));
    delete[] data;
    std::string text;
    // The string overload stops at the embedded zero: text is "ab", and the mismatch with the
    // 5-byte size is reported as Win32 13.
    CJyError withZero = CJyFile::ReadWholeFile(Path("z").c_str(), text);
    EXPECT_EQ(withZero.GetCode(), kWin32_13);
    EXPECT_THAT(withZero.AsString(), HasSubstr("FileSize != StringSize"));
    EXPECT_EQ(text, "ab");

    EXPECT_EQ(CJyFile::ReadWholeFile(nullptr, &data, length).GetCode(), kWin32_87);
    EXPECT_EQ(CJyFile::ReadWholeFile(Path("z").c_str(), nullptr, length).GetCode(), kWin32_87);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyFile::ReadWholeFile(Path("none").c_str(), text), ENOENT));
    // WriteWholeFile does not create missing folders.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyFile::WriteWholeFile(Path("none/x"), "x"), ENOENT));
}

TEST_F(CJyFileTest, Copy)
{
    Write("empty", "");
    // An empty source still produces an empty destination file.
    ASSERT_FALSE(CJyFile::Copy(Path("empty").c_str(), Path("empty2").c_str()).IsError());
    struct stat record;
    ASSERT_EQ(::stat(Path("empty2").c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 0);

    std::string big;
    // A repeating a-z pattern, so bytes copied out of place change the text compared below.
    for (int i = 0; i < 200000; ++i)
        big += static_cast<char>('a' + i % 26);
    Write("big", big);
    Write("big2", "old content that is longer than nothing");
    // big2 already exists with other text and is overwritten.
    ASSERT_FALSE(CJyFile::Copy(Path("big").c_str(), Path("big2").c_str()).IsError());
    EXPECT_EQ(Read("big2"), big);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyFile::Copy(Path("none").c_str(), Path("x").c_str()), ENOENT));
}

TEST_F(CJyFileTest, DeleteFlags)
{
    // Without flags a missing file is not an error; DELETE_NO_EXIST_CHECK passes the unlink's
    // ENOENT back.
    EXPECT_FALSE(CJyFile::Delete(Path("none").c_str(), false).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyFile::Delete(Path("none").c_str(), CJyFile::DELETE_NO_EXIST_CHECK), ENOENT));
    // Null and empty names are refused with the errno-form EINVAL, the message showing (null) or
    // [] for the name.
    CJyError null = CJyFile::Delete(nullptr, false);
    EXPECT_EQ(null.GetCode(), kEINVAL);
    EXPECT_THAT(null.AsString(), HasSubstr("FileName=(null)"));
    EXPECT_THAT(CJyFile::Delete("", true).AsString(), HasSubstr("FileName=[]"));

    Write("plain", "x");
    EXPECT_FALSE(CJyFile::Delete(Path("plain").c_str(), false).IsError());
    EXPECT_NE(::access(Path("plain").c_str(), F_OK), 0);

    Write("forced", "x");
    // 0400 makes the file read-only; the forced path still removes it.
    ASSERT_EQ(::chmod(Path("forced").c_str(), 0400), 0);
    EXPECT_FALSE(CJyFile::Delete(Path("forced").c_str(), CJyFile::DELETE_FORCE_ONLY).IsError());
    EXPECT_NE(::access(Path("forced").c_str(), F_OK), 0);

    // A dangling link is a name like any other.
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
    // A link whose target is missing is removed like any name, with no error.
    EXPECT_FALSE(CJyFile::Delete(Path("dangling").c_str(), false).IsError());
    struct stat record;
    EXPECT_NE(::lstat(Path("dangling").c_str(), &record), 0);
}

TEST_F(CJyFileTest, ForcedDeleteOfALinkLeavesTheTargetsModeAlone)
{
    Write("target", "keep");
    ASSERT_EQ(::chmod(Path("target").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    // The forced mode change must not pass through the link: the target keeps 0600 after the link
    // is gone.
    EXPECT_FALSE(
        CJyFile::Delete(Path("link").c_str(), CJyFile::DELETE_FORCE_ONLY | CJyFile::DELETE_NO_EXIST_CHECK).IsError());
    struct stat record;
    EXPECT_NE(::lstat(Path("link").c_str(), &record), 0);
    ASSERT_EQ(::stat(Path("target").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0600u);
}

// Deletes a file of another owner from a folder open to everyone: the mode change fails with
// EPERM, which ends the forced path unless DELETE_IGNORE_CHMOD lets it go on to the unlink.
int DeleteAsAnotherUser(const std::string& folder)
{
    // Runs in the death-test child, so dropping to uid 65534 cannot affect the test process. Each
    // failed step exits with its own code, 10 to 15, and 0 means every step passed.
    const std::string file = folder + "/theirs";
    if (geteuid() == 0 && setuid(65534) != 0)
        return 10;
    CJyError refused = CJyFile::Delete(file.c_str(), CJyFile::DELETE_FORCE_ONLY);
    if (!FXErrorUtil::IsErrNo(refused, EPERM))
        return 11;
    if (refused.AsString().find("Failed to change the mode of the file [" + file + "] to read/write") ==
        std::string::npos)
        return 12;
    // The refused delete must leave the file in place.
    if (::access(file.c_str(), F_OK) != 0)
        return 13;
    if (CJyFile::Delete(file.c_str(), CJyFile::DELETE_FORCE_ONLY | CJyFile::DELETE_IGNORE_CHMOD).IsError())
        return 14;
    return ::access(file.c_str(), F_OK) != 0 ? 0 : 15;
}

TEST_F(CJyFileTest, ForcedDeleteReportsAFailedModeChange)
{
    // The file is written as root; the child then runs under another uid, so it is not the owner.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a file of another owner, which only root can make";
    Write("theirs", "x");
    // A world-writable folder lets the other uid unlink the file once the mode change is skipped.
    ASSERT_EQ(::chmod(m_folder.path().c_str(), 0777), 0);
    const std::string folder = m_folder.path();
    EXPECT_EXIT(exit(DeleteAsAnotherUser(folder)), ::testing::ExitedWithCode(0), "");
}

// A handler that does nothing, so SIGUSR1 interrupts the read instead of ending the process.
void IgnoreSignal(int) {}

TEST_F(CJyFileTest, InterruptedReadResumes)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = IgnoreSignal;
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);

    CJyFile reader;
    ASSERT_FALSE(reader.Attach(pipeEnds[0], "pipe").IsError());
    std::atomic<bool> done{false};
    CJyError result;
    unsigned count = 0;
    char buffer[6] = {};
    pthread_t readerThread = 0;
    std::atomic<bool> started{false};
    // The thread stores its own id before setting started, so pthread_kill below never targets an
    // unset id.
    std::thread thread([&] {
        readerThread = pthread_self();
        started = true;
        result = reader.Read(buffer, sizeof(buffer), &count);
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    // Signals arrive while the read has nothing yet, then again after 3 of 6 bytes. Read is thus
    // interrupted both before and after a partial read and must keep going until all 6 arrive.
    for (int i = 0; i < 20 && !done; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        usleep(1000);
    }
    ASSERT_EQ(::write(pipeEnds[1], "abc", 3), 3);
    for (int i = 0; i < 5 && !done; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        usleep(1000);
    }
    ASSERT_EQ(::write(pipeEnds[1], "def", 3), 3);
    thread.join();
    EXPECT_FALSE(result.IsError());
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    ::close(pipeEnds[1]);
    // Restores the earlier SIGUSR1 action so later tests run with it.
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace c_jy_file_test
