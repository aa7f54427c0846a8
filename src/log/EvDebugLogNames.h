#pragma once
// The rows of the log-name table, generated at build time from EvDebugLogNames.txt by
// tools/lognames.py: one (log id, module name) row per module, in ascending id order, each id the
// log id of its name. Internal to src/log; EvDebug::getLogId and EvDebug::GetLogName read the
// table built from them.

struct EvDebugLogNameRow {
    unsigned id;
    const char* name;
};

extern const EvDebugLogNameRow kEvDebugLogNames[];
extern const unsigned kEvDebugLogNameCount;
