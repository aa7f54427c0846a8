#pragma once
// A complete event kept for later: its arguments, message id, severity and entity ids, filled by
// whoever records a failure and handed to the event sender or the text formatter (EvEvent).
#include <cstdint>

#include "events/ArgumentInfo.h"

// The entity ids an event names: media, drive, library and storage-host client.
struct EvMessageEntities {
    int32_t mediaId = 0;
    int32_t driveId = 0;
    int32_t libraryId = 0;
    int32_t SHClientId = 0;
};

struct EvMessageContainer {
    // The event's arguments, bound by position to the placeholders of its text.
    ArgumentInfo arguments;
    // The message id; 0 marks an empty container.
    uint32_t messageId = 0;
    // Kept for the reader of the container; the sender does not use it.
    uint32_t severity = 0;
    EvMessageEntities entities;

    bool empty() const { return messageId == 0; }
};
