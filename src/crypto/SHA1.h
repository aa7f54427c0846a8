#pragma once
// SHA-1 after FIPS 180-1, for the challenge digest. A context is used by one thread at a time.

struct SHA1_CTX {
    unsigned int state[5];   // chaining words
    unsigned int count[2];   // message length in bits, low word first
    unsigned char buffer[64];  // the partial block
};

void SHA1Init(SHA1_CTX* context);
// Adds length bytes. Whole 64-byte blocks are hashed straight from data (which is not changed);
// only a partial block is copied into the context.
void SHA1Update(SHA1_CTX* context, unsigned char* data, unsigned int length);
// Pads the message, writes the 20-byte digest and clears the context.
void SHA1Final(unsigned char digest[20], SHA1_CTX* context);
// Hashes one 64-byte block into the chaining words.
void SHA1Transform(unsigned int state[5], unsigned char block[64]);
