/*
 * Turns libgit2 result codes into RudoError and system sync failures into text the caller can
 * report.
 */
#include "core/history/GitSupport.h"

#include "core/Error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace GitSupport {

QString lastError() {
    const git_error* e = git_error_last();
    return e && e->message ? QString::fromUtf8(e->message).trimmed()
                           : QStringLiteral("unknown libgit2 error");
}

void check(int rc, const QString& what) {
    // Only negative codes are errors in libgit2; zero and positive results pass.
    if (rc < 0)
        throw RudoError(QStringLiteral("%1: %2").arg(what, lastError()));
}

QString syncPath(const QString& path, bool wholeFileSystem) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(strerror(errno));
    const int rc = wholeFileSystem ? syncfs(fd) : fsync(fd);
    // Saved before close(), which may overwrite errno and hide why the sync failed.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? QString() : QString::fromLocal8Bit(strerror(err));
}

} // namespace GitSupport
