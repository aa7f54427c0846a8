#pragma once
// What the transport log tests share: the debug log fixture (own registry focused on
// Instance001, lines captured by module name), a log folder of the test's own as the instance's
// log directory, and the transport's process-wide log forgotten before and after.
#include <unistd.h>

#include <csignal>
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

// For death tests: once StopOnAbort has run, a child that aborts writes the transport log's lines
// to standard error as it stops, for the death test to match. StopOnAbort belongs inside the
// death statement, where only the child runs it; the test puts the default action back in any
// case, so that no later test of the program aborts into a fixture that is gone.
template <class Fixture>
class LinesOnAbort : public Fixture {
protected:
    void TearDown() override
    {
        signal(SIGABRT, SIG_DFL);
        s_fixture = nullptr;
        Fixture::TearDown();
    }

    static void DumpLines(int)
    {
        for (const std::string& text : s_fixture->TransportTexts())
            fprintf(stderr, "%s\n", text.c_str());
        _exit(3);
    }
    void StopOnAbort()
    {
        s_fixture = this;
        signal(SIGABRT, DumpLines);
    }
    static inline LinesOnAbort* s_fixture = nullptr;
};

}  // namespace scsitest
