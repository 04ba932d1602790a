#include "store/RecordLock.h"

#include "store/RecordStore.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The in-process mutexes, one per lock file (device and inode), alive while some thread uses them.
class LocalLocks {
  public:
    std::shared_ptr<std::timed_mutex> forFile(const struct stat& st) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        std::weak_ptr<std::timed_mutex>& slot = m_locks[{st.st_dev, st.st_ino}];
        std::shared_ptr<std::timed_mutex> lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<std::timed_mutex>();
            slot = lock;
        }
        if (m_locks.size() > 64) {
            for (auto it = m_locks.begin(); it != m_locks.end();)
                it = it->second.expired() ? m_locks.erase(it) : std::next(it);
        }
        return lock;
    }

  private:
    std::mutex m_mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<std::timed_mutex>> m_locks;
};

LocalLocks& localLocks() {
    // Never destroyed: a worker may still be writing while the program exits.
    static LocalLocks* locks = new LocalLocks;
    return *locks;
}

// Tries flock until the deadline, sleeping a little longer after each miss (with some jitter, so that
// waiting writers do not retry in step).
bool flockUntil(int fd, Clock::time_point deadline, int& error) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error = errno;
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            error = EWOULDBLOCK;
            return false;
        }
        const auto jitter = std::chrono::microseconds(QRandomGenerator::global()->bounded(1000));
        std::this_thread::sleep_for(std::min<Clock::duration>(pause + jitter, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

} // namespace

QString RecordLock::acquire(const QString& folder, std::chrono::milliseconds timeout) {
    release();
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    const QString lockPath = QDir(folder).filePath(QLatin1String(kRecordLockFileName));
    const QString shown = QDir::toNativeSeparators(lockPath);
    const QByteArray encoded = QFile::encodeName(lockPath);
    const QString timedOut =
        QStringLiteral("another writer kept the lock file %1 taken for %2 s; nothing was written")
            .arg(shown)
            .arg(double(timeout.count()) / 1000.0);

    for (;;) {
        // Read access is enough for flock. O_NONBLOCK keeps a FIFO in its place from blocking the open.
        const int fd = ::open(encoded.constData(),
                              O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == ELOOP)
                return QStringLiteral("the lock file %1 is a symbolic link").arg(shown);
            if (error == EISDIR)
                return QStringLiteral("the lock file %1 is not a regular file").arg(shown);
            return QStringLiteral("cannot open the lock file %1: %2").arg(shown, errnoText(error));
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return QStringLiteral("the lock file %1 is not a regular file").arg(shown);
        }

        std::shared_ptr<std::timed_mutex> local = localLocks().forFile(opened);
        if (!local->try_lock_until(deadline)) {
            ::close(fd);
            return timedOut;
        }
        int error = 0;
        if (!flockUntil(fd, deadline, error)) {
            local->unlock();
            ::close(fd);
            if (error == EWOULDBLOCK)
                return timedOut;
            return QStringLiteral("cannot lock the lock file %1: %2").arg(shown, errnoText(error));
        }

        // A lock file removed or replaced while we waited is no longer the one the next writer will
        // lock: start again on whatever is there now.
        struct stat current {};
        if (::lstat(encoded.constData(), &current) == 0 && current.st_dev == opened.st_dev &&
            current.st_ino == opened.st_ino) {
            m_fd = fd;
            m_local = std::move(local);
            return {};
        }
        local->unlock();
        ::close(fd);
        if (Clock::now() >= deadline)
            return timedOut;
    }
}

void RecordLock::release() {
    if (m_fd < 0)
        return;
    // Closing the only descriptor of the open file releases the flock.
    ::close(m_fd);
    m_fd = -1;
    m_local->unlock();
    m_local.reset();
}
