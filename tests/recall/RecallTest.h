#pragma once
// A fixture for the recaller: a fresh Notes stand-in with one database and one open note, the
// registry store in a folder of the test's own, and the host's log callback captured as
// (function, level, text) lines.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "notes_test.h"
#include "recall/lnNoteXMLRecallerActual.h"

struct RecallLogLine {
    std::string function;
    unsigned long level;
    std::string text;
    bool operator==(const RecallLogLine& other) const
    {
        return function == other.function && level == other.level && text == other.text;
    }
};

inline void PrintTo(const RecallLogLine& line, std::ostream* out)
{
    *out << "(" << line.function << ", " << line.level << ", \"" << line.text << "\")";
}

// What the host's callback received, in order.
inline std::vector<RecallLogLine>& RecallLog()
{
    static std::vector<RecallLogLine> lines;
    return lines;
}

inline void CaptureRecallLog(const char* function, unsigned long level, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    RecallLog().push_back(RecallLogLine{function != nullptr ? function : "<null>", level, text});
}

class RecallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notes_test_reset();
        RecallLog().clear();
        kwtest::UseOwnRegistry(folder.path() + "/registry");
        database = notes_test_create_database("R1");
        ORIGINATORID originator{};
        originator.File.Innards[0] = 0x11;
        originator.File.Innards[1] = 0x22;
        originator.Note.Innards[0] = 0x33;
        originator.Note.Innards[1] = 0x44;
        note = notes_test_create_note(database, &originator);
        ASSERT_NE(note, 0u);
    }
    void TearDown() override
    {
        notes_test_reset();
        KWPI_Focus::resetForTest();
        lnNoteXMLRecallerActual::SetLimitReaderForTest(nullptr);
        lnNoteXMLRecallerActual::SetFileReaderForTest(nullptr);
        lnNoteXMLRecallerActual::SetFileSeekerForTest(nullptr);
    }

    // Sets the recaller up for the note; the descriptor limit was applied before.
    void Initialize()
    {
        ASSERT_TRUE(recaller.Initialize(database, note, 42, CaptureRecallLog, "Instance001", "value6", nullptr));
        RecallLog().clear();
    }
    // Whether the callback received exactly this line.
    static bool Logged(const char* function, unsigned long level, const std::string& text)
    {
        for (const RecallLogLine& line : RecallLog()) {
            if (line == RecallLogLine{function, level, text})
                return true;
        }
        return false;
    }
    // The text of line index of the note's Body (saved 1: the saved document's), "<none>".
    std::string BodyLine(int index, int saved = 0)
    {
        char text[512];
        return notes_test_body_line(note, saved, index, text, sizeof(text)) < 0 ? "<none>" : text;
    }

    kwtest::TempFolder folder;
    // A world made in the folder makes its working folder the current one; back out before the
    // folder goes.
    kwtest::CurrentFolderGuard restoreFolder;
    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
    lnNoteXMLRecallerActual recaller;
};
