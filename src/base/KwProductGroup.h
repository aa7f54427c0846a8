#pragma once
#include <sys/types.h>

// The id of the named group in the group database. False for a null or empty name and when no
// such group exists.
bool KwGroupIdByName(const char* name, gid_t* group);

// The group id of the product group (the instance configuration's group name). False when the
// name is empty or no such group exists.
bool KwProductGroupId(gid_t* group);
