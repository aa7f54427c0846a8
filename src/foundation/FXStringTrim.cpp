/*
 * Removes any characters found in a given set from the left end, the right end or both ends of a
 * narrow or wide string in place, with one template per side.
 */
#include "foundation/FXString.h"

namespace {

template <typename S>
void TrimLeftT(S& text, const S& chars)
{
    typename S::size_type first = text.find_first_not_of(chars);
    // npos means that every character is in chars, or that the text is empty, so nothing remains.
    if (first == S::npos)
        text.clear();
    else
        text.erase(0, first);
}

template <typename S>
void TrimRightT(S& text, const S& chars)
{
    typename S::size_type last = text.find_last_not_of(chars);
    if (last == S::npos)
        text.clear();
    else
        text.erase(last + 1);
}

}  // namespace

namespace FXString {

void TrimLeft(std::string& text, const std::string& chars) { TrimLeftT(text, chars); }
void TrimRight(std::string& text, const std::string& chars) { TrimRightT(text, chars); }
void Trim(std::string& text, const std::string& chars)
{
    // Trimming the right first leaves fewer characters for the left erase to shift.
    TrimRightT(text, chars);
    TrimLeftT(text, chars);
}

void TrimLeft(std::wstring& text, const std::wstring& chars) { TrimLeftT(text, chars); }
void TrimRight(std::wstring& text, const std::wstring& chars) { TrimRightT(text, chars); }
void Trim(std::wstring& text, const std::wstring& chars)
{
    TrimRightT(text, chars);
    TrimLeftT(text, chars);
}

}  // namespace FXString
