#pragma once

#include "core/history/ConfigHistory.h"
#include "core/history/RouterWriteLock.h"
#include "core/net/FtpConnection.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>

// The audit trail of every write to a router, kept in the configuration history beside the backups.
//
// - Before a configuration write, the side's configuration as the router holds it just then is read
//   and committed to the router's folder (only that file; no commit when the history already has
//   those bytes), as "before put-config A office/r1.ini: SIDE-A.cfg as the router held it" with the lines
//   "Router:", "Kept-Before:" (the operation), "Side:", "Program:" and "User:". When that cannot be
//   done the write must not go ahead, or the configuration it replaces would be lost:
//   keepCurrentConfig() throws, and the caller writes nothing.
// - After every write, one commit records it. It appends a line to the router's file OPERATIONS
//   ("<node path>/<record file>/OPERATIONS"), so `git log -- office/r1.ini` and `backup log` list it beside
//   the router's backups, and its message says the same for `git log`:
//
//       put-config A office/r1.ini: ok
//
//       Router: office/r1.ini
//       Operation: put-config
//       Side: A
//       Outcome: ok
//       Program: rudoctl
//       User: alice
//
//   The OPERATIONS line holds the same fields, tab-separated: time (ISO 8601 with offset), user,
//   program, operation, side, outcome. The outcome is "ok" or "failed: " and the failure's text.
//   A fleet run (upgrade) records its writes as they go through RunJournal: one commit per batch of
//   routers, with a "began" line before each write starts and a line with its outcome as it ends.
//   Every name and text in a message is escaped as the OPERATIONS lines are, so none can forge a line
//   or reach a terminal as a control.
// - A router without a record (addressed by host) has the folder ".hosts/<address>"; records under a
//   top folder ".hosts" and host names ending in ".ini" are refused, so no record's folder can be the
//   same (ConfigHistory::routerPath and hostPath).
//
// Every call blocks (git, and the router for keepCurrentConfig); run it on a worker thread. One object
// serves one thread at a time; objects on several threads or in several programs may share a
// repository, as its writers wait for each other's lock (at most `lockTimeout` per holder).
class WriteAudit {
  public:
    // The history for these writes: `repoPath` is opened (or created) at once, so a place that
    // cannot hold it (a file, a foreign folder) is refused before any router is touched.
    // `program` is "rudoctl" or "rudodovu". Throws RudoError.
    WriteAudit(const QString& repoPath, const QString& program, const ConfigHistory::Author& author = {},
               std::chrono::milliseconds lockTimeout = std::chrono::seconds(10));
    ~WriteAudit();
    WriteAudit(const WriteAudit&) = delete;
    WriteAudit& operator=(const WriteAudit&) = delete;

    ConfigHistory& history();
    QString program() const;

    // Where a router's writes are kept: the repository and the router's folder in it.
    struct Place {
        QString repo;
        QString routerPath;
    };
    // The repository: `setting` (backup.repo) when set, else "backup" in `startDir`, the folder holding
    // the inventory DB, as `backup run` finds it.
    static QString repositoryPath(const QString& setting, const QString& startDir);
    // The inventory a record belongs to: `defaultRoot` (./DB) when the record lies in it, else the
    // nearest folder above the record named "DB", else the record's own folder.
    static QString inventoryOf(const QString& record, const QString& defaultRoot);
    // The place of a record's router (folder relative to its inventory, then the record's file name), and
    // of a router addressed by host only (".hosts/<address>", the repository beside `defaultRoot`; with
    // no `defaultRoot` and no `setting`, "backup" in userDataFolder(), as no inventory is in play).
    // Throws RudoError for a name the history cannot keep.
    static Place placeOfRecord(const QString& record, const QString& setting, const QString& defaultRoot);
    static Place placeOfHost(const QString& host, const QString& setting, const QString& defaultRoot);
    // placeOfRecord() for a router given by `record`, else placeOfHost() for `host`.
    static Place placeOf(const QString& record, const QString& host, const QString& setting,
                         const QString& defaultRoot);
    // What a command keeps when no inventory is in play (the history and the firmware cache of writes
    // to routers given by address): the user's data folder, $XDG_DATA_HOME/rudodovu, rather than the
    // folder the command happens to run in.
    static QString userDataFolder();
    // The inventory a write by address belongs to: `folder`/DB when it is a folder (a command run in an
    // installation's folder), else none ("").
    static QString inventoryBeside(const QString& folder);
    // The history folder of a router addressed by host only.
    static QString hostPath(const QString& host);

    // Takes the router's write lock (waiting as RouterWriteLock::acquire does) once the history is
    // known to take a commit, so a write whose record would fail is refused before the router is
    // touched. Throws RudoError.
    void lockRouter(RouterWriteLock& lock, const QString& host, quint16 port, const QString& operation);

    // Reads the side's configuration ("A" or "B") from the router over `ftp` (its own connection,
    // closed again) and commits it as the router's SIDE-A.cfg or SIDE-B.cfg. Returns the commit's id,
    // "" when the history already held those bytes. Throws RudoError saying that nothing was written
    // when the read or the commit fails.
    QString keepCurrentConfig(FtpConnection& ftp, const FtpEndpoint& router, const QString& routerPath,
                              const QString& side, const QString& operation);

    // One write and how it ended.
    struct Operation {
        QString routerPath;
        QString operation; // put-config, put-firmware, reboot, restore, maker-write, upgrade
        QString side;      // "A", "B", "AB", a boot choice, or empty
        QString outcome;   // "ok", or "failed: " and the reason
        QString detail;    // optional: one more trailer line, e.g. "Revision: <id>"
    };
    static QString ok() { return QStringLiteral("ok"); }
    static QString failed(const QString& reason);

    // Commits the record of one write; `files` are set in the same commit (a restore's read-back).
    // Returns the commit's id. Throws RudoError.
    QString record(const Operation& op, const QList<ConfigHistory::FileChange>& files = {});
    // record() for a write that has already happened: "" when recorded, else why not (never throws,
    // so the write's own outcome still reaches the user).
    QString recordOrWhy(const Operation& op) noexcept;
    // One commit for a bulk run of `operation`: a line per router in the message and in each router's
    // OPERATIONS; the subject counts the outcomes ("upgrade: 3 routers, 1 ok, 1 failed, 1 interrupted").
    // Returns "" when `ops` is empty. Throws RudoError.
    QString recordRun(const QString& operation, const QList<Operation>& ops);

    // The file in a router's folder that the operation records go to.
    static QString operationsFile(const QString& routerPath);

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
