#pragma once
/* The part of the Notes server's C interface that the recall calls, as this library expects it:
   16-bit statuses (0 is success), 32-bit handles, C calling convention. At run time the host's
   own libnotes.so provides these functions; the stand-in of this folder provides them for the
   build and the tests. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t STATUS;
typedef uint32_t DBHANDLE;
typedef uint32_t NOTEHANDLE;
typedef uint32_t MEMHANDLE;
typedef uint32_t DXLIMPORTHANDLE;
typedef uint32_t NOTEID;

#define NOERROR ((STATUS)0)

/* Statuses of the stand-in. A status may carry flag bits above its 14-bit code; OSLoadString
   takes the code alone. */
#define NOTES_ERR_BAD_HANDLE ((STATUS)1)
#define NOTES_ERR_ITEM_NOT_FOUND ((STATUS)2)
#define NOTES_ERR_BAD_PARAMETER ((STATUS)3)
#define NOTES_ERR_DXL_IMPORT ((STATUS)4)
#define NOTES_ERR_BAD_PROPERTY ((STATUS)5)
#define NOTES_ERR_ITEM_TOO_LARGE ((STATUS)6)

/* One part of a time stamp pair. */
typedef struct {
    uint32_t Innards[2];
} NOTES_TIMEDATE;

/* The 28-byte originator id of a note: its first four 32-bit words are the universal id shared
   by every replica of the document. */
typedef struct {
    NOTES_TIMEDATE File;
    NOTES_TIMEDATE Note;
    uint32_t Sequence;
    NOTES_TIMEDATE SequenceTime;
} ORIGINATORID;

/* Where an item lies in the note's storage; only handed back. */
typedef struct {
    uint32_t pool;
    uint16_t block;
} NOTES_BLOCKID;

/* Members of NSFNoteGetInfo. */
#define _NOTE_OID ((uint16_t)2)

/* Item data types NSFItemInfo reports. */
#define TYPE_TEXT ((uint16_t)0x0500)
#define TYPE_COMPOSITE ((uint16_t)0x0001)

/* Importer properties and their values. The option property takes a pointer to an int32_t
   holding an option; the replica property takes a pointer to an int32_t flag (0 false). */
typedef uint32_t DXL_IMPORT_PROPERTY;
#define iDocumentsImportOption ((DXL_IMPORT_PROPERTY)3)
#define iReplicaRequiredForReplaceOrUpdate ((DXL_IMPORT_PROPERTY)7)
#define DXLIMPORTOPTION_REPLACE_ELSE_CREATE ((int32_t)6)

/* The importer's reader: fills at most length bytes of buffer and returns how many it put
   there, 0 at the end of the data. */
typedef uint32_t (*XML_READ_FUNCTION)(unsigned char* buffer, uint32_t length, void* action);

/* The text of the item, NUL-terminated and cut to bufferLength - 1 bytes; the result is the
   number of bytes copied, 0 when the note or the item is missing or the item is not text. */
uint16_t NSFItemGetText(NOTEHANDLE note, const char* itemName, char* buffer, uint16_t bufferLength);
/* Copies one member of the note's header into value (member _NOTE_OID: an ORIGINATORID). An
   unknown note or member leaves value untouched. */
void NSFNoteGetInfo(NOTEHANDLE note, uint16_t member, void* value);
/* NOERROR when the note holds an item of that name; each output may be null. */
STATUS NSFItemInfo(NOTEHANDLE note, const char* itemName, uint16_t nameLength, NOTES_BLOCKID* itemBlock,
                   uint16_t* dataType, NOTES_BLOCKID* valueBlock, uint32_t* valueLength);
STATUS NSFItemDelete(NOTEHANDLE note, const char* itemName, uint16_t nameLength);
/* An empty rich-text body item in memory of its own and its size in bytes. */
STATUS MailCreateBodyItem(MEMHANDLE* item, uint32_t* itemSize);
/* Appends the text as one line; *itemSize must be the item's size and receives the new one. */
STATUS MailAppendBodyItemLine(MEMHANDLE item, uint32_t* itemSize, const char* text, uint16_t textLength);
/* Stores the item as the note's Body (after the lines of a Body the note already has) and
   releases the item's memory. reserved must be null. */
STATUS MailAddBodyItemExt(NOTEHANDLE note, MEMHANDLE item, uint32_t itemSize, void* reserved);
/* Saves the open note into its database. */
STATUS NSFNoteUpdate(NOTEHANDLE note, uint16_t flags);
STATUS DXLCreateImporter(DXLIMPORTHANDLE* importer);
STATUS DXLSetImporterProperty(DXLIMPORTHANDLE importer, DXL_IMPORT_PROPERTY property, void* value);
/* Pulls the document's XML through reader until it returns 0 and imports it into the database. */
STATUS DXLImport(DXLIMPORTHANDLE importer, XML_READ_FUNCTION reader, DBHANDLE database, void* action);
STATUS DXLDeleteImporter(DXLIMPORTHANDLE importer);
/* The text of a status code, NUL-terminated in at most bufferLength bytes; its length. */
uint16_t OSLoadString(uint32_t module, STATUS code, char* buffer, uint16_t bufferLength);
/* Non-zero with the value in buffer (at most bufferLength bytes and a NUL) when the server's
   environment holds the name; 0 otherwise. */
int OSGetEnvironmentString(const char* name, char* buffer, uint16_t bufferLength);

#ifdef __cplusplus
}
#endif
