/*
 * Keeps two process-wide pass phrases as 64-character hex texts: SPP1, the hex of the key
 * settings' store pass phrase, and SPP2, rebuilt by AES-256 decrypting eight decimal words kept in
 * the platform registry with the key-encryption key. cccLoadSPP2 reads the eight words. If any are
 * missing, it takes the named mutex and either converts an older four-word form or draws random
 * values for the missing words, then sets spp2. cccLoadInstanceRegistry runs that load and also
 * reads the session cipher settings into the two globals once. Export wraps SPP2 with a key
 * derived from SPP1, and import reverses it, rewrites the eight words and reloads.
 */
#include "certs/KwClntCertSPP.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/FXNamedMutex.h"
#include "base/KwMonitor.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/KwcKeyWrap.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXLockableResource.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPPValues.h"
#include "certs/KwClntCertStore.h"

// Set by cccLoadInstanceRegistry with a release store; a nonzero nForceCCMode makes it 1 and
// forces AES-256-CBC whatever sPriKeyEncCipher says.
unsigned char ccc_force_cc_mode = 0;
// Null until cccLoadInstanceRegistry has run; after that one of three CBC ciphers, with
// DES-EDE3-CBC when the setting is missing or unrecognised.
const EVP_CIPHER* ccc_pkey_cipher = nullptr;

// Replaceable generator for the random words; loadUnderLock treats any return other than 1 as
// failure, the RAND_bytes convention.
int (*KwClntCertSPPSeam::randomBytes)(unsigned char* buffer, int length) = &RAND_bytes;

namespace {

// A phrase is 64 hex characters, the hex of 32 bytes; kBlockLength is those 32 bytes, which is
// eight 4-byte words and two AES blocks.
const int kPhraseLength = 64;
const int kBlockLength = 32;
const char kMutexName[] = "CCC_KEK_MUTEX";

// One extra byte keeps each buffer NUL-terminated for the const char* getters.
char spp1[kPhraseLength + 1];
// Stored only after spp1 is filled under bufferLock, so a reader that sees true also sees the
// whole text.
std::atomic<bool> spp1_init{false};
char spp2[kPhraseLength + 1];
// Holds the result of cccLoadSPP2 as seen by cccLoadInstanceRegistry; a failed load leaves it
// false, so the next call tries again.
std::atomic<bool> spp_loaded{false};
// Stored last in cccLoadInstanceRegistry, after both cipher globals.
std::atomic<bool> reg_loaded{false};

// Guards the writing of the two buffers; the readers take no lock (see the header).
KwCriticalSection& bufferLock()
{
    // Heap-allocated and never deleted, so the lock is never destroyed during static destruction.
    static KwCriticalSection* lock = new KwCriticalSection();
    return *lock;
}

// The key-encryption key; throws KwException when its setting is refused.
KwcBucket kek()
{
    return KwcKeySettings::storeKeyEncryptionKey();
}

// One AES-256 pass over the two 16-byte blocks of data, each on its own (no chaining).
bool aesBlocks(const KwcBucket& key, const unsigned char* in, unsigned char* out, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return false;
    int written = 0;
    // Padding is off because the input is exactly two AES blocks; ECB treats each 16-byte block
    // alone, and success also requires all 32 bytes to come out of the single update, so no final
    // call is made.
    bool ok = EVP_CipherInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
              EVP_CipherUpdate(context, out, &written, in, kBlockLength) == 1 && written == kBlockLength;
    // The context is freed on both outcomes before the result is returned.
    EVP_CIPHER_CTX_free(context);
    return ok;
}

// The SPP1 text; throws KwException when its setting is refused.
std::string spp1Text()
{
    // Once spp1_init is true the text is read without the lock.
    if (!spp1_init.load()) {
        KwcBucket bytes = KwcKeySettings::storePassPhrase();
        std::string hex = Kwc::bin2hex(bytes.data(), bytes.size());
        KwCriticalSectionGuard guard(bufferLock());
        // Only the first kPhraseLength characters of the hex text are copied.
        memcpy(spp1, hex.data(), kPhraseLength);
        spp1[kPhraseLength] = '\0';
        spp1_init.store(true);
        // The local hex copy is wiped; the buffer keeps the only lasting copy.
        OPENSSL_cleanse(&hex[0], hex.size());
    }
    // Callers get their own copy and wipe it when done with it.
    return std::string(spp1, kPhraseLength);
}

// The AES-256 key of the exported form: the SHA-256 digest of the SPP1 text.
KwcBucket exportKey()
{
    std::string phrase = spp1Text();
    // The digest of the 64-character text is 32 bytes, the AES-256 key length.
    KwcBucket digest = Kwc::sha256(phrase.data(), static_cast<int>(phrase.size()));
    OPENSSL_cleanse(&phrase[0], phrase.size());
    return digest;
}

// A null text gives 0 and values above 4294967295 are clamped to it, so "4294967296" becomes
// 4294967295.
uint32_t wordOf(const char* text)
{
    if (text == nullptr)
        return 0;
    unsigned long long value = strtoull(text, nullptr, 10);
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Only lower-case hex digits are recognised; any other character counts as 0.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// The registry values of the eight words as read; an empty text for a missing one.
struct Words {
    // Index 0..7 stands for words 1..8, in the order of cccSPP2Values.
    std::string text[kCccSPP2Words];

    bool present(int i) const { return !text[i].empty(); }
};

// Reads the words from word 8 down to word 1, logging each missing or empty one. With
// stopAtMissing, stops at the first. True when all eight were read.
bool readWords(KWPlatformInfo& info, EvDebug& dbg, Words& words, bool stopAtMissing)
{
    bool all = true;
    // Walks from the last word down, so with stopAtMissing a missing word 8 is noticed first.
    for (int i = kCccSPP2Words - 1; i >= 0; --i) {
        std::string value;
        if (!info.getString(cccSPP2Values[i].section, cccSPP2Values[i].name, &value) || value.empty()) {
            dbg.Debug("cccLoadSPP2", "Couldn't load %s: %lu", cccSPP2Values[i].name,
                      static_cast<unsigned long>(static_cast<uint32_t>(info.lastError)));
            all = false;
            if (stopAtMissing)
                return false;
            continue;
        }
        // Only non-empty values are kept, so present() is false both for a missing and an empty
        // registry value.
        words.text[i] = value;
    }
    return all;
}

// Writes the words from word 8 down to word 1; false after logging the first failure.
bool writeWords(KWPlatformInfo& info, EvDebug& dbg, const Words& words)
{
    for (int i = kCccSPP2Words - 1; i >= 0; --i) {
        // Same descending order as readWords; words after the first failure are left as they were.
        if (!info.setString(cccSPP2Values[i].section, cccSPP2Values[i].name, words.text[i].c_str(), 0)) {
            dbg.Error("cccLoadSPP2", "Couldn't set %s: %lu", cccSPP2Values[i].name,
                      static_cast<unsigned long>(static_cast<uint32_t>(info.lastError)));
            return false;
        }
    }
    return true;
}

// The eight numbers of an SPP2 or older text as decimal texts; false for a text of neither form.
bool toWords(const KwcBucket& key, const char* text, Words& words)
{
    // Text containing '|' has the separators removed and SHA-256 taken over the key bytes followed
    // by the joined digits, so "12|34|56|78" hashes key + "12345678". Text without '|' must be 64
    // characters and is read as 32 hex bytes.
    unsigned char block[kBlockLength];
    if (strchr(text, '|') != nullptr) {
        std::string joined;
        for (const char* p = text; *p != '\0'; ++p)
            if (*p != '|')
                joined += *p;
        std::string input(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(key.size()));
        input += joined;
        SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), block);
        OPENSSL_cleanse(&input[0], input.size());
    } else {
        if (strlen(text) != kPhraseLength)
            return false;
        for (int i = 0; i < kBlockLength; ++i)
            block[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
    unsigned char encrypted[kBlockLength];
    // Encrypting here is the inverse of the decryption in setFromWords, so setting SPP2 from these
    // words gives back the hex of block.
    bool ok = aesBlocks(key, block, encrypted, true);
    OPENSSL_cleanse(block, sizeof block);
    if (!ok)
        return false;
    // Each word is 4 bytes taken big-endian and printed as unsigned decimal, at most 10 digits, so
    // 16 bytes are enough.
    for (int w = 0; w < kCccSPP2Words; ++w) {
        const unsigned char* b = encrypted + 4 * w;
        uint32_t value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                         static_cast<uint32_t>(b[2]) << 8 | b[3];
        char number[16];
        snprintf(number, sizeof number, "%u", value);
        words.text[w] = number;
    }
    return true;
}

// Sets SPP2 from the eight numbers; 1 when it changed, 0 when not, -1 when it cannot be made.
int setFromWords(const KwcBucket& key, const char* const (&texts)[kCccSPP2Words])
{
    // Packs the eight words big-endian into 32 bytes; word 1 = 258 becomes the bytes 00 00 01 02
    // at the start of the block.
    unsigned char block[kBlockLength];
    for (int w = 0; w < kCccSPP2Words; ++w) {
        uint32_t value = wordOf(texts[w]);
        for (int b = 0; b < 4; ++b)
            block[4 * w + b] = static_cast<unsigned char>(value >> (24 - 8 * b));
    }
    unsigned char decrypted[kBlockLength];
    bool ok = aesBlocks(key, block, decrypted, false);
    if (!ok)
        return -1;
    std::string hex = Kwc::bin2hex(decrypted, kBlockLength);
    OPENSSL_cleanse(decrypted, sizeof decrypted);
    // Comparison and copy happen under bufferLock so a writer never interleaves with another
    // writer.
    KwCriticalSectionGuard guard(bufferLock());
    int changed = memcmp(spp2, hex.data(), kPhraseLength) != 0 || spp2[kPhraseLength] != '\0' ? 1 : 0;
    if (changed) {
        memcpy(spp2, hex.data(), kPhraseLength);
        spp2[kPhraseLength] = '\0';
    }
    OPENSSL_cleanse(&hex[0], hex.size());
    return changed;
}

// Runs under cccLoadSPP2's section. It first reads without the named mutex; only when a word is
// missing does it take the mutex, read all eight again and repair the registry, so other holders
// of the same mutex do not create words at the same time.
bool loadUnderLock()
{
    KWPlatformInfo info;
    EvDebug dbg(nullptr);
    KwcBucket key;
    try {
        // SPP1 and the key must both be obtainable; a refusal of either ends the load with false
        // before the registry is read.
        spp1Text();
        key = kek();
    } catch (const KwException& e) {
        dbg.Error("cccLoadSPP2", "%s", e.message != nullptr ? e.message : "");
        return false;
    }

    Words words;
    if (!readWords(info, dbg, words, true)) {
        try {
            FXNamedMutex mutex(kMutexName);
            auto_lock guard(&mutex);
            // Words is reset because the first read may have filled some words before it stopped.
            words = Words();
            readWords(info, dbg, words, false);
            // The older form is exactly words 1-4 present and words 5-8 absent; any other partial
            // set gets random values for its missing words.
            bool oldForm = words.present(0) && words.present(1) && words.present(2) && words.present(3) &&
                           !words.present(4) && !words.present(5) && !words.present(6) && !words.present(7);
            if (oldForm) {
                std::string joined = words.text[0] + "|" + words.text[1] + "|" + words.text[2] + "|" + words.text[3];
                Words converted;
                // The converted form replaces all eight words, including the four that were
                // present.
                if (!toWords(key, joined.c_str(), converted) || !writeWords(info, dbg, converted))
                    return false;
                words = converted;
            } else {
                // Every number is drawn before anything is written, so that a failing generator
                // leaves the registry as it was.
                Words created = words;
                for (int i = kCccSPP2Words - 1; i >= 0; --i) {
                    if (created.present(i))
                        continue;
                    unsigned char bytes[4];
                    if (KwClntCertSPPSeam::randomBytes(bytes, sizeof bytes) != 1) {
                        dbg.Error("cccLoadSPP2", "Couldn't draw random bytes for %s", cccSPP2Values[i].name);
                        return false;
                    }
                    uint32_t value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                     static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
                    created.text[i] = std::to_string(value);
                }
                // Only missing words are written; present words keep their stored values. With
                // words 1-4 and 6 present, words 5, 7 and 8 are drawn and written.
                for (int i = kCccSPP2Words - 1; i >= 0; --i) {
                    if (words.present(i))
                        continue;
                    if (!info.setString(cccSPP2Values[i].section, cccSPP2Values[i].name, created.text[i].c_str(), 0)) {
                        dbg.Error("cccLoadSPP2", "Couldn't set %s: %lu", cccSPP2Values[i].name,
                                  static_cast<unsigned long>(static_cast<uint32_t>(info.lastError)));
                        return false;
                    }
                }
                words = created;
            }
        } catch (const KwException& e) {
            dbg.Error("cccLoadSPP2", "%s", e.message != nullptr ? e.message : "");
            return false;
        }
    }
    // The pointers stay valid because words lives until this function returns.
    const char* const texts[kCccSPP2Words] = {words.text[0].c_str(), words.text[1].c_str(), words.text[2].c_str(),
                                              words.text[3].c_str(), words.text[4].c_str(), words.text[5].c_str(),
                                              words.text[6].c_str(), words.text[7].c_str()};
    // A result of 0 or 1 counts as loaded; only a cipher failure gives false.
    return setFromWords(key, texts) >= 0;
}

// Used for the log line only; any cipher other than the two AES ones, including null, prints as
// DES_EDE3_CBC.
const char* cipherName(const EVP_CIPHER* cipher)
{
    if (cipher == EVP_aes_256_cbc())
        return "AES_256_CBC";
    if (cipher == EVP_aes_128_cbc())
        return "AES_128_CBC";
    return "DES_EDE3_CBC";
}

std::string messageOf(const KwException& e)
{
    return e.message != nullptr ? e.message : "";
}

}  // namespace

// Returns a pointer into the static buffer, loading it on first use; a refused setting is logged
// and gives an empty text.
const char* ccc_get_spp1()
{
    return KwGuardEntry("ccc_get_spp1", "", [&]() -> const char* {
        if (spp1_init.load())
            return spp1;
        try {
            spp1Text();
        } catch (const KwException& e) {
            cccError("ccc_get_spp1", "%s", messageOf(e).c_str());
            return "";
        }
        return spp1;
    }, CccEntryLog());
}

// Returns the buffer as it is, without loading; before a successful load it is the zeroed buffer,
// an empty text.
const char* ccc_get_spp2()
{
    return KwGuardEntry("ccc_get_spp2", "", [&]() -> const char* {
        return spp2;
    }, CccEntryLog());
}

CJyError cccGetSPP1(std::string* out)
{
    return KwGuardEntry("cccGetSPP1", KwEntryError{"cccGetSPP1", false, 1}, [&]() -> CJyError {
        if (out == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid buffer passed as input.");
        try {
            *out = spp1Text();
        } catch (const KwException& e) {
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", messageOf(e).c_str());
        }
        return CJyError::Success();
    }, CccEntryLog());
}

// Returns 1 only when spp2 changed; 0 when it was unchanged, on a cipher failure or when the key
// is refused. A null word counts as 0, and nothing is written to the registry.
int ccc_set_spp2x(const char* w1, const char* w2, const char* w3, const char* w4, const char* w5, const char* w6,
                  const char* w7, const char* w8)
{
    return KwGuardEntry("ccc_set_spp2x", 0, [&]() -> int {
        try {
            const char* const texts[kCccSPP2Words] = {w1, w2, w3, w4, w5, w6, w7, w8};
            return setFromWords(kek(), texts) > 0 ? 1 : 0;
        } catch (const KwException& e) {
            cccError("ccc_set_spp2x", "%s", messageOf(e).c_str());
            return 0;
        }
    }, CccEntryLog());
}

// Each output receives a malloc'ed 16-byte text the caller must free; the text for a null output
// pointer is freed here. Returns 0 on success and -1 on failure, in which case no output is set.
int ccc_spp2e_to_spp2x(const char* text, char** out1, char** out2, char** out3, char** out4, char** out5,
                       char** out6, char** out7, char** out8)
{
    return KwGuardEntry("ccc_spp2e_to_spp2x", -1, [&]() -> int {
        if (text == nullptr)
            return -1;
        Words words;
        try {
            if (!toWords(kek(), text, words))
                return -1;
        } catch (const KwException& e) {
            cccError("ccc_spp2e_to_spp2x", "%s", messageOf(e).c_str());
            return -1;
        }
        char* texts[kCccSPP2Words] = {};
        for (int w = 0; w < kCccSPP2Words; ++w) {
            texts[w] = static_cast<char*>(malloc(16));
            if (texts[w] == nullptr) {
                // texts starts all null, so freeing all eight frees only those allocated so far.
                for (char* t : texts)
                    free(t);
                return -1;
            }
            snprintf(texts[w], 16, "%s", words.text[w].c_str());
        }
        char** outs[kCccSPP2Words] = {out1, out2, out3, out4, out5, out6, out7, out8};
        for (int w = 0; w < kCccSPP2Words; ++w) {
            if (outs[w] != nullptr)
                *outs[w] = texts[w];
            else
                free(texts[w]);
        }
        return 0;
    }, CccEntryLog());
}

bool cccLoadSPP2()
{
    // Serialises loads within the process; setFromWords takes bufferLock inside it, so bufferLock
    // is always taken after this section.
    static KwCriticalSection* section = new KwCriticalSection();
    KwCriticalSectionGuard guard(*section);
    return loadUnderLock();
}

void cccLoadInstanceRegistry()
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    // Not locked: two threads may both run cccLoadSPP2 here, and its section serialises them.
    if (!spp_loaded.load())
        spp_loaded.store(cccLoadSPP2());
    if (reg_loaded.load())
        return;
    // The first TLS set-ups of two threads (an accepting daemon thread and a client handshake,
    // say) arrive here at once: one reads the settings, the other waits for them.
    static KwCriticalSection* section = new KwCriticalSection();
    KwCriticalSectionGuard guard(*section);
    // Checked again under the lock so only the first waiting thread reads the settings.
    if (reg_loaded.load())
        return;
    KWPlatformInfo info;
    unsigned long force = 0;
    unsigned char mode = 0;
    const EVP_CIPHER* cipher = nullptr;
    // A nonzero nForceCCMode wins over sPriKeyEncCipher.
    if (info.getNumber("Session", "nForceCCMode", &force) && force != 0) {
        mode = 1;
        cipher = EVP_aes_256_cbc();
    } else {
        std::string choice;
        if (info.getString("Session", "sPriKeyEncCipher", &choice)) {
            if (choice == "3des")
                cipher = EVP_des_ede3_cbc();
            else if (choice == "aes256")
                cipher = EVP_aes_256_cbc();
            else if (choice == "aes128")
                cipher = EVP_aes_128_cbc();
        }
        if (cipher == nullptr)
            cipher = EVP_des_ede3_cbc();
    }
    // Other threads read them without the lock.
    __atomic_store_n(&ccc_force_cc_mode, mode, __ATOMIC_RELEASE);
    __atomic_store_n(&ccc_pkey_cipher, cipher, __ATOMIC_RELEASE);
    EvDebug(nullptr).DebugLvl("void cccLoadInstanceRegistry()", 4,
                              "Using Encryption Ciper Mode:[%s] CommonCriteriaMode:[%d]", cipherName(cipher),
                              static_cast<int>(mode));
    // Stored last so the check outside the lock sees the cipher globals already set.
    reg_loaded.store(true);
}

CJyError cccExportSPP2(std::string* out)
{
    return KwGuardEntry("cccExportSPP2", KwEntryError{"cccExportSPP2", false, 1}, [&]() -> CJyError {
        if (out == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid buffer passed as input.");
        try {
            KwcAES aes;
            aes.setKey(exportKey());
            KwcKeyWrap wrap(&aes);
            std::string phrase = ccc_get_spp2();
            // The phrase is wrapped together with its NUL: 65 bytes once spp2 is loaded, 1 byte
            // before.
            KwcBucket wrapped = wrap.wrap(KwcBucket(phrase.c_str(), static_cast<int>(phrase.size()) + 1));
            OPENSSL_cleanse(&phrase[0], phrase.size());
            *out = Kwc::bin2hex(wrapped.data(), wrapped.size());
        } catch (const KwException& e) {
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", messageOf(e).c_str());
        }
        return CJyError::Success();
    }, CccEntryLog());
}

// Reverses cccExportSPP2: unwraps with the SPP1-derived key, turns the phrase back into eight
// words with the key-encryption key and stores them under the named mutex, then reloads spp2 and
// clears the certificate cache.
CJyError cccImportSPP2(const std::string& text)
{
    return KwGuardEntry("cccImportSPP2", KwEntryError{"cccImportSPP2", false, 1}, [&]() -> CJyError {
        try {
            FXNamedMutex mutex(kMutexName);
            auto_lock guard(&mutex);
            KwcAES aes;
            aes.setKey(exportKey());
            KwcKeyWrap wrap(&aes);
            KwcBucket plain = wrap.unWrap(Kwc::hex2bin(text.c_str()));
            if (plain.size() < 1)
                return FXErrorUtil::ErrorInt(FXLOC, 1, "Invalid exported SPP string");
            // The last byte ends the text.
            plain.data()[plain.size() - 1] = '\0';
            Words words;
            // A 64-character phrase takes the hex branch of toWords, so the stored words decrypt
            // back to the same phrase.
            if (!toWords(kek(), reinterpret_cast<const char*>(plain.data()), words))
                return FXErrorUtil::ErrorInt(FXLOC, 1, "Invalid exported SPP string");
            KWPlatformInfo info;
            // Written from word 1 up, the opposite order to writeWords; a failure can leave
            // earlier words already replaced.
            for (int i = 0; i < kCccSPP2Words; ++i) {
                if (!info.setString(cccSPP2Values[i].section, cccSPP2Values[i].name, words.text[i].c_str(), 0))
                    return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't save SPP in registry").Push(FXLOC);
            }
        } catch (const KwException& e) {
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", messageOf(e).c_str());
        }
        // Runs after the named mutex's scope has ended, since loadUnderLock may take the same
        // mutex again.
        cccLoadSPP2();
        cccClearCertCache();
        return CJyError::Success();
    }, CccEntryLog());
}

// Returns every piece of state to its start value under bufferLock; the cipher globals are cleared
// too, so cccLoadInstanceRegistry reads the settings again.
void KwClntCertSPPSeam::resetForTest()
{
    KwCriticalSectionGuard guard(bufferLock());
    memset(spp1, 0, sizeof spp1);
    memset(spp2, 0, sizeof spp2);
    spp1_init.store(false);
    spp_loaded.store(false);
    reg_loaded.store(false);
    __atomic_store_n(&ccc_force_cc_mode, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
    __atomic_store_n(&ccc_pkey_cipher, static_cast<const EVP_CIPHER*>(nullptr), __ATOMIC_RELEASE);
}
