#include "net/KwClntCertSPP.h"

void cccLoadInstanceRegistry() {}
const char* ccc_get_spp1()
{
    return "";
}
const char* ccc_get_spp2()
{
    return "";
}
