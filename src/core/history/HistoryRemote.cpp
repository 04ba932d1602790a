#include "core/history/HistoryRemote.h"

#include "core/Error.h"
#include "core/fileio/RecordLock.h"
#include "core/text/VisibleText.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

#include "core/history/GitSupport.h"

#include <git2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using namespace GitSupport;

// Syncs `path` (with `wholeFileSystem`, the file system holding it: the objects the merge and the fetch
// wrote, which libgit2 and git leave unsynced). Throws RudoError.
void syncToDisk(const QString& path, bool wholeFileSystem) {
    if (const QString why = syncPath(path, wholeFileSystem); !why.isEmpty())
        throw RudoError(QStringLiteral("Cannot sync %1 to the disk: %2").arg(path, why));
}

QString oidText(const git_oid& oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return QString::fromLatin1(buf);
}

// ---- the git command line ------------------------------------------------------------------------

struct GitRun {
    int exitCode = -1;
    bool timedOut = false; // killed, or given up by git itself for a stalled transfer
    QString startError;
    QByteArray out;
    QByteArray err;
    bool ok() const { return !timedOut && startError.isEmpty() && exitCode == 0; }
};

int wholeSeconds(std::chrono::milliseconds t) {
    return std::max(1, int(std::ceil(double(t.count()) / 1000.0)));
}

// The environment of a git that talks to the remote: never a prompt, messages in English (they are
// read here), and ssh bounded like every other wait unless the user chose their own ssh command.
QProcessEnvironment gitEnvironment(const QString& repoPath, std::chrono::milliseconds timeout) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    // An askpass program would open a dialogue on the desktop; credential helpers still answer.
    env.insert(QStringLiteral("GIT_ASKPASS"), QStringLiteral("false"));
    env.insert(QStringLiteral("SSH_ASKPASS"), QStringLiteral("false"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.remove(QStringLiteral("LANGUAGE"));
    bool userSsh = env.contains(QStringLiteral("GIT_SSH_COMMAND")) || env.contains(QStringLiteral("GIT_SSH"));
    if (!userSsh) {
        Repo repo;
        Config cfg;
        git_buf value = GIT_BUF_INIT;
        if (git_repository_open(repo.out(), repoPath.toUtf8().constData()) == 0 &&
            git_repository_config_snapshot(cfg.out(), repo.get()) == 0 &&
            git_config_get_string_buf(&value, cfg.get(), "core.sshCommand") == 0)
            userSsh = true;
        git_buf_dispose(&value);
    }
    if (!userSsh) {
        const int s = wholeSeconds(timeout);
        env.insert(QStringLiteral("GIT_SSH_COMMAND"),
                   QStringLiteral("ssh -o BatchMode=yes -o ConnectTimeout=%1 -o ServerAliveInterval=%2 "
                                  "-o ServerAliveCountMax=3")
                       .arg(s)
                       .arg(std::max(1, s / 3)));
    }
    return env;
}

// Runs `git -C repo <bounded options> args`. The child (and whatever it starts: ssh, the HTTP helper,
// upload-pack) is killed as a group once it has printed nothing for `timeout`; progress is asked for,
// so a transfer that moves keeps it alive however long it takes.
GitRun runGit(const QString& repoPath, const QStringList& args, std::chrono::milliseconds timeout) {
    const int s = wholeSeconds(timeout);
    QStringList all{QStringLiteral("-C"), repoPath, QStringLiteral("-c"),
                    QStringLiteral("http.lowSpeedLimit=1"), QStringLiteral("-c"),
                    QStringLiteral("http.lowSpeedTime=%1").arg(s),
                    // No housekeeping left running behind our back in the history.
                    QStringLiteral("-c"), QStringLiteral("gc.auto=0"), QStringLiteral("-c"),
                    QStringLiteral("maintenance.auto=false"),
                    // What a remote sends is checked before it joins the history.
                    QStringLiteral("-c"), QStringLiteral("transfer.fsckObjects=true")};
    all += args;

    QProcess p;
    p.setProcessEnvironment(gitEnvironment(repoPath, timeout));
    // A group of its own, so that a kill reaches what git started; and git goes when we go, rather than
    // outliving a program that was ended while it waited.
    p.setChildProcessModifier([] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    p.start(QStringLiteral("git"), all);
    GitRun r;
    if (!p.waitForStarted(int(timeout.count()))) {
        r.startError = QStringLiteral("Cannot run git: %1").arg(p.errorString());
        return r;
    }
    const qint64 pid = p.processId();
    p.closeWriteChannel();
    QElapsedTimer quiet;
    quiet.start();
    while (!p.waitForFinished(200)) {
        if (p.state() == QProcess::NotRunning)
            break;
        const QByteArray o = p.readAllStandardOutput();
        const QByteArray e = p.readAllStandardError();
        if (!o.isEmpty() || !e.isEmpty()) {
            r.out += o;
            r.err += e;
            quiet.restart();
        } else if (quiet.hasExpired(timeout.count())) {
            r.timedOut = true;
            ::kill(pid_t(-pid), SIGKILL);
            p.kill();
            p.waitForFinished(10000);
            break;
        }
    }
    r.out += p.readAllStandardOutput();
    r.err += p.readAllStandardError();
    if (!r.timedOut && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    // The HTTP transport gives up a stalled transfer by itself (http.lowSpeedTime), or ssh its
    // connection (ConnectTimeout, ServerAliveInterval): the same limit, so the same message.
    static const QRegularExpression stalled(
        QStringLiteral("Operation too slow|Connection timed out|Operation timed out|Timeout, server .* not "
                       "responding"));
    if (r.exitCode != 0 && stalled.match(QString::fromUtf8(r.err)).hasMatch())
        r.timedOut = true;
    return r;
}

// git's own reason, without progress lines and with no URL's userinfo.
QString gitReason(const GitRun& r) {
    QStringList lines;
    for (const QByteArray& raw : r.err.split('\n')) {
        // Progress overwrites itself with carriage returns; only its last state matters, and none of it
        // explains a failure.
        QByteArray line = raw;
        while (line.endsWith('\r'))
            line.chop(1);
        line = line.mid(line.lastIndexOf('\r') + 1).trimmed();
        if (line.isEmpty())
            continue;
        const QString text = QString::fromUtf8(line);
        static const QRegularExpression progress(QStringLiteral(
            "^(remote: )?(Enumerating|Counting|Compressing|Writing|Receiving|Resolving|Total|Unpacking) "));
        // The askpass we set only stands in for a dialogue; its refusal explains nothing.
        if (progress.match(text).hasMatch() || text.contains(QLatin1String("askpass response")))
            continue;
        lines << text;
    }
    QString reason = lines.isEmpty() ? QStringLiteral("git ended with status %1").arg(r.exitCode)
                                     : lines.join(QStringLiteral("; "));
    reason = VisibleText::escaped(HistoryRemote::redacted(reason));
    static const QRegularExpression login(
        QStringLiteral("Authentication failed|could not read (Username|Password)|Permission denied|"
                       "terminal prompts disabled|Host key verification failed|HTTP 40[13]"),
        QRegularExpression::CaseInsensitiveOption);
    if (login.match(reason).hasMatch())
        reason += QStringLiteral(" (the remote wants a login: give it through an SSH agent or git's "
                                 "credential helper, not a password in the remote's address)");
    return reason;
}

// ---- the merge -----------------------------------------------------------------------------------

struct Entry {
    git_oid id{};
    git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
    bool present() const { return mode != GIT_FILEMODE_UNREADABLE; }
    bool operator==(const Entry& o) const {
        return mode == o.mode && (!present() || git_oid_equal(&id, &o.id));
    }
};
using Files = QMap<QByteArray, Entry>;

Files filesOf(git_repository* repo, const git_commit* commit) {
    Files files;
    if (!commit)
        return files;
    Tree tree;
    check(git_commit_tree(tree.out(), commit), QStringLiteral("Cannot read a tree"));
    check(git_tree_walk(
              tree.get(), GIT_TREEWALK_PRE,
              [](const char* root, const git_tree_entry* e, void* payload) {
                  if (git_tree_entry_type(e) == GIT_OBJECT_TREE)
                      return 0;
                  Entry entry;
                  git_oid_cpy(&entry.id, git_tree_entry_id(e));
                  entry.mode = git_tree_entry_filemode(e);
                  static_cast<Files*>(payload)->insert(QByteArray(root) + git_tree_entry_name(e), entry);
                  return 0;
              },
              &files),
          QStringLiteral("Cannot read a tree"));
    (void)repo;
    return files;
}

Entry entryAt(const git_commit* commit, const QByteArray& path) {
    Entry e;
    Tree tree;
    if (git_commit_tree(tree.out(), commit) < 0)
        return e;
    TreeEntry te;
    if (git_tree_entry_bypath(te.out(), tree.get(), path.constData()) == 0 &&
        git_tree_entry_type(te.get()) == GIT_OBJECT_BLOB) {
        git_oid_cpy(&e.id, git_tree_entry_id(te.get()));
        e.mode = git_tree_entry_filemode(te.get());
    }
    return e;
}

// When each of `paths` was last touched on the side ending in `tip` (commits the base has are not
// looked at): the commit time of the newest commit whose file differs from every parent's.
QHash<QByteArray, qint64> lastTouched(git_repository* repo, const git_oid& tip, const git_oid* base,
                                      const QList<QByteArray>& paths) {
    QHash<QByteArray, qint64> when;
    Revwalk walk;
    check(git_revwalk_new(walk.out(), repo), QStringLiteral("Cannot walk the history"));
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    check(git_revwalk_push(walk.get(), &tip), QStringLiteral("Cannot walk the history"));
    if (base)
        check(git_revwalk_hide(walk.get(), base), QStringLiteral("Cannot walk the history"));
    git_oid oid;
    while (when.size() < paths.size() && git_revwalk_next(&oid, walk.get()) == 0) {
        Commit c;
        check(git_commit_lookup(c.out(), repo, &oid), QStringLiteral("Cannot read a commit"));
        std::vector<std::unique_ptr<Commit>> parents;
        for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) {
            auto p = std::make_unique<Commit>();
            check(git_commit_parent(p->out(), c.get(), i), QStringLiteral("Cannot read a commit"));
            parents.push_back(std::move(p));
        }
        for (const QByteArray& path : paths) {
            if (when.contains(path))
                continue;
            const Entry mine = entryAt(c.get(), path);
            const bool touched = std::all_of(parents.cbegin(), parents.cend(), [&](const auto& p) {
                return !(entryAt(p->get(), path) == mine);
            });
            if (touched)
                when.insert(path, qint64(git_commit_time(c.get())));
        }
    }
    return when;
}

bool isOperations(const QByteArray& path) {
    const QByteArray name = ConfigHistory::operationsFileName().toUtf8();
    return path == name || path.endsWith('/' + name);
}

QByteArray blobBytes(git_repository* repo, const git_oid& id) {
    Blob blob;
    check(git_blob_lookup(blob.out(), repo, &id), QStringLiteral("Cannot read a file of the history"));
    return QByteArray(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      qsizetype(git_blob_rawsize(blob.get())));
}

struct Merged {
    git_oid tree{};
    QStringList notes; // files both sides changed and how each was settled
};

Merged mergeTrees(git_repository* repo, const git_commit* ours, const git_commit* theirs) {
    git_oid baseId;
    const int found = git_merge_base(&baseId, repo, git_commit_id(ours), git_commit_id(theirs));
    if (found < 0 && found != GIT_ENOTFOUND)
        check(found, QStringLiteral("Cannot find the common history"));
    Commit base;
    if (found == 0)
        check(git_commit_lookup(base.out(), repo, &baseId), QStringLiteral("Cannot read a commit"));

    const Files o = filesOf(repo, ours), t = filesOf(repo, theirs), b = filesOf(repo, base.get());
    QList<QByteArray> paths = o.keys();
    for (auto it = t.cbegin(); it != t.cend(); ++it)
        if (!o.contains(it.key()))
            paths << it.key();
    std::sort(paths.begin(), paths.end());

    Files result;
    QList<QByteArray> newest; // both changed, neither an OPERATIONS file
    for (const QByteArray& path : paths) {
        const Entry eo = o.value(path), et = t.value(path), eb = b.value(path);
        if (eo == et || et == eb)
            result.insert(path, eo);
        else if (eo == eb)
            result.insert(path, et);
        else if (isOperations(path) && eo.present() && et.present()) {
            const QByteArray bytes =
                HistoryRemote::mergeOperations(blobBytes(repo, eo.id), blobBytes(repo, et.id));
            Entry e = eo;
            check(git_blob_create_from_buffer(&e.id, repo, bytes.constData(), size_t(bytes.size())),
                  QStringLiteral("Cannot write a file of the history"));
            result.insert(path, e);
        } else
            newest << path;
    }
    Merged m;
    if (!newest.isEmpty()) {
        const git_oid* hide = found == 0 ? &baseId : nullptr;
        const auto ourTimes = lastTouched(repo, *git_commit_id(ours), hide, newest);
        const auto theirTimes = lastTouched(repo, *git_commit_id(theirs), hide, newest);
        for (const QByteArray& path : newest) {
            const Entry eo = o.value(path), et = t.value(path);
            const qint64 to = ourTimes.value(path, 0), tt = theirTimes.value(path, 0);
            // Equal times: the greater blob id, so that either operator's merge makes the same tree.
            const bool takeOurs = to != tt ? to > tt : git_oid_cmp(&eo.id, &et.id) > 0;
            result.insert(path, takeOurs ? eo : et);
            m.notes << QString::fromUtf8(path);
        }
    }
    for (const QByteArray& path : paths)
        if (isOperations(path) && !(o.value(path) == t.value(path)) && !(o.value(path) == b.value(path)) &&
            !(t.value(path) == b.value(path)))
            m.notes << QString::fromUtf8(path);
    std::sort(m.notes.begin(), m.notes.end());
    m.notes.removeDuplicates();

    Index index;
    check(git_index_new(index.out()), QStringLiteral("Cannot merge the histories"));
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        if (!it.value().present())
            continue;
        git_index_entry e{};
        e.mode = uint32_t(it.value().mode);
        git_oid_cpy(&e.id, &it.value().id);
        e.path = it.key().constData();
        check(git_index_add(index.get(), &e), QStringLiteral("Cannot merge the histories"));
    }
    check(git_index_write_tree_to(&m.tree, index.get(), repo),
          QStringLiteral("Cannot write the merged tree"));
    return m;
}

git_oid branchTip(git_repository* repo, const QByteArray& branchRef) {
    git_oid id;
    check(git_reference_name_to_id(&id, repo, branchRef.constData()),
          QStringLiteral("Cannot read the branch %1").arg(QString::fromUtf8(branchRef)));
    return id;
}

// Brings the fetched `theirs` into the local branch: moved to it when the branch is behind, a merge
// commit when both moved on. Returns the merge commit's id, "" when none was made.
QString integrate(ConfigHistory& history, git_repository* repo, const QByteArray& branchRef,
                  const git_oid& theirsId, const HistoryRemote::Options& opt, const QString& shownRemote) {
    // A local commit made between reading the branch and taking the lock starts it over; each such
    // round is one writer's turn, so the rounds are few.
    for (int round = 0; round < 100; ++round) {
        const git_oid oursId = branchTip(repo, branchRef);
        if (git_oid_equal(&oursId, &theirsId) || git_graph_descendant_of(repo, &oursId, &theirsId) == 1)
            return {};
        const bool behind = git_graph_descendant_of(repo, &theirsId, &oursId) == 1;

        Commit ours, theirs;
        check(git_commit_lookup(ours.out(), repo, &oursId), QStringLiteral("Cannot read the branch"));
        check(git_commit_lookup(theirs.out(), repo, &theirsId),
              QStringLiteral("Cannot read the remote's branch"));
        std::optional<Merged> merged;
        if (!behind)
            merged = mergeTrees(repo, ours.get(), theirs.get());

        RecordLock lock;
        if (const QString why = lock.acquire(history.lockPath(), opt.lockTimeout, 0600); !why.isEmpty())
            throw RudoError(QStringLiteral("The backup repository %1 is busy: %2").arg(history.path(), why));
        if (const git_oid now = branchTip(repo, branchRef); !git_oid_equal(&now, &oursId))
            continue;

        git_oid newTip = theirsId;
        QString made;
        if (merged) {
            Tree tree;
            check(git_tree_lookup(tree.out(), repo, &merged->tree),
                  QStringLiteral("Cannot read the merged tree"));
            const QString name = opt.author.name.isEmpty() ? ConfigHistory::userName() : opt.author.name;
            const QString email = opt.author.email.isEmpty() ? ConfigHistory::userName() + QLatin1Char('@') +
                                                                   QSysInfo::machineHostName()
                                                             : opt.author.email;
            Signature sig;
            check(git_signature_now(sig.out(), name.toUtf8().constData(), email.toUtf8().constData()),
                  QStringLiteral("Cannot use the author \"%1 <%2>\"")
                      .arg(VisibleText::escaped(name), VisibleText::escaped(email)));
            QString message =
                QStringLiteral("merge: %1 of %2\n")
                    .arg(QString::fromUtf8(branchRef).section(QLatin1Char('/'), 2), shownRemote);
            if (!merged->notes.isEmpty()) {
                message += QStringLiteral("\nChanged on both sides (the later read kept; OPERATIONS: the "
                                          "lines of both):\n");
                for (const QString& n : merged->notes)
                    message += QStringLiteral("%1\n").arg(VisibleText::escaped(n));
            }
            const git_commit* parents[] = {ours.get(), theirs.get()};
            check(git_commit_create(&newTip, repo, nullptr, sig.get(), sig.get(), "UTF-8",
                                    message.toUtf8().constData(), tree.get(), 2, parents),
                  QStringLiteral("Cannot make the merge commit"));
            made = oidText(newTip);
        }
        // The merged objects (and the fetched ones they name) reach the disk before the branch names
        // them, and the moved branch before the merge counts as made, as for every local commit.
        const QString gitDir = QString::fromUtf8(git_repository_path(repo));
        syncToDisk(gitDir + QStringLiteral("objects"), true);
        Reference moved;
        check(git_reference_create_matching(moved.out(), repo, branchRef.constData(), &newTip, 1, &oursId,
                                            "rudodovu: merge of the remote's branch"),
              QStringLiteral("Cannot move the branch"));
        syncToDisk(gitDir + QString::fromUtf8(branchRef), false);
        syncToDisk(QFileInfo(gitDir + QString::fromUtf8(branchRef)).path(), false);
        return made;
    }
    throw RudoError(QStringLiteral("The branch kept moving while the remote's branch was merged"));
}

enum class PushOutcome { Done, Raced, Failed };

// Reads `git push --porcelain`: a refused update of our ref that a fresh fetch may cure, or another
// failure.
PushOutcome pushOutcome(const GitRun& r, const QByteArray& branchRef) {
    if (r.ok())
        return PushOutcome::Done;
    if (r.timedOut || !r.startError.isEmpty())
        return PushOutcome::Failed;
    for (const QByteArray& line : r.out.split('\n')) {
        if (!line.startsWith('!') || !line.contains(branchRef))
            continue;
        static const QRegularExpression raced(
            QStringLiteral("fetch first|non-fast-forward|stale info|cannot lock ref|failed to update ref|"
                           "incorrect old value"));
        if (raced.match(QString::fromUtf8(line)).hasMatch())
            return PushOutcome::Raced;
    }
    return PushOutcome::Failed;
}

// The remote as git is given it: a remote of the repository by name, a URL (also scp-like
// "host:path"), else a path taken from the current folder, as the operator wrote it.
QString remoteForGit(git_repository* repo, const QString& remote) {
    // Asked of the configuration, not of git_remote_lookup(): libgit2 1.5 leaks the matches of the
    // insteadOf rewriting that a lookup does.
    Config cfg;
    git_buf url = GIT_BUF_INIT;
    const QByteArray key = QByteArray("remote.") + remote.toUtf8() + ".url";
    const bool named = git_repository_config_snapshot(cfg.out(), repo) == 0 &&
                       git_config_get_string_buf(&url, cfg.get(), key.constData()) == 0;
    git_buf_dispose(&url);
    if (named)
        return remote;
    if (remote.contains(QLatin1String("://")))
        return remote;
    const qsizetype colon = remote.indexOf(QLatin1Char(':'));
    if (colon > 0 && !remote.left(colon).contains(QLatin1Char('/')))
        return remote;
    return QFileInfo(remote).absoluteFilePath();
}

QString limitText(std::chrono::milliseconds t) {
    return QString::number(double(t.count()) / 1000.0, 'g', 6);
}

} // namespace

QString HistoryRemote::trackingRef(const QString& branch) {
    return QStringLiteral("refs/remotes/rudodovu/") + branch;
}

QString HistoryRemote::redacted(const QString& text) {
    // The userinfo runs from the scheme to the last "@" before the host's end, so a password holding
    // an "@" goes as a whole.
    static const QRegularExpression userinfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/\\s'\"<>]*@"));
    QString out = text;
    out.replace(userinfo, QStringLiteral("\\1***@"));
    return out;
}

QByteArray HistoryRemote::mergeOperations(const QByteArray& ours, const QByteArray& theirs) {
    struct Line {
        qint64 time;
        QByteArray text;
    };
    QList<Line> lines;
    QSet<QByteArray> seen;
    for (const QByteArray* side : {&ours, &theirs}) {
        qint64 previous = std::numeric_limits<qint64>::min();
        QList<QByteArray> parts = side->split('\n');
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        for (const QByteArray& text : parts) {
            const QByteArray field = text.left(text.indexOf('\t') < 0 ? text.size() : text.indexOf('\t'));
            const QDateTime t = QDateTime::fromString(QString::fromLatin1(field), Qt::ISODateWithMs);
            if (t.isValid())
                previous = t.toMSecsSinceEpoch();
            if (seen.contains(text))
                continue;
            seen.insert(text);
            lines.append({previous, text});
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return a.time != b.time ? a.time < b.time : a.text < b.text;
    });
    QByteArray out;
    for (const Line& l : lines)
        out += l.text + '\n';
    return out;
}

HistoryRemote::Result HistoryRemote::sync(ConfigHistory& history, const Options& opt) {
    const LibGit2 libgit2;
    Result result;
    const QString shown = VisibleText::escaped(redacted(opt.remote));
    if (opt.remote.isEmpty() || opt.remote.startsWith(QLatin1Char('-'))) {
        result.error = QStringLiteral("Not a remote: \"%1\"").arg(shown);
        return result;
    }
    try {
        Repo repo;
        check(git_repository_open(repo.out(), history.path().toUtf8().constData()),
              QStringLiteral("Cannot open %1").arg(history.path()));
        Reference head;
        const int rc = git_repository_head(head.out(), repo.get());
        if (rc == GIT_EUNBORNBRANCH) {
            result.error = QStringLiteral("Nothing to push: the history has no commit yet");
            return result;
        }
        check(rc, QStringLiteral("Cannot read the branch"));
        if (!git_reference_is_branch(head.get())) {
            result.error = QStringLiteral("Nothing to push: the history is not on a branch");
            return result;
        }
        const QByteArray branchRef = git_reference_name(head.get());
        const QString branch = QString::fromUtf8(git_reference_shorthand(head.get()));
        const QByteArray tracking = trackingRef(branch).toUtf8();
        const QString url = remoteForGit(repo.get(), opt.remote);
        const QString repoPath = history.path();
        // git's reason for a folder that is not there speaks of access rights and protocols; a
        // mistyped path is better named as one.
        const QString localPath = url.startsWith(QLatin1Char('/'))           ? url
                                  : url.startsWith(QLatin1String("file://")) ? QUrl(url).toLocalFile()
                                                                             : QString();
        if (!localPath.isEmpty() && !QFileInfo::exists(localPath)) {
            result.error = QStringLiteral("Cannot fetch from %1: the folder %2 does not exist")
                               .arg(shown, VisibleText::escaped(localPath));
            return result;
        }
        const auto timedOut = [&](const QString& what) {
            return QStringLiteral("%1 %2 gave up: no answer from the remote for %3 s (backup.remote_timeout)")
                .arg(what, shown, limitText(opt.timeout));
        };

        for (int attempt = 1; attempt <= std::max(1, opt.tries); ++attempt) {
            const GitRun fetch = runGit(
                repoPath,
                {QStringLiteral("fetch"), QStringLiteral("--no-tags"),
                 QStringLiteral("--no-write-fetch-head"), QStringLiteral("--progress"), url,
                 QStringLiteral("+%1:%2").arg(QString::fromUtf8(branchRef), QString::fromUtf8(tracking))},
                opt.timeout);
            if (fetch.timedOut) {
                result.error = timedOut(QStringLiteral("The fetch from"));
                return result;
            }
            const bool absent = fetch.exitCode != 0 && fetch.err.contains("couldn't find remote ref");
            // Another sync of this history moving the private ref at the same moment: its fetch serves
            // this one too, the next try reads it.
            if (!fetch.ok() && !absent && fetch.err.contains("cannot lock ref") && attempt < opt.tries)
                continue;
            if (!fetch.ok() && !absent) {
                result.error =
                    QStringLiteral("Cannot fetch from %1: %2")
                        .arg(shown, fetch.startError.isEmpty() ? gitReason(fetch) : fetch.startError);
                return result;
            }
            if (!absent) {
                const git_oid theirs = branchTip(repo.get(), tracking);
                const QString made = integrate(history, repo.get(), branchRef, theirs, opt, shown);
                if (!made.isEmpty())
                    result.mergeCommit = made;
            }

            ++result.pushes;
            // The commit itself rather than the branch's name: a local commit landing meanwhile waits for
            // the next push, and what the remote holds afterwards is known.
            const git_oid pushed = branchTip(repo.get(), branchRef);
            const GitRun push =
                runGit(repoPath,
                       {QStringLiteral("push"), QStringLiteral("--porcelain"), QStringLiteral("--progress"),
                        url, QStringLiteral("%1:%2").arg(oidText(pushed), QString::fromUtf8(branchRef))},
                       opt.timeout);
            switch (pushOutcome(push, branchRef)) {
            case PushOutcome::Done: {
                Reference ref;
                git_reference_create(ref.out(), repo.get(), tracking.constData(), &pushed, 1,
                                     "rudodovu: pushed");
                return result;
            }
            case PushOutcome::Raced:
                continue;
            case PushOutcome::Failed:
                result.error = push.timedOut ? timedOut(QStringLiteral("The push to"))
                                             : QStringLiteral("Push to %1 failed: %2")
                                                   .arg(shown, push.startError.isEmpty() ? gitReason(push)
                                                                                         : push.startError);
                return result;
            }
        }
        result.error =
            QStringLiteral("Push to %1 failed: refused %2 times because the remote's branch kept "
                           "moving; the local history keeps every commit, the next push tries again")
                .arg(shown)
                .arg(result.pushes);
    } catch (const RudoError& e) {
        result.error =
            QStringLiteral("Cannot share the history with %1: %2").arg(shown, redacted(e.message()));
    }
    return result;
}
