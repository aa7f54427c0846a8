#pragma once
// A legacy session test's world: the session test's registry focused on Instance001 and its
// clock, with the legacy class's process-wide values back at their load-time state, and a cipher
// double that counts its live objects; or the same legacy state around the attach tests' world of
// daemon and service peers on loopback.
#include <gtest/gtest.h>

#include <string>

#include "crypto/KwcBlockCipher.h"
#include "events/EvEvent.h"
#include "session/ServiceFixture.h"
#include "session/SessionFixture.h"
#include "session/legacy/KWSessionDeprecated.h"

namespace kwtest {

class CountingCipher : public KwcBlockCipher {
public:
    CountingCipher() : KwcBlockCipher(Kwc::CIPHER_AES) { ++Live(); }
    ~CountingCipher() override { --Live(); }
    void setKey(const void*, int) override {}
    void encBlock(const void*, void*) override {}
    void decBlock(const void*, void*) override {}
    static int& Live()
    {
        static int live = 0;
        return live;
    }
};

class LegacyFixture : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
        CountingCipher::Live() = 0;
    }
    void TearDown() override
    {
        EvEvent::resetForTesting();
        KWSessionDeprecatedTestAccess::resetProcessState();
        SessionFixture::TearDown();
    }
};

// Legacy sessions attaching to the peers of the attach tests' world (servicetest::ServiceTest).
class LegacyServiceTest : public servicetest::ServiceTest {
protected:
    void SetUp() override
    {
        servicetest::ServiceTest::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
    }
    void TearDown() override
    {
        KWSessionDeprecatedTestAccess::resetProcessState();
        EvEvent::resetForTesting();
        servicetest::ServiceTest::TearDown();
    }

    // The session's last error code; its text too when text is given (empty when it has none).
    static uint32_t LastError(KWSessionDeprecated& session, std::string* text = nullptr)
    {
        uint32_t code = 0;
        char* message = nullptr;
        session.getLastError(&code, &message);
        if (text != nullptr)
            *text = message != nullptr ? message : "";
        return code;
    }
};

}  // namespace kwtest
