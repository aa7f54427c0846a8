/*
 * Reads the -vm and -cn name options from a command line, cutting pairs at its end off by lowering
 * argc and reading other pairs in place; the first pair found of each kind wins.
 */
#include "config/VMArgsAdjust.h"

#include <cstring>

namespace {

const char* const kMissing = "**FatalError**";

bool Is(const char* argument, const char* option)
{
    return argument != nullptr && strcmp(argument, option) == 0;
}

}  // namespace

VMArgsAdjust::VMArgsAdjust(int& argc, char** argv, bool withClientName)
    : m_name(kMissing), m_clientName(kMissing), m_vmNameMissing(true), m_clientNameMissing(true)
{
    // At least three entries are needed before the last two are looked at as a pair.
    if (argc <= 2 || argv == nullptr)
        return;
    if (Is(argv[argc - 2], "-vm") && argv[argc - 1] != nullptr) {
        m_name = argv[argc - 1];
        m_vmNameMissing = false;
        argc -= 2;
        if (argc <= 2)
            return;
    }
    // Checked after a trailing -vm pair was cut, so "... -cn c -vm v" loses both pairs while "...
    // -vm v -cn c" loses only -cn.
    if (withClientName && Is(argv[argc - 2], "-cn") && argv[argc - 1] != nullptr) {
        m_clientName = argv[argc - 1];
        m_clientNameMissing = false;
        argc -= 2;
    }
    // Pairs read here stay in argv; i steps past each value read, and an entry followed by a null
    // is skipped.
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i + 1] == nullptr)
            continue;
        if (withClientName && m_clientNameMissing && Is(argv[i], "-cn")) {
            m_clientName = argv[++i];
            m_clientNameMissing = false;
        } else if (m_vmNameMissing && Is(argv[i], "-vm")) {
            m_name = argv[++i];
            m_vmNameMissing = false;
        }
    }
}
