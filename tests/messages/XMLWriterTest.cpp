// The XML writer of typed messages: element and attribute shapes, the flags, texts of dates, times
// and CDATA (read back by the XML library's own parser), passwords, listeners, the file dump and
// the library's start-up; and log copies that hide secrets.
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyFile.h"
#include "messages/BinarySerializer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLEncoder.h"
#include "messages/XMLSerializer.h"
#include "msggen/MsgTestFields.h"

namespace xml_writer_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

// Serialises through an XMLEncoder with the given flags. A non-zero result is recorded as a test
// failure but does not stop the test, so the caller still compares whatever text came out. With
// rootOnly true only the root element is returned; with false the XML declaration comes straight
// before it, with no line break, as the empty-item case below expects.
std::string Xml(NNMessageBase& msg, EncodingFlags flags = EncodingFlags(), bool rootOnly = true)
{
    XMLEncoder encoder(flags, nullptr);
    std::string out;
    EXPECT_EQ(encoder.serialize(msg, out, rootOnly), 0);
    return out;
}

// Every field mark is wiped so that only the fields a case sets itself appear in the output; the
// exact expected texts below depend on that.
NNMessageBase Bare(int messageIndex)
{
    NNMessageBase msg(7, messageIndex);
    msg.wipeBitset();
    return msg;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text content of the first element of that name in a parsed document.
std::string ParsedText(const std::string& xml, const char* element)
{
    using namespace xercesc;
    XercesDOMParser parser;
    // The parser reads the string's own bytes in place; "test" is only the name the source carries
    // in parser messages.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "test");
    parser.parse(source);
    // Parse errors are counted rather than thrown, so the document is printed with the failure and
    // the lookup still runs.
    EXPECT_EQ(parser.getErrorCount(), 0u) << xml;
    DOMDocument* document = parser.getDocument();
    // transcode allocates a buffer that must be handed back through XMLString::release, as is done
    // for both transcoded strings here.
    XMLCh* name = XMLString::transcode(element);
    DOMNodeList* found = document->getElementsByTagName(name);
    XMLString::release(&name);
    if (found->getLength() == 0)
        return "<none>";
    // DOM text content joins the text of all descendants, so adjacent CDATA sections come back as
    // one string.
    char* text = XMLString::transcode(found->item(0)->getTextContent());
    std::string result = text;
    XMLString::release(&text);
    return result;
}

// A field of the message's row by name.
const FieldDef& Field(const NNMessageBase& msg, const char* name)
{
    const int number = NNMessageBase::getFieldNumberFromName(msg.classDef(), name);
    // An unknown name gives a negative number; the failure is recorded and index 0 is used so the
    // array is never read out of range.
    EXPECT_GE(number, 0) << name;
    return msg.classDef()->fields[number < 0 ? 0 : number];
}

void SetString(NNMessageBase& msg, const char* name, const std::string& value)
{
    const FieldDef& f = Field(msg, name);
    // Field number and slot come from the class's field row, and the tag is the message's own, so
    // callers need only the field's name.
    msg.setstring(f.fieldNumber, f.slotIndex, value, msg.getTagID(), 0);
}

void SetInt(NNMessageBase& msg, const char* name, long long value)
{
    const FieldDef& f = Field(msg, name);
    msg.setint64(f.fieldNumber, f.slotIndex, value, msg.getTagID(), 0);
}

class XmlWriter : public FocusedTest {};

TEST_F(XmlWriter, ConnectKeywordsAndEmptyMessages)
{
    // Captures debug lines so the test can check that writing this message logs no "[Please
    // check]" line.
    CapturingDebugLog log;
    NNMessageBase connect(9, 24);
    std::string root;
    ASSERT_EQ(connect.serialize(root, true), 0);
    EXPECT_EQ(root, "<NNSession_Connect time=\"0\" ulClientPlatformType=\"0\" ulServerPlatformType=\"0\"/>");
    EXPECT_FALSE(LoggedLine(log, "[Please check]"));
    // AsString is the declaration followed by the same root text that serialize gave with rootOnly
    // true.
    EXPECT_EQ(connect.AsString(), kDeclaration + root);
    std::string unicode;
    // For this all-ASCII content the Unicode path yields the same text as the narrow one.
    ASSERT_EQ(connect.serializeUnicode(unicode), 0);
    EXPECT_EQ(unicode, root);

    NNMessageBase item(7, I::kMessageIndex);
    // A fresh Item that sets no field writes only its empty root element.
    EXPECT_EQ(Xml(item), "<MsgTest_Item/>");
    EXPECT_EQ(Xml(item, EncodingFlags(), false), std::string(kDeclaration) + "<MsgTest_Item/>");

    NNMessageBase keyword(14, 400);
    // The keyword message's tag is reused for both list setters below.
    const uint32_t tag = keyword.getTagID();
    SetString(keyword, "originalString", "abc");
    const std::vector<std::string> suggested{"abd"};
    const FieldDef& strings = Field(keyword, "suggestedStrings");
    keyword.setliststring(strings.fieldNumber, strings.slotIndex, &suggested, tag, 0);
    NNMessageBase info(14, 401);
    SetString(info, "suggestionStr", "abd");
    SetInt(info, "count", 2);
    const std::vector<NNMessageBase> infos{info};
    const FieldDef& list = Field(keyword, "suggestionInfos");
    keyword.setlistobject(list.fieldNumber, list.slotIndex, &infos, tag, 0);
    // In attribute mode a string list gives one child per item with a val attribute, and each
    // listed object gives one child with its fields as attributes. Note count precedes
    // suggestionStr here, while in element mode below suggestionStr comes first.
    EXPECT_EQ(Xml(keyword), "<VX7ContentIndexing_KeywordSuggestion originalString=\"abc\"><suggestedStrings val=\"abd\"/>"
                            "<suggestionInfos count=\"2\" suggestionStr=\"abd\"/></VX7ContentIndexing_KeywordSuggestion>");
    // Line breaks come only with pretty printing.
    EncodingFlags human;
    human.humanReadable = true;
    EXPECT_NE(Xml(keyword, human).find("\n"), std::string::npos);
    EncodingFlags elements;
    // In element mode each scalar becomes a child with text content, and each list item repeats
    // the field's element name.
    elements.fieldsAsElements = true;
    EXPECT_EQ(Xml(keyword, elements),
              "<VX7ContentIndexing_KeywordSuggestion><originalString>abc</originalString>"
              "<suggestedStrings>abd</suggestedStrings><suggestionInfos><suggestionStr>abd</suggestionStr>"
              "<count>2</count></suggestionInfos></VX7ContentIndexing_KeywordSuggestion>");
}

TEST_F(XmlWriter, WhatIsWritten)
{
    // An old-way message writes every field, zero values and empty strings included.
    NNMessageBase process(9, 11);
    // Message (9, 11) is not wiped, so its unset string and number fields still appear with their
    // default values.
    const std::string old = Xml(process);
    EXPECT_TRUE(Contains(old, "sProcessName=\"\"")) << old;
    EXPECT_TRUE(Contains(old, "jobId=\"0\"")) << old;

    // Empty lists and maps write nothing; wide strings never appear; a string stops at its NUL;
    // an empty bstring and an empty password write nothing.
    NNMessageBase msg = Bare(A::kMessageIndex);
    const std::vector<int> none;
    const std::map<std::string, std::string> noEntries;
    msg.setlistint(A::li_field, A::li_slot, &none, A::kTagId, 0);
    msg.setMapStringAndString(A::mss_field, A::mss_slot, &noEntries, A::kTagId, 0);
    msg.setwstring(A::wide_field, A::wide_slot, L"w", A::kTagId, 0);
    const std::vector<std::wstring> wides{L"w"};
    msg.setlistwstring(A::lwide_field, A::lwide_slot, &wides, A::kTagId, 0);
    // Writing through the reference stores the embedded NUL. setField then counts the field as
    // set, and the output shows only the two bytes before the NUL.
    msg.getstringByRef(A::text_field, A::text_slot, A::kTagId, 0) = std::string("ab\0cd", 5);
    msg.setField(A::text_field, A::kTagId, 0);
    msg.setbstringobject(A::blob_field, A::blob_slot, bstring(""), A::kTagId, 0);
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring(""), pstring::kPlainText, A::kTagId, 0);
    // Of all the fields set above, only text survives into the output.
    EXPECT_EQ(Xml(msg), "<MsgTest_AllKinds text=\"ab\"/>");

    // CDATA fields are child elements in both modes.
    msg.setstring(A::note_field, A::note_slot, "n", A::kTagId, 0);
    // The CDATA child follows the attributes even though text stays an attribute.
    EXPECT_EQ(Xml(msg), "<MsgTest_AllKinds text=\"ab\"><note><![CDATA[n]]></note></MsgTest_AllKinds>");
    EncodingFlags elements;
    elements.fieldsAsElements = true;
    EXPECT_EQ(Xml(msg, elements), "<MsgTest_AllKinds><text>ab</text><note><![CDATA[n]]></note></MsgTest_AllKinds>");

    // Maps: one element per entry with its key and value.
    NNMessageBase mapped = Bare(A::kMessageIndex);
    const std::map<std::string, std::string> one{{"a", "b"}};
    mapped.setMapStringAndString(A::mss_field, A::mss_slot, &one, A::kTagId, 0);
    // The key and the value are sibling elements inside the field's element, each carrying its
    // text in a val attribute.
    EXPECT_EQ(Xml(mapped), "<MsgTest_AllKinds><mss><__mapKey__ val=\"a\"/><__mapValue__ val=\"b\"/></mss>"
                           "</MsgTest_AllKinds>");
}

TEST_F(XmlWriter, FlagsShapeValues)
{
    EncodingFlags plain;
    EncodingFlags human;
    human.humanReadable = true;
    EncodingFlags names;
    names.enumAsString = true;
    // Each case sets one field on a wiped message, writes it under one set of flags, and checks
    // the attribute and any logged line.
    struct Case {
        const char* what;
        std::function<void(NNMessageBase&)> set;
        const EncodingFlags* flags;
        const char* expected;  // an attribute, or null when the field is left out
        const char* line;      // a logged line, or null
    };
    // Returns a setter that captures field, slot and value by copy, so every table row holds its
    // own values.
    const auto setInt = [](short field, short slot, long long value) {
        return [=](NNMessageBase& m) { m.setint64(field, slot, value, A::kTagId, 0); };
    };
    // Worked examples: bool 2 stays "2" unless readable, where it is "true". Enum 7 is "7", or
    // "BLUE" with enum names. Undefined enum 5 is kept as a number in plain mode, but dropped and
    // logged in the other two modes. Time 86400 = 24 × 3600 gives "24:00:00", the highest
    // accepted, while 86401 is refused. Date 172800 = 2 × 86400 gives "2 dd", and date 0 is simply
    // left out.
    const Case cases[] = {
        {"bool 2", setInt(A::flag_field, A::flag_slot, 2), &plain, "flag=\"2\"", nullptr},
        {"bool 2 readable", setInt(A::flag_field, A::flag_slot, 2), &human, "flag=\"true\"", nullptr},
        {"enum number", setInt(A::colour_field, A::colour_slot, 7), &plain, "colour=\"7\"", nullptr},
        {"enum name", setInt(A::colour_field, A::colour_slot, 7), &names, "colour=\"BLUE\"", nullptr},
        {"undefined enum", setInt(A::colour_field, A::colour_slot, 5), &plain, "colour=\"5\"", nullptr},
        {"undefined enum readable", setInt(A::colour_field, A::colour_slot, 5), &human, nullptr,
         "Field [colour] does not accept value [5]"},
        {"undefined enum names", setInt(A::colour_field, A::colour_slot, 5), &names, nullptr,
         "Field [colour] does not accept value [5]"},
        {"time 86400", setInt(A::t32_field, A::t32_slot, 86400), &human, "t32=\"24:00:00\"", nullptr},
        {"time 86400 plain", setInt(A::t32_field, A::t32_slot, 86400), &plain, "t32=\"86400\"", nullptr},
        {"time 86401", setInt(A::t32_field, A::t32_slot, 86401), &human, nullptr, "Invalid time in seconds [86401]"},
        {"date 0", setInt(A::t64_field, A::t64_slot, 0), &human, nullptr, nullptr},
        {"date duration", setInt(A::t64_field, A::t64_slot, 172800), &human, "t64=\"2 dd\"", nullptr},
        {"double", [](NNMessageBase& m) { m.setdouble(A::real_field, A::real_slot, 1234567.0, A::kTagId, 0); }, &plain,
         "real=\"1.23457e+06\"", nullptr},
        {"uint as signed 64", setInt(A::u_field, A::u_slot, 4000000000ll), &plain, "u=\"4000000000\"", nullptr},
    };
    for (const Case& c : cases) {
        // A fresh log and message per case keep lines and fields from leaking between cases.
        CapturingDebugLog log;
        NNMessageBase msg = Bare(A::kMessageIndex);
        c.set(msg);
        const std::string xml = Xml(msg, *c.flags);
        if (c.expected != nullptr) {
            EXPECT_TRUE(Contains(xml, c.expected)) << c.what << ": " << xml;
        } else {
            // The test for no '=' works only because rootOnly is true, which leaves out the
            // declaration, and because the wiped message sets no other field.
            EXPECT_TRUE(xml.find('=') == std::string::npos) << c.what << ": " << xml;
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(LoggedLine(log, c.line)) << c.what;
        }
    }

    // List items of enums are numbers in every mode.
    NNMessageBase list = Bare(A::kMessageIndex);
    const std::vector<unsigned> colours{7};
    list.setlistuint(A::lcolour_field, A::lcolour_slot, &colours, A::kTagId, 0);
    // Human-readable output still writes the enum list item as its number.
    EXPECT_TRUE(Contains(Xml(list, human), "val=\"7\""));
}

TEST_F(XmlWriter, DateTexts)
{
    // writeXDate formats local time, so the zone is pinned to UTC and the caller's TZ is restored
    // at the end.
    const char* const previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        int seconds;
        Annotation::DateType type;
        const char* text;
    };
    // 7200 = 2 × 3600 gives "2 hh" and 172800 = 2 × 86400 gives "2 dd". 90 seconds is neither, so
    // it stays a bare number. A large count is written as a calendar date, with the time of day
    // only for DATE_TIME.
    for (const Case& c : {Case{7200, Annotation::DATE, "2 hh"}, Case{172800, Annotation::DATE, "2 dd"},
                          Case{90, Annotation::DATE_TIME, "90"}, Case{1700000000, Annotation::DATE, "2023-11-14"},
                          Case{1700000000, Annotation::DATE_TIME, "2023-11-14 22:13:20"}}) {
        // Twenty bytes hold the 19 characters of a full date-and-time text plus its NUL.
        char buffer[20];
        ASSERT_TRUE(writeXDate(c.seconds, c.type, buffer));
        EXPECT_STREQ(buffer, c.text) << c.seconds;
    }
    // A null buffer is refused with false rather than written to.
    EXPECT_FALSE(writeXDate(1, Annotation::DATE, nullptr));
    // TZ is unset again if it was absent before, so later tests see the same zone as before this
    // test.
    if (previous != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(XmlWriter, CdataEndsAndParsedBack)
{
    std::string text = "a]]>b]]>";
    // Each "]]>" becomes "]]]]>>", so "a]]>b]]>" grows by three characters per occurrence.
    EXPECT_STREQ(parseStringForCDATAEndAndReplace(text), "a]]]]>>b]]]]>>");
    std::wstring wide = L"x]]>";
    EXPECT_EQ(std::wstring(parseStringForCDATAEndAndReplace(wide)), L"x]]]]>>");

    // The section holds "a]]]]>>b"; the XML library splits a section at each "]]>", dropping
    // that "]]>" where it closes the section and opens the next, so the document stays
    // well-formed and a parse gives the original text back.
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setstring(A::note_field, A::note_slot, "a]]>b", A::kTagId, 0);
    const std::string xml = Xml(msg, EncodingFlags(), false);
    EXPECT_TRUE(Contains(xml, "<note><![CDATA[a]]]]><![CDATA[>b]]></note>")) << xml;
    // The parser joins both CDATA sections, so the text read back equals what was set.
    EXPECT_EQ(ParsedText(xml, "note"), "a]]>b");
}

TEST_F(XmlWriter, Passwords)
{
    CapturingDebugLog log;
    EncodingFlags masked;
    // With masking, every password is written as seven stars, whether it is empty or stored with
    // type 4. Without masking, an empty password writes nothing.
    masked.maskPasswords = 1;
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring(""), pstring::kPlainText, A::kTagId, 0);
    EXPECT_EQ(Xml(msg, masked), "<MsgTest_AllKinds secret=\"*******\"/>");
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), 4, A::kTagId, 0);
    EXPECT_EQ(Xml(msg, masked), "<MsgTest_AllKinds secret=\"*******\"/>");
    // Version 2: the typed wire form; version 1: base64 of the stored text.
    // The type byte is escaped as XML cannot carry it.
    EXPECT_EQ(Xml(msg), "<MsgTest_AllKinds secret=\"||#4!cHc=&#xA;\"/>");
    // The third serialize argument selects version 1; the default writer above gives the version 2
    // form.
    XMLSerializer writer;
    std::string v1;
    ASSERT_EQ(writer.serialize(msg, v1, 1), 0);
    // The trailing &#xA; is the line break that ends the base64 text, escaped inside the
    // attribute.
    EXPECT_TRUE(Contains(v1, "secret=\"cHc=&#xA;\"")) << v1;

    // A password without its annotation is left out.
    NNMessageBase odd(7, MsgTest::fields::Odd::kMessageIndex);
    odd.wipeBitset();
    odd.setpstringobject(MsgTest::fields::Odd::bare_field, MsgTest::fields::Odd::bare_slot, bstring("pw"), 1,
                         MsgTest::fields::Odd::kTagId, 0);
    // Even with masking, a password field with no annotation is dropped entirely, and the drop is
    // logged.
    EXPECT_EQ(Xml(odd, masked), "<MsgTest_Odd/>");
    EXPECT_TRUE(LoggedLine(log, "There are no annotations specified on this field : [bare]"));
}

TEST_F(XmlWriter, RootNamesFilesAndFailures)
{
    NNMessageBase event(119, 0);
    // Guards the premise of the next check: this class id makes the root element carry the
    // SystemMonitoring_GenericEvent name.
    ASSERT_EQ(event.classDef()->classId, 0xB55B23u);
    EXPECT_EQ(Xml(event), "<SystemMonitoring_GenericEvent/>");
    EXPECT_TRUE(checkIfSystemMonitoringMessage(0xE35D60));
    EXPECT_FALSE(checkIfSystemMonitoringMessage(0x12));

    CapturingDebugLog log;
    // A default-constructed message has no class, so no root node can be made; the result is an
    // empty string and a logged error.
    NNMessageBase empty;
    EXPECT_STREQ(empty.getSerializedXMLString(true), "");
    EXPECT_TRUE(LoggedLine(log, "[Error creating XML root node.]"));

    NNMessageBase connect(9, 24);
    CJyFile closed;
    // A CJyFile that was never opened is refused with 3, and two log lines follow; a null message
    // with the same file also gives 3.
    EXPECT_EQ(connect.dumpXmlToFile(&closed), 3);
    EXPECT_TRUE(LoggedLine(log, "Invalid input file"));
    EXPECT_TRUE(LoggedLine(log, "Received null object"));
    EXPECT_EQ(XMLSerializer::dumpXmlToFile(nullptr, &closed), 3);

    kwtest::TempFolder folder;
    const std::string path = folder.path() + "/dump.xml";
    CJyFile file;
    // Truncating on open means no leftover bytes can spoil the comparison with AsString.
    ASSERT_FALSE(file.Open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644).IsError());
    EXPECT_EQ(connect.dumpXmlToFile(&file), 0);
    file.Close();
    std::string written;
    ASSERT_FALSE(CJyFile::ReadWholeFile(path.c_str(), written).IsError());
    // The file holds exactly AsString's text, declaration included.
    EXPECT_EQ(written, connect.AsString());

    // The cached text is kept once the message is marked serialised.
    EXPECT_STREQ(connect.getSerializedXMLString(true), "<NNSession_Connect time=\"0\" ulClientPlatformType=\"0\" "
                                                       "ulServerPlatformType=\"0\"/>");
    // After setSerialized, later field changes do not alter the text that
    // getSerializedXMLString(false) returns.
    connect.setSerialized();
    SetInt(connect, "time", 5);
    EXPECT_TRUE(Contains(connect.getSerializedXMLString(false), "time=\"0\""));
}

// ---- Listeners.

std::vector<std::string> g_seen;

// Records the field under "tag:" and asks the writer to skip it; the writer then leaves that field
// out of its output.
bool SkipAll(ListenerCbData& data)
{
    g_seen.push_back(std::string("tag:") + data.fieldDef.getName());
    data.result = XMLCB_SKIP_PROCESSING;
    return true;
}

bool Note(ListenerCbData& data)
{
    g_seen.push_back(std::string("seen:") + data.fieldDef.getName());
    return true;
}

// Records the result it received, which is 0 in the writer test below, then sets result to 2 and
// does not skip.
bool KeepValue(ListenerCbData& data)
{
    g_seen.push_back(std::string("keep:") + data.fieldDef.getName() + "=" + std::to_string(data.result));
    data.result = 2;
    return true;
}

TEST_F(XmlWriter, ListenerTable)
{
    XMLSerializationSupport table;
    // A null listener is not stored, so the table stays empty.
    table.addListener(1, nullptr);
    EXPECT_TRUE(table.empty());
    table.addListener(1, &Note);
    // Adding the same function twice stores it twice, and one ProcessCallBack call runs both
    // copies.
    table.addListener(1, &Note);
    ListenerCbData data;
    data.fieldDef = NNMessageBase::GetClassDef(I::kTagId)->fields[1];
    g_seen.clear();
    table.ProcessCallBack(1, data);
    EXPECT_EQ(g_seen.size(), 2u);
    // Each remove drops one copy. Removing a function that was never added, or using an id with no
    // entry, returns false.
    EXPECT_TRUE(table.removeListener(1, &Note));
    EXPECT_FALSE(table.removeListener(1, &SkipAll));
    EXPECT_FALSE(table.removeListener(2, &Note));
    g_seen.clear();
    table.ProcessCallBack(1, data);
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_TRUE(table.removeListener(1, &Note));
    // After its last listener is removed, the id keeps its entry, so the table is not empty yet no
    // callback runs.
    EXPECT_FALSE(table.empty());
    g_seen.clear();
    table.ProcessCallBack(1, data);
    EXPECT_TRUE(g_seen.empty());
    // Every call returns the same support object.
    EXPECT_EQ(XMLSerializer::getXMLSerializationSupportObject(), XMLSerializer::getXMLSerializationSupportObject());
}

TEST_F(XmlWriter, AnnotationKindsOfAField)
{
    const _ClassDef* all = NNMessageBase::GetClassDef(A::kTagId);
    struct Case {
        int field;
        bool annotated;
        std::vector<unsigned long> ids;
    };
    for (const Case& c : {Case{A::secret_field, true, {0x1B641EBBu}}, Case{A::t32_field, true, {0x1B385DE0u}},
                          Case{A::t64_field, true, {0x1BF87826u}}, Case{A::note_field, true, {0x1BB739CEu}},
                          Case{A::text_field, false, {}}}) {
        std::vector<unsigned long> ids;
        // Annotated fields report true and fill their ids; the plain text field reports false and
        // leaves the list empty. The writer test below uses the ids found for note and t32 as
        // listener keys.
        EXPECT_EQ(XMLDecoder::FillAnnotationIds(all->fields[c.field], ids), c.annotated) << c.field;
        EXPECT_EQ(ids, c.ids) << c.field;
    }
}

TEST_F(XmlWriter, ListenersInTheWriter)
{
    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setstring(A::note_field, A::note_slot, "n", A::kTagId, 0);
    msg.setint64(A::t32_field, A::t32_slot, 3, A::kTagId, 0);
    // These equal the ids reported above for the note and t32 fields.
    const unsigned long kMarkAsCDATA = 0x1BB739CEu;
    const unsigned long kKWTime = 0x1B385DE0u;

    // A tag-ID listener that skips keeps the annotation-kind listeners from running.
    XMLSerializer skipping;
    skipping.listeners.addListener(A::kTagId, &SkipAll);
    skipping.listeners.addListener(kMarkAsCDATA, &Note);
    std::string out;
    g_seen.clear();
    ASSERT_EQ(skipping.serialize(msg, out, true), 0);
    EXPECT_EQ(out, "<MsgTest_AllKinds/>");
    // Only the tag-ID listener ran, t32 before note, and both fields were dropped. The CDATA-kind
    // listener never saw note.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"tag:t32", "tag:note"}));

    // Otherwise the kinds' listeners see the result the tag-ID listener left.
    XMLSerializer keeping;
    keeping.listeners.addListener(A::kTagId, &KeepValue);
    keeping.listeners.addListener(kKWTime, &SkipAll);
    g_seen.clear();
    ASSERT_EQ(keeping.serialize(msg, out, true), 0);
    EXPECT_EQ(out, "<MsgTest_AllKinds><note><![CDATA[n]]></note></MsgTest_AllKinds>");
    // KeepValue runs first on each field and sees result 0. For t32 the KWTime-kind SkipAll runs
    // next and drops it; note has no kind listener here, so it is written.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"keep:t32=0", "tag:t32", "keep:note=0"}));

    // An id whose last listener was removed keeps its entry and changes nothing.
    XMLSerializer emptied;
    emptied.listeners.addListener(A::kTagId, &SkipAll);
    emptied.listeners.removeListener(A::kTagId, &SkipAll);
    ASSERT_EQ(emptied.serialize(msg, out, true), 0);
    EXPECT_EQ(out, "<MsgTest_AllKinds t32=\"3\"><note><![CDATA[n]]></note></MsgTest_AllKinds>");
}

TEST_F(XmlWriter, HideFields)
{
    NNMessageBase entity(18, 9);
    ASSERT_EQ(entity.getTagID(), 0x128C0C7Au);
    const uint32_t tag = entity.getTagID();
    SetInt(entity, "nexCellId", 5);
    SetString(entity, "clientName", "client");
    XMLSerializer writer;
    // hideFields is the writer's own listener, registered for the entity's tag.
    writer.listeners.addListener(tag, &hideFields);
    struct Case {
        int type;
        const char* xml;
    };
    // With _type_ 2 only _type_ itself is written. With 0 or 1 every field, _type_ included, is
    // hidden.
    for (const Case& c : {Case{2, "<KwEntities_GenericEntity _type_=\"2\"/>"}, Case{0, "<KwEntities_GenericEntity/>"},
                          Case{1, "<KwEntities_GenericEntity/>"}}) {
        // The same message is reused, so each pass changes only _type_.
        SetInt(entity, "_type_", c.type);
        std::string out;
        ASSERT_EQ(writer.serialize(entity, out, true), 0);
        EXPECT_EQ(out, c.xml) << c.type;
    }
    // Of any other message it hides every field.
    NNMessageBase item(7, I::kMessageIndex);
    item.setstring(I::label_field, I::label_slot, "x", I::kTagId, 0);
    // A second registration covers the Item tag on the same writer.
    writer.listeners.addListener(I::kTagId, &hideFields);
    std::string out;
    ASSERT_EQ(writer.serialize(item, out, true), 0);
    EXPECT_EQ(out, "<MsgTest_Item/>");
}

// ---- Start-up.

void FailingStart()
{
    // Throws the XML library's platform exception in place of a real start, so Initialize takes
    // its failure path.
    throw xercesc::XMLPlatformUtilsException(__FILE__, __LINE__, xercesc::XMLExcepts::CPtr_PointerIsZero);
}

TEST_F(XmlWriter, StartsOnceAndRetriesAFailure)
{
    // The library's exceptions need its memory manager: start it, then forget the start.
    ASSERT_EQ(NNMessageBase::Initialize(), 0);
    CapturingDebugLog log;
    // Clearing the flag makes the next Initialize call try to start the library again.
    XMLSerializer::isXercesInitialized = false;
    KWPlatformInfo info(0, 0);
    // Setting this value makes Initialize turn validation off and log why; it is set back to 0
    // afterwards.
    ASSERT_TRUE(info.setNumber("EventManager", "nDisableXMLValidation", 1));
    void (*const start)() = XMLSerializer::startLibrary;
    XMLSerializer::startLibrary = &FailingStart;
    // A start that throws gives 5 and leaves the flag false, so a later call can retry.
    EXPECT_EQ(NNMessageBase::Initialize(), 5);
    EXPECT_FALSE(XMLSerializer::isXercesInitialized);
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text.rfind("Error initializing Xerces library. Error : [", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(skipValidation);
    EXPECT_TRUE(LoggedLine(log, "Disabling XML Validation as [EventManager]/[nDisableXMLValidation] is set to [1]"));
    info.setNumber("EventManager", "nDisableXMLValidation", 0);
    // Restores the real start function so the retry below can succeed.
    XMLSerializer::startLibrary = start;

    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&results, i] { results[i] = NNMessageBase::Initialize(); });
    for (std::thread& t : threads)
        t.join();
    for (const int result : results)
        EXPECT_EQ(result, 0);
    EXPECT_TRUE(XMLSerializer::isXercesInitialized);
}

// ---- Log copies.

TEST_F(XmlWriter, LogCopiesHideSecrets)
{
    CapturingDebugLog log(25);
    NNMessageBase exec(9, 64);
    SetString(exec, "password", "s3cret");
    std::string sent;
    // The message's own output keeps the password as written; only the logged copies hide it.
    ASSERT_EQ(exec.serialize(sent, false), 0);
    EXPECT_TRUE(Contains(sent, "password=\"s3cret\""));
    BinaryBuffer buffer;
    EXPECT_GT(exec.SerializeBinary(buffer), 0);

    NNMessageBase msg = Bare(A::kMessageIndex);
    msg.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), pstring::kPlainText, A::kTagId, 0);
    std::string plain;
    ASSERT_EQ(msg.serialize(plain, true), 0);
    // A plain-text password is written as it is stored when masking is off.
    EXPECT_EQ(plain, "<MsgTest_AllKinds secret=\"pw\"/>");

    int traces = 0;
    for (const CapturedLine& line : log.Lines()) {
        // No captured line may hold either secret, and each trace must show its hidden form.
        EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("secret=\"pw\""), std::string::npos) << line.text;
        traces += Contains(line.text, "password=\"&lt;hidden>\"") || Contains(line.text, "secret=\"*******\"");
    }
    // The writer's trace and the binary writer's trace of the first message, the writer's of the
    // second.
    EXPECT_EQ(traces, 3);
}

}  // namespace xml_writer_test
