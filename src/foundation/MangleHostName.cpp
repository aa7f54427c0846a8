#include "foundation/MangleHostName.h"

#include <cstdlib>
#include <cstring>

std::string MangleHostName(const char* host, const char* client, int port, int port2)
{
    std::string result = host != nullptr ? host : "";
    bool hasPort = port != 0 || port2 != 0;
    if (client != nullptr || hasPort) {
        result += '*';
        if (client != nullptr)
            result += client;
    }
    if (hasPort)
        result += "*" + std::to_string(port);
    if (port2 != 0)
        result += "*" + std::to_string(port2);
    return result;
}

namespace {

// Copies the text up to the next '*' or the end into part and moves the cursor onto that
// character; returns false at the end of the text.
bool NextPart(const char*& cursor, std::string& part)
{
    const char* star = strchr(cursor, '*');
    if (star == nullptr) {
        part.assign(cursor);
        cursor += part.size();
        return false;
    }
    part.assign(cursor, static_cast<size_t>(star - cursor));
    cursor = star + 1;
    return true;
}

}  // namespace

void DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port, int& port2)
{
    host.clear();
    client.clear();
    port = 0;
    port2 = 0;
    if (mangled == nullptr)
        return;
    const char* cursor = mangled;
    if (!NextPart(cursor, host))
        return;
    if (!NextPart(cursor, client))
        return;
    std::string number;
    bool more = NextPart(cursor, number);
    port = atoi(number.c_str());
    if (!more)
        return;
    NextPart(cursor, number);
    port2 = atoi(number.c_str());
}
