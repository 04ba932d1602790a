#pragma once

#include "core/history/ConfigHistory.h"
#include "core/net/FtpTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The steps of a backup run over routers of the inventory: who to ask (from their records), reading
// the four pseudo-files of all of them at once on the process's FTP engine, and the commit of what
// came back. BackupRun (BackupRun.h) puts them together for the command line's `backup run` and the
// router list's "設定をバックアップ".
namespace ConfigBackup {

// One router of a run and what became of it.
struct Target {
    QString record;     // absolute record path
    QString shown;      // the record's path under the inventory, "/" between names (messages, tables)
    QString routerPath; // its folder in the history; empty when the name cannot be kept
    FtpEndpoint endpoint;
    QList<QByteArray> files; // in the order of ConfigHistory::fileNames() once read
    QString error;           // empty while all is well; set before the fetch, the router is skipped
};

// The history folder of a record: its folder relative to the inventory `root`, then its file name
// ("site/r1.ini").
// Throws RudoError for a name the history cannot keep.
QString routerPathOf(const QString& root, const QString& record);

// The targets of the records under `root`: address, login (default "root") and stored password
// from each record; a record that cannot be read or has no address becomes a target with an error.
// `passPhrase` is called once, and only when some record holds a stored password to decipher.
QList<Target> targetsFor(const QString& root, const QStringList& records, quint16 port,
                         const std::function<QByteArray()>& passPhrase);

// Reads the pseudo-files of every target without an error, all at once. Each router's chain:
// login, CWD /, RETR of each file (ASCII, at most `timeouts.memoryReadMaxBytes`, and within
// `fileTimeLimitMs` from its start when that is above 0), close; the first failure ends it with the
// failure's text in `error`.
// `targetDone` (may be empty) is called on the engine's thread as each target ends.
// The sessions run on FtpEngine::shared(), beside whatever else the process runs there; fetchAll
// returns once the last of its own has ended.
// `tick` is called on the calling thread about every 100 ms with the count of ended and of all
// fetched targets; when it returns false the run's sessions are aborted and fetchAll returns false: the
// targets read by then keep their files, the others fail with `notReadText()`, so that what was read
// can still be committed.
// `notice` (may be empty) is told once, on the calling thread, when the open-file limit makes routers
// of this run wait for their turn.
bool fetchAll(QList<Target>& targets, const FtpTimeouts& timeouts, qint64 fileTimeLimitMs,
              const std::function<bool(int done, int total)>& tick,
              const std::function<void(const Target&)>& targetDone = {},
              const std::function<void(const QString&)>& notice = {});

// The failure of a router that an interrupted run did not finish reading.
QString notReadText();

// Commits what the fetch brought: the routers read well, and the failed ones named in the message.
ConfigHistory::RunResult commit(ConfigHistory& history, const QList<Target>& targets,
                                const ConfigHistory::Author& author);

// The router as a summary and a commit message name it: its history folder, else its record's path
// under the inventory (never the operator's own folders above it, which a pushed message would carry).
QString shownName(const Target& t);

} // namespace ConfigBackup
