#pragma once
// The folders one tree walk has entered, by device and inode, so that a walk that follows links
// enters every folder once and a link back into the tree cannot make it endless.
#include <sys/stat.h>

#include <set>
#include <utility>

#include "foundation/TempFsUTF.h"

class FXVisitedFolders {
public:
    // Records the folder; false when it was recorded before.
    bool FirstVisit(const struct stat& status)
    {
        return m_seen.insert(std::make_pair(status.st_dev, status.st_ino)).second;
    }
    // The same for a UTF-8 name, following links. A folder that cannot be examined counts as new:
    // the walk then meets the failure when it opens it.
    bool FirstVisit(const char* path)
    {
        struct stat status;
        if (TempFsUTF::stat_utf(path, &status) != 0)
            return true;
        return FirstVisit(status);
    }

private:
    std::set<std::pair<dev_t, ino_t>> m_seen;
};
