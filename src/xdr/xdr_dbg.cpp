/*
 * Formats XDR host values as indented text lines and hands each line to the caller's callback, one
 * line per call to Line. Every printer clamps its level through Indent, prints the tab prefix as a
 * precision-limited slice of kTabs, and prints "(null)" for a missing name through Text. The
 * composite printers add no indentation of their own. Arrays and vectors go through PrintElements,
 * which names each element and calls the element printer at the caller's level; the pointer
 * printer hands its pointee to its printer the same way. Stored pointers are read through LoadPtr
 * instead of through a typed dereference.
 */
#include "xdr/xdr_dbg.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Size of the stack buffer each output line is formatted into; element names in PrintElements use
// the same bound.
constexpr size_t kLineSize = 1024;
constexpr unsigned int kMaxIndent = 20;
// The "%.*s" prefix prints the first Indent(level) characters of this string, so the precision
// must never exceed its length; the static_assert and the clamp in Indent keep that.
constexpr char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
static_assert(sizeof kTabs - 1 == kMaxIndent, "one tab per indentation level");
// Bytes per hex-dump row; the hex and chars buffers in xdr_opaque_dbg are sized from it.
constexpr u_int kBytesPerRow = 32;

// Level 25, for example, yields 20, so the precision handed to "%.*s" stays within kTabs and fits
// an int.
int Indent(unsigned int level)
{
    return static_cast<int>(level > kMaxIndent ? kMaxIndent : level);
}

// Lets every printer accept a NULL name.
const char* Text(const char* name)
{
    return name != nullptr ? name : "(null)";
}

// With no callback nothing is formatted, so every printer may be called with a NULL out. The
// format attribute lets the compiler check each call's arguments against its format string.
__attribute__((format(printf, 2, 3))) void Line(orv_xdr_out_t out, const char* fmt, ...)
{
    if (out == nullptr)
        return;
    char line[kLineSize];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a longer line to kLineSize - 1 characters.
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    out(line);
}

// Copies the pointer's bytes out of the field, so a field holding any typed pointer can be handed
// in as char* const*.
char* LoadPtr(char* const* pp)
{
    void* value;
    std::memcpy(&value, pp, sizeof value);
    return static_cast<char*>(value);
}

}  // namespace

int xdr_long_dbg(orv_xdr_out_t out, const int32_t* value, const char* name, unsigned int level)
{
    // Level 2, name "id" and value -5 give "\t\tid=-5". The value is widened to long to match
    // "%ld".
    Line(out, "%.*s%s=%ld", Indent(level), kTabs, Text(name), static_cast<long>(*value));
    return 1;
}

int xdr_int_dbg(orv_xdr_out_t out, const int* value, const char* name, unsigned int level)
{
    // Forwarded to the 32-bit signed printer, so the value prints in the same form.
    return xdr_long_dbg(out, value, name, level);
}

int xdr_enum_dbg(orv_xdr_out_t out, const enum_t* value, const char* name, unsigned int level)
{
    return xdr_long_dbg(out, value, name, level);
}

int xdr_bool_dbg(orv_xdr_out_t out, const bool_t* value, const char* name, unsigned int level)
{
    return xdr_long_dbg(out, value, name, level);
}

int xdr_short_dbg(orv_xdr_out_t out, const short* value, const char* name, unsigned int level)
{
    Line(out, "%.*s%s=%hd", Indent(level), kTabs, Text(name), *value);
    return 1;
}

int xdr_longlong_t_dbg(orv_xdr_out_t out, const int64_t* value, const char* name,
                       unsigned int level)
{
    Line(out, "%.*s%s=%lld", Indent(level), kTabs, Text(name), static_cast<long long>(*value));
    return 1;
}

int xdr_hyper_dbg(orv_xdr_out_t out, const int64_t* value, const char* name, unsigned int level)
{
    return xdr_longlong_t_dbg(out, value, name, level);
}

int xdr_u_long_dbg(orv_xdr_out_t out, const uint32_t* value, const char* name, unsigned int level)
{
    // Widened to unsigned long to match "%lu".
    Line(out, "%.*s%s=%lu", Indent(level), kTabs, Text(name), static_cast<unsigned long>(*value));
    return 1;
}

int xdr_u_int_dbg(orv_xdr_out_t out, const u_int* value, const char* name, unsigned int level)
{
    return xdr_u_long_dbg(out, value, name, level);
}

int xdr_u_short_dbg(orv_xdr_out_t out, const u_short* value, const char* name, unsigned int level)
{
    Line(out, "%.*s%s=%hu", Indent(level), kTabs, Text(name), *value);
    return 1;
}

int xdr_u_longlong_t_dbg(orv_xdr_out_t out, const uint64_t* value, const char* name,
                         unsigned int level)
{
    Line(out, "%.*s%s=%llu", Indent(level), kTabs, Text(name),
         static_cast<unsigned long long>(*value));
    return 1;
}

int xdr_u_hyper_dbg(orv_xdr_out_t out, const uint64_t* value, const char* name, unsigned int level)
{
    return xdr_u_longlong_t_dbg(out, value, name, level);
}

int xdr_float_dbg(orv_xdr_out_t out, const float* value, const char* name, unsigned int level)
{
    // Promoted to double for "%f", which prints six decimals: 1.5 gives "x=1.500000".
    Line(out, "%.*s%s=%f", Indent(level), kTabs, Text(name), static_cast<double>(*value));
    return 1;
}

int xdr_char_dbg(orv_xdr_out_t out, const char* value, const char* name, unsigned int level)
{
    Line(out, "%.*s%s=%c", Indent(level), kTabs, Text(name), *value);
    return 1;
}

int xdr_u_char_dbg(orv_xdr_out_t out, const u_char* value, const char* name, unsigned int level)
{
    // Reinterpreted as char, so the byte prints as the same character.
    return xdr_char_dbg(out, reinterpret_cast<const char*>(value), name, level);
}

int xdr_string_dbg(orv_xdr_out_t out, char* const* value, u_int /*maxsize*/, const char* name,
                   unsigned int level)
{
    // value must point at the string field; only the pointer stored there may be NULL.
    const char* text = LoadPtr(value);
    Line(out, "%.*s%s=%s", Indent(level), kTabs, Text(name), text != nullptr ? text : "(null)");
    return 1;
}

int xdr_opaque_dbg(orv_xdr_out_t out, const char* data, u_int count, const char* name,
                   unsigned int level)
{
    // Computed once and reused for the header and every row.
    int indent = Indent(level);
    Line(out, "%.*s%s Total bytes: %u\n", indent, kTabs, Text(name), count);
    // Without data only the header appears, even when count is not zero.
    if (data == nullptr)
        return 1;
    // 32 bytes per line; a short last line is filled with zero bytes. A tab follows the bytes at
    // index 8, 16 and 24 in both columns.
    for (uint64_t start = 0; start < count; start += kBytesPerRow) {
        // The hex buffer holds 32 three-character entries, three tabs and the NUL (100 of 100
        // bytes). The chars buffer holds 32 characters, three tabs and the NUL (36 of 36).
        // Changing kBytesPerRow or the tab positions must keep these sizes in step.
        char hex[kBytesPerRow * 3 + 4];
        char chars[kBytesPerRow + 4];
        size_t h = 0;
        size_t c = 0;
        for (u_int i = 0; i < kBytesPerRow; ++i) {
            uint64_t offset = start + i;
            unsigned char byte = offset < count ? static_cast<unsigned char>(data[offset]) : 0;
            // Each entry is exactly three characters, so h advances by 3. The NUL that snprintf
            // writes is overwritten by the next entry or by the final terminator.
            std::snprintf(hex + h, sizeof hex - h, "%02x ", byte);
            h += 3;
            // Non-printable bytes, padding zeros included, show as '.'.
            chars[c++] = std::isprint(byte) ? static_cast<char>(byte) : '.';
            if (i == 8 || i == 16 || i == 24) {
                hex[h++] = '\t';
                chars[c++] = '\t';
            }
        }
        hex[h] = '\0';
        chars[c] = '\0';
        // The row's last offset, clamped to the final byte: a count of 40 gives rows [0-31] and
        // [32-39].
        uint64_t end = start + kBytesPerRow - 1 < count ? start + kBytesPerRow - 1 : count - 1;
        Line(out, "%.*s[%d-%d] :\t[%s] : [%s]", indent, kTabs, static_cast<int>(start),
             static_cast<int>(end), hex, chars);
    }
    return 1;
}

int xdr_bytes_dbg(orv_xdr_out_t out, char* const* data, const u_int* length, const char* name,
                  unsigned int level)
{
    // Reads the stored data pointer and the length word, then dumps as opaque data. A NULL data
    // pointer yields only the header line.
    return xdr_opaque_dbg(out, LoadPtr(data), *length, name, level);
}

namespace {

// count is reread on every pass. The element printer's result is ignored, so the function returns
// 1 whatever the elements do.
int PrintElements(orv_xdr_out_t out, const char* elements, const u_int* count, u_int elsize,
                  orv_xdrdbgproc_t elprint, const char* name, unsigned int level)
{
    if (elements == nullptr)
        return 1;
    for (u_int i = 0; i < *count; ++i) {
        char elementName[kLineSize];
        // Name "ids" and i 2 give "ids[2]". A longer name is cut to fit kLineSize.
        std::snprintf(elementName, sizeof elementName, "%s[%d]", Text(name), static_cast<int>(i));
        // The element sits i * elsize bytes past the start; i is widened to size_t before the
        // multiply.
        elprint(out, elements + static_cast<size_t>(i) * elsize, elementName, level);
    }
    return 1;
}

}  // namespace

int xdr_array_dbg(orv_xdr_out_t out, char* const* elements, const u_int* count, u_int /*maxsize*/,
                  u_int elsize, orv_xdrdbgproc_t elprint, const char* name, unsigned int level)
{
    // Reads the array pointer stored in the field; maxsize plays no part in printing.
    return PrintElements(out, LoadPtr(elements), count, elsize, elprint, name, level);
}

int xdr_vector_dbg(orv_xdr_out_t out, const char* elements, u_int count, u_int elsize,
                   orv_xdrdbgproc_t elprint, const char* name, unsigned int level)
{
    // The vector's count is a value, so its address is lent for the call.
    return PrintElements(out, elements, &count, elsize, elprint, name, level);
}

int xdr_pointer_dbg(orv_xdr_out_t out, char* const* object, u_int /*objsize*/,
                    orv_xdrdbgproc_t print, const char* name, unsigned int level)
{
    const char* target = LoadPtr(object);
    // The stored address is printed with "%p" whether or not it is NULL.
    Line(out, "%.*s%s Pointer value: %p", Indent(level), kTabs, Text(name),
         static_cast<const void*>(target));
    if (target != nullptr)
        print(out, target, name, level);
    return 1;
}

void orv_xdr_dbg_start(orv_xdr_out_t out, const char* name, unsigned int level)
{
    Line(out, "%.*sDebug %s start==>", Indent(level), kTabs, Text(name));
}

void orv_xdr_dbg_end(orv_xdr_out_t out, const char* name, unsigned int level)
{
    Line(out, "%.*s<==Debug %s end", Indent(level), kTabs, Text(name));
}

int orv_xdr_hidden_dbg(orv_xdr_out_t out, const char* name, unsigned int level)
{
    Line(out, "%.*s%s=<hidden>", Indent(level), kTabs, Text(name));
    return 1;
}
