#pragma once
// An owning UTF-16 string wherever message text meets the XML library. It holds a heap array of
// units that always ends in a 0 unit, or no array at all until something is assigned; copies are
// deep. Indexing is forgiving: a unit outside the string reads 0 and a write there is ignored.
#include <xercesc/util/XercesDefs.hpp>

class XMLChstring {
public:
    // Empty, with no array (c_str() is null).
    XMLChstring() = default;
    // The units up to the terminator; null gives an empty string with an array.
    XMLChstring(const XMLCh* text);
    XMLChstring(const unsigned short* text) : XMLChstring(reinterpret_cast<const XMLCh*>(text)) {}
    // Each byte up to the NUL becomes one unit by its signed value (0x80-0xFF give 0xFF80-0xFFFF);
    // no UTF-8 decoding.
    XMLChstring(const char* text);
    XMLChstring(const XMLChstring& other);
    virtual ~XMLChstring();

    XMLChstring& operator=(const XMLChstring& other);
    XMLChstring& operator=(const XMLCh* text);
    XMLChstring& operator=(const unsigned short* text) { return *this = reinterpret_cast<const XMLCh*>(text); }
    XMLChstring& operator=(const char* text);
    // Each byte becomes one unit by its unsigned value (0x00-0xFF).
    XMLChstring& operator=(const unsigned char* text);

    // Appends; appending an empty string changes nothing.
    XMLChstring& operator+=(const XMLChstring& other);
    XMLChstring& operator+=(const XMLCh* text) { return *this += XMLChstring(text); }
    XMLChstring& operator+=(const char* text) { return *this += XMLChstring(text); }

    int length() const { return m_length; }
    // The units with their terminator, or null when nothing was ever assigned.
    const XMLCh* c_str() const { return m_units; }
    // The unit at index; 0 below 0 or at or beyond the length.
    XMLCh getAt(int index) const;
    XMLCh operator[](int index) const { return getAt(index); }
    // Ignored outside 0 .. length - 1.
    void setAt(int index, XMLCh unit);
    // Back to no array and length 0.
    void clear();
    // count units from pos; empty unless pos and count are at least 0 and pos + count is at most
    // the length.
    XMLChstring substr(int pos, int count) const;

    // Equal lengths and units; two empty strings are equal whether or not either has an array.
    bool operator==(const XMLChstring& other) const;
    bool operator!=(const XMLChstring& other) const { return !(*this == other); }

private:
    // Replaces the array with count units copied from units (null copies nothing) and a terminator.
    void assign(const XMLCh* units, int count);

    XMLCh* m_units = nullptr;
    int m_length = 0;
};

XMLChstring operator+(const XMLChstring& left, const XMLChstring& right);
XMLChstring operator+(const XMLCh* left, const XMLChstring& right);
XMLChstring operator+(const char* left, const XMLChstring& right);
bool operator==(const XMLCh* left, const XMLChstring& right);
bool operator==(const char* left, const XMLChstring& right);
