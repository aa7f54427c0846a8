// The keys of version-5 and version-8 stored passwords and the version-8 switch.
#include <atomic>
#include <cstring>
#include <string>

#include "base/FXNamedMutex.h"
#include "base/KwMonitor.h"
#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwPasswordLegacy.h"
#include "foundation/FXLockableResource.h"
#include "foundation/KwException.h"

namespace {

const char kOrvantaKey[] = "Orvanta";
const char kMiscPropName[] = "GlobalMiscProp";

// Each cache has its own base-library lock, made on first use and free again in a forked child.
KwCriticalSection& v8KeyLock()
{
    // A function-local static is built on its first call, so the lock exists before any cache is
    // touched.
    static KwCriticalSection lock;
    return lock;
}

KwCriticalSection& v8SwitchLock()
{
    static KwCriticalSection lock;
    return lock;
}

// The present flag is set only after v8Key is filled, so a reader that sees it true also sees the
// whole key. v8SwitchRead guards v8SwitchOn in the same way.
std::atomic<bool> v8KeyPresent{false};
unsigned char v8Key[32];
std::atomic<bool> v8SwitchRead{false};
bool v8SwitchOn = true;
// The root of the machine-wide store; made on first use, since a key may be read while the
// program is still being loaded.
std::string& machineRegBase()
{
    static std::string* base = new std::string("/etc");
    return *base;
}

// "GlobalMiscProp" of key Orvanta; empty when missing.
std::string instanceMiscProp()
{
    KWPlatformInfo info(0, 0);
    std::string value;
    // A failed read is treated as a missing value, so callers cannot tell an absent value from a
    // read error.
    if (!info.getRegStringFromAbsPath(kOrvantaKey, kMiscPropName, &value))
        value.clear();
    return value;
}

// "GlobalMiscProp" of key TarnwellGlobalProps of the machine-wide store; empty when missing.
std::string machineMiscProp()
{
    KwRegKey key(false);
    key.setRegBase(machineRegBase().c_str());
    // Any nonzero result from open is treated as the key being missing.
    if (key.open("TarnwellGlobalProps", true) != 0)
        return std::string();
    const char* value = key.getValue(kMiscPropName);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

bool KWPassword::getV5EncKey(unsigned char* key, int& length)
{
    length = 0;
    std::string instance;
    // The instance comes from the process's focus first, then from the registered
    // "sKWPasswordFocus", and is "Instance001" when both are empty or missing.
    const char* focus = KWPI_Focus::getFocus();
    if (focus != nullptr && *focus != '\0') {
        instance = focus;
    } else {
        KWPlatformInfo info(0, 0);
        if (!info.getRegStringFromAbsPath(kOrvantaKey, "sKWPasswordFocus", &instance) || instance.empty())
            instance = "Instance001";
    }
    KWPlatformInfo info(instance);
    info.printErrors = 0;
    std::string value;
    // The stored value is the hexadecimal of a wrapped key. A KwException from unhexing or
    // unwrapping becomes ERR_KEY.
    if (!info.getString("Kwd", "sKwPwdV5EncKey", &value) || value.empty()) {
        processLastError("getV5EncKey", ERR_KEY);
        return false;
    }
    try {
        KwcBucket bytes = Kwc::unWrapKey(Kwc::hex2bin(value.c_str()));
        kwpwd::wipe(value);
        // The callers' buffers hold 2048 bytes: a longer key is refused rather than overflowing them.
        if (key == nullptr || bytes.size() > static_cast<int>(maxTextLength)) {
            processLastError("getV5EncKey", ERR_KEY);
            return false;
        }
        std::memcpy(key, bytes.data(), static_cast<size_t>(bytes.size()));
        length = bytes.size();
    } catch (const KwException&) {
        kwpwd::wipe(value);
        processLastError("getV5EncKey", ERR_KEY);
        return false;
    }
    return true;
}

bool KWPassword::getV8EncKey(unsigned char (&key)[32], bool create)
{
    // Once the key is cached it is copied without taking the lock. The second check under the lock
    // covers a thread that loaded the key while this one waited.
    if (v8KeyPresent.load()) {
        std::memcpy(key, v8Key, sizeof v8Key);
        return true;
    }
    KwCriticalSectionGuard guard(v8KeyLock());
    if (v8KeyPresent.load()) {
        std::memcpy(key, v8Key, sizeof v8Key);
        return true;
    }
    try {
        std::string value = instanceMiscProp();
        if (value.empty()) {
            // The named mutex serializes processes. The instance value is read again under it
            // because another process may have stored one since the first read.
            FXNamedMutex machineLock("V8_KEK_MUTEX");
            auto_lock held(&machineLock);
            value = instanceMiscProp();
            if (value.empty()) {
                // Without an instance value, the machine-wide value is copied into the instance
                // store; failing that, when create allows it, a new random key is wrapped and
                // stored. Either way, later reads find the key in the instance store.
                value = machineMiscProp();
                if (value.empty() && create) {
                    unsigned char fresh[32];
                    Kwc::getRand(fresh, sizeof fresh);
                    KwcBucket wrapped = Kwc::wrapKey(KwcBucket(fresh, sizeof fresh), false);
                    std::memset(fresh, 0, sizeof fresh);
                    value = Kwc::bin2hex(wrapped.data(), wrapped.size());
                }
                if (!value.empty()) {
                    KWPlatformInfo info(0, 0);
                    // When storing fails nothing is cached, so a later call tries again; a key
                    // made in this call is then not kept.
                    if (!info.setRegString(kOrvantaKey, kMiscPropName, value.c_str())) {
                        processLastError("getV8EncKey", ERR_KEY_NOT_SAVED);
                        return false;
                    }
                }
            }
        }
        if (value.empty()) {
            processLastError("getV8EncKey", ERR_NO_KEY);
            return false;
        }
        KwcBucket bytes = Kwc::unWrapKey(Kwc::hex2bin(value.c_str()));
        // Only an unwrapped key of exactly 32 bytes is accepted and cached.
        if (bytes.size() != static_cast<int>(sizeof v8Key)) {
            processLastError("getV8EncKey", ERR_KEY);
            return false;
        }
        std::memcpy(v8Key, bytes.data(), sizeof v8Key);
        v8KeyPresent.store(true);
        std::memcpy(key, v8Key, sizeof v8Key);
        return true;
    } catch (const KwException&) {
        processLastError("getV8EncKey", ERR_KEY);
        return false;
    }
}

bool KWPassword::isV8EncryptionEnabled()
{
    if (v8SwitchRead.load())
        return v8SwitchOn;
    KwCriticalSectionGuard guard(v8SwitchLock());
    if (!v8SwitchRead.load()) {
        KWPlatformInfo info(0, 0);
        int value = 1;
        // The switch is off only when the value is read and equals 0. A missing or unreadable
        // value leaves it on, and it stays fixed for the process until resetKeysForTest.
        v8SwitchOn = !info.getRegInt(kOrvantaKey, "CryptUseV8Encryption", &value) || value != 0;
        v8SwitchRead.store(true);
    }
    return v8SwitchOn;
}

void KWPassword::resetKeysForTest()
{
    {
        // Each lock is taken in turn and never both at once.
        KwCriticalSectionGuard guard(v8KeyLock());
        std::memset(v8Key, 0, sizeof v8Key);
        v8KeyPresent.store(false);
    }
    KwCriticalSectionGuard guard(v8SwitchLock());
    v8SwitchRead.store(false);
    v8SwitchOn = true;
}

void KWPassword::setMachineRegBaseForTest(const char* root)
{
    // The key lock is taken because machineMiscProp reads the base only while getV8EncKey holds
    // this lock.
    KwCriticalSectionGuard guard(v8KeyLock());
    machineRegBase() = root != nullptr ? root : "/etc";
}
