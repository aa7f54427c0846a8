/*
 * Implements CJyPath's text operations and file-system questions. The constructor collapses runs
 * of '/' once, and every later question works on that stored text; each static form builds a
 * temporary CJyPath from its argument and asks it. AbsPath joins a relative text to the current
 * folder and passes it to Normalise, which rebuilds the path from the pieces that Pieces yields;
 * the result is cached in m_absolute. The type tests share TypeTest, which calls stat or lstat
 * through the UTF-8 layer and compares the file-type field of st_mode. The static forms that
 * return CJyError add their own location through PushOnFailure.
 */
#include "foundation/CJyPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "foundation/TempFsUTF.h"

namespace {

// Each entry ends with '/', so a prefix match accepts "/etc/x" but neither "/etc" nor "/etcx".
const char* const kSystemPrefixes[] = {"/boot/",     "/etc/",      "/bin/",     "/dev/",       "/root/",
                                       "/sbin/",     "/lib/",      "/lib64/",   "/usr/bin/",   "/usr/sbin/",
                                       "/usr/lib/",  "/usr/lib64/", "/proc/"};

// TypeTest and IsFile mask st_mode with kTypeMask and compare the result with one of the values
// below.
const unsigned kTypeMask = 0xF000;
const unsigned kTypeDirectory = 0x4000;
const unsigned kTypeLink = 0xA000;
const unsigned kTypeBlock = 0x6000;
const unsigned kTypeChar = 0x2000;
const unsigned kTypeRegular = 0x8000;

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The non-empty pieces between '/' and '\' separators.
std::vector<std::string> Pieces(const char* text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char* p = text;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
            if (*p == '\0')
                break;
        } else {
            piece += *p;
        }
    }
    return pieces;
}

// The normalised absolute form of an absolute working text.
std::string Normalise(const std::string& working)
{
    std::string result = "/";
    for (const std::string& piece : Pieces(working.c_str())) {
        if (piece == ".")
            continue;
        if (piece == "..") {
            if (result.size() > 1)
                result.erase(result.rfind('/', result.size() - 2) + 1);
            continue;
        }
        result += piece + "/";
    }
    // This drops the trailing '/' kept while building; the root alone stays "/".
    if (result.size() > 1)
        result.pop_back();
    return result;
}

// The error is taken by value, so the caller's copy gets the location only through the returned
// value.
CJyError PushOnFailure(CJyError error, const FXCodeLocation& location)
{
    if (error.IsError())
        error.Push(location);
    return error;
}

}  // namespace

CJyPath::CJyPath(const char* path)
{
    std::string collapsed;
    // A null path is read as empty. Only '/' runs collapse ("//a///b" becomes "/a/b"), while "\\"
    // is kept as written.
    for (const char* p = path != nullptr ? path : ""; *p != '\0'; ++p) {
        if (*p == '/' && !collapsed.empty() && collapsed.back() == '/')
            continue;
        collapsed += *p;
    }
    m_path = collapsed.c_str();
}

CJyString CJyPath::AbsPath()
{
    // A cached value is returned at once. An empty result is never cached, so a failed attempt is
    // tried again on the next call.
    if (m_absolute.Length() != 0)
        return m_absolute;
    std::string working = m_path.c_str();
    if (working.empty() || working[0] != '/') {
        // A relative path taken against "/" would name another file: without the current
        // folder there is no absolute form.
        std::string folder;
        CJyError error = FXPath::GetCurrentFolder(folder);
        if (error.IsError()) {
            FX_LOG(-1, "No absolute form of %s: %s", m_path.c_str(), error.AsString().c_str());
            return CJyString();
        }
        // An empty path becomes the current folder itself, because Normalise drops the empty
        // piece.
        working = folder + "/" + working;
    }
    m_absolute = Normalise(working).c_str();
    return m_absolute;
}

CJyString CJyPath::AbsPath(const char* path)
{
    return CJyPath(path).AbsPath();
}

CJyString CJyPath::GetBaseName() const
{
    const int slash = m_path.ReverseFind('/', 0);
    if (slash < 0)
        return m_path;
    // A trailing '/' yields an empty base name: for "/a/b/" the start position equals the length,
    // and SubStr returns empty.
    return m_path.SubStr(static_cast<unsigned>(slash) + 1, 0xFFFFFFFFu);
}

CJyString CJyPath::GetBaseName(const char* path)
{
    return CJyPath(path).GetBaseName();
}

CJyString CJyPath::GetParent() const
{
    const int slash = m_path.ReverseFind('/', 0);
    // A slash at position 0 also gives empty, so "/a" has no parent here rather than "/".
    if (slash <= 0)
        return CJyString();
    return m_path.SubStr(0, static_cast<unsigned>(slash));
}

CJyString CJyPath::GetParent(const char* path)
{
    return CJyPath(path).GetParent();
}

CJyString CJyPath::GetExt() const
{
    const CJyString base = GetBaseName();
    // A leading dot counts: ".bashrc" gives "bashrc", and "a.tar.gz" gives "gz".
    const int dot = base.ReverseFind('.', 0);
    if (dot < 0)
        return CJyString();
    return base.SubStr(static_cast<unsigned>(dot) + 1, 0xFFFFFFFFu);
}

CJyString CJyPath::GetExt(const char* path)
{
    return CJyPath(path).GetExt();
}

CJyString CJyPath::GetRoot() const
{
    // For an empty path the first byte is the terminating NUL, which gives an empty root.
    return m_path.c_str()[0] == '/' ? CJyString("/") : CJyString();
}

CJyString CJyPath::GetRoot(const char* path)
{
    return CJyPath(path).GetRoot();
}

bool CJyPath::IsRoot() const
{
    return strcmp(m_path.c_str(), "/") == 0;
}

bool CJyPath::IsRoot(const char* path)
{
    return CJyPath(path).IsRoot();
}

bool CJyPath::IsAbsolute() const
{
    return GetRoot().Length() != 0;
}

bool CJyPath::IsAbsolute(const char* path)
{
    return CJyPath(path).IsAbsolute();
}

bool CJyPath::IsUNC() const
{
    return false;
}

bool CJyPath::IsUNC(const char*)
{
    return false;
}

bool CJyPath::SplitUNC(CJyString*, CJyString*, CJyString*) const
{
    return false;
}

bool CJyPath::SplitUNC(const char*, CJyString*, CJyString*, CJyString*)
{
    return false;
}

bool CJyPath::IsSystemPath() const
{
    if (IsRoot())
        return true;
    for (const char* prefix : kSystemPrefixes) {
        // strncmp compares only the prefix's length, so any path below a listed folder matches.
        if (strncmp(m_path.c_str(), prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

bool CJyPath::IsSystemPath(const char* path)
{
    return CJyPath(path).IsSystemPath();
}

CJyError CJyPath::TypeTest(bool followLinks, unsigned typeBits, const char* text, bool& answer) const
{
    answer = false;
    struct stat record;
    const int result = followLinks ? TempFsUTF::stat_utf(m_path.c_str(), &record)
                                   : TempFsUTF::lstat_utf(m_path.c_str(), &record);
    if (result != 0) {
        // errno is saved straight after the failing call, before building the message can change
        // it.
        const int e = errno;
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "%s, FileName=%s", text, m_path.c_str());
    }
    // With followLinks a link to a directory tests as a directory; IsLink passes false so that
    // lstat sees the link itself.
    answer = (record.st_mode & kTypeMask) == typeBits;
    return CJyError::Success();
}

CJyError CJyPath::IsDirectory(bool& answer) const
{
    return TypeTest(true, kTypeDirectory, "Failed to identify if name is directory", answer);
}

CJyError CJyPath::IsDirectory(const char* path, bool& answer)
{
    return PushOnFailure(CJyPath(path).IsDirectory(answer), FXLOC);
}

CJyError CJyPath::IsLink(bool& answer) const
{
    return TypeTest(false, kTypeLink, "Failed to identify if file is link", answer);
}

CJyError CJyPath::IsLink(const char* path, bool& answer)
{
    return PushOnFailure(CJyPath(path).IsLink(answer), FXLOC);
}

CJyError CJyPath::IsBlockDev(bool& answer) const
{
    return TypeTest(true, kTypeBlock, "Failed to identify if file is block device", answer);
}

CJyError CJyPath::IsBlockDev(const char* path, bool& answer)
{
    return PushOnFailure(CJyPath(path).IsBlockDev(answer), FXLOC);
}

CJyError CJyPath::IsCharDev(bool& answer) const
{
    return TypeTest(true, kTypeChar, "Failed to identify if file is character device", answer);
}

CJyError CJyPath::IsCharDev(const char* path, bool& answer)
{
    return PushOnFailure(CJyPath(path).IsCharDev(answer), FXLOC);
}

bool CJyPath::IsDirectory() const
{
    bool answer = false;
    // A failing stat, such as one for a missing path, reads as "not a directory".
    return !IsDirectory(answer).IsError() && answer;
}

bool CJyPath::IsDirectory(const char* path)
{
    return CJyPath(path).IsDirectory();
}

bool CJyPath::IsFile() const
{
    struct stat record;
    // stat follows links, so a link to a regular file counts as a file; any stat failure gives
    // false.
    return TempFsUTF::stat_utf(m_path.c_str(), &record) == 0 && (record.st_mode & kTypeMask) == kTypeRegular;
}

bool CJyPath::IsFile(const char* path)
{
    return CJyPath(path).IsFile();
}

CJyError CJyPath::Exists(bool& answer) const
{
    answer = FXPath::DoesPathExist(m_path.c_str());
    return CJyError::Success();
}

CJyError CJyPath::Exists(const char* path, bool& answer)
{
    return CJyPath(path).Exists(answer);
}

bool CJyPath::Exists() const
{
    bool answer = false;
    // The error is ignored because Exists(bool&) always returns success.
    Exists(answer);
    return answer;
}

bool CJyPath::Exists(const char* path)
{
    return CJyPath(path).Exists();
}

CJyError CJyPath::Split(std::vector<CJyString>& components) const
{
    components.clear();
    const char* text = m_path.c_str();
    // The leading "/" becomes its own component and is skipped before splitting, so "/a\b" gives
    // "/", "a", "b".
    if (text[0] == '/') {
        components.push_back(CJyString("/"));
        ++text;
    }
    for (const std::string& piece : Pieces(text))
        components.push_back(CJyString(piece.c_str()));
    return CJyError::Success();
}

CJyError CJyPath::Split(const char* path, std::vector<CJyString>& components)
{
    return CJyPath(path).Split(components);
}

CJyString CJyPath::Append(const char* base, const char* name)
{
    std::string result = base != nullptr ? base : "";
    if (!result.empty() && result.back() != '/')
        result += '/';
    const char* rest = name != nullptr ? name : "";
    // Only one leading '/' is removed: Append("d", "//x") gives "d//x". With an empty base,
    // Append("", "/x") gives the relative "x".
    if (*rest == '/')
        ++rest;
    result += rest;
    return CJyString(result.c_str());
}

CJyError CJyPath::GrantDeletePermissionsEx(const char*)
{
    return CJyError::Success();
}

CJyError CJyPath::RevokeDeletePermissions(const char*)
{
    return CJyError::Success();
}
