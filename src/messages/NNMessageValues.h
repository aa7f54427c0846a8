#pragma once
// The text values that typed-message fields point to: bstring (a bstring field), pstring (a
// password field: text with its password encryption type) and cdata (a message's CDATA buffer).
#include <string>

class bstring {
public:
    bstring() = default;
    explicit bstring(const std::string& text) : m_str(text) {}
    virtual ~bstring();
    bstring(const bstring&) = default;
    bstring& operator=(const bstring&) = default;

    std::string m_str;
};

class pstring : public bstring {
public:
    // The encryption type of a new text: PLAIN_TEXT.
    static constexpr int kPlainText = 1;
    // The highest encryption type a constructor keeps; a higher one becomes PLAIN_TEXT.
    static constexpr int kHighestType = 11;

    pstring() = default;
    explicit pstring(const std::string& text) : bstring(text) {}
    pstring(const std::string& text, int type) : bstring(text), m_encType(type > kHighestType ? kPlainText : type) {}
    pstring(const pstring&) = default;
    ~pstring() override;

    // Take the text; the type becomes PLAIN_TEXT.
    pstring& operator=(const std::string& text);
    pstring& operator=(const bstring& text);
    // Text and type.
    pstring& operator=(const pstring& other) = default;

    // Stores any value.
    void setEncryptionType(int type) { m_encType = type; }
    int getEncryptionType() const { return m_encType; }

    // The password in plain text: the text of a plain password, the decrypted stored password of
    // the stored-password types 3, 4 and 5; empty for every other type and on failure.
    bstring getPlainPassword() const;
    // The password in the version-8 stored form, type 11: an empty or version-8 password as it
    // is, the stored-password types 3, 4, 5, 10 and 11 converted; an empty plain password for
    // every other type and on failure.
    pstring getV8Password() const;
    // Leaves the password unchanged.
    void setEncryptedPassword(const std::string& text);

private:
    int m_encType = kPlainText;
};

class cdata {
public:
    cdata() = default;
    cdata(const cdata&) = default;
    cdata& operator=(const cdata&) = default;
    virtual ~cdata();

    std::string m_str;
    bool m_set = false;
};

// Decimal strtoll of the text; 0 for null.
long long kwxml_atoll(const char* text);
