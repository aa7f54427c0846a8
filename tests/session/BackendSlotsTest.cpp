// The order of the virtual members of the session's connection back-end: back-ends built against
// the fixed order of the first 25 slots (the SCSI transport's connection among them) must keep
// calling the right member, so the members added later come after them.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "session/CSessionConnectionBase.h"

namespace backend_slots_test {

// The slot of a virtual member in its class's table. g++ follows the Itanium C++ ABI on both
// targets: a pointer to a virtual member holds one plus the slot's byte offset in its first word.
template <typename Member>
long SlotOf(Member member)
{
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Representation), "a pointer to member is two words");
    Representation representation{};
    std::memcpy(&representation, &member, sizeof representation);
    EXPECT_EQ(representation.pointer % 2, 1u) << "not a virtual member";
    return static_cast<long>((representation.pointer - 1) / sizeof(void*));
}

TEST(BackendSlotsTest, TheFixedSlotsComeFirstAndTheAddedMembersAfterThem)
{
    using B = CSessionConnectionBase;
    // Slots 21 and 22 are the two destructors, which no pointer to member can name.
    const struct {
        const char* name;
        long slot;
        long actual;
    } slots[] = {
        {"GetConnection", 0, SlotOf(&B::GetConnection)},
        {"GetConnectionAsync", 1, SlotOf(&B::GetConnectionAsync)},
        {"Listen", 2, SlotOf(&B::Listen)},
        {"Accept", 3, SlotOf(&B::Accept)},
        {"Clear", 4, SlotOf(&B::Clear)},
        {"Disconnect", 5, SlotOf(&B::Disconnect)},
        {"IsConnected", 6, SlotOf(&B::IsConnected)},
        {"SendBytes", 7, SlotOf(&B::SendBytes)},
        {"ReceiveBytes", 8, SlotOf(&B::ReceiveBytes)},
        {"CheckDataWaiting", 9, SlotOf(&B::CheckDataWaiting)},
        {"GetPeerName", 10, SlotOf(&B::GetPeerName)},
        {"SetConnectionParams", 11, SlotOf(&B::SetConnectionParams)},
        {"RegisterPort", 12, SlotOf(&B::RegisterPort)},
        {"UnRegisterPort", 13, SlotOf(&B::UnRegisterPort)},
        {"SavePort", 14, SlotOf(&B::SavePort)},
        {"LookupPort", 15, SlotOf(&B::LookupPort)},
        {"LookupSavedPort", 16, SlotOf(&B::LookupSavedPort)},
        {"LookupPortRemotely", 17, SlotOf(&B::LookupPortRemotely)},
        {"AllocateNetworkProtocolStruct", 18, SlotOf(&B::AllocateNetworkProtocolStruct)},
        {"ReleaseNetworkProtocolStruct", 19, SlotOf(&B::ReleaseNetworkProtocolStruct)},
        {"SetEvMsgContainer", 20, SlotOf(&B::SetEvMsgContainer)},
        {"setJobID", 23, SlotOf(&B::setJobID)},
        {"getJobID", 24, SlotOf(&B::getJobID)},
        {"SendParts", 25, SlotOf(&B::SendParts)},
        {"SetReadAhead", 26, SlotOf(&B::SetReadAhead)},
    };
    for (const auto& entry : slots)
        EXPECT_EQ(entry.actual, entry.slot) << entry.name;
}

}  // namespace backend_slots_test
