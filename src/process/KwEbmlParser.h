#pragma once
// The object reader of EBML element messages (element syntax: firewall/KwEbml.h).
#include <cstdint>

#include "process/KwEbml.h"
#include "foundation/CJyError.h"

class KwEbmlParser {
public:
    // The caller sets begin and cursor to the message start, end past its last byte and length to
    // the difference; a container element read with KW_EBML_CONTAINER gets a parser set so.
    const char* begin = nullptr;
    const char* cursor = nullptr;
    const char* end = nullptr;
    int32_t length = 0;

    // Reads the elements from the cursor to the end and stores the wanted ones, as kw_ebml_parse
    // does, except that KW_EBML_INT8 skips its element and a container gives a KwEbmlParser. The
    // triples after the first one end with an id of 0. Returns an empty value on success, with
    // the cursor at the end; otherwise an integer-kind error (100 or 101) with the failure's text,
    // the cursor at or inside the failing element and the destinations of earlier elements
    // stored. An empty message, or a cursor already at the end, is a success.
    CJyError parseMsg(int id, KW_EBML_VAR_TYPE type, void* destination, ...);
};
