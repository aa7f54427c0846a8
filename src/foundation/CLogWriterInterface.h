#pragma once
#include <cstdarg>
#include <string>

#include <boost/shared_ptr.hpp>

// A per-thread attachment of a log writer; writers that keep per-thread state derive from it.
class CLogWriterInterfaceThreadWrapper {
public:
    virtual ~CLogWriterInterfaceThreadWrapper() = default;
};

// The writer through which the foundation code writes its diagnostic lines. Levels: -1 errors,
// 0 always, 1 to 4 more detail. Implementations must accept concurrent LogMessage calls.
class CLogWriterInterface {
public:
    virtual ~CLogWriterInterface() = default;
    virtual void Initialize() = 0;
    virtual void SetLogAppName(const std::string& name) = 0;
    virtual void SetLogFileName(const std::string& name) = 0;
    virtual void LogMessage(int level, const char* function, unsigned int line, unsigned long long jobId,
                            const char* context, const char* fmt, ...)
        __attribute__((format(printf, 7, 8))) = 0;
    virtual void LogMessageV(int level, const char* function, unsigned int line, unsigned long long jobId,
                             const char* context, const char* fmt, va_list args) = 0;
    virtual void RefreshConfiguration() = 0;
    // Cheap: callers ask before every line.
    virtual int GetDebugLevel() = 0;
    virtual void SetDebugLevel(int level) = 0;
    virtual unsigned int GetDebugMask() = 0;
    virtual void SetDebugMask(unsigned int mask) = 0;
    // An attachment for the calling thread; the interface's own answer is an empty pointer.
    virtual boost::shared_ptr<CLogWriterInterfaceThreadWrapper> GetThreadAttachment();
};

struct CLogWriterWrapperPrivate {
    unsigned int debugMask = 0xFFFF;
};

// Base of writers that forward to a real log: keeps the debug mask (0xFFFF until set) and
// ignores the naming calls.
class CLogWriterWrapperBase : public CLogWriterInterface {
public:
    CLogWriterWrapperBase();
    void Initialize() override {}
    void SetLogAppName(const std::string&) override {}
    void SetLogFileName(const std::string&) override {}
    unsigned int GetDebugMask() override;
    void SetDebugMask(unsigned int mask) override;

private:
    boost::shared_ptr<CLogWriterWrapperPrivate> m_private;
};

// Discards everything; level 0, mask 0xFFFF.
class CLogWriterNull : public CLogWriterInterface {
public:
    void Initialize() override {}
    void SetLogAppName(const std::string&) override {}
    void SetLogFileName(const std::string&) override {}
    void LogMessage(int, const char*, unsigned int, unsigned long long, const char*, const char*, ...) override {}
    void LogMessageV(int, const char*, unsigned int, unsigned long long, const char*, const char*, va_list) override {}
    void RefreshConfiguration() override {}
    int GetDebugLevel() override { return 0; }
    void SetDebugLevel(int) override {}
    unsigned int GetDebugMask() override { return 0xFFFF; }
    void SetDebugMask(unsigned int) override {}
};

// The process-wide writer; a CLogWriterNull from its first use on until the debug log installs
// its own. Made on first use and never destroyed, so that a writer installed by another file's
// load-time set-up is kept and static destructors can still log. Read it through FXGetLogWriter()
// and replace it through FXSetLogWriter(): both are atomic.
boost::shared_ptr<CLogWriterInterface>& g_ptrLogWriter();

// The current writer; never empty.
boost::shared_ptr<CLogWriterInterface> FXGetLogWriter();
// Installs a writer for the whole process; an empty pointer installs a null writer.
void FXSetLogWriter(boost::shared_ptr<CLogWriterInterface> writer);

// Writes one line through the process writer when its level admits it (errors always).
#define FX_LOG(level, ...)                                                                          \
    do {                                                                                            \
        boost::shared_ptr<CLogWriterInterface> fx_log_writer_ = FXGetLogWriter();                   \
        const int fx_log_level_ = (level);                                                          \
        if (fx_log_level_ < 0 || fx_log_writer_->GetDebugLevel() >= fx_log_level_)                  \
            fx_log_writer_->LogMessage(fx_log_level_, __PRETTY_FUNCTION__, __LINE__, 0, nullptr,    \
                                       __VA_ARGS__);                                                \
    } while (0)
