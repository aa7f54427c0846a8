#pragma once
// Helpers of the certificate-layer tests: the text of an error value's oldest item, a registry
// of the test's own with a focused instance, and (from the base tests) a forked child for
// checks that change the process-wide set-up.
#include <string>

#include <gtest/gtest.h>

#include "base/ForkChild.h"
#include "base/KwRegKey.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "foundation/CJyError.h"

namespace certtest {

// The description of the error's oldest item: what follows "/Int.<n>.0x<n>-".
inline std::string RootText(const CJyError& error)
{
    if (error.Chain() == nullptr || error.Chain()->items.empty())
        return "<no items>";
    std::string text = error.Chain()->items.back()->AsString();
    std::string::size_type at = text.find("/Int.");
    if (at == std::string::npos)
        return text;
    std::string::size_type dash = text.find('-', at);
    return dash == std::string::npos ? std::string() : text.substr(dash + 1);
}

// A registry root of the test's own with the instance "Instance001" in focus, whose temporary
// directory (the named mutexes' lock directory) is a folder of the test.
class FocusedRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kwtest::UseOwnRegistry(folder / "reg");
        setValue("Base", "dORVANTATEMPDIR", (folder.path()).c_str());
        KWPI_Focus::setFocus("Instance001");
    }
    void TearDown() override { KWPI_Focus::resetForTest(); }

    static void setValue(const std::string& section, const char* name, const char* value)
    {
        KwRegKey key(true);
        key.open(("Orvanta/Instance001/" + section).c_str(), false);
        key.setValue(name, value);
    }
    static void deleteValue(const std::string& section, const char* name)
    {
        KwRegKey key(true);
        if (key.open(("Orvanta/Instance001/" + section).c_str(), false) == 0)
            key.delValue(name);
    }

    kwtest::TempFolder folder;
};

}  // namespace certtest
