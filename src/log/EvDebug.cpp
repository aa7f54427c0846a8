#include "log/EvDebug.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/CLogWriterInterface.h"

namespace {

// Formats one line and hands it to the process writer when the level admits it.
void Write(int level, const char* function, unsigned long long jobId, const char* format, va_list args)
{
    boost::shared_ptr<CLogWriterInterface> writer = FXGetLogWriter();
    if (level >= 0 && writer->GetDebugLevel() < level)
        return;
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    writer->LogMessage(level, function != nullptr ? function : "", 0, jobId, nullptr, "%s", text.c_str());
}

}  // namespace

EvDebug::EvDebug(EvDebugFileInstance* instance) : m_instance(instance) {}

EvDebug::~EvDebug() = default;

void EvDebug::ConfigureJyUtils()
{
    // Every handle writes through the process writer already; there is no log of our own to
    // install in front of it.
}

bool EvDebug::initialize(unsigned int, long long, bool, const std::string&)
{
    return true;
}

void EvDebug::Debug(const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(0, function, 0, format, args);
    va_end(args);
}

void EvDebug::DebugLvl(const char* function, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(level, function, 0, format, args);
    va_end(args);
}

void EvDebug::Error(const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(-1, function, 0, format, args);
    va_end(args);
}

void EvDebug::debugLvl(int level, unsigned long long jobId, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(level, "", jobId, format, args);
    va_end(args);
}
