#pragma once
// Debug-log renderings of tunnel commands and of raw bytes.
#include "firewall/KwFwCommand.h"

// Renders the command's name and its parameter part ("CLNT_CONNECT(host*client*8400, ...)"; a
// code without parameters gives the name and one blank) into size bytes of text, cut at the end
// and always terminated. Null texts print as "(null)". Returns what the formatting of the
// parameter part returned (the length it wanted). Any thread may call it.
int kwfw_log_cmd(const KwFwCommand* command, char* text, int size);

// Writes length bytes as debug lines of 16: the bytes in lower-case hexadecimal, a gap after the
// eighth, then the printable ones between bars. Nothing for length 0 or less. Builds its lines in
// one process-wide buffer: callers serialise their calls.
void kwfw_hexdump(const void* bytes, int length);
