#include "firewall/KwFwSvcPorts.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firewall/KwFwError.h"
#include "firewall/KwFwFilesLock.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwException.h"

namespace {

const char kKey[] = "~Runtime";
const char kValue[] = "sSvcListenPorts";
const char kUpdateFailed[] = "Couldn't update list of listening ports in registry";
// What the first read offers; a longer value is read again into a buffer of its size.
const int kFirstRead = 4096;

// The value's text; empty when it is missing or unreadable. spare bytes of the first buffer are
// kept back for the caller's addition, as the list's writers have always read it.
std::string ReadList(int spare)
{
    char local[kFirstRead];
    int needed = kwfw_get_reg_value(kKey, kValue, local, kFirstRead - spare);
    if (needed == 0)
        return local;
    // The value can grow between two reads (another process adds a port): read until it fits.
    while (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + static_cast<size_t>(spare));
        const int again = kwfw_get_reg_value(kKey, kValue, buffer.data(), needed);
        if (again == 0)
            return buffer.data();
        needed = again;
    }
    return std::string();
}

bool IsBlank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Removes the characters from start up to the end of the token there and the blanks after it.
void EraseToken(std::string& text, size_t start)
{
    size_t end = start;
    while (end < text.size() && !IsBlank(text[end]))
        ++end;
    while (end < text.size() && IsBlank(text[end]))
        ++end;
    text.erase(start, end - start);
}

void TrimTrailingBlanks(std::string& text)
{
    while (!text.empty() && IsBlank(text.back()))
        text.pop_back();
}

// Port and process of a token starting at token: false unless both numbers parse.
bool ParseToken(const char* token, int* port, int64_t* pid)
{
    intmax_t process = 0;
    if (sscanf(token, "%d@%jd", port, &process) != 2)
        return false;
    *pid = static_cast<int64_t>(process);
    return true;
}

// Writes text back; logs and answers -1 when that fails.
int WriteList(const std::string& text, const char* origin)
{
    if (kwfw_set_reg_value(kKey, kValue, text.c_str()) == 0)
        return 0;
    kwfw_log_msg(0, 0, 1, origin, "%s", kUpdateFailed);
    return -1;
}

// Runs edit on the list under the firewall files lock and writes the result back. A lock that
// cannot be taken is logged and answers -1 like a failed write: the value stays as it was.
template <typename Edit> int UpdateList(const char* origin, int spare, Edit edit)
{
    try {
        KwFwFilesLock lock;
        std::string text = ReadList(spare);
        edit(text);
        TrimTrailingBlanks(text);
        return WriteList(text, origin);
    } catch (const KwFwError& error) {
        kwfw_log_msg(0, 0, 1, origin, "%s: %s", kUpdateFailed, error.text.c_str());
    } catch (const KwException& exception) {
        kwfw_log_msg(0, 0, 1, origin, "%s: %s", kUpdateFailed, exception.message ? exception.message : "");
    }
    return -1;
}

} // namespace

int kwfw_svcports_add(int port, int64_t pid)
{
    return UpdateList("kwfw_svcports_add", 64, [port, pid](std::string& text) {
        const std::string mark = std::to_string(port) + "@";
        size_t at = 0;
        while ((at = text.find(mark, at)) != std::string::npos) {
            // "80@" inside "8080@13" is no token of port 80.
            if (at != 0 && !IsBlank(text[at - 1])) {
                at += mark.size();
                continue;
            }
            EraseToken(text, at);
        }
        TrimTrailingBlanks(text);
        char token[64];
        snprintf(token, sizeof token, "%d@%jd", port, static_cast<intmax_t>(pid));
        if (!text.empty())
            text += ' ';
        text += token;
    });
}

int kwfw_svcports_del(int port, int64_t pid)
{
    return UpdateList("kwfw_svcports_del", 0, [port, pid](std::string& text) {
        size_t at = 0;
        while ((at = text.find('@', at)) != std::string::npos) {
            size_t start = at;
            while (start > 0 && !IsBlank(text[start - 1]))
                --start;
            int tokenPort = 0;
            int64_t tokenPid = 0;
            if (ParseToken(text.c_str() + start, &tokenPort, &tokenPid) && tokenPid == pid &&
                (port == 0 || tokenPort == port)) {
                EraseToken(text, start);
                at = start;
                continue;
            }
            ++at;
        }
    });
}

int kwfw_svcports_get(kwlist_head* head)
{
    if (head == nullptr)
        return 0;
    kwlist_init(head);
    const std::string text = ReadList(0);
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        if (at >= text.size())
            break;
        size_t end = at;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        const std::string token = text.substr(at, end - at);
        at = end;
        int port = 0;
        int64_t pid = 0;
        if (!ParseToken(token.c_str(), &port, &pid))
            continue;
        kwfw_svcport* node = static_cast<kwfw_svcport*>(calloc(1, sizeof(kwfw_svcport)));
        if (node == nullptr) {
            kwfw_log_msg(0, 0, 1, "kwfw_svcports_get", "Memory allocation failed");
            break;
        }
        node->port = port;
        node->pid = pid;
        kwlist_add_tail(&node->link, head);
    }
    return 0;
}

void kwfw_svcports_free(kwlist_head* head)
{
    if (head == nullptr)
        return;
    while (head->next != head) {
        kwlist_head* link = head->next;
        kwlist_del(link);
        free(kwlist_entry(link, kwfw_svcport, link));
    }
}

namespace {

// Copies text into buffer, cut to size - 1 characters and terminated; nothing without room.
void CopyCut(char* buffer, int size, const char* text)
{
    if (buffer == nullptr || size < 1)
        return;
    const size_t room = static_cast<size_t>(size - 1);
    const size_t length = strnlen(text, room);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

} // namespace

int kwfw_get_proxy_for_url(const char* /*url*/, char* host, int hostSize, int* port, char* errorText, int errorSize,
                           kwfw_config* config)
{
    kwfw_config* own = nullptr;
    if (config == nullptr) {
        own = kwfw_read_config();
        if (own == nullptr)
            own = kwfw_get_default_config();
        config = own;
    }
    const char* error = nullptr;
    if (host == nullptr || hostSize < 1 || port == nullptr) {
        error = "Invalid proxy/port";
    } else {
        host[0] = '\0';
        *port = 0;
        if (config != nullptr && config->http_proxy_host != nullptr) {
            CopyCut(host, hostSize, config->http_proxy_host);
            *port = config->http_proxy_port;
        } else {
            error = "Proxy is not set according to the firewall configuration";
        }
    }
    if (error != nullptr)
        CopyCut(errorText, errorSize, error);
    kwfw_free_config(own);
    return 0;
}
