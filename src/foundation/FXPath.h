#pragma once
#include <string>
#include <vector>

#include "foundation/CJyError.h"

// Stateless functions on path names held as UTF-8 std::string (the wide twins hold UTF-32 and
// convert to UTF-8 and back around the narrow form). '/' is the separator; comparisons are
// byte-wise and case-sensitive. Functions that can fail return CJyError and push their own
// location onto a callee's failure. Any thread may call them; those that read the current folder
// see whatever another thread last set.
namespace FXPath {

// Flag of Append: append the separator even when the part is empty.
const unsigned APPEND_ALWAYS_SEPARATOR = 1;

// True when a stat of the path (through the UTF-8 name layer, following links) succeeds.
bool DoesPathExist(const std::string& path);
// The stat failure with an item "File=<path>" pushed; on success notFolder tells whether the
// object is not a directory.
CJyError DoesPathExist(const std::string& path, bool& notFolder);

// True when a is a proper ancestor of b ("/a" of "/a/b", "/" of every other absolute path; "/a"
// is not one of "/ab"), or, with orSame, when both are the same path.
bool IsAncestorOf(const std::string& a, const std::string& b, bool orSame = false);
// True when both are equal after ignoring one trailing '/' on either side; two empty paths are
// the same, an empty path and "/" are not.
bool IsSamePathAs(const std::string& a, const std::string& b);

// Appends part behind one '/' (added unless path already ends with one, so an empty path
// becomes "/" + part), less one leading '/' of part. An empty part changes nothing unless flags
// hold APPEND_ALWAYS_SEPARATOR. Always succeeds.
CJyError Append(std::string& path, const std::string& part, unsigned flags = 0);

// UTF-8 name to the system's byte form. A name that cannot be converted leaves the input in
// native and gives Win32 774 with the conversion's message.
CJyError MakeNativePath(const std::string& utf8, std::string& native);
// In place; the path changes only on success. Pushes its location whatever the outcome.
CJyError MakeNativePath(std::string& path);
CJyError MakeNativePath(const std::wstring& utf32, std::wstring& native);
CJyError MakeNativePath(std::wstring& path);
// The same as the wide MakeNativePath.
CJyError MakeLongPath(const std::wstring& in, std::wstring& out);
// System byte form to UTF-8 (escaping bytes the locale cannot read); always succeeds.
CJyError MakeNormalPath(const std::string& native, std::string& utf8);
CJyError MakeNormalPath(std::string& path);
CJyError MakeNormalPath(const std::wstring& native, std::wstring& utf32);
CJyError MakeNormalPath(std::wstring& path);

// The target of a symbolic link as the file system stores it (not converted to UTF-8), of any
// length. A failing readlink comes back with this function's location pushed.
CJyError ReadLink(const std::string& link, std::string& target);

// The current folder in UTF-8. getcwd is tried with buffers of 1,024 bytes doubling up to
// 65,536; a failure other than ERANGE, or ERANGE at the largest buffer, is the ErrNo error with
// "getcwd failed, BufferSize=<size of the last buffer>".
CJyError GetCurrentFolder(std::string& folder);
// The wide form writes the folder also after a failure (then empty).
CJyError GetCurrentFolder(std::wstring& folder);

// The absolute form of path: path itself when it starts with '/', else path joined to the
// current folder (a leading "./" dropped, "." alone meaning the folder itself), with ".."
// components folded. Fails only when the current folder cannot be read.
CJyError MakeAbsolutePath(const std::string& path, std::string& out);
// The same against base, which is taken as it is.
CJyError MakeAbsolutePath(const std::string& base, const std::string& path, std::string& out);
// Wide forms: out is written whatever the outcome.
CJyError MakeAbsolutePath(const std::wstring& path, std::wstring& out);
CJyError MakeAbsolutePath(const std::wstring& base, const std::wstring& path, std::wstring& out);

// Removes the leading folder (and then one '/') from file. No check is made that the folder ends
// at a component boundary. A file that does not begin with the folder is left alone: Win32 3.
CJyError RemovePathFromFileName(std::string& file, const std::string& folder);
// A copy of file less the leading folder, or an empty text when file does not begin with it.
std::string GetFileNameWithoutPath(const std::string& file, const std::string& folder);
// Moves file from oldFolder to newFolder; a file outside oldFolder is left alone: Win32 3.
CJyError ReplacePath(std::string& file, const std::string& oldFolder, const std::string& newFolder);

// Splits off the last component (one trailing '/' ignored): "/a/b/" gives "/a/" and "b", a
// name without '/' gives "/" and the name. Both outputs are cleared first; an empty path or "/"
// gives Win32 3.
CJyError SplitParentPath(const std::string& path, std::string& parent, std::string& name);
// The wide form writes both outputs only on success.
CJyError SplitParentPath(const std::wstring& path, std::wstring& parent, std::wstring& name);

// The leading parts of path before each delimiter, left to right, never the path itself nor a
// part ending at its last character: "/a/b/c" and "/a/b/c/" give "", "/a" and "/a/b". The search
// starts behind the delimiters text when path begins with it. flags are not used. Always
// succeeds.
CJyError SplitPaths(const std::string& path, const std::string& delimiters, std::vector<std::string>& prefixes,
                    unsigned flags = 0);

// path with its ".." components folded: each removes itself and the component before it, never
// climbing above the root of an absolute path nor removing an unfoldable ".." of a relative one.
// "." components and a trailing '/' stay. "/a/../../b" gives "/b", "/.." gives "/".
std::string removeDotDotFolder(const std::string& path);

// Resolves the symbolic links of the absolute path one component at a time. An absolute link
// target replaces the path so far unresolved; a relative one is joined to the link's folder, the
// ".." components it brings are folded, and the result is resolved again, at most 40 levels
// deep (then ErrNo ELOOP). ".." and "." of the input itself stay. A component that cannot be
// examined fails with "Failed to stat source path '<candidate>'"; real keeps what was resolved
// so far.
CJyError MakeRealPath(const std::string& path, std::string& real);

// A text that names the volume holding path: "{kelvora-device-0<major>-0<minor>-<inode of the
// mount point>}" in hexadecimal, hexadecimal and signed decimal; "{kelvora-device-unknown}" for a
// missing path or device 0; path itself for an empty or relative path and for a device file.
// Failures (Win32 160 when no mount entry covers the path) leave id unchanged.
CJyError KWGetVolumeUniqueId(const std::string& path, std::string& id);

// The root folder of the volume that holds the absolute path, ending with '/': with
// returnPhysicalPath the mount table's directory, otherwise the ancestor of path as the caller
// spelled it (through links) that is that root. "/" when no mount entry covers it. An empty or
// relative path gives Win32 160; failures leave volume unchanged.
CJyError KWGetVolumeNameForVolumeMountPoint(const std::string& path, std::string& volume, bool returnPhysicalPath);
CJyError KWGetVolumeNameForVolumeMountPoint(const std::string& path, std::string& volume);

}  // namespace FXPath
