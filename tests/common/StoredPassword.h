#pragma once
// The text an instance keeps for a password in its settings (as in "Session"/"pCntInfo"), made
// by the crypto library the test has loaded; the test fails when it cannot be made.
#include <string>

#include <gtest/gtest.h>

#include "crypto/KWPassword.h"

namespace kwtest {

// The stored text of clear, in the version the instance writes today (3).
inline std::string StoredPassword(const char* clear)
{
    KWPassword password;
    char out[2049];
    unsigned int length = 2048;
    EXPECT_TRUE(password.encrypt(clear, out, &length));
    return std::string(out, length);
}

}  // namespace kwtest
