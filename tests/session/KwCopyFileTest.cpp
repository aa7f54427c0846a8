// The copy-files object against the receiving-machine peer over loopback: the announcement of the
// list, the receiver's consent or refusal, the files one by one, a failure in the middle of the
// list, the orderly ends, and no password of the announcement in any log line or log copy.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLSerializer.h"
#include "msggen/NNSessionFields.h"
#include "peers/copyfiles/CopyFilesPeer.h"
#include "session/FilexferTestFiles.h"
#include "session/KwCopyFile.h"
#include "session/LogTexts.h"
#include "session/ServiceFixture.h"

namespace kw_copy_file_test {

using namespace servicetest;
using namespace filexfertest;
using copyfilespeer::CopyFilesPeer;

// Used only as the announcement's password; the tests search every captured log line and the XML
// log copy for this exact text, so no other logged value (such as the user name "bob") may contain
// it.
const char kPassword[] = "pw-of-bob-7c1e";

// A function-local static, so the list lives for the whole process; SetUp clears it, and each test
// then compares the names in the order the copier reported them.
std::vector<std::string>& Finished()
{
    static std::vector<std::string> names;
    return names;
}

// Passed to CopyFiles as the per-file completion callback; it appends the reported name, so three
// copied files give {"a.bin", "b.txt", "c.bin"}.
void OnFinished(const char* name)
{
    Finished().push_back(name);
}

// A substring match, so an error whose text wraps the expected message in more text still counts.
bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

class KwCopyFileTest : public ServiceTest {
protected:
    // The base SetUp runs first so the settings store exists before the Session setting is
    // written, and both folders exist before Entry writes into src.
    void SetUp() override
    {
        ServiceTest::SetUp();
        SetNumber("Session", "bEnableFolderWhiteListing", 0);
        // Needed because the collected names survive from one test to the next.
        Finished().clear();
        ::mkdir((m_files / "src").c_str(), 0755);
        ::mkdir((m_files / "dst").c_str(), 0755);
    }

    // A failed Start is recorded with EXPECT rather than ASSERT: gtest allows ASSERT only in
    // functions returning void, and the peer is still returned so the test can go on.
    std::unique_ptr<CopyFilesPeer> Receiver(copyfilespeer::Options options = copyfilespeer::Options())
    {
        std::unique_ptr<CopyFilesPeer> peer(new CopyFilesPeer(options));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }
    // The destination's mangled host name, carrying the receiver's port.
    static std::string Host(const CopyFilesPeer& peer)
    {
        // Builds the destination name from the loopback address, the client name and the
        // receiver's actual port, narrowed to int.
        return MangleHostName("127.0.0.1", "client1", static_cast<int>(peer.Port()), 0);
    }
    static void Attach(KwCopyFile& copier, const CopyFilesPeer& peer)
    {
        // Connects to the receiver; every later CopyFiles or CopySingleFile call in these tests
        // needs this first.
        CJyError error = copier.GetConnection(Host(peer).c_str(), "client1", false);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_TRUE(copier.IsConnectionGood());
    }

    // A source file name with its bytes, and the entry that copies it into destDir.
    KWS_FILE_COPY_INFO Entry(const std::string& name, const std::string& bytes, const std::string& destDir,
                             int32_t timeOut)
    {
        WriteFile(m_files / ("src/" + name), bytes);
        // Zero-initialised so that fields left unset are 0 and each strncpy below, which copies at
        // most size-1 bytes, leaves a terminating zero.
        KWS_FILE_COPY_INFO info{};
        strncpy(info.localPath, (m_files / "src").c_str(), sizeof info.localPath - 1);
        // Carried into the announcement unchanged; ListIsAnnouncedConsentedAndCopiedInOrder shows
        // that 0 is announced as 0 but pushed with 300.
        info.timeOut = timeOut;
        strncpy(info.request.cFileName, name.c_str(), sizeof info.request.cFileName - 1);
        strncpy(info.request.destDir, destDir.c_str(), sizeof info.request.destDir - 1);
        // The same file-type and write-action values are set for every entry these tests build.
        info.request.eFileType = 0x10 | 0x40;
        info.request.eWriteAction = 0x1;
        return info;
    }

    kwtest::TempFolder m_files;
};

TEST_F(KwCopyFileTest, ListIsAnnouncedConsentedAndCopiedInOrder)
{
    // Created before the peer and the copier, so lines written from the connect onward are
    // captured.
    CapturingDebugLog log(100);
    std::unique_ptr<CopyFilesPeer> peer = Receiver();
    KwCopyFile copier;
    Attach(copier, *peer);

    const std::string dst = m_files / "dst";
    // Three different sizes, from 10 bytes to 200000, and the two noise inputs use different
    // seeds, so no two files have the same bytes.
    const std::vector<std::string> contents = {Noise(70000, 1), std::string(200000, 'z'), Noise(10, 3)};
    std::vector<KWS_FILE_COPY_INFO> files = {
        Entry("a.bin", contents[0], dst, 0),
        Entry("b.txt", contents[1], dst + "/", 45),
        Entry("c.bin", contents[2], dst, 7),
    };
    // User name and password travel only through this argument block; the EmptyList test passes an
    // encryption key instead and gets both fields empty.
    KwCopyFileArgs args;
    args.userName = "bob";
    args.password = kPassword;
    CJyError error = copier.CopyFiles(files, true, OnFinished, "libkey", "modkey", &args);
    ASSERT_FALSE(error.IsError()) << error.AsString();

    EXPECT_EQ(Finished(), (std::vector<std::string>{"a.bin", "b.txt", "c.bin"}));
    // Compared with EXPECT_TRUE so that a mismatch does not print the large contents.
    EXPECT_TRUE(ReadFile(dst + "/a.bin") == contents[0]);
    EXPECT_TRUE(ReadFile(dst + "/b.txt") == contents[1]);
    EXPECT_TRUE(ReadFile(dst + "/c.bin") == contents[2]);

    const std::vector<copyfilespeer::Announcement> seen = peer->Announcements();
    // Exactly one announcement for three files: the whole list goes out in one message before any
    // file is pushed.
    ASSERT_EQ(seen.size(), 1u);
    const copyfilespeer::Announcement& announced = seen[0];
    EXPECT_EQ(announced.tag, 0x0900040Eu);
    ASSERT_EQ(announced.entries.size(), 3u);
    const struct {
        int64_t timeOut;
        const char* name;
    } expected[] = {{0, "a.bin"}, {45, "b.txt"}, {7, "c.bin"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(announced.entries[i].timeOut, expected[i].timeOut);
        EXPECT_EQ(announced.entries[i].fileName, expected[i].name);
        EXPECT_EQ(announced.entries[i].fullPath, dst + "/" + expected[i].name);
    }
    EXPECT_EQ(announced.clientName, "client1");
    EXPECT_EQ(announced.libKey, "libkey");
    EXPECT_EQ(announced.modKey, "modkey");
    // Empty because this CopyFiles call used the argument-block overload, not the one with an
    // encryption key.
    EXPECT_EQ(announced.encKey, "");
    EXPECT_EQ(announced.userName, "bob");
    // The password must reach the receiver intact; only the log lines must not show it.
    EXPECT_EQ(announced.password, kPassword);

    // Each step is searched for by exact text anywhere in the captured lines, so only presence is
    // checked, not order.
    const std::vector<std::string> steps = kwtest::LogTexts(log, 5);
    for (const char* line : {"Sending Message to receiver to accept 3 file(s)", "Waiting for response from the receiver...",
                             "Received response, will start copying files", "Copying file[b.txt]...",
                             "All files transfered successfully"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), line), steps.end()) << line;
    // Every captured line is checked, whatever the level it was logged at.
    for (const CapturedLine& line : log.Lines())
        EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    // An entry's time-out of 0 is announced as 0 and sent with 300 seconds.
    const std::vector<std::string> trace = kwtest::LogTexts(log, 11);
    // The push lines name the source path, not the destination: a.bin's time-out of 0 becomes 300,
    // while b.txt's 45 is kept.
    for (const std::string& offer : {"Pushing file (" + (m_files / "src/a.bin") + ") with a timeout of 300",
                                     "Pushing file (" + (m_files / "src/b.txt") + ") with a timeout of 45"})
        EXPECT_NE(std::find(trace.begin(), trace.end(), offer), trace.end()) << offer;

    ASSERT_FALSE(copier.Disconnect().IsError());
    EXPECT_FALSE(copier.IsConnectionGood());
    // One served connection, and its empty error shows the receiver saw an orderly end after
    // Disconnect.
    const std::vector<sessionpeer::Accepted> served = peer->WaitForConnections(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "");
}

// A log copy of the announcement shows the password's field without its value.
TEST_F(KwCopyFileTest, LogCopyOfTheAnnouncementHidesThePassword)
{
    namespace A = NNSession::fields::kwsCopyFiles;
    // Built directly from the generated field constants, with no copier involved, so only the XML
    // log rendering is under test.
    NNMessageBase message(NNSession::fields::kSubsystemIndex, A::kMessageIndex);
    message.setstring(A::userName_field, A::userName_slot, "bob", A::kTagId, A::userName_id);
    message.setstring(A::password_field, A::password_slot, kPassword, A::kTagId, A::password_id);
    const std::string text = XMLLogText(message);
    // Checking that the user name is present shows the password's absence is not due to the
    // message being left out of the text.
    EXPECT_NE(text.find("bob"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(KwCopyFileTest, EmptyListIsStillAnnouncedAndARefusalIsAnError)
{
    // Consent with an empty list must succeed; a refusal with one entry must fail with the
    // receiver's message.
    const struct {
        bool consent;
        const char* outcome;
    } cases[] = {{true, nullptr}, {false, "Receiver indicated a failure"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consent);
        // A new log for each case, so the steps of the first case cannot satisfy the checks of the
        // second.
        CapturingDebugLog log(5);
        copyfilespeer::Options options;
        options.consent = c.consent;
        std::unique_ptr<CopyFilesPeer> peer = Receiver(options);
        KwCopyFile copier;
        Attach(copier, *peer);
        std::vector<KWS_FILE_COPY_INFO> files;
        // The refusal case gets a real file, so the stat check below shows a refusal stops the
        // copy before anything is written.
        if (!c.consent)
            files.push_back(Entry("never.txt", "never", m_files / "dst", 0));
        // The encryption-key overload: the announcement carries "enc-key" while user name and
        // password stay empty.
        CJyError error = copier.CopyFiles(files, false, OnFinished, "", "", std::string("enc-key"));

        const std::vector<copyfilespeer::Announcement> seen = peer->Announcements();
        ASSERT_EQ(seen.size(), 1u);
        // Zero entries for the consent case and one for the refusal case: an empty list is still
        // announced.
        EXPECT_EQ(seen[0].entries.size(), files.size());
        EXPECT_EQ(seen[0].encKey, "enc-key");
        EXPECT_EQ(seen[0].userName, "");
        EXPECT_EQ(seen[0].password, "");
        // Not cleared between the two cases; this holds because neither case completes a file.
        EXPECT_TRUE(Finished().empty());
        const std::vector<std::string> steps = kwtest::LogTexts(log, 5);
        const bool allCopied =
            std::find(steps.begin(), steps.end(), "All files transfered successfully") != steps.end();
        if (c.outcome == nullptr) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            EXPECT_TRUE(allCopied);
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
            EXPECT_TRUE(Contains(error, c.outcome)) << error.AsString();
            EXPECT_FALSE(allCopied);
            // The receiver's refusal text also appears as a whole log line, not only inside the
            // returned error.
            const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.outcome), errors.end());
            struct stat status {};
            EXPECT_NE(::stat((m_files / "dst/never.txt").c_str(), &status), 0);
        }
        // Refused or not, the session stays attached until it is let go.
        EXPECT_TRUE(copier.IsConnectionGood());
        // On a copier that was never attached, AbortTransfer fails with "There is no connection to
        // disconnect" (see RefusalsBeforeAnythingIsSent), so success here shows the session was
        // still attached.
        EXPECT_FALSE(copier.AbortTransfer().IsError());
        ASSERT_EQ(peer->WaitForConnections(1).size(), 1u);
        EXPECT_EQ(peer->WaitForConnections(1)[0].error, "");
    }
}

TEST_F(KwCopyFileTest, FailedFileStopsTheListAndDisconnects)
{
    copyfilespeer::Options options;
    // The receiver fails the second file it is offered; the entry at index 1 ("two") is the one
    // that fails.
    options.failFile = 2;
    std::unique_ptr<CopyFilesPeer> peer = Receiver(options);
    KwCopyFile copier;
    Attach(copier, *peer);
    const std::string dst = m_files / "dst";
    std::vector<KWS_FILE_COPY_INFO> files = {Entry("one", "first file", dst, 0), Entry("two", "second", dst, 0),
                                             Entry("three", "third", dst, 0)};
    CJyError error = copier.CopyFiles(files, false, OnFinished, "", "");

    EXPECT_TRUE(error.IsError());
    // The outer copy message and the inner send error are both part of the returned error text.
    EXPECT_TRUE(Contains(error, "Failed to copy files to client (")) << error.AsString();
    EXPECT_TRUE(Contains(error, "sendFileCommon() returned error")) << error.AsString();
    EXPECT_EQ(ReadFile(dst + "/one"), "first file");
    // The callback runs only for files that were copied; the failed "two" is not reported.
    EXPECT_EQ(Finished(), std::vector<std::string>{"one"});
    // After the failure the copier has dropped the connection itself, without a Disconnect call
    // from the test.
    EXPECT_FALSE(copier.IsConnectionGood());

    const std::vector<sessionpeer::Accepted> served = peer->WaitForConnections(1);
    ASSERT_EQ(served.size(), 1u);
    // The disconnect came right after the failed file: the third was never offered.
    EXPECT_EQ(served[0].error, "");
    const std::vector<copyfilespeer::Received> offered = peer->Files();
    // Two offers reached the receiver: the first succeeded and the second failed.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].error, "");
    EXPECT_EQ(offered[1].fileName, "two");
    EXPECT_NE(offered[1].error, "");
    struct stat status {};
    EXPECT_NE(::stat((dst + "/three").c_str(), &status), 0);
}

TEST_F(KwCopyFileTest, RefusalsBeforeAnythingIsSent)
{
    KwCopyFile copier;
    std::vector<KWS_FILE_COPY_INFO> files;
    // Braced initialisers run in order, so the four calls are made top to bottom on the same
    // unattached copier before any check.
    const struct {
        const char* what;
        CJyError error;
        const char* text;
    } cases[] = {
        {"null args", copier.CopyFiles(files, false, nullptr, "", "", nullptr), "Invalid arguments passed"},
        {"no connection", copier.CopyFiles(files, false, nullptr, "", ""),
         "No connection to destination exists to send files"},
        {"disconnect", copier.Disconnect(), "There is no connection to disconnect"},
        {"abort", copier.AbortTransfer(), "There is no connection to disconnect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(FXErrorUtil::IsWin32(c.error, 774)) << c.error.AsString();
        EXPECT_TRUE(Contains(c.error, c.text)) << c.error.AsString();
    }

    // A plain address without the mangled client and port parts is refused with code 87, the same
    // code DemangleHostNameToComps gives for a name without a client.
    CJyError error = copier.GetConnection("127.0.0.1", "client1", false);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
    // A port nobody listens on: the attach fails and names the host.
    CSessionPort closed(0, 0);
    {
        // The peer starts and is destroyed in this inner scope, leaving behind a port it no longer
        // listens on.
        std::unique_ptr<CopyFilesPeer> gone = Receiver();
        closed.ipv4Port = gone->Port();
    }
    const std::string host = MangleHostName("127.0.0.1", "client1", static_cast<int>(closed.ipv4Port), 0);
    error = copier.GetConnection(host.c_str(), "client1", false);
    EXPECT_TRUE(Contains(error, "Failed to connect to remote machine (" + host + ")")) << error.AsString();
    EXPECT_FALSE(copier.IsConnectionGood());
}

// A single file, then the object goes: its destructor ends the session in order.
TEST_F(KwCopyFileTest, SingleFileAndTheDestructorClosesTheSession)
{
    // The peer outlives the copier, so it can report how the session ended after the copier's
    // destructor ran.
    std::unique_ptr<CopyFilesPeer> peer = Receiver();
    {
        KwCopyFile copier;
        Attach(copier, *peer);
        KWS_FILE_COPY_INFO info = Entry("single", Noise(5000, 9), m_files / "dst", 0);
        CJyError error = copier.CopySingleFile(info, false);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // Noise with the same length and seed is expected to give the same bytes, so regenerating
        // it stands in for keeping a copy.
        EXPECT_TRUE(ReadFile(m_files / "dst/single") == Noise(5000, 9));
    }
    const std::vector<sessionpeer::Accepted> served = peer->WaitForConnections(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "");
    // A single file still goes out as one announcement, with empty lib and mod keys.
    const std::vector<copyfilespeer::Announcement> seen = peer->Announcements();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].libKey, "");
    EXPECT_EQ(seen[0].modKey, "");
}

}  // namespace kw_copy_file_test
