// Holding a process at a known point so that an engineer can attach a debugger.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/KWPlatformInfo.h"
#include "foundation/CTimeStamp.h"
#include "log/EvDebug.h"
#include "log/EvDebugRegistry.h"

namespace {

// Each sleep lasts one second, so a wait value of N holds the process for about N seconds.
const int kPollMilliseconds = 1000;
// snprintf cuts a longer value name to fit this buffer.
const size_t kValueNameSize = 1024;

}  // namespace

void EvDebug::DebugWait(const char* valueName)
{
    if (valueName == nullptr)
        return;
    KWPlatformInfo info(0, 0);
    unsigned long seconds = 0;
    // When the value is absent or 0, there is no wait and no log line.
    if (!EvDebugReadSetNumber(info, valueName, seconds))
        return;
    DebugLvl("void EvDebug::DebugWait(const char*)", 0,
             "*** Waiting for the debugger to attach, since the registry key [%s], value [%lu] is present", valueName,
             seconds);
    // The loop has no early exit, so the wait runs its full length even after a debugger attaches.
    for (unsigned long i = 0; i < seconds; ++i)
        JYSLEEP_InTeRnAl(kPollMilliseconds, __FILE__, __LINE__);
}

void EvDebug::debugWait()
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    char valueName[kValueNameSize];
    snprintf(valueName, sizeof(valueName), "%s_DEBUGWAITTIME", instance->moduleName.c_str());
    DebugWait(valueName);
}

void EvDebug::debugWait(const char* name)
{
    // The given name replaces the module name in the value name, but a ready instance is still
    // required.
    if (ReadyInstance() == nullptr || name == nullptr)
        return;
    char valueName[kValueNameSize];
    snprintf(valueName, sizeof(valueName), "%s_DEBUGWAITTIME", name);
    DebugWait(valueName);
}

void EvDebug::debugBreak(const char* file, const char* name, int line, int level, bool announce)
{
    EvDebugFileInstance* instance = ResolveInstance();
    // A break whose level is above the instance's debug level is skipped entirely.
    if (instance == nullptr || file == nullptr || instance->debugLevel < level)
        return;
    const bool named = name != nullptr && *name != '\0';
    const char* shownName = named ? name : "";
    // At most one waiting line per call, however many markers it waits for.
    bool announceDue = announce;
    auto waitWhileExists = [&](const std::string& marker, bool namedMarker) {
        // A marker that cannot be reached (no folder, no permission) counts as absent.
        while (access(marker.c_str(), F_OK) == 0) {
            if (announceDue) {
                announceDue = false;
                if (namedMarker)
                    debug("Shared/EvDebug(1958): -Debug-: Waiting because file %s exists. [%s:%d]", marker.c_str(),
                          shownName, line);
                else
                    debug("Shared/EvDebug(1933): -Debug-: Waiting because file %s exists. [%s:%d]", marker.c_str(),
                          shownName, line);
            }
            JYSLEEP_InTeRnAl(kPollMilliseconds, __FILE__, __LINE__);
        }
    };
    // The markers are waited on in order. With file "/tmp/brk" and name "init", the order is
    // /tmp/brk, /tmp/brk.go, /tmp/brk.init, /tmp/brk.init.go.
    const std::string marker(file);
    waitWhileExists(marker, false);
    waitWhileExists(marker + ".go", false);
    if (!named)
        return;
    const std::string namedMarker = marker + "." + name;
    waitWhileExists(namedMarker, true);
    waitWhileExists(namedMarker + ".go", true);
}
