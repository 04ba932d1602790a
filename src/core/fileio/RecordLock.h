#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <sys/types.h>

struct LocalRecordLock;

// The write lock of a file or a folder of files: an exclusive flock(2) on a lock file of its own (the
// record store's is ".rudodovu.lock" in each folder, the settings file's ".NAME.lock" beside it), which
// is created on first use and never removed, so that every writer of every process locks the same
// file.
//
// Waiting is limited by how long one holder keeps the lock, not by how long a writer waits in all:
// each holder counts its turn in the lock file's first 8 bytes, and a waiter that sees the count move
// starts its time limit again. The lock file holds nothing else.
//
// The lock file is opened anew for every lock, so threads of one process exclude each other as well
// as processes do (flock belongs to the open file, not to the process). Where the kernel emulates
// flock with POSIX record locks (NFS), those belong to the process and would let its threads in
// together; a mutex per lock file inside the process covers that case.
//
// Refused: a lock file that is a symbolic link or not a regular file. Creating it never creates its
// folder.
class RecordLock {
  public:
    RecordLock() = default;
    ~RecordLock() { release(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    // Waits for the lock on the file `lockPath` until it is held, or until one holder has kept it for
    // `timeout` without a turn changing hands. A lock file that is missing is made with `createMode`
    // (less the umask). Returns an empty text when the lock is held, else the reason (which names the
    // lock file).
    QString acquire(const QString& lockPath, std::chrono::milliseconds timeout, mode_t createMode = 0644);
    void release();
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
    std::shared_ptr<LocalRecordLock> m_local;
};
