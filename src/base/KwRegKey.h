#pragma once
// A handle on one key of the registry store.
//
// The store is a tree of directories under one root: each directory is a key, its
// subdirectories are its subkeys, and its values are the lines of the file ".properties" in it.
// Values are served from the process-wide cache, which checks the file before every use. Every
// change, in any process of the machine, holds the whole-file lock of root + "/.global.lock"
// exclusively; a reload of a changed file holds it shared; reads of an unchanged file take no
// lock, since files are only ever replaced whole.
//
// Value names never contain blanks: every operation replaces each blank of a name by '_'. Value
// names hold no line break and values no newline.
//
// Failures are KwException texts ("KwRegKey::<operation>(): <message>"): thrown in throw mode,
// else the operation returns -1 (null, empty) and keeps the text as the last error. A handle
// belongs to one thread at a time.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/KwFileLock.h"
#include "foundation/CJyError.h"

class KwByteStream;
class KwRegCache;

// The registry directory below the root prefix: empty until the first handle sets it from the
// environment variable KWREG, or to "/etc/TarnwellRegistry" when that is unset or empty. Made on
// first use and never destroyed, so that handles opened by other files' load-time set-up or
// static destructors find it.
std::string& KWNROOTREG();

// Process-wide state of the store: the one value cache.
class KwRegSS {
public:
    // Creates the cache when there is none. Runs at load and in every handle's constructor.
    static void init();

    static KwRegCache* cache;
};

class KwRegKey {
public:
    // A closed handle on the root KWPI_Focus::getRegRoot() + KWNROOTREG.
    explicit KwRegKey(bool throwFlag);
    // Releases the handle's own lock hold, if any.
    ~KwRegKey();
    KwRegKey(const KwRegKey&) = delete;
    KwRegKey& operator=(const KwRegKey&) = delete;

    // Makes keyPath (relative to the root; leading and trailing '/' and '\' dropped, '\' read as
    // '/', a run of '/' read as one) the handle's key; the handle is open from then on, also when
    // the key does not exist. A path that is empty or has a ".." component is refused. Returns 0; -2 when mustExist and the key
    // directory is missing (no error text); -1 on failure in return-code mode.
    int open(const char* keyPath, bool mustExist);

    // The value's text, valid until the next getValue on this handle; null when the value or the
    // values file does not exist, or on failure in return-code mode.
    const char* getValue(const char* name);
    // Sets the value; a value already stored writes nothing. 0 or -1.
    int setValue(const char* name, const char* value);
    // Removes the value (the file is rewritten even when it was absent). 0 or -1.
    int delValue(const char* name);
    // Replaces every value of the key with the map; failures show only in the last error in
    // return-code mode.
    void setAll(const std::map<std::string, std::string>& values);
    // Every value, sorted by name (empty on failure in return-code mode).
    std::map<std::string, std::string> getAll();
    // The value names in byte order (".kw.filler" included for files this system saved).
    std::list<std::string> getValueNames();
    // The names of the subdirectories, in the order the directory yields them; empty when the
    // key directory does not exist.
    std::list<std::string> getSubKeyNames();
    // Renames a subkey. 0 or -1.
    int renameSubKey(const char* oldName, const char* newName);
    // Removes a subkey with its whole tree, subkeys first; a missing one is no error. 0 or -1.
    int delSubKey(const char* name);
    // Removes root/keyPath with its whole tree when it exists. Takes no lock of its own.
    static void delKey(const std::string& root, const std::string& keyPath);

    // Makes root (no prefix added) the handle's root. Throws, in both modes, when the handle is
    // open.
    void setRegBase(const char* root);
    // The handle's root directory: the prefix and the registry directory, or what setRegBase set.
    const std::string& getRegBase() const { return root; }

    // Takes / releases the handle's own hold on the global lock, without time-out. The
    // operations' own holds nest inside it. 0 or -1.
    int lock(KwFileLock::LockType type);
    int unlock();

    // Appends the open key with its values and its whole subtree to out, at out's position, as
    // one self-checking record: check word and body length (4 bytes each, lowest byte first),
    // then the body: a 0x03 item per subkey (name, then the subkey's own record) in directory
    // order, a 0x01 name / 0x02 value pair per value in byte order of the names, and the end
    // item 0x00. The check word is the CRC-32 register (reflected 0xEDB88320, preset
    // 0xFFFFFFFF, not inverted) over the body; a nested record's word covers its own body, the
    // enclosing word the nested record whole. Holds the global lock shared throughout; out must
    // seek back (a memory or file stream). A subkey that vanishes while the record is written is
    // left out. A key directory reached a second time (a subkey that links to an ancestor or to a
    // key already written) fails the export, with a log line naming it. 0, or -1 in return-code
    // mode; a failure leaves a partial record in out.
    int encode(KwByteStream& out);
    // Reads one such record from in into the open key, under the global lock held exclusively:
    // the check word is verified before anything is written; then every key the record names
    // gets exactly the record's values, its directory created when missing; keys on disk that
    // the record does not name stay. Names that would lead elsewhere (a subkey name with '/' or
    // '\', ".", "..") or not survive the values file (white space in a value name, a newline in
    // a value) are refused before that key is written, and so is a value name without its value.
    // Subkeys written before a failure stay.
    // 0, or -1 in return-code mode.
    int decode(KwByteStream& in);

    // The last error text ("KwRegKey::<operation>(): <message>"), or null when there is none.
    const char* getLastError() const;

private:
    // Runs body; a KwException becomes the last error text and is rethrown in throw mode, else
    // onFailure is returned.
    template <typename Result, typename Body>
    Result guarded(Result onFailure, Body body);
    // The name with blanks replaced by '_'; throws for an empty name and one with a line break.
    std::string checkName(const std::string& name, const char* operation) const;
    void requireOpen(const char* operation) const;
    // Asks the cache without reloading, and again under the shared global lock when the file
    // changed on disk.
    template <typename Ask>
    CJyError readFromCache(Ask ask);
    // Runs change (a cache operation) under the exclusive global lock and throws its error.
    template <typename Change>
    void changeUnderLock(const char* operation, Change change);
    // Key directories (device, inode) an export has written so far.
    typedef std::set<std::pair<uint64_t, uint64_t>> ExportedKeys;
    // The record of the open key and its subtree, under the global lock the caller holds; throws.
    void encodeTree(KwByteStream& out, ExportedKeys& exported);

    std::string lastError;
    std::string root;
    std::string lockFile;
    std::string valuesFile;
    std::string keyPath;
    std::string valueBuffer;
    bool throwOnError;
    KwFileLock fileLock;
};
