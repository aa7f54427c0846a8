/* The remote-execution samples in rpcgen's records: a device list of 10,000 devices and a drive
 * read of 1 MiB. */
#include <stdio.h>

#include "KWRemoteExec.h"

#include "AnchorCodec.h"
#include "RpcgenAnchor.h"

/* kReadBytes is 1 << 20, which is 1,048,576 bytes. */
enum { kDevices = 10000, kReadBytes = 1 << 20 };

/* Each message has two records: the sample, built by setup and released by teardown, and a scratch
   record that each decode pass clears, fills and frees. */
static KWExecGetVirtualDeviceListRsp g_devices;
static KWExecGetVirtualDeviceListRsp g_devicesScratch;
static KWExecReadDataForDriveRsp g_read;
static KWExecReadDataForDriveRsp g_readScratch;

/* Device n: its texts name the device and the field, its numbers count up from 24 n. */
static int fill_device(KWEDeviceInfo* d, unsigned n)
{
    /* The texts and numbers arrays are paired by index, twelve fields each, so one loop step fills
       the k-th of both. */
    char** texts[] = {&d->m_sHost,        &d->m_sVendor,     &d->m_sModel,
                      &d->m_sFirmware,    &d->m_sOEMVendor,  &d->m_sOEMModel,
                      &d->m_sOEMFirmware, &d->m_sSerialNumber, &d->m_sWWN,
                      &d->m_sAccessPath,  &d->m_sScsiPort,   &d->m_sDriveIdentifierMapString};
    int* numbers[] = {&d->m_iScsiDeviceType,    &d->m_iScsiBus,       &d->m_iScsiTarget,
                      &d->m_iScsiLun,           &d->m_iDriveCount,    &d->m_iDriveBaseAddress,
                      &d->m_iSlotCount,         &d->m_iSlotBaseAddress, &d->m_iIEPortCount,
                      &d->m_iIEPortBaseAddress, &d->m_iBarCodeReader, &d->m_iConcurrencyLimit};
    /* Device 2, field 3 gets the text "device-2-field-3" and the number 24 * 2 + 3 = 51. Device
       n's numbers run from 24n to 24n + 11, and the largest, 24 * 9999 + 11 = 239,987, fits an
       int. */
    for (unsigned k = 0; k < 12; ++k) {
        char text[48];
        snprintf(text, sizeof text, "device-%u-field-%u", n, k);
        *texts[k] = anchor_text(text);
        /* On a failed copy this returns at once, leaving the earlier fields set for the caller's
           teardown to free. */
        if (*texts[k] == NULL)
            return 0;
        *numbers[k] = (int)(24 * n + k);
    }
    return 1;
}

static void devices_teardown(void)
{
    xdr_free((xdrproc_t)xdr_KWExecGetVirtualDeviceListRsp, (char*)&g_devices);
}

static int devices_setup(void)
{
    if (g_devices.theDeviceInfo.theDeviceInfo_val != NULL)
        return 1;
    /* calloc zeroes every device, so the fields fill_device never reaches stay null when teardown
       walks the array. */
    g_devices.theDeviceInfo.theDeviceInfo_val = calloc(kDevices, sizeof(KWEDeviceInfo));
    if (g_devices.theDeviceInfo.theDeviceInfo_val == NULL)
        return 0;
    /* The length is set before the devices are filled, so a teardown after a failure in the middle
       walks all 10,000 entries, including the zeroed ones. */
    g_devices.theDeviceInfo.theDeviceInfo_len = kDevices;
    for (unsigned n = 0; n < kDevices; ++n) {
        if (!fill_device(&g_devices.theDeviceInfo.theDeviceInfo_val[n], n)) {
            devices_teardown();
            return 0;
        }
    }
    g_devices.success = 1;
    /* sLastError is a heap copy of the empty text, so the codec frees it like every other text.
       Setup fails here only if that copy cannot be made. */
    g_devices.sLastError = anchor_text("");
    return g_devices.sLastError != NULL;
}

static unsigned devices_encode(char* buf, unsigned size)
{
    return anchor_encode_with((xdrproc_t)xdr_KWExecGetVirtualDeviceListRsp, &g_devices, buf,
                              size);
}

static int devices_decode_free(char* buf, unsigned length)
{
    return anchor_decode_free_with((xdrproc_t)xdr_KWExecGetVirtualDeviceListRsp,
                                   &g_devicesScratch, sizeof g_devicesScratch, buf, length);
}

static unsigned long devices_size(void)
{
    return xdr_sizeof((xdrproc_t)xdr_KWExecGetVirtualDeviceListRsp, &g_devices);
}

static void read_teardown(void)
{
    xdr_free((xdrproc_t)xdr_KWExecReadDataForDriveRsp, (char*)&g_read);
}

static int read_setup(void)
{
    /* A non-null buffer marks a sample already built, so a repeated setup returns at once. */
    if (g_read.cBuf.cBuf_val != NULL)
        return 1;
    g_read.cBuf.cBuf_val = malloc(kReadBytes);
    if (g_read.cBuf.cBuf_val == NULL)
        return 0;
    g_read.cBuf.cBuf_len = kReadBytes;
    /* Each byte comes from i * 7, e.g. byte 3 from 21, so the buffer is not one repeated value. */
    for (unsigned i = 0; i < kReadBytes; ++i)
        g_read.cBuf.cBuf_val[i] = (char)(i * 7);
    /* lActualByteLen matches cBuf_len, so the record claims every byte of the buffer was read. */
    g_read.lActualByteLen = kReadBytes;
    g_read.success = 1;
    g_read.sLastError = anchor_text("");
    return g_read.sLastError != NULL;
}

static unsigned read_encode(char* buf, unsigned size)
{
    return anchor_encode_with((xdrproc_t)xdr_KWExecReadDataForDriveRsp, &g_read, buf, size);
}

static int read_decode_free(char* buf, unsigned length)
{
    return anchor_decode_free_with((xdrproc_t)xdr_KWExecReadDataForDriveRsp, &g_readScratch,
                                   sizeof g_readScratch, buf, length);
}

static unsigned long read_size(void)
{
    return xdr_sizeof((xdrproc_t)xdr_KWExecReadDataForDriveRsp, &g_read);
}

/* Each table pairs a name with one message's setup, teardown, encode, decode-with-free and sizing
   passes, in the field order of AnchorMessage. */
const AnchorMessage anchor_device_list = {"device list 10000", devices_setup, devices_teardown,
                                          devices_encode, devices_decode_free, devices_size};
const AnchorMessage anchor_read_data = {"drive read 1MiB", read_setup, read_teardown,
                                        read_encode, read_decode_free, read_size};
