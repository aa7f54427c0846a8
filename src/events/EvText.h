#pragma once
// Text helpers of the event library: case-insensitive comparison, searching, trimming, splitting
// of texts and command lines. None keeps state; the splitting and trimming functions work in
// place on the caller's text.

// a-z become A-Z in s, in place. s itself; null gives null.
char* Upper(char* s);
// Case-insensitive comparison of ASCII letters, bytes compared as signed values. Either text null
// gives -1. Both empty give 0, a empty (b not) 1, b empty (a not) -1. Otherwise the first position
// where a ends or holds the lower byte gives -1, where b does 1; 0 when all are equal.
int Strcasecmp(const char* a, const char* b);
// As Strcasecmp over at most the first n characters of each text.
int Strncasecmp(const char* a, const char* b, unsigned n);
// The position of the first occurrence of pattern in text, -1 when absent or either is null.
int Instr(const char* pattern, const char* text);
// Removes trailing bytes of value 32 or below (blanks and control characters) from s. s itself;
// null gives null.
char* trim(char* s);
// Removes leading blanks, tabs and carriage returns from s by moving the rest to the front. s
// itself; null gives null.
char* ltrim(char* s);

// Splits text in place at every occurrence of separator (compared without regard to case): the
// separator's first character becomes a terminator and the next part starts behind it. parts[0]
// is text itself; splitting stops when max parts are set. Returns the number of parts, not
// counting a last part that is empty; 0 for max 0 or a null text, 1 for max 1. A null or empty
// separator leaves text whole.
int QuickParse(char* text, const char* separator, char** parts, int max);
// Splits text in place into values separated by blanks or commas; a value in double quotes keeps
// its blanks and commas (its control characters become blanks), a control character elsewhere
// ends a value. Stops before a value past max. The slots after the last value found, up to max,
// are set to null. Returns the number of values set.
int Parse(char* text, char** values, int max);

// Does nothing.
void Fork(const char* name);
// -1.
int Clone(const char* name);
// True when one of the argc arguments equals "-fork" / "-nofork" without regard to case; null
// arguments are skipped.
bool CheckFork(int argc, const char** argv);
bool CheckNoFork(int argc, const char** argv);
