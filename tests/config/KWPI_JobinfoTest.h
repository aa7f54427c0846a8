#pragma once
// A fixture for the job status records: an instance of the test's own registry, a records object
// on it, and helpers that write and read an application's values file directly.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ConfigTest.h"
#include "config/KWPI_Jobinfo.h"

class JobinfoTest : public InstanceTest {
protected:
    using Values = std::map<std::string, std::string>;

    void SetUp() override
    {
        InstanceTest::SetUp();
        jobs = std::make_unique<KWPI_Jobinfo>(0, 0);
    }
    void TearDown() override
    {
        jobs.reset();
        InstanceTest::TearDown();
    }

    static std::string appKey(const std::string& id) { return "Orvanta/Instance001/Jobinfo/" + id; }
    // The values exactly as the application's values file holds them ("name value" lines), without
    // the store's filler; empty when there is no file.
    Values raw(const std::string& id) const
    {
        Values values;
        std::ifstream file(root + "/" + appKey(id) + "/.properties");
        std::string line;
        while (std::getline(file, line)) {
            std::string::size_type blank = line.find(' ');
            std::string name = line.substr(0, blank);
            if (name != ".kw.filler")
                values[name] = blank == std::string::npos ? "" : line.substr(blank + 1);
        }
        return values;
    }
    Values raw(int id) const { return raw(std::to_string(id)); }
    bool appKeyExists(const std::string& id) const { return keyExists(appKey(id)); }
    void putValue(int id, const char* name, const std::string& value) { put(appKey(std::to_string(id)), name, value); }
    void expectError(int code, const std::string& text) const
    {
        EXPECT_EQ(jobs->lastErrorCode, code);
        EXPECT_EQ(jobs->lastErrorText, text);
    }
    // What the values file changed between two readings: the values that differ or are new.
    static Values changed(const Values& before, const Values& after)
    {
        Values diff;
        for (const auto& value : after) {
            auto old = before.find(value.first);
            if (old == before.end() || old->second != value.second)
                diff.insert(value);
        }
        return diff;
    }

    std::unique_ptr<KWPI_Jobinfo> jobs;
};
