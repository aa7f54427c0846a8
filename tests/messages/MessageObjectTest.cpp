// The typed message object: construction, defaults, old-way sub-objects, the field-resolution
// rule and the scalar accessors.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "msggen/CommonFields.h"
#include "msggen/KwEntitiesFields.h"
#include "msggen/MsgTestFields.h"
#include "msggen/NNSessionFields.h"

namespace message_object_test {

namespace C = NNSession::fields::Connect;
namespace A = MsgTest::fields::AllKinds;

class Message : public FocusedTest {
protected:
    // Reports whether any captured log line starts with the given prefix. A line shorter than the
    // prefix never matches.
    static bool Logged(CapturingDebugLog& log, const std::string& start)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text.compare(0, start.size(), start) == 0)
                return true;
        }
        return false;
    }
};

TEST_F(Message, ConnectIsBuiltOldWay)
{
    // Row (9, 24) is built old-way. It has no heap block and tag 0x09000101, and fields 1 to 3 are
    // set to 0.
    NNMessageBase connect(9, 24);
    EXPECT_EQ(connect.buffer().block(), nullptr);
    EXPECT_EQ(connect.getTagID(), 0x09000101u);
    for (short f = 1; f <= 3; ++f) {
        EXPECT_TRUE(connect.isSet(f, C::kTagId, 0)) << f;
        EXPECT_EQ(connect.getint64(f, C::kTagId, 0), 0) << f;
    }
    // Field 0 holds the processing-instruction info. It starts unset and empty.
    EXPECT_FALSE(connect.isSet(0, C::kTagId, 0));
    EXPECT_EQ(connect.getObject_const(0, 0, C::kTagId, 0), nullptr);
}

TEST_F(Message, OldWaySubObjectsAndDefaults)
{
    NNMessageBase abort(9, 23);
    // Field 2 of row (9, 23) is a status sub-object that exists from construction. Its tag is
    // 0x09000002 and its fields 1 to 3 are already set.
    EXPECT_TRUE(abort.isSet(2, 0x09000103, 0));
    const NNMessageBase* status = abort.getObject_const(2, 2, 0x09000103, 0);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->getTagID(), 0x09000002u);
    for (short f = 1; f <= 3; ++f)
        EXPECT_TRUE(status->isSet(f, 0x09000002, 0)) << f;

    namespace R = NNSession::fields::kwsRemoteExecRequest;
    NNMessageBase request(9, 64);
    // Priority is 0 and already set; the list field is set as well.
    EXPECT_EQ(request.getint64(R::priority_slot, R::kTagId, 0), 0);
    EXPECT_TRUE(request.isSet(R::priority_field, R::kTagId, 0));
    // Old-way lists exist and are set.
    EXPECT_TRUE(request.isSet(R::args_field, R::kTagId, 0));

    namespace F = KwEntities::fields::PIOutputFormatFlags;
    NNMessageBase flags(18, 70);
    for (short f = 0; f < 7; ++f) {
        // In row (18, 70) every field 0 to 6 is set, and only field 6 defaults to 1.
        EXPECT_EQ(flags.getint64(f, F::kTagId, 0), f == 6 ? 1 : 0) << f;
        EXPECT_TRUE(flags.isSet(f, F::kTagId, 0)) << f;
    }
    namespace E = Common::fields::EventArgument;
    NNMessageBase argument(20, 35);
    // Row (20, 35) gives type a default of 3 but leaves position unset.
    EXPECT_EQ(argument.getint64(E::type_slot, E::kTagId, 0), 3);
    EXPECT_FALSE(argument.isSet(E::position_field, E::kTagId, 0));
}

TEST_F(Message, LayoutsOfTheTestRows)
{
    NNMessageBase wide(7, 4);
    // Row (7, 4) keeps 21 slots inline and needs a heap block for the rest. Row (7, 5) fits
    // exactly in 24 inline slots with no block. Row (7, 6) also keeps 24 inline.
    EXPECT_EQ(wide.buffer().inlineCount(), 21);
    EXPECT_NE(wide.buffer().block(), nullptr);
    NNMessageBase exactly(7, 5);
    EXPECT_EQ(exactly.buffer().inlineCount(), 24);
    EXPECT_EQ(exactly.buffer().block(), nullptr);
    NNMessageBase slots25(7, 6);
    EXPECT_EQ(slots25.buffer().inlineCount(), 24);
    namespace W = MsgTest::fields::Wide30;
    // This string goes into a Wide30 field past the inline count, and it reads back intact.
    wide.setstring(W::s21_field, W::s21_slot, "a string that needs a heap buffer of its own", W::kTagId, 0);
    EXPECT_EQ(wide.getstring(W::s21_field, W::s21_slot, W::kTagId, 0), "a string that needs a heap buffer of its own");

    std::vector<long long> small(4);
    // An external slot buffer of exactly 32 bytes is refused with an exception, while 33 bytes are
    // accepted. The vector of five provides real memory behind those 33 bytes.
    EXPECT_THROW(NNMessageBase(9, 24, small.data(), 4 * 8), KwException);
    std::vector<long long> enough(5);
    NNMessageBase external(9, 24, enough.data(), 4 * 8 + 1);
    external.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot, 7, C::kTagId, 0);
    // The message uses the external buffer as its slot storage: the platform-type value lands in
    // the vector's fourth element.
    EXPECT_EQ(enough[3], 7);
}

TEST_F(Message, FieldResolution)
{
    CapturingDebugLog log(0);
    NNMessageBase connect(9, 24);
    // A matching tag and id resolve to the given field, so the second write does not disturb the
    // first.
    connect.setint64(3, 3, 4, 0x09000101, 0xD1DCAF);
    connect.setint64(2, 2, 9, 0x09000101, 0x2BA427);
    EXPECT_EQ(connect.getint64(3, 0x09000101, 0xD1DCAF), 4);
    EXPECT_EQ(connect.getint64(2, 0x09000101, 0x2BA427), 9);

    // Code built for another message type reaches the field by its id.
    namespace U = NNSession::fields::kwsExecuteRemoteCommandTypeAsUser;
    namespace X = NNSession::fields::kwsExecuteRemoteCommandType;
    NNMessageBase asUser(9, 42);
    // Code written for kwsExecuteRemoteCommandType passes its own tag and id. The (9, 42) message
    // finds the field by that id, so both descriptions read back 8400.
    asUser.setint64(X::ulLocalKwdPort_field, X::ulLocalKwdPort_slot, 8400, X::kTagId, X::ulLocalKwdPort_id);
    EXPECT_EQ(asUser.getint64(U::ulLocalKwdPort_slot, U::kTagId, 0), 8400);
    EXPECT_EQ(asUser.getint64(X::ulLocalKwdPort_slot, X::kTagId, X::ulLocalKwdPort_id), 8400);

    // Two rows with one id: the first in schema order.
    NNMessageBase two(7, 9);
    // The foreign tag 0x12345678 with id 0x123 matches two rows of (7, 9). The first in schema
    // order, field 1, takes the 5, and field 2 stays 0.
    two.setint64(1, 1, 5, 0x12345678, 0x123);
    EXPECT_EQ(two.getint64(1, MsgTest::fields::TwoIds::kTagId, 0), 5);
    EXPECT_EQ(two.getint64(2, MsgTest::fields::TwoIds::kTagId, 0), 0);

    // A field number equal to the field count fails even with a foreign tag and a known id.
    connect.setint64(4, 3, 1, 0x12345678, 0xD1DCAF);
    // Connect has fields 0 to 3, so field number 4 is refused. Field 3 keeps its 4 and the
    // invalid-access message is logged.
    EXPECT_EQ(connect.getint64(3, 0x09000101, 0), 4);
    EXPECT_TRUE(Logged(log, "Invalid member access. CHECK IF KwXMLMsgsBase BINARY IS UPDATED PROPERLY.  Given field id [4]. Schema of given message is :"));
    // A negative number or a slot past the row fails the same way and touches nothing.
    connect.setint64(-1, 3, 1, 0x09000101, 0);
    connect.setint64(3, 4, 1, 0x09000101, 0);
    EXPECT_EQ(connect.getint64(3, 0x09000101, 0), 4);
    // Slot 4 lies past connect's row, so both the write and the read of it are refused and the
    // read returns 0.
    EXPECT_EQ(connect.getint64(4, 0x09000101, 0), 0);
    EXPECT_TRUE(Logged(log, "Invalid member access. CHECK IF KwXMLMsgsBase BINARY IS UPDATED PROPERLY.  Given index on buffer is [4]."));

    // A foreign tag without the id.
    EXPECT_EQ(connect.getint64(1, 0x12345678, 0xABCDEF), 0);
    EXPECT_TRUE(Logged(log, "Message [NNSession_Connect] with TagID : [150995201] does not contain field : [11259375]. Message Received : [305419896]"));
    // A foreign tag whose row holds another kind of value is refused, not read as a string.
    two.setstring(3, 3, "w", MsgTest::fields::TwoIds::kTagId, 0);
    // Id 0x123 resolves to the integer field 1, so the string read is refused and returns "". Id
    // 0x456 reaches the string written to field 3, and reading it as an integer is refused with 0.
    EXPECT_EQ(two.getstring(1, 1, 0x12345678, 0x123), "");
    EXPECT_EQ(two.getstring(1, 1, 0x12345678, 0x456), "w");
    EXPECT_EQ(two.getint64(1, 0x12345678, 0x456), 0);
}

TEST_F(Message, ObjectFields)
{
    CapturingDebugLog log(0);
    NNMessageBase abort(9, 23);
    // An unresolvable field makes the non-const getObject throw. The const version returns null.
    EXPECT_THROW(abort.getObject(2, 2, 0x12345678, 0xABCDEF), KwException);
    try {
        abort.getObject(2, 2, 0x12345678, 0xABCDEF);
    } catch (const KwException& e) {
        EXPECT_NE(e.formatError().find("KwXML does not recognize given field :[11259375] in Message [NNSession_PAbortRequest] :[150995203]. Message received : [305419896]"), std::string::npos);
    }
    EXPECT_EQ(abort.getObject_const(2, 2, 0x12345678, 0xABCDEF), nullptr);
    // An unknown tag gives a null object and a log line rather than an exception.
    EXPECT_EQ(NNMessageBase::createObject(0x09ABCDEF, false), nullptr);
    EXPECT_TRUE(Logged(log, "TagId : [162254319] could not be resolved to a message."));

    NNMessageBase* created = NNMessageBase::createObject(0x09000101, false);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getTagID(), 0x09000101u);
    delete created;
    const unsigned char pii[] = {0x12, 0x00, 0x00, 0x4A};
    unsigned long reference = 0;
    std::memcpy(&reference, pii, 4);
    // The reference names the processing-instruction info class. The "if not" factory returns null
    // for it, while createObjectFromClassID builds it with tag 0x12454EA9.
    EXPECT_EQ(NNMessageBase::createFromClassIDIfNotProcessingInstructionInfo(&reference), nullptr);
    NNMessageBase* info = NNMessageBase::createObjectFromClassID(&reference, false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getTagID(), 0x12454EA9u);
    delete info;
    const unsigned char beyond[] = {206, 0, 0, 1};
    std::memcpy(&reference, beyond, 4);
    EXPECT_EQ(NNMessageBase::createObjectFromClassID(&reference, false), nullptr);
    EXPECT_TRUE(Logged(log, "Error instantiating NNMessageBase with msgSysIndex : [206], msgIndex : [1]"));

    // Field 0 on demand; entity messages have none.
    NNMessageBase connect(9, 24);
    // Field 0 is made only on request, and making it sets its bit. Row (18, 70) returns null even
    // when asked to create it.
    EXPECT_EQ(connect.getProcessinginstructioninfo(false), nullptr);
    NNMessageBase* made = connect.getProcessinginstructioninfo(true);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(connect.isSet(0, C::kTagId, 0));
    NNMessageBase entity(18, 70);
    EXPECT_EQ(entity.getProcessinginstructioninfo(true), nullptr);

    // The accessor makes an object on request and a null store releases it.
    NNMessageBase all(7, 2);
    // Without the create flag the accessor returns null and leaves the bit clear. With the flag it
    // builds a row (7, 1) object, sets the bit and returns a reference to the stored pointer.
    EXPECT_EQ(all.getObjectAccessor(false, false, A::item_field, A::item_slot, A::kTagId, 0, 7, 1), nullptr);
    EXPECT_FALSE(all.isSet(A::item_field, A::kTagId, 0));
    NNMessageBase*& item = all.getObjectAccessor(true, false, A::item_field, A::item_slot, A::kTagId, 0, 7, 1);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(all.isSet(A::item_field, A::kTagId, 0));
    all.setObject(A::item_field, A::item_slot, nullptr, false, A::kTagId, 0, false);
    EXPECT_EQ(all.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), nullptr);
    EXPECT_FALSE(all.isSet(A::item_field, A::kTagId, 0));
}

TEST_F(Message, ScalarAccessors)
{
    CapturingDebugLog log(0);
    NNMessageBase all(7, 2);
    // The string is kept only up to the embedded NUL, so it reads back as "a". The bstring keeps
    // all three bytes.
    all.setstring(A::text_field, A::text_slot, std::string("a\0b", 3), A::kTagId, 0);
    EXPECT_EQ(all.getstring(A::text_field, A::text_slot, A::kTagId, 0), "a");
    all.setbstringobject(A::blob_field, A::blob_slot, bstring(std::string("a\0b", 3)), A::kTagId, 0);
    EXPECT_EQ(all.getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, std::string("a\0b", 3));
    all.setwstring(A::wide_field, A::wide_slot, L"w\u00e9", A::kTagId, 0);
    EXPECT_EQ(all.getwstring(A::wide_field, A::wide_slot, A::kTagId, 0), L"w\u00e9");

    all.setint64(A::single_field, A::single_slot, 0x1122334455667788LL, A::kTagId, 0);
    // A float written over the int64 leaves the slot's upper 32 bits as the int64 wrote them,
    // 0x11223344.
    all.setfloat(A::single_field, A::single_slot, 2.5f, A::kTagId, 0);
    EXPECT_EQ(all.getfloat(A::single_slot, A::kTagId, 0), 2.5f);
    EXPECT_EQ(static_cast<uint64_t>(all.getint64(A::single_slot, A::kTagId, 0)) >> 32, 0x11223344u);
    all.setdouble(A::real_field, A::real_slot, -0.25, A::kTagId, 0);
    EXPECT_EQ(all.getdouble(A::real_slot, A::kTagId, 0), -0.25);

    all.setint64(A::i_field, A::i_slot, 42, A::kTagId, 0);
    // unsetField clears only the bit, so the slot still holds 42. setField sets the bit without
    // touching the value.
    all.unsetField(A::i_field, A::kTagId, 0);
    EXPECT_FALSE(all.isSet(A::i_field, A::kTagId, 0));
    EXPECT_EQ(all.getint64(A::i_slot, A::kTagId, 0), 42);
    all.setField(A::i_field, A::kTagId, 0);
    EXPECT_TRUE(all.isSet(A::i_field, A::kTagId, 0));
    all.unsetField(A::i_field, A::kTagId, 0);
    // Writing through the ByRef getter marks the field set.
    all.getint64ByRef(A::i_field, A::i_slot, A::kTagId, 0) = 43;
    EXPECT_TRUE(all.isSet(A::i_field, A::kTagId, 0));
    EXPECT_EQ(all.getint64(A::i_slot, A::kTagId, 0), 43);

    EXPECT_FALSE(all.isSet(A::note_field, A::kTagId, 0));
    // Even a read through getstringByRef of an unset string marks it set.
    EXPECT_EQ(all.getstringByRef(A::note_field, A::note_slot, A::kTagId, 0), "");
    EXPECT_TRUE(all.isSet(A::note_field, A::kTagId, 0));

    all.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), 4, A::kTagId, 0);
    EXPECT_EQ(all.getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0)->m_str, "pw");
    EXPECT_EQ(all.getpstringobject(A::secret_field, A::secret_slot, A::kTagId, 0)->getEncryptionType(), 4);

    // Failed ByRef getters hand out neutral values that a caller's write does not change.
    all.getstringByRef(A::text_field, A::text_slot, 0x12345678, 0xABCDEF) = "dirty";
    EXPECT_EQ(all.getstringByRef(A::text_field, A::text_slot, 0x12345678, 0xABCDEF), "");
    all.getint64ByRef(99, 0, A::kTagId, 0) = 5;
    EXPECT_EQ(all.getint64ByRef(99, 0, A::kTagId, 0), 0);
    // Stores through failed ByRef getters hit a neutral value that is handed out fresh each time,
    // so they never persist.
    all.getbstringobjectByRef(99, 0, A::kTagId, 0) = &NNMessageBase::staticBstringVariable;
    EXPECT_EQ(all.getbstringobjectByRef(99, 0, A::kTagId, 0), nullptr);
    EXPECT_EQ(all.getpstringobject(99, 0, A::kTagId, 0), nullptr);
    // On failure the const password getter returns an object with encryption type 1. The non-const
    // password getter and the const bstring getter return null instead.
    EXPECT_EQ(all.getpstringobject_const(99, 0, A::kTagId, 0)->getEncryptionType(), 1);
    EXPECT_EQ(all.getbstringobject_const(99, 0, A::kTagId, 0), nullptr);

    bool hasId = false;
    std::string name = "kept";
    // An invalid field number returns false, logs the field count of 40 and leaves the name output
    // untouched.
    EXPECT_FALSE(all.isSet(-1, hasId, name));
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(Logged(log, "Invalid field Id [-1]. Total number of fields = [40]. Message = [MsgTest_AllKinds]"));
    // A valid field reports whether it has an id and its name through the out parameters.
    EXPECT_TRUE(all.isSet(A::text_field, hasId, name));
    EXPECT_TRUE(hasId);
    EXPECT_EQ(name, "text");

    // The field's address: the slot of a primitive, the text of a string, the object of a pointer.
    const _ClassDef* row = NNMessageBase::GetClassDef(short{7}, 2);
    EXPECT_EQ(row->fields[A::i_field].getFieldAddrResolved(&all), all.buffer().at_ref_const(A::i_slot));
    EXPECT_EQ(static_cast<const char*>(row->fields[A::text_field].getFieldAddrResolved(&all)), std::string("a"));
    EXPECT_EQ(row->fields[A::blob_field].getFieldAddrResolved(&all),
              all.getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0));
    // With a null message there is no storage to point into, so the address is null.
    EXPECT_EQ(row->fields[A::i_field].getFieldAddrResolved(nullptr), nullptr);

    all.setMemberTestBit("text", true);
    // Enabling a field by name without a value is refused with a log line. Disabling by name
    // clears the bit.
    EXPECT_TRUE(Logged(log, "[You cannot enable a field without passing the value]"));
    all.setMemberTestBit("text", false);
    EXPECT_FALSE(all.isSet(A::text_field, A::kTagId, 0));
    all.setMemberTestBit("nosuchfield", false);
    all.setLastErrorEnglishA("%s %d", "text", 1);
}

TEST_F(Message, CachedTextsAndCdata)
{
    CapturingDebugLog log(0);
    NNMessageBase connect(9, 24);
    // The serialized text starts empty. Storing it with false keeps the serialized flag off, and
    // clearing resets both text and flag.
    EXPECT_STREQ(connect.getSerializedXMLString(), "");
    EXPECT_FALSE(connect.isSerialized());
    connect.setSerializedXMLString("<x/>", false);
    EXPECT_FALSE(connect.isSerialized());
    connect.setSerializedXMLString("<y/>", true);
    EXPECT_TRUE(connect.isSerialized());
    EXPECT_EQ(connect.getSerializedXMLStringRef(), "<y/>");
    connect.clearSerializedXMLString();
    EXPECT_FALSE(connect.isSerialized());
    EXPECT_STREQ(connect.getSerializedXMLString(), "");
    connect.setLastSerializedXMLString("<z/>");
    connect.SetCachedSize(12);
    EXPECT_EQ(connect.GetCachedSize(), 12u);

    EXPECT_FALSE(connect.isCDATABufferSet());
    EXPECT_EQ(connect.getCDATABuffer(), "");
    connect.setCDATABuffer("c");
    EXPECT_TRUE(connect.isCDATABufferSet());
    EXPECT_EQ(connect.getCDATABuffer(), "c");
    // Resetting the CDATA buffer returns it to empty and unset.
    connect.resetCDATABuffer();
    EXPECT_FALSE(connect.isCDATABufferSet());
    EXPECT_EQ(connect.getCDATABuffer(), "");
    // The deprecated cdata getter returns an unset object and logs. The deprecated setter only
    // logs.
    EXPECT_FALSE(connect.getcdataobject(1, 1, C::kTagId, 0).m_set);
    EXPECT_TRUE(Logged(log, "[This is a deprecated function]"));
    connect.setcdataobject(1, 1, cdata(), C::kTagId, 0);
    EXPECT_TRUE(Logged(log, "[This function is deprecated]"));
    EXPECT_FALSE(connect.getXmlWriteFlag());
}

TEST_F(Message, ResetAndDelete)
{
    NNMessageBase all(7, 2);
    // Defaults of a new message are set.
    EXPECT_TRUE(all.isSet(A::flag_field, A::kTagId, 0));
    EXPECT_EQ(all.getint64(A::colour_slot, A::kTagId, 0), 7);
    EXPECT_EQ(all.getstring(A::text_field, A::text_slot, A::kTagId, 0), "hello");
    EXPECT_EQ(all.getdouble(A::real_slot, A::kTagId, 0), 1.5);
    all.setint64(A::i_field, A::i_slot, 3, A::kTagId, 0);
    all.setbstringobject(A::blob_field, A::blob_slot, bstring("b"), A::kTagId, 0);
    all.getObjectAccessor(true, true, A::item_field, A::item_slot, A::kTagId, 0, 7, 1);
    // On this row, which is not built old-way, reset clears every primitive bit and writes the
    // defaults back. The flag slot holds 1 and colour holds 7, while i, set to 3, returns to 0.
    all.reset();
    // Not old-way: primitives unset with defaults in their slots.
    EXPECT_FALSE(all.isSet(A::flag_field, A::kTagId, 0));
    EXPECT_EQ(all.getint64(A::flag_slot, A::kTagId, 0), 1);
    EXPECT_EQ(all.getint64(A::colour_slot, A::kTagId, 0), 7);
    EXPECT_FALSE(all.isSet(A::i_field, A::kTagId, 0));
    EXPECT_EQ(all.getint64(A::i_slot, A::kTagId, 0), 0);
    // Strings are among the primitive types whose bits a reset clears; the default text stays.
    EXPECT_FALSE(all.isSet(A::text_field, A::kTagId, 0));
    // The default text stays in the slot even though its bit is cleared.
    EXPECT_EQ(all.getstring(A::text_field, A::text_slot, A::kTagId, 0), "hello");
    // The blob is emptied and unset, and the sub-message is released.
    EXPECT_EQ(all.getbstringobject_const(A::blob_field, A::blob_slot, A::kTagId, 0)->m_str, "");
    EXPECT_FALSE(all.isSet(A::blob_field, A::kTagId, 0));
    EXPECT_EQ(all.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), nullptr);

    // deleteMember removes the text itself, leaving "" rather than the default.
    all.deleteMember(A::text_field, A::kTagId, 0, false);
    EXPECT_EQ(all.getstring(A::text_field, A::text_slot, A::kTagId, 0), "");
    EXPECT_FALSE(all.isSet(A::text_field, A::kTagId, 0));

    // Old-way: sub-messages rebuilt and every primitive set again.
    NNMessageBase abort(9, 23);
    abort.setObject(2, 2, nullptr, false, 0x09000103, 0, false);
    abort.unsetField(1, 0x09000103, 0);
    EXPECT_EQ(abort.getObject_const(2, 2, 0x09000103, 0), nullptr);
    // Reset on the old-way row rebuilds the released status object and sets fields 1 and 2 again.
    abort.reset();
    EXPECT_NE(abort.getObject_const(2, 2, 0x09000103, 0), nullptr);
    EXPECT_TRUE(abort.isSet(1, 0x09000103, 0));
    EXPECT_TRUE(abort.isSet(2, 0x09000103, 0));

    // The bits of primitives only: a list keeps its state.
    CapturingDebugLog log(0);
    // Only primitive bits change: the list's bit stays clear while ul becomes set. Member 40 does
    // not exist, so the call only logs.
    all.setPrimitiveBitValue(A::li_field, true);
    EXPECT_FALSE(all.isSet(A::li_field, A::kTagId, 0));
    all.setPrimitiveBitValue(A::ul_field, true);
    EXPECT_TRUE(all.isSet(A::ul_field, A::kTagId, 0));
    all.setPrimitiveBitValue(40, true);
    EXPECT_TRUE(Logged(log, "Message [AllKinds] does not have member [40]"));
    // wipeBitset clears every bit, including the one just set on ul.
    all.wipeBitset();
    EXPECT_FALSE(all.isSet(A::ul_field, A::kTagId, 0));
}

}  // namespace message_object_test
