#include "config/KWPI_Runtime.h"

namespace {

const char* const kSection = "Runtime";

}  // namespace

KWPI_Runtime::KWPI_Runtime() {}

KWPI_Runtime::~KWPI_Runtime() {}

int KWPI_Runtime::setFocus(const char* name)
{
    return platformInfo.setFocus(name) ? 1 : 0;
}

bool KWPI_Runtime::setPortNumber(const char* name, int port)
{
    return platformInfo.setNumber(kSection, name, static_cast<unsigned long>(static_cast<uint32_t>(port)));
}

unsigned long KWPI_Runtime::getPortNumber(const char* name)
{
    unsigned long port = 0;
    if (!platformInfo.getNumber(kSection, name, &port))
        return 0;
    return port;
}

bool KWPI_Runtime::delPortNumber(const char* name)
{
    if (platformInfo.deleteField(kSection, name))
        return true;
    // A port never registered (no value, or no section at all yet) is as good as deleted.
    return platformInfo.lastError == -3 || platformInfo.lastError == -2;
}
