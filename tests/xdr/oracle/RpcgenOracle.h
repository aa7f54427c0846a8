#pragma once
/* rpcgen's codecs of the family schemas, behind a name-based entry. */
#ifdef __cplusplus
extern "C" {
#endif

/* Decodes in[0..inLength) as the record `type` with rpcgen's codec (all of it must be read),
 * encodes the result again into out and releases it. 1 on success; *outLength gets the bytes
 * written. 0 for an unknown type or a failing codec. */
int rpcgen_roundtrip(const char* type, const unsigned char* in, unsigned int inLength,
                     unsigned char* out, unsigned int outSize, unsigned int* outLength);
/* How many record types the oracle knows of a family (0 for an unknown family). */
int rpcgen_record_count(const char* family);

#ifdef __cplusplus
}
#endif
