// Job return data over a caller's socket, the session callback and the shared connection: item
// layout and limits, batching, begin and end records, the single-message operations, the
// subclasses' items, and the cut texts of fixed areas.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "events/EvReturnData.h"
#include "events/EventFixture.h"
#include "events/KwMessage.h"
#include "foundation/FXErrorUtil.h"
#include "xdrgen/KwSession.h"

namespace ev_return_data_test {

// Each test sends from a and reads what arrived on b; SetUp joins the two with pair after the base
// fixture's own set-up, and frames() decodes everything pending on b.
class EvReturnDataTest : public EventTest {
protected:
    void SetUp() override
    {
        EventTest::SetUp();
        pair(a, b);
    }
    std::vector<EvFrame> frames() { return framesOn(b); }
    CJySocket a, b;
};

// Fills n bytes with A to Z repeating, so any slice can be matched to its source by position; byte
// 26 is 'A' again and byte 27 is 'B'.
std::vector<unsigned char> text(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>('A' + i % 26);
    return bytes;
}

TEST_F(EvReturnDataTest, ItemsTooLargeForTheBufferAreDropped)
{
    ScopedCapturingDebugLog log;
    EvReturnData data(5, 1, &a, 0, nullptr);
    // 63,513 bytes is one more than the largest item add accepts: the second add below shows
    // 63,512 fits, 24 bytes under the 63,536 maximum named in the warning.
    const std::vector<unsigned char> big = text(63513);
    data.add(20000, big.data(), big.size());
    EXPECT_TRUE(logged(*log, "WARNING: Discarding buffer Size [63513] Max Size [63536]"));
    // A refused item leaves the buffer untouched rather than taking part of it.
    EXPECT_EQ(data.usedLength(), 0u);
    data.add(20000, big.data(), 63512);
    // Eight bytes of item header plus 63,512 data bytes, already a multiple of 8, give 63,520.
    EXPECT_EQ(data.usedLength(), 63520u);
    EXPECT_EQ(data.itemCount(), 1u);
    // The item fits, so add only buffers it and nothing reaches the socket yet.
    EXPECT_EQ(pending(b), 0);
}

TEST_F(EvReturnDataTest, AnItemIsPaddedToEightBytes)
{
    EvReturnData data(5, 1, &a, 0, nullptr);
    data.add(20000, "abcde", 5);
    // Type 20000 is 0x4E20, stored low byte first; the length word holds the padded length 8
    // rather than 5; then come the five bytes and three zeros.
    const unsigned char expected[16] = {0x20, 0x4e, 0, 0, 8, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    ASSERT_EQ(data.usedLength(), 16u);
    EXPECT_EQ(0, memcmp(data.sendBuffer(), expected, sizeof expected));
}

TEST_F(EvReturnDataTest, ADeferredBeginGoesWithTheFirstFlush)
{
    // With 2 as the fourth argument the begin record is held back: an empty flush and an end
    // before any data send nothing, and the object does not count as ended.
    EvReturnData data(5, 3, &a, 2, nullptr);
    data.dumpBuffer(9);
    EXPECT_EQ(pending(b), 0);
    EXPECT_FALSE(data.beginSent());
    data.end(0);
    EXPECT_EQ(pending(b), 0);
    EXPECT_FALSE(data.ended());

    data.add(20000, "xy", 2);
    // The first flush that has items sends the held begin (type 7) ahead of the data message (type
    // 9).
    data.dumpBuffer(9);
    data.end(4);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].type, 7u);
    EXPECT_EQ(list[0].job(), 3);
    EXPECT_EQ(list[0].kind(), 5u);
    EXPECT_EQ(list[1].type, 9u);
    ASSERT_EQ(list[1].items().size(), 1u);
    EXPECT_EQ(list[2].type, 8u);
    // The argument given to end shows up as word 20 of the end record.
    EXPECT_EQ(list[2].word(20), 4u);
    EXPECT_TRUE(data.ended());
    // A second end does nothing.
    data.end(4);
    EXPECT_EQ(pending(b), 0);
}

TEST_F(EvReturnDataTest, ACallersSocketGetsTheLowWordOfTheJobIdOnly)
{
    // Only bit 32 and the low value 5 are set, so a socket given at construction sees 5 while
    // jobId still returns the full value.
    const long long job = 0x100000005LL;
    EvReturnData data(5, job, &a, 1, nullptr);
    data.add(20000, "xy", 2);
    data.dumpBuffer(9);
    data.end(0);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 3u);
    for (const EvFrame& frame : list)
        EXPECT_EQ(frame.job(), 5) << frame.type;
    EXPECT_EQ(data.jobId(), job);

    // A socket handed to dumpBufferToSocket gets the whole id.
    EvReturnData other(5, job, nullptr, 0, nullptr);
    other.add(20000, "xy", 2);
    other.dumpBufferToSocket(9, &a);
    list = frames();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].job(), job);
}

TEST_F(EvReturnDataTest, AnErrorWithoutTextAndTheEndsErrorFlag)
{
    // With 1 as the fourth argument the begin goes out at construction, which is the first of the
    // four frames.
    EvReturnData data(5, 1, &a, 1, nullptr);
    data.add(20000, "xy", 2);
    // A null text makes the generated message checked below; returnKind stays 5 after the call.
    data.addError(42, nullptr);
    EXPECT_EQ(data.returnKind(), 5u);
    data.end(0);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 4u);
    // The pending item goes first, under the object's own kind.
    EXPECT_EQ(list[1].kind(), 5u);
    // The error message travels under kind 1018; its item holds the 4-byte code followed by the
    // text.
    EXPECT_EQ(list[2].kind(), 1018u);
    std::vector<EvItem> items = list[2].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 2037u);
    uint32_t code = 0;
    memcpy(&code, items[0].data.data(), 4);
    EXPECT_EQ(code, 42u);
    EXPECT_STREQ(reinterpret_cast<const char*>(items[0].data.data() + 4), "Unspecified Error [42]");
    EXPECT_EQ(list[3].type, 8u);
    // Word 12 of the end record is 1 after an error was added, even though end was called with 0.
    EXPECT_EQ(list[3].word(12), 1u);
}

TEST_F(EvReturnDataTest, ALongRestoreTextIsCutIntoItems)
{
    EvRestoreReturn data(5, 1, &a, 0, nullptr);
    const std::vector<unsigned char> restore = text(100000);
    // Seven words (28 bytes) head each item; of the numbers passed, 1, 2, 3 and 6 are checked as
    // words 0, 1, 2 and 6.
    data.returnItem(1, reinterpret_cast<const char*>(restore.data()), 2, 3, 4, 5, 6, restore.size());
    data.dumpBuffer(9);
    std::vector<EvFrame> list = frames();
    // The two pieces of text do not fit one data message together, so the flush sends two messages
    // with one item each.
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::vector<unsigned char>> chunks;
    for (const EvFrame& frame : list) {
        for (const EvItem& item : frame.items()) {
            EXPECT_EQ(item.type, 2001u);
            uint32_t words[7];
            memcpy(words, item.data.data(), sizeof words);
            EXPECT_EQ(words[0], 1u);
            EXPECT_EQ(words[1], 2u);
            EXPECT_EQ(words[2], 3u);
            EXPECT_EQ(words[6], 6u);
            chunks.emplace_back(item.data.begin() + 28, item.data.end());
        }
    }
    // 63,456 and 36,544 bytes of text, each item padded with zeros to a multiple of 8.
    ASSERT_EQ(chunks.size(), 2u);
    // 28 header bytes plus 63,456 text bytes end at 63,484 and pad to 63,488, so the chunk carries
    // 4 extra bytes; 28 + 36,544 = 36,572 pads to 36,576 the same way, which makes byte 36,544 of
    // the second chunk padding.
    ASSERT_EQ(chunks[0].size(), 63456u + 4u);
    ASSERT_EQ(chunks[1].size(), 36544u + 4u);
    EXPECT_TRUE(std::equal(restore.begin(), restore.begin() + 63456, chunks[0].begin()));
    EXPECT_TRUE(std::equal(restore.begin() + 63456, restore.end(), chunks[1].begin()));
    EXPECT_EQ(chunks[1][36544], 0);
}

// Only the address of sessionTag is used, as a non-null session pointer that the callback records
// and the test compares; nothing reads through it.
char sessionTag;
CKwNetwork* const kSession = reinterpret_cast<CKwNetwork*>(&sessionTag);
// The last call the session callback received: its arguments, the size words of its data buffer
// and a copy of the framed block it carried.
struct SessionCall {
    int count = 0;
    CKwNetwork* session = nullptr;
    unsigned long type = 0;
    unsigned long family = 0;
    unsigned long words[3] = {};
    uint32_t recordType = 0;
    std::vector<unsigned char> block;
};
// Globals, because the callback is a plain function with no context pointer; the one test using
// them resets them before it starts.
SessionCall sessionCall;
bool sessionFails = false;

// Copies the size words of the data buffer, reads pData as a request record and keeps a copy of
// its message bytes; with sessionFails set it still records everything, then returns a Win32 error
// with code 87.
CJyError sessionCallback(CKwNetwork* session, unsigned long type, unsigned long family, const kwsDatabuf* body)
{
    ++sessionCall.count;
    sessionCall.session = session;
    sessionCall.type = type;
    sessionCall.family = family;
    sessionCall.words[0] = body->ulBufferSize;
    sessionCall.words[1] = body->ulDataLength;
    sessionCall.words[2] = body->ulAllocatedFlag;
    const kwsEvHubCLibReqResp* record = static_cast<const kwsEvHubCLibReqResp*>(body->pData);
    sessionCall.recordType = record->type;
    sessionCall.block.assign(record->msg.msg_val, record->msg.msg_val + record->msg.msg_len);
    if (sessionFails)
        return FXErrorUtil::ErrorWin32(FXLOC, 87);
    return CJyError();
}

TEST_F(EvReturnDataTest, TheSessionRouteHandsTheFramedRecordToTheCallback)
{
    ScopedCapturingDebugLog log;
    sessionCall = SessionCall();
    sessionFails = false;
    // The callback is static state shared by every EvReturnData, so it is cleared first; an object
    // built on a session then finds no callback, and its begin is logged and not sent.
    EvReturnData::InitKWSessionCallback(nullptr);
    {
        EvReturnData data(kSession);
        data.begin(1040, 9, nullptr, 1);
        EXPECT_FALSE(data.beginSent());
        EXPECT_TRUE(logged(*log, "KWSessionCallback is not initialized"));
    }
    EvReturnData::InitKWSessionCallback(&sessionCallback);
    EvReturnData data(kSession);
    // With the callback installed the same begin goes through it before begin returns, so
    // sessionCall is already filled below.
    data.begin(1040, 9, nullptr, 1);
    EXPECT_TRUE(data.beginSent());
    ASSERT_EQ(sessionCall.count, 1);
    EXPECT_EQ(sessionCall.session, kSession);
    EXPECT_EQ(sessionCall.type, 0x0900070Bu);
    EXPECT_EQ(sessionCall.family, 0x09000000u);
    // Buffer size and data length both equal one request record, and the allocated flag is 0.
    EXPECT_EQ(sessionCall.words[0], sizeof(kwsEvHubCLibReqResp));
    EXPECT_EQ(sessionCall.words[1], sizeof(kwsEvHubCLibReqResp));
    EXPECT_EQ(sessionCall.words[2], 0u);
    EXPECT_EQ(sessionCall.recordType, 7u);
    // The block is the frame the event manager would get: header and record in wire order.
    ASSERT_EQ(sessionCall.block.size(), 8u + 12u);
    MsgHeader header;
    memcpy(&header, sessionCall.block.data(), sizeof header);
    // The block is in wire order, so header and record are converted back before their fields are
    // compared.
    ASSERT_TRUE(netEncodeDecode(1, 1, &header, sizeof header, false));
    EXPECT_EQ(header.type, 7u);
    EXPECT_EQ(header.size, 12u);
    MsgCDRBegin begin;
    memcpy(&begin, sessionCall.block.data() + 8, sizeof begin);
    netEncodeDecode(1, 7, &begin, sizeof begin, false);
    EXPECT_EQ(int64_t{begin.jobId}, 9);
    EXPECT_EQ(begin.messageType, 1040u);

    // With the callback failing, the flush logs the error and still empties the buffer.
    sessionFails = true;
    data.add(20000, "xy", 2);
    data.dumpBuffer(9);
    EXPECT_TRUE(logged(*log, "Failed in sending message through CKWNetwork. Error:["));
    EXPECT_EQ(data.usedLength(), 0u);
    // Cleared again so no later object in the process calls this callback.
    EvReturnData::InitKWSessionCallback(nullptr);
}

TEST_F(EvReturnDataTest, WithoutAnyRouteEverySendIsLoggedAndTheBufferEmptied)
{
    ScopedCapturingDebugLog log;
    // No socket, no session and no shared connection: the begin tried at construction fails and is
    // logged.
    EvReturnData data(5, 1, nullptr, 1, nullptr);
    EXPECT_FALSE(data.beginSent());
    EXPECT_TRUE(logged(*log, "Can't send because no server connection"));
    data.add(20000, "xy", 2);
    data.dumpBuffer(9);
    // A failed flush still drops its items, so the buffer does not grow with each try.
    EXPECT_EQ(data.usedLength(), 0u);
    EXPECT_EQ(data.itemCount(), 0u);
    data.end(0);
    // An end that could not be sent leaves the object not ended.
    EXPECT_FALSE(data.ended());
    EXPECT_FALSE(logged(*log, "IMPORTANT WARNING"));

    // A process of the session-library route is told what it probably meant.
    EvEvent::appType = 2;
    data.add(20000, "xy", 2);
    data.dumpBuffer(9);
    EXPECT_TRUE(logged(*log, "*** IMPORTANT WARNING: It is likely that we are attempting to talk to a deprecated "
                             "service (EvHubC) ***"));
    EXPECT_FALSE(logged(*log, "DebugBreakOnTalkingToMissingEvHubC is set to 1"));
    put("Kwd", "DebugBreakOnTalkingToMissingEvHubC", "1");
    data.add(20000, "xy", 2);
    data.dumpBuffer(9);
    EXPECT_TRUE(logged(*log, "*** IMPORTANT WARNING: DebugBreakOnTalkingToMissingEvHubC is set to 1 under KWD "
                             "registry ***"));
}

TEST_F(EvReturnDataTest, TheSharedConnectionCarriesDataAndIsForgottenAfterAReset)
{
    // These statics make objects without a socket or session send over EvEvent::mySocket(), here
    // given a duplicate of a's descriptor so the frames still arrive on b.
    EvEvent::appType = 7;
    EvEvent::eventInitialized = true;
    EvEvent::ready = true;
    EvEvent::mySocket() = duplicate(a);
    {
        EvReturnData data(5, 0x100000002LL, nullptr, 1, nullptr);
        data.add(20000, "xy", 2);
        // end flushes the pending item first, so one end call yields begin, data and end.
        data.end(6);
        std::vector<EvFrame> list = frames();
        ASSERT_EQ(list.size(), 3u);
        // The shared connection keeps the whole job id.
        EXPECT_EQ(list[1].job(), 0x100000002LL);
        EXPECT_EQ(list[2].type, 8u);
    }
    // b is closed with a reset; the shared connection only notices on a later send, hence the
    // loop, capped at 1,000 rounds.
    closeNow(b, true);
    EvReturnData data(5, 1, nullptr, 0, nullptr);
    for (int i = 0; i < 1000 && EvEvent::mySocket().GetDescriptor() != -1; ++i) {
        data.add(20000, "xy", 2);
        data.dumpBuffer(9);
    }
    // Once a send fails the shared socket is closed (descriptor -1) and ready is cleared.
    EXPECT_EQ(EvEvent::mySocket().GetDescriptor(), -1);
    EXPECT_FALSE(EvEvent::ready);
}

TEST_F(EvReturnDataTest, BigItemsAreCutIntoPieces)
{
    EvReturnData data(5, 1, &a, 0, nullptr);
    const std::vector<unsigned char> big = text(130000);
    data.addBigItem(20000, big.data(), big.size());
    data.dumpBuffer(9);
    std::vector<size_t> sizes;
    for (const EvFrame& frame : frames())
        for (const EvItem& item : frame.items())
            sizes.push_back(item.size);
    // The first two pieces take 63,512 bytes each, the largest item add accepts, and the third
    // holds the rest.
    EXPECT_EQ(sizes, (std::vector<size_t>{63512, 63512, 2984}));
}

TEST_F(EvReturnDataTest, AFullBufferIsSentUpToTheCheckPoint)
{
    EvReturnData data(5, 1, &a, 0, nullptr);
    // With check points on, a full buffer is sent only up to the last check point item, type 2052
    // here, and the items after it stay.
    data.checkPointsOn = 1;
    const std::vector<unsigned char> bytes = text(60000);
    data.add(20000, bytes.data(), 1000);
    data.add(2052, "\0\0\0\0", 4);
    data.add(20001, bytes.data(), 50000);
    // Before this call the buffer holds 1,008 + 16 + 50,008 = 51,032 bytes; 13,008 more would make
    // 64,040, above 63,536, so the items up to the check point are sent.
    data.add(20002, bytes.data(), 13000);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 1u);
    std::vector<EvItem> items = list[0].items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].type, 2052u);
    // The item after the check point waited, and the new one joined it.
    EXPECT_EQ(data.itemCount(), 2u);
    EXPECT_EQ(data.usedLength(), 50008u + 13008u);
    // totalItems counts every item added, sent or still buffered.
    EXPECT_EQ(data.totalItems(), 4);
}

TEST_F(EvReturnDataTest, ItemsKeptAtACheckPointNeverOverfillTheBuffer)
{
    EvReturnData data(5, 1, &a, 0, nullptr);
    data.checkPointsOn = 1;
    const std::vector<unsigned char> bytes = text(60000);
    data.add(20000, bytes.data(), 1000);
    data.add(2052, "\0\0\0\0", 4);
    // 1,008 + 16 + 60,008 = 61,032 still fits, so nothing is sent here.
    data.add(20001, bytes.data(), 60000);
    // The kept item and this one do not fit together: the kept one goes too.
    data.add(20002, bytes.data(), 5000);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].items().size(), 2u);
    ASSERT_EQ(list[1].items().size(), 1u);
    EXPECT_EQ(list[1].items()[0].type, 20001u);
    // 60,008 + 5,008 = 65,016 is above 63,536, so after the check-point message the kept item goes
    // out alone and only the new one stays.
    EXPECT_EQ(data.itemCount(), 1u);
    EXPECT_EQ(data.usedLength(), 5008u);
}

TEST_F(EvReturnDataTest, JobManagerItemsAreAllSentInAsManyMessagesAsTheyFill)
{
    ScopedCapturingDebugLog log;
    {
        // Each 40,000-byte item takes 40,008 bytes, so no two share a message; addForJob keeps all
        // three in a job data buffer that has to be reallocated, as the log line shows.
        EvReturnData data(5, 1, &a, 1, nullptr);
        const std::vector<unsigned char> bytes = text(40000);
        for (int i = 0; i < 3; ++i)
            data.addForJob(20000 + i, bytes.data(), bytes.size());
        EXPECT_TRUE(logged(*log, "realloc required to send job data"));
        // endForJob sends each kept item in its own data message between the begin and the end.
        data.endForJob(0);
        std::vector<EvFrame> list = frames();
        ASSERT_EQ(list.size(), 5u);
        EXPECT_EQ(list[0].type, 7u);
        for (int i = 0; i < 3; ++i) {
            std::vector<EvItem> items = list[1 + i].items();
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].type, 20000u + i);
            EXPECT_EQ(items[0].data, bytes);
        }
        EXPECT_EQ(list[4].type, 8u);
    }
    // endForJob emptied the job buffer, so the destructor had nothing to warn about.
    EXPECT_FALSE(logged(*log, "Warning: destructor called with jobDataBuffer still containing data"));
    {
        EvReturnData data(5, 1, &a, 0, nullptr);
        // An item added for the job but never sent makes the destructor warn.
        data.addForJob(20000, "xy", 2);
    }
    EXPECT_TRUE(logged(*log, "Warning: destructor called with jobDataBuffer still containing data"));
}

TEST_F(EvReturnDataTest, AddWithoutSendNeverRunsPastTheBuffer)
{
    ScopedCapturingDebugLog log;
    EvReturnData data(5, 1, &a, 0, nullptr);
    const std::vector<unsigned char> bytes = text(40000);
    data.addWithoutSend(20000, bytes.data(), bytes.size());
    // The second 40,008 bytes would overflow the 63,536-byte buffer; with no send to make room the
    // item is dropped with a warning and nothing is written.
    data.addWithoutSend(20001, bytes.data(), bytes.size());
    EXPECT_EQ(data.itemCount(), 1u);
    EXPECT_TRUE(logged(*log, "WARNING: Discarding buffer Size [40000]"));
    EXPECT_EQ(pending(b), 0);
}

TEST_F(EvReturnDataTest, SingleMessagesKeepTheObjectsKind)
{
    EvJobReturnData data(5, 1, &a, 0, nullptr);
    // setProgress and setJobID each send their own message at once under their own kinds, 1017 and
    // 1040, while returnKind stays 5.
    data.setProgress(70);
    data.setJobID(0x200000003LL);
    EXPECT_EQ(data.returnKind(), 5u);
    EXPECT_GT(data.lastProgressTime, 0);
    // completeCDR only buffers its item, type 15448, which the flush then sends under kind 5.
    data.completeCDR(6);
    data.dumpBuffer(9);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind(), 1017u);
    EXPECT_EQ(list[0].items()[0].type, 2036u);
    EXPECT_EQ(list[1].kind(), 1040u);
    std::vector<EvItem> id = list[1].items();
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(id[0].type, 2180u);
    uint32_t words[2];
    memcpy(words, id[0].data.data(), sizeof words);
    // The id item holds the low word 3 and then the high word 2 of 0x200000003.
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(list[2].kind(), 5u);
    EXPECT_EQ(list[2].items()[0].type, 15448u);
}

TEST_F(EvReturnDataTest, TheProgressTextIsCutToItsArea)
{
    EvRestoreReturn data(5, 1, &a, 0, nullptr);
    const std::string longText(2000, 'p');
    // Only the low word 4 of the job id reaches a caller's socket.
    data.setJobProgress(0x300000004LL, 11, longText.c_str(), 1, 2, 3, 4, 5);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, 33u);
    // The progress message is sent at once as type 33 with a 1,084-byte body.
    ASSERT_EQ(list[0].body.size(), 1084u);
    MsgJobProgress progress;
    memcpy(&progress, list[0].body.data(), sizeof progress);
    EXPECT_EQ(int64_t{progress.jobId}, 4);
    EXPECT_EQ(int64_t{progress.progress}, 11);
    EXPECT_EQ(progress.messageType, 5u);
    // The 2,000-character text is cut to 1,023 characters, with a terminator at index 1,023.
    EXPECT_EQ(std::string(progress.text), std::string(1023, 'p'));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(int64_t{progress.values[i]}, i + 1);
}

TEST_F(EvReturnDataTest, TextsLongerThanTheirAreasAreCutNotOverrun)
{
    ScopedCapturingDebugLog log;
    const std::string huge(70000, 'h');
    EvRestoreReturn data(5, 1, &a, 0, nullptr);
    // A huge text is cut to its 65,536-byte area, which is then too big for the 63,536-byte limit;
    // three of the four calls here are dropped with the warning counted below.
    data.addError(3, huge.c_str());
    std::string hugeText = huge;
    data.returnItem_8_0(1, 2, 3, 4, 5, 6, &hugeText, static_cast<std::string*>(nullptr));
    EvBackupReturn backup(5, 1, &a, 0, nullptr);
    backup.returnItem(1, huge.c_str(), 1000, 2, 3, 4);
    sendResponse(1, &a, 2, huge.c_str(), nullptr);
    // Cut to their 65,536-byte areas, these items no longer fit a data message: each is dropped
    // with the warning, and nothing else went wrong.
    int dropped = 0;
    for (const CapturedLine& line : log->Lines())
        dropped += line.text == "WARNING: Discarding buffer Size [65536] Max Size [63536]" ? 1 : 0;
    EXPECT_EQ(dropped, 3);
    // A text too long for the restore item is left out; the item keeps its count of 0.
    ASSERT_EQ(data.itemCount(), 1u);
    data.dumpBuffer(9);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].items().size(), 1u);
    // The restore item is 40 bytes, with the over-long text left out.
    EXPECT_EQ(list[0].items()[0].size, 40u);
    EXPECT_EQ(backup.itemCount(), 0u);
}

TEST_F(EvReturnDataTest, ResponsesAndMissingJobIds)
{
    ScopedCapturingDebugLog log;
    // With no job id, the message (kind 1094) carries an id item of eight zero bytes.
    sendNoJobId(4, &a);
    // With 2 the response goes as kind 1024 with an item holding a 4-byte word then the text, and
    // the text is logged as FAILED.
    sendResponse(4, &a, 2, "bad", nullptr);
    // With 1 and no text the response item is just 8 bytes.
    sendResponse(4, &a, 1, nullptr, nullptr);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind(), 1094u);
    std::vector<EvItem> items = list[0].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 2180u);
    EXPECT_EQ(items[0].data, std::vector<unsigned char>(8, 0));
    EXPECT_EQ(list[1].kind(), 1024u);
    items = list[1].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 2051u);
    EXPECT_STREQ(reinterpret_cast<const char*>(items[0].data.data() + 4), "bad");
    EXPECT_TRUE(logged(*log, "FAILED [bad]"));
    EXPECT_EQ(list[2].items()[0].size, 8u);
}

TEST_F(EvReturnDataTest, BackupAndRestoreItems)
{
    EvBackupReturn backup(5, 1, &a, 0, nullptr);
    // 44 bytes of fixed fields plus the 10-byte name pad to 56; the size argument lands as a
    // 64-bit value at offset 24.
    backup.returnItem(7, "/data/file", 86400 * 365, 1234567890123LL, 8, 9);
    backup.dumpBuffer(9);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 1u);
    std::vector<EvItem> items = list[0].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 2005u);
    EXPECT_EQ(items[0].size, 56u);  // 44 + 10, padded
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[0].data.data() + 40)), "/data/file");
    // The name's terminator is byte 50; byte 51, the first padding byte, holds a space rather than
    // zero.
    EXPECT_EQ(items[0].data[51], ' ');
    int64_t size = 0;
    memcpy(&size, items[0].data.data() + 24, sizeof size);
    EXPECT_EQ(size, 1234567890123LL);

    EvRestoreReturn restore(5, 1, &a, 0, nullptr);
    std::string first = "one";
    std::string second = "three";
    // Strings are taken until the null pointer: the count 2 sits at offset 28, then each text with
    // its terminator from offset 32.
    restore.returnItem_8_0(1, 2, 3, 4, 5, 6, &first, &second, static_cast<std::string*>(nullptr));
    restore.dumpBuffer(9);
    std::string xml(5000, 'x');
    xml[4103] = 'y';
    // returnXMLItem sends a begin of kind 9001, then a data message of kind 9001 whose 2052 item
    // starts at index 4,103, the only byte set to 'y'.
    restore.returnXMLItem(xml);
    list = frames();
    ASSERT_EQ(list.size(), 3u);
    items = list[0].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 22001u);
    uint32_t count = 0;
    memcpy(&count, items[0].data.data() + 28, sizeof count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(0, memcmp(items[0].data.data() + 32, "one\0three\0", 10));
    EXPECT_EQ(list[1].type, 7u);
    EXPECT_EQ(list[1].kind(), 9001u);
    items = list[2].items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].type, 9002u);
    EXPECT_EQ(items[1].type, 9002u);
    EXPECT_EQ(items[2].type, 2052u);
    EXPECT_EQ(0, memcmp(items[2].data.data(), "yxxx", 4));
}

TEST_F(EvReturnDataTest, AnXmlResultSendsTheItemsBufferedBeforeIt)
{
    // The begin goes at construction, so it is list[0]; returnItem_9_0 only buffers its item.
    EvRestoreReturn restore(5, 1, &a, 1, nullptr);
    std::string message = "before the xml";
    restore.returnItem_9_0(message);
    ASSERT_EQ(restore.itemCount(), 1u);
    std::string xml = "<r/>";
    // returnXMLItem first flushes the buffered item, then sends its own begin and data under kind
    // 9001.
    restore.returnXMLItem(xml);
    std::vector<EvFrame> list = frames();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].type, 7u);
    // The buffered item goes out under the kind it was added with, before the XML's begin.
    EXPECT_EQ(list[1].type, 9u);
    EXPECT_EQ(list[1].kind(), 5u);
    std::vector<EvItem> items = list[1].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 22002u);
    EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.begin() + message.size()), message);
    EXPECT_EQ(list[2].type, 7u);
    EXPECT_EQ(list[2].kind(), 9001u);
    EXPECT_EQ(list[3].kind(), 9001u);
    items = list[3].items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].type, 9002u);
    EXPECT_EQ(items[1].type, 2052u);
}

}  // namespace ev_return_data_test
