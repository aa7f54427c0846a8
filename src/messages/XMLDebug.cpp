/*
 * Builds the process-wide message logger and sends each formatted line to up to two EvDebug sinks.
 * The constructor runs once, on the first getInstance call. With no instance focus both sink
 * pointers stay null and nothing is ever written. Otherwise the embedded process log is always
 * used, and the separate "XMLMessage" log is added only when checkRegistry finds the setting.
 * Every debug and logError overload gathers its arguments and hands them to write.
 */
#include "messages/XMLDebug.h"

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"

char XMLDebug::sysName[1025] = "";

XMLDebug& XMLDebug::getInstance()
{
    static XMLDebug instance;
    return instance;
}

XMLDebug::XMLDebug() : m_embedded(nullptr)
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    if (checkRegistry()) {
        // The log is created on the heap and deleted in the destructor. The member file instance
        // it is given is destroyed only after that.
        m_messageLog = new EvDebug(&m_fileInstance);
        m_messageLog->initialize(EvDebug::getLogId("XMLMessage"), 0, false, std::string());
        m_messageLog->setLogFileSize(5);
    }
    m_processLog = &m_embedded;
}

XMLDebug::~XMLDebug()
{
    delete m_messageLog;
    m_messageLog = nullptr;
    m_processLog = nullptr;
}

bool XMLDebug::checkRegistry()
{
    KWPlatformInfo info(0, 0);
    info.setFocus(KWPI_Focus::getFocus());
    unsigned long value = 0;
    // Only whether the setting exists matters; the number read into value is not used.
    return info.getNumber("EventManager", "XMLMessage_DEBUGLEVEL", &value);
}

void XMLDebug::write(int level, const char* function, const char* format, va_list args)
{
    if (m_processLog != nullptr) {
        va_list copy;
        // Each sink gets its own va_copy, because a va_list that one formatter has used up cannot
        // be read again by the second.
        va_copy(copy, args);
        m_processLog->handleMsgEventDebug_NEW(level, function, -1, 0, nullptr, format, copy);
        va_end(copy);
    }
    if (m_messageLog != nullptr) {
        va_list copy;
        va_copy(copy, args);
        // Only this sink receives sysName as context; the process log is given null.
        m_messageLog->handleMsgEventDebug_NEW(level, function, -1, 0, sysName, format, copy);
        va_end(copy);
    }
}

void XMLDebug::debug(const char* function, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(level, function, format, args);
    va_end(args);
}

void XMLDebug::debug(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(level, m_functionName.c_str(), format, args);
    va_end(args);
}

void XMLDebug::debug(const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(m_defaultLevel, function, format, args);
    va_end(args);
}

void XMLDebug::logError(const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(0, function, format, args);
    va_end(args);
}

const char* XMLDebug::getErrorString(int code)
{
    switch (code) {
    case 2337: return "Invalid day in the date";
    case 2338: return "Invalid month in the date";
    case 2339: return "Invalid hour in the time";
    case 2340: return "Invalid Minutes in time";
    case 2341: return "Invalid seconds in time";
    case 2342: return "Invalid Boolean Value";
    case 2343: return "Invalid Enum value";
    case 2344: return "Invalid time format";
    case 2345: return "Invalid date format";
    case 2346: return "Invalid integer value";
    default: return "Generic error";
    }
}
