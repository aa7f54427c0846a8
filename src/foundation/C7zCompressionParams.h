#pragma once
// The record the 7z front end hands to the archive handler library, and the listing entries the
// handler fills in. Both sides are built against the same C++ library: the record carries its
// string, vector and map objects, so their layouts must agree.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One archive member as the handler lists it. The front end copies the values without reading
// them; the handler of this build gives the size's low and high 32 bits, the member's mode and
// "D" for a folder or "F" for anything else.
struct C7zListEntry {
    std::wstring name;
    uint32_t sizeLow = 0;
    uint32_t sizeHigh = 0;
    uint32_t mode = 0;
    std::string type;
};

// One command for the handler. The front end fills the inputs, the handler the error texts.
struct CompressionParams {
    // The whole command line.
    std::wstring commandLine;
    // Where the list command puts its entries (owned by the front end); null for other commands.
    std::vector<C7zListEntry>* listing = nullptr;
    // The handler's failure text when it gives a narrow one.
    std::string errorText;
    // The handler's failure text when it gives a wide one.
    std::wstring wideErrorText;
    // The caller's named values for the add commands; null for other commands.
    std::map<std::wstring, std::wstring>* namedValues = nullptr;
    // Always 0.
    uint32_t reserved = 0;
};

// The handler's one entry point, exported as "Handle7zCompression": 0 is success, anything else
// a failure described by one of the error texts.
typedef int (*Handle7zCompressionFn)(CompressionParams* params);
