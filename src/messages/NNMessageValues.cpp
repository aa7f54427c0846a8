/*
 * Defines the out-of-line destructors and pstring's text assignments, and converts decimal text to
 * a long long.
 */
#include "messages/NNMessageValues.h"

#include <cstdlib>

bstring::~bstring() = default;
pstring::~pstring() = default;
cdata::~cdata() = default;

pstring& pstring::operator=(const std::string& text)
{
    m_str = text;
    m_encType = kPlainText;
    return *this;
}

pstring& pstring::operator=(const bstring& text)
{
    // Only the text is copied from a bstring; the encryption type goes back to PLAIN_TEXT.
    m_str = text.m_str;
    m_encType = kPlainText;
    return *this;
}

long long kwxml_atoll(const char* text)
{
    return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}
