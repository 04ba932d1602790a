#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// The history of the routers' configurations: a git repository, written with libgit2 and readable
// with the git command line. Each router has a folder holding the pseudo-files it sent, byte for byte
// (SIDE-A.cfg, SIDE-B.cfg, FIRMINFO, CONFINFO), and its OPERATIONS: for a router with a record, the
// record's path in the inventory ("site/r1.ini/"), else ".hosts/<address>/". A file and a folder cannot
// share a name in one inventory folder and no kept file's name ends in ".ini", so no two routers, and
// no router and a node folder, meet in one place. The top of every tree holds ".layout", which names
// the layout; trees without it are of the first layout ("site/r1/"), which the readers still read and
// the first writer moves once, in a commit of its own.
//
// The repository is this program's own: bare (the history lives in the objects, so there is no working
// tree and no on-disk index that a crash could leave half-written), mode 0700 since configurations
// hold secrets, and marked by the layout version in its config ("rudodovu.layout"). It is made in a
// hidden folder beside its place and renamed into it, so a half-made one is never seen there and
// programs that make it at once all open the same; a place that is a mount point gets the parts one
// by one, HEAD last, and a folder holding only such parts and no HEAD is finished by the next writer.
// Any other repository is refused and left as it is,
// but for a history of an earlier version (unmarked, bare, described "Router configuration backups",
// no index), which its first writer marks.
//
// Writers of one repository exclude each other with a lock file inside it ("rudodovu.lock" in the git
// folder), held only while a commit is made. A commit writes its objects first, syncs them to the disk
// at once, and moves the branch last (libgit2 renames a lock file over the ref, which is then synced),
// so a crash leaves either the old or the new commit on the branch and a repository that `git fsck`
// accepts. The ref's lock file such a crash may leave behind is removed by the next writer once it is
// 10 seconds old, libgit2's temporary files once they are 10 minutes old. A writer marks that it is
// writing ("rudodovu.pending") until its commit is synced; the next writer that finds the mark removes
// the objects written since that do not read whole, so a crash's torn object is written again.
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
    // the record's file name ("r1.ini"), each component checked by unsafeName(). A record under a top
    // folder ".hosts" or ".layout" is refused, as those names are the history's own. Throws RudoError
    // naming the fault.
    static QString routerPath(const QString& nodePath, const QString& recordFile);
    // The folder of a router without a record: ".hosts/<address>". Refuses what unsafeName() refuses
    // and names ending in ".ini". Throws RudoError.
    static QString hostPath(const QString& host);
    // The layout version this program writes and marks its repositories with.
    static int layoutVersion();
    // The start of the name of the hidden folder beside `path` in which its repository is made.
    static QString creationPrefix(const QString& path);

    // Opens the repository at `path`, creating it (and its folder, mode 0700) when the path does not
    // exist or is an empty folder. Throws RudoError for a path that is a file, a folder that is neither
    // a repository nor empty, or a repository that is not this program's (the message names the path
    // and the setting backup.repo).
    explicit ConfigHistory(const QString& path);
    // Whether `path` holds a history already, or something in its place that opening it refuses (a
    // folder with something in it, a file, a link): anything but a missing path or an empty folder.
    // Readers ask this first, so that looking at a history never creates one.
    static bool started(const QString& path);
    ~ConfigHistory();
    ConfigHistory(const ConfigHistory&) = delete;
    ConfigHistory& operator=(const ConfigHistory&) = delete;

    QString path() const;
    // The lock file writers hold.
    QString lockPath() const;
    // Throws RudoError saying why when the repository cannot take a commit now (a read-only file
    // system or folder, no room for a file): asked before a write whose record comes after it.
    void checkWritable() const;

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
    // F failed", then a line per changed or failed router, its name and reason escaped. A failed router
    // keeps its previous files.
    // Waits at most `lockTimeout` for a holder of the lock. Throws RudoError.
    RunResult commitRun(const QList<RouterFiles>& routers, const QList<Failure>& failures,
                        const Author& author,
                        std::chrono::milliseconds lockTimeout = std::chrono::seconds(10));

    // One file of a commitChanges(): `path` in the repository ("office/r1.ini/SIDE-A.cfg"), set to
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
    // `routerPath` is empty), newest first; a merge only when the folder differs from that of every
    // parent. Empty when the branch has no commit.
    QList<LogEntry> log(const QString& routerPath = {}) const;
    // A file's bytes at a revision (anything `git rev-parse` takes: an id, HEAD~2, a branch); a router's
    // file at a revision of the first layout is found in its folder there. Throws RudoError when the
    // revision or the file does not exist.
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
