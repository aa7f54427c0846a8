#pragma once
// The read cache a socket owns. Stand-in: the disk and socket caches derive from it.
class st_readcache {
public:
    virtual ~st_readcache() {}
};
