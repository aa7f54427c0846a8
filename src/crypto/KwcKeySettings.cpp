/*
 * Supplies the crypto layer's fixed keys and texts. Each one is a namespace-scope Setting that
 * pairs a built-in default with a parser. valueOf reads a setting at most once per process and
 * keeps it until resetForTest forgets it. readSetting returns the default when there is no
 * instance focus or the registry read fails with error -2 or -3. Otherwise it accepts the stored
 * text only after untrustedKey has checked owner and mode along the path to the values file and
 * the setting's parser has accepted its form; any other outcome throws through refuse. A single
 * process-wide SettingsLock serialises reading, caching and forgetting.
 */
#include "crypto/KwcKeySettings.h"

#include <sys/stat.h>

#include <cstring>

#include <string>
#include <utility>

#include "base/KwMonitor.h"
#include "base/KwRegKey.h"
#include "config/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/Kwc.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

// Function name given both to the error log and to every KwException that refuse throws.
const char kFunction[] = "KwcKeySettings";
// Byte lengths of the two key sizes: parseHexKey needs 32 hexadecimal digits for 16 bytes, and
// parseHexStoreKey needs 64 digits for 32 bytes.
const int kKeyLength = 16;
const int kStoreKeyLength = 32;

// Built-in default returned whenever readSetting falls back; a stored replacement must decode to
// the same length.
const unsigned char kDefaultScramblerKey[kKeyLength] = {0x5f, 0x1c, 0x93, 0xe2, 0x47, 0xa8, 0x0b, 0x6d,
                                                        0xd4, 0x39, 0xc5, 0x72, 0x1e, 0x8f, 0x60, 0xb3};
const unsigned char kDefaultKeyWrapKey[kKeyLength] = {0x3a, 0x91, 0xc4, 0x0e, 0x7d, 0x52, 0xe8, 0x1f,
                                                      0xa6, 0x63, 0x2b, 0x9c, 0xf0, 0x47, 0xd5, 0x88};
const unsigned char kDefaultTunnelResponseKey[kKeyLength] = {0xc7, 0x2e, 0x84, 0x19, 0x5b, 0xf3, 0x60, 0xad,
                                                             0x0e, 0x97, 0x4c, 0xd1, 0x38, 0x6a, 0xb5, 0x22};
const unsigned char kDefaultLaunchdProofKey[kKeyLength] = {0x8e, 0x41, 0xd7, 0x2c, 0x95, 0x0a, 0x6b, 0xf4,
                                                           0x13, 0xc8, 0x5e, 0xa1, 0x77, 0x3d, 0xe9, 0x06};
const unsigned char kDefaultStorePassPhrase[kStoreKeyLength] = {0xbf, 0x02, 0xc8, 0x56, 0xc2, 0xe0, 0x51, 0x1f, 0x1f, 0x7d, 0x66, 0x00, 0x90, 0x61, 0x5f, 0x6f, 0x68, 0x2d, 0x1c, 0x28, 0x06, 0x93, 0x06, 0xb6, 0xe6, 0x5f, 0x05, 0xee, 0x4e, 0x09, 0x10, 0xf3};
const unsigned char kDefaultStoreKeyEncryptionKey[kStoreKeyLength] = {0x3b, 0x0e, 0x5c, 0x03, 0x68, 0x91, 0x87, 0x57, 0x59, 0x41, 0x3f, 0x4c, 0x4f, 0x9f, 0x51, 0x79, 0x9e, 0x87, 0x26, 0x27, 0x26, 0x0d, 0xf1, 0x64, 0xb8, 0x8c, 0xed, 0x87, 0xda, 0x3c, 0x91, 0x8d};

#include "crypto/KwcBuiltinCerts.inc"

// The two text defaults are handed to their Setting without the terminating NUL, by passing sizeof
// minus 1.
const char kDefaultPasswordKeyString[] = "{9c27e0b4-5f13-4a8d-b6e2-07f9c3d18a5b}";
const char kDefaultRSAPassPhrase[] =
    "9e53b35009c453e21343b537d62891101cd8769c2e98bdebeaff52a938"
    "17b47ce347b4c82d170fea271e9381e1fb9222871673194591be0a3c3a";
static_assert(sizeof kDefaultRSAPassPhrase - 1 == KwcKeySettings::rsaDefaultPassPhraseLength,
              "the default RSA pass phrase has the length of the setting");
// Kept as 32-bit numbers and turned into the setting's byte form by tableBytes when
// legacyTableSetting is initialised.
const uint32_t kDefaultLegacyTable[KwcKeySettings::legacyTableSize] = {
    0xee90cc78, 0x5de25248, 0x143e7953, 0x7ec86666, 0xdc1a233f, 0x9378ea64, 0x9fe51638, 0x99e75a46,
    0x24addc24, 0x7187c372, 0x882f3830, 0xc401e82a, 0xd873e07b, 0x37e8ab61, 0x96e93c75, 0x07d86329,
    0xfb852139, 0xc30b5b67, 0x152d2f55, 0x41c49179, 0xb1146370, 0x90a6403e, 0x7f049a44, 0xa72a2f32,
    0x13791a33, 0x76d15c34, 0xcb217347, 0x96d6ae57, 0x42c7416d, 0xc6c18754, 0xc379786e, 0xba5f0f59,
    0x735da07e, 0xc007bf40, 0x8bd1882b, 0x9abb156c, 0x3b906343, 0x7e6f117a, 0xab39cc5e, 0x6f4e9d62,
    0xfe5dfa56, 0x0735234c, 0xfebe562f, 0x79675968, 0x8391593c, 0x5bcfc55a, 0x3647ff4a, 0x0acfaf71,
    0xe2be9e6b, 0xcaf8705d, 0x1f008c26, 0xa20fd142, 0x5a05e75f, 0xcb7bf769, 0xb62a4828, 0xa52dfc2e,
    0x3609416f, 0xccaa4d4e, 0x186d3665, 0x809add51, 0x6128c258};

// The table as its setting stores it: each entry most significant byte first.
KwcBucket tableBytes(const uint32_t* table)
{
    // Example: the entry 0x11223344 becomes the bytes 11 22 33 44, and passwordLegacyTable
    // reverses this.
    unsigned char bytes[KwcKeySettings::legacyTableSize * 4];
    for (int i = 0; i < KwcKeySettings::legacyTableSize; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + b] = static_cast<unsigned char>(table[i] >> (24 - 8 * b));
    return KwcBucket(bytes, sizeof bytes);
}

// Parsers of a stored text into the setting's bytes; false for a text of the wrong form.
bool parseHexBytes(const std::string& text, KwcBucket& out, int length)
{
    // hex2bin reports bad text with KwException; catching it makes bad text an ordinary parse
    // failure, which readSetting turns into a refusal naming the setting's form.
    try {
        out = Kwc::hex2bin(text.c_str());
    } catch (const KwException&) {
        return false;
    }
    // The length is checked after decoding, so 30 or 34 digits decode without error but are still
    // rejected for a 16-byte key.
    return out.size() == length;
}

bool parseHexKey(const std::string& text, KwcBucket& out)
{
    return parseHexBytes(text, out, kKeyLength);
}

bool parseHexStoreKey(const std::string& text, KwcBucket& out)
{
    return parseHexBytes(text, out, kStoreKeyLength);
}

// A text stored as the hexadecimal digits of its bytes: not empty, no NUL, at most 64 KiB.
bool parseHexText(const std::string& text, KwcBucket& out)
{
    try {
        out = Kwc::hex2bin(text.c_str());
    } catch (const KwException&) {
        return false;
    }
    // Rejects an empty decoding and anything above 65,536 bytes before the NUL scan.
    if (out.size() <= 0 || out.size() > 65536)
        return false;
    return memchr(out.data(), '\0', static_cast<size_t>(out.size())) == nullptr;
}

bool parseKeyString(const std::string& text, KwcBucket& out)
{
    // The text is taken as it is, without hexadecimal decoding.
    if (text.empty() || text.size() > 2048)
        return false;
    out = KwcBucket(text.data(), static_cast<int>(text.size()));
    return true;
}

bool parseLegacyTable(const std::string& text, KwcBucket& out)
{
    try {
        out = Kwc::hex2bin(text.c_str());
    } catch (const KwException&) {
        return false;
    }
    if (out.size() != KwcKeySettings::legacyTableSize * 4)
        return false;
    // Indexed by byte value, so a second entry ending in the same character returns false.
    bool seen[256] = {};
    for (int i = 0; i < KwcKeySettings::legacyTableSize; ++i) {
        // Byte 3 of each four-byte group is the entry's low byte, because entries are stored most
        // significant byte first.
        unsigned char c = out.data()[i * 4 + 3];
        if (c <= ' ' || c >= 0x7f || c == '-' || seen[c])
            return false;
        seen[c] = true;
    }
    return true;
}

// The RSA pass phrase: exactly its length in lower-case hexadecimal characters.
bool parseRSAPassPhrase(const std::string& text, KwcBucket& out)
{
    // No decoding happens here: the 116 characters themselves become the value, so upper-case
    // digits are refused.
    if (text.size() != static_cast<size_t>(KwcKeySettings::rsaDefaultPassPhraseLength))
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    out = KwcBucket(text.data(), static_cast<int>(text.size()));
    return true;
}

// One setting and what the process has read of it.
struct Setting {
    Setting(const char* name, KwcBucket defaultValue, bool (*parse)(const std::string&, KwcBucket&),
            const char* form)
        : name(name), defaultValue(std::move(defaultValue)), parse(parse), form(form)
    {
    }

    const char* name;
    KwcBucket defaultValue;
    bool (*parse)(const std::string&, KwcBucket&);
    const char* form;  // what a well-formed value holds, for the refusal message
    // How the default is scrambled (all 0: kept as it is); a stored value is never scrambled.
    unsigned char seed = 0;
    unsigned char multiplier = 0;
    unsigned char addend = 0;
    // read becomes true only after a successful read; valueIsDefault records whether value came
    // from the default, and scrambledValueOf uses that flag to choose the scrambling parameters.
    bool read = false;
    KwcBucket value;
    bool valueIsDefault = false;
};

// The built-in certificate settings parse stored text as hexadecimal text and carry the scrambling
// parameters from the included file; every other setting leaves all three at 0.
Setting builtinSetting(const char* name, const unsigned char* bytes, int count, unsigned char seed,
                       unsigned char multiplier, unsigned char addend)
{
    Setting setting(name, KwcBucket(bytes, count), parseHexText, "the hexadecimal digits of a text");
    setting.seed = seed;
    setting.multiplier = multiplier;
    setting.addend = addend;
    return setting;
}

// These globals are initialised dynamically at start-up, and legacyTableSetting calls tableBytes
// at that point; each form string is quoted in the refusal message.
Setting scramblerSetting{KwcKeySettings::scramblerKeyName, KwcBucket(kDefaultScramblerKey, kKeyLength), parseHexKey,
                         "32 hexadecimal digits"};
Setting keyWrapSetting{KwcKeySettings::keyWrapKeyName, KwcBucket(kDefaultKeyWrapKey, kKeyLength), parseHexKey,
                       "32 hexadecimal digits"};
Setting tunnelResponseSetting{KwcKeySettings::tunnelResponseKeyName, KwcBucket(kDefaultTunnelResponseKey, kKeyLength),
                              parseHexKey, "32 hexadecimal digits"};
Setting launchdProofSetting{KwcKeySettings::launchdProofKeyName, KwcBucket(kDefaultLaunchdProofKey, kKeyLength),
                            parseHexKey, "32 hexadecimal digits"};
Setting storePassPhraseSetting{KwcKeySettings::storePassPhraseName,
                               KwcBucket(kDefaultStorePassPhrase, kStoreKeyLength), parseHexStoreKey,
                               "64 hexadecimal digits"};
Setting storeKeyEncryptionKeySetting{KwcKeySettings::storeKeyEncryptionKeyName,
                                     KwcBucket(kDefaultStoreKeyEncryptionKey, kStoreKeyLength), parseHexStoreKey,
                                     "64 hexadecimal digits"};
Setting builtinCACertSetting = builtinSetting(KwcKeySettings::builtinCACertName, kBuiltinCACertBytes,
                                              sizeof kBuiltinCACertBytes, kBuiltinCACertSeed,
                                              kBuiltinCACertMultiplier, kBuiltinCACertAddend);
Setting builtinCertSetting = builtinSetting(KwcKeySettings::builtinCertName, kBuiltinCertBytes, sizeof kBuiltinCertBytes,
                                            kBuiltinCertSeed, kBuiltinCertMultiplier, kBuiltinCertAddend);
Setting builtinKeySetting = builtinSetting(KwcKeySettings::builtinKeyName, kBuiltinKeyBytes, sizeof kBuiltinKeyBytes,
                                           kBuiltinKeySeed, kBuiltinKeyMultiplier, kBuiltinKeyAddend);
Setting keyStringSetting{KwcKeySettings::passwordKeyStringName,
                         KwcBucket(kDefaultPasswordKeyString, sizeof kDefaultPasswordKeyString - 1), parseKeyString,
                         "1 to 2048 characters"};
Setting legacyTableSetting{KwcKeySettings::passwordLegacyTableName, tableBytes(kDefaultLegacyTable), parseLegacyTable,
                           "488 hexadecimal digits whose entries end in distinct printable characters other than '-'"};
Setting rsaPassPhraseSetting{KwcKeySettings::rsaDefaultPassPhraseName,
                             KwcBucket(kDefaultRSAPassPhrase, sizeof kDefaultRSAPassPhrase - 1), parseRSAPassPhrase,
                             "116 lower-case hexadecimal digits"};

// Serialises the reading and forgetting of both settings; a base-library lock, so that a child
// process after fork() finds it free.
class SettingsLock {
public:
    // Enters the lock on construction and leaves it in the destructor, so a throw out of
    // readSetting still releases the lock during unwinding.
    SettingsLock() { section().enter(true); }
    ~SettingsLock() { section().leave(); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    static KwCriticalSection& section()
    {
        // The function-local static is constructed once, at the first call, and is never copied.
        static KwCriticalSection lock;
        return lock;
    }
};

[[noreturn]] void refuse(const std::string& message)
{
    // Logs only the message, which readSetting builds from the setting's name, the section, a
    // reason and the expected form, never from the value.
    EvDebug(nullptr).Error(kFunction, "%s", message.c_str());
    throw KwException(kFunction, message, __FILE__, __LINE__, -1);
}

void wipe(std::string& text)
{
    // The writes go through a volatile pointer so they are not dropped before clear(); an empty
    // text gets a null pointer and the loop does not run.
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// Why a file or directory may have been written by someone other than root, or empty.
std::string untrusted(const std::string& path)
{
    struct stat info;
    // A path that stat cannot examine returns a reason, so readSetting refuses rather than
    // trusting it.
    if (stat(path.c_str(), &info) != 0)
        return path + " cannot be examined";
    if (info.st_uid != 0)
        return path + " is owned by user id " + std::to_string(info.st_uid) + ", not root";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by its group or by others";
    // An empty reason means the path is owned by uid 0 and has neither the group-write nor the
    // other-write bit set.
    return std::string();
}

// Checks the registry root, every directory below it down to keyPath, and the key's values file.
std::string untrustedKey(const std::string& keyPath)
{
    // Example: keyPath "a/b" checks the registry base, then base/a and base/a/b, and finally
    // base/a/b/.properties, stopping at the first reason found.
    std::string path = KwRegKey(true).getRegBase();
    std::string reason = untrusted(path);
    std::string::size_type start = 0;
    // The loop ends at the last component, when find returns npos, or when a reason is found; a
    // trailing slash leaves an empty final component, which is skipped.
    while (reason.empty() && start <= keyPath.size()) {
        std::string::size_type slash = keyPath.find('/', start);
        std::string component = keyPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty components from leading or doubled slashes add nothing to the path.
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

// The setting's key: the stored one when it is present and trusted, else the default (and
// *isDefault set).
KwcBucket readSetting(const Setting& setting, bool* isDefault)
{
    // Names the setting and section only, so a refusal message never carries the value.
    const std::string what = std::string("the setting ") + setting.name + " of section " + KwcKeySettings::sectionName;
    *isDefault = true;
    // Without an instance focus the registry is not consulted at all.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return setting.defaultValue;

    KWPlatformInfo info;
    std::string text;
    if (!info.getString(KwcKeySettings::sectionName, setting.name, &text)) {
        // Only these two error codes fall back to the default; every other read failure refuses.
        if (info.lastError == -2 || info.lastError == -3)
            return setting.defaultValue;
        refuse("Cannot read " + what + ": " + info.lastErrorText);
    }

    // The stored text was already read before this point, so every refusal below wipes it first.
    std::string keyPath = info.expandKeyName((std::string("~") + KwcKeySettings::sectionName).c_str());
    std::string reason = keyPath.empty() ? "its key cannot be resolved" : untrustedKey(keyPath);
    if (!reason.empty()) {
        // Wiping before refuse is needed because refuse throws and the local text would otherwise
        // keep the key until unwinding frees it.
        wipe(text);
        refuse("Refusing " + what + ": " + reason + ".");
    }

    KwcBucket value;
    bool wellFormed = setting.parse(text, value);
    // The raw text is wiped whether or not it parsed; only the parsed value leaves this function.
    wipe(text);
    if (!wellFormed)
        refuse("Refusing " + what + ": it must hold " + setting.form + ".");
    *isDefault = false;
    return value;
}

KwcBucket valueOf(Setting& setting)
{
    SettingsLock guard;
    // read is set only after readSetting returns, so a refused setting throws past this line and
    // is read again at the next use.
    if (!setting.read) {
        setting.value = readSetting(setting, &setting.valueIsDefault);
        setting.read = true;
    }
    return setting.value;
}

KwcScrambledText scrambledValueOf(Setting& setting)
{
    SettingsLock guard;
    // Holds the lock across the read and the choice of parameters, so forget cannot clear
    // valueIsDefault in between.
    KwcBucket value = valueOf(setting);
    // A stored value was never scrambled, so it gets seed, multiplier and addend of 0 and its
    // bytes stay as they are.
    if (!setting.valueIsDefault)
        return KwcScrambledText{value, 0, 0, 0};
    return KwcScrambledText{value, setting.seed, setting.multiplier, setting.addend};
}

void forget(Setting& setting)
{
    SettingsLock guard;
    // Clearing read makes the next valueOf call go through readSetting again.
    setting.read = false;
    setting.value = KwcBucket();
    setting.valueIsDefault = false;
}

}  // namespace

// Each getter returns its setting's cached value, reading it on first use; a refusal reaches the
// caller as KwException.
KwcBucket KwcKeySettings::scramblerKey()
{
    return valueOf(scramblerSetting);
}

KwcBucket KwcKeySettings::keyWrapKey()
{
    return valueOf(keyWrapSetting);
}

KwcBucket KwcKeySettings::tunnelResponseKey()
{
    return valueOf(tunnelResponseSetting);
}

KwcBucket KwcKeySettings::launchdProofKey()
{
    return valueOf(launchdProofSetting);
}

KwcBucket KwcKeySettings::storePassPhrase()
{
    return valueOf(storePassPhraseSetting);
}

KwcBucket KwcKeySettings::storeKeyEncryptionKey()
{
    return valueOf(storeKeyEncryptionKeySetting);
}

KwcScrambledText KwcKeySettings::builtinCACert()
{
    return scrambledValueOf(builtinCACertSetting);
}

KwcScrambledText KwcKeySettings::builtinCert()
{
    return scrambledValueOf(builtinCertSetting);
}

KwcScrambledText KwcKeySettings::builtinKey()
{
    return scrambledValueOf(builtinKeySetting);
}

KwcBucket KwcKeySettings::passwordKeyString()
{
    return valueOf(keyStringSetting);
}

std::vector<uint32_t> KwcKeySettings::passwordLegacyTable()
{
    KwcBucket bytes = valueOf(legacyTableSetting);
    // The vector starts zero-filled, so shifting in four bytes leaves exactly the stored
    // big-endian entry; for example 11 22 33 44 becomes 0x11223344.
    std::vector<uint32_t> table(legacyTableSize);
    for (int i = 0; i < legacyTableSize; ++i)
        for (int b = 0; b < 4; ++b)
            table[i] = (table[i] << 8) | bytes.data()[i * 4 + b];
    return table;
}

KwcBucket KwcKeySettings::rsaDefaultPassPhrase()
{
    return valueOf(rsaPassPhraseSetting);
}

// Forgets each of the twelve settings defined in this file, each under its own lock.
void KwcKeySettings::resetForTest()
{
    forget(rsaPassPhraseSetting);
    forget(scramblerSetting);
    forget(keyWrapSetting);
    forget(tunnelResponseSetting);
    forget(launchdProofSetting);
    forget(storePassPhraseSetting);
    forget(storeKeyEncryptionKeySetting);
    forget(builtinCACertSetting);
    forget(builtinCertSetting);
    forget(builtinKeySetting);
    forget(keyStringSetting);
    forget(legacyTableSetting);
}
