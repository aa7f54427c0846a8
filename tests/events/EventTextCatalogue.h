#pragma once
// Test messages for the event text formatter: a language pack of the test's own gives some
// messages of catalogue 2 other texts in locale 1, among them texts that embed other messages
// ("%a"). The registry, the pack folder and the loaded pack are the fixture's own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "events/ArgumentInfo.h"
#include "events/LangPack.h"
#include "events/LangPackFolderTest.h"
#include "events/LangPackWriter.h"

namespace kwtest {

// The locale that holds the test texts.
constexpr unsigned long kTestLocale = 1;
// 'A ^1%a B ^2%s' in the test locale; two arguments in the catalogue.
constexpr unsigned long kOuterId = 0x02000009;
// 'x ^1%s y ^2%d' in the test locale.
constexpr unsigned long kNestedId = 0x02000004;
// 'N ^1%a' in the test locale: embeds one message.
constexpr unsigned long kWrapperId = 0x02000005;
// '^1%s' in the test locale: its text can come out empty.
constexpr unsigned long kBareId = 0x02000007;
// '^2%s ^1%a' in the test locale: the embedded message comes last.
constexpr unsigned long kBackwardsId = 0x02000006;
// "Unknown Event [^1%lu]."
constexpr unsigned long kUnknownId = 0x02000008;

class EventTextCatalogue : public LangPackFolderTest {
protected:
    void SetUp() override
    {
        LangPackFolderTest::SetUp();
        LangPackWriter writer;
        LangPackCatalogue& gs = writer.catalogues[2];
        gs.keys = {"GS_SC_SRVSYSERR", "GS_SC_SRVSTART", "GS_SC_SRVSTOP", "GS_SC_SRVSHUTDOWN_FAILURE",
                   "GS_SC_SRVSTARTUP_FAILURE"};
        gs.plain[static_cast<int16_t>(kTestLocale)] = {{"GS_SC_SRVSYSERR", "A ^1%a B ^2%s"},
                                                       {"GS_SC_SRVSTART", "x ^1%s y ^2%d"},
                                                       {"GS_SC_SRVSTOP", "N ^1%a"},
                                                       {"GS_SC_SRVSHUTDOWN_FAILURE", "^1%s"},
                                                       {"GS_SC_SRVSTARTUP_FAILURE", "^2%s ^1%a"}};
        writer.Write(folder / "kwTabLangPack_client.langpack");
    }
};

// Appends a text argument.
inline void PushText(ArgumentInfo& list, const char* text)
{
    list.AddArgument(text, 11);
}

// Appends a 32-bit integer argument (kind 5).
inline void PushInt(ArgumentInfo& list, int32_t value)
{
    list.AddArgument(&value, 5);
}

// The arguments of a list as sArgInfo shows them, joined by '|'.
inline std::string Show(ArgumentInfo* list)
{
    std::string shown;
    for (ArgumentInfo* node = list; node != nullptr && node->length != 0; node = node->Next()) {
        char scratch[32];
        shown += (shown.empty() ? "" : "|") + std::string(sArgInfo(node, scratch));
    }
    return shown;
}

}  // namespace kwtest
