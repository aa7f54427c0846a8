#include "net/KwClntCertStore.h"

#include "base/KwRW.h"

namespace {

std::vector<CCC_CA>* cache = nullptr;
// Made on first use and never destroyed, so that the set-up at load and the teardown at unload
// find it whatever the order of the static objects.
KwRW& cacheLock()
{
    static KwRW* rw = new KwRW();
    return *rw;
}
// The store change stamp the last refresh saw; 0 forces the next refresh.
int32_t cache_time = 0;

}  // namespace

void cccInitCache()
{
    KwWriteLock guard(&cacheLock());
    if (cache == nullptr)
        cache = new std::vector<CCC_CA>();
}

void cccFreeCache()
{
    KwWriteLock guard(&cacheLock());
    delete cache;
    cache = nullptr;
}

CJyError cccClearCertCache()
{
    KwWriteLock guard(&cacheLock());
    cache_time = 0;
    if (cache != nullptr)
        cache->clear();
    return CJyError::Success();
}

int cccCacheSizeForTest()
{
    KwWriteLock guard(&cacheLock());
    return cache != nullptr ? static_cast<int>(cache->size()) : -1;
}

void cccCacheAddForTest(const CCC_CA& ca)
{
    KwWriteLock guard(&cacheLock());
    if (cache != nullptr)
        cache->push_back(ca);
}
