#pragma once
// Locales for tests of the locale conversions. The converters learn the locale's code set once
// per process, so switching the locale also resets what they learnt.
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "foundation/KwUCS.h"
#include "common/TempFolder.h"

namespace kwtest {

// The name of an ISO-8859-1 locale made with localedef into a temporary folder of this process
// (LOCPATH points there); empty when it cannot be made. The folder is removed at exit.
inline const std::string& Latin1LocaleName()
{
    struct Latin1Locale {
        std::string folder;
        std::string name;
        Latin1Locale()
        {
            char pattern[] = "/tmp/kwlocaleXXXXXX";
            if (mkdtemp(pattern) == nullptr)
                return;
            folder = pattern;
            const std::string command =
                "localedef -c -i POSIX -f ISO-8859-1 '" + folder + "/kwlatin1' >/dev/null 2>&1";
            // localedef reports warnings about the sparse POSIX source with status 1 and still
            // writes the locale; whether setlocale accepts it decides.
            if (system(command.c_str()) == -1)
                return;
            setenv("LOCPATH", folder.c_str(), 1);
            const std::string previous = setlocale(LC_CTYPE, nullptr);
            if (setlocale(LC_CTYPE, "kwlatin1") != nullptr)
                name = "kwlatin1";
            setlocale(LC_CTYPE, previous.c_str());
        }
        ~Latin1Locale()
        {
            if (!folder.empty())
                RemoveTree(folder);
        }
    };
    static Latin1Locale s_locale;
    return s_locale.name;
}

// Makes LC_CTYPE the named locale for the life of the object and lets both converter classes
// probe it afresh; restores the previous locale afterwards.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name) : m_previous(setlocale(LC_CTYPE, nullptr))
    {
        m_ok = setlocale(LC_CTYPE, name.c_str()) != nullptr;
        Reset();
    }
    ~ScopedLocale()
    {
        setlocale(LC_CTYPE, m_previous.c_str());
        Reset();
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool ok() const { return m_ok; }

private:
    static void Reset()
    {
        KwUCS::ResetForTesting();
        TempKwUCS::ResetForTesting();
    }

    std::string m_previous;
    bool m_ok = false;
};

}  // namespace kwtest
