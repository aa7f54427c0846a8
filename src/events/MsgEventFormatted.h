#pragma once
// The formatted event-message record.
//
// Early form: only the three texts that the debug log prints from it. The events subsystem
// completes the record.
#include <string>

struct MsgEventFormatted {
    // "YYYY/MM/DD", exactly 10 characters, not terminated.
    char date[10];
    // "hh:mm:ss", exactly 8 characters, not terminated.
    char time[8];
    // The message text.
    std::string message;
};
