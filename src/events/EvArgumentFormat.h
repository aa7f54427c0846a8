#pragma once
// Typed event arguments as text and back, their substitution into message texts, and the
// arguments of a received event record as a list.
//
// Plain functions with unmangled names, for the event manager's side as much as for the event
// sender. Values sit at the start of an argument's data area in host order; the types are the
// argument kinds of ArgumentInfo (1-10 integers of 8, 16, 32 and 64 bits, 11 a text of `length`
// bytes). None of them throws.
#include <string>

#include "events/ArgumentInfo.h"
#include "events/EvLinkedList.h"
#include "events/KwMessage.h"
#include "foundation/KwExport.h"

extern "C" {

// The value of arg as text into out, returned: decimal ("%d", "%u", "%ld", "%lu", "%lld",
// "%llu" by type), or hexadecimal in upper case when hex is set (narrow values are widened to 32
// bits first, so a short -2 gives "FFFFFFFE"); a text (type 11) is its length bytes and a NUL.
// Any other type, and a null arg, gives "<error>". out must hold the result: at most 1,025 bytes
// for a text. A null out gives null.
KW_EXPORT char* formatArgument(ArgumentInfo* arg, char* out, bool hex);

// Parses text into the value of arg by its type, which (with the length, for a text) is set
// beforehand; the data area is cleared first. Types 1 and 2 keep the low byte of a decimal
// number, 3 and 4 the low 16 bits, 5 to 8 32 bits (6 and 8 parse without sign), 9 and 10 64 bits;
// a text copies at most length bytes of text (no more than 1,023, and never past the text's end)
// and terminates them. The result is the stored number (its low 32 bits for 9 and 10), the length
// for a text, and 0 for type 0, the types above 11, text that holds no number, and a null arg.
KW_EXPORT int unformatArgument(ArgumentInfo* arg, const char* text);

// Formats the value of arg with one printf conversion into out when the two agree: a '%', flags
// ("-+ #0"), a width and a precision in digits, an optional length modifier (h, hh, l, ll, L, q,
// j, z, t), the conversion letter, and letters that are printed as they stand ("%-8sRemote"). The
// letter decides: s or S takes a text, d, i, o, u, x, X and c an integer (types 1-4 are widened to
// int, 5-8 taken as 32 bits, 9-10 as 64 bits). False for a null argument, a mismatch (a text for
// an integer letter or the reverse), a '*' width or precision, a flag or precision printf leaves
// undefined for the letter ('#' but with o, x, X; '0' with s or c; a precision with c), a width
// or precision above the int range, and a conversion of any other form (%n, %p, %f, positions);
// an argument of another type writes "<error>" and gives true. out must hold the value, its
// padding and the trailing letters.
KW_EXPORT bool getStringFromFormat(char* out, const char* conversion, ArgumentInfo* arg);

// Appends one new ArgumentInfo (malloc'd) per argument of the event record to *list, in order:
// type, length (entry length less its 8-byte header) and data. The walk stops at an entry shorter
// than 8 bytes, after argCount entries, and where an entry would reach past the 65,280 bytes of
// the argument area (counted from argCount). Data longer than the 1,024-byte value area keeps its
// first 1,023 bytes and a NUL (length 1,024). True, also for a count of 0 or less; false for a
// null argument or when memory runs out (what was appended stays). The caller frees the records
// with EvLinkedListDeleteAll.
KW_EXPORT bool GetEventMessageArguments(MsgEvent* event, LL_HEADER** list);

// Substitutes arg for the placeholder of position in text, a NUL-terminated text in a buffer of
// size bytes. The placeholder is the tag '^' and position (not right after another '^', not
// followed by a further digit), then '%' and the letters of its conversion. No such tag: true,
// text unchanged. A tag without '%' and a letter after it: false. A value that does not agree with
// the conversion is logged ("An evParam does not match a format specifier ...") and gives false.
// Otherwise the text becomes the text before the tag, the value and the text after the
// conversion, when that is shorter than size; when it is not, the text stays as it was. True.
KW_EXPORT bool formatMessageString(char* text, unsigned size, ArgumentInfo* arg, int position);

}  // extern "C"

// The core of getStringFromFormat: the formatted value into out (replaced). The result is that of
// getStringFromFormat.
bool EvFormatWithConversion(std::string& out, const char* conversion, const ArgumentInfo* arg);
