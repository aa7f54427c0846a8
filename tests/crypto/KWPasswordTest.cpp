// Stored passwords: the strong forms against the RFC 3394 wrap of OpenSSL, the legacy and network
// forms round trip, the room convention, and the machine key shared between processes.
#include "crypto/KWPassword.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "base/ForkChild.h"
#include "config/KWPlatformInfo.h"
#include "crypto/CryptoTestUtil.h"

namespace kw_password_test {

// Gives each test fresh password keys and a machine-wide registry base under the test's folder, so
// keys made or read here stay within the test.
class KWPasswordTest : public cryptotest::LoadedLibraryTest {
protected:
    void SetUp() override
    {
        LoadedLibraryTest::SetUp();
        KWPassword::resetKeysForTest();
        // The machine-wide key store is looked up under folder/etc, where the machine-key test
        // writes its copy.
        KWPassword::setMachineRegBaseForTest((folder / "etc").c_str());
    }
    void TearDown() override
    {
        KWPassword::resetKeysForTest();
        // nullptr puts the machine-wide base back for later tests.
        KWPassword::setMachineRegBaseForTest(nullptr);
        LoadedLibraryTest::TearDown();
    }
    // fn is one of the encrypting members, encrypt or encryptV8; the room is 2048 in a 2049-byte
    // buffer, and a failure prints the error code in hex.
    static std::string make(KWPassword& p, bool (KWPassword::*fn)(const char*, char*, unsigned int*),
                            const std::string& clear)
    {
        char out[2049];
        unsigned int length = 2048;
        EXPECT_TRUE((p.*fn)(clear.c_str(), out, &length)) << std::hex << p.getLastError();
        return std::string(out, length);
    }
    static std::string held(KWPassword& p)
    {
        char out[2049];
        unsigned int length = 2048;
        // 0xFFFFFFFF returns the text as it is held, whatever its version.
        EXPECT_TRUE(p.getEncPwd(out, &length, 0xFFFFFFFF));
        return std::string(out, length);
    }
    static std::string clearOf(KWPassword& p, const std::string& text)
    {
        char out[512];
        unsigned int length = 511;
        EXPECT_TRUE(p.decrypt(text.c_str(), out, &length)) << std::hex << p.getLastError();
        return std::string(out, length);
    }
    // Writes a value under Orvanta in this test's registry root.
    void setOrvanta(const char* name, const char* value)
    {
        KwRegKey key(true);
        key.open("Orvanta", false);
        key.setValue(name, value);
    }
    std::string orvanta(const char* name)
    {
        KWPlatformInfo info(0, 0);
        std::string value;
        // An absent value leaves value empty.
        info.getRegStringFromAbsPath("Orvanta", name, &value);
        return value;
    }
};

TEST_F(KWPasswordTest, VersionThreeTextsAndTheirLimits)
{
    KWPassword p;
    // One version digit plus two hex digits per byte: the empty password gives 33 characters, 16
    // bytes, and eight characters give 49, 24 bytes.
    EXPECT_EQ(make(p, &KWPassword::encrypt, ""), "3306c52aef539a2d93bfac7e458ad7a78");
    EXPECT_EQ(clearOf(p, "3306c52aef539a2d93bfac7e458ad7a78"), "");
    EXPECT_EQ(make(p, &KWPassword::encrypt, "12345678").size(), 49u);
    const std::string longest(511, 'x');
    const std::string text = make(p, &KWPassword::encrypt, longest);
    // The longest accepted password, 511 characters, gives 1041 = 1 + 2 × 520.
    EXPECT_EQ(text.size(), 1041u);
    EXPECT_EQ(clearOf(p, text), longest);
    // Deterministic under one key, and upper-case digits read alike.
    EXPECT_EQ(make(p, &KWPassword::encrypt, "secret"), make(p, &KWPassword::encrypt, "secret"));
    std::string upper = make(p, &KWPassword::encrypt, "secret");
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    // The upper-cased text still reads as the same password.
    EXPECT_EQ(clearOf(p, upper), "secret");

    char out[2049];
    unsigned int length = 2048;
    // 512 characters is one too many; the call fails with 0x14000003.
    EXPECT_FALSE(p.encrypt(std::string(512, 'x').c_str(), out, &length));
    EXPECT_EQ(p.getLastError(), 0x14000003u);
    // '8' is not taken as a version to set and records the same code.
    EXPECT_EQ(p.setEncryptVersion('8'), 0);
    EXPECT_EQ(p.getLastError(), 0x14000003u);
}

TEST_F(KWPasswordTest, UndecodableTextsEmptyTheObject)
{
    struct Case {
        std::string text;
        unsigned long code;
    };
    KWPassword other;
    std::string otherKey;
    {
        char out[2049];
        unsigned int length = 2048;
        // A text made under another key, which this object cannot open.
        ASSERT_TRUE(other.encryptStrong("pw", out, &length, "another key"));
        otherKey.assign(out, length);
    }
    // An unknown version '9', a version-3 text one digit short, the other key's text, and a bare
    // "1", which decodes to an empty password.
    for (const Case& c : {Case{"9abc", 0x14000009}, Case{"3336eac9c9f81a952ba6492f6b4b8658", 0x14000009},
                          Case{otherKey, 0x14000009}, Case{"1", 0}}) {
        KWPassword p;
        // The object first holds a text, so that its emptying on failure can be seen.
        ASSERT_TRUE(p.encrypt("held"));
        char out[512];
        unsigned int length = 511;
        bool ok = p.decrypt(c.text.c_str(), out, &length);
        if (c.code == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(length, 0u);
            continue;
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(p.getLastError(), c.code) << c.text;
        EXPECT_EQ(p.getEncPwdSize(0xFFFFFFFF), 0u) << "object emptied for " << c.text;
    }
}

TEST_F(KWPasswordTest, RoomConventionOfDecrypt)
{
    KWPassword p;
    const std::string text = make(p, &KWPassword::encrypt, "abcde");
    char out[8];
    std::memset(out, 'z', sizeof out);
    unsigned int length = 4;
    // The room counts clear characters without the terminator: 4 is too little for "abcde", and
    // the call fails with 0x14000003.
    EXPECT_FALSE(p.decrypt(text.c_str(), out, &length));
    EXPECT_EQ(p.getLastError(), 0x14000003u);
    length = 5;
    EXPECT_TRUE(p.decrypt(text.c_str(), out, &length));
    EXPECT_EQ(length, 5u);
    // With room 5, five characters and a NUL are written, six bytes in all, while out[6] keeps its
    // 'z', so the buffer needs room + 1 bytes.
    EXPECT_EQ(std::string(out, 6), std::string("abcde\0", 6));
    EXPECT_EQ(out[6], 'z');
    // A size query copies nothing.
    length = 0;
    // A null buffer with room 0 only reports the clear length.
    EXPECT_TRUE(p.decrypt(text.c_str(), static_cast<char*>(nullptr), &length));
    EXPECT_EQ(length, 5u);
}

TEST_F(KWPasswordTest, LegacyTextsRoundTripAndDiffer)
{
    KWPassword p;
    ASSERT_TRUE(p.encryption("Pässwort-1"));
    const std::string first = held(p);
    EXPECT_EQ(first[0], '1');
    EXPECT_EQ(p.getEncryptVersion(), static_cast<unsigned long>('1'));
    // "Pässwort-1" is 11 bytes in UTF-8, ä taking two, so the text is 3 + 22 = 25 characters.
    EXPECT_EQ(first.size(), 3 + 2 * std::strlen("Pässwort-1"));
    // The key index and the forms of the letters are drawn at random, so two texts of one
    // password can agree by chance (about one in a few thousand): of several, one must differ.
    bool differs = false;
    // Up to eight new texts; the loop stops at the first that differs.
    for (int i = 0; i < 8 && !differs; ++i) {
        ASSERT_TRUE(p.encryption("Pässwort-1"));
        differs = held(p) != first;
    }
    EXPECT_TRUE(differs);
    KWPassword q;
    EXPECT_EQ(clearOf(q, first), "Pässwort-1");
    wchar_t wide[512];
    unsigned int length = 511;
    // The wide overload also reads version-3 texts; the empty password gives length 0.
    ASSERT_TRUE(q.decrypt("3306c52aef539a2d93bfac7e458ad7a78", wide, &length));
    EXPECT_EQ(length, 0u);
    length = 511;
    ASSERT_TRUE(q.decrypt(first.c_str(), wide, &length));
    EXPECT_EQ(length, std::strlen("Pässwort-1"));  // one wide character per byte
    // Damaged legacy texts.
    for (const std::string& bad : {first.substr(0, 3), first.substr(0, first.size() - 1), std::string("1~~AB")}) {
        KWPassword r;
        char out[512];
        length = 511;
        EXPECT_FALSE(r.decrypt(bad.c_str(), out, &length)) << bad;
        EXPECT_EQ(r.getLastError(), 0x14000005u) << bad;
    }
    EXPECT_TRUE(p.comparePwd("Pässwort-1"));
    EXPECT_FALSE(p.comparePwd("other"));
    // A mismatch records 0x14000006.
    EXPECT_EQ(p.getLastError(), 0x14000006u);
}

TEST_F(KWPasswordTest, ConversionAndComparison)
{
    KWPassword p;
    ASSERT_TRUE(p.encryption("shared"));
    const std::string legacy = held(p);
    char out[2049];
    unsigned int length = 2048;
    // With 0x31000000 the held legacy text comes out as the version-3 text that encrypt makes of
    // the same password, which is the same on every call under one key.
    ASSERT_TRUE(p.getEncPwd(out, &length, 0x31000000));
    EXPECT_EQ(std::string(out, length), make(p, &KWPassword::encrypt, "shared"));
    // The legacy text can be put back and is held as before.
    ASSERT_TRUE(p.putEncPwd(legacy.c_str()));
    EXPECT_EQ(held(p), legacy);
    // An unlisted version with too little room fails rather than claiming a copy it did not make.
    length = 3;
    // Version 0 with room 3 fails with 0x14000003 and leaves the held text unchanged.
    EXPECT_FALSE(p.getEncPwd(out, &length, 0));
    EXPECT_EQ(p.getLastError(), 0x14000003u);
    EXPECT_EQ(held(p), legacy);

    KWPassword v3;
    const std::string strong = make(v3, &KWPassword::encrypt, "shared");
    // Texts of different versions compare by their clear password: the legacy holder accepts the
    // version-3 text, and the version-3 holder accepts the legacy text.
    EXPECT_TRUE(p.compareEncPwd(strong.c_str()));
    EXPECT_TRUE(v3.compareEncPwd(legacy.c_str()));
    KWPassword v8;
    const std::string machine = make(v8, &KWPassword::encryptV8, "shared");
    EXPECT_FALSE(v3.compareEncPwd(machine.c_str()));
    EXPECT_EQ(v3.getLastError(), 0x14000006u);

    length = 2048;
    // Converting the version-8 text gives the very text encrypt made, and converting back gives
    // the very text encryptV8 made, under the same keys.
    ASSERT_TRUE(v3.ConvertToV3(machine.c_str(), out, &length));
    EXPECT_EQ(std::string(out, length), strong);
    length = 2048;
    ASSERT_TRUE(v3.ConvertToV8(strong.c_str(), out, &length));
    EXPECT_EQ(std::string(out, length), machine);

    // A version-5 text is not taken, and the object keeps what it held.
    const std::string five = "5" + strong.substr(1);
    EXPECT_FALSE(v3.putEncPwd(five.c_str()));
    EXPECT_EQ(v3.getLastError(), 0x14000005u);
    // The last conversion left the version-8 text held, and the refused put does not replace it.
    EXPECT_EQ(held(v3)[0], '8');
}

TEST_F(KWPasswordTest, VersionEightSwitch)
{
    KWPassword p;
    EXPECT_EQ(make(p, &KWPassword::encryptV8, "pw")[0], '8');
    KWPassword::resetKeysForTest();
    // After the cached setting is dropped, a value of "0" makes encryptV8 give version-3 texts.
    setOrvanta("CryptUseV8Encryption", "0");
    EXPECT_EQ(make(p, &KWPassword::encryptV8, "pw")[0], '3');
    // Read once per process.
    setOrvanta("CryptUseV8Encryption", "5");
    // The setting is still cached, so writing "5" has no effect until the reset; after it, "5"
    // reads as enabled.
    EXPECT_FALSE(KWPassword::isV8EncryptionEnabled());
    KWPassword::resetKeysForTest();
    EXPECT_TRUE(KWPassword::isV8EncryptionEnabled());
}

TEST_F(KWPasswordTest, MachineKeyIsMadeOnceAndSharedWithAnotherProcess)
{
    KW_CASE_IN_FRESH_PROCESS();
    KWPassword reader;
    char out[512];
    unsigned int length = 511;
    const std::string foreign = "8" + std::string(32, '0');
    // Before any machine key exists, a version-8 text cannot be read (0x14000017), and the failed
    // read writes no key to the registry.
    EXPECT_FALSE(reader.decrypt(foreign.c_str(), out, &length));
    EXPECT_EQ(reader.getLastError(), 0x14000017u);
    EXPECT_EQ(orvanta("GlobalMiscProp"), "");

    int channel[2];
    // The child sends its version-8 text back through this pipe.
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = StartInChild([&] {
        close(channel[0]);
        KWPassword maker;
        char text[2049];
        unsigned int textLength = 2048;
        // The child reports failure unless encryptV8 made a version-8 text and all of it was
        // written.
        bool ok = maker.encryptV8("machine secret", text, &textLength) && text[0] == '8';
        if (ok && write(channel[1], text, textLength) != static_cast<ssize_t>(textLength))
            ok = false;
        close(channel[1]);
        return ok ? 0 : 1;
    });
    // The parent closes its write end, so the read ends once the child closes its own.
    close(channel[1]);
    ASSERT_GT(child, 0);
    std::string text;
    const bool read = kwtest::ReadFromChildWithin(channel[0], &text, child, "the child that makes the key");
    close(channel[0]);
    ASSERT_TRUE(read);
    ASSERT_EQ(WaitForChild(child), 0);

    // The key the child made is in the registry, protected, and this process reads with it.
    const std::string stored = orvanta("GlobalMiscProp");
    ASSERT_FALSE(stored.empty());
    // The stored hex unwraps to a 32-byte key.
    EXPECT_EQ(Kwc::unWrapKey(Kwc::hex2bin(stored.c_str())).size(), 32);
    // This process decrypts the child's text with the key it now reads from the registry.
    EXPECT_EQ(clearOf(reader, text), "machine secret");
    unsigned char key[32];
    EXPECT_TRUE(reader.getV8EncKey(key, false));
}

TEST_F(KWPasswordTest, MachineKeyFromTheMachineWideStoreAndBadKeys)
{
    // Only the machine-wide copy exists: it is copied to the instance registry, also without create.
    unsigned char made[32];
    for (int i = 0; i < 32; ++i)
        made[i] = static_cast<unsigned char>(i * 7);
    // Key bytes 0, 7, 14 and so on, wrapped and hex-encoded as the stores hold them.
    KwcBucket wrapped = Kwc::wrapKey(KwcBucket(made, 32), false);
    const std::string hex = Kwc::bin2hex(wrapped.data(), wrapped.size());
    {
        std::filesystem::create_directories(folder / "etc");
        KwRegKey key(true);
        key.setRegBase((folder / "etc").c_str());
        key.open("TarnwellGlobalProps", false);
        key.setValue("GlobalMiscProp", hex.c_str());
    }
    KWPassword p;
    unsigned char key[32];
    // Even with false, the machine-wide copy is found, its bytes are returned and its hex is
    // written under the instance registry's Orvanta key.
    ASSERT_TRUE(p.getV8EncKey(key, false));
    EXPECT_EQ(std::memcmp(key, made, 32), 0);
    EXPECT_EQ(orvanta("GlobalMiscProp"), hex);

    // A protected key of 16 bytes is refused and not kept.
    KWPassword::resetKeysForTest();
    KwcBucket shortKey = Kwc::wrapKey(KwcBucket(made, 16), false);
    setOrvanta("GlobalMiscProp", Kwc::bin2hex(shortKey.data(), shortKey.size()).c_str());
    EXPECT_FALSE(p.getV8EncKey(key, true));
    EXPECT_EQ(p.getLastError(), 0x14000008u);
    // A second call fails the same way, so the refused key was not kept.
    EXPECT_FALSE(p.getV8EncKey(key, true));
}

TEST_F(KWPasswordTest, InstanceKeyOfVersionFive)
{
    KWPassword p;
    char out[2049];
    unsigned int length = 2048;
    // No version-5 key is stored yet, so encrypting fails with 0x14000008.
    EXPECT_FALSE(p.encryptV5("pw", out, &length));
    EXPECT_EQ(p.getLastError(), 0x14000008u);

    // Without a focus and without sKWPasswordFocus, the key of Instance001 is used.
    auto setV5 = [](const KwcBucket& key) {
        KwcBucket wrapped = Kwc::wrapKey(key, false);
        KwRegKey reg(true);
        reg.open("Orvanta/Instance001/Kwd", false);
        reg.setValue("sKwPwdV5EncKey", Kwc::bin2hex(wrapped.data(), wrapped.size()).c_str());
    };
    setV5(KwcBucket("instance key", 12));
    length = 2048;
    // The same object now succeeds, so the earlier failure was not remembered.
    ASSERT_TRUE(p.encryptV5("pw", out, &length));
    EXPECT_EQ(out[0], '5');
    const std::string five(out, length);
    KWPassword q;
    unsigned char key[2048];
    int keyLength = 0;
    // A fresh object reads the 12-byte key back, unwrapped, with its length.
    ASSERT_TRUE(q.getV5EncKey(key, keyLength));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), keyLength), "instance key");
    EXPECT_EQ(clearOf(q, five), "pw");
    EXPECT_TRUE(q.compareEncPwd(five.c_str()));
    // A stored version-5 text converts to version 3.
    length = 2048;
    // 0x33000000 turns the held version-5 text into a version-3 text.
    ASSERT_TRUE(q.getEncPwd(out, &length, 0x33000000));
    EXPECT_EQ(out[0], '3');

    // A key longer than the callers' buffers is refused.
    setV5(KwcBucket(std::vector<unsigned char>(2049, 0x41)));
    // A 2049-byte key does not fit the 2048-byte buffer and fails with 0x14000008.
    EXPECT_FALSE(q.getV5EncKey(key, keyLength));
    EXPECT_EQ(q.getLastError(), 0x14000008u);
}

TEST_F(KWPasswordTest, NetworkForm)
{
    KWPassword p;
    // These keys are accepted, including a low byte of 0x3D and non-zero middle bytes; each
    // refused key below uses a fresh object and records 0x14000008.
    EXPECT_TRUE(p.validateEncryptKey(0x31000007));
    EXPECT_TRUE(p.validateEncryptKey(0x3100003D));
    EXPECT_TRUE(p.validateEncryptKey(0x3112343D));
    for (unsigned long bad : {0x3100003EUL, 0x33000001UL, 0x30FFFFFFUL}) {
        KWPassword q;
        EXPECT_FALSE(q.validateEncryptKey(bad));
        EXPECT_EQ(q.getLastError(), 0x14000008u);
    }
    // A made key has 0x32 as its top byte, a low byte of at most 60 and zero middle bytes.
    unsigned long made = p.createEncryptKey();
    EXPECT_EQ(made >> 24, 0x32u);
    EXPECT_LE(made & 0xFF, 60u);
    EXPECT_EQ(made & 0xFFFF00, 0u);
    char body[1100];
    unsigned int length = 1023;
    // Yet networkEncrypt does not take that key, and records 0x14000009.
    EXPECT_FALSE(p.networkEncrypt("abc", body, &length, made));
    EXPECT_EQ(p.getLastError(), 0x14000009u);

    const unsigned long key = 0x3100002A;
    length = 1023;
    ASSERT_TRUE(p.networkEncrypt("abc", body, &length, key));
    // Three clear bytes give a six-character body.
    EXPECT_EQ(length, 6u);
    const std::string made1(body, length);
    char clear[512];
    unsigned int clearLength = 511;
    // A key with top byte 0x32 and the same low byte decrypts what the 0x31 key encrypted.
    ASSERT_TRUE(p.networkDecrypt(made1.c_str(), clear, &clearLength, 0x3200002A));
    EXPECT_EQ(std::string(clear, clearLength), "abc");
    clearLength = 511;
    // An empty body decrypts to an empty password.
    ASSERT_TRUE(p.networkDecrypt("", clear, &clearLength, key));
    EXPECT_EQ(clearLength, 0u);
    clearLength = 511;
    // A body of 1024 characters is refused with 0x14000003 when the room is 511.
    EXPECT_FALSE(p.networkDecrypt(std::string(1024, '0').c_str(), clear, &clearLength, key));
    EXPECT_EQ(p.getLastError(), 0x14000003u);

    // Held as a legacy text and split back; no NUL is written when the room equals the length.
    KWPassword held;
    ASSERT_TRUE(held.putNetworkEncPwd(made1.c_str(), key));
    // The held clear password has the three characters of "abc".
    EXPECT_EQ(held.getPwdSize(), 3u);
    std::memset(body, 'z', sizeof body);
    length = static_cast<unsigned int>(made1.size());
    unsigned long back = 0;
    // The room equals the body's length: six characters are written with no NUL after them, and
    // the key comes back through back.
    ASSERT_TRUE(held.getNetworkEncPwd(body, &length, &back));
    EXPECT_EQ(std::string(body, length), made1);
    EXPECT_EQ(body[length], 'z');
    EXPECT_EQ(back, key);
    char text[2049];
    unsigned int textLength = 2048;
    ASSERT_TRUE(held.getEncPwd(text, &textLength, 0xFFFFFFFF));
    // The network body is held as a legacy '1' text, which another object decrypts to "abc".
    EXPECT_EQ(text[0], '1');
    KWPassword reader;
    EXPECT_EQ(clearOf(reader, std::string(text, textLength)), "abc");

    KWPassword strong;
    ASSERT_TRUE(strong.encrypt("x"));
    length = 100;
    // An object holding a version-3 text has no network body to give and records 0x14000009.
    EXPECT_FALSE(strong.getNetworkEncPwd(body, &length, &back));
    EXPECT_EQ(strong.getLastError(), 0x14000009u);
}

}  // namespace kw_password_test
