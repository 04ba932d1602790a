/*
 * Serialises writes to one router with an flock on a file named after the normalised host and
 * port. acquire and tryAcquire first drop the lock this object has, then build the key and go
 * through attempt, which opens the file, locks it without blocking, checks that the path still
 * leads to the same inode, and only then writes the holder's JSON and stores the descriptor in
 * m_fd. acquire adds a polling loop with a deadline. The open descriptor is the lock itself; the
 * JSON only feeds the message shown to a waiter, so exclusion does not depend on it being
 * readable.
 */
#include "core/history/RouterWriteLock.h"

#include "core/Error.h"
#include "core/history/ConfigHistory.h"
#include "core/text/VisibleText.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Longer keys (host names can be long, and grow when encoded) are named by their hash instead.
constexpr qsizetype MaxFileNameChars = 200;
// What a holder writes about itself is a line of JSON; anything longer is not ours.
constexpr qsizetype MaxHolderBytes = 4096;

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The key as a file name: ASCII letters, digits and "-._~:[]" as they are, everything else
// percent-encoded, so that no host text can name a path outside the folder.
QString fileNameOf(const QString& key) {
    // A slash becomes %2F, so the name stays a single path component, while "[2001:db8::1]:21"
    // passes unchanged.
    QString name = QString::fromLatin1(QUrl::toPercentEncoding(key, ":[]"));
    // The length is tested after encoding, but the hash is taken from the key itself. "sha256-"
    // plus 64 hex digits gives 71 characters, whatever the length of the key.
    if (name.size() > MaxFileNameChars)
        name =
            QStringLiteral("sha256-") +
            QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
    return name;
}

RouterWriteLock::Holder readHolder(int fd) {
    QByteArray bytes(MaxHolderBytes, '\0');
    // No lock is held for this read, so it can fall between the holder's flock and its pwrite. The
    // file is then empty, n is 0, and the default Holder is returned, which text() shows as
    // "another program".
    const ssize_t n = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
    RouterWriteLock::Holder h;
    if (n <= 0)
        return h;
    bytes.truncate(n);
    // Text that does not parse gives an empty object, so the strings come out empty, pid 0 and
    // since invalid instead of an error.
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    h.program = o.value(QLatin1String("program")).toString();
    h.user = o.value(QLatin1String("user")).toString();
    h.pid = qint64(o.value(QLatin1String("pid")).toDouble());
    h.operation = o.value(QLatin1String("operation")).toString();
    h.since = QDateTime::fromString(o.value(QLatin1String("since")).toString(), Qt::ISODate);
    return h;
}

void writeHolder(int fd, const QString& program, const QString& operation) {
    // The fixed offset makes the ISO string carry it, for example "+01:00", so a reader in another
    // time zone still gets the right moment.
    const QDateTime now = QDateTime::currentDateTime();
    const QJsonObject o{{"program", program},
                        {"user", ConfigHistory::userName()},
                        {"pid", qint64(::getpid())},
                        {"operation", operation},
                        {"since", now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate)}};
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    // Best effort: the lock is held all the same; a waiter then names no holder.
    if (::ftruncate(fd, 0) == 0) {
        // The file is emptied first because a short line written over a longer one would leave the
        // old tail behind, and the JSON would no longer parse.
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0);
    }
}

} // namespace

QString RouterWriteLock::Holder::text() const {
    if (program.isEmpty() && operation.isEmpty())
        return QStringLiteral("another program");
    QStringList who;
    if (!user.isEmpty())
        who << QStringLiteral("user %1").arg(VisibleText::escaped(user));
    if (pid > 0)
        who << QStringLiteral("process %1").arg(pid);
    // Both places are filled in one pass, so a "%2" inside the operation stays text.
    QString s =
        QStringLiteral("%1 by %2").arg(VisibleText::escaped(operation), VisibleText::escaped(program));
    if (!who.isEmpty())
        s += QStringLiteral(" (%1)").arg(who.join(QStringLiteral(", ")));
    if (since.isValid())
        s += QStringLiteral(" since %1")
                 .arg(since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return s;
}

QString RouterWriteLock::folderOf(const ConfigHistory& history) {
    return QFileInfo(history.lockPath()).dir().filePath(QStringLiteral("rudodovu-routers"));
}

QString RouterWriteLock::keyOf(const QString& host, quint16 port) {
    QString h = host.trimmed().toLower();
    if (h.size() > 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    // Repeated final dots go too, but a lone "." is kept so that the host part does not become
    // empty.
    while (h.size() > 1 && h.endsWith(QLatin1Char('.')))
        h.chop(1);
    QHostAddress address;
    // Reprinting a parsed address gives its spellings one key: "2001:db8:0:0::1" and "2001:db8::1"
    // both become "[2001:db8::1]". A host name fails to parse and keeps its lowered text.
    if (address.setAddress(h)) {
        bool v4 = false;
        const quint32 ipv4 = address.toIPv4Address(&v4);
        if (v4)
            address = QHostAddress(ipv4);
        h = address.protocol() == QAbstractSocket::IPv6Protocol
                ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                : address.toString();
    }
    return h + QLatin1Char(':') + QString::number(port);
}

QString RouterWriteLock::busyMessage(const QString& host, quint16 port, const Holder& holder) {
    return QStringLiteral("The router %1 (port %2) is busy with another write: %3. Nothing was written; "
                          "try again when that write has ended")
        .arg(VisibleText::escaped(host))
        .arg(port)
        .arg(holder.text());
}

// m_fd changes only on success; before returning false or throwing, the descriptor opened here is
// closed.
bool RouterWriteLock::attempt(const QString& folder, const QString& key, const QString& program,
                              const QString& operation, Holder& busy) {
    const QByteArray dir = QFile::encodeName(folder);
    // EEXIST is the usual case, and also covers two programs making the folder at once. Only the
    // last level is made, so the parent must exist.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        throw RudoError(
            QStringLiteral("Cannot make the folder of the router locks %1: %2; nothing was written")
                .arg(QDir::toNativeSeparators(folder), errnoText(errno)));
    const QString path = QDir(folder).filePath(fileNameOf(key));
    const QString shown = QDir::toNativeSeparators(path);
    // O_NONBLOCK keeps a FIFO put in its place from blocking the open.
    int fd = -1;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, which the error below names. O_CLOEXEC
    // matters for the lock: a program started by exec would otherwise inherit the descriptor and
    // keep the flock after the holder closed its own.
    do
        fd = ::open(QFile::encodeName(path).constData(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw RudoError(
            QStringLiteral("Cannot open the router's lock file %1: %2; nothing was written")
                .arg(shown, errno == ELOOP ? QStringLiteral("it is a symbolic link") : errnoText(errno)));
    struct stat st {};
    // The opened descriptor is checked, not the path, so the answer is about the very file that
    // gets locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw RudoError(QStringLiteral("The router's lock file %1 is not a regular file; nothing was written")
                            .arg(shown));
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        // Saved at once, because the calls below can overwrite errno before the message is made.
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK) {
            busy = readHolder(fd);
            ::close(fd);
            return false;
        }
        ::close(fd);
        throw RudoError(QStringLiteral("Cannot lock the router's lock file %1: %2; nothing was written")
                            .arg(shown, errnoText(error)));
    }
    // A lock file removed while we waited (by hand) is not the one the next writer opens: try again on
    // whatever is there now.
    struct stat now {};
    // Say we open inode 10, the file is deleted, and another writer creates and locks inode 11.
    // Our flock on 10 succeeds as well, and without this comparison both would write to the
    // router.
    if (::lstat(QFile::encodeName(path).constData(), &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
        ::close(fd);
        // Starts over from the mkdir, as the whole folder may have been removed along with the
        // file.
        return attempt(folder, key, program, operation, busy);
    }
    writeHolder(fd, program, operation);
    m_fd = fd;
    return true;
}

void RouterWriteLock::acquire(const QString& folder, const QString& host, quint16 port,
                              const QString& program, const QString& operation,
                              std::chrono::milliseconds wait) {
    // Needed even for the same router: the file is opened anew, and an flock on a new open
    // conflicts with this object's old one, so acquire would wait for itself. The old lock is gone
    // even if the new one is then refused.
    release();
    const QString key = keyOf(host, port);
    // A negative wait counts as 0, which means one attempt and then the busy error.
    const Clock::time_point deadline = Clock::now() + std::max(wait, std::chrono::milliseconds(0));
    std::chrono::milliseconds pause{5};
    Holder busy;
    while (!attempt(folder, key, program, operation, busy)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            throw RudoError(busyMessage(host, port, busy));
        // The sleep is cut to the time left, so one more attempt follows at the deadline before
        // giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        // The pauses run 5, 10, 20, 40, 80 and then 100 ms, so a short write is noticed quickly
        // and a long one is polled gently.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

bool RouterWriteLock::tryAcquire(const QString& folder, const QString& host, quint16 port,
                                 const QString& program, const QString& operation, Holder* busy) {
    release();
    Holder holder;
    if (attempt(folder, keyOf(host, port), program, operation, holder))
        return true;
    // Filled only when the router is busy; on success the caller's Holder is left as it was.
    if (busy)
        *busy = holder;
    return false;
}

// Emptying has to come before the close, since afterwards the next holder may already have written
// its own line. m_fd goes back to -1, so a further call, such as the destructor's, does nothing.
void RouterWriteLock::release() {
    if (m_fd < 0)
        return;
    // The file says nothing of a holder that is gone; closing the only descriptor frees the flock.
    [[maybe_unused]] const int truncated = ::ftruncate(m_fd, 0);
    ::close(m_fd);
    m_fd = -1;
}
