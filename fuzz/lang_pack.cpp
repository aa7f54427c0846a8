// The language pack: a file that installers and other processes write beside the library. The
// input is the whole pack file; it is loaded and checked as the first localized lookup does, and
// then looked up through the catalogues and locales the lookups use.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "OwnFolder.h"
#include "events/EvGetLocText.h"
#include "events/LangPack.h"

namespace {

const std::string& Folder()
{
    // Removed at exit with the rest of the target's folder.
    static const std::string folder = [] {
        if (kwfuzz::OwnFolder().path().empty())
            abort();
        return kwfuzz::OwnFolder() / "";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    resetLangPackForTest();
    setlangPackPath(Folder().c_str());
    std::ofstream(getLangPackFileName(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (getLangPackPtr() == nullptr)
        return 0;
    // Message ids of the general catalogue and of one the pack may lack; every locale a lookup
    // can ask for, fallbacks included.
    for (unsigned long id : {0x02000001UL, 0x02000002UL, 0x02000004UL, 0x02000009UL, 0x09000001UL, 0x7F000001UL})
        for (unsigned long locale : {0UL, 1UL, 2UL, 3UL, 6UL, 8UL, 15UL}) {
            char buf[256];
            EvGetTextRawNULL(id, locale);
            EvGetLocTextFormat(id, buf, sizeof buf, locale);
        }
    return 0;
}
