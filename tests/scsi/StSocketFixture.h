#pragma once
// What the socket tests share: the transport log fixture, a folder of the test's own (settings,
// base directories, fixture files under a file-system root), the socket layer's process-wide
// choices forgotten before and after, and helpers to read and write small files.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StDebugFixture.h"
#include "common/TempFolder.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_disk.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace scsitest {

class StSocketFixture : public StDebugFixture {
protected:
    void SetUp() override
    {
        StDebugFixture::SetUp();
        Forget();
        SetString("Base", "dBASEHOME", m_dir.path());
        // Lines of level 0, the failures, are kept.
        SetLevel("0");
    }
    void TearDown() override
    {
        UXScsiSeam::setRootForTesting("");
        Forget();
        StDebugFixture::TearDown();
    }
    static void Forget()
    {
        SocketInfoBaseDir.clear();
        DriverLoadLockFilePath.clear();
        DiskDetectionLockFilePath.clear();
        st_socket::driver_loaded = false;
        ull_cur_pid = 0;
        ull_kwd_pid = 0;
        ModuleInfo.scsi_exception_occurrence = 0;
        ModuleInfo.all_threads_stopped = 0;
    }

    std::string Dir(const std::string& name)
    {
        const std::string path = m_dir / name;
        kwtest::MakeFolders(path);
        return path;
    }
    static void WriteText(const std::string& path, const std::string& text, bool executable = false)
    {
        std::ofstream(path) << text;
        if (executable)
            chmod(path.c_str(), 0755);
    }
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Logged(const std::string& text)
    {
        const std::vector<std::string> texts = TransportTexts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    kwtest::TempFolder m_dir;
};

}  // namespace scsitest
