#include "scsi/KWScsiRetries.h"

#include "scsi/KWScsiOpcodeTable.h"

namespace {

// Writes are not repeated by default: a repeated write can put data on a tape twice.
const kwscsi::NamedDefault default_retry_arr[] = {
    {0x0A, "WRITE", 0},
    {0x3B, "WRITE_BUFFER", 0},
    {0x10, "WRITE_FILEMARKS", 0},
};

const int32_t default_retry = 5;
const int32_t min_retry = 0;
const int32_t max_retry = 1024;

kwscsi::OpcodeTable cmd_retry_arr("ScsiRetries", min_retry, max_retry, default_retry, default_retry_arr,
                                  sizeof default_retry_arr / sizeof default_retry_arr[0]);

}  // namespace

int getScsiRetryCnt(unsigned char opcode)
{
    return kwscsi::Lookup(cmd_retry_arr, opcode);
}

void resetScsiRetriesForTest()
{
    kwscsi::ResetTableForTest(cmd_retry_arr);
}
