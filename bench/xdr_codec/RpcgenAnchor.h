#pragma once
/* The anchor of the codec benchmark: rpcgen's C codecs of the same schemas over libtirpc, each
 * with its sample message built in rpcgen's records. The sample values are made here only; the
 * benchmark's own side decodes them from the bytes the anchor writes. */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;
    /* Builds the sample (once); 1 on success. */
    int (*setup)(void);
    /* Releases the sample. */
    void (*teardown)(void);
    /* Encodes the sample into buf[0..size); the bytes written, 0 on failure. */
    unsigned (*encode)(char* buf, unsigned size);
    /* Decodes buf[0..length) into a fresh record and frees it again; 1 on success. */
    int (*decode_free)(char* buf, unsigned length);
    /* libtirpc's xdr_sizeof of the sample. */
    unsigned long (*size)(void);
} AnchorMessage;

/* KWExecGetVirtualDeviceListRsp with 10,000 devices. */
extern const AnchorMessage anchor_device_list;
/* KWExecReadDataForDriveRsp with 1 MiB in cBuf. */
extern const AnchorMessage anchor_read_data;
/* GenericMessage_t with three texts of 1 KiB. */
extern const AnchorMessage anchor_generic_message;

#ifdef __cplusplus
}
#endif
