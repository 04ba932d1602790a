#include "core/history/ConfigHistory.h"

#include "core/fileio/RecordLock.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTimeZone>

#include "core/history/GitSupport.h"

#include <git2.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kLockName[] = "rudodovu.lock";
// Age from which a ref's lock file found under our own lock is a leftover of a killed writer.
constexpr int kStaleRefLockSeconds = 10;
// Age from which a half-made repository beside the history, or a temporary file libgit2 left in the
// objects or refs, is a leftover of a killed program: making a repository or writing one object takes
// far less, however busy the machine.
constexpr int kStaleTemporarySeconds = 600;

// The layout this program writes: a router's folder is its record's folder in the inventory plus the
// record's file name ("site/r1.ini/"); routers without a record keep ".hosts/<address>/". Every tree
// in this layout holds kLayoutFile at its top, so a reader knows the layout of each revision; trees
// without it are in the first layout, where the folder was named after the record without ".ini".
constexpr int kLayoutVersion = 2;
constexpr char kLayoutFile[] = ".layout";
constexpr char kLayoutText[] =
    "2\n"
    "A router's folder is its record's path in the inventory (site/r1.ini/); a router without a record "
    "has .hosts/ADDRESS/.\n";
constexpr char kHostsFolder[] = ".hosts";
// The mark of a repository this program made: the layout version in the repository's own config.
constexpr char kMarkKey[] = "rudodovu.layout";
// What earlier versions wrote into the description of the repositories they made (they set no mark).
constexpr char kDescription[] = "Router configuration backups";
constexpr char kMoveMessage[] =
    "history layout: routers' folders named after their record files\n\n"
    "Each router's folder <node path>/<record name>/ moved to <node path>/<record name>.ini/, so that "
    "no router shares its folder with another router or with a folder of the inventory.\n\nLayout: 2\n";

using namespace GitSupport;

QString oidText(const git_oid* oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, oid);
    return QString::fromLatin1(buf);
}

// Looked up once: a fleet run names its user in every record and every router's lock, and the
// password database may be a directory service a lookup waits for.
QString userName() {
    static const QString name = [] {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
            return QString::fromLocal8Bit(pw->pw_name);
        const QString env = qEnvironmentVariable("USER");
        return env.isEmpty() ? QStringLiteral("rudodovu") : env;
    }();
    return name;
}

// Whether the folder holds nothing but (perhaps) our lock file, left by a creation that broke off.
bool emptyFolder(const QString& path) {
    // Hidden entries count, so a folder with just a .git in it is not empty. A path that does not
    // exist gives an empty list too, so a caller that cares must check for the folder first.
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return entries.isEmpty() || entries == QStringList{QLatin1String(kLockName)};
}

// The hidden folder in which a repository is made inside its place, when the place is a mount point
// and cannot be replaced by a rename.
constexpr char kInnerCreationPrefix[] = ".rudodovu-creating-";

// Whether the folder is a place to make the repository in: empty but for our lock file, or holding
// only the parts of one whose making in a mount point broke off before its HEAD was moved in (those
// are what a fresh repository holds, so they are taken as they are), with the file system's
// lost+found of a fresh disk.
bool vacantPlace(const QString& path) {
    if (emptyFolder(path))
        return true;
    const QDir place(path);
    if (QFileInfo::exists(place.filePath(QStringLiteral("HEAD"))))
        return false;
    static const QSet<QString> parts{
        QStringLiteral("branches"), QStringLiteral("config"),     QStringLiteral("description"),
        QStringLiteral("hooks"),    QStringLiteral("info"),       QStringLiteral("objects"),
        QStringLiteral("refs"),     QStringLiteral("lost+found"), QLatin1String(kLockName)};
    const QStringList entries =
        place.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return std::all_of(entries.cbegin(), entries.cend(), [](const QString& e) {
        return parts.contains(e) || e.startsWith(QLatin1String(kInnerCreationPrefix));
    });
}

bool olderThan(const QFileInfo& info, int seconds) {
    return info.lastModified().toUTC() < QDateTime::currentDateTimeUtc().addSecs(-seconds);
}

// Removes half-made repositories beside `path` that a killed creation left (defined below).
void removeStaleCreations(const QString& path);

bool isKeptName(const QString& name) {
    return ConfigHistory::fileNames().contains(name) || name == ConfigHistory::operationsFileName();
}

// A router's folder as the first layout named it: without the record file's ".ini". Folders of
// routers without a record did not move.
QString firstLayoutPath(const QString& routerPath) {
    if (routerPath.startsWith(QLatin1String(kHostsFolder) + QLatin1Char('/')) ||
        !routerPath.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
        return routerPath;
    return routerPath.chopped(4);
}

// Whether the tree is written in the current layout. An empty tree (a repository's first commit has
// at least the layout file) counts as current.
bool currentLayout(const git_tree* tree) {
    if (!tree || git_tree_entrycount(tree) == 0)
        return true;
    const git_tree_entry* e = git_tree_entry_byname(tree, kLayoutFile);
    return e && git_tree_entry_type(e) == GIT_OBJECT_BLOB;
}

// A diff header with git's quoted paths ("a/\346\235\261...") turned back into their bytes, so that
// a reader sees the names as they are.
QByteArray unquotePaths(const QByteArray& line) {
    QByteArray out;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // A quote opens a path only at the start of the text or after a blank; one in the middle
        // of a word is copied as it is.
        const bool tokenStart = i == 0 || line[i - 1] == ' ';
        if (line[i] != '"' || !tokenStart) {
            out += line[i];
            continue;
        }
        QByteArray path;
        qsizetype j = i + 1;
        bool closed = false;
        for (; j < line.size(); ++j) {
            const char c = line[j];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\' || j + 1 >= line.size()) {
                path += c;
                continue;
            }
            // Bytes above ASCII (UTF-8) come back; escapes of control characters stay as they are.
            const char e = line[j + 1];
            const auto octal = [&](qsizetype k) {
                return k < line.size() && line[k] >= '0' && line[k] <= '7';
            };
            // Three octal digits from \200 to \377 make one byte: \346 is 3*64 + 4*8 + 6 = 230, or
            // 0xE6, the first byte of a three-byte UTF-8 character. For an escape such as \t only
            // the backslash is added here, and the next turn adds the letter.
            if (e >= '2' && e <= '3' && octal(j + 2) && octal(j + 3)) {
                path += char(((e - '0') << 6) | ((line[j + 2] - '0') << 3) | (line[j + 3] - '0'));
                j += 3;
            } else if (e == '"' || e == '\\') {
                path += e;
                ++j;
            } else {
                path += c;
            }
        }
        if (!closed) { // not a quoted path after all
            out += line.mid(i);
            break;
        }
        out += path;
        // i now stands on the closing quote, and the loop's own step moves past it.
        i = j;
    }
    return out;
}

} // namespace

struct ConfigHistory::Impl {
    LibGit2 lib;
    QString path;
    Repo repo;
    // A repository an earlier version made: it is marked, and its layout moved, by its first writer.
    bool unmarked = false;
    // Whether this object's first writer has looked for leftovers of killed writers.
    bool tidied = false;

    QString gitDir() const { return QString::fromUtf8(git_repository_path(repo.get())); }

    // The tip commit of the current branch; null when it has none yet.
    void head(Commit& out) const {
        git_oid oid;
        // Follows HEAD through its branch to a commit id. In a new repository HEAD names a branch
        // that does not exist yet; out then stays null, and the callers take that for a history
        // without commits.
        const int rc = git_reference_name_to_id(&oid, repo.get(), "HEAD");
        if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH)
            return;
        check(rc, QStringLiteral("Cannot read HEAD of %1").arg(path));
        check(git_commit_lookup(out.out(), repo.get(), &oid),
              QStringLiteral("Cannot read the branch's commit"));
    }

    void commitOf(const QString& rev, Commit& out) const {
        Object obj;
        // A zero byte would end the C string early, so "main" followed by one and more text would
        // quietly resolve as "main"; such a text is refused instead.
        const QByteArray spec = rev.toUtf8();
        if (rev.isEmpty() || spec.contains('\0') ||
            git_revparse_single(obj.out(), repo.get(), spec.constData()) < 0)
            throw RudoError(
                QStringLiteral("No such revision in %1: %2").arg(path, VisibleText::escaped(rev)));
        // A revision may name an annotated tag, which is peeled to the commit it points to. A tree
        // or a blob cannot be peeled to a commit and is refused.
        Object peeled;
        if (git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) < 0)
            throw RudoError(QStringLiteral("Not a commit: %1").arg(VisibleText::escaped(rev)));
        check(git_commit_lookup(out.out(), repo.get(), git_object_id(peeled.get())),
              QStringLiteral("Cannot read commit %1").arg(VisibleText::escaped(rev)));
    }

    // Why the opened repository is not one this program may write ("" when it is). Sets `unmarked` for
    // a history an earlier version made.
    QString foreignReason() {
        if (!git_repository_is_bare(repo.get()) || git_repository_is_worktree(repo.get()))
            return QStringLiteral("has a working tree");
        if (QDir::cleanPath(gitDir()) != path)
            return QStringLiteral("is not a repository folder of its own");
        Config all, local;
        if (git_repository_config(all.out(), repo.get()) < 0 ||
            git_config_open_level(local.out(), all.get(), GIT_CONFIG_LEVEL_LOCAL) < 0)
            return QStringLiteral("has no readable config (%1)").arg(lastError());
        int32_t layout = 0;
        const int rc = git_config_get_int32(&layout, local.get(), kMarkKey);
        if (rc == 0) {
            if (layout == kLayoutVersion)
                return {};
            if (layout > kLayoutVersion)
                return QStringLiteral("was written by a newer version of this program (layout %1)")
                    .arg(layout);
            return QStringLiteral("carries an unknown layout %1").arg(layout);
        }
        if (rc != GIT_ENOTFOUND)
            return QStringLiteral("has an unreadable %1 (%2)").arg(QLatin1String(kMarkKey), lastError());
        // Earlier versions marked nothing; what they made is bare, described as theirs, and has no index.
        QFile description(QDir(path).filePath(QStringLiteral("description")));
        const bool ours = description.open(QIODevice::ReadOnly) &&
                          description.read(4096).trimmed() == kDescription &&
                          !QFileInfo::exists(QDir(path).filePath(QStringLiteral("index")));
        if (!ours)
            return QStringLiteral("was not made by this program (no %1 in its config)")
                .arg(QLatin1String(kMarkKey));
        unmarked = true;
        return {};
    }

    void setMark() const {
        Config all, local;
        check(git_repository_config(all.out(), repo.get()),
              QStringLiteral("Cannot read the config of %1").arg(path));
        check(git_config_open_level(local.out(), all.get(), GIT_CONFIG_LEVEL_LOCAL),
              QStringLiteral("Cannot read the config of %1").arg(path));
        check(git_config_set_int32(local.get(), kMarkKey, kLayoutVersion),
              QStringLiteral("Cannot mark %1 as the history").arg(path));
    }

    // Takes the writers' lock, waiting at most `timeout`, and readies the repository for writing:
    // leftovers of killed writers are removed, a history of the first layout is moved.
    void lock(RecordLock& lock, std::chrono::milliseconds timeout, const Author& author) {
        const QString lockFile = QDir(gitDir()).filePath(QLatin1String(kLockName));
        if (const QString why = lock.acquire(lockFile, timeout, 0600); !why.isEmpty())
            throw RudoError(QStringLiteral("The backup repository %1 is busy: %2").arg(path, why));
        removeStaleRefLocks();
        if (!tidied) {
            removeStaleTemporaries();
            removeStaleCreations(path);
            tidied = true;
        }
        beginWrites();
        moveFirstLayout(author);
        if (unmarked) {
            setMark();
            unmarked = false;
        }
    }

    // Objects are not synced one by one (commitIndex syncs them all at once), and libgit2 takes an object
    // that is there for a whole one, without writing it again. So the objects of a writer that never
    // reached its sync, cut short by a crash of the machine, may be there torn, and the next commit of
    // the same bytes would refer to them. Each writer marks that it is writing (the mark is made before
    // its first object, so it outlasts any of them) and takes the mark away once its commit is synced;
    // the next writer that finds the mark reads every object written since, and removes those that do
    // not read whole.
    QString pendingPath() const { return QDir(gitDir()).filePath(QStringLiteral("rudodovu.pending")); }
    void beginWrites() const {
        const QFileInfo mark(pendingPath());
        if (mark.exists())
            removeTornObjects(mark.lastModified().toUTC().addSecs(-2));
        QFile f(pendingPath());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(QByteArray::number(qint64(getpid())) + '\n') < 0)
            throw RudoError(QStringLiteral("Cannot write %1: %2").arg(pendingPath(), f.errorString()));
    }
    void endWrites() const { QFile::remove(pendingPath()); }

    void removeTornObjects(const QDateTime& since) const {
        git_odb* odb = nullptr;
        if (git_repository_odb(&odb, repo.get()) < 0)
            return;
        const QDir objects(QDir(gitDir()).filePath(QStringLiteral("objects")));
        const QRegularExpression fanOut(QStringLiteral("^[0-9a-f]{2}$"));
        const QRegularExpression rest(QStringLiteral("^[0-9a-f]{38}$"));
        for (const QString& sub : objects.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            if (!fanOut.match(sub).hasMatch())
                continue;
            const QDir folder(objects.filePath(sub));
            for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::NoSymLinks)) {
                if (!rest.match(info.fileName()).hasMatch() || info.lastModified().toUTC() < since)
                    continue;
                git_oid oid;
                git_odb_object* obj = nullptr;
                if (git_oid_fromstr(&oid, (sub + info.fileName()).toLatin1().constData()) < 0)
                    continue;
                if (git_odb_read(&obj, odb, &oid) == 0)
                    git_odb_object_free(obj);
                else
                    QFile::remove(info.filePath());
            }
        }
        git_odb_free(odb);
    }

    // A writer killed while it moved the branch leaves the ref's lock file behind, and every later
    // commit would fail on it. Our writers move refs only under our own lock, which is held now, so
    // such a file is a leftover; one git itself is holding lives for a moment, so only an old one is
    // taken away. A young one is waited for until it goes or is old enough to be a leftover: a run
    // started again at once after a killed one then succeeds instead of failing on its lock file.
    void removeStaleRefLocks() const {
        const QDir git(gitDir());
        QStringList names{QStringLiteral("HEAD.lock"), QStringLiteral("packed-refs.lock")};
        Reference head;
        if (git_reference_lookup(head.out(), repo.get(), "HEAD") == 0 &&
            git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
            names << QString::fromUtf8(git_reference_symbolic_target(head.get())) + QStringLiteral(".lock");
        for (const QString& name : names) {
            // Bounded: the file ages while we wait, so it is old within kStaleRefLockSeconds.
            for (int waited = 0; waited <= (kStaleRefLockSeconds + 2) * 10; ++waited) {
                const QFileInfo info(git.filePath(name));
                if (!info.isFile() || info.isSymLink())
                    break;
                if (olderThan(info, kStaleRefLockSeconds)) {
                    QFile::remove(info.filePath());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    // libgit2 writes each object and ref through a temporary file ("tmp_object_git2_*" and the like in
    // objects/, its fan-out folders and refs/) that a killed writer leaves behind for good. Only old
    // ones go: every writer of ours holds the lock while it writes, but git itself may be at work. In
    // refs/ a branch may be named so too (one fetched from a remote): a file that holds a ref stays.
    void removeStaleTemporaries() const {
        const QDir git(gitDir());
        const QStringList filter{QStringLiteral("tmp_*")};
        const auto holdsRef = [](const QString& file) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                return true;
            const QByteArray text = f.read(4096).trimmed();
            static const QRegularExpression ref(
                QStringLiteral("^([0-9a-f]{40}|[0-9a-f]{64}|ref: refs/\\S+)$"));
            return ref.match(QString::fromLatin1(text)).hasMatch();
        };
        const auto sweep = [&](const QString& folder, QDirIterator::IteratorFlags flags, bool refs) {
            for (QDirIterator it(git.filePath(folder), filter, QDir::Files | QDir::Hidden | QDir::System,
                                 flags);
                 it.hasNext();) {
                const QFileInfo info(it.next());
                if (!info.isSymLink() && olderThan(info, kStaleTemporarySeconds) &&
                    !(refs && holdsRef(info.filePath())))
                    QFile::remove(info.filePath());
            }
        };
        sweep(QStringLiteral("objects"), QDirIterator::NoIteratorFlags, false);
        sweep(QStringLiteral("objects/pack"), QDirIterator::NoIteratorFlags, false);
        const QStringList fanOut = QDir(git.filePath(QStringLiteral("objects")))
                                       .entryList({QStringLiteral("??")}, QDir::Dirs | QDir::NoSymLinks);
        for (const QString& sub : fanOut)
            sweep(QStringLiteral("objects/") + sub, QDirIterator::NoIteratorFlags, false);
        sweep(QStringLiteral("refs"), QDirIterator::Subdirectories, true);
    }

    // A history of the first layout is moved once, in a commit of its own, before anything else is
    // written into it. A router's folder there is a tree holding a file named like a kept file or
    // OPERATIONS (outside .hosts); its files move to the folder with ".ini" added, and everything else
    // (folders of routers without a record, the node folders) stays where it is.
    void moveFirstLayout(const Author& author) const {
        Commit tip;
        head(tip);
        if (!tip)
            return;
        Tree tree;
        check(git_commit_tree(tree.out(), tip.get()), QStringLiteral("Cannot read the branch's tree"));
        if (currentLayout(tree.get()))
            return;
        Index index;
        check(git_index_new(index.out()), QStringLiteral("Cannot make an index"));
        Index old;
        check(git_index_new(old.out()), QStringLiteral("Cannot make an index"));
        check(git_index_read_tree(old.get(), tree.get()), QStringLiteral("Cannot read the branch's tree"));
        const size_t count = git_index_entrycount(old.get());
        QSet<QString> routerFolders;
        for (size_t i = 0; i < count; ++i) {
            const QString p = QString::fromUtf8(git_index_get_byindex(old.get(), i)->path);
            const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0 || !isKeptName(p.mid(slash + 1)))
                continue;
            const QString folder = p.left(slash);
            if (folder != QLatin1String(kHostsFolder) &&
                !folder.startsWith(QLatin1String(kHostsFolder) + QLatin1Char('/')))
                routerFolders.insert(folder);
        }
        for (size_t i = 0; i < count; ++i) {
            git_index_entry entry = *git_index_get_byindex(old.get(), i);
            const QString p = QString::fromUtf8(entry.path);
            const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
            const QString folder = slash > 0 ? p.left(slash) : QString();
            const QByteArray moved = routerFolders.contains(folder)
                                         ? (folder + QStringLiteral(".ini") + p.mid(slash)).toUtf8()
                                         : QByteArray(entry.path);
            entry.path = moved.constData();
            check(git_index_add(index.get(), &entry),
                  QStringLiteral("Cannot move %1").arg(VisibleText::escaped(p)));
        }
        putLayoutFile(index);
        commitIndex(index, tip, QString::fromLatin1(kMoveMessage), author);
    }

    // Adds the layout file to a tree that lacks it.
    void putLayoutFile(Index& index) const {
        if (!git_index_get_bypath(index.get(), kLayoutFile, 0))
            putFile(index, QString::fromLatin1(kLayoutFile), QByteArray(kLayoutText));
    }

    // The branch's tip (null when it has none) and an in-memory index holding its tree.
    void branchIndex(Commit& parent, Index& index) const {
        head(parent);
        check(git_index_new(index.out()), QStringLiteral("Cannot make an index"));
        if (parent) {
            Tree tree;
            check(git_commit_tree(tree.out(), parent.get()), QStringLiteral("Cannot read the branch's tree"));
            check(git_index_read_tree(index.get(), tree.get()),
                  QStringLiteral("Cannot read the branch's tree"));
        }
        putLayoutFile(index);
    }

    // Stores the bytes as the file at `filePath` in the index; true when that changed the file.
    bool putFile(Index& index, const QString& filePathText, const QByteArray& bytes) const {
        const QByteArray filePath = filePathText.toUtf8();
        git_index_entry entry{};
        const git_index_entry* old = git_index_get_bypath(index.get(), filePath.constData(), 0);
        check(git_odb_hash(&entry.id, bytes.constData(), size_t(bytes.size()), GIT_OBJECT_BLOB),
              QStringLiteral("Cannot store %1").arg(VisibleText::escaped(filePathText)));
        if (old && git_oid_equal(&old->id, &entry.id) && old->mode == GIT_FILEMODE_BLOB)
            return false;
        check(git_blob_create_from_buffer(&entry.id, repo.get(), bytes.constData(), size_t(bytes.size())),
              QStringLiteral("Cannot store %1").arg(VisibleText::escaped(filePathText)));
        entry.mode = GIT_FILEMODE_BLOB;
        entry.path = filePath.constData();
        entry.file_size = uint32_t(bytes.size());
        check(git_index_add(index.get(), &entry),
              QStringLiteral("Cannot keep %1 in the history").arg(VisibleText::escaped(filePathText)));
        return true;
    }

    // Writes the index as a tree and commits it on the branch after `parent`; returns the commit's id.
    // Durability at two syncs, however many files changed: every object of the commit reaches the disk
    // before the branch moves to it, and the moved branch right after, so a crash leaves the branch on
    // the old commit or on the new one, never on one whose objects were lost.
    QString commitIndex(Index& index, const Commit& parent, const QString& message,
                        const Author& author) const {
        Reference headRef;
        check(git_reference_lookup(headRef.out(), repo.get(), "HEAD"),
              QStringLiteral("Cannot read HEAD of %1").arg(path));
        if (git_reference_type(headRef.get()) != GIT_REFERENCE_SYMBOLIC)
            throw RudoError(QStringLiteral("HEAD of %1 is not on a branch").arg(path));
        const QString branch = QString::fromUtf8(git_reference_symbolic_target(headRef.get()));

        git_oid treeId;
        check(git_index_write_tree_to(&treeId, index.get(), repo.get()),
              QStringLiteral("Cannot write the tree"));
        Tree tree;
        check(git_tree_lookup(tree.out(), repo.get(), &treeId),
              QStringLiteral("Cannot read the tree just written"));
        const QString name = author.name.isEmpty() ? userName() : author.name;
        const QString email = author.email.isEmpty()
                                  ? userName() + QLatin1Char('@') + QSysInfo::machineHostName()
                                  : author.email;
        Signature sig;
        check(git_signature_now(sig.out(), name.toUtf8().constData(), email.toUtf8().constData()),
              QStringLiteral("Cannot use the author \"%1 <%2>\"")
                  .arg(VisibleText::escaped(name), VisibleText::escaped(email)));
        const git_commit* parents[] = {parent.get()};
        git_oid commitId;
        check(git_commit_create(&commitId, repo.get(), nullptr, sig.get(), sig.get(), "UTF-8",
                                message.toUtf8().constData(), tree.get(), parent ? 1 : 0, parents),
              QStringLiteral("Cannot commit to %1").arg(path));

        const QString objects = QDir(gitDir()).filePath(QStringLiteral("objects"));
        if (const QString why = syncPath(objects, true); !why.isEmpty())
            throw RudoError(QStringLiteral("Cannot sync the objects of %1 to the disk: %2").arg(path, why));
        Reference moved;
        check(git_reference_create_matching(moved.out(), repo.get(), branch.toUtf8().constData(), &commitId,
                                            parent ? 1 : 0, parent ? git_commit_id(parent.get()) : nullptr,
                                            "commit"),
              QStringLiteral("Cannot move the branch of %1").arg(path));
        // The branch is a loose ref now; its file and its folder's entry for it.
        const QString refFile = QDir(gitDir()).filePath(branch);
        QString why = syncPath(refFile, false);
        if (why.isEmpty())
            why = syncPath(QFileInfo(refFile).path(), false);
        if (!why.isEmpty())
            throw RudoError(QStringLiteral("The commit %1 moved the branch of %2, but syncing it failed: %3")
                                .arg(oidText(&commitId), path, why));
        return oidText(&commitId);
    }

    // Where the router's folder is in `tree`: in a tree of the first layout, under its old name.
    static QByteArray folderIn(const git_tree* tree, const QString& routerPath) {
        return (currentLayout(tree) ? routerPath : firstLayoutPath(routerPath)).toUtf8();
    }

    // The id of the router's folder in the commit's tree (the whole tree for an empty `routerPath`);
    // false when absent.
    static bool folderId(const git_commit* c, const QString& routerPath, git_oid* out) {
        if (!c)
            return false;
        Tree tree;
        if (git_commit_tree(tree.out(), c) < 0)
            return false;
        if (routerPath.isEmpty()) {
            git_oid_cpy(out, git_tree_id(tree.get()));
            return true;
        }
        TreeEntry e;
        if (git_tree_entry_bypath(e.out(), tree.get(), folderIn(tree.get(), routerPath).constData()) < 0)
            return false;
        git_oid_cpy(out, git_tree_entry_id(e.get()));
        return true;
    }

    // What the router's files are at a commit, to compare commits by: the ids of its kept files and its
    // OPERATIONS (the whole tree's id for an empty `routerPath`); empty when it has none. A folder of
    // the first layout may hold node folders too, which are no part of the router.
    static QByteArray folderKey(const git_commit* c, const QString& routerPath) {
        Tree tree;
        if (!c || git_commit_tree(tree.out(), c) < 0)
            return {};
        if (routerPath.isEmpty())
            return QByteArray(reinterpret_cast<const char*>(git_tree_id(tree.get())->id), GIT_OID_RAWSZ);
        TreeEntry folderEntry;
        if (git_tree_entry_bypath(folderEntry.out(), tree.get(),
                                  folderIn(tree.get(), routerPath).constData()) < 0 ||
            git_tree_entry_type(folderEntry.get()) != GIT_OBJECT_TREE)
            return {};
        Tree folder;
        if (git_tree_lookup(folder.out(), git_commit_owner(c), git_tree_entry_id(folderEntry.get())) < 0)
            return {};
        QByteArray key;
        bool any = false;
        for (const QString& name : fileNames() + QStringList{operationsFileName()}) {
            const git_tree_entry* e = git_tree_entry_byname(folder.get(), name.toUtf8().constData());
            if (e && git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
                key += QByteArray(reinterpret_cast<const char*>(git_tree_entry_id(e)->id), GIT_OID_RAWSZ);
                any = true;
            } else {
                key += QByteArray(GIT_OID_RAWSZ, '\0');
            }
        }
        return any ? key : QByteArray();
    }

    // The router's folder as a tree at a commit; null when absent.
    void folderTree(const git_commit* c, const QString& routerPath, Tree& out) const {
        git_oid id;
        if (folderId(c, routerPath, &id))
            git_tree_lookup(out.out(), repo.get(), &id);
    }
};

// The order is part of the contract: ConfigBackup::fetchAll appends what it read in this order,
// and commitRun pairs names and bytes by position. A name added here changes the number of files
// commitRun demands of each router.
const QStringList& ConfigHistory::fileNames() {
    static const QStringList names{QStringLiteral("SIDE-A.cfg"), QStringLiteral("SIDE-B.cfg"),
                                   QStringLiteral("FIRMINFO"), QStringLiteral("CONFINFO")};
    return names;
}

// Kept beside a router's files but not among fileNames(): commitRun does not write it and carries
// it over from the tip unchanged, while diff shows it with the others.
QString ConfigHistory::operationsFileName() {
    return QStringLiteral("OPERATIONS");
}

// Checks one component of a path, not a whole path, and returns the reason for refusing it, or an
// empty text when it may be used.
QString ConfigHistory::unsafeName(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("an empty name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" names a folder itself").arg(name);
    // git refuses its own folder under every name a file system may give it: any case, trailing dots or
    // blanks, an NTFS stream ("::$INDEX_ALLOCATION") or the short name "git~1". One such record must not
    // fail the whole run's commit, so these are refused here, router by router.
    QString bare = name.section(QLatin1Char(':'), 0, 0);
    // For ".GIT. ::$INDEX_ALLOCATION" the part before the colon is ".GIT. "; the blank and then
    // the dot are cut, and the ".GIT" left over matches without regard to case.
    while (bare.endsWith(QLatin1Char('.')) || bare.endsWith(QLatin1Char(' ')))
        bare.chop(1);
    if (bare.compare(QLatin1String(".git"), Qt::CaseInsensitive) == 0 ||
        bare.compare(QLatin1String("git~1"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("\"%1\" is git's own folder").arg(VisibleText::escaped(name));
    // A separator would make one name into two folder levels. A control character such as a line
    // feed would break the commit message, where commitRun writes the paths unescaped, one to a
    // line.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("\"%1\" holds a path separator").arg(VisibleText::escaped(name));
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            return QStringLiteral("\"%1\" holds a control character").arg(VisibleText::escaped(name));
    }
    return {};
}

QString ConfigHistory::routerPath(const QString& nodePath, const QString& recordFile) {
    QStringList parts = nodePath.isEmpty() ? QStringList() : nodePath.split(QLatin1Char('/'));
    parts << recordFile;
    const QString shown = VisibleText::escaped(parts.join(QLatin1Char('/')));
    for (const QString& part : parts)
        if (const QString why = unsafeName(part); !why.isEmpty())
            throw RudoError(QStringLiteral("Cannot keep \"%1\" in the history: %2").arg(shown, why));
    if (!recordFile.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive) || recordFile.size() <= 4)
        throw RudoError(
            QStringLiteral("Cannot keep \"%1\" in the history: a record's file name ends in \".ini\"")
                .arg(shown));
    // The top of the history holds the folders of routers without a record and the layout file.
    if (parts.size() > 1 &&
        (parts.first() == QLatin1String(kHostsFolder) || parts.first() == QLatin1String(kLayoutFile)))
        throw RudoError(QStringLiteral("Cannot keep \"%1\" in the history: the top folder \"%2\" is the "
                                       "history's own; move the record to another folder")
                            .arg(shown, parts.first()));
    return parts.join(QLatin1Char('/'));
}

QString ConfigHistory::hostPath(const QString& host) {
    const QString shown = VisibleText::escaped(host);
    if (const QString why = unsafeName(host); !why.isEmpty())
        throw RudoError(QStringLiteral("Cannot keep the router %1 in the history: %2").arg(shown, why));
    // Such a name would read as a router folder named after a record.
    if (host.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
        throw RudoError(
            QStringLiteral("Cannot keep the router %1 in the history: a host name ending in \".ini\"")
                .arg(shown));
    return QLatin1String(kHostsFolder) + QLatin1Char('/') + host;
}

int ConfigHistory::layoutVersion() {
    return kLayoutVersion;
}

QString ConfigHistory::creationPrefix(const QString& path) {
    return QLatin1Char('.') + QFileInfo(path).fileName() + QStringLiteral(".creating-");
}

namespace {

void removeStaleCreations(const QString& path) {
    const QFileInfo target(path);
    const auto sweep = [](const QDir& folder, const QString& prefix) {
        for (const QFileInfo& info : folder.entryInfoList({prefix + QLatin1Char('*')},
                                                          QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (!info.isSymLink() && info.fileName().startsWith(prefix) &&
                olderThan(info, kStaleTemporarySeconds))
                QDir(info.filePath()).removeRecursively();
        }
    };
    sweep(QDir(target.path()), ConfigHistory::creationPrefix(path));
    if (target.isDir() && !target.isSymLink())
        sweep(QDir(path), QLatin1String(kInnerCreationPrefix));
}

// Makes the marked, bare repository in the new folder `temp` (mode 0700); "" on success, else why not.
QString initRepository(const QString& temp) {
    // Bare: the history lives in the objects, so there is no working tree to go stale and no
    // on-disk index a crash could leave half-written.
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_NO_REINIT;
    opts.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    opts.initial_head = "main";
    opts.description = kDescription;
    const QByteArray tempNative = QFile::encodeName(temp);
    {
        Repo repo;
        Config all, local;
        if (git_repository_init_ext(repo.out(), tempNative.constData(), &opts) < 0 ||
            git_repository_config(all.out(), repo.get()) < 0 ||
            git_config_open_level(local.out(), all.get(), GIT_CONFIG_LEVEL_LOCAL) < 0 ||
            git_config_set_int32(local.get(), kMarkKey, kLayoutVersion) < 0)
            return lastError();
    }
    chmod(tempNative.constData(), 0700);
    return {};
}

// The place is a mount point, which a rename cannot replace, and a rename cannot cross into it: the
// repository is made in a hidden folder inside it, and its parts move out of that one by one, HEAD
// last, as git takes a folder for a repository only once HEAD is there. A part already there (moved
// by a creation that broke off, or by another program making it at the same moment) is one of a fresh
// repository and is kept.
void createInMountPoint(const QString& path) {
    const QString temp =
        QDir(path).filePath(QLatin1String(kInnerCreationPrefix) + QString::number(getpid()) +
                            QLatin1Char('-') + QString::number(QRandomGenerator::global()->generate64(), 36));
    if (mkdir(QFile::encodeName(temp).constData(), 0700) != 0)
        throw RudoError(
            QStringLiteral("Cannot create the backup repository %1: %2").arg(path, strerror(errno)));
    if (const QString why = initRepository(temp); !why.isEmpty()) {
        QDir(temp).removeRecursively();
        throw RudoError(QStringLiteral("Cannot create the backup repository %1: %2").arg(path, why));
    }
    QStringList parts = QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    parts.removeAll(QStringLiteral("HEAD"));
    parts << QStringLiteral("HEAD");
    for (const QString& part : parts)
        if (rename(QFile::encodeName(QDir(temp).filePath(part)).constData(),
                   QFile::encodeName(QDir(path).filePath(part)).constData()) != 0 &&
            errno != ENOTEMPTY && errno != EEXIST) {
            const int partErr = errno;
            QDir(temp).removeRecursively();
            throw RudoError(
                QStringLiteral("Cannot create the backup repository %1: %2").arg(path, strerror(partErr)));
        }
    chmod(QFile::encodeName(path).constData(), 0700);
    QDir(temp).removeRecursively();
}

// Makes the marked, bare repository in a hidden folder beside `path` (mode 0700) and renames it into
// place, so that no one ever sees a half-made history at `path`. Another program making it at the same
// moment wins or loses the rename; the loser's folder goes, and both open the winner's.
void createRepository(const QString& path) {
    const QString parent = QFileInfo(path).path();
    if (!QDir().mkpath(parent))
        throw RudoError(QStringLiteral("Cannot create the folder %1").arg(parent));
    removeStaleCreations(path);
    const QString temp = QDir(parent).filePath(ConfigHistory::creationPrefix(path) +
                                               QString::number(getpid()) + QLatin1Char('-') +
                                               QString::number(QRandomGenerator::global()->generate64(), 36));
    const QByteArray tempNative = QFile::encodeName(temp);
    if (mkdir(tempNative.constData(), 0700) != 0)
        throw RudoError(
            QStringLiteral("Cannot create the backup repository %1: %2").arg(temp, strerror(errno)));
    if (const QString why = initRepository(temp); !why.isEmpty()) {
        QDir(temp).removeRecursively();
        throw RudoError(QStringLiteral("Cannot create the backup repository %1: %2").arg(path, why));
    }
    const QByteArray native = QFile::encodeName(path);
    // An empty folder is replaced (rename takes an empty folder's place); one holding only the lock
    // file of an earlier creation that broke off is emptied first. That goes through the folder as it
    // is now: once another program has renamed its repository into the place, the lock file there is
    // that repository's and is not touched.
    if (const int dirFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dirFd >= 0) {
        if (emptyFolder(path))
            unlinkat(dirFd, kLockName, 0);
        ::close(dirFd);
    }
    if (rename(tempNative.constData(), native.constData()) == 0)
        return;
    const int err = errno;
    if (err == EBUSY || err == EXDEV) {
        QDir(temp).removeRecursively();
        createInMountPoint(path);
        return;
    }
    QDir(temp).removeRecursively();
    if (err == ENOTEMPTY || err == EEXIST)
        return; // made by another program just now
    throw RudoError(QStringLiteral("Cannot create the backup repository %1: %2").arg(path, strerror(err)));
}

} // namespace

ConfigHistory::ConfigHistory(const QString& pathIn) : d(std::make_unique<Impl>()) {
    if (pathIn.isEmpty())
        throw RudoError(QStringLiteral("No repository path given"));
    d->path = QDir::cleanPath(QFileInfo(pathIn).absoluteFilePath());
    const QByteArray native = QFile::encodeName(d->path);
    struct stat st {};
    if (lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            throw RudoError(
                QStringLiteral("Cannot use %1 as the backup repository: %2").arg(d->path, strerror(errno)));
        createRepository(d->path);
    } else if (!S_ISDIR(st.st_mode)) {
        throw RudoError(
            QStringLiteral("The backup repository %1 is not a folder; it is left as it is").arg(d->path));
    } else if (vacantPlace(d->path)) {
        createRepository(d->path);
    }

    if (git_repository_open_ext(d->repo.out(), native.constData(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) <
        0)
        throw RudoError(
            QStringLiteral("%1 is neither a git repository nor an empty folder; it is left as it is. Choose "
                           "another place for the history with the setting backup.repo")
                .arg(d->path));
    if (const QString why = d->foreignReason(); !why.isEmpty())
        throw RudoError(QStringLiteral("The git repository %1 %2, so it is not taken for the history and is "
                                       "left as it is. Choose another place for the history with the "
                                       "setting backup.repo")
                            .arg(d->path, why));
}

ConfigHistory::~ConfigHistory() = default;

bool ConfigHistory::started(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return !S_ISDIR(st.st_mode) || !vacantPlace(path);
}

QString ConfigHistory::path() const {
    return d->path;
}

QString ConfigHistory::lockPath() const {
    return QDir(d->gitDir()).filePath(QLatin1String(kLockName));
}

void ConfigHistory::checkWritable() const {
    // A commit's first step is a new file among the objects; libgit2's own temporaries are named so,
    // and a leftover of this probe goes with theirs.
    const QByteArray probe =
        QFile::encodeName(QDir(d->gitDir()).filePath(QStringLiteral("objects/tmp_probe_XXXXXX")));
    std::vector<char> name(probe.constData(), probe.constData() + probe.size() + 1);
    const int fd = ::mkstemp(name.data());
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::write(fd, "x", 1) != 1)
            err = errno;
        ::close(fd);
        ::unlink(name.data());
    }
    if (err != 0)
        throw RudoError(QStringLiteral("The backup repository %1 cannot take a commit now: %2")
                            .arg(d->path, QString::fromLocal8Bit(strerror(err))));
}

ConfigHistory::RunResult ConfigHistory::commitRun(const QList<RouterFiles>& routers,
                                                  const QList<Failure>& failures, const Author& author,
                                                  std::chrono::milliseconds lockTimeout) {
    RecordLock lock;
    d->lock(lock, lockTimeout, author);
    Commit parent;
    Index index;
    d->branchIndex(parent, index);

    RunResult result;
    for (const RouterFiles& r : routers) {
        if (r.files.size() != fileNames().size())
            throw RudoError(QStringLiteral("%1: expected %2 files")
                                .arg(VisibleText::escaped(r.routerPath))
                                .arg(fileNames().size()));
        bool changed = false;
        for (int i = 0; i < fileNames().size(); ++i)
            changed =
                d->putFile(index, r.routerPath + QLatin1Char('/') + fileNames()[i], r.files[i]) || changed;
        (changed ? result.changed : result.unchanged) << r.routerPath;
    }
    if (result.changed.isEmpty()) {
        d->endWrites();
        return result;
    }

    // Names and failures are escaped, so that each router keeps to its one line.
    QString message = QStringLiteral("backup: %1 routers, %2 changed, %3 failed\n")
                          .arg(routers.size() + failures.size())
                          .arg(result.changed.size())
                          .arg(failures.size());
    QStringList lines;
    for (const QString& p : result.changed)
        lines << QStringLiteral("%1: changed").arg(VisibleText::escaped(p));
    for (const Failure& f : failures)
        lines << QStringLiteral("%1: failed: %2")
                     .arg(VisibleText::escaped(f.routerPath), VisibleText::escaped(f.error));
    message += QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    result.commitId = d->commitIndex(index, parent, message, author);
    d->endWrites();
    return result;
}

QString ConfigHistory::commitChanges(const QList<FileChange>& changes, const QString& message,
                                     const Author& author, std::chrono::milliseconds lockTimeout) {
    RecordLock lock;
    d->lock(lock, lockTimeout, author);
    Commit parent;
    Index index;
    d->branchIndex(parent, index);
    bool changed = false;
    for (const FileChange& c : changes) {
        QByteArray bytes = c.bytes;
        if (c.append) {
            const QByteArray p = c.path.toUtf8();
            if (const git_index_entry* old = git_index_get_bypath(index.get(), p.constData(), 0)) {
                Blob blob;
                check(git_blob_lookup(blob.out(), d->repo.get(), &old->id),
                      QStringLiteral("Cannot read %1").arg(VisibleText::escaped(c.path)));
                bytes.prepend(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                              qsizetype(git_blob_rawsize(blob.get())));
            }
        }
        changed = d->putFile(index, c.path, bytes) || changed;
    }
    const QString id = changed ? d->commitIndex(index, parent, message, author) : QString();
    d->endWrites();
    return id;
}

QString ConfigHistory::userName() {
    // The :: picks the function at the top of this file; without it the method would call itself.
    return ::userName();
}

QList<ConfigHistory::LogEntry> ConfigHistory::log(const QString& routerPath) const {
    QList<LogEntry> out;
    Commit tip;
    d->head(tip);
    if (!tip)
        return out;
    Revwalk walk;
    check(git_revwalk_new(walk.out(), d->repo.get()), QStringLiteral("Cannot walk the history"));
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    check(git_revwalk_push(walk.get(), git_commit_id(tip.get())), QStringLiteral("Cannot walk the history"));
    git_oid oid;
    while (git_revwalk_next(&oid, walk.get()) == 0) {
        Commit c;
        check(git_commit_lookup(c.out(), d->repo.get(), &oid), QStringLiteral("Cannot read a commit"));
        if (!routerPath.isEmpty()) {
            // As git's own path-limited log: a commit is listed when the router's folder differs from
            // that of every parent (a merge that took one side's folder is not), or when a root commit
            // has it. Both sides of a merge are walked, so their own changes are listed.
            const QByteArray here = Impl::folderKey(c.get(), routerPath);
            const unsigned parents = git_commit_parentcount(c.get());
            bool differs = parents > 0 || !here.isEmpty();
            for (unsigned i = 0; i < parents && differs; ++i) {
                Commit parent;
                if (git_commit_parent(parent.out(), c.get(), i) == 0 &&
                    Impl::folderKey(parent.get(), routerPath) == here)
                    differs = false;
            }
            if (!differs)
                continue;
        }
        const git_time_t t = git_commit_time(c.get());
        const int offset = git_commit_time_offset(c.get());
        out << LogEntry{oidText(&oid), QDateTime::fromSecsSinceEpoch(t, Qt::OffsetFromUTC, offset * 60),
                        QString::fromUtf8(git_commit_message(c.get())).trimmed()};
    }
    return out;
}

// Turns whatever names a commit, such as a branch, a tag or a shortened id, into the full id.
QString ConfigHistory::resolve(const QString& rev) const {
    Commit c;
    d->commitOf(rev, c);
    return oidText(git_commit_id(c.get()));
}

QString ConfigHistory::parentOf(const QString& commitId) const {
    Commit c, p;
    d->commitOf(commitId, c);
    // The first commit has no parent and gives an empty text, which diff accepts as its fromRev
    // and takes for an empty history. For a merge only the first parent is followed.
    if (git_commit_parentcount(c.get()) == 0)
        return {};
    check(git_commit_parent(p.out(), c.get(), 0),
          QStringLiteral("Cannot read the parent of %1").arg(commitId));
    return oidText(git_commit_id(p.get()));
}

QByteArray ConfigHistory::fileAt(const QString& rev, const QString& filePath) const {
    Commit c;
    d->commitOf(rev, c);
    Tree tree;
    check(git_commit_tree(tree.out(), c.get()), QStringLiteral("Cannot read the tree of %1").arg(rev));
    TreeEntry e;
    QByteArray p = filePath.toUtf8();
    if (!currentLayout(tree.get()) && filePath.contains(QLatin1Char('/')))
        p = (firstLayoutPath(filePath.section(QLatin1Char('/'), 0, -2)) + QLatin1Char('/') +
             filePath.section(QLatin1Char('/'), -1))
                .toUtf8();
    if (p.isEmpty() || p.contains('\0') || git_tree_entry_bypath(e.out(), tree.get(), p.constData()) < 0 ||
        git_tree_entry_type(e.get()) != GIT_OBJECT_BLOB)
        throw RudoError(QStringLiteral("No file %1 at %2")
                            .arg(VisibleText::escaped(filePath), VisibleText::escaped(rev)));
    Blob blob;
    check(git_blob_lookup(blob.out(), d->repo.get(), git_tree_entry_id(e.get())),
          QStringLiteral("Cannot read %1").arg(VisibleText::escaped(filePath)));
    return QByteArray(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      qsizetype(git_blob_rawsize(blob.get())));
}

QString ConfigHistory::diff(const QString& routerPath, const QString& fromRev, const QString& toRev) const {
    Commit from, to;
    Tree fromTree, toTree;
    if (!fromRev.isEmpty())
        d->commitOf(fromRev, from);
    d->commitOf(toRev, to);
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Configurations are text even where a stray byte would make git call them binary.
    opts.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    QList<QByteArray> specs;
    std::vector<char*> specPtrs;
    QByteArray oldPrefix("a/"), newPrefix("b/");
    if (routerPath.isEmpty()) {
        if (from)
            check(git_commit_tree(fromTree.out(), from.get()), QStringLiteral("Cannot read a tree"));
        check(git_commit_tree(toTree.out(), to.get()), QStringLiteral("Cannot read a tree"));
    } else {
        // The router's folder on each side, wherever the layout of that revision keeps it; the diff
        // names its files under the router's current folder.
        if (from)
            d->folderTree(from.get(), routerPath, fromTree);
        d->folderTree(to.get(), routerPath, toTree);
        for (const QString& f : fileNames() + QStringList{operationsFileName()})
            specs << f.toUtf8();
        for (QByteArray& s : specs)
            specPtrs.push_back(s.data());
        opts.pathspec.strings = specPtrs.data();
        opts.pathspec.count = specPtrs.size();
        oldPrefix += routerPath.toUtf8() + '/';
        newPrefix += routerPath.toUtf8() + '/';
    }
    opts.old_prefix = oldPrefix.constData();
    opts.new_prefix = newPrefix.constData();
    Diff diff;
    check(git_diff_tree_to_tree(diff.out(), d->repo.get(), fromTree.get(), toTree.get(), &opts),
          QStringLiteral("Cannot compare the revisions"));
    QString text;
    check(git_diff_print(
              diff.get(), GIT_DIFF_FORMAT_PATCH,
              [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
                  auto* out = static_cast<QString*>(payload);
                  const QByteArray content(line->content, qsizetype(line->content_len));
                  if (line->origin == GIT_DIFF_LINE_FILE_HDR) {
                      // Paths are UTF-8 in the repository; git quotes the non-ASCII ones.
                      out->append(QString::fromUtf8(unquotePaths(content)));
                      return 0;
                  }
                  if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
                      line->origin == GIT_DIFF_LINE_DELETION)
                      out->append(QLatin1Char(line->origin));
                  out->append(Cp932::decode(content));
                  return 0;
              },
              &text),
          QStringLiteral("Cannot print the differences"));
    return text;
}
