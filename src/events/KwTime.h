#pragma once
// Duration and time texts of the event library.
#include <time.h>

// The duration as hours, minutes and seconds, "%6u:%02u:%02u" (hours right-aligned in six
// columns), into out; each part is taken as an unsigned 32-bit value. out must hold 33 bytes for
// any input (17 for durations of 0 or more). Null out writes nothing and gives null; else out.
char* KwDuration(long long seconds, char* out);
// As KwDuration with "%02u:%02u:%02u".
char* KwDurationConstantWidth(long long seconds, char* out);
// The local date and time of t as the 20 characters "YYYY/MM/DD hh:mm:ss " (one blank at the
// end) and a terminator, at most 21 bytes into out; the third argument is not used. A t of 0 or
// less writes "INVALID TIME        ", a time that cannot be converted 20 blanks; both are logged
// at error level. Null out logs "Invalid buffer passed in" and gives null; else out.
char* KwTime(time_t t, char* out, unsigned long);
