// The firewall configuration: a text file that the installer, the management server's push and
// administrators write into the configuration folder. The input is one such file; it is read as
// each of the three files is read, and the result written to the debug log as the client shows it.
// (Folding files together works on what the reader made, not on the bytes; each read allocates
// tables of 512 KiB, so every extra read halves the executions.)
#include <cstdint>
#include <fstream>
#include <string>

#include "OwnFolder.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kwfuzz::UseOwnRegistry();
    static const std::string path = kwfuzz::OwnFolder() / "FwConfig.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    kwfw_config* config = kwfw_read_config_file(path.c_str());
    if (config == nullptr)
        return 0;
    kwfw_log_mask = 0x7fffffff;
    kwfw_log_config(config);
    kwfw_log_mask = 0;
    kwfw_free_config(config);
    return 0;
}
