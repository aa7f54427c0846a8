#pragma once
// The sweep of a catalog family, plus what only a family of the product's router can show: one
// coded row of the family through the session's ConvertXdr both ways, and the session's two name
// routers answering for every row as the family's manifest line says.
#include <cstring>
#include <vector>

#include "common/FamilySweep.h"
#include "session/KwnFamilyRouter.h"
#include "session/RouterFixture.h"

namespace catalogtest {

// The columns of the family's line in the router manifest.
struct Marks {
    bool kwn;
    bool kws;
};

class CatalogSweep : public kwtest::SessionFixture {
protected:
    void Sweep(const orv_xdr_layout_t& family, Marks marks)
    {
        familysweep::SweepFamily(family);
        for (uint32_t i = 0; i < family.codeCount; ++i) {
            const orv_xdr_code_t& row = family.codes[i];
            SCOPED_TRACE(row.name);
            // The router reaches a family by the code's family part: a marker outside it is
            // named by the family's own table only.
            bool routed = (row.code & ~KWN_FAMILY_LOW_BITS) == family.familyCode;
            EXPECT_STREQ(KWN_PRIM_STRING(row.code), marks.kwn && routed ? row.name : "UNKNOWN");
            EXPECT_STREQ(KWS_PRIM_STRING(row.code), marks.kws && routed ? row.name : "UNKNOWN");
        }
        for (uint32_t i = 0; i < family.codeCount; ++i)
            if (family.codes[i].body != nullptr) {
                ThroughTheRouter(family.codes[i]);
                break;
            }
    }

private:
    static kwtest::LendingBackend::Lending Lend(uint32_t limit)
    {
        kwtest::LendingBackend::Lending lending;
        lending.limit = limit;
        return lending;
    }

    void ThroughTheRouter(const orv_xdr_code_t& row)
    {
        SCOPED_TRACE(std::string("router: ") + row.name);
        const orv_xdr_record_t* body = row.body;
        familysweep::Record host(body->size);
        familysweep::Filler filler;
        filler.FillRecord(body, host.data(), 0);
        familysweep::Bytes direct;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(body, host.data(), &direct, &sized));

        m_session.reset(new CKwNetwork(new kwtest::LendingBackend(m_record, m_lending)));
        std::vector<char> out(direct.size());
        int xdrLen = static_cast<int>(out.size());
        int hostLen = static_cast<int>(body->size);
        int error = 0;
        ASSERT_TRUE(m_session->ConvertXdr(KWN_XDR_ENCODE, row.code, out.data(), host.data(), &xdrLen, &hostLen, error))
            << error;
        ASSERT_EQ(xdrLen, static_cast<int>(direct.size()));
        EXPECT_EQ(0, std::memcmp(out.data(), direct.data(), direct.size()));

        familysweep::Record back(body->size);
        hostLen = static_cast<int>(body->size);
        ASSERT_TRUE(m_session->ConvertXdr(KWN_XDR_DECODE, row.code, out.data(), back.data(), &xdrLen, &hostLen, error))
            << error;
        familysweep::Bytes again;
        ASSERT_TRUE(familysweep::Encode(body, back.data(), &again, &sized));
        EXPECT_EQ(again, direct);
        int freeLen = 0;
        hostLen = static_cast<int>(body->size);
        EXPECT_TRUE(m_session->ConvertXdr(KWN_XDR_FREE, row.code, nullptr, back.data(), &freeLen, &hostLen, error));
        EXPECT_TRUE(familysweep::AllPointersNull(body, back.data()));
        familysweep::Free(body, host.data());
    }

    kwtest::FakeBackend::Record m_record;
    kwtest::LendingBackend::Lending m_lending = Lend(4096);
    std::unique_ptr<CKwNetwork> m_session;
};

}  // namespace catalogtest
