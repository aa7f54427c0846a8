// Installing a new firewall configuration text as the instance's "FwConfig.txt": refused when its
// tunnel ports collide with another instance of the machine, a no-op when the file already says
// the same, otherwise installed with the fallback entries that keep the management server
// reachable, after which the tunnel daemon is told to reload.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/KWPI_Focus.h"
#include "events/EvEvent.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwFilesLock.h"
#include "firewall/KwFwUtils.h"
#include "foundation/FXFile.h"
#include "foundation/KwException.h"

namespace {

const char kApply[] = "KwFwClient::applyNewFwConfig";

// The critical event of a configuration refused for a tunnel port another instance uses.
const int kPortConflictEvent = 0x2e000003;
// Argument kinds of the event library.
const int kIntArgument = 5;
const int kStringArgument = 11;

struct Paths {
    std::string config;  // the instance file
    std::string fresh;   // the new text
    std::string merged;  // the new text with fallback entries
};

// Writes text into path, replacing it, or throws.
void WriteText(const std::string& path, const char* text)
{
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr)
        throw KwFwError(-1, "Couldn't open " + path + " for writing");
    const size_t length = strlen(text);
    const bool written = fwrite(text, 1, length, out) == length;
    // A text that did not reach the disk whole must not be installed.
    if (fclose(out) != 0 || !written)
        throw KwFwError(-1, "Couldn't write to " + path);
}

// The whole content of an open file, or throws.
std::string ReadWhole(FILE* in, const std::string& path)
{
    std::string content;
    char block[8192];
    size_t got;
    while ((got = fread(block, 1, sizeof block, in)) > 0)
        content.append(block, got);
    if (ferror(in))
        throw KwFwError(-1, "Couldn't read " + path);
    return content;
}

void Move(const std::string& from, const std::string& to)
{
    if (FXFile::KWMoveFileEx(from, to, 1).IsError())
        throw KwFwError(-1, "Couldn't rename " + from + " to " + to);
}

void RaisePortConflict(int port, const std::string& other)
{
    const char* focus = KWPI_Focus::getFocus();
    const int32_t value = port;
    EvEvent event;
    event.addArgument(focus != nullptr ? focus : "", kStringArgument);
    event.addArgument(&value, kIntArgument);
    event.addArgument(other.c_str(), kStringArgument);
    event.CriticalEvent(kPortConflictEvent, 0, 0);
}

// Installs the new text over the instance file; false when the file already holds exactly text.
// The caller holds the firewall files lock. Throws on failure.
bool Install(const Paths& paths, const char* text)
{
    FILE* in = fopen(paths.config.c_str(), "r");
    if (in == nullptr) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Couldn't open %s for reading. Overwriting it with new config.", kApply,
                     paths.config.c_str());
        Move(paths.fresh, paths.config);
        return true;
    }
    std::string current;
    try {
        current = ReadWhole(in, paths.config);
    } catch (...) {
        fclose(in);
        throw;
    }
    fclose(in);
    if (!current.empty() && current == text)
        return false;
    const KwFwError merged = KwFwClient::generateFallBackInfo(paths.config, paths.fresh, paths.merged);
    if (merged.code != 0 || !merged.text.empty())
        throw merged;
    Move(paths.merged, paths.config);
    return true;
}

} // namespace

KwFwError KwFwClient::applyNewFwConfig(const char* text)
{
    if (text == nullptr)
        return KwFwError(-1, "No configuration text given.");
    const std::string dir = getConfigDir();
    if (dir.empty())
        return KwFwError(-1, "Failed to retrieve Orvanta Config directory.");
    Paths paths;
    paths.config = dir + "/" + "FwConfig.txt";
    paths.fresh = paths.config + ".new.txt";
    paths.merged = paths.config + ".dst.txt";

    KwFwError remembered;
    try {
        KwFwFilesLock lock;
        try {
            WriteText(paths.fresh, text);

            int port = -1;
            std::string other;
            const KwFwError check = checkTunnelPortConflicts(paths.fresh.c_str(), &port, &other);
            if (!check.text.empty()) {
                kwfw_log_msg(0, 0, 1, "", "%s(): Failed to check tunnel port conflict. (%s)", kApply,
                             check.text.c_str());
                remembered = check;
            } else if (!other.empty()) {
                // Nothing is installed; the new text stays beside the file for inspection.
                RaisePortConflict(port, other);
                return KwFwError(-1, "Found a conflicting tunnel port (" + std::to_string(port) + ") under instance (" +
                                         other + ")");
            }

            if (!Install(paths, text)) {
                kwfw_log_msg(0, 0, 0, "", "%s(): Config didn't change, nothing to do.", kApply);
                unlink(paths.fresh.c_str());
                return remembered;
            }
        } catch (...) {
            // No work file outlives a failed installation.
            unlink(paths.fresh.c_str());
            unlink(paths.merged.c_str());
            throw;
        }
        unlink(paths.fresh.c_str());
        unlink(paths.merged.c_str());
    } catch (const KwFwError& error) {
        return error;
    } catch (const KwException& exception) {
        return KwFwError(exception);
    }

    // The daemon is told only once the lock is released, so that it can read the files at once.
    const KwFwError reload = kwfwdReloadCfg();
    if (reload.code != 0 || !reload.text.empty())
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", kApply, reload.text.c_str());
    return remembered;
}
