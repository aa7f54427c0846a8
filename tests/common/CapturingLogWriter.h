/*
 * LogMessage forwards its arguments to LogMessageV, which formats the message and appends it,
 * under a mutex, so several threads may log at once. ScopedCapturingLogWriter makes a new writer
 * the process writer until it ends.
 */
#pragma once
// A log writer for tests: keeps every line it is given and installs itself for the life of the
// object, restoring the previous writer afterwards.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "foundation/CLogWriterInterface.h"

struct CapturedLine {
    int level;
    std::string function;
    unsigned int line;
    std::string text;
};

class CapturingLogWriter : public CLogWriterWrapperBase {
public:
    void LogMessage(int level, const char* function, unsigned int line, unsigned long long jobId,
                    const char* context, const char* fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        LogMessageV(level, function, line, jobId, context, fmt, args);
        va_end(args);
    }
    void LogMessageV(int level, const char* function, unsigned int line, unsigned long long, const char*,
                     const char* fmt, va_list args) override
    {
        // Text longer than 8191 characters is cut, since vsnprintf writes at most the buffer's
        // size, terminator included.
        char buffer[8192];
        vsnprintf(buffer, sizeof(buffer), fmt, args);
        std::lock_guard<std::mutex> guard(m_mutex);
        // A null function is kept as an empty name; jobId and context are not kept.
        m_lines.push_back({level, function ? function : "", line, buffer});
    }
    void RefreshConfiguration() override {}
    // m_level only answers GetDebugLevel: lines of every level are kept.
    int GetDebugLevel() override { return m_level; }
    void SetDebugLevel(int level) override { m_level = level; }

    std::vector<CapturedLine> Lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A copy, so a caller can read it while other threads keep logging.
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
    int m_level = 0;
};

// Installs a CapturingLogWriter while in scope.
class ScopedCapturingLogWriter {
public:
    ScopedCapturingLogWriter() : m_previous(FXGetLogWriter()), m_writer(boost::make_shared<CapturingLogWriter>())
    {
        FXSetLogWriter(m_writer);
    }
    // Scopes must end in reverse order, or an older writer is put back over a newer one.
    ~ScopedCapturingLogWriter() { FXSetLogWriter(m_previous); }
    CapturingLogWriter& operator*() { return *m_writer; }
    CapturingLogWriter* operator->() { return m_writer.get(); }

private:
    boost::shared_ptr<CLogWriterInterface> m_previous;
    boost::shared_ptr<CapturingLogWriter> m_writer;
};
