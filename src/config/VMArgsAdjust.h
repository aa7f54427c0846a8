#pragma once
// Takes the instance ("-vm <name>") and client ("-cn <name>") options out of a command line.
//
// Pairs at the end of the command line ("... -cn <client> -vm <instance>", or either alone) are
// cut off by lowering the caller's argument count; pairs elsewhere are read but stay in the
// command line. The argument vector itself is never changed. Names not found read
// "**FatalError**".
#include <string>

class VMArgsAdjust {
public:
    // withClientName false leaves "-cn" alone.
    VMArgsAdjust(int& argc, char** argv, bool withClientName);

    const char* getName() const { return m_name.c_str(); }
    const char* getClientName() const { return m_clientName.c_str(); }
    bool vmNameMissing() const { return m_vmNameMissing; }
    bool clientNameMissing() const { return m_clientNameMissing; }

private:
    std::string m_name;
    std::string m_clientName;
    bool m_vmNameMissing;
    bool m_clientNameMissing;
};
