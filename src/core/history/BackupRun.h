#pragma once

#include "core/Reporter.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/net/FtpTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

class Settings;

// A whole backup run, as `rudoctl backup run` and the router list's "設定をバックアップ" make it:
// the targets from their records, every router read at once, one commit of what came back, and, when
// a remote is set and the run was let finish, the history merged with the remote's and pushed there.
// The local commit stands whatever the push does: a failed push is told, never a failed backup.
//
// Blocks for as long as the routers and the remote take: run it on a worker thread, never a window's.
namespace BackupRun {

struct Options {
    QString root;        // the inventory folder the records' history paths are taken under
    QStringList records; // absolute record paths, in the order rows and tables show them
    quint16 port = 0;
    FtpTimeouts timeouts;
    qint64 fileTimeLimitMs = 0; // each pseudo-file's read, from its start; 0: no limit of its own
    ConfigHistory::Author author;
    QString remote; // empty: nothing is pushed
    std::chrono::milliseconds remoteTimeout = std::chrono::seconds(60);

    // Everything but the records from the settings (router.ftp_port, timeouts.*,
    // limits.pseudo_file_seconds, backup.author_*, backup.remote, backup.remote_timeout).
    static Options fromSettings(const Settings& settings, const QString& root, const QStringList& records);
};

// What came of a run.
struct Outcome {
    QList<ConfigBackup::Target> targets;
    ConfigHistory::RunResult result; // the commit; empty commitId when nothing changed
    // False when the run was stopped before every router had ended: what was read is committed all the
    // same, the others fail with ConfigBackup::notReadText(), and nothing is pushed.
    bool complete = true;
    bool pushTried = false;
    QString pushError; // the push's failure, in HistoryRemote's words; empty when it worked or none was tried

    int failed() const;  // routers with an error, also those not read
    int notRead() const; // routers the stop left unread
};

// What a run tells its caller as it goes. Everything comes on the thread that calls run(), except
// targetEnded for a router whose reading ended, which comes on the FTP engine's thread (it must not
// block); stopRequested may be asked on either.
// Beside the log (the open-file queue's notice, a push failure) and the progress (routers ended of
// all, about every 100 ms while the routers are read):
class Reporter : public ::Reporter {
  public:
    // The phrase that deciphers stored passwords: asked at most once, and only when a record holds one.
    virtual QByteArray passPhrase() = 0;
    // Whether to stop: asked about every 100 ms while the routers are read, and once after.
    virtual bool stopRequested() = 0;
    // The reading begins (routers to read) and ends; progress between them.
    virtual void fetchBegins(int /*routers*/) {}
    virtual void fetchEnds() {}
    // A router is done with: failed before the reading (no address, a record that cannot be read), or
    // read, or failed while read. Not told of routers a stop ends; the outcome names them.
    virtual void targetEnded(const ConfigBackup::Target& /*target*/) {}
    // The commit is made (or nothing changed): before the remote is asked, so that a slow remote never
    // hides what was kept.
    virtual void committed(const Outcome& /*outcome*/) {}
    // The commit failed with `error`; run() then throws it.
    virtual void commitFailed(const QList<ConfigBackup::Target>& /*targets*/, const QString& /*error*/) {}
};

// Runs the backup of `options.records` into `history` (opened by the caller, so that a history that
// cannot be used is refused before any router is asked). Throws RudoError when the commit fails
// (after Reporter::commitFailed) and whatever Reporter::passPhrase throws.
Outcome run(ConfigHistory& history, const Options& options, Reporter& reporter);

} // namespace BackupRun
