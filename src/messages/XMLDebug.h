#pragma once
// The one logger of the message system. Each line goes to the process's debug log and, when the
// focused instance has "XMLMessage_DEBUGLEVEL" in "EventManager", also to the "XMLMessage" log.
// Whether lines go anywhere is decided once, when the singleton is built: with no instance focus
// at that moment it writes nothing for the life of the process.
#include <cstdarg>
#include <string>

#include "log/EvDebug.h"
#include "log/EvDebugFileInstance.h"

class XMLDebug {
public:
    // Context text of every line written to the "XMLMessage" log; empty, written by nothing.
    static char sysName[1025];

    // The process-wide logger, built on first use and destroyed at exit.
    static XMLDebug& getInstance();

    void debug(const char* function, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The function name is the object's function-name text.
    void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // At the default level, 1.
    void debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // At level 0.
    void logError(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Whether the focused instance has the setting "XMLMessage_DEBUGLEVEL" in "EventManager".
    static bool checkRegistry();
    // The text of a date or value error code; "Generic error" for any other code.
    static const char* getErrorString(int code);

    // The process log handle, null when the logger writes nothing; callers test its level before
    // building costly lines.
    EvDebug* processLog() { return m_processLog; }

    XMLDebug(const XMLDebug&) = delete;
    XMLDebug& operator=(const XMLDebug&) = delete;

private:
    XMLDebug();
    ~XMLDebug();
    void write(int level, const char* function, const char* format, va_list args);

    std::string m_functionName;
    int m_defaultLevel = 1;
    EvDebug* m_messageLog = nullptr;
    EvDebug* m_processLog = nullptr;
    EvDebug m_embedded;
    EvDebugFileInstance m_fileInstance;
};
