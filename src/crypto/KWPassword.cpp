/*
 * Keeps one encrypted password in the fixed buffer text and converts between clear and encrypted
 * forms whose version is the first character: '1' and '2' use the digit mapping of the kwpwd
 * helpers, while '3', '5' and '8' use an AES-256 key wrap written as hex after the version
 * character. Encrypting stores the result with hold and hands it out through deliver, where
 * *length comes in as the room and goes out as the length, and a null out only asks for the size.
 * Decryption picks decryption_v2pass or decodeHeld by version, and decodeHeld fetches keys through
 * keyMaterial. Failures go through processLastError, and buffers holding clear text or key
 * material are wiped after use.
 */
#include "crypto/KWPassword.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "crypto/Kwc.h"
#include "crypto/KwPasswordLegacy.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/KwcKeyWrap.h"
#include "foundation/ConvertUtf8ToUnicode.h"
#include "events/EvEvent.h"
#include "foundation/FXUTF.h"
#include "foundation/FXUTFUnits.h"
#include "foundation/KwException.h"

namespace {

// The default key string, or empty when its setting is refused (the caller reports that).
bool defaultKeyString(std::string& out)
{
    try {
        KwcBucket bytes = KwcKeySettings::passwordKeyString();
        out.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
        return true;
    } catch (const KwException&) {
        return false;
    }
}

// The AES-256 key wrap keyed with the SHA-256 of the key material. Throws KwException.
struct StrongCipher {
    // wrap keeps a pointer to aes, which is declared first and so built first; the key is set
    // afterwards in the body.
    explicit StrongCipher(const std::string& material) : wrap(&aes)
    {
        // Key material of any length becomes a 32-byte key through SHA-256.
        aes.setKey(Kwc::sha256(material.data(), static_cast<int>(material.size())));
    }
    KwcAES aes;
    KwcKeyWrap wrap;
};

void wipeBytes(void* data, size_t length)
{
    // volatile writes keep the zeroing from being dropped as dead stores.
    volatile unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0;
}

}  // namespace

// version starts at '2' and text as all zeros, so a fresh object holds an empty text of length 0.
KWPassword::KWPassword() : textLength(0), clearLength(0), lastError(0), version('2'), number(0), sender(nullptr)
{
    std::memset(text, 0, sizeof text);
}

KWPassword::KWPassword(int number) : KWPassword()
{
    this->number = number;
}

KWPassword::KWPassword(EvEvent* sender) : KWPassword()
{
    this->sender = sender;
}

KWPassword::KWPassword(const KWPassword& other) : KWPassword()
{
    *this = other;
}

KWPassword& KWPassword::operator=(const KWPassword& other)
{
    if (this == &other)
        return *this;
    // The whole buffer is copied, not just textLength bytes.
    std::memcpy(text, other.text, sizeof text);
    textLength = other.textLength;
    clearLength = other.clearLength;
    lastError = other.lastError;
    version = other.version;
    number = other.number;
    keyString = other.keyString;
    // The copy reports its errors to the same sender.
    sender = other.sender;
    return *this;
}

KWPassword::~KWPassword()
{
    wipeBytes(text, sizeof text);
    kwpwd::wipe(keyString);
}

// Every version setting is refused with ERR_ARGUMENT and 0; the version comes from the encrypting
// method called.
int KWPassword::setEncryptVersion(unsigned long)
{
    processLastError("setEncryptVersion", ERR_ARGUMENT);
    return 0;
}

void KWPassword::processLastError(const std::string& function, unsigned long code)
{
    lastError = static_cast<uint32_t>(code);
    // The code is recorded even without a sender or with one not ready; only the event needs a
    // ready sender.
    if (sender == nullptr || !sender->getReady())
        return;
    sender->addArgument("KWPassword::", 11);
    sender->addArgument(function.c_str(), 11);
    sender->MinorEvent(static_cast<int>(code), 0, 0);
}

void KWPassword::empty()
{
    wipeBytes(text, sizeof text);
    textLength = 0;
    clearLength = 0;
}

void KWPassword::hold(const std::string& newText)
{
    // The wipe clears bytes of a longer earlier text, and its zeros end a shorter new one, since
    // the copy adds no NUL.
    wipeBytes(text, sizeof text);
    std::memcpy(text, newText.data(), newText.size());
    textLength = static_cast<uint32_t>(newText.size());
}

// *length is set before any check, so a null out or too little room still reports the needed size;
// room counts characters without the terminator, so out needs room+1 elements. Example: a
// 40-character result with room 40 is copied with a terminator at out[40]; with room 39 it fails
// with ERR_ARGUMENT and *length 40.
template <typename Char>
bool KWPassword::deliver(const char* function, const Char* result, unsigned int resultLength, Char* out,
                         unsigned int room, unsigned int* length)
{
    *length = resultLength;
    if (out == nullptr)
        return true;
    if (room < resultLength) {
        processLastError(function, ERR_ARGUMENT);
        return false;
    }
    std::memcpy(out, result, sizeof(Char) * resultLength);
    out[resultLength] = 0;
    return true;
}

// ---- Encryption ----

bool KWPassword::encryption(const char* clear)
{
    // Version 1 output is '1', two mapped digits for the key index, then the clear bytes as
    // upper-case hex mapped through the generator.
    if (clear == nullptr || std::strlen(clear) > maxClearLength) {
        processLastError("encryption", ERR_ARGUMENT);
        return false;
    }
    const size_t n = std::strlen(clear);
    version = '1';
    // An empty password is stored as the lone '1', which the decryption methods read as empty by
    // its length of 1.
    if (n == 0) {
        hold("1");
        clearLength = 0;
        return true;
    }
    std::string hex = kwpwd::upperHex(reinterpret_cast<const unsigned char*>(clear), n);
    std::mt19937 generator = kwpwd::seededGenerator(clear, n);
    // keyIndex falls in 0 to 60; e.g. 42 gives the key digits "2A".
    const int keyIndex = static_cast<int>(generator() % 61);
    std::string result("1");
    static const char digits[] = "0123456789ABCDEF";
    const std::string keyHex{digits[keyIndex >> 4], digits[keyIndex & 0x0F]};
    // The key digits are mapped with index -1 and the password hex with keyIndex, both drawing
    // from the same generator in that order.
    bool mapped = kwpwd::encodeDigits(keyHex, -1, generator, result) &&
                  kwpwd::encodeDigits(hex, keyIndex, generator, result);
    kwpwd::wipe(hex);
    if (!mapped) {
        kwpwd::wipe(result);
        processLastError("encryption", ERR_CANNOT_MAKE);
        return false;
    }
    hold(result);
    kwpwd::wipe(result);
    clearLength = static_cast<uint32_t>(n);
    return true;
}

// Version '3' uses the member keyString, loaded from the default setting when empty; '5' takes its
// key from getV5EncKey; any other version takes a 32-byte key from getV8EncKey.
bool KWPassword::keyMaterial(char versionChar, const char* function, bool create, std::string& material)
{
    if (versionChar == '3') {
        if (keyString.empty() && !defaultKeyString(keyString)) {
            processLastError(function, ERR_KEY);
            return false;
        }
        material = keyString;
        return true;
    }
    if (versionChar == '5') {
        std::vector<unsigned char> key(maxTextLength);
        int keyLength = 0;
        // A failing key getter returns false here without a report from this method.
        if (!getV5EncKey(key.data(), keyLength))
            return false;
        material.assign(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(keyLength));
        wipeBytes(key.data(), key.size());
        return true;
    }
    unsigned char key[32];
    if (!getV8EncKey(key, create))
        return false;
    material.assign(reinterpret_cast<const char*>(key), sizeof key);
    wipeBytes(key, sizeof key);
    return true;
}

bool KWPassword::strongEncrypt(char versionChar, const char* function, const char* clear, char* out,
                               unsigned int* length, const std::string* givenKeyString)
{
    if (clear == nullptr || length == nullptr || std::strlen(clear) > maxClearLength) {
        processLastError(function, ERR_ARGUMENT);
        return false;
    }
    // *length is read as the room and set to 0 before any key work, so a later failure reports
    // length 0.
    const unsigned int room = *length;
    *length = 0;
    // version is set even when the encryption then fails.
    version = versionChar;
    std::string material;
    // A given key string wins; for '3' without one the default setting is read again instead of
    // the cached keyString.
    if (givenKeyString != nullptr) {
        material = *givenKeyString;
    } else if (versionChar == '3') {
        if (!defaultKeyString(material)) {
            processLastError(function, ERR_KEY);
            return false;
        }
    } else if (!keyMaterial(versionChar, function, true, material)) {
        return false;
    }

    const size_t n = std::strlen(clear);
    std::string result;
    try {
        StrongCipher cipher(material);
        // The n clear bytes are wrapped without their NUL and written as hex after the version
        // character.
        KwcBucket wrapped = cipher.wrap.wrap(KwcBucket(clear, static_cast<int>(n)));
        result = std::string(1, versionChar) + Kwc::bin2hex(wrapped.data(), wrapped.size());
    } catch (const KwException&) {
        kwpwd::wipe(material);
        empty();
        processLastError(function, ERR_CANNOT_MAKE);
        return false;
    }
    kwpwd::wipe(material);
    // A result beyond maxTextLength cannot be held; as in the catch above, the held text is
    // emptied so no older one remains.
    if (result.size() > maxTextLength) {
        empty();
        processLastError(function, ERR_CANNOT_MAKE);
        return false;
    }
    hold(result);
    clearLength = static_cast<uint32_t>(n);
    // The held text is delivered, so with a null out it stays held and its size goes to *length.
    return deliver(function, text, textLength, out, room, length);
}

// keyString here is the argument, not the member; it serves this call only and the member is not
// changed.
bool KWPassword::encryptStrong(const char* clear, char* out, unsigned int* length, const char* keyString)
{
    if (keyString == nullptr)
        return strongEncrypt('3', "encryptStrong", clear, out, length, nullptr);
    const std::string given(keyString);
    return strongEncrypt('3', "encryptStrong", clear, out, length, &given);
}

bool KWPassword::encrypt(const char* clear, char* out, unsigned int* length)
{
    return encryptStrong(clear, out, length, nullptr);
}

// Encrypts into the held text only: out is null, so length just receives the size.
bool KWPassword::encrypt(const char* clear)
{
    unsigned int length = 0;
    return encrypt(clear, nullptr, &length);
}

bool KWPassword::encryptV5(const char* clear, char* out, unsigned int* length)
{
    return strongEncrypt('5', "encryptV5", clear, out, length, nullptr);
}

bool KWPassword::encryptV8(const char* clear, char* out, unsigned int* length)
{
    // With V8 disabled the password is encrypted as version 3 instead.
    if (!isV8EncryptionEnabled())
        return encryptStrong(clear, out, length, nullptr);
    return strongEncrypt('8', "encryptV8", clear, out, length, nullptr);
}

// ---- Decryption ----

bool KWPassword::decodeHeld(const char* function, std::string& clear)
{
    // Version 1 layout: text[1] and text[2] are the mapped key-index digits and the rest is the
    // body; a text of exactly three characters has no body and is refused.
    const char versionChar = text[0];
    if (versionChar == '1') {
        int high = textLength >= 3 ? kwpwd::decodeChar(text[1], -1) : -1;
        int low = textLength >= 3 ? kwpwd::decodeChar(text[2], -1) : -1;
        int keyIndex = high < 0 || low < 0 ? -1 : high * 16 + low;
        if (keyIndex < 0 || keyIndex > 61 || textLength == 3 ||
            !kwpwd::decodeBody(text + 3, textLength - 3, keyIndex, clear)) {
            kwpwd::wipe(clear);
            processLastError(function, ERR_UNDECODABLE);
            return false;
        }
        return true;
    }
    if (versionChar != '3' && versionChar != '5' && versionChar != '8') {
        processLastError(function, ERR_VERSION);
        return false;
    }
    std::string material;
    if (!keyMaterial(versionChar, function, false, material))
        return false;
    try {
        StrongCipher cipher(material);
        KwcBucket bytes = cipher.wrap.unWrap(Kwc::hex2bin(text + 1));
        size_t n = 0;
        // The unwrapped bytes end at their first NUL or at maxClearLength, whichever comes first.
        while (n < static_cast<size_t>(bytes.size()) && n < maxClearLength && bytes.data()[n] != 0)
            ++n;
        clear.assign(reinterpret_cast<const char*>(bytes.data()), n);
    } catch (const KwException&) {
        kwpwd::wipe(material);
        kwpwd::wipe(clear);
        // A failing unwrap reports ERR_VERSION, the same code as an unknown version character.
        processLastError(function, ERR_VERSION);
        return false;
    }
    kwpwd::wipe(material);
    return true;
}

bool KWPassword::decryption(char* out, unsigned int* length)
{
    if (length == nullptr || clearLength > maxClearLength) {
        processLastError("decryption", ERR_ARGUMENT);
        return false;
    }
    const unsigned int room = *length;
    *length = 0;
    // A held text of length 1 is the version character alone, the empty password.
    if (textLength == 1) {
        if (out != nullptr)
            out[0] = 0;
        clearLength = 0;
        return true;
    }
    std::string clear;
    if (text[0] == '2') {
        char buffer[maxClearLength + 1];
        // Version 2 is turned into narrow text by decryption_v2pass before delivery.
        if (!decryption_v2pass(buffer))
            return false;
        clear = buffer;
        wipeBytes(buffer, sizeof buffer);
    } else if (!decodeHeld("decryption", clear)) {
        return false;
    }
    // Cuts clear at its first NUL so the delivered length matches the C string.
    clear.resize(std::strlen(clear.c_str()));
    bool ok = deliver("decryption", clear.c_str(), static_cast<unsigned int>(clear.size()), out, room, length);
    if (ok)
        clearLength = static_cast<uint32_t>(clear.size());
    kwpwd::wipe(clear);
    return ok;
}

bool KWPassword::decryption_v2pass(char* out)
{
    std::string bytes;
    // Version 2 shares the layout of version 1.
    const char saved = text[0];
    // The version character is swapped to '1' only for the decode and restored before anything
    // else.
    text[0] = '1';
    bool decoded = decodeHeld("decryption_v2pass", bytes);
    text[0] = saved;
    if (!decoded)
        return false;
    std::wstring wide;
    // Each decoded byte becomes a wide character of the same value, which wcsrtombs writes as
    // multibyte text of the current C locale.
    for (char c : bytes)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    kwpwd::wipe(bytes);
    const wchar_t* source = wide.c_str();
    std::mbstate_t state{};
    // At most maxClearLength bytes are written, so out needs one more for the terminator set
    // below; (size_t)-1 means a character the locale cannot write.
    size_t written = std::wcsrtombs(out, &source, maxClearLength, &state);
    wmemset(&wide[0], 0, wide.size());
    if (written == static_cast<size_t>(-1)) {
        wipeBytes(out, maxClearLength + 1);
        processLastError("decryption_v2pass", ERR_UNDECODABLE);
        return false;
    }
    out[written] = 0;
    return true;
}

bool KWPassword::decryption(wchar_t* out, unsigned int* length)
{
    if (length == nullptr || clearLength > maxClearLength) {
        processLastError("decryption", ERR_ARGUMENT);
        return false;
    }
    const unsigned int room = *length;
    *length = 0;
    if (textLength == 1) {
        if (out != nullptr)
            out[0] = 0;
        clearLength = 0;
        return true;
    }
    std::string bytes;
    const char versionChar = text[0];
    // Version 2 is decoded with the version 1 layout, and the version character is restored right
    // after.
    if (versionChar == '2')
        text[0] = '1';
    bool decoded = decodeHeld("decryption", bytes);
    text[0] = versionChar;
    if (!decoded)
        return false;
    std::vector<wchar_t> wide(maxTextLength + 1, 0);
    unsigned int count = 0;
    // Legacy versions give one wide character per byte up to the first NUL; versions 3, 5 and 8
    // are read as UTF-8, and an empty result skips the conversion.
    if (versionChar == '1' || versionChar == '2') {
        for (char c : bytes) {
            if (c == 0)
                break;
            wide[count++] = static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
    } else if (!bytes.empty()) {
        bytes.resize(std::strlen(bytes.c_str()));
        int converted = CharStarToWcharStarSz(wide.data(), &bytes[0], maxClearLength);
        // A text that is not strict UTF-8 or does not convert gives 0, reported as
        // ERR_UNDECODABLE.
        if (converted <= 0) {
            kwpwd::wipe(bytes);
            processLastError("decryption", ERR_UNDECODABLE);
            return false;
        }
        count = static_cast<unsigned int>(converted);
    }
    kwpwd::wipe(bytes);
    bool ok = deliver("decryption", wide.data(), count, out, room, length);
    if (ok)
        clearLength = count;
    wmemset(wide.data(), 0, wide.size());
    return ok;
}

bool KWPassword::decrypt(const char* newText, char* out, unsigned int* length)
{
    if (newText == nullptr || length == nullptr || std::strlen(newText) > maxTextLength) {
        processLastError("decrypt", ERR_ARGUMENT);
        return false;
    }
    // The new text replaces the held one and is emptied again when decryption fails, so a failed
    // call leaves nothing held.
    hold(newText);
    if (decryption(out, length)) {
        clearLength = *length;
        return true;
    }
    empty();
    return false;
}

bool KWPassword::decrypt(const char* newText, char* out, unsigned int* length, const char* givenKeyString)
{
    // A given key becomes the member keyString used by version 3 decoding; without one the default
    // is loaded, or keyString is cleared so decodeHeld tries the setting again and reports
    // ERR_KEY.
    if (givenKeyString != nullptr)
        keyString = givenKeyString;
    else if (!defaultKeyString(keyString))
        keyString.clear();
    return decrypt(newText, out, length);
}

bool KWPassword::decrypt(char* out, unsigned int* length)
{
    return decryption(out, length);
}

bool KWPassword::decrypt(const char* newText, wchar_t* out, unsigned int* length)
{
    if (newText == nullptr || length == nullptr || std::strlen(newText) > maxTextLength) {
        processLastError("decrypt", ERR_ARGUMENT);
        return false;
    }
    hold(newText);
    if (decryption(out, length)) {
        clearLength = *length;
        return true;
    }
    empty();
    // ERR_UNDECODABLE replaces the code decryption recorded.
    processLastError("decrypt", ERR_UNDECODABLE);
    return false;
}

bool KWPassword::decrypt(wchar_t* out, unsigned int* length)
{
    return decryption(out, length);
}

// ---- Conversion and comparison ----

bool KWPassword::putEncPwd(const char* newText)
{
    if (newText == nullptr || std::strlen(newText) > maxTextLength) {
        processLastError("putEncPwd", ERR_ARGUMENT);
        return false;
    }
    const char first = newText[0];
    // Only versions 1, 2, 3 and 8 pass; a text that decrypts stays held, since decrypt keeps it on
    // success.
    if (first != '1' && first != '2' && first != '3' && first != '8') {
        processLastError("putEncPwd", ERR_UNDECODABLE);
        return false;
    }
    char scratch[maxClearLength + 1];
    // room is maxClearLength so the result and its terminator fit in scratch.
    unsigned int room = maxClearLength;
    bool ok = decrypt(newText, scratch, &room);
    wipeBytes(scratch, sizeof scratch);
    if (!ok)
        processLastError("putEncPwd", ERR_UNDECODABLE);
    return ok;
}

bool KWPassword::getEncPwd(char* out, unsigned int* length, unsigned long requested)
{
    // The held text is saved because the re-encryption below overwrites it through hold.
    char kept[maxTextLength + 1];
    std::memcpy(kept, text, sizeof kept);
    const uint32_t keptLength = textLength;
    if (length == nullptr) {
        wipeBytes(kept, sizeof kept);
        processLastError("getEncPwd", ERR_ARGUMENT);
        return false;
    }
    const unsigned int room = *length;
    *length = 0;
    // The version wanted is the top byte of requested, and every other bit must be zero, e.g. '8'
    // << 24 asks for version 8.
    const char versionChar = static_cast<char>((requested >> 24) & 0xFF);
    const bool listed = (requested & ~0xFF000000UL) == 0 &&
                        (versionChar == '1' || versionChar == '2' || versionChar == '3' || versionChar == '5' ||
                         versionChar == '8');
    if (!listed) {
        wipeBytes(kept, sizeof kept);
        // Too little room is a failure like every other one of the room convention.
        return deliver("getEncPwd", text, textLength, out, room, length);
    }

    bool ok = false;
    std::string clear;
    std::string result;
    unsigned int size = 0;
    // A first call with null out gets the clear size, a second fills clear; re-encrypting with
    // null out leaves the new text held, and that is what gets delivered.
    if (decryption(static_cast<char*>(nullptr), &size)) {
        clear.assign(size + 1, '\0');
        unsigned int clearRoom = size;
        if (decryption(&clear[0], &clearRoom)) {
            clear.resize(clearRoom);
            unsigned int resultSize = 0;
            bool made = false;
            // Versions '1', '2' and '3' all go through encrypt, which writes version 3.
            if (versionChar == '5')
                made = encryptV5(clear.c_str(), nullptr, &resultSize);
            else if (versionChar == '8')
                made = encryptV8(clear.c_str(), nullptr, &resultSize);
            else
                made = encrypt(clear.c_str(), nullptr, &resultSize);
            if (made) {
                result.assign(text, textLength);
                ok = deliver("getEncPwd", result.c_str(), static_cast<unsigned int>(result.size()), out, room,
                             length);
            }
        }
    }
    // The saved text and textLength are restored on every path; version and clearLength keep what
    // the re-encryption set.
    kwpwd::wipe(clear);
    kwpwd::wipe(result);
    std::memcpy(text, kept, sizeof kept);
    textLength = keptLength;
    wipeBytes(kept, sizeof kept);
    return ok;
}

unsigned int KWPassword::getEncPwdSize(unsigned long requested)
{
    unsigned int length = 0;
    // A failed request gives 0.
    return getEncPwd(nullptr, &length, requested) ? length : 0;
}

bool KWPassword::ConvertToV3(const char* source, char* out, unsigned int* length)
{
    char clear[maxClearLength + 1];
    unsigned int room = maxClearLength;
    // source becomes the held text, then encrypt replaces it with the version 3 text; clear is
    // wiped on both outcomes.
    bool ok = decrypt(source, clear, &room) && encrypt(clear, out, length);
    wipeBytes(clear, sizeof clear);
    return ok;
}

bool KWPassword::ConvertToV8(const char* source, char* out, unsigned int* length)
{
    char clear[maxClearLength + 1];
    unsigned int room = maxClearLength;
    bool ok = decrypt(source, clear, &room) && encryptV8(clear, out, length);
    wipeBytes(clear, sizeof clear);
    return ok;
}

bool KWPassword::comparePwd(const char* clear)
{
    if (clear == nullptr || std::strlen(clear) > maxClearLength) {
        processLastError("comparePwd", ERR_ARGUMENT);
        return false;
    }
    char scratch[maxClearLength + 1];
    unsigned int room = maxClearLength;
    if (!decryption(scratch, &room)) {
        wipeBytes(scratch, sizeof scratch);
        processLastError("comparePwd", ERR_UNDECODABLE);
        return false;
    }
    // Lengths are compared first, so a prefix of the password does not match.
    bool same = room == std::strlen(clear) && std::memcmp(scratch, clear, room) == 0;
    wipeBytes(scratch, sizeof scratch);
    if (!same)
        processLastError("comparePwd", ERR_DIFFERENT);
    return same;
}

bool KWPassword::compareEncPwd(const char* other)
{
    if (other == nullptr || std::strlen(other) > maxTextLength) {
        processLastError("compareEncPwd", ERR_ARGUMENT);
        return false;
    }
    const char first = other[0];
    // Versions 1 and 2 are compared as wide text, 3 and 5 as narrow text; any other first
    // character counts as different without decoding.
    const bool legacy = first == '1' || first == '2';
    if (!legacy && first != '3' && first != '5') {
        processLastError("compareEncPwd", ERR_DIFFERENT);
        return false;
    }
    // The other text is decrypted by a temporary object without a sender, so its failures raise no
    // event and only this object reports.
    KWPassword temporary;
    bool decoded = false;
    bool same = false;
    if (legacy) {
        wchar_t a[maxClearLength + 1];
        wchar_t b[maxClearLength + 1];
        unsigned int aLength = maxClearLength;
        unsigned int bLength = maxClearLength;
        decoded = temporary.decrypt(other, a, &aLength) && decryption(b, &bLength);
        same = decoded && aLength == bLength && std::wcsncmp(a, b, aLength) == 0;
        wmemset(a, 0, maxClearLength + 1);
        wmemset(b, 0, maxClearLength + 1);
    } else {
        char a[maxClearLength + 1];
        char b[maxClearLength + 1];
        unsigned int aLength = maxClearLength;
        unsigned int bLength = maxClearLength;
        decoded = temporary.decrypt(other, a, &aLength) && decryption(b, &bLength);
        same = decoded && aLength == bLength && std::memcmp(a, b, aLength) == 0;
        wipeBytes(a, sizeof a);
        wipeBytes(b, sizeof b);
    }
    if (!decoded) {
        processLastError("compareEncPwd", ERR_UNDECODABLE);
        return false;
    }
    if (!same)
        processLastError("compareEncPwd", ERR_DIFFERENT);
    return same;
}

bool KWPassword::isV8Password(const char* candidate)
{
    // Only the first character is looked at.
    return candidate != nullptr && candidate[0] == '8';
}

// ---- Free functions ----

void CharStarToKWString(const char* source, std::string& out)
{
    // A null source gives the empty string.
    out.assign(source != nullptr ? source : "");
}

void KWCharStarToString(std::string& out, const char* source)
{
    CharStarToKWString(source, out);
}

namespace {

// True when text is well-formed UTF-8 throughout, by the foundation's strict check.
bool IsStrictUtf8(const char* text)
{
    const UTF8* p = reinterpret_cast<const UTF8*>(text);
    while (*p != 0) {
        // A sequence's length comes from its lead byte; strnlen checks that many bytes come before
        // the NUL, so a sequence cut by the end is refused before IsLegalUTF8 reads it.
        const int length = FXUTFUnits::TrailingBytes(*p) + 1;
        if (length > 4 || strnlen(reinterpret_cast<const char*>(p), static_cast<size_t>(length)) < static_cast<size_t>(length))
            return false;
        if (FXUTF::IsLegalUTF8(p, length).IsError())
            return false;
        p += length;
    }
    return true;
}

}  // namespace

int CharStarToWcharStarSz(wchar_t* out, char* source, unsigned int room)
{
    // The converter takes any lead byte at its word and reports 1 for success; a text that is not
    // UTF-8 is refused here, and the result is the number of wide characters written.
    if (out == nullptr || source == nullptr || room == 0 || !IsStrictUtf8(source))
        return 0;
    // room is clamped to INT_MAX for the converter's int count.
    const int count = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    if (ConvertUtf8ToUnicode(source, out, count) == 0) {
        // On failure the whole output range is zeroed.
        wmemset(out, 0, static_cast<size_t>(count));
        return 0;
    }
    // The result counts wide characters up to the first NUL within count.
    return static_cast<int>(wcsnlen(out, static_cast<size_t>(count)));
}
