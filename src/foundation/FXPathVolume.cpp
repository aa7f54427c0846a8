// The path functions that look at the file system itself: link resolution and volume names.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <vector>

#include "foundation/CJyUTFOSAPI.h"
#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFolder.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/KwMntTab.h"

namespace {

// Error number passed to FXErrorUtil::ErrorWin32 when the input path is not absolute or no mount
// entry is found.
const unsigned kBadArguments = 160;
// A cycle of relative links would otherwise be resolved for ever.
const int kMaxLinkLevels = 40;
// Id returned with success by KWGetVolumeUniqueId when the path does not exist or its device
// number is 0.
const char kUnknownDevice[] = "{kelvora-device-unknown}";

// path with the ".." components of a relative link target folded: each takes the component
// before it along (a ".." with none before it goes alone), and the rest is joined again.
std::string FoldDotDot(const std::string& path)
{
    FX_LOG(3, "will remove .. in path '%s'", path.c_str());
    std::vector<std::string> elements;
    // For "/a/b/../c", Split gives "", "a", "b", "..", "c". The loop keeps "", "a", "c", which
    // Append then joins again.
    FXString::Split(path, "/", elements, 0);
    std::vector<std::string> kept;
    for (const std::string& element : elements) {
        if (element != "..") {
            kept.push_back(element);
            continue;
        }
        FX_LOG(3, "found '..' at position");
        if (!kept.empty())
            kept.pop_back();
    }
    std::string folded;
    for (const std::string& element : kept)
        FXPath::Append(folded, element, 0);
    FX_LOG(3, "result path '%s'", folded.c_str());
    return folded;
}

// Resolves path one component at a time from the root. real holds the resolved prefix, and each
// component is appended and tested with lstat, so the link itself is seen rather than its target.
// level counts the nested calls made for relative link targets and starts at 0 from MakeRealPath.
// On error, real holds the prefix reached so far.
CJyError MakeRealPathAtLevel(const std::string& path, std::string& real, int level)
{
    if (level > kMaxLinkLevels)
        return FXErrorUtil::ErrorErrNo(FXLOC, ELOOP, "More than %d levels of relative links in '%s'", kMaxLinkLevels,
                                       path.c_str());
    std::vector<std::string> elements;
    FXString::Split(path, "/", elements, 0);
    real = "/";
    // Starts at item 1 because Split of an absolute path yields an empty item before the leading
    // '/'. A component that does not exist makes lstat fail, and with it the whole call.
    for (size_t i = 1; i < elements.size(); ++i) {
        std::string candidate = real;
        FXPath::Append(candidate, elements[i], 0);
        struct stat status;
        CJyError error = CJyUTFOSAPI::lstat(candidate.c_str(), &status);
        if (error.IsError())
            return error.Push(FXLOC, "Failed to stat source path '%s'", candidate.c_str());
        if (!S_ISLNK(status.st_mode)) {
            FX_LOG(3, "path '%s' not a link", candidate.c_str());
            real = candidate;
            continue;
        }
        FX_LOG(3, "path '%s' is a link", candidate.c_str());
        std::string target;
        error = FXPath::ReadLink(candidate, target);
        if (error.IsError())
            return error.Push(FXLOC);
        FX_LOG(3, "path '%s' is a link to %s", candidate.c_str(), target.c_str());
        // An absolute target replaces the whole resolved prefix; the following components are then
        // appended to it.
        if (!target.empty() && target[0] == '/') {
            FX_LOG(3, "changing to '%s'", target.c_str());
            real = target;
            continue;
        }
        // A relative target is taken from the folder that holds the link. With real "/a" and a
        // link to "../b", joined is "/a/../b". It is folded and then resolved again one level
        // deeper, because the target may itself pass through links.
        std::string joined = real;
        FXPath::Append(joined, target, 0);
        std::string resolved;
        error = MakeRealPathAtLevel(FoldDotDot(joined), resolved, level + 1);
        if (error.IsError())
            return error.Push(FXLOC);
        FX_LOG(3, "result path '%s'", resolved.c_str());
        real = resolved;
    }
    return CJyError::Success();
}

// Major and minor numbers of a 64-bit device number, as the C library splits it.
uint32_t DeviceMajor(uint64_t device)
{
    // Takes the major number from bits 8-19 and 44-63 of the device. For 0x803 that is (0x803 >>
    // 8) & 0xFFF = 8.
    return static_cast<uint32_t>(((device >> 8) & 0xFFF) | ((device >> 32) & 0xFFFFF000));
}

uint32_t DeviceMinor(uint64_t device)
{
    // Takes the minor number from bits 0-7 and 20-43 of the device. For 0x803 that is 0x03 = 3.
    return static_cast<uint32_t>((device & 0xFF) | ((device >> 12) & 0xFFFFFF00));
}

// Keeps the low 32 bits and widens them for the %lX log format, so 0x100000803 logs as 803.
unsigned long Low32(uint64_t value)
{
    return static_cast<unsigned long>(static_cast<uint32_t>(value));
}

}  // namespace

namespace FXPath {

// Resolves every link in path starting at nesting level 0, and pushes this location onto any
// error.
CJyError MakeRealPath(const std::string& path, std::string& real)
{
    CJyError error = MakeRealPathAtLevel(path, real, 0);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError KWGetVolumeUniqueId(const std::string& path, std::string& id)
{
    // Empty and relative paths come back unchanged as their own id.
    if (path.empty() || path[0] != '/') {
        id = path;
        return CJyError::Success();
    }
    std::string copy = path;
    // One trailing '/' is dropped before lstat, so "/mnt/" is looked up as "/mnt". "/" becomes
    // empty here and is restored just below.
    if (!copy.empty() && copy.back() == '/')
        copy.pop_back();
    if (copy.empty())
        copy = "/";
    struct stat status;
    CJyError error = CJyUTFOSAPI::lstat(copy.c_str(), &status);
    if (error.IsError()) {
        // A path that does not exist is not an error here; it gets kUnknownDevice.
        if (FXErrorUtil::IsErrNo(error, ENOENT)) {
            id = kUnknownDevice;
            return CJyError::Success();
        }
        const std::string text = error.AsString();
        return error.Push(FXLOC, "Could not stat(..) file '%s'. %s", copy.c_str(), text.c_str());
    }
    // Paths whose file-type bits pass this mask test are their own id, with no mount lookup.
    if ((status.st_mode & 0xB000) == 0x2000) {
        id = path;
        return CJyError::Success();
    }
    // lstat does not follow links, so a path that is itself a link is looked up by its own name.
    // Any other path has its links resolved first.
    std::string real = copy;
    if (!S_ISLNK(status.st_mode)) {
        error = MakeRealPath(copy, real);
        if (error.IsError())
            return error.Push(FXLOC, "MakeRealPath failed for %s", copy.c_str());
    }
    std::list<KwMntTab::Entry> volumes;
    error = FXFolder::getLogicalVolumeList(volumes, nullptr);
    if (error.IsError())
        return error.Push(FXLOC, "getLogicalVolumeList failed");
    // find picks the mount entry for the resolved path; with none, the call fails with
    // kBadArguments.
    const KwMntTab::Entry* entry = KwMntTab::find(volumes, real.c_str());
    if (entry == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kBadArguments, "Could not find mount entry for '%s'", real.c_str());
    struct stat mountStatus;
    // The inode in the id is the mount folder's when lstat on that folder succeeds, and the path's
    // own otherwise.
    uint64_t inode = status.st_ino;
    if (!CJyUTFOSAPI::lstat(entry->dir.c_str(), &mountStatus).IsError())
        inode = mountStatus.st_ino;
    const uint64_t device = status.st_dev;
    if (device == 0) {
        id = kUnknownDevice;
        return CJyError::Success();
    }
    // Worked example: st_dev 0x803 and inode 2 give "{kelvora-device-08-03-2}". The inode is cut
    // to its low 32 bits and printed signed, so 0xFFFFFFFF prints as -1.
    id = FXString::Format("{kelvora-device-0%X-0%X-%ld}", DeviceMajor(device), DeviceMinor(device),
                          static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(inode))));
    return CJyError::Success();
}

// Finds the mount folder that holds path. It returns either that folder (with returnPhysicalPath)
// or the ancestor of path, as the caller spelled it, that is the mount's root, and Append adds '/'
// to either. Listing the volumes, stat of path (which follows links) and resolving the real path
// must all succeed first.
CJyError KWGetVolumeNameForVolumeMountPoint(const std::string& path, std::string& volume, bool returnPhysicalPath)
{
    if (path.empty() || path[0] != '/')
        return FXErrorUtil::ErrorWin32(FXLOC, kBadArguments, "Input path is not absolute or empty");
    std::list<KwMntTab::Entry> volumes;
    CJyError error = FXFolder::getLogicalVolumeList(volumes, nullptr);
    if (error.IsError())
        return error.Push(FXLOC, "getLogicalVolumeList failed");
    struct stat pathStatus;
    error = CJyUTFOSAPI::stat(path.c_str(), &pathStatus);
    if (error.IsError())
        return error.Push(FXLOC, "Failed to stat source path '%s'", path.c_str());
    FX_LOG(3, "source path '%s' st_dev=%lX sd_rdev=%lX", path.c_str(), Low32(pathStatus.st_dev),
           Low32(pathStatus.st_rdev));
    std::string real;
    error = MakeRealPath(path, real);
    if (error.IsError())
        return error.Push(FXLOC, "MakeRealPath failed.");

    const bool isFolder = S_ISDIR(pathStatus.st_mode);
    const KwMntTab::Entry* found = nullptr;
    struct stat mountStatus;
    // The first entry in list order wins if its folder is an ancestor of either the resolved or
    // the as-given path and it stats as a folder. A stat failure on a matching entry fails the
    // whole call.
    for (const KwMntTab::Entry& entry : volumes) {
        FX_LOG(3, "mnt:%s", entry.dir.c_str());
        if (!IsAncestorOf(entry.dir, real, isFolder) && !IsAncestorOf(entry.dir, path, isFolder))
            continue;
        error = CJyUTFOSAPI::stat(entry.dir.c_str(), &mountStatus);
        if (error.IsError())
            return error.Push(FXLOC, "stat failed on ancestor volume %s", entry.dir.c_str());
        if (S_ISDIR(mountStatus.st_mode)) {
            found = &entry;
            break;
        }
    }
    // With no matching mount, the volume is "/" and the call succeeds.
    if (found == nullptr) {
        volume = "/";
        return CJyError::Success();
    }
    FX_LOG(3, "mount path '%s' st_dev=%lX sd_rdev=%lX returnPhysicalPath %d", found->dir.c_str(),
           Low32(mountStatus.st_dev), Low32(mountStatus.st_rdev), returnPhysicalPath ? 1 : 0);

    std::string result;
    if (returnPhysicalPath) {
        result = found->dir;
    } else if (mountStatus.st_ino == pathStatus.st_ino || path == "/") {
        result = path;
    } else {
        // Walk up the path as the caller spelled it until the folder that is the volume's root.
        std::string current = path;
        // Each pass moves one level up. A failing SplitParentPath means there is no parent, so "/"
        // is used and the walk stops. Example: with the mount root's inode at "/home/u/data", the
        // path "/home/u/data/x/y" stops after two passes, at "/home/u/data".
        for (;;) {
            std::string parent, name;
            const bool top = SplitParentPath(current, parent, name).IsError();
            current = top ? "/" : parent;
            struct stat status;
            error = CJyUTFOSAPI::stat(current.c_str(), &status);
            if (error.IsError())
                return error.Push(FXLOC);
            if (top || status.st_ino == mountStatus.st_ino || current == "/")
                break;
        }
        result = current;
    }
    Append(result, "/", 0);
    volume = result;
    return CJyError::Success();
}

// The form without returnPhysicalPath returns the mount root as spelled in path, not the mount
// entry's own folder.
CJyError KWGetVolumeNameForVolumeMountPoint(const std::string& path, std::string& volume)
{
    CJyError error = KWGetVolumeNameForVolumeMountPoint(path, volume, false);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

}  // namespace FXPath
