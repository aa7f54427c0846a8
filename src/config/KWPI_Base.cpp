#include "config/KWPI_Base.h"

#include "base/KwRegKey.h"
#include "config/KWPI_Focus.h"
#include "foundation/KwException.h"

KWPI_Base::KWPI_Base() : haveTempDirectory(false) {}

KWPI_Base::~KWPI_Base() {}

char* KWPI_Base::getOrvantaTempDirectory()
{
    if (haveTempDirectory)
        return &tempDirectory[0];
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return nullptr;
    try {
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + focus + "/Base").c_str(), false);
        const char* value = key.getValue("dORVANTATEMPDIR");
        if (value == nullptr)
            return nullptr;
        tempDirectory = value;
    } catch (const KwException&) {
        return nullptr;
    }
    haveTempDirectory = true;
    return &tempDirectory[0];
}
