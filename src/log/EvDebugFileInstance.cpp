/*
 * Copy construction and assignment of a log instance: each atomic field is copied through load()
 * and stored into its counterpart, and the two strings are assigned. The copy therefore points at
 * the same engine and list position as its source.
 */
#include "log/EvDebugFileInstance.h"

EvDebugFileInstance::EvDebugFileInstance(const EvDebugFileInstance& other)
{
    *this = other;
}

EvDebugFileInstance& EvDebugFileInstance::operator=(const EvDebugFileInstance& other)
{
    if (this == &other)
        return *this;
    state = other.state.load();
    listIndex = other.listIndex.load();
    engine = other.engine.load();
    debugLevel = other.debugLevel.load();
    defaultDebugLevel = other.defaultDebugLevel.load();
    jobId = other.jobId.load();
    moduleName = other.moduleName;
    loggingTurnedOff = other.loggingTurnedOff.load();
    prefixMessage = other.prefixMessage;
    lastRefresh = other.lastRefresh.load();
    return *this;
}
