#pragma once
// A formatted event (event message type 17): the date and time the event was raised, as the
// event manager renders them, and its finished message text. The debug log's system-log report
// prints these fields.
#include <string>

struct MsgEventFormatted {
    // "YYYY/MM/DD", exactly 10 characters, not terminated.
    char date[10];
    // "hh:mm:ss", exactly 8 characters, not terminated.
    char time[8];
    // The message text with its arguments substituted.
    std::string message;
};
