#pragma once
// How often a SCSI command is repeated after its first attempt, by opcode (the first byte of its
// CDB). The table is loaded from the instance section "ScsiRetries" on the first call and fixed
// for the life of the process: "DEFAULT" (5 unless set, 0 to 1024), then "CDB_%02X" per opcode
// (0 or less, or unset: the default), then "WRITE", "WRITE_BUFFER" and "WRITE_FILEMARKS"
// (0 unless set), which decide for their opcodes.
int getScsiRetryCnt(unsigned char opcode);

// Tests only: forgets the loaded table, so that the next call loads it again from the registry
// as a new process would. No call may run meanwhile.
void resetScsiRetriesForTest();
