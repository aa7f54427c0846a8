#include "scsi/KWScsiOpcodeTable.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/KWPlatformInfo.h"
#include "scsi/UXScsi.h"

namespace kwscsi {

namespace {

// Values are read through a buffer of this size: at most 127 characters.
const int kValueBuffer = 128;
// CDB values never write back: their reader's default is not above 0.
const int32_t kNoDefault = -1;

// Whether the installation's base section can be read; found once per table.
bool BasePresent(OpcodeTable& table, KWPlatformInfo& info)
{
    if (table.base_present < 0) {
        std::string home;
        table.base_present = info.getString("Base", "dBASEHOME", &home) ? 1 : 0;
    }
    return table.base_present == 1;
}

// number kept within minimum..maximum.
int32_t Clamp(long long number, int32_t minimum, int32_t maximum)
{
    if (number < minimum)
        return minimum;
    if (number > maximum)
        return maximum;
    return static_cast<int32_t>(number);
}

// What the table holds for a "CDB_%02X" value read as value: one of 0 or less is no count or
// time of its own, and the table's default stands in.
int32_t CdbValue(const OpcodeTable& table, int32_t value)
{
    return value > 0 ? value : table.default_value;
}

}  // namespace

int32_t LoadValue(OpcodeTable& table, KWPlatformInfo& info, const char* name, int32_t minimum, int32_t maximum,
                  int32_t defaultValue)
{
    int32_t result = defaultValue;
    bool writeBack = true;
    char text[kValueBuffer] = "";
    if (info.getString(table.key_name, name, text, kValueBuffer) && text[0] != '\0') {
        char* end = nullptr;
        const long long number = strtoll(text, &end, 0);
        const bool isNumber = end != text && (*end == '\0' || isspace(static_cast<unsigned char>(*end)));
        if (isNumber) {
            // A setting of the administrator's: taken as it stands when within range.
            result = Clamp(number, minimum, maximum);
            writeBack = result != number;
        } else if (text[0] == '*') {
            // A default this code wrote: kept while it is still the current default.
            char* markEnd = nullptr;
            const long long marked = strtoll(text + 1, &markEnd, 10);
            if (markEnd != text + 1 && *markEnd == '*' && marked == defaultValue)
                writeBack = false;
        } else if (end != text) {
            // A number followed by other text ("12abc"): the number is taken, kept within the
            // range like a clean one so that no negative retry count or time-out of 0 seconds
            // results, and the default is written back marked so that the administrator sees
            // the value was not understood as typed.
            result = Clamp(number, minimum, maximum);
            UXScsi::UXScsiLog("Value %s of %s [%s] is not a number: %d is used", name, table.key_name, text,
                              defaultValue == kNoDefault ? CdbValue(table, result) : result);
        } else {
            // No number at all: the default holds and is written back marked.
            const int32_t used = defaultValue == kNoDefault ? table.default_value : defaultValue;
            UXScsi::UXScsiLog("Value %s of %s [%s] is not a number: the default %d is used", name, table.key_name,
                              text, used);
        }
    }
    if (writeBack && defaultValue > 0 && BasePresent(table, info)) {
        char marked[32];
        snprintf(marked, sizeof marked, "*%d*", defaultValue);
        info.setString(table.key_name, name, marked, 0);
    }
    return result;
}

void LoadTable(OpcodeTable& table)
{
    std::lock_guard<std::mutex> hold(table.loading);
    if (table.loaded.load())
        return;
    KWPlatformInfo info(0, 0);
    table.default_value = LoadValue(table, info, "DEFAULT", table.minimum, table.maximum, table.default_value);
    for (unsigned opcode = 0; opcode <= 0xFF; ++opcode) {
        char name[16];
        snprintf(name, sizeof name, "CDB_%02X", opcode);
        const int32_t value = LoadValue(table, info, name, table.minimum, table.maximum, kNoDefault);
        table.values[opcode] = CdbValue(table, value);
    }
    for (size_t i = 0; i < table.named_count; ++i) {
        const NamedDefault& row = table.named[i];
        table.values[row.opcode] = LoadValue(table, info, row.name, table.minimum, table.maximum, row.value);
    }
    table.loaded.store(true);
}

int32_t Lookup(OpcodeTable& table, unsigned char opcode)
{
    if (!table.loaded.load())
        LoadTable(table);
    return table.values[opcode];
}

void ResetTableForTest(OpcodeTable& table)
{
    std::lock_guard<std::mutex> hold(table.loading);
    table.loaded.store(false);
    table.default_value = table.builtin_default;
    table.base_present = -1;
    for (int32_t& value : table.values)
        value = 0;
}

}  // namespace kwscsi
