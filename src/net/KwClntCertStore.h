#pragma once
// Stand-in: the certificate cache's life cycle and its clearing; loading and refreshing it come
// with the certificate store.
#include <cstdint>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"
#include "net/KwClntCert.h"

// Creates the empty cache / destroys it with every authority (nothing when it was never made).
// Run by the layer's set-up and teardown.
void cccInitCache();
void cccFreeCache();

extern "C" {

// Empties the cache and forgets its change stamp, so that the next load reads everything again.
KW_EXPORT CJyError cccClearCertCache();

}

// Test-only: the number of cached authorities (-1 when there is no cache), and an authority
// put into it.
int cccCacheSizeForTest();
void cccCacheAddForTest(const CCC_CA& ca);
