// The XML reader of typed messages: lists, scalars, times and dates, maps, keep, skipping, root
// names, the message object's entry points, the tag probe, files, the log text, and what the
// reader refuses (entities) or keeps out of its errors (passwords).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "common/TempFolder.h"
#include "foundation/CJyFile.h"
#include "messages/MySAX2Handler.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLSerializer.h"
#include "msggen/MsgTestFields.h"
#include "msggen/NNSessionFields.h"

namespace xml_reader_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;
namespace H = MsgTest::fields::Holder;

// Builds a subsystem-7 message at the given index and clears its set bits, so isSet reports only
// what a read sets. Stored values stay, such as colour's 7.
NNMessageBase Bare(int messageIndex)
{
    NNMessageBase msg(7, messageIndex);
    msg.wipeBitset();
    return msg;
}

// The AllKinds message read from the body of its root element.
NNMessageBase ReadAll(const std::string& body, int expected = 0)
{
    // The body follows the root name directly, so it must start with attributes or ">". The read
    // uses keep false, checks the return code against expected, and prints the body on a mismatch.
    NNMessageBase msg = Bare(A::kMessageIndex);
    XMLSerializer reader;
    EXPECT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds" + body + "</MsgTest_AllKinds>", false), expected) << body;
    return msg;
}

// Reads any slot as a 64-bit integer; the tests use it for ints, flags, enums and times alike.
long long Int(const NNMessageBase& msg, short slot)
{
    return msg.getint64(slot, A::kTagId, 0);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sets TZ for one scope.
class Zone {
public:
    // Saves the current TZ, if there is one, then sets the new zone. tzset makes the C library's
    // local-time conversions use it at once.
    explicit Zone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the saved TZ, or removes it when there was none, then calls tzset again so later
    // tests see the old zone.
    ~Zone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had = false;
    std::string saved;
};

class XmlReader : public FocusedTest {};

TEST_F(XmlReader, Lists)
{
    // The val form and the text form both append, and the empty element adds nothing, which leaves
    // {7, 8}.
    NNMessageBase ints = ReadAll("><li val=\"7\"/><li>8</li><li></li>");
    const std::vector<int>* li = ints.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(*li, (std::vector<int>{7, 8}));

    // The val form reads numbers only; the text form also enumerator names, in any case.
    NNMessageBase enums = ReadAll("><lcolour val=\"7\"/><lcolour val=\"BLUE\"/><lcolour>green</lcolour><lcolour>7</lcolour>"
                                  "<lcolour>PINK</lcolour>");
    // Traced: val="7" gives 7, and val="BLUE" gives 0 because the val form takes no names. "green"
    // gives GREEN's 1, text "7" gives 7, and the unknown PINK adds no entry, so the list is {7, 0,
    // 1, 7}.
    const std::vector<unsigned>* lc = enums.getlistuint_const(A::lcolour_field, A::lcolour_slot, A::kTagId, 0);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(*lc, (std::vector<unsigned>{7, 0, 1, 7}));

    // An empty val appends "", element text keeps its surrounding spaces, and the base64 blob text
    // decodes to the two bytes 0 and 1.
    NNMessageBase strings = ReadAll("><lstr val=\"a\"/><lstr val=\"\"/><lstr> b </lstr><lblob>AAE=</lblob>");
    EXPECT_EQ(*strings.getliststring_const(A::lstr_field, A::lstr_slot, A::kTagId, 0),
              (std::vector<std::string>{"a", "", " b "}));
    const std::vector<bstring>* blobs = strings.getlistbstring_const(A::lblob_field, A::lblob_slot, A::kTagId, 0);
    ASSERT_EQ(blobs->size(), 1u);
    EXPECT_EQ(blobs->at(0).m_str, std::string("\0\1", 2));

    // Each item element of a list of messages appends one copy.
    NNMessageBase items = ReadAll("><litems label=\"a\" weight=\"1\"/><litems><label>b</label></litems>");
    // The first item is filled from attributes and the second from a child element. A field
    // missing from the element stays unset.
    const std::vector<NNMessageBase>* list = items.getlistobject_const(A::litems_field, A::litems_slot, A::kTagId, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).getstring(I::label_field, I::label_slot, I::kTagId, 0), "a");
    EXPECT_EQ(list->at(0).getint64(I::weight_slot, I::kTagId, 0), 1);
    EXPECT_EQ(list->at(1).getstring(I::label_field, I::label_slot, I::kTagId, 0), "b");
    EXPECT_FALSE(list->at(1).isSet(I::weight_field, I::kTagId, 0));
}

TEST_F(XmlReader, SubMessageFilledInPlace)
{
    // A sub-message the field already holds is reused: the read keeps the same pointer, clears its
    // bits and fills it.
    NNMessageBase msg = Bare(A::kMessageIndex);
    NNMessageBase* held = new NNMessageBase(7, I::kMessageIndex);
    held->setint64(I::weight_field, I::weight_slot, 5, I::kTagId, 0);
    msg.setObject(A::item_field, A::item_slot, held, false, A::kTagId, 0, true);
    XMLSerializer reader;
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds><item label=\"x\"/></MsgTest_AllKinds>", true), 0);
    EXPECT_EQ(msg.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), held);
    EXPECT_EQ(held->getstring(I::label_field, I::label_slot, I::kTagId, 0), "x");
    // Its set bits were cleared before it was filled.
    EXPECT_FALSE(held->isSet(I::weight_field, I::kTagId, 0));
}

TEST_F(XmlReader, Scalars)
{
    struct Case {
        const char* body;
        short slot;
        long long value;
    };
    // Traced: flag reads TRUE or True as 1 in any case, a number as itself (2), and any other word
    // as 0. Integers skip surrounding white space and stop at the first non-digit, so " 42x" gives
    // 42. An empty value gives 0, and the 64-bit field holds -9000000000.
    const Case cases[] = {
        {" flag=\"TRUE\">", A::flag_slot, 1},  {" flag=\"false\">", A::flag_slot, 0},
        {" flag=\"2\">", A::flag_slot, 2},     {" flag=\"yes\">", A::flag_slot, 0},
        {"><flag> True </flag>", A::flag_slot, 1},
        {" colour=\"blue\">", A::colour_slot, 7}, {"><colour>GREEN</colour>", A::colour_slot, 1},
        {"><i>\n  42 \n</i>", A::i_slot, 42},  {" i=\" 42x\">", A::i_slot, 42},
        {" ll=\"-9000000000\">", A::ll_slot, -9000000000LL}, {" i=\"\">", A::i_slot, 0},
    };
    for (const Case& c : cases) {
        NNMessageBase msg = ReadAll(c.body);
        EXPECT_EQ(Int(msg, c.slot), c.value) << c.body;
    }
    // "-1" is not a number to the enum rule: the name fails and the field keeps its value.
    NNMessageBase msg = Bare(A::kMessageIndex);
    // colour="-1" fails as a name, so the 7 left in the slot by Bare survives and the bit stays
    // clear. With keep true, no other field is reset either.
    XMLSerializer reader;
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds colour=\"-1\"/>", true), 0);
    EXPECT_EQ(Int(msg, A::colour_slot), 7);
    EXPECT_FALSE(msg.isSet(A::colour_field, A::kTagId, 0));

    // An empty attribute sets the string field to "", but an empty element leaves it unset.
    NNMessageBase emptyAttribute = ReadAll(" text=\"\">");
    EXPECT_TRUE(emptyAttribute.isSet(A::text_field, A::kTagId, 0));
    EXPECT_EQ(emptyAttribute.getstring(A::text_field, A::text_slot, A::kTagId, 0), "");
    NNMessageBase emptyElement = ReadAll("><text></text>");
    EXPECT_FALSE(emptyElement.isSet(A::text_field, A::kTagId, 0));

    // Character references are decoded and stored as UTF-8, so é becomes C3 A9 and &lt; becomes
    // "<". The blob decodes to the bytes 0, 1 and 2, and note keeps its spaces.
    NNMessageBase others = ReadAll(" real=\"2.25\" single=\"0.5\" text=\"caf&#xE9; &lt;\"><blob>AAEC</blob><note> x </note>");
    EXPECT_EQ(others.getdouble(A::real_slot, A::kTagId, 0), 2.25);
    EXPECT_EQ(others.getfloat(A::single_slot, A::kTagId, 0), 0.5f);
    EXPECT_EQ(others.getstring(A::text_field, A::text_slot, A::kTagId, 0), "caf\xC3\xA9 <");
    EXPECT_EQ(others.getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, std::string("\0\1\2", 3));
    EXPECT_EQ(others.getstring(A::note_field, A::note_slot, A::kTagId, 0), " x ");
}

TEST_F(XmlReader, TimesAndDates)
{
    // Times and dates in this case are read in UTC.
    Zone utc("UTC");
    int seconds = -1;
    // White space around the time is ignored. 24:00:00 is accepted and gives 24 × 3600 = 86400,
    // while 24:00:01 is not.
    EXPECT_TRUE(processKWTime(" 24:00:00 ", seconds));
    EXPECT_EQ(seconds, 86400);
    // Second 60, anything past 24:00:00, a negative hour, two or four parts, and an empty string
    // are each rejected.
    for (const char* bad : {"23:59:60", "24:00:01", "-1:00:00", "12:00", "1:2:3:4", ""})
        EXPECT_FALSE(processKWTime(bad, seconds)) << bad;
    EXPECT_FALSE(processKWTime(nullptr, seconds));

    EXPECT_EQ(Int(ReadAll(" t32=\"24:00:00\">"), A::t32_slot), 86400);
    // A bare number in a time field is stored as seconds, and a rejected time leaves the field
    // unset.
    EXPECT_EQ(Int(ReadAll(" t32=\"90\">"), A::t32_slot), 90);
    NNMessageBase failed = ReadAll(" t32=\"23:59:60\">");
    EXPECT_FALSE(failed.isSet(A::t32_field, A::kTagId, 0));

    // A date past the month's end is normalised; a month out of range stores the year.
    EXPECT_EQ(Int(ReadAll(" t64=\"2020-02-30\">"), A::t64_slot), 1583020800);
    EXPECT_EQ(Int(ReadAll("><t64>2020-13-01</t64>"), A::t64_slot), 2020);
    // Traced: the year starts at 1577836800. One day, 3 h, 4 min and 5 s add 86400 + 10800 + 240 +
    // 5 = 97445, which gives 1577934245.
    EXPECT_TRUE(processXDate("2020-01-02 03:04:05", seconds, Annotation::DATE_TIME));
    EXPECT_EQ(seconds, 1577934245);
    // An hour of 25, a DATE_TIME value with no time part, and a date type of 3 are all rejected.
    EXPECT_FALSE(processXDate("2020-01-02 25:00:00", seconds, Annotation::DATE_TIME));
    EXPECT_FALSE(processXDate("2020-01-02", seconds, Annotation::DATE_TIME));
    EXPECT_FALSE(processXDate("2020-01-02", seconds, static_cast<Annotation::DateType>(3)));
}

TEST_F(XmlReader, DatesInLocalTime)
{
    // DATE values are read as local midnight. In summer the zone is UTC+2, so the result lies 7200
    // s before the UTC midnight 1593561600. In winter, UTC+1 takes 3600 off 1577836800.
    Zone berlin("Europe/Berlin");
    int seconds = 0;
    ASSERT_TRUE(processXDate("2020-07-01", seconds, Annotation::DATE));
    EXPECT_EQ(seconds, 1593554400);  // summer time, UTC+2
    ASSERT_TRUE(processXDate("2020-01-01", seconds, Annotation::DATE));
    EXPECT_EQ(seconds, 1577833200);  // UTC+1
}

TEST_F(XmlReader, Maps)
{
    // Each form gives key 1 twice, first with x and then with y. The expected {1: x} shows that
    // the first value for a key is kept.
    const std::map<long long, std::string> expected{{1, "x"}};
    const char* const forms[] = {
        "<mis><__mapKey__ val=\"1\"/><__mapValue__ val=\"x\"/></mis>"
        "<mis><__mapKey__ val=\"1\"/><__mapValue__ val=\"y\"/></mis>",
        "<mis><__mapKey__> 1 </__mapKey__><__mapValue__>x</__mapValue__></mis>"
        "<mis><__mapKey__>1</__mapKey__><__mapValue__>y</__mapValue__></mis>",
    };
    for (const char* form : forms) {
        NNMessageBase msg = ReadAll(std::string(">") + form);
        const auto* map = msg.getMapInt64AndString_const(A::mis_field, A::mis_slot, A::kTagId, 0);
        ASSERT_NE(map, nullptr) << form;
        EXPECT_EQ(*map, expected) << form;

        // The same entries are read again inside the Holder's all sub-message, so a map nested one
        // level down must give the same result.
        NNMessageBase holder = Bare(H::kMessageIndex);
        XMLSerializer reader;
        ASSERT_EQ(reader.unserialize(holder, std::string("<MsgTest_Holder><all>") + form + "</all></MsgTest_Holder>", false),
                  0);
        const NNMessageBase* all = holder.getObject_const(H::all_field, H::all_slot, H::kTagId, 0);
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(*all->getMapInt64AndString_const(A::mis_field, A::mis_slot, A::kTagId, 0), expected) << form;
    }

    // Message keys and values, and a key without a value, which adds nothing.
    NNMessageBase objects = ReadAll(
        "><moo><__mapKey__ label=\"k\"/><__mapValue__ key=\"v\"/></moo>"
        "<mso><__mapKey__ val=\"s\"/><__mapValue__ label=\"w\"/></mso>"
        "<mii><__mapKey__ val=\"3\"/></mii><mii><__mapKey__ val=\"4\"/><__mapValue__/></mii>");
    // A message key and a message value make up one entry.
    const auto* moo = objects.getMapObjectAndObject_const(A::moo_field, A::moo_slot, A::kTagId, 0);
    ASSERT_EQ(moo->size(), 1u);
    EXPECT_EQ(moo->begin()->first.getstring(I::label_field, I::label_slot, I::kTagId, 0), "k");
    // A string key maps to a message value that is read from attributes.
    const auto* mso = objects.getMapStringAndObject_const(A::mso_field, A::mso_slot, A::kTagId, 0);
    ASSERT_EQ(mso->count("s"), 1u);
    EXPECT_EQ(mso->at("s").getstring(I::label_field, I::label_slot, I::kTagId, 0), "w");
    // A key or value with neither val nor text is 0.
    EXPECT_EQ(*objects.getMapInt64AndInt64_const(A::mii_field, A::mii_slot, A::kTagId, 0),
              (std::map<long long, long long>{{4, 0}}));
}

TEST_F(XmlReader, KeepSkipAndForeignRoots)
{
    // With keep true, the earlier u=9 survives the read. With keep false, the read clears the set
    // bits first, so afterwards only i is set.
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setint64(A::u_field, A::u_slot, 9, A::kTagId, 0);
    XMLSerializer reader;
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds i=\"1\"/>", true), 0);
    EXPECT_TRUE(msg.isSet(A::u_field, A::kTagId, 0));
    EXPECT_EQ(Int(msg, A::u_slot), 9);
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds i=\"1\"/>", false), 0);
    EXPECT_FALSE(msg.isSet(A::u_field, A::kTagId, 0));
    EXPECT_TRUE(msg.isSet(A::i_field, A::kTagId, 0));

    // The unknown element is skipped with everything in it, up to the end of the first element of
    // its name; what follows is read again.
    NNMessageBase skipped = ReadAll("><zz i=\"5\"><i>6</i><zz/><u>7</u></zz><l>8</l><I>9</I>");
    // Traced: the inner <zz/> ends the skip, so <u>7</u> and <l>8</l> are read. i stays unset
    // because <i>6</i> lay inside the skipped part and <I> differs in case.
    EXPECT_FALSE(skipped.isSet(A::i_field, A::kTagId, 0));
    EXPECT_EQ(Int(skipped, A::u_slot), 7);
    EXPECT_EQ(Int(skipped, A::l_slot), 8);

    // A root of another type fills the fields whose names both types share.
    NNMessageBase item = Bare(I::kMessageIndex);
    // i, which Item lacks, is ignored. label comes from an attribute and weight from a child
    // element.
    ASSERT_EQ(reader.unserialize(item, "<MsgTest_AllKinds i=\"1\" label=\"shared\"><weight>3</weight></MsgTest_AllKinds>",
                                 false),
              0);
    EXPECT_EQ(item.getstring(I::label_field, I::label_slot, I::kTagId, 0), "shared");
    EXPECT_EQ(item.getint64(I::weight_slot, I::kTagId, 0), 3);
}

// A field whose id was stated, not hashed from its name, is found by its exact name.
TEST_F(XmlReader, StatedIdsByExactName)
{
    namespace T = MsgTest::fields::TwoIds;
    // Traced: second=2 and word are read. FIRST differs from first only in case and leaves the
    // field unset.
    NNMessageBase msg = Bare(T::kMessageIndex);
    XMLSerializer reader;
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_TwoIds second=\"2\" FIRST=\"9\"><word>w</word></MsgTest_TwoIds>", false), 0);
    EXPECT_EQ(msg.getint64(T::second_slot, T::kTagId, 0), 2);
    EXPECT_FALSE(msg.isSet(T::first_field, T::kTagId, 0));
    EXPECT_EQ(msg.getstring(T::word_field, T::word_slot, T::kTagId, 0), "w");
}

TEST_F(XmlReader, CreatingFormAndRootNames)
{
    // Given only text, the reader creates the message named by the root. This root yields a
    // message whose tag name is DistributedGLR_GenericEvent.
    XMLSerializer reader;
    std::unique_ptr<NNMessageBase> made(reader.unserialize("<SystemMonitoring_GenericEvent/>", false));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getTagName(), "DistributedGLR_GenericEvent");

    // A created message holds only what the text sets, so u stays unset.
    made.reset(reader.unserialize("<MsgTest_AllKinds i=\"4\"><item label=\"z\"/></MsgTest_AllKinds>", false));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Int(*made, A::i_slot), 4);
    EXPECT_FALSE(made->isSet(A::u_field, A::kTagId, 0));

    // A root without "_", one with an unknown subsystem, and one with an unknown message name each
    // return null and log the root.
    for (const char* root : {"NoUnderscore", "Nowhere_AllKinds", "MsgTest_Nothing"}) {
        CapturingDebugLog log(10);
        const std::string xml = std::string("<") + root + " i=\"1\"/>";
        EXPECT_EQ(reader.unserialize(xml, false), nullptr) << root;
        EXPECT_TRUE(LoggedLine(log, std::string("Unable to construct object out of tag : [") + root + "]")) << root;
        // The failure quotes the root and the length, not the text.
        bool quoted = false;
        for (const std::string& raw : log.RawLines())
            quoted = quoted || Contains(raw, std::string("Unknown Exception!\nXML : [") + root + ", " +
                                                 std::to_string(xml.size()) + " bytes]");
        EXPECT_TRUE(quoted) << root;
    }
    // A failure inside a sub-message frees what was open.
    EXPECT_EQ(reader.unserialize("<MsgTest_AllKinds><litems><label>x</label><oops></litems>", false), nullptr);
    EXPECT_EQ(reader.unserialize("<MsgTest_AllKinds><moo><__mapKey__ label=\"k\"><", false), nullptr);
}

TEST_F(XmlReader, MessageEntryPoints)
{
    NNMessageBase* out = nullptr;
    std::string error;
    // constructObject takes the subsystem (7) and the tag's low 24 bits separately, while
    // ConstructObject below takes the whole tag.
    EXPECT_EQ(NNMessageBase::constructObject(7, A::kTagId & 0xFFFFFF, "<MsgTest_AllKinds i=\"3\"/>", out, true, error), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Int(*out, A::i_slot), 3);
    delete out;

    const std::string bad = "<MsgTest_AllKinds secret=\"hunter2\"><i>";
    // A parse failure returns 1 and leaves the out-pointer null.
    EXPECT_EQ(NNMessageBase::ConstructObject(A::kTagId, bad.c_str(), out, true, error), 1);
    EXPECT_EQ(out, nullptr);
    // The text may carry passwords: the error names the root and length only.
    EXPECT_EQ(error, "Unserialization failed for given xml : [MsgTest_AllKinds, " + std::to_string(bad.size()) + " bytes]");

    // With parse false, the text "<x" is stored unread and the call succeeds.
    EXPECT_EQ(NNMessageBase::ConstructObject(A::kTagId, "<x", out, false, error), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->getSerializedXMLString(), "<x");
    EXPECT_FALSE(out->isSerialized());
    delete out;

    // A null text and an unknown tag both return 1, each with its own error string. The unknown
    // tag (7 << 24) | 0xABCDEF is printed in decimal.
    EXPECT_EQ(NNMessageBase::ConstructObject(A::kTagId, nullptr, out, true, error), 1);
    EXPECT_EQ(error, "Received NULL string for unserialization");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(NNMessageBase::ConstructObject((7u << 24) | 0xABCDEF, "", out, true, error), 1);
    EXPECT_EQ(error, "Unable to construct object with tagID : [" + std::to_string((7u << 24) | 0xABCDEF) + "]");

    NNMessageBase msg = Bare(A::kMessageIndex);
    // The message's own unserialize returns 1 for empty text, 0 on success and 4 when parsing
    // fails. A null char pointer ends in std::logic_error.
    EXPECT_EQ(msg.unserialize(std::string()), 1);
    EXPECT_EQ(msg.unserialize("<MsgTest_AllKinds i=\"2\"/>"), 0);
    EXPECT_EQ(msg.unserialize("<MsgTest_AllKinds"), 4);
    EXPECT_THROW(msg.unserialize(static_cast<const char*>(nullptr)), std::logic_error);

    XMLSerializer reader;
    // An empty text yields no message, and a null wide text returns 1.
    EXPECT_EQ(reader.unserialize(std::string(), false), nullptr);
    EXPECT_EQ(reader.unserialize(msg, static_cast<const wchar_t*>(nullptr), false, false), 1);

    // The decoder facade reads with its context.
    XMLDecoder decoder;
    KwXMLContextInfo context;
    std::string xml = "<MsgTest_AllKinds u=\"6\"/>";
    // The decoder reads into an existing message, creates a new one from the same text, and also
    // accepts wide text.
    EXPECT_EQ(decoder.unSerialize(msg, xml, &context), 0);
    EXPECT_EQ(Int(msg, A::u_slot), 6);
    std::unique_ptr<NNMessageBase> made(decoder.unSerialize(xml, &context));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(decoder.unSerialize(msg, L"<MsgTest_AllKinds u=\"8\"/>", &context), 0);
    EXPECT_EQ(Int(msg, A::u_slot), 8);
}

TEST_F(XmlReader, TagProbe)
{
    std::string tag;
    unsigned id = 1;
    // The declaration and the comment before the root are skipped. The probe returns the mapped
    // message name and a tag whose high byte is 119.
    std::string xml = "<?xml version=\"1.0\"?><!-- c --><SystemMonitoring_GenericEvent a=\"1\"><x/>";
    ASSERT_TRUE(XMLSerializer::GetTagAndTagIDFromXML(xml, tag, id));
    EXPECT_EQ(tag, "DistributedGLR_GenericEvent");
    EXPECT_EQ(id >> 24, 119u);
    std::wstring wide = L"<MsgTest_AllKinds i=\"1\"/>";
    ASSERT_TRUE(XMLSerializer::GetTagAndTagIDFromXML(wide, tag, id));
    EXPECT_EQ(tag, "MsgTest_AllKinds");
    EXPECT_EQ(id, static_cast<unsigned>(A::kTagId));

    CapturingDebugLog log(10);
    std::string empty;
    // Empty text fails with its own log line. An unknown root fails and resets tag to "" and id to
    // 0, and "<<" fails too.
    EXPECT_FALSE(XMLSerializer::GetTagAndTagIDFromXML(empty, tag, id));
    EXPECT_TRUE(LoggedLine(log, "[Received empty xml]"));
    std::string unknown = "<Nowhere_Thing/>";
    EXPECT_FALSE(XMLSerializer::GetTagAndTagIDFromXML(unknown, tag, id));
    EXPECT_EQ(tag, "");
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(LoggedLine(log, "[Unknown Exception!]"));
    std::string broken = "<<";
    EXPECT_FALSE(XMLSerializer::GetTagAndTagIDFromXML(broken, tag, id));
}

TEST_F(XmlReader, WideText)
{
    NNMessageBase msg = Bare(A::kMessageIndex);
    XMLSerializer reader;
    // The wide text is stored as UTF-8: é as C3 A9 and the CJK character as three bytes. A
    // truncated root returns 4.
    const wchar_t* text = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><MsgTest_AllKinds text=\"\u00e9t\u00e9\">"
                          L"<lstr>\u4e2d</lstr><lstr>b</lstr></MsgTest_AllKinds>";
    ASSERT_EQ(reader.unserialize(msg, text, false, false), 0);
    EXPECT_EQ(msg.getstring(A::text_field, A::text_slot, A::kTagId, 0), "\xC3\xA9t\xC3\xA9");
    const std::vector<std::string>* lstr = msg.getliststring_const(A::lstr_field, A::lstr_slot, A::kTagId, 0);
    ASSERT_NE(lstr, nullptr);
    EXPECT_EQ(*lstr, (std::vector<std::string>{"\xE4\xB8\xAD", "b"}));
    EXPECT_EQ(reader.unserialize(msg, L"<MsgTest_AllKinds", false, false), 4);
}

// Without namespace processing the parser gives no local names: the whole name finds the field.
TEST_F(XmlReader, ReadsWithValidationSkipped)
{
    // The parser is set up before the global switch changes. The old value is put back right after
    // the read, so later tests read with the usual setting.
    ASSERT_EQ(XMLSerializer::initialize(), 0);
    const bool before = skipValidation;
    skipValidation = true;
    NNMessageBase msg = ReadAll(" i=\"3\"><u>4</u><mis><__mapKey__ val=\"1\"/><__mapValue__>x</__mapValue__></mis>");
    skipValidation = before;
    EXPECT_EQ(Int(msg, A::i_slot), 3);
    EXPECT_EQ(Int(msg, A::u_slot), 4);
    EXPECT_EQ(*msg.getMapInt64AndString_const(A::mis_field, A::mis_slot, A::kTagId, 0),
              (std::map<long long, std::string>{{1, "x"}}));
}

// ---- Files.

class XmlFile : public XmlReader {
protected:
    // The file hooks are saved before each case and restored after it, so one case's overrides
    // never reach the next.
    void SetUp() override { saved = XMLSerializer::fileAccess; }
    void TearDown() override { XMLSerializer::fileAccess = saved; }

    // A file holding the bytes, opened for reading.
    CJyFile& Open(const std::string& bytes)
    {
        // Every call rewrites the same in.xml and reopens the single `file` member, so each
        // returned reference is to that same object.
        const std::string path = folder.path() + "/in.xml";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // A failed open is reported as a test failure, but the file is returned anyway.
        EXPECT_FALSE(file.Open(path.c_str(), O_RDONLY, 0).IsError());
        return file;
    }

    kwtest::TempFolder folder;
    CJyFile file;
    XMLSerializer::FileAccess saved{};
};

TEST_F(XmlFile, ReadsWholeFiles)
{
    NNMessageBase msg = Bare(A::kMessageIndex);
    EXPECT_EQ(msg.readXmlFromFile(&Open("<MsgTest_AllKinds i=\"5\"/>")), 0);
    EXPECT_EQ(Int(msg, A::i_slot), 5);

    {
        CapturingDebugLog log(0);
        // An empty file returns 4 and logs its name.
        EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open("")), 4);
        EXPECT_TRUE(LoggedLine(log, "File : [" + std::string(file.GetName()) + "] is empty."));
    }
    // A NUL byte ends the chunk's text.
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open(std::string("<MsgTest_AllKinds i=\"6\"/>\0garbage", 34))), 0);
    EXPECT_EQ(Int(msg, A::i_slot), 6);
    // A file that starts with NUL has no text to read, and an unclosed root fails as well; both
    // return 8.
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open(std::string("\0<x/>", 5))), 8);
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open("<MsgTest_AllKinds")), 8);
    // A null message, a file that was never opened, and a null file each return 3.
    EXPECT_EQ(XMLSerializer::readXmlFromFile(nullptr, &file), 3);
    CJyFile closed;
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &closed), 3);
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, nullptr), 3);
}

TEST_F(XmlFile, ShortReadsAndTheEndOfFile)
{
    // The hooks are lambdas without captures, so the case settings reach them through these
    // statics.
    static unsigned long long statedSize;
    static unsigned readCap;
    static int eofMode;  // 0 real, 1 not at the end, 2 failing
    // The size hook reports statedSize in place of the real file size.
    XMLSerializer::fileAccess.size = [](CJyFile&, unsigned long long& size) {
        size = statedSize;
        return CJyError();
    };
    // The read hook caps each read at readCap bytes.
    XMLSerializer::fileAccess.read = [](CJyFile& f, void* buffer, unsigned length, unsigned* count) {
        return f.Read(buffer, length < readCap ? length : readCap, count);
    };
    // Mode 2 queries a closed file, so the EOF check itself fails. Mode 1 always answers "not at
    // the end".
    XMLSerializer::fileAccess.isEOF = [](CJyFile& f, bool& eof) {
        if (eofMode == 2) {
            CJyFile closed;
            return closed.IsEOF(eof);
        }
        if (eofMode == 1) {
            eof = false;
            return CJyError();
        }
        return f.IsEOF(eof);
    };
    const std::string text = "<MsgTest_AllKinds i=\"7\"/>";
    struct Case {
        unsigned long long size;
        unsigned cap;
        int eof;
        const char* line;
    };
    const Case cases[] = {
        // The file is shorter than its stated size: the end of file stops the reading.
        {text.size() + 10, 1u << 20, 0, "Encountered EOF after reading"},
        // Reads come back short: the loop goes on until every byte is in.
        {text.size(), 4, 1, nullptr},
        // Not at the end but nothing read.
        {text.size() + 10, 1u << 20, 1, "Assuming EOF due to 0 bytes read."},
        {text.size() + 10, 1u << 20, 2, "Assuming EOF after reading"},
    };
    // Each case sets the statics before opening the file. Every case must still read i as 7, and a
    // non-null line must appear in some captured line.
    for (const Case& c : cases) {
        statedSize = c.size;
        readCap = c.cap;
        eofMode = c.eof;
        CapturingDebugLog log(10);
        NNMessageBase msg = Bare(A::kMessageIndex);
        EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open(text)), 0) << c.eof;
        EXPECT_EQ(Int(msg, A::i_slot), 7);
        bool seen = c.line == nullptr;
        for (const CapturedLine& line : log.Lines())
            seen = seen || Contains(line.text, c.line);
        EXPECT_TRUE(seen) << c.line;
    }
    // A failing read gives 5.
    statedSize = 4;
    // Reads through a closed file fail every time, so the whole call ends with 5.
    XMLSerializer::fileAccess.read = [](CJyFile&, void* buffer, unsigned length, unsigned* count) {
        CJyFile closed;
        return closed.Read(buffer, length, count);
    };
    NNMessageBase msg = Bare(A::kMessageIndex);
    EXPECT_EQ(XMLSerializer::readXmlFromFile(&msg, &Open(text)), 5);
}

// ---- Log text, round trips, and what the reader refuses.

TEST_F(XmlReader, LogText)
{
    // Empty text gives "", and text that is not a message gives the error string. A password
    // attribute appears as seven asterisks. With a message given, the result is that message
    // written out with its password masked.
    EXPECT_EQ(logXML("", nullptr), "");
    EXPECT_EQ(logXML("<not a message/>", nullptr), "Error unserializing given object.");
    const std::string masked = logXML("<MsgTest_AllKinds secret=\"hunter2\" i=\"1\"/>", nullptr);
    EXPECT_TRUE(Contains(masked, "secret=\"*******\"")) << masked;
    EXPECT_FALSE(Contains(masked, "hunter2"));
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), pstring::kPlainText, A::kTagId, 0);
    EXPECT_EQ(logXML("", &msg), "<MsgTest_AllKinds secret=\"*******\"/>");
}

TEST_F(XmlReader, PasswordsStayOutOfLogs)
{
    // The capture goes up to level 25, so the parse-error lines are seen.
    CapturingDebugLog log(25);
    NNMessageBase msg = Bare(A::kMessageIndex);
    XMLSerializer reader;
    ASSERT_EQ(reader.unserialize(msg, "<MsgTest_AllKinds secret=\"hunter2\" i=\"1\"/>", false), 0);
    // The read keeps the real password in the message; only the logged text is masked.
    EXPECT_EQ(msg.getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0)->m_str, "hunter2");
    // The 600 filler bytes and an unclosed <i> make a long input that fails with 4.
    const std::string longBroken = "<MsgTest_AllKinds secret=\"hunter2\" text=\"" + std::string(600, 'a') + "\"><i>";
    EXPECT_EQ(reader.unserialize(msg, longBroken, false), 4);
    // The parse error quotes what was read, masked, and at most 256 bytes of it.
    bool quoted = false;
    for (const std::string& raw : log.RawLines()) {
        EXPECT_FALSE(Contains(raw, "hunter2")) << raw;
        // Only lines holding the parse exception are measured. The quoted part, from after "\nXML:
        // [" to the last "]", must stay within 256 bytes and must show the password masked.
        const size_t at = raw.find("SAXParseException: ");
        if (at == std::string::npos)
            continue;
        const size_t start = raw.find("\nXML: [", at);
        ASSERT_NE(start, std::string::npos) << raw;
        const size_t end = raw.rfind(']');
        EXPECT_LE(end - (start + 8), 256u) << raw;
        EXPECT_TRUE(Contains(raw, "secret=\"*******\"")) << raw;
        quoted = true;
    }
    EXPECT_TRUE(quoted);
    // The logged text is the message as the reader writes it back out: a declaration is added, i
    // comes before secret, and the password is masked.
    EXPECT_TRUE(LoggedLine(log, "Received xml for unserialization : [<?xml version=\"1.0\" encoding=\"UTF-8\" "
                                "standalone=\"no\" ?><MsgTest_AllKinds i=\"1\" secret=\"*******\"/>]"));
}

TEST_F(XmlReader, NoEntitiesAreExpandedOrFetched)
{
    // The file holds a known word, so if the entity were resolved that word would show up in the
    // field.
    kwtest::TempFolder folder;
    const std::string outside = folder.path() + "/outside.txt";
    FILE* f = std::fopen(outside.c_str(), "w");
    std::fputs("leaked", f);
    std::fclose(f);
    NNMessageBase msg = Bare(A::kMessageIndex);
    XMLSerializer reader;
    const std::string external = "<!DOCTYPE MsgTest_AllKinds [<!ENTITY e SYSTEM \"file://" + outside +
                                 "\">]><MsgTest_AllKinds><text>&e;</text></MsgTest_AllKinds>";
    // Return codes are not checked; only the field must not hold the file's text, for both narrow
    // and wide input.
    reader.unserialize(msg, external, false);
    EXPECT_NE(msg.getstring(A::text_field, A::text_slot, A::kTagId, 0), "leaked");
    std::wstring wide(external.begin(), external.end());
    reader.unserialize(msg, wide.c_str(), false, false);
    EXPECT_NE(msg.getstring(A::text_field, A::text_slot, A::kTagId, 0), "leaked");

    // An internal entity is not expanded either (expansion limit 0).
    const std::string internal =
        "<!DOCTYPE MsgTest_AllKinds [<!ENTITY e \"inner\">]><MsgTest_AllKinds><text>&e;</text></MsgTest_AllKinds>";
    reader.unserialize(msg, internal, false);
    EXPECT_NE(msg.getstring(A::text_field, A::text_slot, A::kTagId, 0), "inner");
}

TEST_F(XmlReader, StatedIdMessagesRoundTrip)
{
    namespace C = NNSession::fields::kwsClientFolders;
    namespace W = NNSession::fields::kwsFolderWhitelist;
    // Both are subsystem-9 messages with stated field ids, and one holds a list of the other.
    NNMessageBase folders(9, C::kMessageIndex);
    folders.setstring(C::srcClient_field, C::srcClient_slot, "src", C::kTagId, 0);
    folders.setstring(C::dstClient_field, C::dstClient_slot, "dst", C::kTagId, 0);
    NNMessageBase entry(9, W::kMessageIndex);
    const std::vector<std::string> paths{"/a", "/b c"};
    entry.setliststring(W::folderPaths_field, W::folderPaths_slot, &paths, W::kTagId, 0);
    entry.setint64(W::expiry_field, W::expiry_slot, 77, W::kTagId, 0);
    const std::vector<NNMessageBase> list{entry};
    folders.setlistobject(C::folders_field, C::folders_slot, &list, C::kTagId, 0);

    // Each message is written in both attribute form and element form, read back by its root name,
    // and compared whole with ==.
    for (NNMessageBase* original : {&folders, &entry}) {
        for (bool asElements : {false, true}) {
            EncodingFlags flags;
            flags.fieldsAsElements = asElements;
            XMLSerializer writer(nullptr, flags);
            std::string xml;
            ASSERT_EQ(writer.serialize(*original, xml, false), 0);
            XMLSerializer reader;
            std::unique_ptr<NNMessageBase> back(reader.unserialize(xml, false));
            ASSERT_NE(back, nullptr) << xml;
            EXPECT_TRUE(*back == *original) << xml;
        }
    }
}

// Returns the password unchanged and ignores the context.
bstring SamePassword(bstring password, KwXMLContextInfo*)
{
    return password;
}

// A password whose type byte is a tab or a line feed travels in an attribute as a character
// reference, so the parser keeps the byte and the reader the type.
TEST_F(XmlReader, TabAndLineFeedTypedPasswordsRoundTrip)
{
    // Both types get the identity decoder before the loop and are unregistered by passing null
    // after it.
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, SamePassword);
    XMLDecoder::registerPasswordDecAlgo(Annotation::KWPASSWORD_ENCRYPTION_VER5, SamePassword);
    for (int type : {Annotation::BASE64, Annotation::KWPASSWORD_ENCRYPTION_VER5}) {
        for (bool asElements : {false, true}) {
            NNMessageBase msg = Bare(A::kMessageIndex);
            // The typed password is written with keepPasswordForm set and then read back. With the
            // identity decoder registered, the value must come back as pw in both forms.
            msg.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), type, A::kTagId, 0);
            EncodingFlags flags;
            flags.fieldsAsElements = asElements;
            flags.keepPasswordForm = true;
            XMLSerializer writer(nullptr, flags);
            std::string xml;
            ASSERT_EQ(writer.serialize(msg, xml, true), 0);
            NNMessageBase back = Bare(A::kMessageIndex);
            XMLSerializer reader;
            ASSERT_EQ(reader.unserialize(back, xml, false), 0) << xml;
            const pstring* password = back.getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0);
            ASSERT_NE(password, nullptr);
            // Read as plain text the wire form would come back whole ("\tcHc=\n").
            EXPECT_EQ(password->m_str, "pw") << xml;
        }
    }
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, nullptr);
    XMLDecoder::registerPasswordDecAlgo(Annotation::KWPASSWORD_ENCRYPTION_VER5, nullptr);
}

}  // namespace xml_reader_test
