/*
 * Implements the accessor's raw and section-level access to the registry store. Every key name
 * passes through expandKeyName, which resolves "~" sections against the accessor's focus, turns
 * "\" into "/" and refuses dot components. Value operations check their arguments through
 * expandForValue. Reads, deletes and listings go through onExistingKey, which opens a fresh
 * KwRegKey for each call and turns a missing key into -2 and a store exception into -1. Most
 * operations clear lastError when they start and set it on each failure, and the defaulting
 * getValue overloads branch on that code. logError never touches lastError; it only writes the
 * text to the log, standard output and lastErrorText.
 */
#include "config/KWPlatformInfo.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KwFileLock.h"
#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"
#include "base/KwRegKeyName.h"
#include "config/KwConfigText.h"
#include "foundation/CJyDirectory.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

// The one text that invalidArguments and expandKeyName report for every rejected argument.
const char* const kInvalid = "Invalid arguments.";

// Treats a null pointer and an empty text alike, so each caller needs a single check for both.
bool Empty(const char* text)
{
    return text == nullptr || *text == '\0';
}

// Building a std::string from a null pointer is undefined, so an exception without a message gives
// the empty text.
std::string MessageOf(const KwException& e)
{
    return e.message != nullptr ? e.message : "";
}

// True when a '/'-separated path has a "." or ".." component: such a key would alias or leave
// the key it names.
bool HasDotComponent(const std::string& path)
{
    std::string::size_type start = 0;
    for (;;) {
        // Example: "a/../b" yields "a", then "..", and is refused. "a/b." yields "a" and "b." and
        // passes. An empty path or a trailing slash yields an empty component, which is not a dot
        // component.
        std::string::size_type end = path.find('/', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "." || component == "..")
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

}  // namespace

// Errors are logged but not printed, and the focus is the process focus of this moment.
KWPlatformInfo::KWPlatformInfo() : KWPlatformInfo(0, 1) {}

// Every other constructor delegates here, so productRoot and the copied process focus are set
// before any constructor body runs.
KWPlatformInfo::KWPlatformInfo(int printErrors, int logErrors)
    : printErrors(printErrors),
      logErrors(logErrors),
      lastError(0),
      productRoot("Orvanta"),
      focusName(KWPI_Focus::getFocus()),
      debug(nullptr)
{
}

// logError reports through a local EvDebug of its own, so this pointer is only kept.
KWPlatformInfo::KWPlatformInfo(EvDebug* debug) : KWPlatformInfo(0, 1)
{
    this->debug = debug;
}

// The delegated constructor copies the process focus first, and this body then overwrites it, even
// with an empty text.
KWPlatformInfo::KWPlatformInfo(const std::string& focus) : KWPlatformInfo(0, 1)
{
    focusName = focus;
}

KWPlatformInfo::~KWPlatformInfo() {}

bool KWPlatformInfo::setFocus(const char* name)
{
    // Null or empty is refused silently with lastError unchanged; only a name that
    // KwIsKeyComponent rejects sets -1 and reports.
    if (Empty(name))
        return false;
    if (!KwIsKeyComponent(name)) {
        lastError = -1;
        logError(__PRETTY_FUNCTION__, std::string("Refusing the instance name ") + name + ": it is not a valid key name.");
        return false;
    }
    focusName = name;
    return true;
}

void KWPlatformInfo::setToDefaultFocus()
{
    // Rereads the process focus, so an earlier setFocus is undone.
    focusName = KWPI_Focus::getFocus();
}

const char* KWPlatformInfo::getProductName() const
{
    int type = KWPI_Focus::getProductType();
    // Product types other than 1 and 2 give null, which callers must handle.
    return type == 1 || type == 2 ? "Orvanta" : nullptr;
}

const char* KWPlatformInfo::getVMName(const char*)
{
    return "";
}

bool KWPlatformInfo::createPlatformInfo()
{
    // createRegKey only checks that the name is non-empty, so nothing is written to the store.
    return createRegKey(productRoot.c_str());
}

bool KWPlatformInfo::deletePlatformInfo()
{
    // The product root has no "/", so delRegKey returns true without opening anything unless
    // expansion fails. A -2 from a missing key would also count as success.
    return delRegKey(productRoot.c_str()) || lastError == -2;
}

std::string KWPlatformInfo::expandKeyName(const char* name)
{
    static const char* const function = "std::string KWPlatformInfo::expandKeyName(const char*)";
    // Cleared first because renameRegKey expands two names in a row and then relies on the code
    // each expansion leaves.
    lastError = 0;
    if (name == nullptr) {
        lastError = -1;
        logError(function, kInvalid);
        return "";
    }
    std::string path;
    // A name without "~" is used as an absolute path, but it still goes through the separator and
    // dot checks below.
    if (name[0] != '~') {
        path = name;
    } else {
        if (focusName.empty()) {
            logError(function, std::string("Can't resolve registry key ") + name + ": current focus is unknown.");
            lastError = -1;
            // With no focus the process is crashed on purpose; the return after this call runs
            // only if the call returns.
            KWPI_Focus::doCrashThisProcess(
                true, "KWPI_Focus::setFocus() is not set. Cannot access registry at this point. Causing a debugger break now");
            return "";
        }
        // The focus is spliced in as a single path component, so a focus holding "/" or a dot
        // component would name a key outside the instance.
        if (!KwIsKeyComponent(focusName)) {
            logError(function, std::string("Can't resolve registry key ") + name + ": the focus " + focusName +
                                   " is not a valid instance name.");
            lastError = -1;
            return "";
        }
        const char* rest = name + 1;
        // Example: focus "Instance001" and name "~Base" give <productRoot>/Instance001/Base.
        path = productRoot + "/" + focusName + "/";
        const char* cell = KWPI_Focus::getRemoteNexCellFocus();
        // Only a rest that equals one of the two names exactly, in any letter case, is redirected
        // to the remote cell. A longer rest, such as one with a subkey after the name, keeps the
        // local path.
        if (*cell != '\0' && (strcasecmp(rest, "NexServe") == 0 || strcasecmp(rest, "__Cache") == 0))
            path += std::string("RemoteNexServes/") + cell + "/";
        path += rest;
    }
    // Backslashes become "/" before the dot check, so "a\..\b" is refused just like "a/../b".
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    if (HasDotComponent(path)) {
        logError(function, std::string("Can't resolve registry key ") + name +
                               ": a key name may not have a \".\" or \"..\" component.");
        lastError = -1;
        return "";
    }
    return path;
}

void KWPlatformInfo::logError(const char* function, const char* message)
{
    // A null function or an empty message is dropped silently; this also keeps message[length - 1]
    // below from reading before an empty text.
    if (function == nullptr || Empty(message))
        return;
    if (logErrors != 0) {
        // A default EvDebug is built for each report rather than using the stored debug pointer.
        EvDebug log;
        log.Error(function, "%s", message);
    }
    if (printErrors != 0) {
        size_t length = strlen(message);
        printf("%s(): %s%s", function, message, message[length - 1] == '\n' ? "" : "\n");
        fflush(stdout);
    }
    // Set whether or not logging or printing is enabled; setting lastError is left to the caller.
    lastErrorText = message;
}

void KWPlatformInfo::logError(const char* function, const std::string& message)
{
    logError(function, message.c_str());
}

bool KWPlatformInfo::createRegKey(const char* key)
{
    // No key is created here; only the name is checked.
    if (Empty(key))
        return invalidArguments(__PRETTY_FUNCTION__);
    lastError = 0;
    return true;
}

bool KWPlatformInfo::invalidArguments(const char* function)
{
    lastError = -1;
    logError(function, kInvalid);
    return false;
}

bool KWPlatformInfo::expandForValue(const char* key, const char* name, const char* function, std::string& path)
{
    // Only empty arguments set -1 here; an expansion failure keeps whatever code expandKeyName
    // set.
    if (Empty(key) || Empty(name))
        return invalidArguments(function);
    path = expandKeyName(key);
    return !path.empty();
}

bool KWPlatformInfo::onExistingKey(const std::string& path, const char* function, const std::string& failure,
                                   const std::function<bool(KwRegKey&)>& body)
{
    // Reset before the open, so a successful call ends with 0 and body can set its own code, such
    // as -3.
    lastError = 0;
    try {
        KwRegKey handle(true);
        // A -2 from open marks a missing key and is passed on without a report, so callers can
        // treat absence as a normal case.
        if (handle.open(path.c_str(), true) == -2) {
            lastError = -2;
            return false;
        }
        return body(handle);
    } catch (const KwException& e) {
        // Only a KwException is caught; its message is appended directly to the caller's failure
        // prefix.
        logError(function, failure + MessageOf(e));
        lastError = -1;
        return false;
    }
}

bool KWPlatformInfo::readStoredText(const std::string& path, const char* name, const char* function,
                                    std::string& text)
{
    return onExistingKey(path, function, std::string("Unable to get value of ") + name + " in " + path + " ",
                         [&](KwRegKey& handle) {
                             const char* value = handle.getValue(name);
                             // A null value is a missing value (-3), kept apart from a missing key
                             // (-2) so that getValue can apply defaults.
                             if (value == nullptr) {
                                 lastError = -3;
                                 return false;
                             }
                             text = value;
                             return true;
                         });
}

bool KWPlatformInfo::getRegValue(const char* key, const char* name, DWORD* type, void* data, int& len)
{
    static const char* const function = __PRETTY_FUNCTION__;
    std::string path;
    // type and data are checked before the key is expanded, so a null buffer is reported even when
    // the key is also bad.
    if (type == nullptr || data == nullptr)
        return invalidArguments(function);
    if (!expandForValue(key, name, function, path))
        return false;
    std::string text;
    if (!readStoredText(path, name, function, text))
        return false;
    std::string run;
    // multi tells whether text had the multi-string form; run then holds the decoded strings with
    // their NULs.
    bool multi = KwDecodeMultiString(text, run);
    // A text needs room for its NUL; a multi-string's run has its strings' NULs and takes one
    // more to close it.
    const std::string& content = multi ? run : text;
    // The comparison is widened, so a zero or negative len also fails. Example: a 9-byte text fits
    // len 10 and comes back with len 10 (nine bytes plus the NUL).
    if (static_cast<long long>(content.size()) >= static_cast<long long>(len)) {
        logError(function, std::string("Value of field ") + name + " under key " + path + " is too long.");
        lastError = -4;
        return false;
    }
    // data is written only after the size check passes, so on failure neither data nor len
    // changes.
    memcpy(data, content.data(), content.size());
    static_cast<char*>(data)[content.size()] = '\0';
    len = static_cast<int>(content.size()) + 1;
    *type = multi ? REG_TYPE_MULTI_STRING : REG_TYPE_STRING;
    return true;
}

bool KWPlatformInfo::getRegStringImpl(const char* key, const char* name, char* buf, int len)
{
    // The type is discarded, so a multi-string arrives as its run of strings and buf reads as a C
    // string only up to its first NUL.
    DWORD type = 0;
    return getRegValue(key, name, &type, buf, len);
}

bool KWPlatformInfo::getRegStringImpl(const char* key, const char* name, std::string* out)
{
    static const char* const function = __PRETTY_FUNCTION__;
    // Unlike the other entry points, this rejection leaves lastError unchanged.
    if (key == nullptr || name == nullptr || out == nullptr) {
        logError(function, "Invalid arguments passed.");
        return false;
    }
    // Example: a 5,000-character value fails with -4 at 2,048 and at 4,096 and fits at 8,192.
    for (unsigned size = 2048;; size *= 2) {
        // Doubling reaches 2^31, which is above INT_MAX, so the loop ends there with the
        // allocation report before the unsigned size can wrap.
        char* buffer = size <= static_cast<unsigned>(INT_MAX) ? new (std::nothrow) char[size] : nullptr;
        if (buffer == nullptr) {
            logError(function, FXString::Format("Failed to allocate new buffer of size [%u] to read the registry key [%s]",
                                                size, key));
            return false;
        }
        // Zeroed so that the buffer reads as a terminated text wherever getRegValue wrote less.
        memset(buffer, 0, size);
        bool ok = getRegStringImpl(key, name, buffer, static_cast<int>(size));
        if (ok)
            out->assign(buffer);
        delete[] buffer;
        if (ok)
            return true;
        // Only a value that is too long is retried; any other code ends the loop.
        if (lastError != -4)
            return false;
    }
}

bool KWPlatformInfo::getRegStringFromAbsPath(const char* key, const char* name, char* buf, int len)
{
    // A null key passes this check and is refused later by the value path.
    if (key != nullptr && key[0] == '~') {
        logError(__PRETTY_FUNCTION__, "Incorrect API being used, please use getString(...) when using ~");
        return false;
    }
    return getRegStringImpl(key, name, buf, len);
}

bool KWPlatformInfo::getRegStringFromAbsPath(const char* key, const char* name, std::string* out)
{
    if (key != nullptr && key[0] == '~') {
        logError(__PRETTY_FUNCTION__, "Incorrect API being used, please use getString(...) when using ~");
        return false;
    }
    return getRegStringImpl(key, name, out);
}

bool KWPlatformInfo::getRegInt(const char* key, const char* name, int* out)
{
    static const char* const function = __PRETTY_FUNCTION__;
    if (Empty(key) || Empty(name) || out == nullptr)
        return invalidArguments(function);
    // With this 128-byte buffer a value of 128 characters or more fails with -4 in getRegValue.
    char buffer[128] = {0};
    int len = sizeof(buffer);
    DWORD type = 0;
    if (!getRegValue(key, name, &type, buffer, len))
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads 0x as hexadecimal and a leading 0 as octal. The clamps act only where long is
    // wider than int.
    long value = strtol(buffer, &end, 0);
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    *out = static_cast<int>(value);
    // *out was stored before this check, so it changes even when text follows the number. An empty
    // value leaves end at the start, which gives 0 and true.
    if (*end == '\0' || isspace(static_cast<unsigned char>(*end)))
        return true;
    lastError = -1;
    logError(function, std::string("Field ") + name + " in key " + key + " is not a number.");
    return false;
}

bool KWPlatformInfo::setRegValue(const char* key, const char* name, DWORD type, const void* data, int len)
{
    static const char* const function = __PRETTY_FUNCTION__;
    std::string path;
    // For types below the multi-string type, len is not checked and data is read up to its first
    // NUL.
    if (data == nullptr || (type == REG_TYPE_MULTI_STRING && len < 0))
        return invalidArguments(function);
    if (!expandForValue(key, name, function, path))
        return false;
    // A zero length is refused only for types above the multi-string type.
    if (type > REG_TYPE_MULTI_STRING && len == 0) {
        logError(function, "ZERO value length passed as input");
        lastError = -1;
        return false;
    }
    // A multi-string is encoded from its len bytes; any other type is copied up to its first NUL,
    // so len plays no part there.
    std::string text = type == REG_TYPE_MULTI_STRING ? KwEncodeMultiString(static_cast<const char*>(data), len)
                                                     : std::string(static_cast<const char*>(data));
    lastError = 0;
    try {
        KwRegKey handle(true);
        handle.open(path.c_str(), false);
        handle.setValue(name, text.c_str());
        return true;
    } catch (const KwException& e) {
        // The report names the key as the caller gave it, not the expanded path.
        logError(function, std::string("Unable to set field ") + name + " in " + key + " " + MessageOf(e));
        lastError = -1;
        return false;
    }
}

bool KWPlatformInfo::setRegString(const char* key, const char* name, const char* value)
{
    // The length passed counts the NUL. A null value gives len 0 and is then refused by
    // setRegValue's data check.
    return setRegValue(key, name, REG_TYPE_STRING, value, value != nullptr ? static_cast<int>(strlen(value)) + 1 : 0);
}

bool KWPlatformInfo::setRegInt(const char* key, const char* name, int value)
{
    // Checked here so that the failure is reported under this function's signature rather than
    // setRegValue's.
    if (Empty(key) || Empty(name))
        return invalidArguments(__PRETTY_FUNCTION__);
    return setRegString(key, name, FXString::Format("%d", value).c_str());
}

bool KWPlatformInfo::delRegField(const char* key, const char* name)
{
    static const char* const function = __PRETTY_FUNCTION__;
    std::string path;
    if (!expandForValue(key, name, function, path))
        return false;
    // A missing key gives -2 without a report; any exception from delValue becomes -1.
    return onExistingKey(path, function, std::string("Unable to delete field ") + name + " from key " + path + ": ",
                         [&](KwRegKey& handle) {
                             handle.delValue(name);
                             return true;
                         });
}

bool KWPlatformInfo::getRegSubKeysImpl(const char* key, std::list<std::string>* out)
{
    static const char* const function = __PRETTY_FUNCTION__;
    if (Empty(key) || out == nullptr)
        return invalidArguments(function);
    std::string path = expandKeyName(key);
    if (path.empty())
        return false;
    return onExistingKey(path, function, "Unable to get subkeys of " + path + ": ", [&](KwRegKey& handle) {
        *out = handle.getSubKeyNames();
        return true;
    });
}

bool KWPlatformInfo::getRegSubKeysFromAbsPath(const char* key, std::list<std::string>* out)
{
    if (key != nullptr && key[0] == '~') {
        logError(__PRETTY_FUNCTION__, "Incorrect API being used, please use getSubKeys(...) when using ~");
        return false;
    }
    return getRegSubKeysImpl(key, out);
}

bool KWPlatformInfo::GetAllInInstances(std::vector<std::string>& out)
{
    out.clear();
    std::list<std::string> names;
    if (!getRegSubKeysFromAbsPath(productRoot.c_str(), &names))
        return false;
    for (const std::string& name : names) {
        // compare(0, 8, ...) matches only names at least eight characters long that begin with the
        // prefix; a shorter name compares unequal.
        if (name.compare(0, 8, "Instance") == 0)
            out.push_back(name);
    }
    // False both when listing fails and when nothing matches; out was cleared first in either
    // case.
    return !out.empty();
}

bool KWPlatformInfo::delRegKey(const char* key)
{
    static const char* const function = __PRETTY_FUNCTION__;
    if (Empty(key))
        return invalidArguments(function);
    std::string path = expandKeyName(key);
    if (path.empty())
        return false;
    // A top-level key is never deleted.
    std::string::size_type slash = path.rfind('/');
    // Example: "Top" has no "/" and returns true untouched; "Top/A/B" opens "Top/A" and deletes
    // its subkey "B".
    if (slash == std::string::npos)
        return true;
    return onExistingKey(path.substr(0, slash), function, "Unable to delete key " + path + ": ",
                         [&](KwRegKey& handle) {
                             handle.delSubKey(path.substr(slash + 1).c_str());
                             return true;
                         });
}

bool KWPlatformInfo::getRegValues(const char* key, std::map<std::string, std::string>* out)
{
    static const char* const function = __PRETTY_FUNCTION__;
    if (Empty(key) || out == nullptr)
        return invalidArguments(function);
    std::string path = expandKeyName(key);
    if (path.empty())
        return false;
    return onExistingKey(path, function, "Unable to enumerate values of " + path + ": ", [&](KwRegKey& handle) {
        *out = handle.getAll();
        // Names that begin with "." belong to the store itself.
        for (auto value = out->begin(); value != out->end();) {
            // Erasing through the returned iterator keeps the loop valid while it removes entries.
            if (!value->first.empty() && value->first[0] == '.')
                value = out->erase(value);
            else
                ++value;
        }
        return true;
    });
}

bool KWPlatformInfo::renameRegKey(const char* oldKey, const char* newKey)
{
    static const char* const function = __PRETTY_FUNCTION__;
    if (Empty(oldKey) || Empty(newKey))
        return invalidArguments(function);
    lastError = 0;
    // Both names are expanded before the store is touched, so a bad name fails with no lock taken.
    std::string oldPath = expandKeyName(oldKey);
    if (oldPath.empty())
        return false;
    std::string newPath = expandKeyName(newKey);
    if (newPath.empty())
        return false;
    std::string oldDirectory;
    std::string newDirectory;
    std::string reason;
    try {
        // The handle's exclusive hold on the global lock lasts until the handle ends, so no other
        // thread or process sees the tree half moved.
        KwRegKey handle(true);
        oldDirectory = handle.getRegBase() + "/" + oldPath;
        newDirectory = handle.getRegBase() + "/" + newPath;
        // Taken once both directory paths are built; the lock ends with handle on every return
        // path, including the exception path.
        handle.lock(KwFileLock::EXCLUSIVE);
        if (rename(oldDirectory.c_str(), newDirectory.c_str()) == 0)
            return true;
        int err = errno;
        std::string failed = "Failed to rename " + oldDirectory + " to " + newDirectory + ":";
        // EXDEV means the two paths lie on different file systems, where rename cannot move the
        // tree; any other errno is reported as it is.
        if (err != EXDEV) {
            reason = failed + " " + strerror(err);
        } else {
            // Cross-device path: create the target, copy the whole tree into it, then remove the
            // source. A failure after the copy leaves both trees in place.
            CJyError result = CJyDirectory::Create(newDirectory.c_str(), false);
            if (result.IsError()) {
                reason = failed + " " + result.AsString();
            } else if ((result = CJyDirectory::Copy(oldDirectory.c_str(), newDirectory.c_str(), true, "*", true))
                           .IsError()) {
                reason = failed + " " + result.AsString();
            } else if ((result = CJyDirectory::Remove(oldDirectory.c_str(), true, true)).IsError()) {
                reason = failed + result.AsString();
            } else {
                return true;
            }
        }
    } catch (const KwException& e) {
        reason = MessageOf(e);
    }
    // Reached only on failure. The directory texts are empty when the exception came before they
    // were built.
    logError(function, "Unable to rename key " + oldDirectory + " to " + newDirectory + ": " + reason);
    lastError = -1;
    return false;
}

bool KWPlatformInfo::renameRegKey(std::string& oldKey, std::string& newKey)
{
    return renameRegKey(oldKey.c_str(), newKey.c_str());
}

bool KWPlatformInfo::getValue(const std::string& section, const std::string& name, unsigned long long& out)
{
    return getLongLong(section.c_str(), name.c_str(), &out);
}

bool KWPlatformInfo::getValue(const std::string& section, const std::string& name, unsigned long& out)
{
    return getNumber(section.c_str(), name.c_str(), &out);
}

// Only a value (or key) that is missing gets the default: one that could not be read for another
// reason is still there and must not be replaced.
bool KWPlatformInfo::getValue(const std::string& section, const std::string& name, std::string& out,
                              const char* defaultValue)
{
    std::string text;
    if (getString(section.c_str(), name.c_str(), &text)) {
        out = text;
        return true;
    }
    // Only -2 (missing key) and -3 (missing value) take the default. With -1 or -4 the value may
    // exist, so it is not overwritten.
    if (defaultValue == nullptr || (lastError != -2 && lastError != -3))
        return false;
    if (!setString(section.c_str(), name.c_str(), defaultValue, 0))
        return false;
    out = defaultValue;
    return true;
}

bool KWPlatformInfo::getValue(const std::string& section, const std::string& name, char* buf, int& len,
                              const char* defaultValue)
{
    // The caller's room is saved because getString may change len; the default copy uses the
    // original size.
    int size = len;
    if (getString(section.c_str(), name.c_str(), buf, &len))
        return true;
    if (defaultValue == nullptr || (lastError != -2 && lastError != -3))
        return false;
    if (!setString(section.c_str(), name.c_str(), defaultValue, 0))
        return false;
    if (buf != nullptr && size > 0) {
        // strncpy leaves no NUL when the default fills the buffer, so the last byte is forced to
        // NUL. Example: size 4 and default "abcdef" give "abc" and len 4.
        strncpy(buf, defaultValue, static_cast<size_t>(size));
        buf[size - 1] = '\0';
        len = static_cast<int>(strlen(buf)) + 1;
    }
    return true;
}

bool KWPlatformInfo::getValueNames(const std::string& key, std::vector<std::string>& out)
{
    static const char* const function = "bool KWPlatformInfo::getValue(const std::string&, std::vector<std::string>&)";
    std::string name = key;
    // A key without a leading "~" is taken as a section, and an empty key becomes "~".
    if (name.empty() || name[0] != '~')
        name = "~" + name;
    // Only one trailing backslash is dropped, and never from "~" alone.
    if (name.size() > 1 && name.back() == '\\')
        name.pop_back();
    std::string path = expandKeyName(name.c_str());
    // An expansion failure is reported a second time, as invalid arguments.
    if (path.empty())
        return invalidArguments(function);
    return onExistingKey(path, function, "Unable to enumerate values of " + path + ": ", [&](KwRegKey& handle) {
        std::vector<std::string> names;
        // Names that begin with "." belong to the store itself.
        for (const auto& value : handle.getAll()) {
            // An empty name is kept; only names that start with "." are skipped.
            if (value.first.empty() || value.first[0] != '.')
                names.push_back(value.first);
        }
        // The names are collected first and assigned at the end, so out is replaced only when the
        // key could be opened.
        out = names;
        return true;
    });
}

bool KWPlatformInfo::getValue(const std::string& key, std::vector<std::string>& out)
{
    return getValueNames(key, out);
}

bool KWPlatformInfo::getValue(const std::string& key, std::list<std::string>& out)
{
    std::vector<std::string> names;
    if (!getValueNames(key, names))
        return false;
    // The list is replaced only on success; a failure leaves it as it was.
    out.assign(names.begin(), names.end());
    return true;
}

bool KWPlatformInfo::setValue(const std::string& section, const std::string& name, const char* value, int len)
{
    return setString(section.c_str(), name.c_str(), value, len);
}

bool KWPlatformInfo::setValue(const std::string& section, const std::string& name, const std::string& value)
{
    return setString(section.c_str(), name.c_str(), value.c_str(), static_cast<int>(value.size()));
}

bool KWPlatformInfo::setValue(const std::string& section, const std::string& name, unsigned long long value)
{
    return setLongLong(section.c_str(), name.c_str(), value);
}

bool KWPlatformInfo::setValue(const std::string& section, const std::string& name, unsigned long value)
{
    return setNumber(section.c_str(), name.c_str(), value);
}
