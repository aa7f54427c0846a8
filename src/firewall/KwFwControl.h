#pragma once
// The plain-function forms of the tunnel daemon's control requests, and where the daemon is
// reached.
#include <string>
#include <type_traits>

#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwExport.h"

// The address of the local tunnel daemon: the instance's "~" "sBindToInterface" (read into 128
// bytes), "localhost" when it is empty or unreadable.
std::string kwfw_daemon_host();

// Runs body, which may throw KwFwError or KwException: the failure is written as the error line
// "<operation>(): <text>" and returned, a KwException as code -1. A body that returns a KwFwError
// has it returned as it is (unlogged); one that returns nothing gives success.
template <typename Body>
KwFwError kwfw_run_logged(const char* operation, Body body)
{
    KwFwError failure;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return KwFwError();
        } else {
            return body();
        }
    } catch (const KwFwError& error) {
        failure = error;
    } catch (const KwException& exception) {
        failure = KwFwError(exception);
    }
    kwfw_log_msg(0, 0, 1, "", "%s(): %s", operation, failure.text.c_str());
    return failure;
}

// A login token as log lines show it: never the token itself.
const char* kwfw_masked_token(const char* token);

extern "C" {

// KwFwClient::vmUpDown with up true or false; the outcome is logged only.
KW_EXPORT void kwfw_vm_up(const char* vm);
KW_EXPORT void kwfw_vm_down(const char* vm);
// Focuses the process on instance focus and asks for a port mapping as KwFwClient::setupTPPM
// does without a socket (the daemon connection is closed at once). Returns the local port, or 0
// with the failure's text in errorText (cut to size - 1 bytes and terminated; nothing without
// room), also when the focus cannot be set.
KW_EXPORT int setupTPPM(const char* mangledHost, int targetPort, const char* targetHost, const char* focus,
                        char* errorText, int size);
}
