#pragma once
// Where the next message is built or read: the description that a socket's buffer allocation
// fills, and the direction it is asked for.
#include <cstdint>

#include "session/kwnTransportData.h"

// Which transport buffer is prepared: the session core's two directions, under the names the
// socket layer uses.
constexpr Operation_e OPERATION_SEND = KWN_OP_SEND;
constexpr Operation_e OPERATION_RECEIVE = KWN_OP_RECEIVE;

struct st_xdr_msg_buff {
    // Where the 512-byte header block is written or read.
    char* header;
    uint32_t header_len;
    // Where the body is written or read, and the room for it.
    char* data;
    uint32_t data_len;
};
