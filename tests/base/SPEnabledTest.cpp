/*
 * Checks the reference count that SPEnabled objects carry and SPBase holders move. Copying or
 * assigning a holder takes a reference and dropping one releases it. A release that leaves one
 * reference fires the last-ref trigger, and the release that reaches zero deletes the object.
 * Tracked reports its deletion through a counter owned by the test, which can be read after the
 * object is gone. Resurrecting and ReplacedWhileDying act from their own destructors, and
 * ExpectThrows checks the function name and message of the KwException raised.
 */
#include "base/SPEnabled.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/KwException.h"

namespace sp_enabled_test {

struct Tracked : SPEnabled {
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() override { ++*deaths; }
    int* deaths;
};

// Has the trigger signature: a plain function handed back the pointer registered with it.
void CountTrigger(void* counter)
{
    ++*static_cast<int*>(counter);
}

void ExpectThrows(void (*body)(SPEnabled*), SPEnabled* object, const char* function, const char* message)
{
    try {
        body(object);
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const KwException& ex) {
        EXPECT_STREQ(ex.func_name, function);
        EXPECT_STREQ(ex.message, message);
    }
}

// A dead object can only be reached soundly while its destructor runs: its count says dead, and
// its memory is still its own. These objects try, from their destructors, what the count forbids.

// Tries to be held again.
struct Resurrecting : SPEnabled {
    explicit Resurrecting(int* countSeen) : countSeen(countSeen) {}
    ~Resurrecting() override
    {
        *countSeen = getCount();
        // Building a holder reports from SPBase::assign, so both the holder path and a hand-made
        // incCount refuse an object already counted dead.
        ExpectThrows([](SPEnabled* o) { SPBase holder(o); }, this, "SPBase::assign", "Can't resurrect dead objects.");
        ExpectThrows([](SPEnabled* o) { o->incCount(); }, this, "SPEnabled::incCount", "Can't resurrect dead objects.");
    }
    int* countSeen;
};

// Has its holder, whose reference was released behind its back, replace it with next.
struct ReplacedWhileDying : SPEnabled {
    ReplacedWhileDying(SPBase* holder, SPEnabled* next) : holder(holder), next(next) {}
    ~ReplacedWhileDying() override
    {
        try {
            // The holder's reference was released by hand, so assign finds the old count at or
            // below zero and throws, yet the test below shows next is held afterwards.
            holder->assign(next);
            ADD_FAILURE() << "no exception";
        } catch (const KwException& ex) {
            EXPECT_STREQ(ex.func_name, "SPBase::assign");
            EXPECT_STREQ(ex.message, "SPEnabled object is corrupt (count<=0).");
        }
    }
    SPBase* holder;
    SPEnabled* next;
};

TEST(SPBase, FirstReleaseFiresTheTriggerAndTheLastDeletes)
{
    int deaths = 0;
    int fired = 0;
    Tracked* object = new Tracked(&deaths);
    object->addLastRefTrigger(&CountTrigger, &fired);
    auto first = new SPBase(object);
    SPBase second(*first);
    EXPECT_EQ(object->getCount(), 2);
    // Two holders drop to one: the trigger fires and nothing is deleted.
    delete first;
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(object->getCount(), 1);
    EXPECT_EQ(deaths, 0);
    // Releasing the last reference deletes the object without firing the trigger again.
    second.assign(static_cast<SPEnabled*>(nullptr));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(deaths, 1);
}

TEST(SPBase, ReassigningTheSameObjectFiresTheTriggerOnce)
{
    int deaths = 0;
    int fired = 0;
    int replaced = 0;
    Tracked* object = new Tracked(&deaths);
    // Only the later registration runs, so a new trigger takes the place of the earlier one.
    object->addLastRefTrigger(&CountTrigger, &replaced);
    object->addLastRefTrigger(&CountTrigger, &fired);
    SPBase holder(object);
    // The same object is taken a second time before the old reference goes, so the count passes 2
    // and returns to 1, firing once.
    holder.assign(object);
    EXPECT_EQ(object->getCount(), 1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(replaced, 0);
    // Self-assignment, by operator= and by assign of a holder, leaves the count and the trigger
    // untouched.
    holder = holder;
    holder.assign(holder);
    EXPECT_EQ(object->getCount(), 1);
    EXPECT_EQ(fired, 1);
}

TEST(SPBase, DeadObjectsCannotBeHeldAgain)
{
    int countSeen = 0;
    { SPBase holder(new Resurrecting(&countSeen)); }
    // A destroyed object reads -1, apart from the 0 of an object never held.
    EXPECT_EQ(countSeen, -1);
}

TEST(SPEnabled, CountsByHandAndRefusesACorruptRelease)
{
    int deaths = 0;
    Tracked object(&deaths);
    // Releasing at count 0 throws instead of going negative or deleting.
    ExpectThrows([](SPEnabled* o) { o->decCount(); }, &object, "SPEnabled::decCount",
                 "SPEnabled object is corrupt (count<=0).");
    object.incCount();
    object.incCount();
    object.decCount();
    EXPECT_EQ(object.getCount(), 1);
    EXPECT_EQ(deaths, 0);
    // A copy starts unheld.
    Tracked copy(object);
    EXPECT_EQ(copy.getCount(), 0);
}

TEST(SPBase, ReplacingAHolderWithoutAReferenceIsRefused)
{
    int deaths = 0;
    Tracked* next = new Tracked(&deaths);
    {
        SPBase holder;
        ReplacedWhileDying* held = new ReplacedWhileDying(&holder, next);
        holder.assign(held);
        held->decCount();  // the holder's reference released behind its back: held dies
        // The new object is held all the same.
        EXPECT_EQ(holder.get(), next);
        EXPECT_EQ(next->getCount(), 1);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(SPBase, HoldersOnManyThreadsKeepTheCountRight)
{
    int deaths = 0;
    int fired = 0;
    Tracked* object = new Tracked(&deaths);
    SPBase root(object);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                SPBase copy(root);
                SPBase other;
                other = copy;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(object->getCount(), 1);
    EXPECT_EQ(deaths, 0);
    // The trigger is added with one reference left, so the final release to zero does not fire it.
    object->addLastRefTrigger(&CountTrigger, &fired);
    root.assign(static_cast<SPEnabled*>(nullptr));
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(fired, 0);
}

}  // namespace sp_enabled_test
