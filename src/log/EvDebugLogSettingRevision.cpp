// The expiry of raised debug settings.
#include <map>
#include <set>

#include <boost/make_shared.hpp>

#include "config/KWPlatformInfo.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebugLogSettingManager.h"
#include "log/EvDebugMaintenanceClock.h"
#include "log/EvDebugRegistry.h"

namespace {

// Function signatures used as the tag of each log line.
const char kReviseFunction[] = "void EvDebugLogSettingManager::ReviseEventManagerDebugSetting()";
const char kByModuleFunction[] = "void EvDebugLogSettingManager::ReviseEventManagerDebugSettingByModule(const char*)";
const char kPairFunction[] =
    "void EvDebugLogSettingManager::ReviseModuleDebugSettingPair(const std::string&, const std::string&, int)";
const char kAddFunction[] = "void EvDebugLogSettingManager::AddModuleDebugUntilSetting(const char*, const char*, int)";
const char kDeleteFunction[] = "void EvDebugLogSettingManager::DeleteModuleDebugUntilSetting(const char*, const char*)";
const char kFirewallFunction[] = "void EvDebugLogSettingManager::ReviseFirewallDebugSetting()";

const char kFirewallSection[] = "Firewall";
const char kFirewallValue[] = "nDEBUG";
// Seven days in seconds, the lifetime of a raised firewall "nDEBUG".
const int kFirewallLifetime = 604800;

}  // namespace

// The table order matters to GetModuleNameInDebugSettingString. Each until name begins with its
// setting name, so "Net_DEBUGLEVEL_UNTIL" matches "_DEBUGLEVEL" and yields the same module "Net"
// as its setting. Lifetimes are in seconds: 604800 is 7 days and 86400 is 1 day.
const SettingToRevise _SETTING_TO_REVISE[4] = {
    {"_DEBUGLEVEL", "_DEBUGLEVEL_UNTIL", 604800},
    {"_MAXLOGFILESIZE", "_MAXLOGFILESIZE_UNTIL", 604800},
    {"_MAXLOGFILEBACKUPS", "_MAXLOGFILEBACKUPS_UNTIL", 604800},
    {"_DEBUGWAITTIME", "_DEBUGWAITTIME_UNTIL", 86400},
};

// Each manager holds its own platform-info accessor, built with (0, 0) like the other readers in
// this library, shared by all the revision steps of one run.
EvDebugLogSettingManager::EvDebugLogSettingManager() : m_info(boost::make_shared<KWPlatformInfo>(0, 0)), m_log(nullptr)
{
}

EvDebugLogSettingManager::~EvDebugLogSettingManager() = default;

// Cuts at the first match of the first suffix, in table order, that occurs anywhere in the name.
// "Net_MAXLOGFILESIZE_UNTIL" gives "Net". A name that starts with a suffix, such as "_DEBUGLEVEL",
// gives empty text, which the caller skips.
std::string EvDebugLogSettingManager::GetModuleNameInDebugSettingString(const std::string& valueName)
{
    for (const SettingToRevise& row : _SETTING_TO_REVISE) {
        const std::string::size_type at = valueName.find(row.setting);
        if (at != std::string::npos)
            return valueName.substr(0, at);
    }
    return std::string();
}

void EvDebugLogSettingManager::ReviseEventManagerDebugSetting()
{
    std::map<std::string, std::string> values;
    // values receives the section's value names with their texts. Only the names are used here.
    m_info->getRegValues((std::string("~") + kEvDebugSection).c_str(), &values);
    // The set makes each module revised once, even when it has several setting and until values.
    // Modules are revised in sorted order.
    std::set<std::string> modules;
    for (const auto& value : values) {
        m_log.DebugLvl(kReviseFunction, 12, "Found %s", value.first.c_str());
        const std::string module = GetModuleNameInDebugSettingString(value.first);
        if (module.empty() || !modules.insert(module).second)
            continue;
        m_log.DebugLvl(kReviseFunction, 10, "Add to moduleSet - [%s]", module.c_str());
    }
    for (const std::string& module : modules)
        ReviseEventManagerDebugSettingByModule(module.c_str());
}

void EvDebugLogSettingManager::ReviseEventManagerDebugSettingByModule(const char* module)
{
    if (module == nullptr || *module == '\0') {
        m_log.DebugLvl(kByModuleFunction, 7, "Got empty module name!");
        return;
    }
    // Each of the four kinds is revised on its own. A failure on one kind does not stop the
    // others.
    for (const SettingToRevise& row : _SETTING_TO_REVISE)
        ReviseModuleDebugSettingPair(module + row.setting, module + row.until, row.lifetime);
}

// A setting that exists but is not read as a number by getNumber counts as absent. Its until value
// is then removed, and the setting itself is kept.
void EvDebugLogSettingManager::ReviseModuleDebugSettingPair(const std::string& setting, const std::string& until,
                                                           int lifetime)
{
    m_log.DebugLvl(kPairFunction, 10, "Processing - %s : %s : %u secs", setting.c_str(), until.c_str(),
                   static_cast<unsigned>(lifetime));
    unsigned long value = 0;
    if (!m_info->getNumber(kEvDebugSection, setting.c_str(), &value)) {
        DeleteModuleDebugUntilSetting(kEvDebugSection, until.c_str());
        return;
    }
    unsigned long expiry = 0;
    // On the first sighting, only the until stamp is written. The raised setting lives on until a
    // later revision finds the stamp passed.
    if (!m_info->getNumber(kEvDebugSection, until.c_str(), &expiry)) {
        AddModuleDebugUntilSetting(kEvDebugSection, until.c_str(), lifetime);
        return;
    }
    const time_t now = EvDebugMaintenanceTime();
    // Stored as a 32-bit number.
    const uint32_t stamp = static_cast<uint32_t>(expiry);
    if (static_cast<int64_t>(stamp) >= static_cast<int64_t>(now))
        return;
    m_log.DebugLvl(kPairFunction, 7, "Expire [%s\\%s] ... expiration_time:0x%x < current_time:0x%x", kEvDebugSection,
                   setting.c_str(), stamp, static_cast<unsigned>(now));
    // The until value is deleted only after the setting is gone. A setting that cannot be deleted
    // keeps its passed stamp, so the next revision tries again at once.
    if (m_info->deleteField(kEvDebugSection, setting.c_str()))
        DeleteModuleDebugUntilSetting(kEvDebugSection, until.c_str());
    else
        m_log.DebugLvl(kPairFunction, 7, "Failed to delete [%s\\%s]", kEvDebugSection, setting.c_str());
}

void EvDebugLogSettingManager::AddModuleDebugUntilSetting(const char* section, const char* name, int lifetime)
{
    // With now at 1000 and a lifetime of 604800, the stored stamp is 605800.
    const unsigned long value = static_cast<unsigned long>(EvDebugMaintenanceTime() + lifetime);
    if (m_info->setNumber(section, name, value))
        m_log.DebugLvl(kAddFunction, 10, "Add expiration time [%s\\%s] - 0x%x", section, name,
                       static_cast<unsigned>(value));
    else
        m_log.DebugLvl(kAddFunction, 7, "Failed to add expiration time [%s\\%s] - 0x%x", section, name,
                       static_cast<unsigned>(value));
}

void EvDebugLogSettingManager::DeleteModuleDebugUntilSetting(const char* section, const char* name)
{
    unsigned long value = 0;
    // Only a value that reads as a number is deleted. A missing name is passed over silently, and
    // a non-numeric value with that name is left in place.
    if (!m_info->getNumber(section, name, &value))
        return;
    if (m_info->deleteField(section, name))
        m_log.DebugLvl(kDeleteFunction, 7, "Deleted [%s\\%s]", section, name);
    else
        m_log.DebugLvl(kDeleteFunction, 7, "Failed to delete [%s\\%s]", section, name);
}

// Revises the firewall value the same way as the EventManager settings, with one difference: an
// expired value is disabled by wrapping it in '*' instead of deleting it.
void EvDebugLogSettingManager::ReviseFirewallDebugSetting()
{
    const std::string until = std::string(kFirewallValue) + "_UNTIL";
    std::string text;
    if (!m_info->getString(kFirewallSection, kFirewallValue, &text)) {
        m_log.DebugLvl(kFirewallFunction, 10, "[%s\\%s] doesn't exist", kFirewallSection, kFirewallValue);
        DeleteModuleDebugUntilSetting(kFirewallSection, until.c_str());
        return;
    }
    m_log.DebugLvl(kFirewallFunction, 10, "Found [%s\\%s]:[%s]", kFirewallSection, kFirewallValue, text.c_str());
    // A text starting with '*' is already disabled, so its stamp is dropped. If the value is
    // raised again later, it gets a fresh seven-day lifetime.
    if (!text.empty() && text[0] == '*') {
        DeleteModuleDebugUntilSetting(kFirewallSection, until.c_str());
        return;
    }
    unsigned long expiry = 0;
    if (!m_info->getNumber(kFirewallSection, until.c_str(), &expiry)) {
        AddModuleDebugUntilSetting(kFirewallSection, until.c_str(), kFirewallLifetime);
        return;
    }
    // Same 32-bit stamp compared in 64 bits as for the EventManager settings; a stamp equal to now
    // has not passed.
    const uint32_t stamp = static_cast<uint32_t>(expiry);
    if (static_cast<int64_t>(stamp) >= static_cast<int64_t>(EvDebugMaintenanceTime()))
        return;
    // "3" becomes "*3*". The length passed is disabled.size(), without the terminating null.
    const std::string disabled = "*" + text + "*";
    if (m_info->setString(kFirewallSection, kFirewallValue, disabled.c_str(), static_cast<int>(disabled.size()))) {
        m_log.DebugLvl(kFirewallFunction, 7, "Set [%s\\%s] to [%s]", kFirewallSection, kFirewallValue, disabled.c_str());
        // The stamp goes only after the wrap was written. A failed write keeps it, so the next
        // revision retries.
        DeleteModuleDebugUntilSetting(kFirewallSection, until.c_str());
    } else {
        m_log.DebugLvl(kFirewallFunction, 7, "Failed to set [%s\\%s] to [%s]", kFirewallSection, kFirewallValue,
                       disabled.c_str());
    }
}

// A new manager is made for each run, so every run reads the settings afresh. The EventManager
// settings are revised before the firewall value.
extern "C" int ReviseDebugLogSetting_OnTimer()
{
    return KwGuardEntry("ReviseDebugLogSetting_OnTimer", 0, [&]() -> int {
        EvDebugLogSettingManager manager;
        manager.ReviseEventManagerDebugSetting();
        manager.ReviseFirewallDebugSetting();
        return 0;
    });
}
