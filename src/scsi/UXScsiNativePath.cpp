#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "foundation/KwException.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"

namespace {

// The major number of the SCSI generic driver's nodes.
const unsigned int kGenericMajor = 21;

}  // namespace

bool UXScsiTarget::isNativePath(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    struct stat status;
    if (UXScsiSeam::current().stat(path, &status) != 0)
        return false;
    return major(status.st_rdev) != kGenericMajor;
}

// stand-in: native paths are not yet mapped to their generic nodes, so every such open is refused.
void UXScsi::openByNativePath(UXScsiTarget& target, int timeout)
{
    (void)timeout;
    KW_THROW("UXScsi::openByNativePath", "Failed to find pass-through node for " + target.getNativePath());
}
