#include "core/fileio/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

QString lastError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray randomHiddenName(const QByteArray& folder) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = folder + '/' + AtomicFile::kTempPrefix;
    for (int i = 0; i < AtomicFile::kTempRandomLength; ++i)
        name += alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
    return name;
}

// Closes the descriptor and removes a named temporary file unless told the work is done.
struct TempGuard {
    int fd = -1;
    QByteArray name;
    ~TempGuard() {
        if (fd >= 0)
            ::close(fd);
        if (!name.isEmpty())
            ::unlink(name.constData());
    }
};

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Gives the unnamed file a hidden name in the folder; false with errno set on failure.
bool linkUnnamed(int fd, const QByteArray& folder, QByteArray& name) {
    const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = randomHiddenName(folder);
        if (::linkat(AT_FDCWD, procPath.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        // Without /proc, AT_EMPTY_PATH does the same (it needs CAP_DAC_READ_SEARCH).
        if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0)
            return true;
        break;
    }
    name.clear();
    return false;
}

} // namespace

namespace AtomicFile {

bool isTempName(QStringView fileName) {
    const QLatin1String prefix(kTempPrefix);
    if (fileName.size() != prefix.size() + kTempRandomLength || !fileName.startsWith(prefix))
        return false;
    for (const QChar c : fileName.mid(prefix.size()))
        if (c.unicode() >= 0x80 || !c.isLetterOrNumber())
            return false;
    return true;
}

QString replace(const QString& pathIn, const QByteArray& bytes, std::optional<mode_t> mode) {
    // A link to a file is written through, as an editor would, instead of being replaced by a file.
    const QFileInfo info(pathIn);
    const QString path = info.isSymLink() && info.exists() ? info.canonicalFilePath() : pathIn;
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());

    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return QStringLiteral("it is a folder");
    // The rename would go through a read-only file; refuse as writing it in place would.
    if (exists && ::access(target.constData(), W_OK) != 0)
        return lastError();

    TempGuard temp;
    bool named = false;
    temp.fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (temp.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // The file system has no unnamed files: fall back to a hidden named one.
        for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
            const QByteArray name = randomHiddenName(folder);
            temp.fd = ::open(name.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (temp.fd >= 0)
                temp.name = name;
            else if (errno != EEXIST)
                break;
        }
        named = true;
    }
    if (temp.fd < 0)
        return lastError();
    // Owner first (possible only for root; otherwise we own it anyway): changing it may clear mode bits.
    if (exists && ::fchown(temp.fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
        return lastError();
    if ((mode || exists) && ::fchmod(temp.fd, mode ? *mode : existing.st_mode & 07777) != 0)
        return lastError();
    if (!writeAll(temp.fd, bytes) || ::fdatasync(temp.fd) != 0)
        return lastError();
    if (!named && !linkUnnamed(temp.fd, folder, temp.name))
        return lastError();
    if (::rename(temp.name.constData(), target.constData()) != 0)
        return lastError();
    temp.name.clear(); // it is the target now

    // Make the rename itself durable.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

} // namespace AtomicFile

namespace AtomicFile {

Pending::~Pending() {
    reset();
}

Pending::Pending(Pending&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_exists(other.m_exists), m_unsupported(other.m_unsupported),
      m_target(std::move(other.m_target)), m_folder(std::move(other.m_folder)),
      m_tempName(std::move(other.m_tempName)) {}

Pending& Pending::operator=(Pending&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        m_exists = other.m_exists;
        m_unsupported = other.m_unsupported;
        m_target = std::move(other.m_target);
        m_folder = std::move(other.m_folder);
        m_tempName = std::move(other.m_tempName);
    }
    return *this;
}

void Pending::reset() {
    m_unsupported = false;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_tempName.isEmpty())
        ::unlink(m_tempName.constData());
    m_tempName.clear();
}

QString prepare(const QString& pathIn, const QByteArray& bytes, Pending& out) {
    out.reset();
    // A link is written through to the file it names (when that exists); one lstat tells the common
    // case of a plain file or none.
    struct stat existing {};
    QString path = pathIn;
    out.m_target = QFile::encodeName(pathIn);
    out.m_exists = ::lstat(out.m_target.constData(), &existing) == 0;
    if (out.m_exists && S_ISLNK(existing.st_mode)) {
        const QFileInfo info(pathIn);
        if (info.exists()) {
            path = info.canonicalFilePath();
            out.m_target = QFile::encodeName(path);
            out.m_exists = ::lstat(out.m_target.constData(), &existing) == 0;
        }
    }
    out.m_folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (out.m_exists && S_ISDIR(existing.st_mode))
        return QStringLiteral("it is a folder");
    if (out.m_exists && S_ISREG(existing.st_mode) && ::access(out.m_target.constData(), W_OK) != 0)
        return lastError();

    out.m_fd = ::open(out.m_folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (out.m_fd < 0) {
        out.m_unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return lastError();
    }
    if (out.m_exists && S_ISREG(existing.st_mode)) {
        if (::fchown(out.m_fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
            return lastError();
        if (::fchmod(out.m_fd, existing.st_mode & 07777) != 0)
            return lastError();
    }
    if (!writeAll(out.m_fd, bytes))
        return lastError();
    return {};
}

QString prepareNew(const QString& pathIn, const QByteArray& bytes, Pending& out) {
    out.reset();
    out.m_target = QFile::encodeName(pathIn);
    out.m_exists = false;
    out.m_folder = QFile::encodeName(QFileInfo(pathIn).absolutePath());
    out.m_fd = ::open(out.m_folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (out.m_fd < 0) {
        out.m_unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return lastError();
    }
    if (!writeAll(out.m_fd, bytes))
        return lastError();
    return {};
}

QString publish(Pending& pending) {
    if (pending.m_fd < 0)
        return QStringLiteral("nothing was prepared");
    QString failure;
    if (!pending.m_exists) {
        // A new record takes the file's name in one step; if the name appeared meanwhile (it cannot
        // under the folder's lock, but a foreign program may), fall back to the rename.
        const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(pending.m_fd);
        if (::linkat(AT_FDCWD, procPath.constData(), AT_FDCWD, pending.m_target.constData(),
                     AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT &&
             ::linkat(pending.m_fd, "", AT_FDCWD, pending.m_target.constData(), AT_EMPTY_PATH) == 0)) {
            pending.reset();
            return {};
        }
        if (errno != EEXIST)
            failure = lastError();
    }
    if (failure.isEmpty()) {
        if (!linkUnnamed(pending.m_fd, pending.m_folder, pending.m_tempName))
            failure = lastError();
        else if (::rename(pending.m_tempName.constData(), pending.m_target.constData()) != 0)
            failure = lastError();
        else
            pending.m_tempName.clear(); // it is the target now
    }
    pending.reset();
    return failure;
}

} // namespace AtomicFile
