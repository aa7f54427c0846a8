/*
 * Sets how long each SCSI opcode may run, in seconds, and hands lookups to the shared opcode
 * table. The table is built from constants, and it first reads the "ScsiTimeouts" section on the
 * first lookup.
 */
#include "scsi/KWScsiTimeouts.h"

#include "scsi/KWScsiOpcodeTable.h"

namespace {

// Commands that move or position media or walk a changer (and a few others) get limits of their
// own.
const kwscsi::NamedDefault default_timeout_arr[] = {
    {0x12, "INQUIRY", 60},
    {0x1A, "MODE_SENSE", 2940},
    {0x01, "REWIND", 1800},
    {0x11, "SPACE", 2880},
    {0x0C, "SEEK_BLOCK", 2880},
    {0x16, "RESERVE", 1200},
    {0x1B, "LOAD", 900},
    {0xA5, "MOVE_MEDIUM", 1500},
    {0x08, "READ", 2880},
    {0x0A, "WRITE", 1500},
    {0x10, "WRITE_FILEMARKS", 1620},
    {0x07, "INITIALIZE_ELEMENT_STATUS", 600},
    {0x37, "INITIALIZE_ELEMENT_STATUS_WITH_RANGE", 600},
    {0xE7, "INITIALIZE_ELEMENT_STATUS_WITH_RANGE_E7", 600},
    {0xB8, "READ_ELEMENT_STATUS", 600},
    {0x13, "VERIFY", 86400},
    {0x19, "ERASE", 86400},
};

// Every time-out stays between 1 and 86400 seconds, so none can be 0. The VERIFY and ERASE
// defaults already equal the maximum.
const int32_t default_timeout = 120;
const int32_t min_timeout = 1;
const int32_t max_timeout = 86400;

// A constexpr constructor with constant arguments builds this table, so it is ready before any
// dynamic initialization calls getScsiTimeout.
kwscsi::OpcodeTable cmd_timeout_arr("ScsiTimeouts", min_timeout, max_timeout, default_timeout, default_timeout_arr,
                                    sizeof default_timeout_arr / sizeof default_timeout_arr[0]);

}  // namespace

// The first call in a process may read and write the registry. Later calls only index the loaded
// table.
int getScsiTimeout(unsigned char opcode)
{
    return kwscsi::Lookup(cmd_timeout_arr, opcode);
}

void resetScsiTimeoutsForTest()
{
    kwscsi::ResetTableForTest(cmd_timeout_arr);
}
