// The box of asterisks at the top of every log file the engine creates.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/FXString.h"
#include "log/CJyLogger.h"

namespace {

// Lines are never narrower than this inside the frame.
const size_t kMinimumInnerWidth = 70;
// "<label padded to 11>: " in front of every value.
const size_t kLabelWidth = 13;

// "* <label>: <value><blanks> *\n", the entry filling the inner width.
std::string BoxLine(const char* label, const std::string& value, size_t innerWidth)
{
    // The label is left-aligned in 11 columns and followed by ": ", which gives kLabelWidth its
    // 13; an entry longer than innerWidth gets no padding, so its closing " *" lands past the
    // frame's edge.
    std::string entry = FXString::Format("%-11s: %s", label, value.c_str());
    std::string line = "* " + entry;
    if (entry.size() < innerWidth)
        line.append(innerWidth - entry.size(), ' ');
    line += " *\n";
    return line;
}

}  // namespace

int CJyLogger::PrintLogHeader(int& fd)
{
    std::string hostName, physicalHostName, clientName, nsHostName, nsClientName, os, ipAddrs, version, instance,
        productType;
    unsigned long addressWidth;
    {
        // Only the copying of the host and build values happens under s_headerMutex; the sizing,
        // formatting and writing below use the local copies.
        std::lock_guard<std::mutex> guard(s_headerMutex);
        hostName = m_HostName();
        physicalHostName = m_PhysicalHostName();
        clientName = m_ClientName();
        nsHostName = m_NSHostName();
        nsClientName = m_NSClientName();
        os = m_OS();
        ipAddrs = m_IPAddrs();
        version = m_Version();
        instance = m_Instance();
        productType = m_ProductType();
        addressWidth = m_AddressWidth;
    }

    // Each term is the length of one box value: +1 is the ':' between the two NS names, +7 is the
    // ':', " (", ") (" and ")" of the Machine line, and the time-zone term covers the fixed text
    // of the Date line.
    size_t widest = std::max({version.size(), ipAddrs.size(), os.size(), productType.size(),
                              nsClientName.size() + nsHostName.size() + 1,
                              hostName.size() + clientName.size() + physicalHostName.size() + instance.size() + 7,
                              m_AppName.size(), strlen(m_TimeZoneName) + 25});
    // Example: a widest value of 80 gives 93 inner columns; a widest value of 40 gives 53, which
    // is raised to the 70 minimum.
    size_t innerWidth = std::max(kLabelWidth + widest, kMinimumInnerWidth);

    // Offsets are seconds west of UTC; the box shows them as hours and minutes east.
    long offset = m_TimeZoneOffset;
    // Division truncates toward zero, so both parts carry the offset's sign: -19800 gives -5 and
    // -30, printed as GMT+05:30, while 18000 gives 5 and 0, printed as GMT-05:00.
    long hours = offset / 3600;
    long minutes = (offset / 60) % 60;
    const char* sign = "+";
    if (offset < 0) {
        hours = -hours;
        minutes = -minutes;
    } else if (offset > 0) {
        sign = "-";
    }
    char today[21];
    // Only the first ten characters of the TimeToStr result reach the Date line, through %.10s.
    TimeToStr(CJyLoggerSeam::now(), today);

    std::string frame(innerWidth + 4, '*');
    frame += '\n';
    // The Processor and Product rows become empty strings when there is no address width or
    // product type, and the loop skips them.
    std::string lines[] = {
        frame,
        BoxLine("Machine",
                FXString::Format("%s:%s (%s) (%s)", clientName.c_str(), hostName.c_str(), physicalHostName.c_str(),
                                 instance.c_str()),
                innerWidth),
        BoxLine("IP Addrs", ipAddrs, innerWidth),
        BoxLine("Module", m_AppName, innerWidth),
        BoxLine("Varizuzod", FXString::Format("%s:%s", nsClientName.c_str(), nsHostName.c_str()), innerWidth),
        BoxLine("Version", version, innerWidth),
        BoxLine("Date", FXString::Format("%.10s (%s GMT%s%02ld:%02ld)", today, m_TimeZoneName, sign, hours, minutes),
                innerWidth),
        BoxLine("OS Type", os, innerWidth),
        addressWidth != 0 ? BoxLine("Processor", FXString::Format("%lu bit", addressWidth), innerWidth)
                          : std::string(),
        !productType.empty() ? BoxLine("Product", productType, innerWidth) : std::string(),
        frame,
        "\n",
    };
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        // Writing stops at the first failed line and leaves the earlier rows in the file; errno is
        // returned, or EIO when errno is zero.
        if (!WriteFile(fd, line.data(), static_cast<int>(line.size()), nullptr, nullptr))
            return errno != 0 ? errno : EIO;
    }
    return 0;
}
