#pragma once
// Stand-in: the XML reader's SAX handler; the XML reader completes it. Only the name hash that
// the reader shares with the registry stands here.
#include <cstdint>

#include "messages/NNMessageSchema.h"

class MySAX2Handler {
public:
    // The 24-bit name hash of the schema registry.
    static uint32_t getHash(const char* name) { return NNMessageNameHash(name); }
};
