// The network form of a password: a legacy body and a separate key.
#include <cstring>

#include "crypto/KWPassword.h"
#include "crypto/KwPasswordLegacy.h"

namespace {

// The top byte of a key is its version character: 0x3100002A gives 0x31, the character '1'.
int keyVersion(unsigned long key)
{
    return static_cast<int>((key >> 24) & 0xFF);
}

// The low byte is the key index, the shift applied to body characters; 0x3100002A gives 42. Bits 8
// to 23 are read by neither helper.
int keyIndexOf(unsigned long key)
{
    return static_cast<int>(key & 0xFF);
}

}  // namespace

unsigned long KWPassword::createEncryptKey()
{
    std::mt19937 generator = kwpwd::seededGenerator(nullptr, 0);
    // The index is taken modulo 61, so it lies in 0 to 60, and the member version is placed in the
    // top byte.
    const unsigned long index = generator() % 61;
    return ((static_cast<unsigned long>(version) & 0xFF) << 24) | index;
}

bool KWPassword::validateEncryptKey(unsigned long key)
{
    // The range admits exactly the top bytes 0x31 and 0x32 ('1' and '2'), with any middle bytes.
    // For example 0x31000005 passes and 0x33000000 fails.
    if (key >= 0x31000000UL && key <= 0x32FFFFFFUL && keyIndexOf(key) <= 61)
        return true;
    processLastError("validateEncryptKey", ERR_KEY);
    return false;
}

bool KWPassword::networkEncrypt(const char* clear, char* out, unsigned int* length, unsigned long key)
{
    if (clear == nullptr || length == nullptr || std::strlen(clear) > maxClearLength) {
        processLastError("networkEncrypt", ERR_ARGUMENT);
        return false;
    }
    // The caller's buffer size is read before *length is zeroed, so every failure below reports a
    // length of 0.
    const unsigned int room = *length;
    *length = 0;
    if (!validateEncryptKey(key))
        return false;
    // Only version '1' encrypts, although decryption also takes '2'.
    if (keyVersion(key) != '1') {
        processLastError("networkEncrypt", ERR_VERSION);
        return false;
    }
    const size_t n = std::strlen(clear);
    std::string hex = kwpwd::upperHex(reinterpret_cast<const unsigned char*>(clear), n);
    // Seeding with the clear text, as well as the time and the device, makes the random letter
    // cases differ between passwords and between calls.
    std::mt19937 generator = kwpwd::seededGenerator(clear, n);
    std::string body;
    // Each hexadecimal digit becomes one body character, so n clear bytes give 2n characters: "Hi"
    // gives the hex "4869" and four characters.
    bool mapped = kwpwd::encodeDigits(hex, keyIndexOf(key), generator, body);
    // hex holds the clear text in recoverable form, so it is wiped whether or not the mapping
    // worked.
    kwpwd::wipe(hex);
    if (!mapped) {
        processLastError("networkEncrypt", ERR_CANNOT_MAKE);
        return false;
    }
    *length = static_cast<unsigned int>(body.size());
    if (out == nullptr)
        return true;
    if (room < body.size()) {
        processLastError("networkEncrypt", ERR_ARGUMENT);
        return false;
    }
    std::memcpy(out, body.c_str(), body.size() + 1);
    return true;
}

bool KWPassword::networkDecrypt(const char* body, char* out, unsigned int* length, unsigned long key)
{
    if (body == nullptr || length == nullptr) {
        processLastError("networkDecrypt", ERR_ARGUMENT);
        return false;
    }
    const unsigned int room = *length;
    *length = 0;
    if (!validateEncryptKey(key))
        return false;
    if (keyVersion(key) != '1' && keyVersion(key) != '2') {
        processLastError("networkDecrypt", ERR_VERSION);
        return false;
    }
    const size_t bodyLength = std::strlen(body);
    // Bodies longer than 1023 characters are refused before any decoding.
    if (bodyLength > 1023) {
        processLastError("networkDecrypt", ERR_ARGUMENT);
        return false;
    }
    std::string clear;
    // decodeBody fails on a character outside the table, a symbol of 22 or more, or an odd digit
    // count. clear may already hold some bytes, hence the wipe.
    if (!kwpwd::decodeBody(body, bodyLength, keyIndexOf(key), clear)) {
        kwpwd::wipe(clear);
        processLastError("networkDecrypt", ERR_UNDECODABLE);
        return false;
    }
    // The clear text ends at its first zero byte, so any decoded bytes after it are dropped from
    // both the length and the copy.
    clear.resize(std::strlen(clear.c_str()));
    *length = static_cast<unsigned int>(clear.size());
    bool ok = true;
    // With a null out only the length is reported. Both paths wipe clear before returning.
    if (out != nullptr && room < clear.size()) {
        processLastError("networkDecrypt", ERR_ARGUMENT);
        ok = false;
    } else if (out != nullptr) {
        std::memcpy(out, clear.c_str(), clear.size() + 1);
    }
    kwpwd::wipe(clear);
    return ok;
}

bool KWPassword::putNetworkEncPwd(const char* body, unsigned long key)
{
    char scratch[maxClearLength + 1];
    unsigned int room = maxClearLength;
    // Decrypting first checks the key and the body and yields the clear length. scratch is zeroed
    // on every path, because it holds the clear text.
    if (!networkDecrypt(body, scratch, &room, key)) {
        std::memset(scratch, 0, sizeof scratch);
        return false;
    }
    static const char digits[] = "0123456789ABCDEF";
    const int keyIndex = keyIndexOf(key);
    // The held text is the version character, then the key index as two unshifted key characters,
    // then the body as given. getNetworkEncPwd reads this same layout back.
    std::string held(1, static_cast<char>(keyVersion(key)));
    std::mt19937 generator = kwpwd::seededGenerator(body, std::strlen(body));
    // The index is written as two upper-case hexadecimal digits, high half first, so index 42
    // becomes "2A". Each letter may then take the other case.
    if (!kwpwd::encodeDigits(std::string{digits[keyIndex >> 4], digits[keyIndex & 0x0F]}, -1, generator, held)) {
        empty();
        std::memset(scratch, 0, sizeof scratch);
        processLastError("putNetworkEncPwd", ERR_CANNOT_MAKE);
        return false;
    }
    held += body;
    hold(held);
    // room now holds the length that networkDecrypt stored, which is the clear length rather than
    // the buffer size.
    clearLength = room;
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing of a buffer
    // that is not read again.
    volatile char* p = scratch;
    for (size_t i = 0; i < sizeof scratch; ++i)
        p[i] = 0;
    return true;
}

bool KWPassword::getNetworkEncPwd(char* out, unsigned int* length, unsigned long* key)
{
    if (length == nullptr || key == nullptr) {
        processLastError("getNetworkEncPwd", ERR_ARGUMENT);
        return false;
    }
    const unsigned int room = *length;
    *length = 0;
    // A valid version character with fewer than three characters counts as undecodable; any other
    // first character counts as a wrong version.
    if ((text[0] != '1' && text[0] != '2') || textLength < 3) {
        processLastError("getNetworkEncPwd", text[0] == '1' || text[0] == '2' ? ERR_UNDECODABLE : ERR_VERSION);
        return false;
    }
    // Key characters decode with keyIndex -1, and either case of a letter gives the same digit.
    const int high = kwpwd::decodeChar(text[1], -1);
    const int low = kwpwd::decodeChar(text[2], -1);
    if (high < 0 || low < 0) {
        processLastError("getNetworkEncPwd", ERR_UNDECODABLE);
        return false;
    }
    *key = (static_cast<unsigned long>(static_cast<unsigned char>(text[0])) << 24) |
           static_cast<unsigned long>(high * 16 + low);
    // The body is whatever follows the three header characters, and it is copied without a
    // terminating zero.
    const unsigned int bodyLength = textLength - 3;
    *length = bodyLength;
    if (out == nullptr)
        return true;
    if (room < bodyLength) {
        processLastError("getNetworkEncPwd", ERR_ARGUMENT);
        return false;
    }
    std::memcpy(out, text + 3, bodyLength);
    return true;
}
