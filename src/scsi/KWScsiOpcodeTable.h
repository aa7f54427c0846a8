#pragma once
// What the per-opcode retry and timeout tables share: both hold 256 values indexed by a command's
// opcode, filled once per process from built-in defaults and an instance section, and both write
// their defaults back into that section in the marked form "*<n>*", so that an administrator
// sees every setting and a later version can replace its own old defaults while the
// administrator's values stay.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class KWPlatformInfo;

namespace kwscsi {

// A value name of its own for one opcode, with its default.
struct NamedDefault {
    unsigned char opcode;
    const char* name;
    int32_t value;
};

// One table and how it is filled.
struct OpcodeTable {
    constexpr OpcodeTable(const char* keyName, int32_t minimum, int32_t maximum, int32_t builtinDefault,
                const NamedDefault* named, size_t namedCount)
        : key_name(keyName), minimum(minimum), maximum(maximum), builtin_default(builtinDefault),
          default_value(builtinDefault), named(named), named_count(namedCount)
    {
    }
    OpcodeTable(const OpcodeTable&) = delete;
    OpcodeTable& operator=(const OpcodeTable&) = delete;

    // The section of the focused instance.
    const char* const key_name;
    const int32_t minimum;
    const int32_t maximum;
    const int32_t builtin_default;
    // The built-in default until loading replaces it with the section's "DEFAULT".
    int32_t default_value;
    const NamedDefault* const named;
    const size_t named_count;
    int32_t values[256] = {};
    std::atomic<bool> loaded{false};
    // Held while the table loads, so that the registry is read (and written) once.
    std::mutex loading;
    // Whether "Base"/"dBASEHOME" can be read: -1 not yet known, 0 no, 1 yes.
    int8_t base_present = -1;
};

// Reads value name of the table's section as a setting between minimum and maximum, falling back
// to defaultValue. A number outside the range gives the nearer bound; a text that begins with a
// number but is not one ("12abc") gives that number, likewise kept within the range; a text with
// no leading number that is not a mark gives defaultValue. Both kinds of text are logged to the
// pass-through's log. The default is
// written back in the marked form (replacing what stood there) when the stored text is not an
// accepted setting, defaultValue is above 0 and the installation's base section can be read.
// Registry failures count as a missing value and are not reported.
int32_t LoadValue(OpcodeTable& table, KWPlatformInfo& info, const char* name, int32_t minimum, int32_t maximum,
                  int32_t defaultValue);

// Fills the table unless it is loaded already: "DEFAULT", then "CDB_%02X" of every opcode (a
// result of 0 or less takes the default), then the named values, which win. Safe from any
// thread; the registry is read once per process.
void LoadTable(OpcodeTable& table);

// The table's value for opcode, loading the table on the first call.
int32_t Lookup(OpcodeTable& table, unsigned char opcode);

// Tests only: forgets what the table loaded, so that the next lookup reads the registry again as
// in a new process. No lookup may run meanwhile.
void ResetTableForTest(OpcodeTable& table);

}  // namespace kwscsi
