#include "crypto/KwcKeySettings.h"

#include <sys/stat.h>

#include <string>

#include "base/KwMonitor.h"
#include "base/KwRegKey.h"
#include "config/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/Kwc.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

const char kFunction[] = "KwcKeySettings";
const int kKeyLength = 16;

const unsigned char kDefaultScramblerKey[kKeyLength] = {0x5f, 0x1c, 0x93, 0xe2, 0x47, 0xa8, 0x0b, 0x6d,
                                                        0xd4, 0x39, 0xc5, 0x72, 0x1e, 0x8f, 0x60, 0xb3};
const unsigned char kDefaultKeyWrapKey[kKeyLength] = {0x3a, 0x91, 0xc4, 0x0e, 0x7d, 0x52, 0xe8, 0x1f,
                                                      0xa6, 0x63, 0x2b, 0x9c, 0xf0, 0x47, 0xd5, 0x88};

// One setting and what the process has read of it.
struct Setting {
    Setting(const char* name, const unsigned char* defaultValue) : name(name), defaultValue(defaultValue) {}

    const char* name;
    const unsigned char* defaultValue;
    bool read = false;
    KwcBucket value;
};

Setting scramblerSetting{KwcKeySettings::scramblerKeyName, kDefaultScramblerKey};
Setting keyWrapSetting{KwcKeySettings::keyWrapKeyName, kDefaultKeyWrapKey};

// Serialises the reading and forgetting of both settings; a base-library lock, so that a child
// process after fork() finds it free.
class SettingsLock {
public:
    SettingsLock() { section().enter(true); }
    ~SettingsLock() { section().leave(); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    static KwCriticalSection& section()
    {
        static KwCriticalSection lock;
        return lock;
    }
};

[[noreturn]] void refuse(const std::string& message)
{
    EvDebug(nullptr).Error(kFunction, "%s", message.c_str());
    throw KwException(kFunction, message, __FILE__, __LINE__, -1);
}

void wipe(std::string& text)
{
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// Why a file or directory may have been written by someone other than root, or empty.
std::string untrusted(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return path + " cannot be examined";
    if (info.st_uid != 0)
        return path + " is owned by user id " + std::to_string(info.st_uid) + ", not root";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by its group or by others";
    return std::string();
}

// Checks the registry root, every directory below it down to keyPath, and the key's values file.
std::string untrustedKey(const std::string& keyPath)
{
    std::string path = KwRegKey(true).getRegBase();
    std::string reason = untrusted(path);
    std::string::size_type start = 0;
    while (reason.empty() && start <= keyPath.size()) {
        std::string::size_type slash = keyPath.find('/', start);
        std::string component = keyPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!component.empty()) {
            path += "/" + component;
            reason = untrusted(path);
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (reason.empty())
        reason = untrusted(path + "/.properties");
    return reason;
}

// The setting's key: the stored one when it is present and trusted, else the default.
KwcBucket readSetting(const Setting& setting)
{
    const std::string what = std::string("the setting ") + setting.name + " of section " + KwcKeySettings::sectionName;
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return KwcBucket(setting.defaultValue, kKeyLength);

    KWPlatformInfo info;
    std::string text;
    if (!info.getString(KwcKeySettings::sectionName, setting.name, &text)) {
        if (info.lastError == -2 || info.lastError == -3)
            return KwcBucket(setting.defaultValue, kKeyLength);
        refuse("Cannot read " + what + ": " + info.lastErrorText);
    }

    std::string keyPath = info.expandKeyName((std::string("~") + KwcKeySettings::sectionName).c_str());
    std::string reason = keyPath.empty() ? "its key cannot be resolved" : untrustedKey(keyPath);
    if (!reason.empty()) {
        wipe(text);
        refuse("Refusing " + what + ": " + reason + ".");
    }

    KwcBucket key;
    bool wellFormed = true;
    try {
        key = Kwc::hex2bin(text.c_str());
    } catch (const KwException&) {
        wellFormed = false;
    }
    wipe(text);
    if (!wellFormed || key.size() != kKeyLength)
        refuse("Refusing " + what + ": it must hold 32 hexadecimal digits.");
    return key;
}

KwcBucket valueOf(Setting& setting)
{
    SettingsLock guard;
    if (!setting.read) {
        setting.value = readSetting(setting);
        setting.read = true;
    }
    return setting.value;
}

void forget(Setting& setting)
{
    SettingsLock guard;
    setting.read = false;
    setting.value = KwcBucket();
}

}  // namespace

KwcBucket KwcKeySettings::scramblerKey()
{
    return valueOf(scramblerSetting);
}

KwcBucket KwcKeySettings::keyWrapKey()
{
    return valueOf(keyWrapSetting);
}

void KwcKeySettings::resetForTest()
{
    forget(scramblerSetting);
    forget(keyWrapSetting);
}
