#pragma once
// The receive staging buffer: a caller collects one message from a socket that may not hold all
// of it yet (KWSessionDeprecated::receiveMessageNoBlock), then attaches the buffer to the session
// so that the next receiveMessageInt reads the message from it instead of from the socket. The
// caller owns the buffer; the session only points at it while it is attached.
#include <cstdint>

#include "xdrgen/KwSession.h"

// The staged bytes: grows on demand and keeps its contents.
struct CMsgStagingBytes {
    CMsgStagingBytes() = default;
    ~CMsgStagingBytes();
    CMsgStagingBytes(const CMsgStagingBytes&) = delete;
    CMsgStagingBytes& operator=(const CMsgStagingBytes&) = delete;

    // Makes room for size bytes, keeping the bytes held so far. False, with the block unchanged,
    // when the memory cannot be had.
    bool grow(uint32_t size);

    uint32_t capacity = 0;
    unsigned char* data = nullptr;
    uint32_t validLength = 0;
    bool owned = true;
};

struct CMsgStagingBuf {
    // Stages of a message: its header, the length prefix of a compressed body, the body with its
    // padding.
    enum : uint32_t { STAGE_HEADER = 0, STAGE_COMPRESSED_LENGTH = 1, STAGE_BODY = 2 };

    CMsgStagingBuf() { reset(); }

    // Empties the buffer for the next message: stage 0, 24 bytes wanted, every counter 0. The
    // block is kept for reuse.
    void reset();

    CMsgStagingBytes oBuffer;
    kwsHostProtocolHeader tHeader;
    uint32_t ulExpectedLen;
    uint32_t eStage;
    int iStageReceived;
    int iStageWanted;
    int iReadOffset;
    int iAvailable;
};
