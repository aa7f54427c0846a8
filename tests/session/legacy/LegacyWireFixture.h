#pragma once
// Legacy sessions on the ends of a loopback pair, put where a finished attach leaves them
// (KWS_STATE_DATAXFER, protocol 4099 negotiated) unless a test asks otherwise; the other end can
// stay raw or carry a session object (CKwNetwork), as the session tests pair them.
#include <memory>
#include <string>

#include "common/CapturingDebugLog.h"
#include "events/EvEvent.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwnClock.h"
#include "session/SessionPairFixture.h"
#include "session/legacy/KWSessionDeprecated.h"

namespace kwtest {

// A send that fails as one to a peer that reset the connection (for setSendForTest).
inline CJyError SendResetByPeer(const CJySocket&, const void*, int)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 104, "Connection reset by peer");
}

class LegacyWireFixture : public SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
    }
    void TearDown() override
    {
        DropLegacy(la, m_a);
        DropLegacy(lb, m_b);
        KWSessionDeprecatedTestAccess::setSendForTest(nullptr);
        KWSessionDeprecatedTestAccess::setPollOneForTest(nullptr);
        KwnSetSleepForTest(nullptr);
        EvEvent::resetForTesting();
        KWSessionDeprecatedTestAccess::resetProcessState();
        SessionPairFixture::TearDown();
    }

    // A legacy session on end, in state with version negotiated (0: not negotiated).
    static std::unique_ptr<KWSessionDeprecated> Legacy(CJySocket& end, uint32_t state = KWS_STATE_DATAXFER,
                                                       uint32_t version = 4099)
    {
        std::unique_ptr<KWSessionDeprecated> session(new KWSessionDeprecated(end));
        KWSessionDeprecatedTestAccess::setState(*session, state);
        KWSessionDeprecatedTestAccess::setNegotiated(*session, version, version, version != 0 ? 65512 : 0,
                                                     version != 0 ? 65512 : 0);
        return session;
    }

    // The session closes what it still holds; the raw end it was made on is then forgotten, so
    // that nothing closes the descriptor twice.
    static void DropLegacy(std::unique_ptr<KWSessionDeprecated>& session, CJySocket& end)
    {
        if (!session)
            return;
        if (session->iSocketMember.GetDescriptor() != -1)
            session->iSocketMember.Close();
        session.reset();
        end.Clear();
    }

    static kwsDatabuf Buffer(void* data, uint32_t length, uint32_t room = 0)
    {
        kwsDatabuf buffer{};
        buffer.ulBufferSize = room != 0 ? room : length;
        buffer.ulDataLength = length;
        buffer.pData = data;
        return buffer;
    }

    static uint32_t LastError(KWSessionDeprecated& session)
    {
        uint32_t code = 0;
        char* text = nullptr;
        session.getLastError(&code, &text);
        return code;
    }

    static std::string Hex(const std::string& bytes)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : bytes) {
            if (!out.empty())
                out += ' ';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    static int CountLines(CapturingDebugLog& log, const std::string& part)
    {
        int count = 0;
        for (const CapturedLine& line : log.Lines())
            count += line.text.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    // Counts the entries holding part anywhere in their text, continuation lines included.
    static int CountEntries(CapturingDebugLog& log, const std::string& part)
    {
        int count = 0;
        for (const std::string& line : log.RawLines())
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    std::unique_ptr<KWSessionDeprecated> la;
    std::unique_ptr<KWSessionDeprecated> lb;
};

}  // namespace kwtest
