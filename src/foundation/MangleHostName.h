#pragma once
#include <string>

// A mangled host name carries a client name and up to two ports behind the host, each part
// introduced by '*': host*client*port*port2. No part may contain '*' (there is no escape).
// Both functions are stateless.

// Builds host (empty for null), then "*client" when client is not null or a port is set, then
// "*port" when either port is set, then "*port2" when port2 is set. So a null client with no
// ports gives the bare host, and an empty client still gives the separator.
std::string MangleHostName(const char* host, const char* client, int port, int port2);

// Splits a mangled name into its parts: missing parts give an empty text or 0, ports are read
// with atoi, text after a fourth '*' is ignored, and a null text gives empty parts.
void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port, int& port2);
