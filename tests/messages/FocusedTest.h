#pragma once
// A fixture whose cases run with an instance focus (a registry root of the suite's own), so that
// the message system's logger, built on first use, writes to the process log where a
// CapturingDebugLog sees its lines.
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"

class FocusedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static kwtest::TempFolder folder;
        kwtest::UseOwnRegistry(folder.path());
        KWPI_Focus::setFocus("Instance001");
    }
};
