#pragma once

#include "Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// The history of the routers' configurations: a git repository, written with libgit2 and readable
// with the git command line. Each router has a folder "<node path>/<record name>/" holding the
// pseudo-files it sent, byte for byte (SIDE-A.cfg, SIDE-B.cfg, FIRMINFO, CONFINFO).
//
// A repository this class creates is bare (the history lives in the objects, so there is no working
// tree and no on-disk index that a crash could leave half-written) and has mode 0700, since
// configurations hold secrets. An existing repository, bare or not, is used as it is.
//
// Writers of one repository exclude each other with a lock file inside it ("rudodovu.lock" in the git
// folder), held only while a commit is made. A commit writes its objects first and moves the branch
// last (libgit2 renames a lock file over the ref), so a crash leaves either the old or the new commit
// on the branch and a repository that `git fsck` accepts. The ref's lock file such a crash may leave
// behind is removed by the next writer once it is 10 seconds old.
class ConfigHistory {
  public:
    // The four pseudo-files a backup keeps, in this order.
    static const QStringList& fileNames();

    // The router's record of the writes made to it ("OPERATIONS", see WriteAudit), beside those files.
    static QString operationsFileName();

    // Why `name` cannot be a folder name in the history ("" when it can): empty, ".", "..", ".git" in
    // any case, or holding "/", "\", NUL or another control character.
    static QString unsafeName(const QString& name);
    // The router's folder in the history: the node path ("/" between folder names, may be empty) and
    // the record name, each component checked by unsafeName(). Throws RudoError naming the fault.
    static QString routerPath(const QString& nodePath, const QString& recordName);

    // Opens the repository at `path`, creating it (and its folder, mode 0700) when the path does not
    // exist or is an empty folder. Throws RudoError for a path that is a file, a folder that is neither
    // a repository nor empty, or a repository libgit2 cannot open.
    explicit ConfigHistory(const QString& path);
    // Whether `path` holds a history already: a folder with something in it. Readers ask this first, so
    // that looking at a history never creates one.
    static bool started(const QString& path);
    ~ConfigHistory();
    ConfigHistory(const ConfigHistory&) = delete;
    ConfigHistory& operator=(const ConfigHistory&) = delete;

    QString path() const;
    // The lock file writers hold.
    QString lockPath() const;

    struct RouterFiles {
        QString routerPath;      // from routerPath()
        QList<QByteArray> files; // in the order of fileNames()
    };
    struct Failure {
        QString routerPath;
        QString error;
    };
    struct Author {
        QString name;  // empty: the user's login name
        QString email; // empty: user@host
    };
    struct RunResult {
        QString commitId;    // empty when nothing changed
        QStringList changed; // router paths whose files differ from the branch's (new ones too)
        QStringList unchanged;
    };
    // Stores the routers' files and makes one commit on the current branch when any of them changed
    // (the first commit when the branch has none yet). The message: "backup: N routers, C changed,
    // F failed", then a line per changed or failed router. A failed router keeps its previous files.
    // Waits at most `lockTimeout` for a holder of the lock. Throws RudoError.
    RunResult commitRun(const QList<RouterFiles>& routers, const QList<Failure>& failures,
                        const Author& author,
                        std::chrono::milliseconds lockTimeout = std::chrono::seconds(10));

    // One file of a commitChanges(): `path` in the repository ("office/r1/SIDE-A.cfg"), set to
    // `bytes`, or, with `append`, extended by them (a file that is not there yet starts empty).
    struct FileChange {
        QString path;
        QByteArray bytes;
        bool append = false;
    };
    // Applies the changes to the branch's tree and commits them with `message` when the tree changed;
    // returns the new commit's id, or "" when every file already held those bytes. The same lock and
    // the same order of writes as commitRun. Throws RudoError.
    QString commitChanges(const QList<FileChange>& changes, const QString& message, const Author& author,
                          std::chrono::milliseconds lockTimeout = std::chrono::seconds(10));

    // The login name of the user running this program (for author defaults and audit records).
    static QString userName();

    struct LogEntry {
        QString id;
        QDateTime date;
        QString message;
    };
    // The commits of the current branch that changed the router's folder (all commits when
    // `routerPath` is empty), newest first. Empty when the branch has no commit.
    QList<LogEntry> log(const QString& routerPath = {}) const;
    // A file's bytes at a revision (anything `git rev-parse` takes: an id, HEAD~2, a branch).
    // Throws RudoError when the revision or the file does not exist.
    QByteArray fileAt(const QString& rev, const QString& filePath) const;
    // The full id of a revision's commit; throws RudoError when there is none.
    QString resolve(const QString& rev) const;
    // The first parent of a commit; empty for a root commit.
    QString parentOf(const QString& commitId) const;
    // A unified diff of the router's files (and its OPERATIONS) between two revisions (`fromRev` empty: the
    // empty tree), their text decoded from CP932 for reading (bytes that are not CP932 shown as a
    // substitute).
    QString diff(const QString& routerPath, const QString& fromRev, const QString& toRev) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
