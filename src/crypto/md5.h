#pragma once
// MD5 after RFC 1321, for the checksums of the rsync-style file transfer. The three functions
// are exported under their plain names. A context is used by one thread at a time.
#include "foundation/KwExport.h"

struct md5_state_s {
    unsigned int count[2];    // message length in bits, low word first
    unsigned int abcd[4];     // chaining words A, B, C, D
    unsigned char buf[64];    // the partial block
};

extern "C" {
KW_EXPORT void md5_init(md5_state_s* state);
// Adds length bytes; a length of 0 or less changes nothing.
KW_EXPORT void md5_append(md5_state_s* state, const unsigned char* data, int length);
// Pads the message and writes the 16-byte digest. The context is left as padding left it.
KW_EXPORT void md5_finish(md5_state_s* state, unsigned char digest[16]);
}
