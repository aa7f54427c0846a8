// The scrambler key and the key-wrap key as settings of the instance: their defaults, their use
// once read, and the refusal of values that someone other than root may have written.
#include "crypto/KwcKeySettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcScrambler.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_key_settings_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::fromHex;
using cryptotest::thrownMessage;

using KwcKeySettingsTest = cryptotest::KeySettingsTest;

// Both values have 32 hexadecimal digits, so each makes 16 bytes. The first is in upper case and
// the second in lower case, and the tests below accept both.
const char kScramblerHex[] = "00112233445566778899AABBCCDDEEFF";
const char kWrapHex[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

using KwcKeySettingsWithoutFocus = cryptotest::LoadedLibraryTest;

// Every key setting's default; programs that exchange scrambled or wrapped data rely on them.
const Bytes kDefaultScramblerKey = fromHex("5f1c93e247a80b6dd439c5721e8f60b3");
const Bytes kDefaultKeyWrapKey = fromHex("3a91c40e7d52e81fa6632b9cf047d588");

// This fixture does not use setSetting, so each getter here can only return its built-in value.
TEST_F(KwcKeySettingsWithoutFocus, TheDefaultsStand)
{
    EXPECT_EQ(bytesOf(KwcKeySettings::scramblerKey()), kDefaultScramblerKey);
    EXPECT_EQ(bytesOf(KwcKeySettings::keyWrapKey()), kDefaultKeyWrapKey);
    // The tunnel daemon of the installation holds the same constant.
    EXPECT_EQ(bytesOf(KwcKeySettings::tunnelResponseKey()), fromHex("c72e84195bf360ad0e974cd1386ab522"));
    // So does the launcher daemon.
    EXPECT_EQ(bytesOf(KwcKeySettings::launchdProofKey()), fromHex("8e41d72c950a6bf413c85ea1773de906"));
}

// The valid value is read first, and that read caches it. Without resetForTest, the 4-digit value
// "0011" would never be read, and the cached key would be returned instead of the refusal.
TEST_F(KwcKeySettingsTest, TheTunnelResponseKeyIsASixteenByteSetting)
{
    setSetting(KwcKeySettings::tunnelResponseKeyName, kWrapHex);
    EXPECT_EQ(bytesOf(KwcKeySettings::tunnelResponseKey()), fromHex(kWrapHex));
    setSetting(KwcKeySettings::tunnelResponseKeyName, "0011");
    KwcKeySettings::resetForTest();
    EXPECT_EQ(thrownMessage([] { KwcKeySettings::tunnelResponseKey(); }),
              "Refusing the setting sTunnelResponseKey of section Crypto: it must hold 32 hexadecimal digits.");
}

TEST_F(KwcKeySettingsTest, TheLaunchdProofKeyIsASixteenByteSetting)
{
    setSetting(KwcKeySettings::launchdProofKeyName, kWrapHex);
    EXPECT_EQ(bytesOf(KwcKeySettings::launchdProofKey()), fromHex(kWrapHex));
    // This value has 32 characters, but the last one is 'G'. Each character must be a hexadecimal
    // digit, so the right length alone is not enough.
    setSetting(KwcKeySettings::launchdProofKeyName, "00112233445566778899AABBCCDDEEFG");
    KwcKeySettings::resetForTest();
    EXPECT_EQ(thrownMessage([] { KwcKeySettings::launchdProofKey(); }),
              "Refusing the setting sLaunchdProofKey of section Crypto: it must hold 32 hexadecimal digits.");
}

// The first read happens before anything is stored. The second read happens after another value in
// the same section is stored. Both still give the default.
TEST_F(KwcKeySettingsTest, WithoutAValueTheDefaultsStand)
{
    EXPECT_EQ(bytesOf(KwcKeySettings::scramblerKey()), kDefaultScramblerKey);
    // The section exists, the value does not.
    setSetting("sOther", "x");
    EXPECT_EQ(bytesOf(KwcKeySettings::keyWrapKey()), kDefaultKeyWrapKey);
}

TEST_F(KwcKeySettingsTest, AStoredKeyIsUsedAndReadOncePerProcess)
{
    setSetting(KwcKeySettings::scramblerKeyName, kScramblerHex);
    setSetting(KwcKeySettings::keyWrapKeyName, kWrapHex);
    // These are 19 bytes of test data. The message is decrypted below with the OpenSSL reference
    // under the stored key, and not under the default. This proves that the scrambler used the
    // stored setting.
    const Bytes data = counting(19, 3);
    Bytes message = bytesOf(KwcScrambler().scramble(KwcBucket(data)));
    EXPECT_EQ(cryptotest::descrambleWithOpenSSL(fromHex(kScramblerHex), message), data);
    EXPECT_EQ(bytesOf(KwcKeySettings::keyWrapKey()), fromHex(kWrapHex));

    // A change after the first use reaches only the next process.
    setSetting(KwcKeySettings::scramblerKeyName, "ffffffffffffffffffffffffffffffff");
    // The key was cached on first use, so the all-'f' value stored just above is ignored until a
    // reset.
    EXPECT_EQ(bytesOf(KwcKeySettings::scramblerKey()), fromHex(kScramblerHex));
    KwcKeySettings::resetForTest();
    // After the reset the new value is read: 32 'f' digits make 16 bytes of 0xff.
    EXPECT_EQ(bytesOf(KwcKeySettings::scramblerKey()), Bytes(16, 0xff));
}

TEST_F(KwcKeySettingsTest, ValuesOthersThanRootMayHaveWrittenAreRefused)
{
    setSetting(KwcKeySettings::scramblerKeyName, kScramblerHex);
    // The cases below walk upward from the properties file, through the section directory and the
    // intermediate directory, to the base of the settings tree. Each level is checked both for
    // write bits and for being owned by root.
    const std::string base = KwRegKey(true).getRegBase();
    const std::string file = sectionDir() + "/.properties";
    const std::string prefix = std::string("Refusing the setting sScramblerKey of section Crypto: ");
    struct Case {
        std::string path;
        bool chownInstead;
        mode_t mode;
        std::string reason;
    };
    // Mode 0664 lets the group write and 0646 lets others write; either one is refused. On the
    // directories, 0775 and 0777 are refused for the same reason. The chown cases keep mode 0644
    // or 0755 but change the owner.
    for (const Case& c : std::vector<Case>{
             {file, false, 0664, file + " is writable by its group or by others."},
             {file, false, 0646, file + " is writable by its group or by others."},
             {file, true, 0644, file + " is owned by user id 65534, not root."},
             {sectionDir(), false, 0775, sectionDir() + " is writable by its group or by others."},
             {base + "/Orvanta", true, 0755, base + "/Orvanta is owned by user id 65534, not root."},
             {base, false, 0777, base + " is writable by its group or by others."},
         }) {
        // The original mode is saved so that the path can be put back after each case, before the
        // next case runs.
        struct stat before;
        ASSERT_EQ(0, stat(c.path.c_str(), &before));
        // A group id of -1 tells chown to leave the group unchanged, so only the owner moves away
        // from root.
        if (c.chownInstead)
            ASSERT_EQ(0, chown(c.path.c_str(), 65534, static_cast<gid_t>(-1)));
        else
            ASSERT_EQ(0, chmod(c.path.c_str(), c.mode));
        // Building a KwcScrambler is enough to read the key, so the refusal comes out of the
        // constructor.
        EXPECT_EQ(thrownMessage([] { KwcScrambler scrambler; }), prefix + c.reason);
        // A refusal is not kept: put right, the setting is read again.
        ASSERT_EQ(0, chown(c.path.c_str(), 0, static_cast<gid_t>(-1)));
        // The mask keeps only the permission bits (with setuid, setgid and sticky) that chmod
        // takes, and drops the file-type bits of st_mode.
        ASSERT_EQ(0, chmod(c.path.c_str(), before.st_mode & 07777));
        EXPECT_EQ(bytesOf(KwcKeySettings::scramblerKey()), fromHex(kScramblerHex)) << c.path;
        // This reset drops the good key cached just above. Without it, the next case would read
        // from the cache and never meet its refusal.
        KwcKeySettings::resetForTest();
    }
}

TEST_F(KwcKeySettingsTest, MalformedValuesAreRefused)
{
    // The cases are: empty, 4 digits, 34 digits (one byte too many), and 32 characters that end in
    // non-hexadecimal "xx".
    for (const char* value : {"", "0011", "00112233445566778899aabbccddeeff00", "00112233445566778899aabbccddeexx"}) {
        setSetting(KwcKeySettings::keyWrapKeyName, value);
        try {
            KwcKeySettings::keyWrapKey();
            // ADD_FAILURE is used instead of FAIL so that the loop goes on to test the remaining
            // values. No reset is needed between values, because a refused read caches nothing.
            ADD_FAILURE() << value;
        } catch (const KwException& e) {
            EXPECT_STREQ(e.message, "Refusing the setting sKeyWrapKey of section Crypto: it must hold 32 hexadecimal "
                                    "digits.")
                << value;
            EXPECT_STREQ(e.func_name, "KwcKeySettings");
        }
    }
    // The last stored value is still the malformed one. wrapKey with false reads the key-wrap key
    // and passes the settings refusal on with its text unchanged.
    std::string message = thrownMessage([] { Kwc::wrapKey(KwcBucket(16), false); });
    EXPECT_EQ(message, "Refusing the setting sKeyWrapKey of section Crypto: it must hold 32 hexadecimal digits.");
}

// The certificate store's keys: 32 bytes each, 64 hexadecimal digits when stored.
TEST_F(KwcKeySettingsTest, StoreKeysHoldThirtyTwoBytes)
{
    // Every component that shares a certificate store relies on these defaults.
    EXPECT_EQ(bytesOf(KwcKeySettings::storePassPhrase()), fromHex("bf07016b16fb411f6d672f70362248ee2ca9e5f4009ae04fd6e4d81cc99b7783"));
    // Both store keys were already read and cached here, which is why the reset below is needed
    // before a stored value can replace them.
    EXPECT_EQ(bytesOf(KwcKeySettings::storeKeyEncryptionKey()), fromHex("3b0e5c036891875759413f4c4f9f51799e872627260df164b88ced87da3c918d"));

    // The two 32-digit constants joined together give 64 digits, which make 32 bytes.
    const std::string stored = std::string(kWrapHex) + kScramblerHex;
    setSetting(KwcKeySettings::storeKeyEncryptionKeyName, stored.c_str());
    KwcKeySettings::resetForTest();
    EXPECT_EQ(bytesOf(KwcKeySettings::storeKeyEncryptionKey()), fromHex(stored));

    // Three values are refused here: 32 digits (only 16 bytes), 66 digits, and 64 characters whose
    // last two are "xx".
    for (const std::string& value : {std::string(kWrapHex), stored + "00", stored.substr(2) + "xx"}) {
        setSetting(KwcKeySettings::storePassPhraseName, value.c_str());
        KwcKeySettings::resetForTest();
        EXPECT_EQ(thrownMessage([] { KwcKeySettings::storePassPhrase(); }),
                  "Refusing the setting sStorePassPhrase of section Crypto: it must hold 64 hexadecimal digits.")
            << value;
    }
}

TEST_F(KwcKeySettingsTest, KeysNeverReachTheLog)
{
    // Everything the library logs while this object is in scope is captured, so it can be searched
    // afterwards.
    ScopedCapturingDebugLog log(10);
    setSetting(KwcKeySettings::scramblerKeyName, kScramblerHex);
    setSetting(KwcKeySettings::keyWrapKeyName, kWrapHex);
    // Scrambling, then wrapping and unwrapping, run with the stored keys. If a key were ever
    // logged, this is where the log would get it.
    KwcScrambler().scramble(KwcBucket(counting(5)));
    Kwc::unWrapKey(Kwc::wrapKey(KwcBucket(counting(16)), false));
    // A properties file that anyone can write makes the next read fail. That logs a refusal, whose
    // text is then checked for the keys.
    ASSERT_EQ(0, chmod((sectionDir() + "/.properties").c_str(), 0666));
    KwcKeySettings::resetForTest();
    // thrownMessage catches the exception and its text is discarded. Only the log lines matter
    // here.
    thrownMessage([] { KwcKeySettings::scramblerKey(); });
    setSetting(KwcKeySettings::keyWrapKeyName, "not hexadecimal at all");
    thrownMessage([] { KwcKeySettings::keyWrapKey(); });

    // Both the log line and the secret are lowered, so a key logged in either case of hexadecimal
    // is still found. The unsigned char cast keeps tolower defined for bytes above 0x7f.
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    std::vector<CapturedLine> lines = log->Lines();
    EXPECT_FALSE(lines.empty());  // the refusals are logged, without the keys
    for (const CapturedLine& line : lines) {
        const std::string text = lower(line.text);
        // Every captured line is searched for each of the three stored values, including the
        // non-hexadecimal one.
        for (const char* secret : {kScramblerHex, kWrapHex, "not hexadecimal at all"})
            EXPECT_EQ(text.find(lower(secret)), std::string::npos) << line.text;
    }
}

// The legacy table as its setting stores it: 8 hexadecimal digits an entry.
std::string legacyTableText(const std::string& characters)
{
    std::string text;
    // The entry holds 8 digits plus the terminating NUL that snprintf writes.
    char entry[9];
    // Each character is taken as an unsigned char, so a byte above 0x7f prints as, for example,
    // "000000e9" and not as a sign-extended value. For example, 'A' gives "00000041".
    for (unsigned char c : characters) {
        snprintf(entry, sizeof entry, "%08x", c);
        text += entry;
    }
    return text;
}

TEST_F(KwcKeySettingsTest, StoredPasswordKeyStringAndLegacyTableReplaceTheDefaults)
{
    // Reading the defaults caches them, so the reset that follows is needed before the stored
    // values can be read.
    const std::vector<uint32_t> defaultTable = KwcKeySettings::passwordLegacyTable();
    ASSERT_EQ(defaultTable.size(), 61u);
    const Bytes defaultKeyString = bytesOf(KwcKeySettings::passwordKeyString());
    EXPECT_FALSE(defaultKeyString.empty());
    KwcKeySettings::resetForTest();

    // The table is 61 distinct characters: the digits, then 'A' to 'Z', then 'a' to 'y'. This
    // matches the size of the default table.
    const std::string characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    ASSERT_EQ(characters.size(), 61u);
    setSetting(KwcKeySettings::passwordKeyStringName, "another installation's key string");
    setSetting(KwcKeySettings::passwordLegacyTableName, legacyTableText(characters).c_str());
    const std::string keyString = "another installation's key string";
    EXPECT_EQ(bytesOf(KwcKeySettings::passwordKeyString()), Bytes(keyString.begin(), keyString.end()));
    std::vector<uint32_t> table = KwcKeySettings::passwordLegacyTable();
    ASSERT_EQ(table.size(), 61u);
    // Each entry must come back as the byte value of the character it was written from.
    for (size_t i = 0; i < characters.size(); ++i)
        EXPECT_EQ(table[i], static_cast<unsigned char>(characters[i])) << i;
    EXPECT_NE(table, defaultTable);
}

TEST_F(KwcKeySettingsTest, MalformedLegacyTablesAreRefused)
{
    // The refused tables are built from this good table. One repeats '0' in place of '1', one has
    // a '-', one has a blank, one has only 60 entries, and one has "zz" in front.
    const std::string good = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    std::string repeated = good;
    repeated[1] = '0';
    std::string dash = good;
    dash[5] = '-';
    std::string blank = good;
    blank[7] = ' ';
    for (const std::string& text : {legacyTableText(repeated), legacyTableText(dash), legacyTableText(blank),
                                    legacyTableText(good.substr(1)), std::string("zz") + legacyTableText(good)}) {
        // The reset comes before each store, so every case is read from the settings and not from
        // the cache.
        KwcKeySettings::resetForTest();
        setSetting(KwcKeySettings::passwordLegacyTableName, text.c_str());
        std::string message = thrownMessage([] { KwcKeySettings::passwordLegacyTable(); });
        // rfind with position 0 only matches at the start of the message. So this checks the
        // prefix and leaves the reason free.
        EXPECT_EQ(message.rfind("Refusing the setting sPasswordLegacyTable of section Crypto", 0), 0u) << message;
    }
    KwcKeySettings::resetForTest();
    // An empty key string is refused, rather than taken as a key of no bytes.
    setSetting(KwcKeySettings::passwordKeyStringName, "");
    std::string message = thrownMessage([] { KwcKeySettings::passwordKeyString(); });
    EXPECT_EQ(message.rfind("Refusing the setting sPasswordKeyString of section Crypto", 0), 0u) << message;
}

// The pre-install password stands in for the network password between two processes of the suite
// before an installation has one; both sides read it from here.
TEST_F(KwcKeySettingsTest, ThePreInstallPasswordIsThirtyTwoPrintableCharacters)
{
    const KwcBucket fixed = KwcKeySettings::preInstallPassword();
    // The text is built from the bucket's size, not from a terminating NUL.
    const std::string text(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
    EXPECT_EQ(text, "K7#QX2!M9@ZR4$WT8%PL3&VD6*HN5^BY");

    // The '-' and the '!' show that punctuation is accepted alongside upper-case letters and
    // digits.
    const std::string stored = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123-!";
    KwcKeySettings::resetForTest();
    setSetting(KwcKeySettings::preInstallPasswordName, stored.c_str());
    const KwcBucket read = KwcKeySettings::preInstallPassword();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data()), static_cast<size_t>(read.size())), stored);

    // Lower case, blanks, a length other than 32.
    for (const char* value : {"abcdefghijklmnopqrstuvwxyz012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ 12345",
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", ""}) {
        KwcKeySettings::resetForTest();
        setSetting(KwcKeySettings::preInstallPasswordName, value);
        EXPECT_EQ(thrownMessage([] { KwcKeySettings::preInstallPassword(); }),
                  "Refusing the setting sPreInstallPassword of section Crypto: it must hold 32 characters, each an "
                  "upper-case letter, a digit or punctuation.")
            << value;
    }
    // This setting is also refused when the properties file is writable by others. The message is
    // only searched for a substring, because the path comes first in it.
    ASSERT_EQ(0, chmod((sectionDir() + "/.properties").c_str(), 0666));
    KwcKeySettings::resetForTest();
    EXPECT_NE(thrownMessage([] { KwcKeySettings::preInstallPassword(); }).find("is writable by its group or by others"),
              std::string::npos);
}

}  // namespace kwc_key_settings_test
