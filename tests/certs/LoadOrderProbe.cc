// A program made of the whole library with its objects linked in the reverse of the product's
// order: every area's load-time set-up (the TLS library's, which reads the instance settings,
// first among them) then runs before the statics of the areas below it are built. It reports the
// instance focus and the registry root that the set-up saw and exits 0; a set-up that reads a
// static before it exists ends it at start instead.
#include <cstdio>

#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"

int main()
{
    KwRegKey key(true);
    printf("focus=%s\nroot=%s\n", KWPI_Focus::getFocus(), key.getRegBase().c_str());
    return 0;
}
