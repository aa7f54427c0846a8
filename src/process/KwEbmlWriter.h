#pragma once
// The object writer of EBML element messages (element syntax: firewall/KwEbml.h), over a buffer
// that the caller allocated with malloc and owns.
//
// The writer has no constructor of its own: the owner points buffer at its buffer pointer,
// capacity at its capacity variable and cursor at the place to write (usually *buffer), and
// reads the message from *buffer to cursor. The writer reallocates the buffer as it grows and
// updates the owner's pointer, the capacity and the cursor. A failed reallocation (or a request
// the writer cannot encode) sets the failed flag: every later operation then does nothing, and
// the owner tests failed() before sending the message. Before a message is sent every container
// is closed and no data tag is open.
#include <cstddef>
#include <cstdint>
#include <vector>

// An open container: the width of its reserved size field and the field's offset from the
// buffer start.
struct KwEbmlContNode {
    int32_t width;
    int32_t offset;
};

class KwEbmlWriter {
public:
    std::vector<KwEbmlContNode> openConts; // open containers, the innermost last
    int32_t depth = 0;                     // number of open containers
    int32_t dataTagWidth = 0;              // size-field width of the open data tag
    int32_t dataTagOffset = 0;             // its size-field offset; 0 when no data tag is open
    char** buffer = nullptr;               // the owner's buffer pointer
    int32_t* capacity = nullptr;           // the owner's capacity in bytes
    char* cursor = nullptr;                // the write position inside *buffer

    // Starts a container element with the given id (below 2^28). The size hint, the expected
    // payload length, chooses the width of the size field, which closeContTag fills in.
    void openContTag(int id, int size_hint);

    // Ends the innermost open container: its payload length goes into the reserved size field,
    // the payload moving forward when the field is too narrow. Nothing happens when none is open.
    void closeContTag();

    // Starts a data element and returns where the caller writes up to size_hint data bytes; the
    // buffer has room for them. Null when the writer has failed.
    char* openDataTag(int id, int size_hint);

    // Ends the open data element, whose data is length bytes long, and returns the new write
    // position after it. Null when no data element is open, and when the length is negative or
    // runs past the buffer (the writer then fails).
    char* closeDataTag(int length);

    // Appends one numeric element with a 32-bit value: 1 to 4 bytes for a non-negative value, 8
    // (sign-extended) for a negative one.
    void writeNumTag(int id, int value);

    // Appends one numeric element with a 64-bit value taken as unsigned, in 1 to 8 bytes.
    void writeNumTag(int id, long long value);

    // True once a reallocation failed or a request could not be encoded; the message is then
    // unusable.
    bool failed() const { return m_failed; }

private:
    // Makes sure need bytes are free from offset used on. Grows the capacity by doubling, or by
    // 4,096 bytes while it is below need + 1; a data tag whose need is at least the capacity
    // grows it by need raised to the multiple of 4,096 above it. False once the writer failed.
    bool makeRoom(int64_t used, int64_t need, bool dataTag = false);
    bool makeRoom(int64_t need) { return makeRoom(cursor - *buffer, need); }
    // Writes the id at the cursor in its shortest form, making room first.
    bool writeId(int id);
    void writeNum(int id, uint64_t value);
    void fail() { m_failed = true; }

    bool m_failed = false;
};

// The reallocation the writer uses, replaceable by tests to make it fail. Internal to the
// library, like every symbol of it.
struct KwEbmlWriterSeam {
    static void* (*reallocBuffer)(void* buffer, size_t size);
};
