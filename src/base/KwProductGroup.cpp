/*
 * Resolves group names through the reentrant group-database lookup; the product group's name comes
 * from the instance focus.
 */
#include "base/KwProductGroup.h"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "base/KWPI_Focus.h"

bool KwGroupIdByName(const char* name, gid_t* group)
{
    if (name == nullptr || *name == '\0')
        return false;
    // Doubles from 4,096 bytes while the lookup reports ERANGE, stopping at 16 MiB; a lookup still
    // short of room then returns false.
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    int rc;
    // Groups with many members need more room than the first guess.
    while ((rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1U << 24))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr)
        return false;
    *group = found->gr_gid;
    return true;
}

bool KwProductGroupId(gid_t* group)
{
    return KwGroupIdByName(KWPI_Focus::getOrvantaGroup(), group);
}
