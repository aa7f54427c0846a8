#pragma once
// Keeps, while it lives, every text the debug log would send to the system log (priority and
// formatted text) in place of sending it. One at a time.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/EvDebug.h"

namespace evtest {

class SyslogCapture {
public:
    SyslogCapture() : m_previous(EvDebugSeam::syslog)
    {
        Clear();
        EvDebugSeam::syslog = &SyslogCapture::Capture;
    }
    ~SyslogCapture() { EvDebugSeam::syslog = m_previous; }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // (priority, text) in the order sent.
    static std::vector<std::pair<int, std::string>> Entries()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Store();
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Store().clear();
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::pair<int, std::string>>& Store()
    {
        static std::vector<std::pair<int, std::string>> store;
        return store;
    }
    static void Capture(int priority, const char* format, ...)
    {
        char text[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(Mutex());
        Store().emplace_back(priority, text);
    }

    void (*m_previous)(int, const char*, ...);
};

}  // namespace evtest
