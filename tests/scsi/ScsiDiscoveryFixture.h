#pragma once
// A machine for device discovery: a fixture tree that stands for "/proc", "/sys" and "/dev" (the
// generic device table, class directories, nodes as plain files), fake generic and native nodes
// behind the system seam, an empty inventory, and scripts on PATH ("modprobe", "sg_map26") and
// in the installation's home directory that log their argument vectors to one file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "UXScsiFixture.h"
#include "base/KwNamedMutex.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "config/KWPlatformInfo.h"
#include "scsi/UXScsiSeam.h"

namespace scsitest {

class ScsiDiscoveryFixture : public UXScsiFixture {
protected:
    void SetUp() override
    {
        UXScsiFixture::SetUp();
        UXScsi::setInventoryForTesting({}, {});
        m_root = m_tree / "root";
        m_home = m_tree / "home";
        m_bin = m_tree / "bin";
        m_log = m_tree / "calls";
        for (const std::string& dir : {m_root + "/proc/scsi/sg", m_root + "/sys", m_root + "/dev", m_home, m_bin,
                                       m_tree / "tmp"})
            std::filesystem::create_directories(dir);
        Setting("Base", "dBASEHOME", m_home);
        Setting("Base", "dORVANTATEMPDIR", m_tree / "tmp");
        KwNamedSyncStaticStorage::resetForTest((m_tree / "tmp").c_str());
        UXScsiSeam::setRootForTesting(m_root);
        const char* path = getenv("PATH");
        m_oldPath = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
        Script(m_bin + "/modprobe", "");
        // No mapping tool unless a test provides one.
        Script(m_bin + "/sg_map26", "exit 1");
    }
    void TearDown() override
    {
        setenv("PATH", m_oldPath.c_str(), 1);
        UXScsiSeam::setRootForTesting("");
        KwNamedSyncStaticStorage::resetForTest();
        UXScsiFixture::TearDown();
    }

    static void Setting(const char* section, const char* name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name, value.c_str(), 0)) << name;
    }

    // Writes text to the file at path below the fixture root, making its directories.
    void Write(const std::string& path, const std::string& text)
    {
        const std::string file = m_root + path;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << text;
    }
    void Table(const std::string& text) { Write("/proc/scsi/sg/devices", text); }
    // A kernel class directory entry whose generic node is /dev/sg<generic>.
    void ClassEntry(const std::string& directory, const std::string& name, int generic)
    {
        Write(directory + "/" + name + "/device/generic/dev", "21:" + std::to_string(generic) + "\n");
    }
    void Link(const std::string& path, const std::string& target)
    {
        std::filesystem::create_directories(std::filesystem::path(m_root + path).parent_path());
        std::filesystem::create_symlink(target, m_root + path);
    }

    // The generic node /dev/sg<n> of a device answering inquiry with peripheral type, present in
    // the fixture /dev as a plain file (so no node needs making).
    kwtest::FakeScsiNode& Generic(int n, unsigned char type)
    {
        const std::string path = "/dev/sg" + std::to_string(n);
        Write(path, "");
        kwtest::FakeScsiNode& node = m_fake.add(path, static_cast<unsigned int>(n));
        node.peripheralType = type;
        return node;
    }
    // A native node in /dev: a block disk or a character tape with the given numbers, answering
    // the address requests with host, channel, id and LUN.
    kwtest::FakeScsiNode& Native(const std::string& name, bool block, unsigned int major, unsigned int minor,
                                 int host, int channel, int id, int lun)
    {
        Write("/dev/" + name, "");
        kwtest::FakeScsiNode& node = m_fake.add("/dev/" + name, minor);
        node.major = major;
        node.fileType = block ? S_IFBLK : S_IFCHR;
        node.host = host;
        node.channel = channel;
        node.id = id;
        node.lun = lun;
        return node;
    }

    // An executable script that appends its name and arguments to the call log, then runs body.
    void Script(const std::string& file, const std::string& body)
    {
        std::ofstream(file) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << m_log << "'\n" << body << "\n";
        chmod(file.c_str(), 0755);
    }
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // How many discoveries ran (each loads the generic driver first).
    int Discoveries() const
    {
        int count = 0;
        for (const std::string& line : Calls())
            count += line == "modprobe sg";
        return count;
    }

    kwtest::TempFolder m_tree;
    std::string m_root;
    std::string m_home;
    std::string m_bin;
    std::string m_log;
    std::string m_oldPath;
};

}  // namespace scsitest
