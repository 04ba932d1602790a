// The read half of a configuration backup alone: every record of an inventory folder, its router's
// four pseudo-files fetched at once on the FTP engine (ConfigBackup::fetchAll, as `rudoctl backup run`
// does it), and nothing written. bench_backup.py runs it beside `rudoctl backup run` to tell the
// network's share of a backup from the history's.
//
//   bench_backup_fetch --dir DIR --folder NODE --port PORT --phrase PASS_PHRASE
//
// Prints one JSON line: routers, failed, bytes read, wall seconds. Peak RSS is measured outside.

#include "core/history/ConfigBackup.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString dir, folder, phrase;
    quint16 port = 21;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--dir")
            dir = args[i + 1];
        else if (args[i] == "--folder")
            folder = args[i + 1];
        else if (args[i] == "--port")
            port = quint16(args[i + 1].toUInt());
        else if (args[i] == "--phrase")
            phrase = args[i + 1];
    }
    if (dir.isEmpty() || folder.isEmpty()) {
        std::fputs("usage: bench_backup_fetch --dir DIR --folder NODE --port PORT --phrase PASS_PHRASE\n",
                   stderr);
        return 2;
    }
    const QString root = QDir(dir).filePath(QStringLiteral("DB"));
    QStringList records;
    QDirIterator it(QDir(root).filePath(folder), {QStringLiteral("*.ini")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        records << it.next();
    records.sort();

    QElapsedTimer wall;
    wall.start();
    QList<ConfigBackup::Target> targets =
        ConfigBackup::targetsFor(root, records, port, [&phrase] { return phrase.toUtf8(); });
    FtpTimeouts timeouts;
    timeouts.replyMs = 300000; // a single-threaded simulator with a thousand sessions answers late
    ConfigBackup::fetchAll(targets, timeouts, 0, [](int, int) { return true; });
    const double seconds = double(wall.nsecsElapsed()) / 1e9;

    int failed = 0;
    qint64 bytes = 0;
    for (const ConfigBackup::Target& t : targets) {
        if (!t.error.isEmpty())
            ++failed;
        for (const QByteArray& f : t.files)
            bytes += f.size();
    }
    const QJsonObject out{
        {"routers", int(targets.size())}, {"failed", failed}, {"bytes", bytes}, {"wall", seconds}};
    std::fputs((QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n').constData(), stdout);
    return failed == 0 ? 0 : 1;
}
