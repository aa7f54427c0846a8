// The data logger: a ring that keeps the last N-1 entries and dumps them, oldest first, into the
// transport log.
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scsi/StDebugFixture.h"
#include "scsi/st_data_logger.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace st_data_logger_test {

const char kPrefix[] = "st_data_logger::dump_entries() - ";

class StDataLoggerTest : public scsitest::StDebugFixture {
protected:
    void TearDown() override
    {
        st_data_logger::allocate = s_defaultAllocate;
        scsitest::StDebugFixture::TearDown();
    }

    // The dump lines of the transport log, without the function column.
    std::vector<std::string> DumpLines()
    {
        std::vector<std::string> lines;
        for (const std::string& text : TransportTexts()) {
            EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
            lines.push_back(text.substr(sizeof kPrefix - 1));
        }
        return lines;
    }

    // Allocations fail from the given call on (counted from 1).
    static void FailAllocationFrom(int call)
    {
        s_failFrom = call;
        s_calls = 0;
        st_data_logger::allocate = [](size_t bytes) -> void* {
            return ++s_calls >= s_failFrom ? nullptr : ::operator new(bytes, std::nothrow);
        };
    }

    static int s_failFrom;
    static int s_calls;
    static void* (*const s_defaultAllocate)(size_t);
};

int StDataLoggerTest::s_failFrom = 0;
int StDataLoggerTest::s_calls = 0;
void* (*const StDataLoggerTest::s_defaultAllocate)(size_t) = st_data_logger::allocate;

TEST_F(StDataLoggerTest, KeepsTheLastNMinusOneEntriesOldestFirst)
{
    st_data_logger logger(4, 2, "Slot", "Channel");
    logger.set_resource_desc("/dev/sdb");
    for (unsigned entry = 1; entry <= 4; ++entry) {
        unsigned values[2] = {entry * 0x10, entry * 0x10 + 1};
        ASSERT_EQ(logger.add_entry(values, 2), 0);
    }
    ASSERT_EQ(logger.dump_entries(), 0);
    EXPECT_THAT(DumpLines(), ElementsAre("[/dev/sdb] [Slot] [0] [Channel] [0x20]", "[/dev/sdb] [Slot] [0x1] [Channel] [0x21]",
                                         "[/dev/sdb] [Slot] [0] [Channel] [0x30]", "[/dev/sdb] [Slot] [0x1] [Channel] [0x31]",
                                         "[/dev/sdb] [Slot] [0] [Channel] [0x40]", "[/dev/sdb] [Slot] [0x1] [Channel] [0x41]"));
    // Dump lines are ordinary lines: a negative transport level drops them.
    SetLevel("-1");
    st_debug::Instance()->refresh_dbgLvl();
    ClearLines();
    EXPECT_EQ(logger.dump_entries(), 0);
    EXPECT_THAT(TransportTexts(), IsEmpty());
}

TEST_F(StDataLoggerTest, EntryWidthBoundsTheCopyAndEmptyEntriesAreSkipped)
{
    st_data_logger logger(8, 3, "Slot", "SequenceNumber");
    unsigned wide[5] = {1, 2, 3, 4, 5};
    unsigned one[1] = {7};
    EXPECT_EQ(logger.add_entry(wide, 5), 0);
    EXPECT_EQ(logger.add_entry(nullptr, 0), 0);
    EXPECT_EQ(logger.add_entry(one, 1), 0);
    ASSERT_EQ(logger.dump_entries(), 0);
    EXPECT_THAT(DumpLines(), ElementsAre("[] [Slot] [0] [SequenceNumber] [0x1]", "[] [Slot] [0x1] [SequenceNumber] [0x2]",
                                         "[] [Slot] [0x2] [SequenceNumber] [0x3]", "[] [Slot] [0] [SequenceNumber] [0x7]"));
}

TEST_F(StDataLoggerTest, EmptyRingDumpsNothing)
{
    st_data_logger logger(3, 4, "Slot", "AvailableBytes");
    EXPECT_EQ(logger.dump_entries(), -2);
    // A ring of one slot never holds an entry.
    st_data_logger single(1, 4, "Slot", "AvailableBytes");
    unsigned value = 9;
    EXPECT_EQ(single.add_entry(&value, 1), 0);
    EXPECT_EQ(single.dump_entries(), -2);
    EXPECT_THAT(TransportTexts(), IsEmpty());
}

TEST_F(StDataLoggerTest, FailedAllocationLeavesALoggerThatRefusesWork)
{
    // Every point at which the allocation can fail: the row table, a row, the sizes. What was
    // allocated before the failure is released (the leak checker of the sanitizer build sees it).
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        FailAllocationFrom(failing);
        st_data_logger logger(2, 8, "Slot", "Channel");
        st_data_logger::allocate = s_defaultAllocate;
        EXPECT_EQ(logger.get_state(), st_data_logger::STATE_ALLOC_FAILED);
        unsigned value = 1;
        EXPECT_EQ(logger.add_entry(&value, 1), -28);
        EXPECT_EQ(logger.dump_entries(), -28);
    }
    st_data_logger empty(0, 8, "Slot", "Channel");
    EXPECT_EQ(empty.get_state(), st_data_logger::STATE_ALLOC_FAILED);
    EXPECT_EQ(empty.dump_entries(), -28);
    EXPECT_THAT(TransportTexts(), IsEmpty());
}

TEST_F(StDataLoggerTest, CopiesHoldTheirOwnEntries)
{
    st_data_logger original(3, 2, "Slot", "Channel");
    original.set_resource_desc("disk0");
    unsigned first[2] = {1, 2};
    unsigned second[1] = {3};
    original.add_entry(first, 2);
    original.add_entry(second, 1);

    st_data_logger copied(original);
    st_data_logger assigned(5, 1, "Other", "Names");
    assigned = original;
    // The source moves on; the copies keep what they were given.
    unsigned later[2] = {8, 9};
    original.add_entry(later, 2);

    const std::vector<std::string> expected = {"[disk0] [Slot] [0] [Channel] [0x1]", "[disk0] [Slot] [0x1] [Channel] [0x2]",
                                               "[disk0] [Slot] [0] [Channel] [0x3]"};
    ASSERT_EQ(copied.dump_entries(), 0);
    EXPECT_THAT(DumpLines(), ElementsAreArray(expected));
    ClearLines();
    ASSERT_EQ(assigned.dump_entries(), 0);
    EXPECT_THAT(DumpLines(), ElementsAreArray(expected));
    ClearLines();
    ASSERT_EQ(original.dump_entries(), 0);
    EXPECT_THAT(DumpLines(), ElementsAre("[disk0] [Slot] [0] [Channel] [0x3]", "[disk0] [Slot] [0] [Channel] [0x8]",
                                         "[disk0] [Slot] [0x1] [Channel] [0x9]"));

    // A copy of a logger that never got its buffers has buffers of its own.
    FailAllocationFrom(1);
    st_data_logger failed(3, 2, "Slot", "Channel");
    st_data_logger::allocate = s_defaultAllocate;
    st_data_logger fromFailed(failed);
    EXPECT_EQ(fromFailed.get_state(), st_data_logger::STATE_READY);
    EXPECT_EQ(fromFailed.dump_entries(), -2);
}

}  // namespace st_data_logger_test
