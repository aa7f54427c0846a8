#pragma once
// Holds a named mutex of the instance for one call of a configuration accessor: built and locked
// within a time-out on construction, released and destroyed with the object. A mutex that
// cannot even be built counts as one that cannot be had, so that accessors, which never throw,
// report both the same way.
#include <memory>

#include "base/FXNamedMutex.h"
#include "foundation/CTimeInterval.h"
#include "foundation/KwException.h"

class KWPI_NamedLockHold {
public:
    KWPI_NamedLockHold(const char* name, unsigned long timeoutMs) : m_held(false)
    {
        try {
            m_mutex.reset(new FXNamedMutex(name));
            m_held = m_mutex->TryLock(CTimeInterval::FromMilliseconds(static_cast<int64_t>(timeoutMs)));
        } catch (const KwException&) {
            m_held = false;
        }
    }
    ~KWPI_NamedLockHold()
    {
        if (!m_held)
            return;
        try {
            m_mutex->Unlock();
        } catch (const KwException&) {
            // The mutex's destructor releases what this thread still holds.
        }
    }
    KWPI_NamedLockHold(const KWPI_NamedLockHold&) = delete;
    KWPI_NamedLockHold& operator=(const KWPI_NamedLockHold&) = delete;

    bool held() const { return m_held; }

private:
    bool m_held;
    std::unique_ptr<FXNamedMutex> m_mutex;
};
