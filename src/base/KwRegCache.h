#pragma once
// The process-wide cache of registry values files (".properties"), and the only code that reads
// or writes them.
//
// Every read first compares the file's stamp (modification time, size, inode) with the cached
// one, so an unchanged file costs one stat. Every change is written through at once by a save
// that never leaves a partial file: a temporary file is written, synced, read back and compared,
// backdated, given the product group and renamed over the old one.
//
// Across processes the cache relies on its callers (the registry key handles): set, delValue and
// setAll run under the exclusive global registry lock, reads with reload under at least the
// shared one. Within the process one critical section serializes every operation.
//
// Values file: one line per value, name, one blank, value, newline, in ascending byte order of the
// names, always with a ".kw.filler" line of 0 to 63 blanks.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/CJyError.h"

class KwCriticalSectionH;

class KwRegCache {
public:
    typedef std::map<std::string, std::string> ValueMap;

    // The cached content of one values file and the stamp of the file it came from. A new entry
    // has a zero stamp, which never matches a file.
    struct Key {
        int32_t mtime = 0;
        // Compared with the file's 64-bit size after sign extension: a file of 2 GiB or more
        // never matches.
        int32_t size = 0;
        uint64_t inode = 0;
        ValueMap values;
    };

    KwRegCache();
    ~KwRegCache();
    KwRegCache(const KwRegCache&) = delete;
    KwRegCache& operator=(const KwRegCache&) = delete;

    // Every operation returns the empty error value on success. path is the values-file path.
    // reload true tells the cache that the caller holds the global registry lock, so that it may
    // load a changed file; without it a changed file gives EAGAIN.

    // Copies the value of name into out; ENOENT when the value (or the file) does not exist.
    CJyError get(const std::string& path, const std::string& name, std::string* out, bool reload);
    // Replaces the content of out with all values.
    CJyError getAll(const std::string& path, ValueMap* out, bool reload);
    // Sets one value / removes one value (an absent one too) and saves.
    CJyError set(const std::string& path, const std::string& name, const std::string& value);
    CJyError delValue(const std::string& path, const std::string& name);
    // Replaces every value with the map and saves.
    CJyError setAll(const std::string& path, const ValueMap& values);

    // Compares the file's stamp with the key's: a missing file empties the key; a changed file is
    // loaded (reload) or refused with EAGAIN.
    CJyError validate(const std::string& path, Key& key, bool reload);
    // Reads and parses the file into the emptied key and takes its stamp.
    CJyError load(const std::string& path, Key& key);
    // Writes the key's values by the save protocol (the directory chain is created) and takes the
    // new file's stamp; a group other than 0 is given to the file.
    CJyError save(const std::string& path, Key& key, gid_t group);

    // The group id for new files: 0 for a process of the real user root, else the product
    // group's id, or 0 when there is none.
    static gid_t getOrvantaGroup();

    // What a values file can hold: names are not empty and hold no blank, newline, carriage
    // return or NUL; values hold no newline or NUL. Anything else would change other lines or cut
    // the file short when it is read back.
    static bool isStorableName(const std::string& name);
    static bool isStorableValue(const std::string& value);

private:
    Key& entry(const std::string& path);
    CJyError checkStorable(const std::string& path, const ValueMap& values) const;

    KwCriticalSectionH* csec;
    std::map<std::string, Key> entries;
};
