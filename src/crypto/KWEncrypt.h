#pragma once
// The challenge digest: the answer to an authentication challenge is the upper-case hexadecimal
// SHA-1 of the password text followed directly by the challenge text. Failures are reported only
// through a last error code and a null or false result; a success does not reset the code.

// Two upper-case hexadecimal characters for the byte, high nibble first, without a terminator.
void makeAsciiHex(char value, char* out);

class KWEncrypt {
public:
    enum {
        KWENCRYPT_NO_ERROR = 0,
        KWENCRYPT_OUTPUT_BUFFER_TOO_SMALL = 1,  // the digest buffer holds less than 20 bytes
        KWENCRYPT_INVALID_INPUT_BUFFER = 2,     // an input or output pointer is missing
    };

    KWEncrypt();
    ~KWEncrypt();

    // A new text of 40 upper-case hexadecimal digits and a NUL, to be released with
    // freeEncryptedBuffer; null (code 2) when an argument is missing, or when memory runs out.
    char* encryptChallengeWithPassword(const char* password, const char* challenge);
    // Releases a text of encryptChallengeWithPassword; null is ignored.
    void freeEncryptedBuffer(char* buffer);
    // Writes the 20-byte SHA-1 of length bytes at data into digest. *digestLength is the room at
    // digest and is left unchanged. False with code 2 for a missing pointer, code 1 for less
    // than 20 bytes of room.
    bool encryptBinaryBuffer(unsigned char* data, unsigned int length, unsigned char* digest,
                             unsigned int* digestLength);
    // The digest size: 20, whatever the arguments.
    unsigned int getEncryptLengthForBuffer(unsigned char* data, unsigned int length) const;
    // The last error code (a stored code above 2 is reset to 0 first); with name, also the
    // code's constant name ("KWENCRYPT_NO_ERROR" ...), which the caller does not free.
    unsigned int getLastError(const char** name = nullptr);

private:
    unsigned int lastError;
};
