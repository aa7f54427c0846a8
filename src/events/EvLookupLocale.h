#pragma once
// Names of codes in a caller's locale: the tables of EvLookup.h that map a code to a catalogue
// message id, formatted through an event object set to the locale (EvEvent::evPrintf, with no
// arguments). These are entries for the programs that link the library; nothing inside calls them.
//
// A locale is a language-pack locale (EvGetLocText.h): 0 is English, a locale the pack lacks falls
// back to English. Every function here is reentrant: each call formats through an event object of
// its own, so that no pending argument of the caller's thread is touched.
#include <vector>

#include "events/EvLookup.h"
#include "foundation/KwExport.h"

extern "C" {

// Formats the message id of the first row of table whose code equals code (widened with its sign)
// into buf, at most size bytes, always terminated (size 0 writes nothing). A null or empty table
// and a code the table lacks leave buf exactly as it was. A message id without a text gives the
// unknown-event text. Returns buf.
KW_EXPORT char* lookupTypeLocale(const LookupLocaleMsg* table, int code, char* buf, unsigned size,
                                 unsigned long locale);

// lookupTypeLocale on the localized operation types, the localized job states and the report
// types.
KW_EXPORT char* getOpTypeNameLocalized(int code, char* buf, unsigned size, unsigned long locale);
KW_EXPORT char* getJobStateNameLocalized(int code, char* buf, unsigned size, unsigned long locale);
KW_EXPORT char* getOvReportName(int code, char* buf, unsigned size, unsigned long locale);

// Clears all size bytes of buf, then formats the name of the backup level into it in the locale
// (at most size bytes, terminated). A level without a row leaves buf empty. A null buf is left
// alone. Returns buf.
KW_EXPORT char* getBkpLevelName(int level, char* buf, unsigned size, unsigned long locale);

// Appends one entry per localized operation type, in table order, to out (whose entries stay):
// the code and its name in the locale, cut to 1,023 characters.
KW_EXPORT void getOpTypesList(std::vector<IdName>& out, unsigned long locale);

}  // extern "C"
