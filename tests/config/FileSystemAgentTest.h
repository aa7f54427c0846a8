#pragma once
// The fixture of the file-system agent accessor's tests: the process focused on Instance001 of
// the test's own registry, a lock directory of its own for the named locks, a machine with the
// client role and the physical machine name "host1".
#include <sys/stat.h>

#include <string>

#include "base/KwNamedSyncStaticStorage.h"
#include "config/ConfigTest.h"
#include "config/KWPI_FileSystemAgent.h"

class FileSystemAgentTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        const std::string temp = dir.path() + "/temp";
        const std::string fallback = dir.path() + "/tmp";
        mkdir(temp.c_str(), 0755);
        mkdir(fallback.c_str(), 0755);
        put(kInstance + "/Base", "dORVANTATEMPDIR", temp);
        put(kInstance + "/Base", "nPLATTYPE", "4");
        put(kInstance, "sPhysicalNodeName", "host1");
        KwNamedSyncStaticStorage::resetForTest(fallback.c_str());
        KWPI_Focus::setFocus("Instance001");
    }
    void TearDown() override
    {
        ConfigTest::TearDown();
        KwNamedSyncStaticStorage::resetForTest();
    }

    const std::string kInstance = "Orvanta/Instance001";
    const std::string kSection = kInstance + "/FileSystemAgent";
    const std::string kStowhand = kInstance + "/Stowhand";
};
