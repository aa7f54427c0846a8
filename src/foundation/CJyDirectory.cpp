#include "foundation/CJyDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/CJyFile.h"
#include "foundation/CJyPath.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"

namespace {

const unsigned kInvalidParameter = 87;

bool SameChar(char a, char b, bool caseSensitive)
{
    if (caseSensitive)
        return a == b;
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

bool Match(const char* name, const char* pattern, bool caseSensitive)
{
    while (*pattern != '*') {
        if (*pattern == '\0')
            return *name == '\0';
        if (*name == '\0')
            return false;
        if (*pattern != '?' && !SameChar(*pattern, *name, caseSensitive))
            return false;
        ++pattern;
        ++name;
    }
    while (*pattern == '*')
        ++pattern;
    if (*pattern == '\0')
        return true;
    for (; *name != '\0'; ++name) {
        if (Match(name, pattern, caseSensitive))
            return true;
    }
    return false;
}

CJyError CheckFolder(const char* folder)
{
    if (folder == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is NULL");
    if (*folder == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is empty");
    return CJyError::Success();
}

// The names of a folder's entries without "." and "..".
CJyError ListFolder(const char* folder, std::vector<std::string>& names)
{
    DIR* stream = nullptr;
    CJyError err = CJyUTFOSAPI::opendir(&stream, folder);
    if (err.IsError())
        return err.Push(FXLOC);
    errno = 0;
    while (struct dirent* entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    int readError = errno;
    closedir(stream);
    if (readError != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, readError, "Failed to read folder %s", folder);
    return CJyError::Success();
}

// Removes a tree bottom-up; entries are examined without following links.
CJyError RemoveTree(const std::string& folder, bool recursive)
{
    if (recursive) {
        std::vector<std::string> names;
        CJyError err = ListFolder(folder.c_str(), names);
        if (err.IsError())
            return err;
        for (const std::string& name : names) {
            std::string child = folder + "/" + name;
            struct stat info {};
            if (lstat(child.c_str(), &info) != 0) {
                if (errno == ENOENT)
                    continue;
                return FXErrorUtil::ErrorErrNo(FXLOC, errno, "lstat(%s)", child.c_str());
            }
            err = S_ISDIR(info.st_mode) ? RemoveTree(child, true) : CJyUTFOSAPI::unlink(child.c_str());
            if (err.IsError())
                return err.Push(FXLOC);
        }
    }
    CJyError err = CJyUTFOSAPI::rmdir(folder.c_str());
    if (err.IsError())
        return err.Push(FXLOC, "rmdir(%s)", folder.c_str());
    return err;
}

}  // namespace

bool CJyDirectory::MatchWildcard(const char* name, const char* pattern, bool caseSensitive)
{
    if (name == nullptr || pattern == nullptr || *pattern == '\0')
        return false;
    return Match(name, pattern, caseSensitive);
}

CJyError CJyDirectory::Create(const char* folder, bool recursive)
{
    CJyError err = CheckFolder(folder);
    if (err.IsError())
        return err;
    if (!recursive) {
        err = CJyUTFOSAPI::mkdir(folder, 0777);
        if (err.IsError() && !FXErrorUtil::IsErrNo(err, EEXIST))
            return err.Push(FXLOC);
        return CJyError::Success();
    }
    std::vector<CJyString> components;
    CJyPath::Split(folder, components);
    if (components.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder [%s] names no folder", folder);
    std::string prefix;
    for (const CJyString& component : components) {
        prefix = prefix.empty() ? std::string(component.c_str())
                                : std::string(CJyPath::Append(prefix.c_str(), component.c_str()).c_str());
        if (access(prefix.c_str(), F_OK) == 0)
            continue;
        err = CJyUTFOSAPI::mkdir(prefix.c_str(), 0777);
        if (err.IsError() && !FXErrorUtil::IsErrNo(err, EEXIST))
            return err.Push(FXLOC);
    }
    return CJyError::Success();
}

CJyError CJyDirectory::Remove(const char* folder, bool recursive, bool force)
{
    CJyError err = CheckFolder(folder);
    if (err.IsError())
        return err;
    err = RemoveTree(folder, recursive);
    if (err.IsError() && force)
        err = RemoveTree(folder, recursive);
    if (err.IsError())
        return err.Push(FXLOC, "Folder=[%s]", folder);
    return err;
}

CJyError CJyDirectory::Copy(const char* pSrcDir, const char* pDstDir, bool recursive, const char* wildcard,
                            bool caseSensitive)
{
    if (pSrcDir == nullptr || *pSrcDir == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pSrcDir cannot be NULL OR empty");
    if (pDstDir == nullptr || *pDstDir == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pDstDir cannot be NULL OR empty");
    if (!CJyPath::Exists(pDstDir))
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pDstDir [%s] does not exists", pDstDir);
    std::vector<std::string> names;
    CJyError err = ListFolder(pSrcDir, names);
    if (err.IsError())
        return err.Push(FXLOC);
    for (const std::string& name : names) {
        if (!MatchWildcard(name.c_str(), wildcard, caseSensitive))
            continue;
        CJyString source = CJyPath::Append(pSrcDir, name.c_str());
        CJyString destination = CJyPath::Append(pDstDir, name.c_str());
        if (CJyPath::IsDirectory(source)) {
            if (!recursive)
                continue;
            err = Create(destination, true);
            if (!err.IsError())
                err = Copy(source, destination, true, wildcard, caseSensitive);
        } else {
            err = CJyFile::Copy(source, destination);
        }
        if (err.IsError())
            return err.Push(FXLOC);
    }
    return CJyError::Success();
}
