#pragma once
// A legacy session test's world: the session test's registry focused on Instance001 and its
// clock, with the legacy class's process-wide values back at their load-time state, and a cipher
// double that counts its live objects.
#include <gtest/gtest.h>

#include "crypto/KwcBlockCipher.h"
#include "events/EvEvent.h"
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

}  // namespace kwtest
