#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>

// The write lock of one inventory folder: an exclusive flock(2) on the folder's hidden lock file
// (kRecordLockFileName in RecordStore.h), which is created on first use and never removed, so that
// every writer of every process locks the same file. The file holds nothing; only its lock counts.
//
// The lock file is opened anew for every lock, so threads of one process exclude each other as well
// as processes do (flock belongs to the open file, not to the process). Where the kernel emulates
// flock with POSIX record locks (NFS), those belong to the process and would let its threads in
// together; a mutex per lock file inside the process covers that case.
//
// Refused: a lock file that is a symbolic link or not a regular file. Creating it never creates the
// folder.
class RecordLock {
  public:
    RecordLock() = default;
    ~RecordLock() { release(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    // Waits at most `timeout` for the lock of `folder`. Returns an empty text when the lock is held,
    // else the reason (which names the lock file).
    QString acquire(const QString& folder, std::chrono::milliseconds timeout);
    void release();
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
    std::shared_ptr<std::timed_mutex> m_local;
};
