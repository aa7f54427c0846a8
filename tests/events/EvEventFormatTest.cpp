// The text formatters of the event sender: message ids with the calling thread's pending
// arguments on one object, in the object's locale or the call's.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "events/EvEvent.h"
#include "events/EventTextCatalogue.h"

namespace ev_event_format_test {

using kwtest::kNestedId;
using kwtest::kOuterId;
using kwtest::kTestLocale;
using kwtest::Show;

// Fixture for the formatting tests. It clears the sender's static state before and after each
// test, and marks it initialized so added arguments are kept.
class EvEventFormatTest : public kwtest::EventTextCatalogue {
protected:
    void SetUp() override
    {
        EventTextCatalogue::SetUp();
        EvEvent::resetForTesting();
        // Arguments added before the sender counts as initialized are not kept
        // (BeforeInitializeNothingIsSent shows this), and these tests need them.
        EvEvent::eventInitialized = true;
    }
    void TearDown() override
    {
        EvEvent::resetForTesting();
        EventTextCatalogue::TearDown();
    }
    void pushNestedExample(EvEvent& event)
    {
        // The first argument, of kind 5, holds kNestedId, a message id whose text takes the next
        // two arguments, s1 and 7. The last argument, s2, belongs to the outer text.
        const int32_t id = static_cast<int32_t>(kNestedId);
        const int32_t seven = 7;
        event.addArgument(&id, 5);
        event.addArgument("s1", 11);
        event.addArgument(&seven, 5);
        event.addArgument("s2", 11);
    }
    std::string pending(EvEvent& event)
    {
        // The copy belongs to the caller and is freed here. Show joins the pending arguments with
        // '|' and gives "" when there are none.
        ArgumentInfo* copy = event.getCopyOfCurrentThreadArguments();
        const std::string shown = Show(copy);
        delete copy;
        return shown;
    }
};

TEST_F(EvEventFormatTest, FormattingConsumesThePendingArguments)
{
    EvEvent event;
    pushNestedExample(event);
    char buffer[128];
    // The outer text places the nested text, filled with s1 and 7, and then s2. The call consumes
    // all four arguments.
    EXPECT_STREQ(event.evPrintf(kOuterId, buffer, sizeof buffer, kTestLocale), "A x s1 y 7 B s2");
    EXPECT_EQ(pending(event), "");

    // The object's locale stands in for locale 0; a 64-bit value carries it in bits 48-63.
    event.setLocaleId(kTestLocale);
    pushNestedExample(event);
    std::string text;
    // Locale 0 is passed, so the locale set on the object two lines up is used instead.
    EXPECT_TRUE(event.evPrintf(kOuterId, text, 0UL));
    EXPECT_EQ(text, "A x s1 y 7 B s2");
    EvEvent english;
    english.addArgument("disk", 11);
    english.addArgument("svc", 11);
    EXPECT_TRUE(english.evPrintf(0x02000009, text, 0LL));
    EXPECT_EQ(text, "A system error, [disk], has occurred for service [svc].");
    pushNestedExample(english);
    // The locale is shifted into bits 48 to 63 of a 64-bit value, where the long long overload
    // reads it.
    EXPECT_STREQ(english.evPrintf(kOuterId, buffer, sizeof buffer, static_cast<long long>(kTestLocale) << 48),
                 "A x s1 y 7 B s2");

    // An empty result is the only false one.
    english.addArgument("", 11);
    // kBareId's text consists of its single string argument, so an empty argument gives an empty
    // text and the call returns false.
    EXPECT_FALSE(english.evPrintf(kwtest::kBareId, text, kTestLocale));
    EXPECT_EQ(text, "");
    english.addArgument("v", 11);
    EXPECT_TRUE(english.evPrintf(kwtest::kBareId, text, kTestLocale));
    EXPECT_EQ(text, "v");
}

TEST_F(EvEventFormatTest, FailuresKeepThePendingArguments)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    event.addArgument("s0", 11);
    event.addArgument("s1", 11);
    char buffer[128];
    // An unknown id returns the fallback text without consuming anything, so s0 and s1 stay
    // pending.
    EXPECT_STREQ(event.evPrintf(0x7F000001UL, buffer, sizeof buffer, 0UL), "Unknown Event [^1%lu].");
    EXPECT_EQ(pending(event), "s0|s1");
    // The outer id expects a message id at position 1 but finds the string s0. The error text is
    // returned and the arguments stay pending.
    EXPECT_STREQ(event.evPrintf(kOuterId, buffer, sizeof buffer, kTestLocale),
                 "Wrong event id argument type at position 1 message id [33554441]");
    EXPECT_EQ(pending(event), "s0|s1");
    std::vector<long long> nested;
    std::string format;
    EXPECT_FALSE(event.constructEvMsgFmtString(kOuterId, kTestLocale, nested, format));
    EXPECT_EQ(pending(event), "s0|s1");
    // With no arguments left at all, building the format fails for a different reason, which is
    // logged.
    event.deleteCurrentThreadArguments();
    EXPECT_FALSE(event.constructEvMsgFmtString(kOuterId, kTestLocale, nested, format));
    EXPECT_EQ(log->Lines().back().text, "No arguments found in current thread param arglist");
    EXPECT_EQ(log->Lines().back().function, "EvExternal::constructEvMsgFmtString");
}

TEST_F(EvEventFormatTest, TheCombinedFormatLeavesTheValuesForTheEvent)
{
    EvEvent event;
    pushNestedExample(event);
    std::vector<long long> nested;
    std::string format;
    ASSERT_TRUE(event.constructEvMsgFmtString(kOuterId, kTestLocale, nested, format));
    // The nested text is placed inline with its placeholders renumbered, and the outer s2 becomes
    // ^3. The nested id is taken out into nested, leaving three values pending for the event.
    EXPECT_EQ(format, "A x ^1%s y ^2%d B ^3%s");
    EXPECT_EQ(nested, std::vector<long long>{static_cast<long long>(kNestedId)});
    EXPECT_EQ(pending(event), "s1|7|s2");
    EXPECT_STREQ(event.getCachedEvMsgFormat(kNestedId, kTestLocale), "x ^1%s y ^2%d");
    // An unknown id is cached with the fallback text, not left empty.
    EXPECT_STREQ(event.getCachedEvMsgFormat(0x7F000001, 0), "Unknown Event [^1%lu].");
}

TEST_F(EvEventFormatTest, Containers)
{
    EvEvent event;
    event.addArgument("stale", 11);
    char buffer[64];
    // A null container gives "Unknown Error" and also discards the stale pending argument.
    EXPECT_STREQ(event.evPrintf(static_cast<const EvMessageContainer*>(nullptr), buffer, sizeof buffer, 0UL),
                 "Unknown Error");
    EXPECT_EQ(pending(event), "");
    EvMessageContainer container;
    std::string text;
    // A default container has no message id, so the result is "Unknown Error" and the call returns
    // false.
    EXPECT_FALSE(event.evPrintf(&container, text, 0UL));
    EXPECT_EQ(text, "Unknown Error");

    container.messageId = 0x02000009;
    container.arguments.AddArgument("disk", 11);
    container.arguments.AddArgument("svc", 11);
    // The stale argument is ignored because the container's own arguments fill the text, and
    // afterwards nothing is pending.
    event.addArgument("stale", 11);
    EXPECT_TRUE(event.evPrintf(&container, text, 0UL));
    EXPECT_EQ(text, "A system error, [disk], has occurred for service [svc].");
    EXPECT_EQ(pending(event), "");
    char small[16];
    // A 16-byte buffer keeps the first 15 characters of the text plus the NUL.
    EXPECT_STREQ(event.evPrintf(&container, small, sizeof small, 0LL), "A system error,");
}

TEST_F(EvEventFormatTest, PendingDataBelongsToOneThreadOfOneObject)
{
    EvEvent first;
    EvEvent second;
    first.addArgument("disk", 11);
    first.addArgument("svc", 11);
    std::string elsewhere;
    // Pending arguments belong to the thread that added them. The other thread finds none, so the
    // count mismatch text comes back.
    std::thread other([&] {
        char buffer[160];
        elsewhere = first.evPrintf(0x02000009UL, buffer, sizeof buffer, 0UL);
    });
    other.join();
    const char kNoneThere[] = "[0] Args Pushed, [2] Args expected.";
    EXPECT_NE(elsewhere.find(kNoneThere), std::string::npos) << elsewhere;
    char buffer[160];
    // A second object on the same thread sees none of first's arguments either.
    EXPECT_NE(std::string(second.evPrintf(0x02000009UL, buffer, sizeof buffer, 0UL)).find(kNoneThere),
              std::string::npos);
    // The original thread's arguments are still intact and fill the text.
    EXPECT_STREQ(first.evPrintf(0x02000009UL, buffer, sizeof buffer, 0UL),
                 "A system error, [disk], has occurred for service [svc].");
}

}  // namespace ev_event_format_test
