#pragma once
// Thread-safe forms of the system library's lookups: every result lives in storage the caller
// provides, never in static storage.
//
// Early form: only the host-name lookup that the instance focus needs.
#include <netdb.h>

// The caller's record of a host lookup: the result structure followed at once by the string area
// into which the lookup places the result's strings and arrays.
const int KW_HOSTENT_DATA_SIZE = 4096;
const int KW_HOSTENT_RECORD_SIZE = static_cast<int>(sizeof(struct hostent)) + KW_HOSTENT_DATA_SIZE;

// Resolves name with gethostbyname_r into record (KW_HOSTENT_RECORD_SIZE bytes, zeroed first) and
// returns the record's hostent, or null when the name does not resolve. When the lookup itself
// fails, raiseEvent is non-zero and name is not null, the failure is also written to the debug
// log and raised as the major event 0x1000000C with the name as argument.
struct hostent* _KW_gethostbyname_(const char* name, char* record, int raiseEvent);
