#pragma once
// Where the next message is built or read: the description that a socket's buffer allocation
// fills, and the direction it is asked for.
#include <cstdint>

// Which transport buffer is prepared. The session core names the same two directions.
enum Operation_e { OPERATION_SEND = 0, OPERATION_RECEIVE = 1 };

struct st_xdr_msg_buff {
    // Where the 512-byte header block is written or read.
    char* header;
    uint32_t header_len;
    // Where the body is written or read, and the room for it.
    char* data;
    uint32_t data_len;
};
