#include "history/ConfigHistory.h"

#include "fileio/RecordLock.h"
#include "text/Cp932.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QTimeZone>

#include <git2.h>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kLockName[] = "rudodovu.lock";
// Age from which a ref's lock file found under our own lock is a leftover of a killed writer.
constexpr int kStaleRefLockSeconds = 10;

// Owners of libgit2's objects.
template <class T, void (*Free)(T*)> struct Git {
    T* p = nullptr;
    Git() = default;
    ~Git() {
        if (p)
            Free(p);
    }
    Git(const Git&) = delete;
    Git& operator=(const Git&) = delete;
    T** out() { return &p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
using Repo = Git<git_repository, git_repository_free>;
using Object = Git<git_object, git_object_free>;
using Commit = Git<git_commit, git_commit_free>;
using Tree = Git<git_tree, git_tree_free>;
using TreeEntry = Git<git_tree_entry, git_tree_entry_free>;
using Index = Git<git_index, git_index_free>;
using Blob = Git<git_blob, git_blob_free>;
using Signature = Git<git_signature, git_signature_free>;
using Revwalk = Git<git_revwalk, git_revwalk_free>;
using Diff = Git<git_diff, git_diff_free>;
using Remote = Git<git_remote, git_remote_free>;
using Reference = Git<git_reference, git_reference_free>;

QString lastError() {
    const git_error* e = git_error_last();
    return e && e->message ? QString::fromUtf8(e->message).trimmed()
                           : QStringLiteral("unknown libgit2 error");
}

// Throws with libgit2's reason when `rc` is an error.
void check(int rc, const QString& what) {
    if (rc < 0)
        throw RudoError(QStringLiteral("%1: %2").arg(what, lastError()));
}

QString oidText(const git_oid* oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, oid);
    return QString::fromLatin1(buf);
}

QString userName() {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    const QString env = qEnvironmentVariable("USER");
    return env.isEmpty() ? QStringLiteral("rudodovu") : env;
}

// Keeps libgit2 initialised while any history is open.
struct LibGit2 {
    LibGit2() {
        git_libgit2_init();
        // Objects and refs reach the disk before the branch is moved to them.
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    }
    ~LibGit2() { git_libgit2_shutdown(); }
};

// Whether the folder holds nothing but (perhaps) our lock file, left by a creation that broke off.
bool emptyFolder(const QString& path) {
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return entries.isEmpty() || entries == QStringList{QLatin1String(kLockName)};
}

// A diff header with git's quoted paths ("a/\346\235\261...") turned back into their bytes, so that
// a reader sees the names as they are.
QByteArray unquotePaths(const QByteArray& line) {
    QByteArray out;
    for (qsizetype i = 0; i < line.size(); ++i) {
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
        i = j;
    }
    return out;
}

} // namespace

struct ConfigHistory::Impl {
    LibGit2 lib;
    QString path;
    Repo repo;

    // The tip commit of the current branch; null when it has none yet.
    void head(Commit& out) const {
        git_oid oid;
        const int rc = git_reference_name_to_id(&oid, repo.get(), "HEAD");
        if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH)
            return;
        check(rc, QStringLiteral("Cannot read HEAD of %1").arg(path));
        check(git_commit_lookup(out.out(), repo.get(), &oid),
              QStringLiteral("Cannot read the branch's commit"));
    }

    void commitOf(const QString& rev, Commit& out) const {
        Object obj;
        const QByteArray spec = rev.toUtf8();
        if (rev.isEmpty() || spec.contains('\0') ||
            git_revparse_single(obj.out(), repo.get(), spec.constData()) < 0)
            throw RudoError(
                QStringLiteral("No such revision in %1: %2").arg(path, VisibleText::escaped(rev)));
        Object peeled;
        if (git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) < 0)
            throw RudoError(QStringLiteral("Not a commit: %1").arg(VisibleText::escaped(rev)));
        check(git_commit_lookup(out.out(), repo.get(), git_object_id(peeled.get())),
              QStringLiteral("Cannot read commit %1").arg(VisibleText::escaped(rev)));
    }

    // Takes the writers' lock, waiting at most `timeout`.
    void lock(RecordLock& lock, std::chrono::milliseconds timeout) const {
        const QString lockFile =
            QDir(QString::fromUtf8(git_repository_path(repo.get()))).filePath(QLatin1String(kLockName));
        if (const QString why = lock.acquire(lockFile, timeout, 0600); !why.isEmpty())
            throw RudoError(QStringLiteral("The backup repository %1 is busy: %2").arg(path, why));
        removeStaleRefLocks();
    }

    // A writer killed while it moved the branch leaves the ref's lock file behind, and every later
    // commit would fail on it. Our writers move refs only under our own lock, which is held now, so
    // such a file is a leftover; one git itself is holding lives for a moment, so only an old one is
    // taken away.
    void removeStaleRefLocks() const {
        const QDir gitDir(QString::fromUtf8(git_repository_path(repo.get())));
        QStringList names{QStringLiteral("HEAD.lock"), QStringLiteral("packed-refs.lock")};
        Reference head;
        if (git_reference_lookup(head.out(), repo.get(), "HEAD") == 0 &&
            git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
            names << QString::fromUtf8(git_reference_symbolic_target(head.get())) + QStringLiteral(".lock");
        const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-kStaleRefLockSeconds);
        for (const QString& name : names) {
            const QFileInfo info(gitDir.filePath(name));
            if (info.isFile() && !info.isSymLink() && info.lastModified().toUTC() < old)
                QFile::remove(info.filePath());
        }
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
    }

    // Stores the bytes as the file at `filePath` in the index; true when that changed the file.
    bool putFile(Index& index, const QString& filePathText, const QByteArray& bytes) const {
        const QByteArray filePath = filePathText.toUtf8();
        git_index_entry entry{};
        check(git_blob_create_from_buffer(&entry.id, repo.get(), bytes.constData(), size_t(bytes.size())),
              QStringLiteral("Cannot store %1").arg(VisibleText::escaped(filePathText)));
        const git_index_entry* old = git_index_get_bypath(index.get(), filePath.constData(), 0);
        const bool changed = !old || !git_oid_equal(&old->id, &entry.id) || old->mode != GIT_FILEMODE_BLOB;
        entry.mode = GIT_FILEMODE_BLOB;
        entry.path = filePath.constData();
        entry.file_size = uint32_t(bytes.size());
        check(git_index_add(index.get(), &entry),
              QStringLiteral("Cannot keep %1 in the history").arg(VisibleText::escaped(filePathText)));
        return changed;
    }

    // Writes the index as a tree and commits it on the branch after `parent`; returns the commit's id.
    QString commitIndex(Index& index, const Commit& parent, const QString& message,
                        const Author& author) const {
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
        check(git_commit_create(&commitId, repo.get(), "HEAD", sig.get(), sig.get(), "UTF-8",
                                message.toUtf8().constData(), tree.get(), parent ? 1 : 0, parents),
              QStringLiteral("Cannot commit to %1").arg(path));

        // A repository with a working tree (one the operator made) follows its branch: files as the
        // parent commit had them are brought up to date, files the operator edited are left as they are.
        // The commit stands even when that fails.
        if (!git_repository_is_bare(repo.get())) {
            git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
            co.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS;
            Tree before;
            if (parent && git_commit_tree(before.out(), parent.get()) == 0)
                co.baseline = before.get();
            else // the branch's first commit: nothing of it is in the working tree yet
                co.checkout_strategy |= GIT_CHECKOUT_RECREATE_MISSING;
            git_checkout_head(repo.get(), &co);
        }
        return oidText(&commitId);
    }

    // The id of the tree entry at `p` in the commit's tree; false when absent.
    static bool entryId(const git_commit* c, const QByteArray& p, git_oid* out) {
        if (!c)
            return false;
        Tree tree;
        if (git_commit_tree(tree.out(), c) < 0)
            return false;
        if (p.isEmpty()) {
            git_oid_cpy(out, git_tree_id(tree.get()));
            return true;
        }
        TreeEntry e;
        if (git_tree_entry_bypath(e.out(), tree.get(), p.constData()) < 0)
            return false;
        git_oid_cpy(out, git_tree_entry_id(e.get()));
        return true;
    }
};

const QStringList& ConfigHistory::fileNames() {
    static const QStringList names{QStringLiteral("SIDE-A.cfg"), QStringLiteral("SIDE-B.cfg"),
                                   QStringLiteral("FIRMINFO"), QStringLiteral("CONFINFO")};
    return names;
}

QString ConfigHistory::operationsFileName() {
    return QStringLiteral("OPERATIONS");
}

QString ConfigHistory::unsafeName(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("an empty name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" names a folder itself").arg(name);
    // git refuses its own folder under every name a file system may give it: any case, trailing dots or
    // blanks, an NTFS stream ("::$INDEX_ALLOCATION") or the short name "git~1". One such record must not
    // fail the whole run's commit, so these are refused here, router by router.
    QString bare = name.section(QLatin1Char(':'), 0, 0);
    while (bare.endsWith(QLatin1Char('.')) || bare.endsWith(QLatin1Char(' ')))
        bare.chop(1);
    if (bare.compare(QLatin1String(".git"), Qt::CaseInsensitive) == 0 ||
        bare.compare(QLatin1String("git~1"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("\"%1\" is git's own folder").arg(VisibleText::escaped(name));
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("\"%1\" holds a path separator").arg(VisibleText::escaped(name));
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            return QStringLiteral("\"%1\" holds a control character").arg(VisibleText::escaped(name));
    }
    return {};
}

QString ConfigHistory::routerPath(const QString& nodePath, const QString& recordName) {
    QStringList parts = nodePath.isEmpty() ? QStringList() : nodePath.split(QLatin1Char('/'));
    parts << recordName;
    for (const QString& part : parts)
        if (const QString why = unsafeName(part); !why.isEmpty())
            throw RudoError(QStringLiteral("Cannot keep \"%1\" in the history: %2")
                                .arg(VisibleText::escaped(parts.join(QLatin1Char('/'))), why));
    return parts.join(QLatin1Char('/'));
}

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
        const QString parent = QFileInfo(d->path).path();
        if (!QDir().mkpath(parent))
            throw RudoError(QStringLiteral("Cannot create the folder %1").arg(parent));
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw RudoError(
                QStringLiteral("Cannot create the backup repository %1: %2").arg(d->path, strerror(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
        throw RudoError(
            QStringLiteral("The backup repository %1 is not a folder; it is left as it is").arg(d->path));
    }

    if (git_repository_open_ext(d->repo.out(), native.constData(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) ==
        0)
        return;
    if (!emptyFolder(d->path))
        throw RudoError(
            QStringLiteral("%1 is neither a git repository nor an empty folder; choose another place for the "
                           "backup repository")
                .arg(d->path));

    // The history is written by this program only: bare, so there is no working tree to go stale.
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_NO_REINIT;
    opts.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    opts.initial_head = "main";
    opts.description = "Router configuration backups";
    const int rc = git_repository_init_ext(d->repo.out(), native.constData(), &opts);
    if (rc == GIT_EEXISTS) // made by another program just now
        check(git_repository_open_ext(d->repo.out(), native.constData(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr),
              QStringLiteral("Cannot open the backup repository %1").arg(d->path));
    else
        check(rc, QStringLiteral("Cannot create the backup repository %1").arg(d->path));
    chmod(native.constData(), 0700);
}

ConfigHistory::~ConfigHistory() = default;

bool ConfigHistory::started(const QString& path) {
    return QFileInfo(path).isDir() && !emptyFolder(path);
}

QString ConfigHistory::path() const {
    return d->path;
}

QString ConfigHistory::lockPath() const {
    return QDir(QString::fromUtf8(git_repository_path(d->repo.get()))).filePath(QLatin1String(kLockName));
}

ConfigHistory::RunResult ConfigHistory::commitRun(const QList<RouterFiles>& routers,
                                                  const QList<Failure>& failures, const Author& author,
                                                  std::chrono::milliseconds lockTimeout) {
    RecordLock lock;
    d->lock(lock, lockTimeout);
    Commit parent;
    Index index;
    d->branchIndex(parent, index);

    RunResult result;
    for (const RouterFiles& r : routers) {
        if (r.files.size() != fileNames().size())
            throw RudoError(
                QStringLiteral("%1: expected %2 files").arg(r.routerPath).arg(fileNames().size()));
        bool changed = false;
        for (int i = 0; i < fileNames().size(); ++i)
            changed =
                d->putFile(index, r.routerPath + QLatin1Char('/') + fileNames()[i], r.files[i]) || changed;
        (changed ? result.changed : result.unchanged) << r.routerPath;
    }
    if (result.changed.isEmpty())
        return result;

    QString message = QStringLiteral("backup: %1 routers, %2 changed, %3 failed\n")
                          .arg(routers.size() + failures.size())
                          .arg(result.changed.size())
                          .arg(failures.size());
    QStringList lines;
    for (const QString& p : result.changed)
        lines << QStringLiteral("%1: changed").arg(p);
    for (const Failure& f : failures)
        lines << QStringLiteral("%1: failed: %2").arg(f.routerPath, VisibleText::escaped(f.error));
    message += QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    result.commitId = d->commitIndex(index, parent, message, author);
    return result;
}

QString ConfigHistory::commitChanges(const QList<FileChange>& changes, const QString& message,
                                     const Author& author, std::chrono::milliseconds lockTimeout) {
    RecordLock lock;
    d->lock(lock, lockTimeout);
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
    return changed ? d->commitIndex(index, parent, message, author) : QString();
}

QString ConfigHistory::userName() {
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
    const QByteArray p = routerPath.toUtf8();
    git_oid oid;
    while (git_revwalk_next(&oid, walk.get()) == 0) {
        Commit c;
        check(git_commit_lookup(c.out(), d->repo.get(), &oid), QStringLiteral("Cannot read a commit"));
        if (!routerPath.isEmpty()) {
            git_oid here, before;
            const bool hasHere = Impl::entryId(c.get(), p, &here);
            Commit first;
            bool hasBefore = false;
            if (git_commit_parentcount(c.get()) > 0 && git_commit_parent(first.out(), c.get(), 0) == 0)
                hasBefore = Impl::entryId(first.get(), p, &before);
            if (hasHere == hasBefore && (!hasHere || git_oid_equal(&here, &before)))
                continue;
        }
        const git_time_t t = git_commit_time(c.get());
        const int offset = git_commit_time_offset(c.get());
        out << LogEntry{oidText(&oid), QDateTime::fromSecsSinceEpoch(t, Qt::OffsetFromUTC, offset * 60),
                        QString::fromUtf8(git_commit_message(c.get())).trimmed()};
    }
    return out;
}

QString ConfigHistory::resolve(const QString& rev) const {
    Commit c;
    d->commitOf(rev, c);
    return oidText(git_commit_id(c.get()));
}

QString ConfigHistory::parentOf(const QString& commitId) const {
    Commit c, p;
    d->commitOf(commitId, c);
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
    const QByteArray p = filePath.toUtf8();
    if (p.isEmpty() || p.contains('\0') || git_tree_entry_bypath(e.out(), tree.get(), p.constData()) < 0 ||
        git_tree_entry_type(e.get()) != GIT_OBJECT_BLOB)
        throw RudoError(QStringLiteral("No file %1 at %2")
                            .arg(VisibleText::escaped(filePath), VisibleText::escaped(rev)));
    Blob blob;
    check(git_blob_lookup(blob.out(), d->repo.get(), git_tree_entry_id(e.get())),
          QStringLiteral("Cannot read %1").arg(filePath));
    return QByteArray(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      qsizetype(git_blob_rawsize(blob.get())));
}

QString ConfigHistory::diff(const QString& routerPath, const QString& fromRev, const QString& toRev) const {
    Commit from, to;
    Tree fromTree, toTree;
    if (!fromRev.isEmpty()) {
        d->commitOf(fromRev, from);
        check(git_commit_tree(fromTree.out(), from.get()), QStringLiteral("Cannot read a tree"));
    }
    d->commitOf(toRev, to);
    check(git_commit_tree(toTree.out(), to.get()), QStringLiteral("Cannot read a tree"));

    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Configurations are text even where a stray byte would make git call them binary.
    opts.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    QList<QByteArray> specs;
    for (const QString& f : fileNames() + QStringList{operationsFileName()})
        specs << (routerPath + QLatin1Char('/') + f).toUtf8();
    std::vector<char*> specPtrs;
    for (QByteArray& s : specs)
        specPtrs.push_back(s.data());
    if (!routerPath.isEmpty()) {
        opts.pathspec.strings = specPtrs.data();
        opts.pathspec.count = specPtrs.size();
    }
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
