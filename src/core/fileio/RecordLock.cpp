#include "core/fileio/RecordLock.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

struct LocalRecordLock {
    std::timed_mutex mutex;
    std::atomic<quint64> turns{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// The turn counter's bytes in the lock file, in the machine's byte order (only this machine's
// programs read it). A file we cannot read it from counts as no turn taken.
quint64 ReadTurnCounter(int fd) {
    quint64 turns = 0;
    if (::pread(fd, &turns, sizeof turns, 0) != ssize_t(sizeof turns))
        return 0;
    return turns;
}

void CountTurn(int fd) {
    const quint64 turns = ReadTurnCounter(fd) + 1;
    // Best effort: a read-only lock file only loses the waiters' view of this turn.
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, &turns, sizeof turns, 0);
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The in-process mutexes, one per lock file (device and inode), alive while some thread uses them.
class LocalLocks {
  public:
    std::shared_ptr<LocalRecordLock> forFile(const struct stat& st) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        std::weak_ptr<LocalRecordLock>& slot = m_locks[{st.st_dev, st.st_ino}];
        std::shared_ptr<LocalRecordLock> lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<LocalRecordLock>();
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
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LocalRecordLock>> m_locks;
};

LocalLocks& localLocks() {
    // Never destroyed: a worker may still be writing while the program exits.
    static LocalLocks* locks = new LocalLocks;
    return *locks;
}

// How a waiter tells a lock that keeps changing hands from one that a single holder keeps: every
// holder counts its turn, in the lock file (8 bytes at its start, seen by every process) and in the
// in-process lock. A waiter's time limit runs from the last turn it saw, so a writer only fails when
// one holder has kept the lock for the whole limit, never because others kept getting it first
// (neither flock nor a mutex hands the lock over in the order of waiting).
class TurnWatch {
  public:
    TurnWatch(int fd, const LocalRecordLock& local) : m_fd(fd), m_local(local) { m_seen = current(); }

    // True when some holder has taken its turn since the last call.
    bool moved() {
        const std::pair<quint64, quint64> now = current();
        if (now == m_seen)
            return false;
        m_seen = now;
        return true;
    }

  private:
    std::pair<quint64, quint64> current() const {
        return {ReadTurnCounter(m_fd), m_local.turns.load(std::memory_order_relaxed)};
    }

    int m_fd;
    const LocalRecordLock& m_local;
    std::pair<quint64, quint64> m_seen;
};

// Waits for a turn with the lock, a short while at a time, pushing the deadline out whenever the
// watch sees the lock change hands.
template <typename TryFor>
bool waitForTurn(TryFor tryFor, TurnWatch& watch, std::chrono::milliseconds limit,
                 Clock::time_point& deadline) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        const Clock::time_point now = Clock::now();
        const auto slice = std::min<Clock::duration>(pause, std::max<Clock::duration>(deadline - now, {}));
        if (tryFor(slice))
            return true;
        if (watch.moved())
            deadline = Clock::now() + limit;
        else if (Clock::now() >= deadline)
            return false;
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

// One non-blocking flock; false with `error` set when the attempt failed for another reason than a
// holder (EWOULDBLOCK).
bool tryFlock(int fd, int& error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        error = errno;
        return false;
    }
}

} // namespace

QString RecordLock::acquire(const QString& lockPath, std::chrono::milliseconds timeout, mode_t createMode) {
    release();
    timeout = std::max(timeout, std::chrono::milliseconds(0));
    Clock::time_point deadline = Clock::now() + timeout;
    const QString shown = QDir::toNativeSeparators(lockPath);
    const QByteArray encoded = QFile::encodeName(lockPath);
    const QString timedOut =
        QStringLiteral("another writer kept the lock file %1 taken for %2 s; nothing was written")
            .arg(shown)
            .arg(double(timeout.count()) / 1000.0);

    for (;;) {
        // O_NONBLOCK keeps a FIFO in its place from blocking the open. Write access is for the turn
        // counter only; a lock file we may not write (another user's) still locks, without it.
        constexpr int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = ::open(encoded.constData(), O_RDWR | flags, createMode);
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = ::open(encoded.constData(), O_RDONLY | flags, createMode);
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

        std::shared_ptr<LocalRecordLock> local = localLocks().forFile(opened);
        TurnWatch watch(fd, *local);
        const bool localHeld =
            waitForTurn([&local](Clock::duration slice) { return local->mutex.try_lock_for(slice); }, watch,
                        timeout, deadline);
        if (!localHeld) {
            ::close(fd);
            return timedOut;
        }
        // Stops waiting on the lock or on a failure that waiting cannot mend (`error` set).
        int error = 0;
        const bool fileHeld = waitForTurn(
            [fd, &error](Clock::duration slice) {
                if (tryFlock(fd, error))
                    return true;
                if (error != EWOULDBLOCK)
                    return true;
                error = 0;
                // Jitter, so that waiting writers do not retry in step.
                const auto jitter = std::chrono::microseconds(QRandomGenerator::global()->bounded(1000));
                std::this_thread::sleep_for(slice + jitter);
                return false;
            },
            watch, timeout, deadline);
        if (!fileHeld || error != 0) {
            local->mutex.unlock();
            ::close(fd);
            if (error != 0)
                return QStringLiteral("cannot lock the lock file %1: %2").arg(shown, errnoText(error));
            return timedOut;
        }

        // A lock file removed or replaced while we waited is no longer the one the next writer will
        // lock: start again on whatever is there now.
        struct stat current {};
        if (::lstat(encoded.constData(), &current) == 0 && current.st_dev == opened.st_dev &&
            current.st_ino == opened.st_ino) {
            local->turns.fetch_add(1, std::memory_order_relaxed);
            CountTurn(fd);
            m_fd = fd;
            m_local = std::move(local);
            return {};
        }
        local->mutex.unlock();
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
    m_local->mutex.unlock();
    m_local.reset();
}
