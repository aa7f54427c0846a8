#pragma once
// Stand-in: the one-shot request to the local communications service; the TLS link to it comes
// with the map exchange, and until then every request fails.
#include <map>
#include <string>

#include "foundation/CJyError.h"

// Sends the request map to the local service and, when answer is not NULL, receives its answer
// map. The stand-in fails with integer-family 1 and leaves answer untouched.
CJyError cccSendToKWD(const std::map<std::string, std::string>& request, std::map<std::string, std::string>* answer);
