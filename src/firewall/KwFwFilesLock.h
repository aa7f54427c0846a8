#pragma once
// The process-shared lock on the firewall files: "FwLock.txt" in the firewall temporary
// directory, held exclusively while a process reads or rewrites the firewall configuration
// files, so that no process reads a file half written.
#include "base/KwFileLock.h"

// Takes the lock, waiting as long as another holder keeps it, and returns the lock object, which
// the caller owns. Throws KwFwError (-1, "Failed to retrieve Orvanta Config directory.") without
// a firewall temporary directory; failures of the file lock pass through as KwException.
KwFileLock* kwfw_lock_fw_files();

// Releases and frees a lock object of kwfw_lock_fw_files; null does nothing.
void kwfw_unlock_fw_files(KwFileLock* lock);

// The scoped form: takes the lock on construction, releases it on reset() or destruction.
class KwFwFilesLock {
public:
    KwFwFilesLock() : m_lock(kwfw_lock_fw_files()) {}
    ~KwFwFilesLock() { reset(); }
    KwFwFilesLock(const KwFwFilesLock&) = delete;
    KwFwFilesLock& operator=(const KwFwFilesLock&) = delete;

    // Releases the lock early; later calls do nothing.
    void reset()
    {
        kwfw_unlock_fw_files(m_lock);
        m_lock = nullptr;
    }

private:
    KwFileLock* m_lock;
};
