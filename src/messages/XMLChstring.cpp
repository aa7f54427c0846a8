/*
 * Implements the owning UTF-16 string. Each assignment first builds a new array that ends in a 0
 * unit, copies into it and only then frees the old array. Because of this order, text that points
 * into the string's own array is still read correctly. assign is the shared copy path for text
 * that is already UTF-16. The two byte-string assignments widen each byte themselves and differ
 * only in signed versus unsigned widening. The free operator+ and operator== overloads first turn
 * raw pointers into strings, then use += and ==.
 */
#include "messages/XMLChstring.h"

#include <cstring>

namespace {

int UnitCount(const XMLCh* text)
{
    // A null pointer counts as 0 units, so assigning null gives an empty string that still has a
    // one-unit array.
    int count = 0;
    while (text != nullptr && text[count] != 0)
        ++count;
    return count;
}

}  // namespace

XMLChstring::XMLChstring(const XMLCh* text)
{
    *this = text;
}

XMLChstring::XMLChstring(const char* text)
{
    *this = text;
}

XMLChstring::XMLChstring(const XMLChstring& other)
{
    assign(other.m_units, other.m_length);
}

XMLChstring::~XMLChstring()
{
    delete[] m_units;
}

void XMLChstring::assign(const XMLCh* units, int count)
{
    // Allocating count + 1 always leaves room for the terminator; with count 0 the array holds
    // only the 0 unit, so c_str() is no longer null.
    XMLCh* fresh = new XMLCh[count + 1];
    if (count > 0)
        std::memcpy(fresh, units, sizeof(XMLCh) * count);
    fresh[count] = 0;
    // The old array is freed only after the copy, so units may point into it.
    delete[] m_units;
    m_units = fresh;
    m_length = count;
}

XMLChstring& XMLChstring::operator=(const XMLChstring& other)
{
    // Skipping self-assignment only saves a reallocation; assign copies before it frees, so it
    // would also be correct.
    if (this != &other)
        assign(other.m_units, other.m_length);
    return *this;
}

XMLChstring& XMLChstring::operator=(const XMLCh* text)
{
    assign(text, UnitCount(text));
    return *this;
}

XMLChstring& XMLChstring::operator=(const char* text)
{
    const int count = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    XMLCh* fresh = new XMLCh[count + 1];
    for (int i = 0; i < count; ++i)
        fresh[i] = static_cast<XMLCh>(static_cast<signed char>(text[i]));
    fresh[count] = 0;
    delete[] m_units;
    m_units = fresh;
    m_length = count;
    return *this;
}

XMLChstring& XMLChstring::operator=(const unsigned char* text)
{
    const int count = text != nullptr ? static_cast<int>(std::strlen(reinterpret_cast<const char*>(text))) : 0;
    XMLCh* fresh = new XMLCh[count + 1];
    for (int i = 0; i < count; ++i)
        fresh[i] = static_cast<XMLCh>(text[i]);
    fresh[count] = 0;
    delete[] m_units;
    m_units = fresh;
    m_length = count;
    return *this;
}

XMLChstring& XMLChstring::operator+=(const XMLChstring& other)
{
    // Returning early leaves a string that was never assigned without an array.
    if (other.m_length == 0)
        return *this;
    const int total = m_length + other.m_length;
    XMLCh* fresh = new XMLCh[total + 1];
    // Skipped when this string has no array, so memcpy never reads from a null pointer.
    if (m_length > 0)
        std::memcpy(fresh, m_units, sizeof(XMLCh) * m_length);
    // Appending a string to itself works, because both copies read the old array before it is
    // freed.
    std::memcpy(fresh + m_length, other.m_units, sizeof(XMLCh) * other.m_length);
    fresh[total] = 0;
    delete[] m_units;
    m_units = fresh;
    m_length = total;
    return *this;
}

XMLCh XMLChstring::getAt(int index) const
{
    return index >= 0 && index < m_length ? m_units[index] : 0;
}

void XMLChstring::setAt(int index, XMLCh unit)
{
    if (index >= 0 && index < m_length)
        m_units[index] = unit;
}

void XMLChstring::clear()
{
    delete[] m_units;
    m_units = nullptr;
    m_length = 0;
}

XMLChstring XMLChstring::substr(int pos, int count) const
{
    XMLChstring part;
    // Comparing against m_length - count avoids overflow in pos + count. Example: length 5, pos 3,
    // count 2 passes (3 <= 3); count 3 fails (3 > 2) and gives an empty string.
    if (m_length > 0 && pos >= 0 && count >= 0 && pos <= m_length - count)
        part.assign(m_units + pos, count);
    else
        part.assign(nullptr, 0);
    return part;
}

bool XMLChstring::operator==(const XMLChstring& other) const
{
    if (m_length != other.m_length)
        return false;
    // Two empty strings are equal without reading either array, which may be null.
    return m_length == 0 || std::memcmp(m_units, other.m_units, sizeof(XMLCh) * m_length) == 0;
}

XMLChstring operator+(const XMLChstring& left, const XMLChstring& right)
{
    XMLChstring result(left);
    result += right;
    return result;
}

XMLChstring operator+(const XMLCh* left, const XMLChstring& right)
{
    return XMLChstring(left) + right;
}

XMLChstring operator+(const char* left, const XMLChstring& right)
{
    return XMLChstring(left) + right;
}

bool operator==(const XMLCh* left, const XMLChstring& right)
{
    // The conversion happens first, so a null pointer compares equal to any empty string.
    return XMLChstring(left) == right;
}

bool operator==(const char* left, const XMLChstring& right)
{
    return XMLChstring(left) == right;
}
