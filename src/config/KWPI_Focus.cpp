/*
 * Keeps the process-wide instance focus, registry root prefix, product group and focus-change
 * callbacks in file-scope buffers, strings and atomics. Every public method except the
 * registry-root pair first builds a temporary KWPI_Focus, whose constructor creates the callback
 * lock and list once. setFocus copies the trimmed name and then runs the callbacks under that
 * lock. getOrvantaGroup triggers joinOrvantaGroup on first use; it reads the environment and then
 * the registry, may change the process group id, and publishes the name through s_groupFound.
 */
#include "config/KWPI_Focus.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/KwProductGroup.h"
#include "base/KwRegKey.h"
#include "base/KwSync.h"
#include "foundation/KwException.h"

namespace {

const size_t kTextSize = 256;

char s_focus[kTextSize];
char s_orvantaGroup[kTextSize];
// getRegRoot hands out this string's c_str(), so a later setRegRoot can invalidate a pointer a
// caller still holds.
std::string s_regRootPath;

// The group is published once it was found; init marks that getOrvantaGroup determined it;
// busy keeps a determination from running twice at once or from itself (it reads the registry,
// whose file locks ask for the group).
std::atomic<bool> s_groupFound{false};
std::atomic<bool> s_groupInit{false};
std::atomic<bool> s_groupBusy{false};

KwCriticalSectionH* s_cbLock = nullptr;
std::vector<std::pair<KWPI_Focus::FocusChangedCB, void*>>* s_cbList = nullptr;

// Truncates to kTextSize - 1 characters and always terminates; a 300-character text keeps its
// first 255.
void CopyText(char* target, const std::string& text)
{
    size_t length = std::min(text.size(), kTextSize - 1);
    memcpy(target, text.data(), length);
    target[length] = '\0';
}

}  // namespace

// call_once makes the allocation happen on the first construction only, even with concurrent
// callers; the shown code never deletes the lock or list.
KWPI_Focus::KWPI_Focus()
{
    static std::once_flag once;
    std::call_once(once, [] {
        s_cbLock = new KwCriticalSectionH;
        s_cbList = new std::vector<std::pair<FocusChangedCB, void*>>;
    });
}

KWPI_Focus::~KWPI_Focus() {}

const char* KWPI_Focus::getFocus()
{
    KWPI_Focus init;
    return s_focus;
}

void KWPI_Focus::setFocus(const char* instance)
{
    KWPI_Focus init;
    if (instance == nullptr || *instance == '\0')
        return;
    std::string name(instance);
    // With no backslash, find returns npos and the whole text stays; "inst1\\cellA" becomes
    // "inst1".
    name = name.substr(0, name.find('\\'));
    if (name.size() > kTextSize - 1)
        name.resize(kTextSize - 1);
    if (name == s_focus)
        return;
    CopyText(s_focus, name);
    // Callbacks run while s_cbLock is held, in the order addFocusChangedCB appended them.
    KwCriticalSectionHold hold(s_cbLock);
    for (const auto& entry : *s_cbList) {
        if (entry.first != nullptr)
            entry.first(s_focus, entry.second);
    }
}

void KWPI_Focus::addFocusChangedCB(FocusChangedCB callback, void* data)
{
    KWPI_Focus init;
    KwCriticalSectionHold hold(s_cbLock);
    s_cbList->emplace_back(callback, data);
}

const char* KWPI_Focus::getRegRoot()
{
    return s_regRootPath.c_str();
}

void KWPI_Focus::setRegRoot(const char* prefix)
{
    if (prefix == nullptr)
        return;
    std::string value(prefix);
    if (!value.empty() && value.back() == '/')
        value.pop_back();
    s_regRootPath = value;
}

const char* KWPI_Focus::getOrvantaGroup()
{
    KWPI_Focus init;
    // s_groupInit is set even when no group was found, so later calls return the empty name
    // without searching again.
    if (!s_groupFound.load(std::memory_order_acquire) && !s_groupInit.load(std::memory_order_acquire)) {
        joinOrvantaGroup();
        s_groupInit.store(true, std::memory_order_release);
    }
    return s_groupFound.load(std::memory_order_acquire) ? s_orvantaGroup : "";
}

void KWPI_Focus::joinOrvantaGroup()
{
    KWPI_Focus init;
    // exchange claims the busy flag atomically; a concurrent or nested caller sees true and
    // returns at once without waiting for the result.
    if (s_groupFound.load(std::memory_order_acquire) || s_groupBusy.exchange(true))
        return;
    std::string candidate;
    const char* fromEnvironment = getenv("ORVANTA_GROUP");
    if (fromEnvironment != nullptr)
        candidate = fromEnvironment;
    // The registry is consulted only when ORVANTA_GROUP gave nothing and a focus is set, since the
    // key path is built from the focus.
    if (candidate.empty() && s_focus[0] != '\0') {
        try {
            KwRegKey key(true);
            key.open((std::string("Orvanta/") + s_focus + "/Base").c_str(), false);
            const char* value = key.getValue("sOrvantaGroup");
            if (value != nullptr)
                candidate = value;
        } catch (const KwException&) {
            candidate.clear();
        }
    }
    if (!candidate.empty()) {
        gid_t group = 0;
        // The name is recorded even when the group lookup fails or setgid fails; the setgid result
        // is discarded.
        if (KwGroupIdByName(candidate.c_str(), &group) && getuid() == 0 && getgid() != group) {
            int ignored = setgid(group);
            (void)ignored;
        }
        CopyText(s_orvantaGroup, candidate);
        // The release store follows CopyText, so a reader whose acquire load sees true also sees
        // the complete name.
        s_groupFound.store(true, std::memory_order_release);
    }
    s_groupBusy.store(false);
}

void KWPI_Focus::resetForTest()
{
    KWPI_Focus init;
    s_focus[0] = '\0';
    s_orvantaGroup[0] = '\0';
    s_regRootPath.clear();
    s_groupFound.store(false);
    s_groupInit.store(false);
    s_groupBusy.store(false);
    KwCriticalSectionHold hold(s_cbLock);
    s_cbList->clear();
}
