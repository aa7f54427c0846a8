#pragma once
// One password held as its protected text, never in clear. The first character of the text names
// its form:
//   '1'  legacy: '1', two key characters, then two characters per clear byte, through the legacy
//        table (KwcKeySettings) and a key index 0..60; also the held form of a network password
//   '2'  legacy, each decoded byte a character code 0-255 (read only)
//   '3'  '3' + lower-case hexadecimal of the RFC 3394 wrap (AES-256 keyed with the SHA-256 of the
//        key string) of the clear bytes
//   '5'  as '3', key material the instance's version-5 key
//   '8'  as '3', key material the machine's 32-byte version-8 key
// A held text of one character stands for the empty password.
//
// Length conventions: the number behind a length pointer is, on entry, the room of the caller's
// buffer in characters without the terminating NUL, is set to 0 at once and receives the result's
// length; a null output buffer asks for the length only. Clear passwords hold at most 511 bytes,
// protected texts at most 2048 characters.
//
// Nothing throws: every operation returns false (0) on failure and keeps an event message id of
// category 0x14 as the last error (never reset by a success), also raised as a minor event when an
// event sender is set. Scratch copies of clear passwords are overwritten before returning.
// An object belongs to one thread at a time; the process-wide key state is thread-safe.
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

class EvEvent;

class KWPassword {
public:
    static const unsigned long ERR_ARGUMENT = 0x14000003;     // missing argument, over a limit, too little room
    static const unsigned long ERR_CANNOT_MAKE = 0x14000004;  // the text could not be made
    static const unsigned long ERR_UNDECODABLE = 0x14000005;  // text cannot be decoded or is not accepted
    static const unsigned long ERR_DIFFERENT = 0x14000006;    // passwords differ
    static const unsigned long ERR_KEY = 0x14000008;          // key missing, unprotectable, wrong size; bad network key
    static const unsigned long ERR_VERSION = 0x14000009;      // unknown version, or a crypto failure reading 3/5/8
    static const unsigned long ERR_KEY_NOT_SAVED = 0x14000016;  // the version-8 key could not be written
    static const unsigned long ERR_NO_KEY = 0x14000017;         // no version-8 key exists and none was made

    static const unsigned int maxClearLength = 511;
    static const unsigned int maxTextLength = 2048;

    // Empty text, lengths 0, last error 0, version '2', empty key string.
    KWPassword();
    explicit KWPassword(int number);
    // Failures are also raised as minor events through sender (not owned).
    explicit KWPassword(EvEvent* sender);
    // Wipes the text.
    ~KWPassword();
    KWPassword(const KWPassword& other);
    KWPassword& operator=(const KWPassword& other);

    unsigned long getEncryptVersion() const { return static_cast<unsigned long>(version); }
    unsigned int getPwdSize() const { return clearLength; }
    unsigned long getLastError() const { return lastError; }
    // Refuses every version (0x14000003) and returns 0: the version changes only by encrypting.
    int setEncryptVersion(unsigned long version);
    // Records code; raises it as a minor event ("KWPassword::", function) when a ready sender is set.
    void processLastError(const std::string& function, unsigned long code);

    // Legacy version 1 into the object.
    bool encryption(const char* clear);
    // Version 3 under keyString (null: the default key string).
    bool encryptStrong(const char* clear, char* out, unsigned int* length, const char* keyString);
    // Version 3 under the default key string.
    bool encrypt(const char* clear, char* out, unsigned int* length);
    bool encrypt(const char* clear);
    // Version 5 under the instance key.
    bool encryptV5(const char* clear, char* out, unsigned int* length);
    // Version 8 while isV8EncryptionEnabled(), else version 3 under the default key string.
    bool encryptV8(const char* clear, char* out, unsigned int* length);

    // Takes text into the object and decrypts it; on failure the object is emptied.
    bool decrypt(const char* text, char* out, unsigned int* length);
    // The object's key string for version 3 becomes keyString (null: the default) first.
    bool decrypt(const char* text, char* out, unsigned int* length, const char* keyString);
    // Decrypts the held text.
    bool decrypt(char* out, unsigned int* length);
    // Wide results; lengths count wide characters.
    bool decrypt(const char* text, wchar_t* out, unsigned int* length);
    bool decrypt(wchar_t* out, unsigned int* length);
    bool decryption(char* out, unsigned int* length);
    bool decryption(wchar_t* out, unsigned int* length);
    // Version 2: the decoded code points in the locale's multibyte encoding, at most 511 bytes and
    // a NUL; out holds 512 bytes.
    bool decryption_v2pass(char* out);

    // Takes a text of version 1, 2, 3 or 8 after proving that it decrypts (else 0x14000005 and
    // the object emptied); another version is refused with the object unchanged.
    bool putEncPwd(const char* text);
    // The held password as a text of the version in the top byte of version ('1', '2', '3': version
    // 3 under the default key string; '5'; '8'); any other value gives the held text. The held
    // text is unchanged afterwards.
    bool getEncPwd(char* out, unsigned int* length, unsigned long version);
    // That text's length, or 0 on failure.
    unsigned int getEncPwdSize(unsigned long version);
    // Decrypt a text of any version, then encrypt / encryptV8.
    bool ConvertToV3(const char* text, char* out, unsigned int* length);
    bool ConvertToV8(const char* text, char* out, unsigned int* length);
    // The held text decrypts to exactly clear.
    bool comparePwd(const char* clear);
    // text and the held text decrypt to the same password (versions 1, 2, 3, 5 only).
    bool compareEncPwd(const char* text);

    // The instance's version-5 key (at most 2048 bytes) into key, its length into length.
    bool getV5EncKey(unsigned char* key, int& length);
    // The machine's version-8 key; create allows making one when none exists.
    bool getV8EncKey(unsigned char (&key)[32], bool create);
    // "CryptUseV8Encryption" of key Orvanta: on unless it is 0; missing is on. Read once.
    static bool isV8EncryptionEnabled();
    static bool isV8Password(const char* text);

    // Network form: a legacy body and a separate key (version character in the top byte, key
    // index 0..61 in the low byte).
    unsigned long createEncryptKey();
    bool validateEncryptKey(unsigned long key);
    bool networkEncrypt(const char* clear, char* out, unsigned int* length, unsigned long key);
    bool networkDecrypt(const char* body, char* out, unsigned int* length, unsigned long key);
    bool putNetworkEncPwd(const char* body, unsigned long key);
    // The body (copied without a NUL) and the key of the held legacy text.
    bool getNetworkEncPwd(char* out, unsigned int* length, unsigned long* key);

    // One-way hash texts, for passwords that are only ever checked. '7': PBKDF2-HMAC-SHA-256 of
    // the password over the salt text's bytes, 1000 rounds, 32 bytes, as '7' and 64 lower-case
    // hexadecimal digits. '6': the same without the block index behind the salt. '4': '4' and the
    // base64 of the SHA-1 of the password followed by the salt in UTF-16LE (29 characters).
    // Each returns 1, or 0 with 0x14000003 recorded for a missing output or salt.
    //
    // A new salt (the hexadecimal text of 32 random bytes) into salt, the '7' hash into hash.
    int hashPassword(const std::string& password, std::string* salt, std::string* hash);
    // The '7' hash with the given salt (an empty one is accepted).
    int hashPassword(const std::string& password, const std::string& salt, std::string* hash);
    // The '6' hash with the given salt (an empty one fails).
    int hashPasswordV6(const std::string& password, std::string& salt, std::string* hash);
    // The common core: prefix followed by the hexadecimal XOR of the 1000 chained HMACs, the first
    // over the salt bytes.
    int hashPasswordInternal(const std::string& password, std::vector<unsigned char>& salt, std::string* hash,
                             int prefix);
    // 1 when the password matches the stored text: a hash text of '4', '6' or '7' under the salt,
    // or a reversible text, which the object then holds. A mismatch returns 0 and records
    // nothing; the texts are compared in constant time.
    int validatePassword(const std::string& password, const std::string& stored, std::string salt);
    // Base64 with the standard alphabet and '=' padding.
    static std::string base64_encode(const unsigned char* data, unsigned int length);
    // Whether the text (not null) is a hash text: begins with '4', '6' or '7'.
    static bool isHashPassword(const char* text);

    // Test-only: forgets the process's version-8 key and switch, as a new process would.
    static void resetKeysForTest();
    // Test-only: the root of the machine-wide registry store (default "/etc").
    static void setMachineRegBaseForTest(const char* root);

private:
    void empty();
    void hold(const std::string& newText);
    // Versions 3, 5 and 8.
    bool strongEncrypt(char versionChar, const char* function, const char* clear, char* out, unsigned int* length,
                       const std::string* keyString);
    // Key material of a version character; false when the key function recorded a failure.
    bool keyMaterial(char versionChar, const char* function, bool create, std::string& material);
    // The clear bytes of the held text ('1', '3', '5', '8'); false with the failure recorded.
    bool decodeHeld(const char* function, std::string& clear);
    // Copies result (and its NUL) under the room convention; false with 0x14000003.
    template <typename Char>
    bool deliver(const char* function, const Char* result, unsigned int resultLength, Char* out, unsigned int room,
                 unsigned int* length);

    char text[maxTextLength + 1];
    uint32_t textLength;
    uint32_t clearLength;
    uint32_t lastError;
    int32_t version;
    int32_t number;
    std::string keyString;
    EvEvent* sender;
};

// The string's contents become the NUL-terminated text (empty for null).
void CharStarToKWString(const char* text, std::string& out);
void KWCharStarToString(std::string& out, const char* text);
// UTF-8 to wide characters (ConvertUtf8ToUnicode; a character above U+FFFF takes two, a UTF-16
// surrogate pair): the number of wide characters written, at most room; 0 (out cleared) for a
// text that is not strict UTF-8 or does not fit.
int CharStarToWcharStarSz(wchar_t* out, char* text, unsigned int room);
