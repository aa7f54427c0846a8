#pragma once
// How long a SCSI command may take, in seconds, by opcode (the first byte of its CDB). The table
// is loaded from the instance section "ScsiTimeouts" on the first call and fixed for the life of
// the process: "DEFAULT" (120 unless set, 1 to 86400), then "CDB_%02X" per opcode (unset: the
// default), then the values named after tape and changer commands ("INQUIRY", "REWIND" and so
// on, each with a default of its own), which decide for their opcodes.
int getScsiTimeout(unsigned char opcode);

// Tests only: forgets the loaded table, so that the next call loads it again from the registry
// as a new process would. No call may run meanwhile.
void resetScsiTimeoutsForTest();
