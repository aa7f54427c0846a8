/*
 * Works on '/'-separated UTF-8 path names: joining, splitting, comparing, making absolute and
 * folding "..". It also converts between UTF-8 and the system's byte form and reads link targets
 * and the current folder. Ancestor and sameness tests both go through ComparePath_Check, which
 * classifies two paths as a PathRelation. MakeAbsolutePath reads the current folder when needed,
 * joins a relative path with JoinRelative and folds the result with removeDotDotFolder. Wide forms
 * convert to UTF-8, call the narrow form and convert the result back.
 */
#include "foundation/FXPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <new>

#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "foundation/FXSystemCalls.h"
#include "foundation/TempFsUTF.h"

namespace {

// How the first path stands to the second, as ComparePath_Check reports it.
enum PathRelation {
    SAME_PATH = 0,
    SECOND_IS_ANCESTOR = 1,
    FIRST_IS_ANCESTOR = 2,
    UNRELATED = 3,
};

bool EndsWithSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

bool StartsWithSlash(const std::string& path)
{
    return !path.empty() && path.front() == '/';
}

// True when the text has '/' at pos and begins with the first n bytes of prefix.
bool ContinuesAt(const std::string& text, const std::string& prefix, size_t n)
{
    // Example: text "/a/b", prefix "/a", n 2: text[2] is '/' and the first two bytes match, so
    // true; the size test keeps text[n] in range.
    return n < text.size() && text[n] == '/' && text.compare(0, n, prefix, 0, n) == 0;
}

PathRelation ComparePath_Check(const std::string& a, const std::string& b)
{
    if (a.empty() && b.empty())
        return SAME_PATH;
    if (a.empty() || b.empty())
        return UNRELATED;
    const bool aSlash = EndsWithSlash(a);
    const bool bSlash = EndsWithSlash(b);
    if (aSlash == bSlash && a == b)
        return SAME_PATH;
    // One trailing '/' is ignored: "/a/" and "/a" are the same path.
    if (aSlash && b.size() + 1 == a.size() && a.compare(0, b.size(), b) == 0)
        return SAME_PATH;
    if (bSlash && a.size() + 1 == b.size() && b.compare(0, a.size(), a) == 0)
        return SAME_PATH;
    const size_t aTrimmed = aSlash ? a.size() - 1 : a.size();
    const size_t bTrimmed = bSlash ? b.size() - 1 : b.size();
    // A shorter trimmed b can only be a's ancestor: for a "/a/b" and b "/a/", bTrimmed is 2 and
    // a[2] is '/', so SECOND_IS_ANCESTOR.
    if (bTrimmed < a.size())
        return ContinuesAt(a, b, bTrimmed) ? SECOND_IS_ANCESTOR : UNRELATED;
    // For "/" against "/a", aTrimmed is 0, b[0] is '/' and zero bytes compare equal, so
    // FIRST_IS_ANCESTOR; "/a" against "/ab" fails at the 'b' and is UNRELATED.
    return ContinuesAt(b, a, aTrimmed) ? FIRST_IS_ANCESTOR : UNRELATED;
}

// The start folder joined with a relative (or empty) path.
std::string JoinRelative(const std::string& start, const std::string& path)
{
    std::string out = start;
    // An empty path reaches Append, which leaves out unchanged, so it also gives start.
    if (path == ".")
        return out;
    if (path.size() >= 2 && path.compare(0, 2, "./") == 0)
        FXPath::Append(out, path.substr(2));
    else
        FXPath::Append(out, path);
    return out;
}

// ReadLink tries 512 bytes first and doubles: 512, 1024 and so on up to 1,048,576, twelve tries
// before the next size, 2,097,152, exceeds the maximum.
const size_t kReadLinkFirstSize = 512;
// Link targets are at most a path long; a file system that reports more is not believed.
const size_t kReadLinkMaxSize = 1024 * 1024;
// Largest buffer FXReadCurrentFolder may use.
const size_t kCurrentFolderMaxSize = 65536;

}  // namespace

namespace FXPath {

bool DoesPathExist(const std::string& path)
{
    struct stat record;
    // Any error the stat reports, not only a missing object, reads as false.
    return !CJyUTFOSAPI::stat(path.c_str(), &record).IsError();
}

CJyError DoesPathExist(const std::string& path, bool& notFolder)
{
    struct stat record;
    CJyError error = CJyUTFOSAPI::stat(path.c_str(), &record);
    if (error.IsError())
        return error.Push(FXLOC, "File=%s", path.c_str());
    // notFolder is written only on success.
    notFolder = !S_ISDIR(record.st_mode);
    return CJyError::Success();
}

bool IsAncestorOf(const std::string& a, const std::string& b, bool orSame)
{
    const PathRelation relation = ComparePath_Check(a, b);
    return relation == FIRST_IS_ANCESTOR || (relation == SAME_PATH && orSame);
}

bool IsSamePathAs(const std::string& a, const std::string& b)
{
    return ComparePath_Check(a, b) == SAME_PATH;
}

CJyError Append(std::string& path, const std::string& part, unsigned flags)
{
    if (part.empty() && (flags & APPEND_ALWAYS_SEPARATOR) == 0)
        return CJyError::Success();
    if (!EndsWithSlash(path))
        path += '/';
    // Only one leading '/' of part is dropped: "a" with "//b" gives "a//b".
    path.append(part, StartsWithSlash(part) ? 1 : 0, std::string::npos);
    return CJyError::Success();
}

CJyError MakeNativePath(const std::string& utf8, std::string& native)
{
    std::string error;
    native = TempFsUTF::utfToMbe(utf8.c_str(), &error);
    // A non-empty message from the conversion is the only failure signal.
    if (!error.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", error.c_str());
    return CJyError::Success();
}

CJyError MakeNativePath(std::string& path)
{
    std::string native;
    CJyError error = MakeNativePath(path, native);
    if (!error.IsError())
        path = native;
    // Push is applied to success and failure alike.
    return error.Push(FXLOC);
}

CJyError MakeNativePath(const std::wstring& utf32, std::wstring& native)
{
    std::string narrow;
    CJyError error = MakeNativePath(FXString::ToString(utf32), narrow);
    if (error.IsError())
        return error.Push(FXLOC);
    native = FXString::ToWstring(narrow);
    return error;
}

CJyError MakeNativePath(std::wstring& path)
{
    std::string narrow;
    CJyError error = MakeNativePath(FXString::ToString(path), narrow);
    if (!error.IsError())
        path = FXString::ToWstring(narrow);
    return error.Push(FXLOC);
}

CJyError MakeLongPath(const std::wstring& in, std::wstring& out)
{
    return MakeNativePath(in, out);
}

CJyError MakeNormalPath(const std::string& native, std::string& utf8)
{
    utf8 = TempFsUTF::mbeToUtf(native.c_str());
    return CJyError::Success();
}

CJyError MakeNormalPath(std::string& path)
{
    path = TempFsUTF::mbeToUtf(path.c_str());
    return CJyError::Success();
}

CJyError MakeNormalPath(const std::wstring& native, std::wstring& utf32)
{
    std::string narrow;
    CJyError error = MakeNormalPath(FXString::ToString(native), narrow);
    if (error.IsError())
        return error.Push(FXLOC);
    utf32 = FXString::ToWstring(narrow);
    return error;
}

CJyError MakeNormalPath(std::wstring& path)
{
    // The copy keeps the input apart from the output it is written to.
    return MakeNormalPath(std::wstring(path), path);
}

CJyError ReadLink(const std::string& link, std::string& target)
{
    for (size_t size = kReadLinkFirstSize;; size *= 2) {
        if (size > kReadLinkMaxSize)
            return FXErrorUtil::ErrorErrNo(FXLOC, ENAMETOOLONG, "Link target is longer than %zu bytes, Link=%s",
                                           kReadLinkMaxSize, link.c_str());
        char* buffer = new (std::nothrow) char[size];
        if (buffer == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 8, "Not enough memory");
        int length = 0;
        CJyError error = CJyUTFOSAPI::readlink(&length, link.c_str(), buffer, size);
        // A length equal to the buffer size may be a cut-off target, so nothing is kept and the
        // loop retries with twice the size.
        if (!error.IsError() && static_cast<size_t>(length) < size)
            target.assign(buffer, static_cast<size_t>(length));
        // Freed before every return that follows.
        delete[] buffer;
        if (error.IsError())
            return error.Push(FXLOC);
        if (static_cast<size_t>(length) < size)
            return error;
    }
}

CJyError GetCurrentFolder(std::string& folder)
{
    std::string native;
    size_t lastSize = 0;
    const int result = FXReadCurrentFolder(native, kCurrentFolderMaxSize, lastSize);
    // A result of -1 becomes ENOMEM; any other non-zero result is used as the errno value.
    if (result != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, result == -1 ? ENOMEM : result, "getcwd failed, BufferSize=%llu",
                                       static_cast<unsigned long long>(lastSize));
    return MakeNormalPath(native, folder);
}

CJyError GetCurrentFolder(std::wstring& folder)
{
    std::string narrow;
    CJyError error = GetCurrentFolder(narrow);
    // Written even when the narrow call failed.
    folder = FXString::ToWstring(narrow);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError MakeAbsolutePath(const std::string& path, std::string& out)
{
    // An absolute path needs no current folder, so this branch cannot fail.
    if (StartsWithSlash(path)) {
        out = removeDotDotFolder(path);
        return CJyError::Success();
    }
    std::string folder;
    CJyError error = GetCurrentFolder(folder);
    if (error.IsError())
        return error.Push(FXLOC);
    // Example: current folder "/home/u" and "../x" join to "/home/u/../x", which folds to
    // "/home/x".
    out = removeDotDotFolder(JoinRelative(folder, path));
    return CJyError::Success();
}

CJyError MakeAbsolutePath(const std::string& base, const std::string& path, std::string& out)
{
    // A relative base gives a relative result; the current folder is never read here.
    out = removeDotDotFolder(StartsWithSlash(path) ? path : JoinRelative(base, path));
    return CJyError::Success();
}

CJyError MakeAbsolutePath(const std::wstring& path, std::wstring& out)
{
    std::string narrow;
    CJyError error = MakeAbsolutePath(FXString::ToString(path), narrow);
    out = FXString::ToWstring(narrow);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError MakeAbsolutePath(const std::wstring& base, const std::wstring& path, std::wstring& out)
{
    std::string narrow;
    CJyError error = MakeAbsolutePath(FXString::ToString(base), FXString::ToString(path), narrow);
    out = FXString::ToWstring(narrow);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError RemovePathFromFileName(std::string& file, const std::string& folder)
{
    std::string rest = file;
    // Example: file "/a/b/c" and folder "/a/b" leave "/c", and the '/' is then dropped, giving
    // "c".
    if (file.c_str()[0] != folder.c_str()[0] || !FXString::RemoveLeft(rest, folder))
        return FXErrorUtil::ErrorWin32(FXLOC, 3);
    if (StartsWithSlash(rest))
        rest.erase(0, 1);
    file = rest;
    return CJyError::Success();
}

std::string GetFileNameWithoutPath(const std::string& file, const std::string& folder)
{
    std::string rest = file;
    if (RemovePathFromFileName(rest, folder).IsError())
        return std::string();
    return rest;
}

CJyError ReplacePath(std::string& file, const std::string& oldFolder, const std::string& newFolder)
{
    std::string rest = file;
    CJyError error = RemovePathFromFileName(rest, oldFolder);
    if (error.IsError())
        return error.Push(FXLOC);
    file = newFolder;
    // Append puts exactly one '/' between newFolder and the rest unless newFolder already ends
    // with one.
    return Append(file, rest);
}

CJyError SplitParentPath(const std::string& path, std::string& parent, std::string& name)
{
    parent.clear();
    name.clear();
    std::string copy = path;
    // Only one trailing '/' goes: "//" becomes "/", giving parent "/" and an empty name.
    if (EndsWithSlash(copy))
        copy.pop_back();
    if (copy.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 3);
    const size_t slash = copy.rfind('/');
    if (slash == std::string::npos) {
        // A name without '/' is reported under the root.
        parent = "/";
        name = copy;
        return CJyError::Success();
    }
    parent = copy.substr(0, slash + 1);
    name = copy.substr(slash + 1);
    return CJyError::Success();
}

CJyError SplitParentPath(const std::wstring& path, std::wstring& parent, std::wstring& name)
{
    std::string narrowParent;
    std::string narrowName;
    CJyError error = SplitParentPath(FXString::ToString(path), narrowParent, narrowName);
    if (error.IsError())
        return error.Push(FXLOC);
    parent = FXString::ToWstring(narrowParent);
    name = FXString::ToWstring(narrowName);
    return error;
}

CJyError SplitPaths(const std::string& path, const std::string& delimiters, std::vector<std::string>& prefixes,
                    unsigned)
{
    prefixes.clear();
    if (path.empty() || delimiters.empty())
        return CJyError::Success();
    // Starting at the last byte of delimiters makes a leading '/' count: for "/a/b/c" with "/",
    // index 0 finds '/' at 0 and yields "", then "/a" and "/a/b". find_first_of treats delimiters
    // as a set of bytes.
    size_t index = path.compare(0, delimiters.size(), delimiters) == 0 ? delimiters.size() - 1 : 0;
    for (;;) {
        const size_t found = path.find_first_of(delimiters, index);
        // A delimiter at the last byte ends the search, so "/a/b/c/" gives no "/a/b/c".
        if (found == std::string::npos || found == path.size() - 1)
            break;
        prefixes.push_back(path.substr(0, found));
        index = found + 1;
    }
    return CJyError::Success();
}

std::string removeDotDotFolder(const std::string& path)
{
    const bool absolute = StartsWithSlash(path);
    std::list<std::string> parts;
    FXString::Split(path, "/", parts, FXString::SPLIT_SKIP_REPEATED_DELIMITERS);
    std::list<std::string>::iterator it = parts.begin();
    // The first component is never folded, so the scan starts at the second.
    if (it != parts.end())
        ++it;
    while (it != parts.end()) {
        // it can reach the front again after a fold erases the front component: parts a, .., ..
        // fold the first pair and keep the last "..", giving "..".
        if (*it != ".." || it == parts.begin()) {
            ++it;
            continue;
        }
        // A "." names the folder it stands in, so the ".." folds the component before it.
        std::list<std::string>::iterator previous = std::prev(it);
        while (previous != parts.begin() && *previous == ".")
            --previous;
        if (previous == parts.begin() && previous->empty()) {
            // The root of an absolute path: there is nothing above it.
            it = parts.erase(it);
        } else if (*previous == ".." || *previous == ".") {
            // A relative path that climbs above its start keeps the climb.
            ++it;
        } else {
            parts.erase(previous);
            // erase returns the component after the "..", where the scan goes on.
            it = parts.erase(it);
        }
    }
    std::string result;
    FXString::Join(parts, "/", result);
    // Folding can leave only the empty root component, which joins to "": "/.." becomes "" here
    // and then "/".
    if (absolute && !StartsWithSlash(result))
        result.insert(0, "/");
    // A relative path that folds away entirely, such as "a/..", becomes ".".
    if (!absolute && result.empty() && !path.empty())
        result = ".";
    return result;
}

}  // namespace FXPath
