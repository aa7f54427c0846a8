#pragma once
#include "foundation/KwExport.h"
// Stand-in: the store pass phrases and the layer's instance settings come with their own change.
void cccLoadInstanceRegistry();
extern "C" {
KW_EXPORT const char* ccc_get_spp1();
KW_EXPORT const char* ccc_get_spp2();
}
