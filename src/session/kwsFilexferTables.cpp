/*
 * Turns the numeric fields of the file-transfer request into a trace name, a transfer method and a
 * file mode; each function depends only on its argument.
 */
#include "session/kwsFilexferTables.h"

const char* kwsFilexferStatusName(int32_t status)
{
    switch (status) {
    case KWS_FX_S_COMPLETED_SUCCESS:
        return "KWS_FX_S_COMPLETED_SUCCESS";
    case KWS_FX_S_OK:
        return "KWS_FX_S_OK";
    case KWS_FX_S_FILE_NOT_FOUND:
        return "KWS_FX_S_FILE_NOT_FOUND";
    case KWS_FX_S_NOT_ENOUGH_SPACE:
        return "KWS_FX_S_NOT_ENOUGH_SPACE";
    case KWS_FX_S_OPEN_FAILURE:
        return "KWS_FX_S_OPEN_FAILURE";
    case KWS_FX_S_WRITE_FAILURE:
        return "KWS_FX_S_WRITE_FAILURE";
    case KWS_FX_S_READ_FAILURE:
        return "KWS_FX_S_READ_FAILURE";
    case KWS_FX_S_COMPLETED_FAILURE:
        return "KWS_FX_S_COMPLETED_FAILURE";
    case KWS_FX_S_SEND_FAILURE:
        return "KWS_FX_S_SEND_FAILURE";
    case KWS_FX_S_FILE_EXISTS:
        return "KWS_FX_S_FILE_EXISTS";
    case KWS_FX_S_OTHER:
        return "KWS_FX_S_OTHER";
    default:
        return "UNKNOWN";
    }
}

KwsFilexferMethod_e kwsFilexferMethod(int32_t writeAction)
{
    // Only bits 0x4 and 0x8 count: e.g. 0xD (0x1|0x4|0x8) yields KWS_FX_METHOD_BOTH, and 0x6
    // (0x2|0x4) yields KWS_FX_METHOD_RSYNC.
    const bool rsync = (writeAction & kFxMethodRsync) != 0;
    const bool sha = (writeAction & kFxMethodSha) != 0;
    if (rsync && sha)
        return KWS_FX_METHOD_BOTH;
    if (rsync)
        return KWS_FX_METHOD_RSYNC;
    if (sha)
        return KWS_FX_METHOD_SHA;
    return KWS_FX_METHOD_PLAIN;
}

mode_t kwsFilexferFileMode(int32_t fileType)
{
    // Bit 0x2 or 0x4 starts from owner read, write and execute; otherwise owner read and write
    // only.
    mode_t mode = (fileType & (0x2 | 0x4)) != 0 ? 0700 : 0600;
    static const struct {
        int32_t bit;
        mode_t add;
    } kAdds[] = {{0x10, 0040}, {0x20, 0020}, {0x40, 0004}, {0x80, 0002},
                 {0x100, 0700}, {0x200, 0070}, {0x400, 0007}};
    // Each listed bit ORs in its permissions, e.g. fileType 0x54 (0x4|0x10|0x40) gives
    // 0700|0040|0004 = 0744.
    for (const auto& a : kAdds)
        if ((fileType & a.bit) != 0)
            mode |= a.add;
    return mode;
}
