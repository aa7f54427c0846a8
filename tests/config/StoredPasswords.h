#pragma once
// Adds to a configuration test fixture what storing passwords needs: the crypto library in a
// working directory of the test's own, password keys forgotten before and after, and helpers
// that make and open stored-password texts.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/StoredPassword.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"

template <typename Fixture>
class StoredPasswords : public Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        work = this->dir.path() + "/work";
        cryptotest::placeLibrary(work);
        ASSERT_EQ(0, chdir(work.c_str()));
    }
    void TearDown() override
    {
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        Fixture::TearDown();
    }
    // The version-3 stored text of clear.
    static std::string v3(const char* clear) { return kwtest::StoredPassword(clear); }
    // The clear password of a stored text of any version.
    static std::string clearOf(const std::string& text)
    {
        KWPassword p;
        char out[512];
        unsigned int length = 511;
        EXPECT_TRUE(p.decrypt(text.c_str(), out, &length)) << text;
        return std::string(out, length);
    }

    kwtest::CurrentFolderGuard restoreFolder;
    std::string work;
};
