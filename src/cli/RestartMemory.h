#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// When rudoctl last asked which router to restart. Every rudoctl run is a process of its own, so
// the times are kept in a small file in the user's cache folder (XDG_CACHE_HOME/rudoctl/restarts):
// a "Connection refused" shortly after a reboot can then be explained as the restart it most likely
// is. It is only a hint: a file that cannot be read or written is ignored.
namespace RestartMemory {

void remember(const QString& host, quint16 port);
// The time of the last restart request to host:port, if it was within `withinSeconds`.
std::optional<QDateTime> recentRestart(const QString& host, quint16 port, qint64 withinSeconds);

} // namespace RestartMemory
