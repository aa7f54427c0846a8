#pragma once
// What the transport log tests share: the debug log fixture (own registry focused on
// Instance001, lines captured by module name), a log folder of the test's own as the instance's
// log directory, and the transport's process-wide log forgotten before and after.
#include <cstdio>
#include <string>
#include <vector>

#include "log/EvDebugFixture.h"
#include "scsi/st_debug.h"

namespace scsitest {

class StDebugFixture : public evtest::EvDebugFixture {
protected:
    static constexpr const char* kModule = "SCSITransport";

    void SetUp() override
    {
        // A death test's child runs our code after the fork, and a program run whole has threads
        // its earlier cases left (one held the log capture's lock in a child that hung): the
        // dying statement runs in a fresh exec of the program instead.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        st_debug::ResetForTesting();
        evtest::EvDebugFixture::SetUp();
        SetString("EventManager", "dEVLOGDIR", m_logs.path());
    }
    void TearDown() override
    {
        st_debug::ResetForTesting();
        evtest::EvDebugFixture::TearDown();
    }

    static void SetLevel(const std::string& text) { SetString("Stowhand", "nSCSITransportDebugLevel", text); }

    // The message parts of the transport log's lines.
    std::vector<std::string> TransportTexts() { return Texts(kModule); }
};

// For death tests: once StopOnAbort has run, the transport log's lines go to standard error as
// well, those captured so far at once and later ones as they are written, so that a child that
// stops has written them for the death test to match. StopOnAbort belongs inside the death
// statement, where only the child runs it. No signal handler is involved: one that writes the
// lines when the child aborts would allocate inside a signal handler.
template <class Fixture>
class LinesOnAbort : public Fixture {
protected:
    void StopOnAbort() { this->EchoToStandardError(Fixture::kModule); }
};

}  // namespace scsitest
