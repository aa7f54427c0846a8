#pragma once
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"

// One path text (UTF-8) and the questions asked about it. Most answers come from the text alone;
// the type tests ask the file system through the UTF-8 name layer. Every question also exists as
// a static form that asks a temporary CJyPath built from the text; the static forms that return
// CJyError push their own location onto a failure. An object is used by one thread at a time
// (AbsPath fills a cache); the static forms may run on any thread.
class CJyPath {
public:
    // Copies path (not null) with every run of '/' collapsed to one; '\' is kept.
    explicit CJyPath(const char* path);

    // The absolute, normalised form: a relative path is taken from the current folder; "." and
    // empty components drop out, ".." removes the component before it but never climbs above the
    // root; '/' and '\' both separate; no trailing '/' except for the root itself. Purely
    // textual: links are not resolved and nothing need exist. Computed once and kept. Empty when
    // the current folder cannot be read for a relative path (nothing is kept then).
    CJyString AbsPath();
    static CJyString AbsPath(const char* path);
    // The text after the last '/', the whole text when there is none.
    CJyString GetBaseName() const;
    static CJyString GetBaseName(const char* path);
    // The text before the last '/'; empty for the root, for an empty path and without '/'.
    CJyString GetParent() const;
    static CJyString GetParent(const char* path);
    // The text after the last '.' of the base name; empty when it has none.
    CJyString GetExt() const;
    static CJyString GetExt(const char* path);
    // "/" for a path beginning with '/', else empty.
    CJyString GetRoot() const;
    static CJyString GetRoot(const char* path);
    bool IsRoot() const;
    static bool IsRoot(const char* path);
    bool IsAbsolute() const;
    static bool IsAbsolute(const char* path);
    // Always false on this platform.
    bool IsUNC() const;
    static bool IsUNC(const char* path);
    // Always false on this platform; the outputs are not touched.
    bool SplitUNC(CJyString* server, CJyString* share, CJyString* rest) const;
    static bool SplitUNC(const char* path, CJyString* server, CJyString* share, CJyString* rest);
    // True for "/" and for paths beginning with "/boot/", "/etc/", "/bin/", "/dev/", "/root/",
    // "/sbin/", "/lib/", "/lib64/", "/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/lib64/",
    // "/proc/" (so "/etc" is not one, "/etc/" is).
    bool IsSystemPath() const;
    static bool IsSystemPath(const char* path);

    // Type tests through stat (IsLink: lstat). The answer is false first; a failing stat gives
    // the ErrNo error with "Failed to identify if ..., FileName=<path>".
    CJyError IsDirectory(bool& answer) const;
    static CJyError IsDirectory(const char* path, bool& answer);
    CJyError IsLink(bool& answer) const;
    static CJyError IsLink(const char* path, bool& answer);
    CJyError IsBlockDev(bool& answer) const;
    static CJyError IsBlockDev(const char* path, bool& answer);
    CJyError IsCharDev(bool& answer) const;
    static CJyError IsCharDev(const char* path, bool& answer);
    // False on any failure.
    bool IsDirectory() const;
    static bool IsDirectory(const char* path);
    bool IsFile() const;
    static bool IsFile(const char* path);
    // Whether a stat (following links) succeeds; always succeeds itself.
    CJyError Exists(bool& answer) const;
    static CJyError Exists(const char* path, bool& answer);
    bool Exists() const;
    static bool Exists(const char* path);
    // The components: "/" first for an absolute path, then every non-empty piece between '/'
    // and '\' separators. Always succeeds.
    CJyError Split(std::vector<CJyString>& components) const;
    static CJyError Split(const char* path, std::vector<CJyString>& components);

    // base, then '/' when base is neither empty nor ending with '/', then name less one leading
    // '/'.
    static CJyString Append(const char* base, const char* name);
    // Succeed and do nothing on this platform.
    static CJyError GrantDeletePermissionsEx(const char* path);
    static CJyError RevokeDeletePermissions(const char* path);

    const char* c_str() const { return m_path.c_str(); }

private:
    CJyError TypeTest(bool followLinks, unsigned typeBits, const char* text, bool& answer) const;

    CJyString m_path;
    CJyString m_absolute;
};
