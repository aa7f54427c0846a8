/*
 * Tests the second store pass phrase, SPP2. It is a 64-digit lowercase hex text kept in the
 * settings as eight decimal numbers, one per 32-bit word. Load creates missing numbers, and it
 * converts an older four-value entry by hashing it with the store key-encryption key. Export wraps
 * the numbers under a key derived from SPP1, and import unwraps them. The instance settings for
 * key cipher and common criteria mode are read once per process. The fixture resets the crypto
 * library, key settings and SPP caches between tests and works inside a temporary folder.
 * sectionFiles snapshots content, modification time and inode, so tests can show that nothing was
 * written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "CertFixture.h"
#include "CertTestUtil.h"
#include "common/CapturingDebugLog.h"
#include "common/RunTogether.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/KwcKeyWrap.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertSPPValues.h"
#include "certs/KwClntCertStore.h"

namespace kw_clnt_cert_spp_test {

using certtest::RootText;

using Numbers = std::vector<std::string>;

bool IsLowerHex(const std::string& text, size_t length)
{
    // Requires the exact length and only 0-9 and a-f, so upper-case digits fail.
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The eight numbers of an SPP2 text, or empty when it is refused.
Numbers NumbersOf(const char* text)
{
    // The outputs start null. When the conversion is refused, an empty vector comes back and
    // nothing is freed. Otherwise each string is copied and then released with free.
    char* outs[8] = {};
    if (ccc_spp2e_to_spp2x(text, &outs[0], &outs[1], &outs[2], &outs[3], &outs[4], &outs[5], &outs[6], &outs[7]) != 0)
        return {};
    Numbers numbers;
    for (char* out : outs) {
        numbers.push_back(out);
        free(out);
    }
    return numbers;
}

int SetFrom(const Numbers& n)
{
    // The tests below read a non-zero result as a change of SPP2 and 0 as no change.
    return ccc_set_spp2x(n[0].c_str(), n[1].c_str(), n[2].c_str(), n[3].c_str(), n[4].c_str(), n[5].c_str(),
                         n[6].c_str(), n[7].c_str());
}

class StorePassPhraseTest : public certtest::FocusedRegistryTest {
protected:
    void SetUp() override
    {
        certtest::FocusedRegistryTest::SetUp();
        // The crypto library is unloaded and the key settings and SPP caches are dropped so that
        // each test reads the settings again. The library is then placed in the work folder, which
        // becomes the current directory.
        KwcStatic::unloadForTest();
        KwcKeySettings::resetForTest();
        KwClntCertSPPSeam::resetForTest();
        cryptotest::placeLibrary(folder / "work");
        ASSERT_EQ(0, chdir((folder / "work").c_str()));
    }
    void TearDown() override
    {
        // The random seam is restored before the reset, because a test may have replaced it.
        KwClntCertSPPSeam::randomBytes = &RAND_bytes;
        KwClntCertSPPSeam::resetForTest();
        KwcKeySettings::resetForTest();
        KwcStatic::unloadForTest();
        certtest::FocusedRegistryTest::TearDown();
    }

    static void setWord(int word, const char* value)
    {
        // Words are numbered 1 to 8, matching cccSPP2Values[word - 1].
        setValue(cccSPP2Values[word - 1].section, cccSPP2Values[word - 1].name, value);
    }
    // The stored words, "" for a missing one.
    static Numbers storedWords()
    {
        Numbers words;
        for (const CccSPP2Value& value : cccSPP2Values) {
            // Reads each value straight from its section key under the instance path, bypassing
            // any cache of the code under test.
            KwRegKey key(true);
            key.open((std::string("Orvanta/Instance001/") + value.section).c_str(), false);
            const char* text = key.getValue(value.name);
            words.push_back(text != nullptr ? text : "");
        }
        return words;
    }
    // The values files of the three sections, as they are on disk.
    std::map<std::string, std::string> sectionFiles() const
    {
        std::map<std::string, std::string> files;
        for (const char* section : {"Firewall", "Session", "EventManager"}) {
            std::string path = KwRegKey(true).getRegBase() + "/Orvanta/Instance001/" + section + "/.properties";
            std::ifstream in(path);
            std::stringstream content;
            content << in.rdbuf();
            struct stat info {};
            stat(path.c_str(), &info);
            // Content plus "@seconds.nanoseconds#inode" makes a rewrite with equal content still
            // differ, through its modification time or, for replace-by-rename, its inode.
            files[section] = content.str() + "@" + std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + "#" + std::to_string(info.st_ino);
        }
        return files;
    }
    static std::string kekBytes()
    {
        KwcBucket key = KwcKeySettings::storeKeyEncryptionKey();
        return std::string(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(key.size()));
    }
    // An exported text of payload (its bytes as given) under SPP1.
    static std::string Wrapped(const std::string& payload)
    {
        // Builds an export the way import expects it: an AES key from the SHA-256 of the SPP1
        // text, key-wrap of the payload, then hex. A trailing NUL in the payload is wrapped like
        // any other byte.
        std::string spp1 = ccc_get_spp1();
        KwcAES aes;
        aes.setKey(Kwc::sha256(spp1.data(), static_cast<int>(spp1.size())));
        KwcKeyWrap wrap(&aes);
        KwcBucket out = wrap.wrap(KwcBucket(payload.data(), static_cast<int>(payload.size())));
        return Kwc::bin2hex(out.data(), out.size());
    }

    // The working folder moves into the test's folder; back out before that folder goes.
    kwtest::CurrentFolderGuard restoreFolder;
};

TEST_F(StorePassPhraseTest, FirstLoadCreatesTheNumbersAndASecondProcessReadsThem)
{
    KW_CASE_IN_FRESH_PROCESS();
    // Each stored number must be decimal and at most 4294967295, the largest 32-bit value; eight
    // of them make the 64 hex digits of SPP2.
    ASSERT_TRUE(cccLoadSPP2());
    Numbers words = storedWords();
    for (const std::string& word : words) {
        EXPECT_FALSE(word.empty());
        EXPECT_EQ(std::string::npos, word.find_first_not_of("0123456789")) << word;
        EXPECT_LE(std::strtoull(word.c_str(), nullptr, 10), 4294967295ULL);
    }
    const std::string spp2 = ccc_get_spp2();
    EXPECT_TRUE(IsLowerHex(spp2, 64)) << spp2;
    EXPECT_EQ(words, NumbersOf(spp2.c_str()));

    const auto files = sectionFiles();
    int child = RunInChild([&] {
        // The child drops its inherited caches, starts with an empty SPP2, loads the same value
        // and leaves the files untouched.
        KwClntCertSPPSeam::resetForTest();
        KwcKeySettings::resetForTest();
        if (std::string(ccc_get_spp2()) != "")
            return 1;
        if (!cccLoadSPP2())
            return 2;
        if (spp2 != ccc_get_spp2())
            return 3;
        return sectionFiles() == files ? 0 : 4;
    });
    EXPECT_EQ(0, child);
    // A second load in this process writes nothing either and keeps SPP2.
    ASSERT_TRUE(cccLoadSPP2());
    EXPECT_EQ(spp2, ccc_get_spp2());
    EXPECT_EQ(files, sectionFiles());
}

TEST_F(StorePassPhraseTest, MissingNumbersAreFilledAndPresentOnesKept)
{
    // Present words are kept even when they are not numbers; only the missing ones are filled.
    setWord(2, "123");
    setWord(5, "not a number");
    ASSERT_TRUE(cccLoadSPP2());
    Numbers words = storedWords();
    EXPECT_EQ("123", words[1]);
    EXPECT_EQ("not a number", words[4]);
    for (int i : {0, 2, 3, 5, 6, 7})
        EXPECT_FALSE(words[static_cast<size_t>(i)].empty());
    // The text that is not a number counted as 0.
    Numbers zero = words;
    zero[4] = "0";
    // Resetting the cache first makes SetFrom report a change, and the new SPP2 converts back to
    // the same eight numbers.
    KwClntCertSPPSeam::resetForTest();
    EXPECT_NE(0, SetFrom(zero));
    EXPECT_EQ(zero, NumbersOf(ccc_get_spp2()));
}

TEST_F(StorePassPhraseTest, OlderFourValueEntryIsConverted)
{
    const char* old[4] = {"alpha", "beta", "gamma", "delta"};
    for (int i = 0; i < 4; ++i)
        setWord(i + 1, old[i]);
    ASSERT_TRUE(cccLoadSPP2());
    // SPP2 is the hex SHA-256 of the KEK bytes followed by the four values, concatenated without
    // separators. The words are then rewritten as the eight numbers of that SPP2.
    std::string input = kekBytes() + "alphabetagammadelta";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    EXPECT_EQ(Kwc::bin2hex(digest, sizeof digest), ccc_get_spp2());
    Numbers words = storedWords();
    EXPECT_EQ(NumbersOf(ccc_get_spp2()), words);
    EXPECT_NE("alpha", words[0]);
}

TEST_F(StorePassPhraseTest, FailingRandomGeneratorWritesNothing)
{
    setWord(3, "77");
    const auto files = sectionFiles();
    // A generator that reports failure stops the load before any write. The existing word 3 stays
    // alone, and SPP2 stays empty.
    KwClntCertSPPSeam::randomBytes = [](unsigned char*, int) { return 0; };
    EXPECT_FALSE(cccLoadSPP2());
    EXPECT_EQ(files, sectionFiles());
    EXPECT_STREQ("", ccc_get_spp2());
}

TEST_F(StorePassPhraseTest, FailingWriteFailsTheLoad)
{
    // The section key of word 8 cannot be a directory: a file stands in its place.
    std::string path = KwRegKey(true).getRegBase() + "/Orvanta/Instance001/" + cccSPP2Values[7].section;
    std::ofstream(path) << "in the way";
    CapturingDebugLog log;
    EXPECT_FALSE(cccLoadSPP2());
    EXPECT_STREQ("", ccc_get_spp2());
    bool reported = false;
    for (const CapturedLine& line : log.Lines())
        reported = reported || (line.level == -1 && line.text.find(std::string("Couldn't set ") + cccSPP2Values[7].name + ": ") == 0);
    EXPECT_TRUE(reported);
}

TEST_F(StorePassPhraseTest, TextsToNumbersAndBack)
{
    const std::string text = "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210";
    Numbers numbers = NumbersOf(text.c_str());
    ASSERT_EQ(8u, numbers.size());
    // The first set changes SPP2 and reports non-zero; setting the same numbers again reports 0.
    EXPECT_NE(0, SetFrom(numbers));
    EXPECT_EQ(text, ccc_get_spp2());
    EXPECT_EQ(0, SetFrom(numbers));

    // Texts of length 63, 65 and 0 are refused.
    for (const std::string& wrongLength : {text.substr(0, 63), text + "0", std::string()})
        EXPECT_TRUE(NumbersOf(wrongLength.c_str()).empty()) << wrongLength.size();
    char* untouched = reinterpret_cast<char*>(&numbers);
    // Each output starts at a sentinel pointer, so a refusal must leave all eight exactly as they
    // were, with -1 as the result.
    char* outs[8] = {untouched, untouched, untouched, untouched, untouched, untouched, untouched, untouched};
    EXPECT_EQ(-1, ccc_spp2e_to_spp2x(text.substr(1).c_str(), &outs[0], &outs[1], &outs[2], &outs[3], &outs[4],
                                     &outs[5], &outs[6], &outs[7]));
    for (char* out : outs)
        EXPECT_EQ(untouched, out);

    // Upper-case letters count as 0.
    std::string upper = text;
    std::string zeroed = text;
    // Indexes 10 to 15 hold a to f, all within the second eight-digit group, so only the second
    // number is affected.
    for (size_t i = 10; i < 16; ++i) {
        upper[i] = static_cast<char>(toupper(upper[i]));
        zeroed[i] = '0';
    }
    EXPECT_EQ(NumbersOf(zeroed.c_str()), NumbersOf(upper.c_str()));

    // Beyond 32 bits reads as 4294967295, not a number as 0.
    Numbers big = numbers;
    // 4294967296 is 2^32. It saturates to 4294967295, so setting the maximum afterwards reports no
    // change and gives the same SPP2.
    big[3] = "4294967296";
    SetFrom(big);
    std::string fromBig = ccc_get_spp2();
    big[3] = "4294967295";
    EXPECT_EQ(0, SetFrom(big));
    EXPECT_EQ(fromBig, ccc_get_spp2());
    // A text that is not a number behaves exactly like "0".
    big[3] = "word";
    SetFrom(big);
    std::string fromWord = ccc_get_spp2();
    big[3] = "0";
    EXPECT_EQ(0, SetFrom(big));
    EXPECT_EQ(fromWord, ccc_get_spp2());
}

TEST_F(StorePassPhraseTest, ExportThenImportKeepsTheNumbers)
{
    ASSERT_TRUE(cccLoadSPP2());
    const Numbers words = storedWords();
    const std::string spp2 = ccc_get_spp2();
    std::string exported;
    ASSERT_FALSE(cccExportSPP2(&exported).IsError());
    // The export is 160 hex digits, that is 80 bytes.
    EXPECT_TRUE(IsLowerHex(exported, 160)) << exported;

    // One certificate is put into the cache so the test can show that import empties it.
    auto* plain = static_cast<_CCC_CA*>(calloc(1, sizeof(_CCC_CA)));
    plain->cert = ccc_parse_cert(certtest::MakeCertPem(certtest::CertFields()).c_str());
    cccCacheAddForTest(CCC_CA(plain));
    ccc_free_ca(plain);
    ASSERT_EQ(1, cccCacheSizeForTest());

    // Importing the same numbers leaves words and SPP2 as they were but still clears the cache.
    CJyError error = cccImportSPP2(exported);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(words, storedWords());
    EXPECT_EQ(spp2, ccc_get_spp2());
    EXPECT_EQ(0, cccCacheSizeForTest());
}

TEST_F(StorePassPhraseTest, ImportOfADamagedOrForeignTextWritesNothing)
{
    ASSERT_TRUE(cccLoadSPP2());
    std::string exported;
    ASSERT_FALSE(cccExportSPP2(&exported).IsError());
    const auto files = sectionFiles();

    std::string damaged = exported;
    // Changing one hex digit breaks the unwrap's integrity check, which is reported as a wrong
    // wrapping key with code 1.
    damaged[37] = damaged[37] == '0' ? '1' : '0';
    CJyError error = cccImportSPP2(damaged);
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    EXPECT_EQ("Incorrect wrapping key", RootText(error));
    EXPECT_EQ(files, sectionFiles());

    error = cccImportSPP2("not hexadecimal");
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    EXPECT_EQ(files, sectionFiles());

    // A payload that unwraps correctly but is not a valid form of the numbers is refused with a
    // different text.
    error = cccImportSPP2(Wrapped(std::string("0123456789") + '\0'));
    EXPECT_EQ("Invalid exported SPP string", RootText(error));
    EXPECT_EQ(files, sectionFiles());

    // Made under another SPP1.
    setValue("Crypto", KwcKeySettings::storePassPhraseName,
             "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");
    KwcKeySettings::resetForTest();
    KwClntCertSPPSeam::resetForTest();
    // The stored SPP1 is read lower-cased. An export made under the earlier SPP1 then fails to
    // unwrap, and nothing is written.
    EXPECT_STREQ("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", ccc_get_spp1());
    error = cccImportSPP2(exported);
    EXPECT_EQ("Incorrect wrapping key", RootText(error));
    EXPECT_EQ(files, sectionFiles());
}

TEST_F(StorePassPhraseTest, ImportAcceptsTheOlderForm)
{
    // The older "a|b|c|d" payload is accepted. SPP2 becomes the hex SHA-256 of the KEK bytes and
    // the four values without the bars, and the numbers are stored.
    CJyError error = cccImportSPP2(Wrapped(std::string("w1|w2|w3|w4") + '\0'));
    ASSERT_FALSE(error.IsError()) << error.AsString();
    std::string input = kekBytes() + "w1w2w3w4";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    EXPECT_EQ(Kwc::bin2hex(digest, sizeof digest), ccc_get_spp2());
    EXPECT_EQ(NumbersOf(ccc_get_spp2()), storedWords());
}

TEST_F(StorePassPhraseTest, RefusedSettingFailsEveryUseUntilItIsTrusted)
{
    setValue("Crypto", KwcKeySettings::storePassPhraseName,
             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    std::string section = KwRegKey(true).getRegBase() + "/Orvanta/Instance001/Crypto";
    // A group-writable Crypto section has its pass phrase setting refused. SPP1 reads as empty,
    // the output string is left alone, and load and export both fail.
    ASSERT_EQ(0, chmod(section.c_str(), 0775));
    EXPECT_STREQ("", ccc_get_spp1());
    std::string spp1 = "unchanged";
    CJyError error = cccGetSPP1(&spp1);
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    EXPECT_EQ(0u, RootText(error).find("Refusing the setting sStorePassPhrase of section Crypto: "));
    EXPECT_EQ("unchanged", spp1);
    EXPECT_FALSE(cccLoadSPP2());
    std::string exported;
    EXPECT_TRUE(cccExportSPP2(&exported).IsError());

    // With the mode back to 0755 the same setting is accepted, with no reset in between, so the
    // refusal is not cached.
    ASSERT_EQ(0, chmod(section.c_str(), 0755));
    EXPECT_FALSE(cccGetSPP1(&spp1).IsError());
    EXPECT_EQ("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", spp1);
    EXPECT_TRUE(cccLoadSPP2());
}

TEST_F(StorePassPhraseTest, KeysOpenUnderEitherPassPhrase)
{
    ASSERT_TRUE(cccLoadSPP2());
    const std::string spp1 = ccc_get_spp1();
    const std::string spp2 = ccc_get_spp2();
    ASSERT_TRUE(IsLowerHex(spp1, 64));
    ASSERT_NE(spp1, spp2);
    EVP_PKEY* key = certtest::Key(2048);
    const struct {
        std::string pem;
        bool opens;
    } cases[] = {
        {certtest::KeyPem(key, spp2), true},
        {certtest::KeyPem(key, spp1), true},
        {certtest::KeyPem(certtest::Key(1024), spp1, NID_pbeWithMD5AndDES_CBC), true},
        {certtest::KeyPem(key, spp1, NID_pbe_WithSHA1And40BitRC2_CBC), true},
        {certtest::KeyPem(key, spp2, NID_undef, EVP_des_ede3_cbc()), true},
        {certtest::KeyPem(key, ""), true},
        {certtest::KeyPem(key, "another pass phrase"), false},
        {certtest::KeyPem(key, spp1.substr(1)), false},
    };
    for (const auto& c : cases) {
        _CCC_Key* parsed = ccc_parse_key(c.pem.c_str());
        EXPECT_EQ(c.opens, parsed != nullptr) << c.pem.substr(0, 40);
        ccc_free_key(parsed);
    }
    std::shared_ptr<CCC_Key> shared;
    // The shared parse yields a key equal to the original.
    EXPECT_FALSE(cccParseKey(certtest::KeyPem(key, spp1), &shared).IsError());
    EXPECT_EQ(1, EVP_PKEY_eq(shared->pkey, key));
}

class InstanceSettingsTest : public StorePassPhraseTest {};

TEST_F(InstanceSettingsTest, CipherAndCommonCriteriaMode)
{
    const struct {
        const char* force;
        const char* cipher;
        const EVP_CIPHER* expected;
        unsigned char mode;
    } cases[] = {
        {"1", "3des", EVP_aes_256_cbc(), 1},
        {nullptr, "AES256", EVP_des_ede3_cbc(), 0},
        {nullptr, "aes256", EVP_aes_256_cbc(), 0},
        {nullptr, "aes128", EVP_aes_128_cbc(), 0},
        {"0", "3des", EVP_des_ede3_cbc(), 0},
        {"0", "aes128", EVP_aes_128_cbc(), 0},
        {nullptr, nullptr, EVP_des_ede3_cbc(), 0},
    };
    for (const auto& c : cases) {
        // The cache is reset before each case, so every case rereads both settings.
        KwClntCertSPPSeam::resetForTest();
        deleteValue("Session", "nForceCCMode");
        deleteValue("Session", "sPriKeyEncCipher");
        if (c.force != nullptr)
            setValue("Session", "nForceCCMode", c.force);
        if (c.cipher != nullptr)
            setValue("Session", "sPriKeyEncCipher", c.cipher);
        cccLoadInstanceRegistry();
        EXPECT_EQ(c.expected, ccc_pkey_cipher) << (c.force ? c.force : "-") << " " << (c.cipher ? c.cipher : "-");
        EXPECT_EQ(c.mode, ccc_force_cc_mode);
    }
    // Read once per process: a later change is not seen.
    setValue("Session", "nForceCCMode", "1");
    cccLoadInstanceRegistry();
    // Without a reset the values from the last case stay, so 3DES stays in use.
    EXPECT_EQ(EVP_des_ede3_cbc(), ccc_pkey_cipher);
    // SPP2 was loaded on the way.
    EXPECT_TRUE(IsLowerHex(ccc_get_spp2(), 64));
}

TEST_F(InstanceSettingsTest, ChoiceIsLoggedAtLevelFour)
{
    setValue("Session", "nForceCCMode", "1");
    // Captures lines up to level 4. The expected text is matched exactly as the code writes it.
    CapturingDebugLog log(4);
    cccLoadInstanceRegistry();
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text == "Using Encryption Ciper Mode:[AES_256_CBC] CommonCriteriaMode:[1]";
    EXPECT_TRUE(logged);
}

// The first TLS set-ups of several threads at once (an accepting daemon thread beside a client
// handshake) read the settings once and write them once, in each of a few processes' lives.
TEST_F(InstanceSettingsTest, FirstSetUpsOfSeveralThreadsAtOnceReadTheSettingsOnce)
{
    setValue("Session", "nForceCCMode", "1");
    const int kRounds = 10;
    const int kThreads = 4;
    // Each of the 10 rounds starts 4 threads together after a cache reset. Every thread must see
    // mode 1 when its call returns, and the choice must be logged exactly once, so one thread
    // reads while the others wait.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        KwClntCertSPPSeam::resetForTest();
        CapturingDebugLog log(4);
        std::atomic<int> wrong{0};
        kwtest::RunTogether(kThreads, [&] {
            cccLoadInstanceRegistry();
            if (cccForceCCMode() != 1)
                ++wrong;
        });
        EXPECT_EQ(wrong, 0) << "a thread went on before the settings were there";
        int choices = 0;
        for (const CapturedLine& line : log.Lines())
            choices += line.text == "Using Encryption Ciper Mode:[AES_256_CBC] CommonCriteriaMode:[1]";
        EXPECT_EQ(choices, 1);
        EXPECT_EQ(EVP_aes_256_cbc(), ccc_pkey_cipher);
    }
}

TEST_F(InstanceSettingsTest, NothingWithoutAFocus)
{
    kwtest::UseOwnRegistry(folder / "reg");
    // A registry of the test's own has no instance focus: no cipher is chosen, SPP2 stays empty
    // and no word is stored.
    cccLoadInstanceRegistry();
    EXPECT_EQ(nullptr, ccc_pkey_cipher);
    EXPECT_STREQ("", ccc_get_spp2());
    for (const std::string& word : storedWords())
        EXPECT_EQ("", word);
}

}  // namespace kw_clnt_cert_spp_test
