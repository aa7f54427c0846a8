#pragma once
// The values carried in the file-transfer request record (kwsFilexferRequest of the session
// family): the status a side reports, the write-action bits that tell the receiver how to open
// and place the file and which transfer method runs, and the permission bits of the stored file.
// The record's codec is generated from the session schema; these are the meanings of its fields.
#include <sys/types.h>

#include <cstdint>

#include "xdrgen/KwSession.h"

// ---- eStatus

constexpr kwsFilexferStatus KWS_FX_S_COMPLETED_SUCCESS = 0;  // data phase: the file arrived whole
constexpr kwsFilexferStatus KWS_FX_S_OK = 1;                 // negotiation: request accepted
constexpr kwsFilexferStatus KWS_FX_S_FILE_NOT_FOUND = 2;
constexpr kwsFilexferStatus KWS_FX_S_NOT_ENOUGH_SPACE = 3;
constexpr kwsFilexferStatus KWS_FX_S_OPEN_FAILURE = 4;
constexpr kwsFilexferStatus KWS_FX_S_WRITE_FAILURE = 5;
constexpr kwsFilexferStatus KWS_FX_S_READ_FAILURE = 6;
constexpr kwsFilexferStatus KWS_FX_S_COMPLETED_FAILURE = 7;
constexpr kwsFilexferStatus KWS_FX_S_SEND_FAILURE = 8;
constexpr kwsFilexferStatus KWS_FX_S_FILE_EXISTS = 10;
constexpr kwsFilexferStatus KWS_FX_S_OTHER = 11;
// Values the peers exchange without a printable name (they trace as "UNKNOWN").
constexpr kwsFilexferStatus kFxStatusReceiveFailed = 9;       // the receiver's receive failed
constexpr kwsFilexferStatus kFxStatusPlacementFailed = 12;    // the finished file could not be placed
constexpr kwsFilexferStatus kFxStatusAccessCheckFailed = 13;  // the impersonated user's access check failed

// The name of a status in trace lines: the KWS_FX_S_ name, "UNKNOWN" for 9, 12, 13 and any
// value outside the table.
const char* kwsFilexferStatusName(int32_t status);

// ---- eWriteAction

constexpr kwsFilexferAction kFxWriteTruncate = 0x1;  // open truncating (create if missing)
constexpr kwsFilexferAction kFxWriteAppend = 0x2;    // open appending (create if missing); wins over 0x1
constexpr kwsFilexferAction kFxMethodRsync = 0x4;    // rsync-style delta method
constexpr kwsFilexferAction kFxMethodSha = 0x8;      // SHA-256 block-compare method
constexpr kwsFilexferAction KWS_FX_W_TEMPFILE = 0x10;  // write beside the destination, move at the end
constexpr kwsFilexferAction kFxWriteParentOwner = 0x20;  // take owner, group and mode of the parent folder

enum KwsFilexferMethod_e {
    KWS_FX_METHOD_PLAIN = 0,  // neither method bit: plain chunks
    KWS_FX_METHOD_RSYNC = 1,  // 0x4 alone
    KWS_FX_METHOD_SHA = 2,    // 0x8 alone
    KWS_FX_METHOD_BOTH = 3    // both bits: the negotiation must narrow them to one before data moves
};
// The data-phase method a write-action value selects.
KwsFilexferMethod_e kwsFilexferMethod(int32_t writeAction);

// ---- eFileType

// The permission bits of a stored file: 0600, 0700 with bit 0x2 or 0x4; 0x10 adds 0040, 0x20
// 0020, 0x40 0004, 0x80 0002, 0x100 0700, 0x200 0070, 0x400 0007. Other bits are ignored.
mode_t kwsFilexferFileMode(int32_t fileType);
