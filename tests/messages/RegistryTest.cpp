// Lookups of the schema registry over the generated tables (the product's schemas and the test
// subsystem MsgTest at index 7).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "messages/MySAX2Handler.h"
#include "messages/NNMessageBase.h"
#include "msggen/MsgTestFields.h"
#include "msggen/NNSessionFields.h"
#include "msggen/SubsystemHooks.h"

// Checks the generated schema registry through the lookup functions of NNMessageBase and FieldDef,
// and through the chooser's raw tables. A tag id holds the subsystem index in its top byte and a
// class id in its low 24 bits. The tests go from tags to indices and back, from names to indices
// and field numbers, and from type references at the start of field names to the rows they name.
// The fixture helpers turn a failed lookup into a non-fatal failure plus a static empty row or
// field, so one bad expectation does not stop the rest. Other tests pin table layout rules (sorted
// id maps, sentinel rows, default-value runs, slots, annotation blocks) and the exact log lines of
// failing lookups, read through CapturingDebugLog.
extern const DefaultValueDef DefaultValuesMetadata_NNSession[];
extern const DefaultValueDef DefaultValuesMetadata_KwEntities[];
extern const DefaultValueDef DefaultValuesMetadata_Common[];

namespace registry_test {

using Chooser = XML_KWMessage_MessageSystemChooser;
using ::testing::HasSubstr;

// Fixture helpers shared by every test. All of them are static and only read the generated tables.
class Registry : public FocusedTest {
protected:
    // Fetches the row for a subsystem/message pair. On a miss it records a non-fatal failure and
    // returns a value-initialized static row, so callers such as Field can still read its zero
    // fieldCount and null fields without crashing.
    static const _ClassDef& Row(short subsystem, int message)
    {
        const _ClassDef* row = NNMessageBase::GetClassDef(subsystem, message);
        EXPECT_NE(row, nullptr) << subsystem << "/" << message;
        // One function-local static serves every miss. It outlives the call, so the returned
        // reference stays valid.
        static const _ClassDef empty{};
        return row != nullptr ? *row : empty;
    }
    // Resolves a field by exact name through getFieldNumberFromName and returns fields[number]. A
    // result of -1 gives a failure and a static all-zero FieldDef with an empty name.
    static const FieldDef& Field(short subsystem, int message, const char* name)
    {
        const _ClassDef& row = Row(subsystem, message);
        const int number = NNMessageBase::getFieldNumberFromName(&row, name);
        EXPECT_GE(number, 0) << name;
        static const FieldDef none{"", nullptr, 0, 0, 0, 0, 0};
        return number >= 0 ? row.fields[number] : none;
    }
    // True when the capture holds a level-0 line whose function and text both match exactly. One
    // changed character in a log message breaks every test that uses this helper.
    static bool Logged(CapturingDebugLog& log, const std::string& function, const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == 0 && line.function == function && line.text == text)
                return true;
        }
        return false;
    }
};

// getIndicesFromTagID takes the top byte as the subsystem and searches the low 24 bits in that
// subsystem's id map. Example: 0x0965F0C6 gives subsystem 9 and class id 0x65F0C6, found as
// message 2.
TEST_F(Registry, TagIdsResolveToIndices)
{
    struct Case {
        uint32_t tag;
        bool found;
        short subsystem;
        int message;
    };
    // The failing cases are subsystem 0, indices past the table (206, 255), subsystem 24 which has
    // no row, a class id that row 9 lacks, and class id 0.
    const Case cases[] = {
        {0x09000101, true, 9, 24},    // Connect: a protocol code
        {0x0965F0C6, true, 9, 2},     // ClientChallengeReq: the name hash
        {0x0900010B, true, 9, 43},    {0x091FD4FA, true, 9, 130}, {0x09DF88F9, true, 9, 131},
        {0x12454EA9, true, 18, 74},   {0x128C0C7A, true, 18, 9},  {0x1B385DE0, true, 27, 21},
        {0x00000101, false, 0, 0},    // top byte 0
        {0xCE000101, false, 206, 0},  // above 205
        {0xFF000101, false, 255, 0},
        {0x18000101, false, 24, 0},   // an empty row
        {0x09ABCDEF, false, 9, 0},    // a class id the row lacks
        {0x09000000, false, 9, 0},    // class id 0 names no message
        {0x01000000, false, 1, 0},
    };
    for (const Case& c : cases) {
        short subsystem = -1;
        int message = -1;
        // subsystem is compared in every case, so even a miss must write the top byte into it.
        // message is compared only on success.
        EXPECT_EQ(NNMessageBase::getIndicesFromTagID(subsystem, message, c.tag), c.found) << std::hex << c.tag;
        EXPECT_EQ(subsystem, c.subsystem) << std::hex << c.tag;
        if (c.found) {
            EXPECT_EQ(message, c.message) << std::hex << c.tag;
        }
        // The tag overload of GetClassDef must agree with getIndicesFromTagID on every case.
        EXPECT_EQ(NNMessageBase::GetClassDef(c.tag) != nullptr, c.found) << std::hex << c.tag;
    }
}

// getTagIDFromIndices rebuilds subsystem<<24 | classId. 9/137 is the last valid pair because
// NNSession has 138 messages.
TEST_F(Registry, IndicesGiveTagIds)
{
    uint32_t tag = 0;
    EXPECT_TRUE(NNMessageBase::getTagIDFromIndices(9, 24, tag));
    EXPECT_EQ(tag, 0x09000101u);
    EXPECT_TRUE(NNMessageBase::getTagIDFromIndices(9, 137, tag));
    // Every pair must fail: a negative message, 138 one past the end, the empty subsystems 0 and
    // 24, 206 beyond the rows, and a negative subsystem.
    for (auto [subsystem, message] : std::vector<std::pair<short, short>>{{9, -1}, {9, 138}, {0, 0}, {206, 0}, {-1, 0}, {24, 0}}) {
        // Seeded with 7 so the next check proves that a failing call leaves its output untouched.
        tag = 7;
        EXPECT_FALSE(NNMessageBase::getTagIDFromIndices(subsystem, message, tag)) << subsystem << "/" << message;
        EXPECT_EQ(tag, 7u);
    }
}

TEST_F(Registry, RowLookupsFailWithTheirLines)
{
    // Created before the failing lookups so that their error lines can be checked with Logged.
    CapturingDebugLog log;
    EXPECT_EQ(NNMessageBase::GetClassDef(short{9}, 138), nullptr);
    EXPECT_EQ(NNMessageBase::GetClassDef(short{9}, -1), nullptr);
    // A null message pointer yields null. No log line is checked for it.
    EXPECT_EQ(NNMessageBase::GetClassDef(static_cast<const NNMessageBase*>(nullptr)), nullptr);
    EXPECT_TRUE(Logged(log, "NNMessageBase::GetClassDef",
                       "Unable to retrieve metadata for message with msgSysIndex : [9], msgIndex : [138]"));

    // A type reference names subsystem and message index (24-bit big-endian).
    const unsigned char pii[] = {0x12, 0x00, 0x00, 0x4A};
    // The byte form reads the first byte as the subsystem and the next three, big-endian, as the
    // message index: {0x12,0,0,0x4A} gives 18/74.
    EXPECT_EQ(NNMessageBase::GetClassDefFromClassID(pii), &Row(18, 74));
    EXPECT_STREQ(Row(18, 74).name, "ProcessingInstructionInfo");
    // 0x83 is 131, the index of the kwsFolderWhitelist row of NNSession.
    const unsigned char wide[] = {0x09, 0x00, 0x00, 0x83};
    EXPECT_STREQ(NNMessageBase::GetClassDefFromClassID(wide)->name, "kwsFolderWhitelist");
    EXPECT_EQ(NNMessageBase::GetClassDefFromClassID(static_cast<const unsigned char*>(nullptr)), nullptr);

    // Subsystem 206 is past the table. The index bytes 0x00,0x01,0x02 read big-endian give 258,
    // which is the value the log line shows.
    const unsigned char beyond[] = {206, 0x00, 0x01, 0x02};
    EXPECT_EQ(NNMessageBase::GetClassDefFromClassID(beyond), nullptr);
    EXPECT_TRUE(Logged(log, "NNMessageBase::GetClassDefFromPtrToClassID",
                       "Error retrieving metadata with msgSysIndex : [206], msgIndex : [258]. Total_Subsystems : [206]"));
    // The FieldDef overload reads the reference from the start of the field's name. 0xCF gives
    // subsystem 207 and the next three bytes give message 1; the trailing x is the plain name.
    const char badName[] = "\xCF\x00\x00\x01x";
    const FieldDef bad{badName, nullptr, 0, 0, 0, 0, FLD_OBJECT};
    EXPECT_EQ(NNMessageBase::GetClassDefFromClassID(bad), nullptr);
    EXPECT_TRUE(Logged(log, "NNMessageBase::GetClassDefFromPtrToClassID",
                       "Error retrieving metadata with msgSysIndex : [207], msgIndex : [1]. Total_subsystems : [206]"));
    // Field 2 of message 23 is the object field status. Its name starts with a reference to
    // message 25 of the same subsystem.
    EXPECT_EQ(NNMessageBase::GetClassDefFromClassID(Row(9, 23).fields[2]), &Row(9, 25));
}

TEST_F(Registry, NameLookups)
{
    short subsystem = 0;
    // Subsystem names must match exactly. The lowercase spelling and null both fail.
    EXPECT_TRUE(NNMessageBase::getMessageSystemIndexFromName("NNSession", subsystem));
    EXPECT_EQ(subsystem, 9);
    EXPECT_TRUE(NNMessageBase::getMessageSystemIndexFromName("KwStatAnalysis", subsystem));
    EXPECT_EQ(subsystem, 204);
    EXPECT_FALSE(NNMessageBase::getMessageSystemIndexFromName("nnsession", subsystem));
    EXPECT_FALSE(NNMessageBase::getMessageSystemIndexFromName(nullptr, subsystem));

    int message = 0;
    // Message names are searched only within the given subsystem. A subsystem past the table
    // (206), a negative one, the empty row 24 and a null name all fail.
    EXPECT_TRUE(NNMessageBase::getMessageIndexFromName("Connect", 9, message));
    EXPECT_EQ(message, 24);
    EXPECT_TRUE(NNMessageBase::getMessageIndexFromName("kwsRemoteCommandCategory", 9, message));
    EXPECT_EQ(message, 67);
    EXPECT_FALSE(NNMessageBase::getMessageIndexFromName("connect", 9, message));
    EXPECT_FALSE(NNMessageBase::getMessageIndexFromName("Connect", 206, message));
    EXPECT_FALSE(NNMessageBase::getMessageIndexFromName("Connect", -1, message));
    EXPECT_FALSE(NNMessageBase::getMessageIndexFromName(nullptr, 9, message));
    EXPECT_FALSE(NNMessageBase::getMessageIndexFromName("Connect", 24, message));

    // The tag name joins the subsystem and message names with an underscore. An unknown class id
    // gives an empty string.
    EXPECT_EQ(NNMessageBase::getTagNameFromTagID(0x09000101), "NNSession_Connect");
    EXPECT_EQ(NNMessageBase::getTagNameFromTagID(0x12454EA9), "KwEntities_ProcessingInstructionInfo");
    EXPECT_EQ(NNMessageBase::getTagNameFromTagID(0x09ABCDEF), "");

    int count = 0;
    // Connect has four fields: processinginstructioninfo, time, ulServerPlatformType and
    // ulClientPlatformType (see GoldenNumbers).
    EXPECT_TRUE(NNMessageBase::getNumberOfFields(0x09000101, count));
    EXPECT_EQ(count, 4);
    // Subsystem 24 has no row, so there is no field count to read.
    EXPECT_FALSE(NNMessageBase::getNumberOfFields(0x18000001, count));
}

TEST_F(Registry, FieldNumbersFromNames)
{
    // getFieldNumberFromName returns the index into the row's fields, or -1 when there is no
    // match.
    const _ClassDef* connect = &Row(9, 24);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(connect, "ulClientPlatformType"), 3);
    // Field 0 of Connect is the processinginstructioninfo object field.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(connect, "processinginstructioninfo"), 0);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(connect, "ULCLIENTPLATFORMTYPE"), -1);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(connect, "missing"), -1);
    // An empty name and a null row both give -1.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(connect, ""), -1);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(nullptr, "time"), -1);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 3), "anything"), -1);  // field 0 only

    // A stated id that differs from the hash is still found by the exact name; capitals are not.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 45), "ulLocalKwdPort"), 10);
    // The same name sits at different field numbers in different rows: 10 in message 45 and 13 in
    // message 42, both with id 0x22D0BE.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 42), "ulLocalKwdPort"), 13);
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 42), "ULLOCALKWDPORT"), -1);
    // A field without an id (0) is found by its name only through that exact match.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 131), "timeAdded"), 2);

    // Enum schemas match enumerator names exactly; every enumerator row has number 0.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 67), "KWS_RCC_KWFAILOVER"), 0);
    // Enumerator names are also case-sensitive.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(9, 67), "kws_rcc_kwfailover"), -1);
    // A placeholder has no fields.
    EXPECT_EQ(NNMessageBase::getFieldNumberFromName(&Row(7, 8), "userinfo"), -1);
}

TEST_F(Registry, EnumStrings)
{
    CapturingDebugLog log;
    // getEnumString returns the enumerator whose fieldId equals the value. The enumerators of
    // message 67 carry ids 0..5, so 5 names the sixth one.
    EXPECT_STREQ(NNMessageBase::getEnumString(9, "kwsRemoteCommandCategory", 5), "KWS_RCC_KWFAILOVER");
    EXPECT_STREQ(NNMessageBase::getEnumString(9, "kwsRemoteCommandCategory", 0), "KWS_RCC_CLIENT");
    EXPECT_STREQ(NNMessageBase::getEnumString(27, "PasswordEncryptType", 11), "KWPASSWORD_ENCRYPTION_VER8");
    // Lookups that succeed write nothing to the log.
    EXPECT_TRUE(log.Lines().empty());
    // No enumerator has value 9, so the result is an empty string plus a line naming the
    // subsystem, the enum and the value.
    EXPECT_STREQ(NNMessageBase::getEnumString(9, "kwsRemoteCommandCategory", 9), "");
    EXPECT_TRUE(Logged(log, "NNMessageBase::getEnumString",
                       "Subsystem : [9] :: Enum : [kwsRemoteCommandCategory] does not have a member with value : [9]"));
    // An unknown enum name also gives an empty string. No log line is checked for it.
    EXPECT_STREQ(NNMessageBase::getEnumString(9, "NoSuchEnum", 0), "");
    EXPECT_STREQ(NNMessageBase::getEnumString(206, "kwsRemoteCommandCategory", 0), "");
    EXPECT_TRUE(Logged(log, "NNMessageBase::getEnumString", "Subsystem : [206] does not exist"));
    // A negative subsystem takes the same path as one past the table.
    EXPECT_STREQ(NNMessageBase::getEnumString(-3, "x", 0), "");
    EXPECT_TRUE(Logged(log, "NNMessageBase::getEnumString", "Subsystem : [-3] does not exist"));

    // rcCat of message 45 is an enum field whose name refers to the kwsRemoteCommandCategory row.
    // So values 0..5 pass and 6 fails.
    const FieldDef& rcCat = Field(9, 45, "rcCat");
    EXPECT_TRUE(FieldDef::isValidEnumValue(rcCat, 5));
    EXPECT_FALSE(FieldDef::isValidEnumValue(rcCat, 6));
    // lcolour is a list of enum in the test subsystem, and 7 is accepted as a member of its enum.
    EXPECT_TRUE(FieldDef::isValidEnumValue(Field(7, 2, "lcolour"), 7));
    // A plain ulong field is rejected even for value 0.
    EXPECT_FALSE(FieldDef::isValidEnumValue(Field(9, 24, "time"), 0));
    // The prefix names subsystem 9, message 0x000100 = 256, which is past its 138 rows. The enum
    // cannot be resolved, and the logged line uses the plain name that follows the four prefix
    // bytes.
    const char beyond[] = "\x09\x00\x01\x00" "rcCat";
    EXPECT_FALSE(FieldDef::isValidEnumValue(FieldDef{beyond, nullptr, 0, 0, 1, 1, FLD_ENUM}, 3));
    // The log line shows the signature the call passes in its short form.
    EXPECT_TRUE(Logged(log, "FieldDef::isValidEnumValue",
                       "Error identifying [rcCat]:[3] as an enum "));
}

// getFieldTypeName prints a field's type. For object and enum kinds it uses the name of the row
// they refer to.
TEST_F(Registry, FieldTypeNames)
{
    struct Case {
        const char* field;
        const char* printed;
    };
    // Fields of message 7/2, which holds one field of each kind, paired with the text each must
    // print. The lull and lblob kinds print as unknown codes 18 and 30.
    const Case cases[] = {
        {"i", "int"}, {"u", "uint"}, {"l", "long"}, {"ul", "ulong"}, {"ll", "longlong"},
        {"ull", "ulonglong"}, {"flag", "bool"}, {"text", "string"}, {"wide", "wstring"},
        {"colour", "Colour"}, {"real", "double"}, {"single", "float"}, {"li", "list<int>"},
        {"lu", "list<uint>"}, {"ll2", "list<long>"}, {"lul", "list<ulong>"},
        {"lll", "list<longlong>"}, {"lull", "Unknown type 18"}, {"lcolour", "list<Colour>"},
        {"lstr", "list<string>"}, {"lwide", "list<wstring>"}, {"litems", "list<Item>"},
        {"item", "Item"}, {"blob", "bstring"}, {"lbool", "list<bool>"}, {"lfloat", "list<float>"},
        {"ldouble", "list<double>"}, {"lblob", "Unknown type 30"}, {"secret", "bstring"},
        {"mii", "map<int64,int64>"}, {"mis", "map<int64,string>"}, {"mio", "map<longlong,Item>"},
        {"msi", "map<string,int64>"}, {"mss", "map<string,string>"}, {"mso", "map<string,Item>"},
        {"moo", "map<Item,Lookup>"}, {"t32", "kw_time32_t"}, {"t64", "kw_time64_t"},
        {"processinginstructioninfo", "ProcessingInstructionInfo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Field(7, 2, c.field).getFieldTypeName(), c.printed) << c.field;
    // The object field of Connect prints the name of the row it refers to.
    EXPECT_EQ(Row(9, 24).fields[0].getFieldTypeName(), "ProcessingInstructionInfo");
    // The trailing FLD_NONE field of Annotated prints as code 0. An enumerator row prints as code
    // 32.
    EXPECT_EQ(Row(7, 7).fields[2].getFieldTypeName(), "Unknown type 0");
    EXPECT_EQ(Row(9, 67).fields[0].getFieldTypeName(), "Unknown type 32");

    // References that do not resolve give the text of their kind.
    CapturingDebugLog log;
    // Both references name subsystem 207, which does not exist, so each kind falls back to its own
    // "Invalid" text.
    const char bad[] = "\xCF\x00\x00\x01" "\xCF\x00\x00\x01" "f";
    // The key reference 7/1 resolves to Item but the value reference fails. The printed text keeps
    // the resolved half.
    const char badValue[] = "\x07\x00\x00\x01" "\xCF\x00\x00\x01" "f";
    const std::pair<uint8_t, const char*> invalid[] = {
        {FLD_ENUM, "Invalid enum type"}, {FLD_LIST_ENUM, "Invalid list<enum> type"},
        {FLD_LIST_OBJECT, "Invalid list<object> type"}, {FLD_OBJECT, "Invalid complex object type"},
        {FLD_MAP_INT64_OBJECT, "Invalid map<longlong, object>"},
        {FLD_MAP_STRING_OBJECT, "Invalid map<string, object>"},
        {FLD_MAP_OBJECT_OBJECT, "Invalid map<Object, Object>"},
    };
    for (const auto& [type, text] : invalid)
        EXPECT_EQ((FieldDef{bad, nullptr, 0, 0, 0, 0, type}.getFieldTypeName()), text) << int(type);
    EXPECT_EQ((FieldDef{badValue, nullptr, 0, 0, 0, 0, FLD_MAP_OBJECT_OBJECT}.getFieldTypeName()), "Invalid map<Item,object>");
    // 43 is past every kind this function names.
    EXPECT_EQ((FieldDef{"f", nullptr, 0, 0, 0, 0, 43}.getFieldTypeName()), "Unknown type 43");
    // getName skips both four-byte prefixes of a map<object,object> field and returns only the
    // plain name.
    EXPECT_EQ((FieldDef{bad, nullptr, 0, 0, 0, 0, FLD_MAP_OBJECT_OBJECT}.getName()), std::string("f"));
}

TEST_F(Registry, PlainTypeStrings)
{
    // convertFieldToTypeString prints generic kind names without any row lookup. Object kinds
    // print as object, and int64 map keys and values print as longlong.
    EXPECT_EQ(convertFieldToTypeString(FLD_BOOL), "bool");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_INT64_INT64), "map<longlong,longlong>");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_INT64_STRING), "map<longlong,string>");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_STRING_INT64), "map<string,longlong>");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_STRING_STRING), "map<string,string>");
    EXPECT_EQ(convertFieldToTypeString(FLD_ENUM), "enum");
    EXPECT_EQ(convertFieldToTypeString(FLD_LIST_ENUM), "list<enum>");
    EXPECT_EQ(convertFieldToTypeString(FLD_LIST_OBJECT), "list<object>");
    EXPECT_EQ(convertFieldToTypeString(FLD_OBJECT), "object");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_INT64_OBJECT), "map<longlong,object>");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_STRING_OBJECT), "map<string,object>");
    EXPECT_EQ(convertFieldToTypeString(FLD_MAP_OBJECT_OBJECT), "map<object,object>");
    EXPECT_EQ(convertFieldToTypeString(FLD_PSTRING), "bstring");
    EXPECT_EQ(convertFieldToTypeString(FLD_TIME64), "kw_time64_t");
    // Codes without a name print as "Unknown Type" plus the number, with a capital T. This covers
    // 0 and 255.
    for (int type : {0, 18, 24, 29, 30, 32, 40, 43, 255})
        EXPECT_EQ(convertFieldToTypeString(static_cast<FieldDataType>(type)), "Unknown Type " + std::to_string(type));

    // For every code from 0 to 42, only 33..39 count as maps. Keys: 33..35 share one type, 36..38
    // another, and 39 a third. Values cycle through the same three codes. Codes that are not maps
    // give 0 for both.
    for (int type = 0; type <= 42; ++type) {
        const auto t = static_cast<FieldDataType>(type);
        EXPECT_EQ(FieldDef::isMapType(t), type >= 33 && type <= 39) << type;
        // Example: 37 lies in 36..38, so its key is 8. It pairs with 34 for its value, which is
        // also 8.
        const int key = type >= 33 && type <= 35 ? 40 : type >= 36 && type <= 38 ? 8 : type == 39 ? 23 : 0;
        const int value = type == 33 || type == 36 ? 40 : type == 34 || type == 37 ? 8
                          : type == 35 || type == 38 || type == 39 ? 23 : 0;
        EXPECT_EQ(FieldDef::getMapKeyType(t), key) << type;
        EXPECT_EQ(FieldDef::getMapValueType(t), value) << type;
    }
}

TEST_F(Registry, SchemaText)
{
    std::string text;
    // With both flags false, message 9/131 prints a header and a tab-separated type/name table.
    // Message Id 14649593 is 0xDF88F9, the low 24 bits of tag 0x09DF88F9. Only three fields are
    // listed: timeAdded, whose id is 0, is absent.
    ASSERT_TRUE(NNMessageBase::getMessageSchemaString(text, 9, 131, false, false));
    EXPECT_EQ(text,
              "Subsystem Name : NNSession\n"
              "Subsystem Id : 9\n"
              "Message Name : kwsFolderWhitelist\n"
              "Message Id : 14649593\n"
              "\n"
              "FIELD TYPE\tFIELD NAME\n"
              "ProcessingInstructionInfo\tprocessinginstructioninfo\n"
              "list<string>\tfolderPaths\n"
              "ulong\texpiry\n");
    // The tag overload with both flags set adds HASH, ID and INDEX columns after ten tabs. HASH
    // holds the field id in decimal, so timeAdded shows 0.
    ASSERT_TRUE(NNMessageBase::getMessageSchemaString(0x09DF88F9, text, true, true));
    const std::string tabs10(10, '\t'), tabs5(5, '\t');
    EXPECT_THAT(text, HasSubstr("FIELD TYPE\tFIELD NAME" + tabs10 + "HASH" + tabs5 + "ID" + tabs5 + "INDEX\n"));
    EXPECT_THAT(text, HasSubstr("ulong\ttimeAdded" + tabs10 + "0" + tabs5 + "2" + tabs5 + "2\n"));
    EXPECT_THAT(text, HasSubstr("ulong\texpiry" + tabs10 + std::to_string(0x28FD33) + tabs5 + "3" + tabs5 + "3\n"));
    // 138 is past NNSession's last message and 0x09ABCDEF names no class, so both calls fail.
    EXPECT_FALSE(NNMessageBase::getMessageSchemaString(text, 9, 138, true, true));
    EXPECT_FALSE(NNMessageBase::getMessageSchemaString(0x09ABCDEF, text, true, true));
}

TEST_F(Registry, NameHashTakesBytesAsSigned)
{
    // The two hash functions must agree on the same name. Null and empty strings hash to 0.
    EXPECT_EQ(NNMessageNameHash("processinginstructioninfo"), 0xCAC2C9u);
    EXPECT_EQ(MySAX2Handler::getHash("processinginstructioninfo"), 0xCAC2C9u);
    EXPECT_EQ(NNMessageNameHash(nullptr), 0u);
    EXPECT_EQ(NNMessageNameHash(""), 0u);
    // 0xE9 counts as -23 and 0x7F as 127, whatever the platform's char.
    EXPECT_EQ(NNMessageNameHash("\xE9"), 0xFFFFE9u);
    EXPECT_EQ(NNMessageNameHash("a\xE9"), (97u * 31u - 23u) & 0xFFFFFFu);
    EXPECT_EQ(NNMessageNameHash("\x7F"), 0x7Fu);
}

TEST_F(Registry, RegistryRows)
{
    struct Used {
        short index;
        const char* name;
        uint16_t count;
        bool oldWay;
    };
    // The index, name, message count and old-way flag of each used subsystem row. Row 7 is handled
    // separately.
    const Used used[] = {
        {1, "KWGui", 270, true}, {2, "BMR", 100, true}, {3, "SRMReports", 206, true},
        {4, "JYSDKLogin", 9, true}, {5, "OrvantaOperations", 82, true},
        {6, "OrvantaUtilities", 211, true}, {8, "KWInstallManager", 110, false},
        {9, "NNSession", 138, true}, {10, "MediaManager", 213, true}, {11, "CDR", 14, true},
        {12, "TMMsg", 652, false}, {13, "EVGui", 1119, true}, {14, "VX7ContentIndexing", 832, false},
        {15, "JYSMServer", 181, true}, {16, "JYSMGui", 401, true}, {17, "DataC", 41, true},
        {18, "KwEntities", 168, false}, {19, "VSSSWProvider", 15, true}, {20, "Common", 55, false},
        {21, "JobManager", 359, false}, {22, "Glr", 760, false}, {23, "UpdatePatches", 220, false},
        {25, "LegalHold", 9, true}, {26, "VirtualServer", 155, false}, {27, "Annotation", 63, false},
        {29, "SapNS", 2, false}, {30, "App", 3260, false}, {31, "ResourceManager", 30, true},
        {32, "FDC", 102, false}, {33, "ResponseFile", 31, true}, {34, "SQLGlr", 133, true},
        {35, "LogMonitoring", 244, false}, {36, "KwMountd", 76, true},
        {37, "GuiUsersCommunication", 5, false}, {38, "GuiServer", 34, false},
        {39, "FileScan", 19, false}, {40, "Workflow", 186, false}, {41, "CLBackup", 2, false},
        {48, "Indexing", 412, false}, {50, "KwLNGlr", 5, true}, {51, "Security", 11, false},
        {55, "NAS", 33, false}, {61, "Rpt", 93, false}, {69, "MDM", 26, false},
        {75, "KwScsiServer", 26, false}, {99, "Compliance", 3, false}, {100, "databrowse", 244, false},
        {101, "IdxMetadata", 208, false}, {102, "VX7", 7, false}, {103, "NexNet2", 31, true},
        {104, "FBR", 35, false}, {105, "KWDBUpgrade", 8, false}, {106, "Layout", 0, false},
        {107, "StorageProvisioning", 61, false}, {108, "ReportPlus", 83, false},
        {109, "ExchangeVirtualAgent", 81, false}, {110, "NNBrowser", 852, true},
        {111, "NNNexCell", 106, true}, {113, "NNRegistration", 6, true}, {114, "NNScheduler", 9, true},
        {115, "WebReport", 376, false}, {116, "JyNetServer", 20, true},
        {117, "BlockReplication", 55, false}, {118, "Api", 899, false},
        {119, "DistributedGLR", 80, false}, {120, "KWModels", 39, false}, {147, "TBL", 33, false},
        {150, "NNetSample", 3, false}, {169, "KwCommonSnap", 5, false}, {201, "KwDFMImport", 42, true},
        {203, "CM", 12, false}, {204, "KwStatAnalysis", 25, false},
    };
    // Guards the list itself, so that a dropped or doubled entry is caught.
    ASSERT_EQ(std::size(used), 72u);
    // seen marks the rows covered by the list, so every other index can be checked as fully empty.
    std::vector<bool> seen(Chooser::kSubsystemRows, false);
    for (const Used& u : used) {
        const MessageSystemDef& row = Chooser::msgSysStruct[u.index];
        ASSERT_NE(row.name, nullptr) << u.index;
        EXPECT_STREQ(row.name, u.name);
        EXPECT_EQ(row.messageCount, u.count) << u.name;
        EXPECT_EQ(row.oldWay, u.oldWay ? 1 : 0) << u.name;
        // isOldWay reads the subsystem from the tag's top byte. The 0x101 only fills the low bits.
        EXPECT_EQ(NNMessageBase::isOldWay(static_cast<uint32_t>(u.index) << 24 | 0x101), u.oldWay) << u.name;
        seen[u.index] = true;
    }
    // Row 7 holds the test subsystem and is not in the list, so it is kept out of the empty-row
    // check.
    seen[7] = true;  // the test subsystem
    for (int i = 0; i < Chooser::kSubsystemRows; ++i) {
        if (seen[i])
            continue;
        const MessageSystemDef& row = Chooser::msgSysStruct[i];
        EXPECT_TRUE(row.name == nullptr && row.rows == nullptr && row.idMap == nullptr &&
                    row.defaultValues == nullptr && row.messageCount == 0 && row.oldWay == 0)
            << i;
    }
    // The old-way list is exactly the flagged rows.
    std::vector<int> flagged;
    // Collects the flagged indices in ascending order. oldXFilesSubsystemIDS must list exactly
    // these, in the same order.
    for (int i = 0; i < Chooser::kSubsystemRows; ++i) {
        if (Chooser::msgSysStruct[i].oldWay)
            flagged.push_back(i);
    }
    EXPECT_EQ(flagged, std::vector<int>(std::begin(Chooser::oldXFilesSubsystemIDS), std::end(Chooser::oldXFilesSubsystemIDS)));
    // Subsystem 18 is not flagged, so a KwEntities tag is not old way.
    EXPECT_FALSE(NNMessageBase::isOldWay(0x12454EA9));

    // Every id map is sorted (unsigned) and names each row once; placeholders and unnamed rows
    // come first with class id 0 and index 0; every table ends with an all-zero row.
    for (int i = 1; i < Chooser::kSubsystemRows; ++i) {
        const MessageSystemDef& row = Chooser::msgSysStruct[i];
        if (row.name == nullptr)
            continue;
        // Adjacent pairs are compared, so a row with fewer than two messages passes trivially.
        for (int m = 1; m < row.messageCount; ++m)
            EXPECT_LE(row.idMap[m - 1].classId, row.idMap[m].classId) << row.name << " " << m;
        // mapped counts the map entries that point at each row. A row with a nonzero class id must
        // be hit exactly once, and a row with class id 0 never.
        std::vector<int> mapped(row.messageCount, 0);
        for (int m = 0; m < row.messageCount; ++m) {
            const IdMapEntry& entry = row.idMap[m];
            if (entry.classId == 0) {
                EXPECT_EQ(entry.messageIndex, 0u) << row.name << " " << m;
                continue;
            }
            // This check is fatal so that an out-of-range index never reaches mapped or rows.
            ASSERT_LT(entry.messageIndex, row.messageCount);
            EXPECT_EQ(row.rows[entry.messageIndex].classId, entry.classId) << row.name << " " << m;
            ++mapped[entry.messageIndex];
        }
        for (int m = 0; m < row.messageCount; ++m)
            EXPECT_EQ(mapped[m], row.rows[m].classId != 0 ? 1 : 0) << row.name << " " << m;
        // rows holds messageCount + 1 entries, and the last is a zeroed sentinel. This holds even
        // when messageCount is 0, as for Layout.
        const _ClassDef& end = row.rows[row.messageCount];
        EXPECT_TRUE(end.name == nullptr && end.fields == nullptr && end.classId == 0 && end.fieldCount == 0) << row.name;
    }

    // Only some subsystems have xpath data. Subsystems 0, 9, 205 and -1 give null.
    for (short index : {12, 18, 22, 100})
        ASSERT_NE(NNMessageBase::getXPathData(index), nullptr) << index;
    // The returned entry records its own subsystem index.
    EXPECT_EQ(NNMessageBase::getXPathData(18)->subsystemIndex, 18u);
    for (short index : {0, 9, 205, -1})
        EXPECT_EQ(NNMessageBase::getXPathData(index), nullptr) << index;
    EXPECT_EQ(Chooser::xpathData[4].count, 0xFFFFFFFFu);

    // The registration hooks of both generated subsystems must be callable. No effect of them is
    // checked here.
    NNSession::RegisterSubsystem();
    KwEntities::RegisterSubsystem();
}

// Every number the protocol and the session code rely on.
TEST_F(Registry, GoldenNumbers)
{
    struct Tag {
        short message;
        uint32_t tag;
    };
    // NNSession messages whose class id is stated rather than derived. Each must rebuild into
    // exactly this tag.
    const Tag sessionTags[] = {
        {1, 0x09000501}, {2, 0x0965F0C6}, {5, 0x09000202}, {11, 0x09000509}, {15, 0x0900010D},
        {16, 0x09000102}, {18, 0x09000601}, {19, 0x09000210}, {20, 0x0900010E}, {21, 0x09001003},
        {23, 0x09000103}, {24, 0x09000101}, {25, 0x09000002}, {27, 0x0900010C}, {28, 0x09001011},
        {29, 0x09000600}, {31, 0x09000105}, {36, 0x09000110}, {37, 0x0900030D}, {38, 0x0900040F},
        {41, 0x09001000}, {42, 0x09A61447}, {43, 0x0900010B}, {44, 0x0900040E}, {45, 0x09000111},
        {48, 0x09000205}, {53, 0x09001010}, {54, 0x09001002}, {55, 0x09000400}, {58, 0x09001001},
        {63, 0x09000201}, {130, 0x091FD4FA}, {131, 0x09DF88F9},
    };
    for (const Tag& t : sessionTags) {
        uint32_t tag = 0;
        EXPECT_TRUE(NNMessageBase::getTagIDFromIndices(9, t.message, tag));
        EXPECT_EQ(tag, t.tag) << t.message;
    }
    // Rows without a protocol code carry the name hash.
    for (int m = 0; m < 138; ++m) {
        const _ClassDef& row = Row(9, m);
        const bool stated = std::any_of(std::begin(sessionTags), std::end(sessionTags),
                                        [m](const Tag& t) { return t.message == m; });
        if (!stated) {
            EXPECT_EQ(row.classId, NNMessageNameHash(row.name)) << row.name;
        }
    }

    struct Other {
        short subsystem;
        int message;
        const char* name;
        uint32_t tag;
        uint16_t fields;
        uint16_t slots;
    };
    // Name, tag, field count and slot count for rows of other subsystems. Where the class id is
    // derived, the tag is the subsystem byte over the name hash, e.g. 0x12000000 for subsystem 18.
    // Slot counts exceed field counts where fields take several slots.
    const Other others[] = {
        {18, 74, "ProcessingInstructionInfo", 0x12454EA9, 6, 6},
        {18, 15, "UserEntity", 0x12000000 | NNMessageNameHash("UserEntity"), 11, 29},
        {18, 53, "LocaleEntity", 0x12000000 | NNMessageNameHash("LocaleEntity"), 13, 34},
        {18, 73, "SaveAsScript", 0x12000000 | NNMessageNameHash("SaveAsScript"), 6, 9},
        {18, 70, "PIOutputFormatFlags", 0x12000000 | NNMessageNameHash("PIOutputFormatFlags"), 7, 7},
        {18, 71, "NameValue", 0x12000000 | NNMessageNameHash("NameValue"), 2, 8},
        {18, 140, "AsyncXMLReqInfo", 0x12000000 | NNMessageNameHash("AsyncXMLReqInfo"), 2, 5},
        {18, 9, "GenericEntity", 0x128C0C7A, 6, 12},
        {20, 35, "EventArgument", 0x14000000 | NNMessageNameHash("EventArgument"), 4, 7},
        {20, 36, "EventMessage", 0x14000000 | NNMessageNameHash("EventMessage"), 3, 3},
        {27, 20, "Password", 0x1B641EBB, 1, 1}, {27, 21, "KWTime", 0x1B385DE0, 0, 0},
        {27, 22, "Suppress", 0x1BB90AD5, 0, 0}, {27, 23, "XDate", 0x1BF87826, 1, 1},
        {27, 24, "GenPath", 0x1B67D775, 0, 0}, {27, 26, "HideInReports", 0x1BC1F598, 0, 0},
        {27, 27, "SingleInstanced", 0x1B84A2E7, 0, 0}, {27, 25, "CommandParam", 0x1B897422, 3, 6},
        {27, 33, "Text", 0x1B27B94D, 5, 14}, {27, 28, "SearchCriteriaDef", 0x1B58E53E, 19, 22},
        {27, 40, "StoredProcedure", 0x1BA39E50, 1, 4}, {27, 29, "IndexAttr", 0x1B47DDC3, 1, 1},
        {27, 30, "MarkAsCDATA", 0x1BB739CE, 0, 0},
        {119, 0, "GenericEvent", 0x77B55B23, 1, 1},
        {14, 400, "KeywordSuggestion", 0x0E000000 | NNMessageNameHash("KeywordSuggestion"), 4, 7},
        {14, 401, "SuggestionInfo", 0x0E000000 | NNMessageNameHash("SuggestionInfo"), 3, 6},
    };
    for (const Other& o : others) {
        const _ClassDef& row = Row(o.subsystem, o.message);
        EXPECT_STREQ(row.name, o.name);
        uint32_t tag = 0;
        EXPECT_TRUE(NNMessageBase::getTagIDFromIndices(o.subsystem, static_cast<short>(o.message), tag));
        EXPECT_EQ(tag, o.tag) << o.name;
        EXPECT_EQ(row.fieldCount, o.fields) << o.name;
        EXPECT_EQ(row.slotCount, o.slots) << o.name;
    }

    struct Id {
        short message;
        const char* field;
        int number;
        int slot;
        uint32_t id;
        uint8_t type;
    };
    // Field number, slot, id and type for NNSession fields. In these rows a string field pushes
    // the next slot on by four and other kinds by one. In message 130, srcClient at 1 puts
    // dstClient at 5 and folders at 9. The FLD_PSTRING password at 27 in message 42 puts
    // ulLocalKwdPort at 28.
    const Id ids[] = {
        {24, "processinginstructioninfo", 0, 0, 0xCAC2C9, FLD_OBJECT}, {24, "time", 1, 1, 0x3652CD, FLD_ULONG},
        {24, "ulServerPlatformType", 2, 2, 0x2BA427, FLD_ULONG}, {24, "ulClientPlatformType", 3, 3, 0xD1DCAF, FLD_ULONG},
        {130, "srcClient", 1, 1, 0x84A2CF, FLD_STRING}, {130, "dstClient", 2, 5, 0xAD3DF0, FLD_STRING},
        {130, "folders", 3, 9, 0x4671C5, FLD_LIST_OBJECT}, {131, "folderPaths", 1, 1, 0xBEA920, FLD_LIST_STRING},
        {131, "timeAdded", 2, 2, 0, FLD_ULONG}, {131, "expiry", 3, 3, 0x28FD33, FLD_ULONG},
        {31, "serviceName", 1, 1, 807648, FLD_STRING}, {31, "portNumber", 2, 5, 2374442, FLD_ULONG},
        {31, "portNumber_v6", 3, 6, 4353973, FLD_ULONG},
        {44, "vCopyFileMsgList", 1, 1, 13110424, FLD_LIST_OBJECT}, {44, "clientName", 2, 2, 11732214, FLD_STRING},
        {44, "prePostCallbackLibKey", 3, 6, 8697602, FLD_STRING}, {44, "prePostCallbackModKey", 4, 10, 9373029, FLD_STRING},
        {44, "encKey", 5, 14, 9811749, FLD_STRING}, {44, "userName", 6, 18, 1768694, FLD_STRING},
        {44, "password", 7, 22, 9026203, FLD_STRING},
        {55, "nTimeOut", 1, 1, 11056371, FLD_INT}, {55, "strFileName", 2, 2, 8202104, FLD_STRING},
        {55, "strFullPath", 3, 6, 11238565, FLD_STRING}, {38, "bResp", 1, 1, 9162578, FLD_BOOL},
        {45, "rcCat", 1, 1, 0x747FE5, FLD_ENUM}, {45, "remoteExecutableName", 2, 2, 0x790FDB, FLD_STRING},
        {45, "commandLineArgs", 3, 6, 0x0EA35C, FLD_STRING}, {45, "passSessionOnCommandLine", 4, 10, 0x1FE53B, FLD_INT},
        {45, "createConsoleWindow", 5, 11, 0x96188B, FLD_INT}, {45, "ulPort", 6, 12, 0xBEF7B8, FLD_ULONG},
        {45, "ulPort_v6", 7, 13, 0x1EC067, FLD_ULONG}, {45, "nIgnoreClientAndVmName", 8, 14, 0x2E0F0E, FLD_UINT},
        {45, "connectBackServiceName", 9, 15, 0x1DBD2F, FLD_STRING}, {45, "ulLocalKwdPort", 10, 19, 0x22D0BE, FLD_ULONG},
        {42, "username", 10, 19, 0x2988D6, FLD_STRING}, {42, "domain", 11, 23, 0xF3D4C4, FLD_STRING},
        {42, "password", 12, 27, 0x89BA9B, FLD_PSTRING}, {42, "ulLocalKwdPort", 13, 28, 0x22D0BE, FLD_ULONG},
        {37, "execInfo", 1, 1, 0xB1E0DF, FLD_OBJECT}, {37, "userName", 2, 2, 0x1AFCF6, FLD_STRING},
        {37, "domain", 3, 6, 0xF3D4C4, FLD_STRING}, {37, "password", 4, 10, 0x89BA9B, FLD_STRING},
        {1, "rcCat", 1, 1, 0x747FE5, FLD_ENUM}, {1, "remoteExecutableName", 2, 2, 0x790FDB, FLD_STRING},
        {1, "commandLineArgs", 3, 6, 0x0EA35C, FLD_STRING}, {1, "nIgnoreClientAndVmName", 4, 10, 0x2E0F0E, FLD_UINT},
        {11, "sMacAddress", 9, 21, NNMessageNameHash("sMacAddress"), FLD_STRING},
        {11, "nServicePackVer", 8, 20, NNMessageNameHash("nServicePackVer"), FLD_INT},
        {11, "jobId", 5, 11, NNMessageNameHash("jobId"), FLD_LONGLONG},
        {43, "smallMsgPaddingSize", 6, 12, NNMessageNameHash("smallMsgPaddingSize"), FLD_ULONG},
        {64, "priority", 11, 29, NNMessageNameHash("priority"), FLD_ENUM},
        {64, "waitForResponse", 9, 24, NNMessageNameHash("waitForResponse"), FLD_BOOL},
        {23, "status", 2, 2, NNMessageNameHash("status"), FLD_OBJECT},
    };
    for (const Id& i : ids) {
        const FieldDef& f = Field(9, i.message, i.field);
        EXPECT_STREQ(f.getName(), i.field);
        EXPECT_EQ(f.fieldNumber, i.number) << i.message << " " << i.field;
        EXPECT_EQ(f.slotIndex, i.slot) << i.message << " " << i.field;
        EXPECT_EQ(f.fieldId, i.id) << i.message << " " << i.field;
        EXPECT_EQ(f.type, i.type) << i.message << " " << i.field;
    }
    // Each slot count is the last slot plus its width. ulLocalKwdPort at 28 gives 29; the enum
    // priority at 29 gives 30; the string sMacAddress at 21 gives 25.
    EXPECT_EQ(Row(9, 42).slotCount, 29);
    EXPECT_EQ(Row(9, 64).slotCount, 30);
    EXPECT_EQ(Row(9, 11).slotCount, 25);

    // The generated constants say the same.
    EXPECT_EQ(NNSession::fields::Connect::kTagId, 0x09000101u);
    // The generated _id, _slot and _field constants must equal the table values checked above.
    EXPECT_EQ(NNSession::fields::Connect::ulClientPlatformType_id, 0xD1DCAFu);
    EXPECT_EQ(NNSession::fields::Connect::ulClientPlatformType_slot, 3);
    EXPECT_EQ(NNSession::fields::kwsExecuteRemoteCommandTypeAsUser::ulLocalKwdPort_field, 13);
    EXPECT_EQ(NNSession::fields::kwsExecuteRemoteCommandTypeAsUser::kTagId, 0x09A61447u);
}

TEST_F(Registry, EnumSchemasAndDefaults)
{
    // Message 67 is an enum row: six enumerators and no slots. Each enumerator has fieldId equal
    // to its value and fieldNumber and slotIndex both 0.
    const _ClassDef& category = Row(9, 67);
    EXPECT_EQ(category.slotCount, 0);
    ASSERT_EQ(category.fieldCount, 6);
    const char* names[] = {"KWS_RCC_CLIENT", "KWS_RCC_SERVER", "KWS_RCC_STOWHAND", "KWS_RCC_UserEnteredFullPath",
                           "KWS_RCC_BASE", "KWS_RCC_KWFAILOVER"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(category.fields[i].name, names[i]);
        EXPECT_EQ(category.fields[i].fieldId, static_cast<uint32_t>(i));
        EXPECT_EQ(category.fields[i].type, FLD_ENUMERATOR);
        EXPECT_EQ(category.fields[i].fieldNumber, 0);
        EXPECT_EQ(category.fields[i].slotIndex, 0);
    }
    int enums = 0;
    // NNSession must have exactly eleven rows whose first field is an enumerator.
    for (int m = 0; m < 138; ++m)
        enums += Row(9, m).fieldCount > 0 && Row(9, m).fields[0].type == FLD_ENUMERATOR ? 1 : 0;
    EXPECT_EQ(enums, 11);

    // Six rows: LaunchOnDemandServiceDetails fields 4-6 and kwsRemoteExecRequest field 11.
    const DefaultValueDef* d = DefaultValuesMetadata_NNSession;
    // The table holds runs of field-number/value pairs, each ending with -1 and null. Message 57's
    // run starts at 0 with fields 4, 5 and 6; message 64's starts at 4 with field 11.
    const std::vector<std::pair<int, const char*>> expected = {{4, "0"}, {5, "0"}, {6, "0"}, {-1, nullptr}, {11, "0"}, {-1, nullptr}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(d[i].fieldNumber, expected[i].first) << i;
        EXPECT_EQ(d[i].zero, 0) << i;
        if (expected[i].second == nullptr) {
            EXPECT_EQ(d[i].value, nullptr) << i;
        } else {
            EXPECT_STREQ(d[i].value, expected[i].second) << i;
        }
    }
    EXPECT_EQ(Row(9, 57).firstDefaultValue, 0);
    EXPECT_EQ(Row(9, 64).firstDefaultValue, 4);
    // A firstDefaultValue of -1 means the row has no run, as for Connect.
    EXPECT_EQ(Row(9, 24).firstDefaultValue, -1);

    // PIOutputFormatFlags: seven bool defaults in field order, ignoreUnknownTags true.
    const _ClassDef& flags = Row(18, 70);
    // The run starts at the row's firstDefaultValue. It holds seven entries for fields 0..6, only
    // the last being "true", then the terminator at index 7.
    const DefaultValueDef* f = &DefaultValuesMetadata_KwEntities[flags.firstDefaultValue];
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f[i].fieldNumber, i);
        EXPECT_STREQ(f[i].value, i == 6 ? "true" : "false");
    }
    EXPECT_EQ(f[7].fieldNumber, -1);
    EXPECT_EQ(f[7].value, nullptr);
    // Common's table is indexed the same way. EventArgument's first default is field 2 with value
    // "3".
    const DefaultValueDef* argument = &DefaultValuesMetadata_Common[Row(20, 35).firstDefaultValue];
    EXPECT_EQ(argument[0].fieldNumber, 2);
    EXPECT_STREQ(argument[0].value, "3");
}

TEST_F(Registry, LayoutsOfTheTestSubsystem)
{
    // 30 slots with a string at slot 21.
    const _ClassDef& wide = Row(7, 4);
    // s21 takes slots 21..24, so a25 lands at 25.
    EXPECT_EQ(wide.slotCount, 30);
    EXPECT_EQ(Field(7, 4, "s21").slotIndex, 21);
    EXPECT_EQ(Field(7, 4, "a25").slotIndex, 25);
    EXPECT_EQ(Row(7, 5).slotCount, 24);
    EXPECT_EQ(Row(7, 6).slotCount, 25);
    EXPECT_EQ(Field(7, 6, "last").slotIndex, 24);
    const _ClassDef& all = Row(7, 2);
    // AllKinds needs 49 slots for its one-of-each-kind fields. wide sits at slot 12 and colour at
    // 16.
    EXPECT_EQ(all.slotCount, 49);
    EXPECT_EQ(Field(7, 2, "wide").slotIndex, 12);
    EXPECT_EQ(Field(7, 2, "colour").slotIndex, 16);

    // The trailing self-named field of type 0 carries the class-level annotation, takes no slot.
    const _ClassDef& annotated = Row(7, 7);
    // The self-named trailing field counts in fieldCount but takes no slot, which leaves two slots
    // for the two real fields.
    ASSERT_EQ(annotated.fieldCount, 3);
    EXPECT_STREQ(annotated.fields[2].name, "Annotated");
    EXPECT_EQ(annotated.fields[2].type, FLD_NONE);
    EXPECT_EQ(annotated.fields[2].slotIndex, 0);
    EXPECT_EQ(annotated.slotCount, 2);
    ASSERT_NE(annotated.fields[2].annotations, nullptr);
    // In every block shown, the first two bytes equal the block's length (3 or 5), and the flag
    // bytes follow.
    EXPECT_EQ(std::vector<unsigned char>(annotated.fields[2].annotations, annotated.fields[2].annotations + 3),
              (std::vector<unsigned char>{0x00, 0x03, 0x08}));
    const FieldDef& stamp = annotated.fields[1];
    EXPECT_EQ(std::vector<unsigned char>(stamp.annotations, stamp.annotations + 3), (std::vector<unsigned char>{0x00, 0x03, 0x01}));

    // Annotation blocks: password type in the high nibble; CDATA in the third flag byte.
    const FieldDef& secret = Field(7, 2, "secret");
    EXPECT_EQ(std::vector<unsigned char>(secret.annotations, secret.annotations + 3), (std::vector<unsigned char>{0x00, 0x03, 0x40}));
    const FieldDef& note = Field(7, 2, "note");
    EXPECT_EQ(std::vector<unsigned char>(note.annotations, note.annotations + 5),
              (std::vector<unsigned char>{0x00, 0x05, 0x00, 0x00, 0x80}));
    EXPECT_EQ(Field(7, 2, "t64").annotations[2], 0x02);
    EXPECT_EQ(Field(7, 2, "i").annotations, nullptr);
    // The _type_ field of KwEntities' UserEntity has flag 0x40 set in its fourth byte.
    EXPECT_EQ(Field(18, 15, "_type_").annotations[3], 0x40);

    // map<object,object> carries two type references before its name.
    const FieldDef& moo = Field(7, 2, "moo");
    // The prefixes 7,0,0,1 and 7,0,0,3 refer to rows 7/1 and 7/3, which FieldTypeNames prints as
    // map<Item,Lookup>.
    EXPECT_EQ(std::vector<unsigned char>(moo.name, moo.name + 8),
              (std::vector<unsigned char>{7, 0, 0, 1, 7, 0, 0, 3}));
    EXPECT_STREQ(moo.getName(), "moo");

    // The placeholder: class id 0, no fields; its map entry comes first.
    const _ClassDef& placeholder = Row(7, 8);
    // The placeholder row has a name but class id 0 and no fields.
    EXPECT_STREQ(placeholder.name, "userinfo");
    EXPECT_EQ(placeholder.classId, 0u);
    EXPECT_EQ(placeholder.fieldCount, 0);
    const MessageSystemDef& test = Chooser::msgSysStruct[7];
    // Class id 0 sorts first, so the placeholder's map entry is at the front, with index 0.
    EXPECT_EQ(test.idMap[0].classId, 0u);
    EXPECT_EQ(test.idMap[0].messageIndex, 0u);
    // The generated slot constant must match the table's slotIndex.
    EXPECT_EQ(MsgTest::fields::AllKinds::secret_slot, Field(7, 2, "secret").slotIndex);

    // Seeded with distinct values to show which members the assignment replaces.
    FieldDef copy{"x", nullptr, 1, 77, 2, 3, FLD_INT};
    copy = Field(7, 2, "note");
    // Assignment keeps the destination's reserved value while copying the id and slot from the
    // source.
    EXPECT_EQ(copy.reserved, 77u);
    EXPECT_EQ(copy.fieldId, Field(7, 2, "note").fieldId);
    EXPECT_EQ(copy.slotIndex, Field(7, 2, "note").slotIndex);
}

// The members over a message's own indices.
class IndexedMessage : public NNMessageBase {
public:
    // Stores the indices directly in the protected members. No table is consulted here, so any
    // pair can be set.
    IndexedMessage(short subsystem, int message)
    {
        m_msgSysIndex = subsystem;
        m_msgIndex = message;
    }
};

TEST_F(Registry, MessageMembers)
{
    // The instance members read through the stored indices must give the same tag, subsystem,
    // names and field count as the static lookups.
    const IndexedMessage connect(9, 24);
    EXPECT_EQ(connect.getTagID(), 0x09000101u);
    EXPECT_EQ(connect.getSubsysID(), 9);
    EXPECT_STREQ(connect.getSubsystemName(), "NNSession");
    EXPECT_EQ(connect.getTagName(), "NNSession_Connect");
    EXPECT_EQ(connect.getNumberOfFields(), 4);
    // GetClassDef on a message pointer uses that message's indices and must return the same row
    // object as the index lookup.
    EXPECT_EQ(NNMessageBase::GetClassDef(&connect), &Row(9, 24));
}

}  // namespace registry_test
