#pragma once
// CRC updates over a running value that the caller keeps, giving the register of the byte-wise
// table update: for each byte b, crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]. No inversion inside:
// for the standard check values start at 0xFFFFFFFF and invert the result. A length of 0 leaves
// the value unchanged.

// CRC-32 of ISO-HDLC / zlib (reflected polynomial 0xEDB88320).
void kw_crc32(const void* data, unsigned int length, unsigned int* crc);
// CRC-32C of iSCSI (reflected Castagnoli polynomial 0x82F63B78).
void kw_crc32c(const void* data, unsigned int length, unsigned int* crc);
