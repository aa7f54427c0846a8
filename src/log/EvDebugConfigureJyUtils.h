#pragma once
// The bridge that makes the foundation's log writer (g_ptrLogWriter) write into the debug log.
// EvDebug::ConfigureJyUtils installs it once per process, when the first log opens.
#include <boost/shared_ptr.hpp>

#include "foundation/CLogWriterInterface.h"

class EvDebug;
class ThLvlEvDebugFileInstance;

// A log writer that forwards every call to an EvDebug handle of its own; an empty handle makes
// every call do nothing (levels read 0). Thread-safe as far as EvDebug is.
class CEvDebugWrapper : public CLogWriterWrapperBase {
public:
    explicit CEvDebugWrapper(const boost::shared_ptr<EvDebug>& debug);
    ~CEvDebugWrapper() override;

    void LogMessage(int level, const char* function, unsigned int line, unsigned long long jobId, const char* context,
                    const char* fmt, ...) override __attribute__((format(printf, 7, 8)));
    // Job id 0 lets the handle put its instance's job id on the line.
    void LogMessageV(int level, const char* function, unsigned int line, unsigned long long jobId, const char* context,
                     const char* fmt, va_list args) override;
    void RefreshConfiguration() override;
    int GetDebugLevel() override;
    void SetDebugLevel(int level) override;
    // An attachment that keeps the handle alive and, when the handle is bound to an instance of
    // its own, redirects the calling thread's process-wide lines to that instance while it lives.
    // It must be released on the thread that obtained it.
    boost::shared_ptr<CLogWriterInterfaceThreadWrapper> GetThreadAttachment() override;

private:
    boost::shared_ptr<EvDebug> m_debug;
};

// The per-thread attachment handed out by CEvDebugWrapper: releases the redirection first, then
// the handle.
class CEvDebugThreadInstanceWrapper : public CLogWriterInterfaceThreadWrapper {
public:
    explicit CEvDebugThreadInstanceWrapper(const boost::shared_ptr<EvDebug>& debug);
    ~CEvDebugThreadInstanceWrapper() override;

    // Members are released in the reverse order of these declarations.
    boost::shared_ptr<EvDebug> m_debug;
    boost::shared_ptr<ThLvlEvDebugFileInstance> m_threadInstance;
};
