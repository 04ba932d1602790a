#include "settings/SettingsFile.h"

#include "Error.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLockWaitMs = 10000;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString reason(int err) {
    return qt_error_string(err);
}

RudoError notRegular(const QString& path) {
    return RudoError(
        QStringLiteral("The settings file %1 is not a regular file (it is a device, folder, pipe or "
                       "socket); point --config or RUDODOVU_CONFIG at an ordinary file.")
            .arg(path));
}

QString octal(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// Where a write goes: the path itself, or the regular file a symbolic link leads to.
struct Target {
    QString path;
    bool exists = false;
};

Target resolveForWrite(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return {path, false};
        throw RudoError(QStringLiteral("Cannot examine the settings file %1: %2").arg(path, reason(errno)));
    }
    if (S_ISREG(st.st_mode))
        return {path, true};
    if (!S_ISLNK(st.st_mode))
        throw notRegular(path);
    char resolved[PATH_MAX];
    if (!::realpath(native(path).constData(), resolved))
        throw RudoError(QStringLiteral("The settings file %1 is a symbolic link that leads to no file (%2); "
                                       "nothing was written.")
                            .arg(path, reason(errno)));
    const QString target = QFile::decodeName(resolved);
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        throw notRegular(path);
    return {target, true};
}

class FileLock {
  public:
    explicit FileLock(const QString& settingsPath)
        : m_fd(::open(native(lockPathOf(settingsPath)).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
        const QString lockPath = lockPathOf(settingsPath);
        if (m_fd.get() < 0)
            throw RudoError(QStringLiteral("Cannot open the lock file %1 of the settings: %2")
                                .arg(lockPath, reason(errno)));
        struct stat st {};
        if (::fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw RudoError(
                QStringLiteral("The lock file %1 of the settings is not a regular file").arg(lockPath));
        const QDeadlineTimer deadline(kLockWaitMs);
        while (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                throw RudoError(
                    QStringLiteral("Cannot lock the settings file %1: %2").arg(settingsPath, reason(errno)));
            if (deadline.hasExpired())
                throw RudoError(
                    QStringLiteral("The settings file %1 is being changed by another program (lock held "
                                   "for more than %2 s); nothing was written.")
                        .arg(settingsPath)
                        .arg(kLockWaitMs / 1000));
            QThread::msleep(10);
        }
    }
    // Closing the descriptor releases the lock.

  private:
    static QString lockPathOf(const QString& settingsPath) {
        const QFileInfo fi(settingsPath);
        return fi.absolutePath() + QStringLiteral("/.") + fi.fileName() + QStringLiteral(".lock");
    }
    Fd m_fd;
};

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw RudoError(QStringLiteral("Cannot write the settings file %1: %2").arg(path, reason(errno)));
        done += n;
    }
}

void replaceAtomically(const QString& target, const QByteArray& bytes, mode_t mode, const struct stat* old) {
    const QFileInfo fi(target);
    const QString dir = fi.absolutePath();
    QByteArray temp = native(dir + QStringLiteral("/.") + fi.fileName() + QStringLiteral(".XXXXXX"));
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        throw RudoError(
            QStringLiteral("Cannot write the settings file %1: cannot create a temporary file in %2: %3")
                .arg(target, dir, reason(errno)));
    try {
        // Owner and group first: changing them may clear mode bits.
        if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
            (void)::fchown(fd.get(), old->st_uid, old->st_gid); // best effort: only root may give files away
        if (::fchmod(fd.get(), mode) != 0)
            throw RudoError(
                QStringLiteral("Cannot set the mode of the settings file %1: %2").arg(target, reason(errno)));
        writeAll(fd.get(), bytes, target);
        if (::fsync(fd.get()) != 0)
            throw RudoError(
                QStringLiteral("Cannot write the settings file %1: %2").arg(target, reason(errno)));
        if (::close(fd.release()) != 0)
            throw RudoError(
                QStringLiteral("Cannot write the settings file %1: %2").arg(target, reason(errno)));
        if (::rename(temp.constData(), native(target).constData()) != 0)
            throw RudoError(
                QStringLiteral("Cannot replace the settings file %1: %2").arg(target, reason(errno)));
    } catch (...) {
        ::unlink(temp.constData());
        throw;
    }
    // Make the rename itself durable; a failure here loses nothing that was acknowledged before.
    Fd dirFd(::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0)
        (void)::fsync(dirFd.get());
}

} // namespace

namespace SettingsFile {

std::optional<QByteArray> read(const QString& path) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw RudoError(QStringLiteral("Cannot read the settings file %1: %2").arg(path, reason(errno)));
    }
    if (!S_ISREG(st.st_mode))
        throw notRegular(path);
    // Non-blocking, so that a pipe swapped in after the check cannot hang the open; checked again below.
    Fd fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        throw RudoError(QStringLiteral("Cannot read the settings file %1: %2").arg(path, reason(errno)));
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw notRegular(path);
    QByteArray bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw RudoError(QStringLiteral("Cannot read the settings file %1: %2").arg(path, reason(errno)));
        if (n == 0)
            break;
        bytes.append(buf, n);
        if (bytes.size() > kMaxBytes)
            throw RudoError(
                QStringLiteral("The settings file %1 is larger than %2 bytes; it is not a settings file.")
                    .arg(path)
                    .arg(kMaxBytes));
    }
    return bytes;
}

bool update(const QString& path, const Change& change, const Notice& notice) {
    const Target target = resolveForWrite(path);
    if (!target.exists) {
        const QString dir = QFileInfo(target.path).absolutePath();
        if (!QDir().mkpath(dir))
            throw RudoError(QStringLiteral("Cannot create the folder %1 of the settings file").arg(dir));
    }
    const FileLock lock(target.path);

    // Looked at again under the lock: another writer may have created the file meanwhile.
    struct stat st {};
    bool exists = false;
    if (::lstat(native(target.path).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw notRegular(path);
        exists = true;
        if (::access(native(target.path).constData(), W_OK) != 0)
            throw RudoError(QStringLiteral("The settings file %1 is not writable (%2); nothing was changed.")
                                .arg(path, reason(errno)));
    } else if (errno != ENOENT) {
        throw RudoError(QStringLiteral("Cannot examine the settings file %1: %2").arg(path, reason(errno)));
    }
    const std::optional<QByteArray> current = exists ? read(target.path) : std::nullopt;
    const std::optional<Content> next = change(current);
    if (!next)
        return false;

    const mode_t oldMode = exists ? (st.st_mode & 07777) : 0;
    const mode_t mode = !exists || next->secret ? 0600 : oldMode;
    replaceAtomically(target.path, next->bytes, mode, exists ? &st : nullptr);
    if (exists && next->secret && (oldMode & 077) && notice)
        notice(QStringLiteral(
                   "The settings file %1 holds the cipher's pass phrase but could be read or written by "
                   "others (mode %2); its mode is now 0600.")
                   .arg(target.path, octal(oldMode)));
    return true;
}

} // namespace SettingsFile
