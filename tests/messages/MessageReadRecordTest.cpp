// Which fields of a message came with the encoding it was decoded from, for both encodings and
// for a text kept unparsed, while set bits, values and what the encoders write stay as they were.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "msggen/NNSessionFields.h"

namespace message_read_record_test {

namespace F = NNSession::fields;
namespace P = NNSession::fields::KwsProcessInfo;

// Process information of an old-way family (every field starts set) from a sender that left the
// address, service pack and hardware address out.
NNMessageBase WithoutExtras()
{
    NNMessageBase info(F::kSubsystemIndex, P::kMessageIndex);
    info.setstring(P::sProcessName_field, P::sProcessName_slot, "proc", P::kTagId, P::sProcessName_id);
    info.setint64(P::ulProcessID_field, P::ulProcessID_slot, 42, P::kTagId, P::ulProcessID_id);
    info.unsetField(P::sIpAddress_field, P::kTagId, P::sIpAddress_id);
    info.unsetField(P::nServicePackVer_field, P::kTagId, P::nServicePackVer_id);
    info.unsetField(P::sMacAddress_field, P::kTagId, P::sMacAddress_id);
    return info;
}

std::string Binary(NNMessageBase& message, int version)
{
    BinaryBuffer buffer;
    const int length = message.SerializeBinary(buffer, version);
    EXPECT_GT(length, 0);
    return std::string(buffer.GetBuffer(), static_cast<size_t>(length > 0 ? length : 0));
}

bool Carried(const NNMessageBase& info, short field, unsigned int id) { return info.isCarried(field, P::kTagId, id); }

bool Set(const NNMessageBase& info, short field, unsigned int id) { return info.isSet(field, P::kTagId, id); }

class ReadRecord : public FocusedTest {};

TEST_F(ReadRecord, DecodedMessagesTellTheFieldsTheirEncodingHeld)
{
    NNMessageBase sent = WithoutExtras();
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string bytes = Binary(sent, version);
        BinaryBuffer buffer;
        buffer.SetReadBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), true);
        XMLDecoder decoder;
        std::unique_ptr<NNMessageBase> received(decoder.UnserializeBinary(buffer));
        ASSERT_NE(received, nullptr);
        EXPECT_TRUE(Carried(*received, P::sProcessName_field, P::sProcessName_id));
        EXPECT_TRUE(Carried(*received, P::ulProcessID_field, P::ulProcessID_id));
        EXPECT_FALSE(Carried(*received, P::sIpAddress_field, P::sIpAddress_id));
        EXPECT_FALSE(Carried(*received, P::nServicePackVer_field, P::nServicePackVer_id));
        EXPECT_FALSE(Carried(*received, P::sMacAddress_field, P::sMacAddress_id));
        // What the message writes is what it was read from.
        EXPECT_EQ(Binary(*received, version), bytes);

        // Decoding into a message of its own starts a new record.
        NNMessageBase into(F::kSubsystemIndex, P::kMessageIndex);
        ASSERT_EQ(into.UnserializeBinary(buffer), 0);
        EXPECT_TRUE(Carried(into, P::sProcessName_field, P::sProcessName_id));
        EXPECT_FALSE(Carried(into, P::sMacAddress_field, P::sMacAddress_id));
    }

    std::string error;
    NNMessageBase* parsed = nullptr;
    ASSERT_EQ(NNMessageBase::ConstructObject(P::kTagId,
                                             "<NNSession_KwsProcessInfo sProcessName=\"proc\"><sMacAddress>m</sMacAddress>"
                                             "</NNSession_KwsProcessInfo>",
                                             parsed, true, error),
              0)
        << error;
    std::unique_ptr<NNMessageBase> owned(parsed);
    EXPECT_TRUE(Carried(*parsed, P::sProcessName_field, P::sProcessName_id));
    EXPECT_TRUE(Carried(*parsed, P::sMacAddress_field, P::sMacAddress_id));
    EXPECT_FALSE(Carried(*parsed, P::sIpAddress_field, P::sIpAddress_id));
    EXPECT_FALSE(Carried(*parsed, P::ulProcessID_field, P::ulProcessID_id));
}

TEST_F(ReadRecord, ATextKeptUnparsedCarriesNothingThoughEveryFieldIsSet)
{
    std::string error;
    NNMessageBase* kept = nullptr;
    const std::string text = "<NNSession_KwsProcessInfo><sIpAddress>10.1.1.1</sIpAddress></NNSession_KwsProcessInfo>";
    ASSERT_EQ(NNMessageBase::ConstructObject(P::kTagId, text.c_str(), kept, false, error), 0);
    std::unique_ptr<NNMessageBase> owned(kept);
    EXPECT_TRUE(Set(*kept, P::sIpAddress_field, P::sIpAddress_id));
    EXPECT_FALSE(Carried(*kept, P::sIpAddress_field, P::sIpAddress_id));
    EXPECT_FALSE(Carried(*kept, P::sProcessName_field, P::sProcessName_id));
    EXPECT_STREQ(kept->getSerializedXMLString(), text.c_str());

    // Parsing the text later reads it.
    ASSERT_EQ(kept->unserialize(text), 0);
    EXPECT_TRUE(Carried(*kept, P::sIpAddress_field, P::sIpAddress_id));
    EXPECT_FALSE(Carried(*kept, P::sProcessName_field, P::sProcessName_id));
}

TEST_F(ReadRecord, OtherMessagesAnswerWithTheirSetBits)
{
    // Built here: every field of the old-way family is set but those cleared.
    NNMessageBase built = WithoutExtras();
    EXPECT_TRUE(Carried(built, P::sServiceName_field, P::sServiceName_id));
    EXPECT_FALSE(Carried(built, P::sIpAddress_field, P::sIpAddress_id));

    // A copy, an assignment or a reset of a decoded message is a message of its own.
    NNMessageBase* kept = nullptr;
    std::string error;
    ASSERT_EQ(NNMessageBase::ConstructObject(P::kTagId, "<NNSession_KwsProcessInfo/>", kept, false, error), 0);
    std::unique_ptr<NNMessageBase> owned(kept);
    ASSERT_FALSE(Carried(*kept, P::sIpAddress_field, P::sIpAddress_id));
    const NNMessageBase copy(*kept);
    EXPECT_TRUE(Carried(copy, P::sIpAddress_field, P::sIpAddress_id));
    NNMessageBase assigned(F::kSubsystemIndex, P::kMessageIndex);
    ASSERT_EQ(assigned.unserialize(std::string("<NNSession_KwsProcessInfo/>")), 0);
    ASSERT_FALSE(Carried(assigned, P::sIpAddress_field, P::sIpAddress_id));
    assigned = built;
    EXPECT_EQ(Carried(assigned, P::sIpAddress_field, P::sIpAddress_id), false);
    EXPECT_TRUE(Carried(assigned, P::sServiceName_field, P::sServiceName_id));
    kept->reset();
    EXPECT_TRUE(Carried(*kept, P::sIpAddress_field, P::sIpAddress_id));
}

}  // namespace message_read_record_test
