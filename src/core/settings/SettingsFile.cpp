/*
 * Reads the settings file whole, and changes it as one read-modify-write under a lock. update()
 * finds the real file behind a link, takes the lock beside it, reads the current bytes, passes
 * them to the caller's callback and has AtomicFile write what comes back. read() takes no lock of
 * its own; update() calls it while holding one. Failures leave as RudoError, while a missing file
 * is an ordinary result.
 */
#include "core/settings/SettingsFile.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/fileio/RecordLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a writer waits while another one holds the lock.
constexpr std::chrono::milliseconds kLockWait{10000};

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

// The mask drops the file type bits that st_mode also carries: 0100644 is shown as "0644".
QString octal(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// Owns one descriptor and closes it on every way out, a throw included; -1 stands for none.
// Copying is deleted because two owners would close the same number twice.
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

  private:
    int m_fd;
};

// Where a write goes: the path itself, or the regular file a symbolic link leads to.
struct Target {
    QString path;
    bool exists = false;
};

// Resolving a link here gives the lock and the write the real file's path, so writers that come
// through different links meet at the same lock. A missing path is a valid target, but a link that
// leads nowhere is refused.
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
    // Until now st described the link itself; this fills it for the file behind it.
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        throw notRegular(path);
    return {target, true};
}

// The hidden lock file beside the settings file; it holds nothing secret, but nobody else needs it.
QString lockPathOf(const QString& settingsPath) {
    // For "/home/u/x.ini" this gives "/home/u/.x.ini.lock".
    const QFileInfo fi(settingsPath);
    return fi.absolutePath() + QStringLiteral("/.") + fi.fileName() + QStringLiteral(".lock");
}

} // namespace

namespace SettingsFile {

std::optional<QByteArray> read(const QString& path) {
    struct stat st {};
    // stat follows links, so a link that leads nowhere also gives ENOENT and reads as an absent
    // file, although update() refuses to write through it. An empty file is different from an
    // absent one: it returns empty bytes.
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
    // fstat describes the file that was really opened, which need not be the one stat saw under
    // that name.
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
        // Counted while reading, not taken from st_size, since the file may grow meanwhile.
        // Exactly kMaxBytes is still accepted, and memory use passes the limit by at most one
        // buffer.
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
        // The folder has to exist before the lock is taken, because the lock file lies in it.
        const QString dir = QFileInfo(target.path).absolutePath();
        if (!QDir().mkpath(dir))
            throw RudoError(QStringLiteral("Cannot create the folder %1 of the settings file").arg(dir));
    }
    // Held to the end of the function, so that the read, the callback and the write are one step
    // for other writers. Without it two programs could both find no pass phrase and each store its
    // own.
    RecordLock lock;
    const QString lockFailure = lock.acquire(lockPathOf(target.path), kLockWait, 0600);
    if (!lockFailure.isEmpty())
        throw RudoError(QStringLiteral("Cannot change the settings file %1: %2").arg(path, lockFailure));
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
    // The callback must build on the bytes given here, not on an earlier read, or it would undo
    // another writer's change. If it throws or returns nothing, the file stays untouched; false
    // tells the caller that nothing was written.
    const std::optional<Content> next = change(current);
    if (!next)
        return false;

    const mode_t oldMode = exists ? (st.st_mode & 07777) : 0;
    // A new file, or one holding the pass phrase, is the owner's alone; any other keeps its mode.
    const std::optional<mode_t> mode = !exists || next->secret ? std::optional<mode_t>(0600) : std::nullopt;
    if (const QString failure = AtomicFile::replace(target.path, next->bytes, mode); !failure.isEmpty())
        throw RudoError(QStringLiteral("Cannot write the settings file %1: %2").arg(path, failure));
    // Told only after the write succeeded, since the message states the new mode as a fact. An old
    // mode of 0644 leaves 044 under the mask and is reported; 0600 leaves 0 and is not.
    if (exists && next->secret && (oldMode & 077) && notice)
        notice(QStringLiteral(
                   "The settings file %1 holds the cipher's pass phrase but could be read or written by "
                   "others (mode %2); its mode is now 0600.")
                   .arg(target.path, octal(oldMode)));
    return true;
}

} // namespace SettingsFile
