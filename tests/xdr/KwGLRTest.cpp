// The item-queue family: its code table, every body through our codecs and rpcgen's, the absent
// item name and the printed generic message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FamilyCheck.h"
#include "XdrTestUtil.h"
#include "xdrgen/KwGLR.h"

using namespace xdrtest;

namespace kw_glr_test {

using Lines = std::vector<std::string>;

// Gives the shared checks this family's name, converter, printer and code-to-name lookup.
const Family kFamily = {"KwGLR", kwsProt_KwGLR, dbg_KwGLR, KWS_KwGLR_PM_STRING};

// Six consecutive codes from 0x023E0001, each with a body, and each body a different type.
const std::vector<CodeRow>& Rows()
{
    static const std::vector<CodeRow> rows = {
        {0x023E0001, "GET_NEXT_ITEM_REQ", XDRTEST_BODY(GetNextItemReq_t)},
        {0x023E0002, "RETURN_ITEM_REQ", XDRTEST_BODY(ReturnItemReq_t)},
        {0x023E0003, "ADD_ITEM_REQ", XDRTEST_BODY(AddItemReq_t)},
        {0x023E0004, "DEFAULT_REP", XDRTEST_BODY(DefaultReply_t)},
        {0x023E0005, "GET_NEXT_ITEM_REP", XDRTEST_BODY(GetNextItemReply_t)},
        {0x023E0006, "GENERIC_MESSAGE", XDRTEST_BODY(GenericMessage_t)},
    };
    return rows;
}

int Convert(enum xdr_op op, std::vector<char>& buffer, uint32_t code, void* record,
            uint32_t* size, int* processed, u_int* position = nullptr)
{
    // position is optional, so callers that do not count consumed bytes can leave it out.
    return xdrtest::Convert(kwsProt_KwGLR, op, buffer, code, record, size, processed, position);
}

TEST(KwGLR, CodeTable)
{
    // The family's own code, the code above its last, an unused code of the family, a code of the
    // family below and one of another family.
    ExpectCodeTable(kFamily, Rows(), {0x023E0000u, 0x023E0007u, 0x023E1001u, 0x023C0001u,
                                      0x3A000002u});
}

TEST(KwGLR, EveryBodyRoundTrips)
{
    // The rpcgen side knows six record types, one for each body in the table.
    EXPECT_EQ(rpcgen_record_count("KwGLR"), 6);
    ExpectBodiesRoundTrip(kFamily, Rows());
}

TEST(KwGLR, AbsentItemNameIsThreeWords)
{
    GetNextItemReply_t reply;
    reply.result = 1;
    reply.scannerType = 7;
    auto pass = [&](XDR* x) { return xdr_GetNextItemReply_t(x, &reply); };
    Bytes wire = Encode(pass);
    // result 1, scannerType 7, then the absent itemName sent as the all-ones length word: 12 bytes
    // in all.
    EXPECT_EQ(wire, Hex({0, 0, 0, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Size(pass), 12u);

    GetNextItemReply_t decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_GetNextItemReply_t(x, &decoded); }));
    EXPECT_EQ(decoded.scannerType, 7);
    // The all-ones length decodes back to an absent name rather than an empty one.
    EXPECT_EQ(decoded.itemName, nullptr);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_GetNextItemReply_t(x, &decoded); }));

    // A name cut short by the end of the message fails, and what was decoded is released.
    Bytes cut = Hex({0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 5, 'i', 't', 'e'});
    GetNextItemReply_t partial;
    EXPECT_FALSE(Decode(cut, [&](XDR* x) { return xdr_GetNextItemReply_t(x, &partial); }));
    // Freeing a record left half-filled by a failed decode must succeed and leave itemName absent.
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_GetNextItemReply_t(x, &partial); }));
    EXPECT_EQ(partial.itemName, nullptr);
}

TEST(KwGLR, DecodeAsksForRoomFirst)
{
    ReturnItemReq_t request;
    request.status = 2;
    char item[] = "/vol/a";
    request.itemName = item;
    std::vector<char> buffer(64);
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(Convert(XDR_ENCODE, buffer, RETURN_ITEM_REQ, &request, &size, &processed), 1);
    // Encoding reports the host size of the record in size. That is the figure that a decode of
    // the same code will ask for.
    EXPECT_EQ(size, sizeof(ReturnItemReq_t));

    ReturnItemReq_t decoded;
    // Both no room at all and one byte short are refused the same way: return 0, processed 0,
    // position 0, and the needed size written back.
    for (uint32_t room : {0u, static_cast<uint32_t>(sizeof decoded - 1)}) {
        size = room;
        processed = -1;
        u_int position = 99;
        EXPECT_EQ(Convert(XDR_DECODE, buffer, RETURN_ITEM_REQ, &decoded, &size, &processed,
                          &position),
                  0);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, sizeof decoded);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(decoded.itemName, nullptr);
    }
    // After the loop, size holds the need reported by the last refusal, so this decode gets enough
    // room.
    ASSERT_EQ(Convert(XDR_DECODE, buffer, RETURN_ITEM_REQ, &decoded, &size, &processed), 1);
    EXPECT_EQ(decoded.status, 2);
    EXPECT_STREQ(decoded.itemName, "/vol/a");
    EXPECT_EQ(Convert(XDR_FREE, buffer, RETURN_ITEM_REQ, &decoded, &size, &processed), 1);
}

TEST(KwGLR, PrintsTheGenericMessage)
{
    GenericMessage_t message;
    char recipient[] = "scanner-2";
    char blob[] = "<item/>";
    message.recipient = recipient;
    message.blob = blob;
    // sender is never assigned, so it prints as "(null)".
    EXPECT_EQ(dbg_KwGLR(GENERIC_MESSAGE, reinterpret_cast<const char*>(&message), Out), 1);
    EXPECT_EQ(Take(), (Lines{
                          "Debug start (Message in KwGLR subsystem) ****",
                          "\tDebug GenericMessage_t start==>",
                          "\t\trecipient=scanner-2",
                          "\t\tsender=(null)",
                          "\t\tblob=<item/>",
                          "\t<==Debug GenericMessage_t end",
                          "Debug end (Message in KwGLR subsystem) ****",
                      }));
}

}  // namespace kw_glr_test
