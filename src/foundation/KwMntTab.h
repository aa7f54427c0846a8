#pragma once
#include <list>
#include <map>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

// The system's list of mounted file systems, read from "/etc/mtab" anew on every call, with the
// entries of cluster and network file systems marked, and the longest-prefix search for the
// mount point that holds a path. Nothing is kept between calls; every function may run on any
// thread.

// One mounted file system of the plain interface: a zero-filled record of fixed size whose texts
// are cut to their fields and always terminated. Lists belong to the caller, who frees every
// record with free().
struct KwMntEntry {
    KwMntEntry* next;
    char fsname[1024];
    // The mount point without trailing '/' ("/" stays "/").
    char dir[1024];
    char opts[256];
    char type[256];
    // 1 for a cluster or network file system.
    int isCluster;
};

// Orders mount points byte-wise.
struct ltstr {
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};

typedef std::map<std::string, KwMntEntry*, ltstr> KwMntEntryMap;

// Reads the table into a list that runs from its last line to its first, or null. clusterTypes
// (may be null) lists the type names that count as cluster types, with any separators (it is
// cut to 1,023 characters); without it the built-in rule applies. status (may be null) is set
// to 0. errorText (may be null) receives, within errorTextSize bytes, "Failed to stat
// /etc/mtab: <reason>", "Failed to open file /etc/mtab for reading: <reason>" or "Memory
// allocation failed"; a missing table or one without entries gives null without a message.
extern "C" KW_EXPORT KwMntEntry* kwReadMntTabNew(char* errorText, int errorTextSize, const char* clusterTypes,
                                                 int* status);
// kwReadMntTabNew without cluster types and status.
extern "C" KW_EXPORT KwMntEntry* kwReadMntTab(char* errorText, int errorTextSize);
// The table keyed by mount point; the first line of the file wins among lines of one mount
// point. A table without "/" gets the made-up root entry there. False when the reader gives
// nothing. The records belong to the caller (free()).
bool kwReadMntTab(KwMntEntryMap& table, int& status, const char* clusterTypes, char* errorText,
                  unsigned errorTextSize);
// The record whose mount point holds path (the longest one; the first in list order among equal
// lengths), or null; null for a null or empty path.
extern "C" KW_EXPORT KwMntEntry* kwMntTabFind(KwMntEntry* list, const char* path);

// Fills entry (all but next) with the made-up root entry: "root-dev" mounted on "/" with the
// options "default", the file-system type name of "/", not a cluster.
void GetRootEntry(KwMntEntry& entry);

class KwMntTab {
public:
    struct Entry {
        std::string fsname;
        std::string dir;
        bool isCluster;
        std::string opts;
        std::string type;
    };

    // Appends one entry per line of the table, last line first, after the entries list already
    // holds, and the made-up root entry when no line mounts "/". When the reader gives nothing:
    // the ErrNo error of the errno of that moment with the reader's message (empty when it left
    // none), and list unchanged.
    static CJyError getAll(std::list<Entry>& list, const char* clusterTypes);
    static CJyError getAll(std::list<Entry>& list);
    // The entry whose mount point holds path (the longest one; the first in list order among equal
    // lengths), or null; null for a null path or one that does not start with '/'.
    static const Entry* find(const std::list<Entry>& list, const char* path);
};

// Test-only: reads the table from path in place of "/etc/mtab" (also in the messages); null
// restores "/etc/mtab".
void KwMntTabSetPathForTesting(const char* path);
