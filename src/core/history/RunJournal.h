#pragma once

#include "core/history/ConfigHistory.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class WriteAudit;

// The record of a fleet run's router writes in the configuration history, made while the run goes
// rather than after it: each router gets a "began" line in its OPERATIONS before its write starts, and
// a line with the outcome once the write ended. The routers of one moment share a commit (so one sync
// for a batch, never one per router), and a commit is durable when record() returns, so a run ended
// at any moment, even by SIGKILL, leaves the history naming every router whose write began.
//
// A router whose last line of the operation is "began" (the run was killed) or "interrupted" (its
// write was broken off) may have a half-written side: endedWell() tells the plan of the next run not
// to take it as up to date whatever its record says.
//
// Thread-safe: the calls of several threads take turns. Every use of the repository, its opening and
// closing included, happens on a thread of the journal's own, which the destructor joins: libgit2
// keeps state per thread that only a thread ending before libgit2 is shut down gives back, and the
// callers (thread pools) make no promise of that.
class RunJournal {
  public:
    static inline const QString kBegan = QStringLiteral("began");
    static inline const QString kInterrupted = QStringLiteral("interrupted");
    static inline const QString kNotStarted = QStringLiteral("not started");

    // Opens (or creates) the history at `repoPath` at once, so that a place that cannot hold it is
    // refused before any router is touched. `inventoryRoot` is the DB folder the records lie in.
    // Throws RudoError.
    RunJournal(const QString& repoPath, const QString& inventoryRoot, const QString& program,
               const ConfigHistory::Author& author = {},
               const QString& operation = QStringLiteral("upgrade"));
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // The router's folder in the history for a record. Throws RudoError for a name it cannot keep.
    QString routerPathOf(const QString& recordPath) const;
    // Where the routers' write locks of this history are (RouterWriteLock).
    QString lockFolder() const { return m_lockFolder; }

    struct Entry {
        QString recordPath;
        QString outcome; // kBegan, "ok", "failed: ...", kInterrupted (and why), kNotStarted
    };
    // One commit with a line per router. Throws RudoError; nothing is recorded then.
    void record(const QList<Entry>& entries);

    // The outcome of each record's last line of the operation in the history, by record path; records
    // without one (or whose name the history cannot keep) are left out.
    QHash<QString, QString> lastOutcomes(const QStringList& recordPaths) const;
    // The same, read without creating a history where none is (for a dry run).
    static QHash<QString, QString> lastOutcomesIn(const QString& repoPath, const QString& inventoryRoot,
                                                  const QStringList& recordPaths,
                                                  const QString& operation = QStringLiteral("upgrade"));
    // Whether an outcome leaves the router with the image its record names: none at all, "ok", a
    // router never written ("not started"), or a failure before the image reached a side (a failure
    // that touched one says "; SIDE-A left INVALID" or "; SIDE-A written, not confirmed").
    static bool endedWell(const QString& outcome) {
        if (outcome.isEmpty() || outcome == QLatin1String("ok") || outcome == kNotStarted)
            return true;
        return outcome.startsWith(QLatin1String("failed")) && !outcome.contains(QLatin1String("; SIDE-"));
    }

  private:
    static QHash<QString, QString> readLastOutcomes(const ConfigHistory& history, const QString& root,
                                                    const QStringList& recordPaths, const QString& operation);

    QString m_root;
    QString m_operation;
    QString m_lockFolder;
    struct Worker;
    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<WriteAudit> m_audit; // used on the worker's thread only
};
