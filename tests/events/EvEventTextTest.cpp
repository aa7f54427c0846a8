// Event texts from a message id and the pending arguments: count checks, embedded message ids and
// the substitution, over the catalogues and a language pack of test texts.
#include "events/EvEventText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "events/EvGetLocText.h"
#include "events/EventTextCatalogue.h"

namespace ev_event_text_test {

using kwtest::kNestedId;
using kwtest::kOuterId;
using kwtest::kTestLocale;
using kwtest::kWrapperId;
using kwtest::PushInt;
using kwtest::PushText;
using kwtest::Show;

class EvEventTextTest : public kwtest::EventTextCatalogue {
protected:
    // The nested id, "s1", 7, "s2".
    static void PushNestedExample(ArgumentInfo& pending)
    {
        PushInt(pending, static_cast<int32_t>(kNestedId));
        PushText(pending, "s1");
        PushInt(pending, 7);
        PushText(pending, "s2");
    }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const CapturedLine& line : log->Lines())
            texts.push_back(line.text);
        return texts;
    }

    ScopedCapturingDebugLog log;
    EvDebug handle;
};

TEST_F(EvEventTextTest, EmbeddedMessagesTakeTheirArgumentsInOrder)
{
    ArgumentInfo pending;
    PushNestedExample(pending);
    char buffer[256];
    EXPECT_TRUE(EvFormatEventText(handle, kOuterId, &pending, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "A x s1 y 7 B s2");
    EXPECT_EQ(Show(&pending), "33554436|s1|7|s2") << "the caller's list is only read";

    // A message embedded in an embedded message, with a 16-bit id argument.
    ArgumentInfo twice;
    PushInt(twice, static_cast<int32_t>(kWrapperId));
    PushNestedExample(twice);
    PushText(twice, "tail");
    EXPECT_TRUE(EvFormatEventText(handle, kOuterId, &twice, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "A N x s1 y 7 B s2") << "the outer ^2 takes the argument after the nested ones";

    // An embedded text without placeholders, after a placeholder that moves down to its position.
    ArgumentInfo backwards;
    PushInt(backwards, 0x0200000A);
    PushText(backwards, "v");
    EXPECT_TRUE(EvFormatEventText(handle, kwtest::kBackwardsId, &backwards, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "v Success!");
}

TEST_F(EvEventTextTest, TheCombinedFormatKeepsTheValuesPending)
{
    ArgumentInfo* pending = new ArgumentInfo;
    PushNestedExample(*pending);
    std::vector<long long> nested;
    std::string format;
    ASSERT_TRUE(EvConstructFormat(handle, kOuterId, kTestLocale, true, pending, nested, format));
    EXPECT_EQ(format, "A x ^1%s y ^2%d B ^3%s");
    EXPECT_EQ(nested, std::vector<long long>{static_cast<long long>(kNestedId)});
    EXPECT_EQ(Show(pending), "s1|7|s2");
    delete pending;

    // Without a thread record, and with a string where an id belongs: false, nothing consumed.
    pending = nullptr;
    EXPECT_FALSE(EvConstructFormat(handle, kOuterId, kTestLocale, false, pending, nested, format));
    EXPECT_EQ(Texts().back(), "No arguments found in current thread param arglist");
    pending = new ArgumentInfo;
    PushText(*pending, "not an id");
    PushText(*pending, "s1");
    PushInt(*pending, 7);
    PushText(*pending, "s2");
    EXPECT_FALSE(EvConstructFormat(handle, kOuterId, kTestLocale, true, pending, nested, format));
    EXPECT_EQ(Texts().back(), "Wrong event id argument type at position 1 message id [0x02000009]");
    EXPECT_EQ(Show(pending), "not an id|s1|7|s2");
    delete pending;

    // No pending arguments for a message that takes none.
    pending = new ArgumentInfo;
    EXPECT_TRUE(EvConstructFormat(handle, 0x0200000A, 0, true, pending, nested, format));
    EXPECT_EQ(format, "Success!");
    delete pending;
}

TEST_F(EvEventTextTest, AWrongIdArgumentLeavesThePendingArguments)
{
    ArgumentInfo pending;
    PushText(pending, "s0");
    PushText(pending, "s1");
    PushInt(pending, 7);
    PushText(pending, "s2");
    char buffer[256];
    EXPECT_FALSE(EvFormatEventText(handle, kOuterId, &pending, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "Wrong event id argument type at position 1 message id [33554441]");
    EXPECT_EQ(Texts().back(), buffer);
    EXPECT_EQ(Show(&pending), "s0|s1|7|s2");

    // An embedded id without a text of its own gives the unknown-event text.
    ArgumentInfo unknown;
    PushInt(unknown, 0x7F000001);
    PushText(unknown, "s2");
    EXPECT_FALSE(EvFormatEventText(handle, kOuterId, &unknown, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "Unknown Event [^1%lu].");
}

TEST_F(EvEventTextTest, UnknownIdsAndCountMismatches)
{
    ArgumentInfo pending;
    PushText(pending, "disk");
    char small[64];
    EXPECT_FALSE(EvFormatEventText(handle, 0x7F000001, &pending, small, sizeof small, 0));
    EXPECT_STREQ(small, "Unknown Event [^1%lu].");

    // One argument for a text of two: both lines logged, the buffer quotes the text, and the one
    // argument lands in the quoted text.
    char buffer[256];
    EXPECT_TRUE(EvFormatEventText(handle, 0x02000009, &pending, buffer, sizeof buffer, 0));
    EXPECT_STREQ(buffer,
                 "[MsgId[0x02000009][A system error, [disk], has occurred for service [^2%s].]: [1] Args Pushed, [2] "
                 "Args expected.");
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "MsgId[0x02000009], Arg[1] = [disk]");
    EXPECT_EQ(texts[1],
              "[MsgId[0x02000009][A system error, [^1%s], has occurred for service [^2%s].]: [1] Args Pushed, [2] "
              "Args expected.");
    EXPECT_EQ(log->Lines()[1].function, "EvEvent::evPrintf");

    // A text whose catalogue keeps no argument counts: the buffer holds the error line.
    ASSERT_NE(EvGetTextRaw(0xFFFE0002, 0), nullptr);
    EXPECT_TRUE(EvFormatEventText(handle, 0xFFFE0002, &pending, buffer, sizeof buffer, 0));
    EXPECT_STREQ(buffer, "MsgId[0xfffe0002]: Catalog does not exist or Args table does not exist.");
    EXPECT_EQ(Texts().back(), buffer);

    // A text that embeds messages is not counted.
    ArgumentInfo none;
    EXPECT_TRUE(EvFormatEventText(handle, kOuterId, &none, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "A ^1%a B ^2%s");
    EXPECT_EQ(log->Lines().size(), 3u);
}

TEST_F(EvEventTextTest, ACutWorkingTextDropsAHalfTag)
{
    ArgumentInfo pending;
    PushNestedExample(pending);
    // The expansion 'A x ^1%s y ^2%d B ^3%s' cut to 20 bytes would end in "^3".
    char buffer[21];
    EXPECT_TRUE(EvFormatEventText(handle, kOuterId, &pending, buffer, sizeof buffer, kTestLocale));
    EXPECT_STREQ(buffer, "A x s1 y 7 B ");
    // Cut right after a whole tag, the tag stays and is substituted.
    char exact[23];
    EXPECT_TRUE(EvFormatEventText(handle, kOuterId, &pending, exact, sizeof exact, kTestLocale));
    EXPECT_STREQ(exact, "A x s1 y 7 B s2");
}

TEST(EvEventText, IdsFromArgumentsAndRemovingArguments)
{
    struct Case {
        int kind;
        uint64_t bytes;
        bool ok;
        long long id;
    };
    const Case cases[] = {
        {3, 0xFFFE, true, -2},          {4, 0xFFFE, true, 0xFFFE},          {5, 0xFFFFFFFFull, true, 0xFFFFFFFFll},
        {9, 0x100000002ull, true, 2},   {10, 0x02000004ull, true, 0x02000004}, {1, 7, false, 0},
        {2, 7, false, 0},               {11, 0x31, false, 0},                 {12, 7, false, 0},
    };
    for (const Case& c : cases) {
        ArgumentInfo arg;
        arg.SetData(&c.bytes, c.kind);
        long long id = 99;
        EXPECT_EQ(EvMsgIdFromArgument(&arg, id), c.ok) << "kind " << c.kind;
        EXPECT_EQ(id, c.id) << "kind " << c.kind;
    }
    long long untouched = 99;
    EXPECT_FALSE(EvMsgIdFromArgument(nullptr, untouched));
    EXPECT_EQ(untouched, 99);

    ArgumentInfo* list = new ArgumentInfo;
    for (int32_t v : {1, 2, 3, 4})
        PushInt(*list, v);
    EXPECT_FALSE(EvRemoveArgument(list, 5));
    EXPECT_FALSE(EvRemoveArgument(list, 0));
    ASSERT_TRUE(EvRemoveArgument(list, 2));
    EXPECT_EQ(Show(list), "1|3|4");
    ASSERT_TRUE(EvRemoveArgument(list, 3));
    EXPECT_EQ(Show(list), "1|3");
    ASSERT_TRUE(EvRemoveArgument(list, 1));
    EXPECT_EQ(Show(list), "3");
    EXPECT_EQ(list->link.prev, nullptr);
    PushInt(*list, 5);
    EXPECT_EQ(list->NoOfArgs(), 2);
    ASSERT_TRUE(EvRemoveArgument(list, 1));
    ASSERT_TRUE(EvRemoveArgument(list, 1));
    EXPECT_EQ(list, nullptr);
}

}  // namespace ev_event_text_test
