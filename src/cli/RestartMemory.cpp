/*
 * Records restart requests in a small text file that later runs read back. remember() loads the
 * entries, drops the outdated ones and the router's previous one, appends the new one and replaces
 * the file; recentRestart() searches the same entries. Failures to read or write are passed over
 * silently.
 */
#include "cli/RestartMemory.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr qint64 MaxFileBytes = 64 * 1024;
constexpr qint64 KeepSeconds = 24 * 3600;

QString memoryPath() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/restarts");
}

// One line per router: "HOST PORT MILLISECONDS-SINCE-EPOCH". Anything else is skipped.
struct Entry {
    QString host;
    quint16 port = 0;
    qint64 at = 0;
};

QList<Entry> load(const QString& path) {
    QList<Entry> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.read(MaxFileBytes).split('\n');
    for (const QByteArray& line : lines) {
        // Fields are split at single blanks, which is why remember() refuses a host with a blank
        // or line break: its line would not load again.
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() != 3)
            continue;
        bool portOk = false, atOk = false;
        const uint port = fields[1].toUInt(&portOk);
        const qint64 at = fields[2].toLongLong(&atOk);
        if (portOk && atOk && port <= 65535)
            out.append(Entry{QString::fromUtf8(fields[0]), static_cast<quint16>(port), at});
    }
    return out;
}

} // namespace

namespace RestartMemory {

void remember(const QString& host, quint16 port) {
    const QString path = memoryPath();
    if (path.isEmpty() || host.contains(QLatin1Char(' ')) || host.contains(QLatin1Char('\n')))
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QByteArray text;
    for (const Entry& e : load(path))
        if (!(e.host == host && e.port == port) && now - e.at < KeepSeconds * 1000)
            text += QStringLiteral("%1 %2 %3\n").arg(e.host).arg(e.port).arg(e.at).toUtf8();
    text += QStringLiteral("%1 %2 %3\n").arg(host).arg(port).arg(now).toUtf8();
    // Keeps the last 32 KiB, where the newest entry stands, and then drops everything up to the
    // first LF, since the cut may fall inside a line.
    if (text.size() > MaxFileBytes)
        text = text.right(MaxFileBytes / 2).mid(text.right(MaxFileBytes / 2).indexOf('\n') + 1);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the old file only on commit(), so another run reads either the old or the
    // new content, never half of it.
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(text);
        f.commit();
    }
}

std::optional<QDateTime> recentRestart(const QString& host, quint16 port, qint64 withinSeconds) {
    const QString path = memoryPath();
    if (path.isEmpty())
        return std::nullopt;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::optional<QDateTime> found;
    // A time ahead of the clock, as after the clock was set back, does not count. With
    // `withinSeconds` 300 an age of 300000 ms still matches, 300001 does not.
    for (const Entry& e : load(path))
        if (e.host == host && e.port == port && e.at <= now && now - e.at <= withinSeconds * 1000)
            found = QDateTime::fromMSecsSinceEpoch(e.at);
    return found;
}

} // namespace RestartMemory
