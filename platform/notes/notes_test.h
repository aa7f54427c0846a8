#pragma once
/* Controls of the Notes stand-in for tests: they build its in-memory databases and notes, set
   environment values, make calls fail and read back what the calls under test did. Not part of
   the host's interface. */
#include <stddef.h>
#include <stdint.h>

#include "notes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the last DXLImport did with the document it was given. */
#define NOTES_TEST_IMPORT_NONE 0
#define NOTES_TEST_IMPORT_CREATED 1
#define NOTES_TEST_IMPORT_REPLACED 2
#define NOTES_TEST_IMPORT_FAILED 3

/* Forgets every database, note, item memory, importer, environment value, injected failure and
   record. */
void notes_test_reset(void);

/* A new empty database with the replica id (any text; null is the empty text). */
DBHANDLE notes_test_create_database(const char* replicaId);
/* Opens a new note of the database with the 28-byte originator id; the database holds a
   document of that universal id from now on. 0 for an unknown database or a null id. */
NOTEHANDLE notes_test_create_note(DBHANDLE database, const ORIGINATORID* originator);
/* Sets a text item of the open note (replacing one of the same name); 0 for an unknown note. */
int notes_test_set_text_item(NOTEHANDLE note, const char* name, const char* text);
/* Adds a line to the rich-text Body of the open note, creating it when missing. */
int notes_test_add_body_line(NOTEHANDLE note, const char* text);

/* Sets the server environment value; a null value removes it. */
void notes_test_set_environment(const char* name, const char* value);

/* Makes the named function fail with status after skip further calls have succeeded, on every
   call until the failure is cleared (status 0). Functions that return no status fail their own
   way: NSFItemGetText returns 0 and OSGetEnvironmentString returns 0. */
void notes_test_fail_call(const char* function, STATUS status, unsigned skip);

/* Lines of the Body of the open note (saved 0) or of its document as last saved (saved 1); -1
   when there is no such note or no Body. */
int notes_test_body_line_count(NOTEHANDLE note, int saved);
/* Copies line index (NUL-terminated, cut to size - 1); its full length, -1 when missing. */
long notes_test_body_line(NOTEHANDLE note, int saved, int index, char* out, size_t size);
/* How often the note was saved. */
unsigned notes_test_update_count(NOTEHANDLE note);

/* The bytes the last DXLImport pulled through its reader: their total count, with the first
   size of them copied to out (out may be null). */
size_t notes_test_import_bytes(char* out, size_t size);
/* How many times the last DXLImport called its reader. */
unsigned notes_test_import_reader_calls(void);
/* The length the importer asks its reader for on each call (default 65536). */
void notes_test_set_import_chunk(uint32_t length);
/* 1 with the value when the last importer created had the property set; 0 otherwise. */
int notes_test_importer_property(DXL_IMPORT_PROPERTY property, int32_t* value);
/* What the last DXLImport did: NOTES_TEST_IMPORT_... */
int notes_test_last_import_outcome(void);
/* Number of documents the database holds; -1 for an unknown database. */
int notes_test_document_count(DBHANDLE database);
/* The XML of the document of that universal id as last imported (size as for
   notes_test_import_bytes); -1 when the document has none or does not exist. */
long notes_test_document_xml(DBHANDLE database, const char* unid, char* out, size_t size);
/* Importers and item memories created and not yet released. */
unsigned notes_test_open_importers(void);
unsigned notes_test_open_items(void);

#ifdef __cplusplus
}
#endif
