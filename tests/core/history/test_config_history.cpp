// The configuration history, checked through the git command line: what libgit2 wrote must be what
// git reads, byte for byte, and a repository git's own checks accept.

#include "../../fixtures/GitCommand.h"
#include "../../fixtures/TinyTmpfs.h"
#include "core/fileio/RecordLock.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <latch>
#include <sys/stat.h>
#include <thread>

namespace {

// Gives 0 when git fails, which is also what happens while HEAD names a branch without commits, so
// callers can expect 0 for a repository nothing was written to.
int commitCount(const QString& repo) {
    const Git g = git(repo, {"rev-list", "--count", "HEAD"});
    return g.exitCode == 0 ? g.out.trimmed().toInt() : 0;
}

// Just side A has to be given. The other files stay constant, so two calls with the same path and
// side A build identical input, which the tests for unchanged routers rely on.
ConfigHistory::RouterFiles router(const QString& path, const QByteArray& sideA,
                                  const QByteArray& sideB = "b\r\n") {
    return {path, {sideA, sideB, "SIDE-A FIRM VER:1.0\r\n", "conf info\r\n"}};
}

const ConfigHistory::Author kAuthor{QStringLiteral("Backup Test"), QStringLiteral("backup@test.example")};
constexpr char kChildRepo[] = "RUDO_HISTORY_CHILD_REPO";

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Sets a file's or folder's modification time an hour back (or `seconds`), as a leftover of long ago
// has it.
bool makeOld(const QString& path, int seconds = 3600) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Files of one commit: path in the tree and bytes.
using Files = QList<QPair<QString, QByteArray>>;

// A history as earlier versions of this program left it: bare, described as theirs, no mark, a commit
// per entry of `commits` (each adds or replaces files), made with the git command line.
bool makeEarlierHistory(const QString& dir, const QString& repo, const QList<Files>& commits) {
    const QString work = QDir(dir).filePath("earlier-work");
    if (git(dir, {"init", "-q", "-b", "main", work}).exitCode != 0)
        return false;
    for (const Files& files : commits) {
        for (const auto& [path, bytes] : files)
            if (!writeFile(QDir(work).filePath(path), bytes))
                return false;
        if (git(work, {"add", "-A"}).exitCode != 0 ||
            git(work,
                {"-c", "user.name=Earlier", "-c", "user.email=e@x", "commit", "-q", "-m", "backup: earlier"})
                    .exitCode != 0)
            return false;
    }
    return git(dir, {"clone", "-q", "--bare", work, repo}).exitCode == 0 &&
           git(repo, {"remote", "remove", "origin"}).exitCode == 0 &&
           writeFile(QDir(repo).filePath("description"), "Router configuration backups\n");
}

// gtest builds a new fixture for each test, so no repository or lock file carries over from one
// test to the next.
class History : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The fixture does not create this folder: it is up to ConfigHistory, or to a test's own git
    // init, to make it.
    QString repoPath() const { return dir.filePath("backup"); }
    QTemporaryDir dir;
};

} // namespace

// Whatever the router sent comes back from git exactly: CP932, bytes no code page knows, NUL, bare CR,
// an empty file.
TEST_F(History, FilesAreStoredByteExact) {
    const QList<QByteArray> contents{
        Cp932::encode(QStringLiteral("hostname 東京\r\ninterface lan\r\n")),
        QByteArray("\x81\x00\xff\xfe\x80\xa0 broken lead \x82", 14),
        QByteArray("a\rb\nc\r\n\x1b[2J"),
        QByteArray(),
    };
    ConfigHistory h(repoPath());
    QList<ConfigHistory::RouterFiles> routers;
    for (int i = 0; i < contents.size(); ++i)
        routers << router(ConfigHistory::routerPath("Tokyo/east", QStringLiteral("r%1.ini").arg(i)),
                          contents[i]);
    const auto result = h.commitRun(routers, {}, kAuthor);
    EXPECT_FALSE(result.commitId.isEmpty());
    EXPECT_EQ(result.changed.size(), contents.size());

    for (int i = 0; i < contents.size(); ++i) {
        const QString file = QStringLiteral("Tokyo/east/r%1.ini/SIDE-A.cfg").arg(i);
        const Git shown = git(repoPath(), {"show", "HEAD:" + file});
        ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
        EXPECT_EQ(shown.out, contents[i]) << i;
        EXPECT_EQ(h.fileAt("HEAD", file), contents[i]) << i;
    }
    const Git files = git(repoPath(), {"ls-tree", "-r", "--name-only", "HEAD", "Tokyo/east/r0.ini"});
    EXPECT_EQ(files.out,
              "Tokyo/east/r0.ini/CONFINFO\nTokyo/east/r0.ini/FIRMINFO\nTokyo/east/r0.ini/SIDE-A.cfg\n"
              "Tokyo/east/r0.ini/SIDE-B.cfg\n");
    // The tree names its layout, and the repository is marked as this program's.
    EXPECT_EQ(git(repoPath(), {"ls-tree", "--name-only", "HEAD"}).out, ".layout\nTokyo\n");
    EXPECT_TRUE(git(repoPath(), {"show", "HEAD:.layout"}).out.startsWith("2\n"));
    EXPECT_EQ(git(repoPath(), {"config", "--local", "rudodovu.layout"}).out, "2\n");
    EXPECT_EQ(git(repoPath(), {"rev-parse", "--is-bare-repository"}).out, "true\n");
    const Git author = git(repoPath(), {"log", "-1", "--format=%an <%ae>|%s"});
    EXPECT_EQ(author.out, "Backup Test <backup@test.example>|backup: 4 routers, 4 changed, 0 failed\n");
    EXPECT_EQ(git(repoPath(), {"symbolic-ref", "HEAD"}).out, "refs/heads/main\n");
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);

    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(repoPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs with nothing new commit nothing; a change commits only that router, a failure keeps the old
// files, and the log of a router lists only the commits that touched it.
TEST_F(History, CommitsOnlyChangesAndKeepsFailedRouters) {
    const QString r1 = ConfigHistory::routerPath("office", "r1.ini");
    const QString r2 = ConfigHistory::routerPath("office", "r2.ini");
    {
        ConfigHistory h(repoPath());
        ASSERT_FALSE(
            h.commitRun({router(r1, "one\r\n"), router(r2, "two\r\n")}, {}, kAuthor).commitId.isEmpty());
    }
    ConfigHistory h(repoPath()); // opened again, as the next run does
    const auto same = h.commitRun({router(r1, "one\r\n"), router(r2, "two\r\n")}, {}, kAuthor);
    EXPECT_TRUE(same.commitId.isEmpty());
    EXPECT_EQ(same.unchanged.size(), 2);
    EXPECT_EQ(commitCount(repoPath()), 1);

    // Nothing changed but a router failed: still no commit.
    EXPECT_TRUE(
        h.commitRun({router(r1, "one\r\n")}, {{r2, "Connection refused"}}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(commitCount(repoPath()), 1);

    const auto changed =
        h.commitRun({router(r1, "one\r\nnew line\r\n")}, {{r2, "530 Login incorrect."}}, kAuthor);
    ASSERT_FALSE(changed.commitId.isEmpty());
    EXPECT_EQ(changed.changed, QStringList{r1});
    EXPECT_EQ(commitCount(repoPath()), 2);
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%B"}).out,
              "backup: 2 routers, 1 changed, 1 failed\n\noffice/r1.ini: changed\noffice/r2.ini: failed: 530 "
              "Login incorrect.\n\n");
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:office/r2.ini/SIDE-A.cfg"}).out, "two\r\n");

    const auto log1 = h.log(r1);
    ASSERT_EQ(log1.size(), 2);
    EXPECT_EQ(log1[0].id, changed.commitId);
    EXPECT_EQ(log1[0].message.section('\n', 0, 0), "backup: 2 routers, 1 changed, 1 failed");
    EXPECT_TRUE(log1[0].date.isValid());
    EXPECT_EQ(h.log(r2).size(), 1);
    EXPECT_EQ(h.log().size(), 2);
    EXPECT_EQ(h.parentOf(changed.commitId), log1[1].id);
    EXPECT_EQ(h.fileAt(log1[1].id, r1 + "/SIDE-A.cfg"), "one\r\n");
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}

TEST_F(History, DiffShowsTheRoutersChangeDecoded) {
    ConfigHistory h(repoPath());
    const QString r = ConfigHistory::routerPath({}, "r1.ini");
    h.commitRun({router(r, Cp932::encode(QStringLiteral("hostname 東京\r\nip 10.0.0.1\r\n")))}, {}, kAuthor);
    h.commitRun({router(r, Cp932::encode(QStringLiteral("hostname 大阪\r\nip 10.0.0.1\r\n"))),
                 router(ConfigHistory::routerPath({}, "other.ini"), "x")},
                {}, kAuthor);
    const QString d = h.diff(r, "HEAD~1", "HEAD");
    EXPECT_TRUE(d.contains(QStringLiteral("--- a/r1.ini/SIDE-A.cfg")));
    EXPECT_TRUE(d.contains(QStringLiteral("-hostname 東京")));
    EXPECT_TRUE(d.contains(QStringLiteral("+hostname 大阪")));
    EXPECT_TRUE(d.contains(QStringLiteral(" ip 10.0.0.1")));
    EXPECT_FALSE(d.contains(QStringLiteral("other"))); // only the router's own folder
    // From the empty tree: the router's first backup as a whole.
    EXPECT_TRUE(h.diff(r, {}, "HEAD~1").contains(QStringLiteral("+++ b/r1.ini/CONFINFO")));
    EXPECT_THROW(h.diff(r, "no-such-rev", "HEAD"), RudoError);
    EXPECT_THROW(h.fileAt("HEAD", "r1.ini/NOFILE"), RudoError);
}

// git quotes names beyond ASCII in its headers ("b/\346\235\261..."); the reader sees them as named.
TEST_F(History, DiffNamesFoldersBeyondAsciiAsTheyAre) {
    ConfigHistory h(repoPath());
    const QString r = ConfigHistory::routerPath(QStringLiteral("東京"), QStringLiteral("本社 r1.ini"));
    h.commitRun({router(r, "one\r\n")}, {}, kAuthor);
    h.commitRun({router(r, "two\r\n")}, {}, kAuthor);
    const QString d = h.diff(r, "HEAD~1", "HEAD");
    EXPECT_TRUE(d.contains(
        QStringLiteral("diff --git a/東京/本社 r1.ini/SIDE-A.cfg b/東京/本社 r1.ini/SIDE-A.cfg\n")))
        << d.toStdString();
    EXPECT_TRUE(
        d.contains(QStringLiteral("--- a/東京/本社 r1.ini/SIDE-A.cfg\n+++ b/東京/本社 r1.ini/SIDE-A.cfg\n")))
        << d.toStdString();
    EXPECT_FALSE(d.contains(QLatin1Char('"'))) << d.toStdString();
}

TEST_F(History, UnsafeNamesAreRefused) {
    for (const QString& name :
         {QString(), QString("."), QString(".."), QString(".git"), QString(".GiT"), QString("a/b"),
          QString("a\\b"), QString("a") + QChar(0) + "b", QString("a\nb"), QString("a\x1b[2Jb"),
          QString("a\x7f"), QString("git~1"), QString("GIT~1"), QString(".git."), QString(".git "),
          QString(".git. . "), QString(".git::$INDEX_ALLOCATION")}) {
        EXPECT_FALSE(ConfigHistory::unsafeName(name).isEmpty()) << name.toStdString();
        EXPECT_THROW(ConfigHistory::hostPath(name), RudoError) << name.toStdString();
        if (!name.contains('/')) { // "/" separates the node path's folders
            EXPECT_THROW(ConfigHistory::routerPath(name + "/x", "r1"), RudoError) << name.toStdString();
        }
    }
    for (const QString& name : {QString("r1"), QString(".hidden"), QString("東京 r1"), QString("..x"),
                                QString("git"), QString("git~2"), QString(".gitx"), QString("a:b")})
        EXPECT_TRUE(ConfigHistory::unsafeName(name).isEmpty()) << name.toStdString();
    // What passes the check, git takes: one run keeps every such router.
    QList<ConfigHistory::RouterFiles> taken;
    for (const QString& name : {QString("git~2"), QString(".gitx"), QString("a:b"), QString("東京 r1")})
        taken.append(router(ConfigHistory::routerPath("office", name + ".ini"), "x\r\n"));
    ConfigHistory h(repoPath());
    EXPECT_FALSE(h.commitRun(taken, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(git(repoPath(), {"ls-tree", "--name-only", "HEAD", "office/"}).out.split('\n').size(), 5);
    EXPECT_EQ(ConfigHistory::routerPath("", "r1.ini"), "r1.ini");
    EXPECT_EQ(ConfigHistory::routerPath("a/b", "r1.INI"), "a/b/r1.INI");
    EXPECT_EQ(ConfigHistory::routerPath("a/.hosts", "r1.ini"), "a/.hosts/r1.ini");
    EXPECT_EQ(ConfigHistory::hostPath("192.0.2.7"), ".hosts/192.0.2.7");

    // Names that would meet a place of the history's own: a folder of a router without a record, the
    // layout file, or a router folder read as a host's.
    for (const auto& [node, file] :
         std::initializer_list<std::pair<const char*, const char*>>{{"", "r1"},
                                                                    {"", ".ini"},
                                                                    {"office", "r1.cfg"},
                                                                    {".hosts", "r1.ini"},
                                                                    {".hosts/x", "r1.ini"},
                                                                    {".layout", "r1.ini"}})
        EXPECT_THROW(ConfigHistory::routerPath(node, file), RudoError) << node << " " << file;
    for (const char* host : {"r1.ini", "h.INI", ".ini"})
        EXPECT_THROW(ConfigHistory::hostPath(host), RudoError) << host;
}

// A place that is not for us is refused and left exactly as it was.
TEST_F(History, RepositoryPlaceThatIsNotOursIsRefused) {
    const QString file = dir.filePath("file");
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    // One plain file and one folder that already holds something: the two kinds of place the
    // constructor must refuse.
    for (const QString& p : {file, folder + "/keep.txt"}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    for (const QString& p : {file, folder}) {
        try {
            ConfigHistory h(p);
            ADD_FAILURE() << "opened " << p.toStdString();
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(p)) << e.message().toStdString();
        }
    }
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "precious");
    // Hidden entries are listed as well, so a .git folder left behind by the refused attempt would
    // show up.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"keep.txt"});

    // An empty folder becomes the repository.
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    ConfigHistory h(empty);
    h.commitRun({router("r1", "x")}, {}, kAuthor);
    EXPECT_EQ(commitCount(empty), 1);
}

// A writer that holds the lock makes the next one wait, then fail with a reason, having written nothing.
TEST_F(History, LockedRepositoryFailsAfterTheLimit) {
    ConfigHistory h(repoPath());
    RecordLock held;
    // acquire returns an empty string on success and otherwise a reason. Holder and blocked writer
    // share one process here, so the lock must also conflict within a process, which plain fcntl
    // record locks do not.
    ASSERT_EQ(held.acquire(h.lockPath(), std::chrono::seconds(10)), QString());
    try {
        // The short limit keeps the test quick; running into it must throw, not return an empty
        // commitId, which would mean nothing changed.
        h.commitRun({router("r1", "x")}, {}, kAuthor, std::chrono::milliseconds(300));
        ADD_FAILURE() << "committed while locked";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("busy")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("rudodovu.lock")) << e.message().toStdString();
    }
    EXPECT_EQ(commitCount(repoPath()), 0);
    held.release();
    // The same run succeeds once the lock is free, so the failed attempt left nothing in the way.
    EXPECT_FALSE(h.commitRun({router("r1", "x")}, {}, kAuthor).commitId.isEmpty());
}

// Records named like another router's folder or like a kept file no longer share a place: each run
// keeps both, and a write recorded for one leaves the other's files alone.
TEST_F(History, RoutersNamedLikeFoldersAndFilesKeepFoldersOfTheirOwn) {
    const QString root = dir.filePath("DB");
    const QStringList records{root + "/site/r1.ini", root + "/site/r1/FIRMINFO.ini",
                              root + "/site/r1/OPERATIONS.ini", root + "/site/r1/SIDE-A.cfg.ini"};
    QStringList paths;
    QList<ConfigHistory::RouterFiles> routers;
    for (const QString& record : records) {
        paths << ConfigBackup::routerPathOf(root, record);
        routers << router(paths.last(), paths.last().toUtf8());
    }
    EXPECT_EQ(paths, (QStringList{"site/r1.ini", "site/r1/FIRMINFO.ini", "site/r1/OPERATIONS.ini",
                                  "site/r1/SIDE-A.cfg.ini"}));
    ConfigHistory h(repoPath());
    EXPECT_EQ(h.commitRun(routers, {}, kAuthor).changed.size(), records.size());
    const auto again = h.commitRun(routers, {}, kAuthor);
    EXPECT_TRUE(again.commitId.isEmpty());
    EXPECT_EQ(again.unchanged.size(), records.size());
    ASSERT_FALSE(
        h.commitChanges({{paths[0] + "/OPERATIONS", "put-config\n", true}}, "op", kAuthor).isEmpty());
    for (const QString& p : paths) {
        EXPECT_EQ(git(repoPath(), {"show", "HEAD:" + p + "/SIDE-A.cfg"}).out, p.toUtf8()) << p.toStdString();
        EXPECT_EQ(h.log(p).size(), p == paths[0] ? 2 : 1) << p.toStdString();
    }
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:site/r1/OPERATIONS.ini/CONFINFO"}).out, "conf info\r\n");
}

// A history of the first layout ("site/r1/") is read where it is, and moved once, by its first writer,
// in a commit of its own; the readers still find each router at the revisions before the move.
TEST_F(History, EarlierLayoutIsReadThenMovedOnce) {
    ASSERT_TRUE(makeEarlierHistory(dir.path(), repoPath(),
                                   {{{"site/r1/SIDE-A.cfg", "r1 one\n"},
                                     {"site/r1/r2/SIDE-A.cfg", "r2 one\n"},
                                     {"x/SIDE-A.cfg", "record x.ini\n"},
                                     {"x.ini/SIDE-A.cfg", "record x.ini.ini\n"},
                                     {".hosts/192.0.2.1/SIDE-A.cfg", "host\n"},
                                     {".hosts/192.0.2.1/OPERATIONS", "line\n"}},
                                    {{"site/r1/SIDE-A.cfg", "r1 two\n"}, {"site/r1/OPERATIONS", "line\n"}}}));
    const QByteArray tipBefore = git(repoPath(), {"rev-parse", "HEAD"}).out;
    ConfigHistory h(repoPath());
    // Reading changes nothing.
    struct Read {
        const char* file;
        const char* rev;
        QByteArray bytes;
    };
    const QList<Read> reads{{"site/r1.ini/SIDE-A.cfg", "HEAD", "r1 two\n"},
                            {"site/r1.ini/SIDE-A.cfg", "HEAD~1", "r1 one\n"},
                            {"site/r1.ini/OPERATIONS", "HEAD", "line\n"},
                            {"site/r1/r2.ini/SIDE-A.cfg", "HEAD", "r2 one\n"},
                            {"x.ini/SIDE-A.cfg", "HEAD", "record x.ini\n"},
                            {"x.ini.ini/SIDE-A.cfg", "HEAD", "record x.ini.ini\n"},
                            {".hosts/192.0.2.1/OPERATIONS", "HEAD", "line\n"}};
    const auto readAll = [&](const QString& shift) {
        for (const Read& r : reads)
            EXPECT_EQ(h.fileAt(QString::fromLatin1(r.rev) + shift, r.file), r.bytes)
                << r.file << " " << r.rev;
    };
    readAll({});
    EXPECT_EQ(h.log("site/r1.ini").size(), 2);
    EXPECT_EQ(h.log("x.ini.ini").size(), 1);
    EXPECT_TRUE(h.diff("site/r1.ini", "HEAD~1", "HEAD").contains("+++ b/site/r1.ini/SIDE-A.cfg\n"));
    EXPECT_EQ(git(repoPath(), {"rev-parse", "HEAD"}).out, tipBefore);
    EXPECT_NE(git(repoPath(), {"config", "--local", "rudodovu.layout"}).exitCode, 0);

    // The first write moves the layout, then commits.
    ASSERT_FALSE(h.commitRun({router("site/r1/r2.ini", "r2 two\n")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(commitCount(repoPath()), 4);
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%s", "HEAD~1"}).out,
              "history layout: routers' folders named after their record files\n");
    QStringList moved = QString::fromUtf8(git(repoPath(), {"ls-tree", "-r", "--name-only", "HEAD~1"}).out)
                            .split('\n', Qt::SkipEmptyParts);
    moved.sort();
    EXPECT_EQ(moved, (QStringList{".hosts/192.0.2.1/OPERATIONS", ".hosts/192.0.2.1/SIDE-A.cfg", ".layout",
                                  "site/r1.ini/OPERATIONS", "site/r1.ini/SIDE-A.cfg",
                                  "site/r1/r2.ini/SIDE-A.cfg", "x.ini.ini/SIDE-A.cfg", "x.ini/SIDE-A.cfg"}));
    EXPECT_EQ(git(repoPath(), {"config", "--local", "rudodovu.layout"}).out, "2\n");
    readAll("~2"); // the same revisions, two commits further down now
    EXPECT_EQ(h.fileAt("HEAD", "site/r1/r2.ini/SIDE-A.cfg"), "r2 two\n");
    // The move itself changed no router's files, so no router's log lists it.
    EXPECT_EQ(h.log("site/r1.ini").size(), 2);
    EXPECT_EQ(h.log("site/r1/r2.ini").size(), 2);
    EXPECT_TRUE(h.diff("site/r1/r2.ini", "HEAD~3", "HEAD").contains("-r2 one\n+r2 two\n"));
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);

    // Later writers, this program's next run among them, do not move anything again.
    ConfigHistory next(repoPath());
    ASSERT_FALSE(next.commitChanges({{"site/r1.ini/OPERATIONS", "line\n", true}}, "op", kAuthor).isEmpty());
    EXPECT_EQ(git(repoPath(), {"log", "--format=%s"}).out.count("history layout:"), 1);
    EXPECT_EQ(next.fileAt("HEAD", "site/r1.ini/OPERATIONS"), "line\nline\n");
}

// Only a repository this program made is taken: anything else is refused by a message naming the path
// and the setting that chooses another place, and is left exactly as it was.
TEST_F(History, ForeignRepositoriesAreRefusedAndLeftAlone) {
    const QString earlier = dir.filePath("earlier");
    ASSERT_TRUE(makeEarlierHistory(dir.path(), earlier, {{{"r1/SIDE-A.cfg", "x\n"}}}));
    struct Case {
        const char* name;
        std::function<bool(const QString&)> make;
    };
    const auto cloneEarlier = [&](const QString& p) {
        return git(dir.path(), {"clone", "-q", "--bare", earlier, p}).exitCode == 0 &&
               writeFile(QDir(p).filePath("description"), "Router configuration backups\n");
    };
    const QList<Case> cases{
        {"working-tree",
         [&](const QString& p) {
             return git(dir.path(), {"init", "-q", "-b", "main", p}).exitCode == 0 &&
                    writeFile(p + "/notes.txt", "mine\n") && git(p, {"add", "notes.txt"}).exitCode == 0 &&
                    git(p, {"-c", "user.name=o", "-c", "user.email=o@x", "commit", "-q", "-m", "mine"})
                            .exitCode == 0;
         }},
        {"plain-bare",
         [&](const QString& p) {
             return git(dir.path(), {"init", "-q", "--bare", p}).exitCode == 0;
         }},
        {"marked-working-tree",
         [&](const QString& p) {
             return git(dir.path(), {"init", "-q", p}).exitCode == 0 &&
                    git(p, {"config", "rudodovu.layout", "2"}).exitCode == 0;
         }},
        {"described-with-index",
         [&](const QString& p) { return cloneEarlier(p) && writeFile(p + "/index", "DIRC"); }},
        {"newer-layout",
         [&](const QString& p) {
             return cloneEarlier(p) && git(p, {"config", "rudodovu.layout", "3"}).exitCode == 0;
         }},
    };
    for (const Case& c : cases) {
        const QString p = dir.filePath(c.name);
        ASSERT_TRUE(c.make(p)) << c.name;
        const QByteArray refs = git(p, {"for-each-ref"}).out;
        const QByteArray config = git(p, {"config", "--local", "--list"}).out;
        try {
            ConfigHistory h(p);
            ADD_FAILURE() << "took " << c.name;
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(p)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains("backup.repo")) << e.message().toStdString();
        }
        EXPECT_EQ(git(p, {"for-each-ref"}).out, refs) << c.name;
        EXPECT_EQ(git(p, {"config", "--local", "--list"}).out, config) << c.name;
        EXPECT_FALSE(QFileInfo::exists(p + "/rudodovu.lock")) << c.name;
        EXPECT_FALSE(QFileInfo::exists(p + "/.git/rudodovu.lock")) << c.name;
    }
    // The history of an earlier version is taken, and marked by its first writer.
    ConfigHistory h(earlier);
    EXPECT_FALSE(h.commitRun({router("r2.ini", "y")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(git(earlier, {"config", "--local", "rudodovu.layout"}).out, "2\n");
}

// Writers that start together on a repository not made yet all commit into one repository; nothing
// half-made is left beside it, whether its place was missing or an empty folder.
TEST_F(History, FirstWritersTogetherMakeOneRepository) {
    constexpr int kWriters = 6;
    for (const char* place : {"missing", "empty"}) {
        const QString repo = dir.filePath(place);
        if (QByteArray(place) == "empty") {
            ASSERT_TRUE(QDir().mkpath(repo));
        }
        std::latch start(kWriters);
        QStringList errors;
        std::mutex errorsMutex;
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    ConfigHistory h(repo);
                    h.commitRun({router(QStringLiteral("r%1.ini").arg(i), "x")}, {}, kAuthor,
                                std::chrono::seconds(120));
                } catch (const RudoError& e) {
                    std::lock_guard<std::mutex> lock(errorsMutex);
                    errors << e.message();
                }
            });
        for (std::thread& t : writers)
            t.join();
        EXPECT_EQ(errors, QStringList()) << place;
        EXPECT_EQ(commitCount(repo), kWriters) << place;
        EXPECT_EQ(git(repo, {"ls-tree", "--name-only", "HEAD"}).out.count(".ini\n"), kWriters) << place;
        EXPECT_EQ(git(repo, {"fsck", "--strict"}).exitCode, 0) << place;
        EXPECT_EQ(
            QDir(dir.path())
                .entryList({ConfigHistory::creationPrefix(repo) + "*"}, QDir::AllEntries | QDir::Hidden),
            QStringList())
            << place;
    }
}

// A creation killed half-way leaves its hidden folder, or an empty folder (perhaps with the lock file of
// an earlier version) where the repository goes: the next writer makes the repository all the same,
// and removes the leftover once it is old enough that no live creation can own it.
TEST_F(History, CreationKilledHalfWayIsMadeAgain) {
    const QString prefix = ConfigHistory::creationPrefix(repoPath());
    const QString old = dir.filePath(prefix + "4242-old");
    const QString young = dir.filePath(prefix + "4243-young");
    for (const QString& leftover : {old, young}) {
        ASSERT_TRUE(writeFile(leftover + "/HEAD", "ref: refs/heads/main\n"));
        ASSERT_TRUE(QDir().mkpath(leftover + "/objects/ab"));
    }
    ASSERT_TRUE(makeOld(old + "/HEAD") && makeOld(old + "/objects") && makeOld(old));
    ASSERT_TRUE(writeFile(repoPath() + "/rudodovu.lock", QByteArray(8, '\0')));

    ConfigHistory h(repoPath());
    EXPECT_FALSE(h.commitRun({router("r1.ini", "x")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(commitCount(repoPath()), 1);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);

    // One killed after another made the repository: its leftover goes at a later writer's start.
    ASSERT_TRUE(makeOld(young + "/HEAD") && makeOld(young + "/objects/ab") && makeOld(young + "/objects") &&
                makeOld(young));
    ConfigHistory later(repoPath());
    EXPECT_FALSE(later.commitRun({router("r1.ini", "y")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(young));
}

// libgit2's temporary files that a killed writer left in the objects and refs go at the next writer's
// start, once they are old; a young one may be a live writer's and stays, and so does a ref.
TEST_F(History, KilledWritersTemporariesAreRemovedWhenOld) {
    {
        ConfigHistory h(repoPath());
        ASSERT_FALSE(h.commitRun({router("r1.ini", "x")}, {}, kAuthor).commitId.isEmpty());
    }
    const QStringList stale{"objects/tmp_object_git2_a1", "objects/ab/tmp_object_git2_b2",
                            "objects/pack/tmp_pack_c3", "refs/heads/tmp_d4"};
    const QString young = repoPath() + "/objects/tmp_object_git2_young";
    for (const QString& f : stale) {
        ASSERT_TRUE(writeFile(repoPath() + "/" + f, "partial"));
        ASSERT_TRUE(makeOld(repoPath() + "/" + f));
    }
    ASSERT_TRUE(writeFile(young, "partial"));
    // A branch that happens to be named so (fetched from a remote, say) is a ref, not a leftover.
    const QString branch = repoPath() + "/refs/heads/tmp_branch";
    ASSERT_TRUE(writeFile(branch, git(repoPath(), {"rev-parse", "HEAD"}).out));
    ASSERT_TRUE(makeOld(branch));

    ConfigHistory h(repoPath());
    EXPECT_FALSE(h.commitRun({router("r1.ini", "y")}, {}, kAuthor).commitId.isEmpty());
    for (const QString& f : stale)
        EXPECT_FALSE(QFileInfo::exists(repoPath() + "/" + f)) << f.toStdString();
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_TRUE(QFileInfo::exists(branch));
    EXPECT_EQ(commitCount(repoPath()), 2);
}

// A writer killed while it moved the branch leaves the branch's lock file: a run started again at once
// waits until the file is old enough to be a leftover instead of failing on it, and commits.
TEST_F(History, BranchLockOfAWriterKilledJustNowIsWaitedOutThenRemoved) {
    {
        ConfigHistory h(repoPath());
        ASSERT_FALSE(h.commitRun({router("r1.ini", "x")}, {}, kAuthor).commitId.isEmpty());
    }
    const QString refLock = repoPath() + "/refs/heads/main.lock";
    ASSERT_TRUE(writeFile(refLock, QByteArray(40, '0')));
    ASSERT_TRUE(makeOld(refLock, 7)); // young: a few seconds of waiting are left
    ConfigHistory h(repoPath());
    EXPECT_FALSE(h.commitRun({router("r1.ini", "y")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(refLock));
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:r1.ini/SIDE-A.cfg"}).out, "y");
    EXPECT_EQ(commitCount(repoPath()), 2);
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}

// Objects are synced once per commit, so a writer cut short by a crash of the machine may leave an
// object torn; the next writer to find its mark writes such an object again instead of taking it for
// a whole one, and the commit that needs it reads back whole.
TEST_F(History, TornObjectOfAWriterCutShortIsWrittenAgain) {
    const QString pending = repoPath() + "/rudodovu.pending";
    {
        ConfigHistory h(repoPath());
        ASSERT_FALSE(h.commitRun({router("r1.ini", "x")}, {}, kAuthor).commitId.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(pending));
    }
    const QByteArray bytes = "hostname torn\r\n";
    const QString loose = dir.filePath("loose");
    ASSERT_TRUE(writeFile(loose, bytes));
    const QString id = QString::fromLatin1(git(repoPath(), {"hash-object", loose}).out.trimmed());
    ASSERT_EQ(id.size(), 40);
    // What the crash left: the writer's mark, and the object's file with nothing whole in it.
    ASSERT_TRUE(writeFile(pending, "4242\n"));
    ASSERT_TRUE(makeOld(pending));
    ASSERT_TRUE(writeFile(repoPath() + "/objects/" + id.left(2) + "/" + id.mid(2), ""));

    ConfigHistory h(repoPath());
    ASSERT_FALSE(h.commitRun({router("r1.ini", bytes)}, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:r1.ini/SIDE-A.cfg"}).out, bytes);
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(pending));
}

// A router's name or a failure's text cannot forge a line of the run's message, nor reach git log as a
// control: they are escaped as the OPERATIONS lines are.
TEST_F(History, RunMessageEscapesNamesAndTexts) {
    const QString root = dir.filePath("DB");
    ConfigBackup::Target kept;
    kept.record = root + "/r1.ini";
    kept.routerPath = "r1.ini";
    kept.files = router("r1.ini", "x").files;
    ConfigBackup::Target unnamed; // its name cannot be kept, so the summary shows its record path
    unnamed.record = root + "/a\nother/r9: changed\x1b[2J.ini";
    unnamed.error = "refused\x07\r\nfake: line";
    ConfigHistory h(repoPath());
    ASSERT_FALSE(ConfigBackup::commit(h, {kept, unnamed}, kAuthor).commitId.isEmpty());
    const QByteArray message = git(repoPath(), {"log", "-1", "--format=%B"}).out;
    const QByteArray expected = "backup: 2 routers, 1 changed, 1 failed\n\nr1.ini: changed\n" +
                                (root + "/a\\nother/r9: changed\\e[2J.ini").toUtf8() +
                                ": failed: refused\\x07\\r\\nfake: line\n\n";
    EXPECT_EQ(message.toStdString(), expected.toStdString());
}

// Merges (histories shared through a remote): a router's log lists a merge only when its folder differs
// from that of every parent, and lists the commits of both sides.
TEST_F(History, LogListsMergesOnlyWhereTheFolderDiffersFromEveryParent) {
    ConfigHistory h(repoPath());
    const auto commitOn = [&](const QString& branch, const QList<ConfigHistory::RouterFiles>& routers) {
        EXPECT_EQ(git(repoPath(), {"symbolic-ref", "HEAD", "refs/heads/" + branch}).exitCode, 0);
        return h.commitRun(routers, {}, kAuthor).commitId;
    };
    const auto merge = [&](const QString& treeOf, const QString& p1, const QString& p2) {
        const Git m = git(repoPath(), {"-c", "user.name=m", "-c", "user.email=m@x", "commit-tree",
                                       treeOf + "^{tree}", "-p", p1, "-p", p2, "-m", "merge"});
        EXPECT_EQ(m.exitCode, 0) << m.err.toStdString();
        return QString::fromLatin1(m.out.trimmed());
    };
    const QString base = commitOn("main", {router("r1.ini", "one"), router("r2.ini", "one")});
    ASSERT_EQ(git(repoPath(), {"branch", "side", base}).exitCode, 0);
    ASSERT_EQ(git(repoPath(), {"branch", "other", base}).exitCode, 0);
    const QString mainChange = commitOn("main", {router("r1.ini", "two")});
    const QString sideChange = commitOn("side", {router("r2.ini", "two")});
    // A merge taking each side's change, and one whose r1 differs from both parents' (a resolution).
    ASSERT_EQ(git(repoPath(), {"branch", "both", sideChange}).exitCode, 0);
    const QString bothTree = commitOn("both", {router("r1.ini", "two")});
    ASSERT_EQ(git(repoPath(), {"branch", "resolved", sideChange}).exitCode, 0);
    const QString resolvedTree = commitOn("resolved", {router("r1.ini", "three")});
    const QString plain = merge(bothTree, mainChange, sideChange);
    const QString resolution = merge(resolvedTree, plain, commitOn("other", {router("r1.ini", "one!")}));
    ASSERT_EQ(git(repoPath(), {"update-ref", "refs/heads/main", resolution}).exitCode, 0);
    ASSERT_EQ(git(repoPath(), {"symbolic-ref", "HEAD", "refs/heads/main"}).exitCode, 0);

    const auto ids = [&](const QString& routerPath) {
        QStringList out;
        for (const ConfigHistory::LogEntry& e : h.log(routerPath))
            out << e.id;
        return out;
    };
    const QString otherChange = git(repoPath(), {"rev-parse", "other"}).out.trimmed();
    const QStringList r1 = ids("r1.ini");
    ASSERT_EQ(r1.size(), 4); // not the merge that took main's r1
    EXPECT_EQ(r1.first(), resolution);
    EXPECT_EQ(QSet<QString>(r1.begin(), r1.end()),
              (QSet<QString>{resolution, mainChange, otherChange, base}));
    EXPECT_EQ(ids("r2.ini"), (QStringList{sideChange, base})); // neither merge: each took side's r2
    EXPECT_EQ(ids({}).size(), 6); // all commits but the branches' that only lent their trees
}

// A disk mounted where the history goes cannot be replaced by a rename, nor renamed into: the history
// is made inside it, beside the lost+found of a fresh file system, and a making of it that broke off
// before its HEAD was moved in is finished by the next writer.
TEST_F(History, MountPointIsMadeInPlace) {
    const QString mount = repoPath();
    ASSERT_TRUE(QDir().mkpath(mount));
    const QString script = QStringLiteral(
        "write() { RUDO_HISTORY_CHILD_REPO=\"$1\" \"$2\" --gtest_filter=HistoryChild.CommitsManyRouters "
        ">/dev/null 2>&1 || echo \"writer failed\"; git -C \"$1\" fsck --strict >/dev/null 2>&1 || echo "
        "\"fsck failed\"; echo \"$(git -C \"$1\" rev-list --count HEAD) $(git -C \"$1\" config "
        "rudodovu.layout)\"; }\n"
        "mkdir \"$1/lost+found\"\n"
        "write \"$@\"\n"
        "ls -A \"$1\" | tr '\\n' ' '; echo\n"
        // What a creation killed half-way through moving the parts leaves: parts, no HEAD, its folder.
        "umount \"$1\" && mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 98\n"
        "git init -q --bare \"$1\" && rm \"$1/HEAD\" && mkdir \"$1/.rudodovu-creating-42-x\" || exit 99\n"
        "write \"$@\"\n");
    const TinyTmpfsRun run = runOnTinyTmpfs(mount, QStringLiteral("4m"), script,
                                            {QFileInfo("/proc/self/exe").canonicalFilePath()});
    if (!run.available)
        GTEST_SKIP() << run.why.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.toStdString(),
              "1 2\nHEAD config description hooks info lost+found objects refs rudodovu.lock \n1 2\n")
        << run.err.toStdString();
}

// A commit syncs its objects to the disk once and its branch once, however many routers changed
// (libgit2 would sync each object by itself). Counted with strace, where it can trace this program.
TEST_F(History, CommitSyncsObjectsOnceAndBranchOnce) {
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        GTEST_SKIP() << "strace is not installed";
    {
        ConfigHistory h(repoPath());
        ASSERT_FALSE(h.commitRun({router("r0.ini", "x")}, {}, kAuthor).commitId.isEmpty());
    }
    const QString trace = dir.filePath("trace.txt");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildRepo, repoPath());
    // The leak checker cannot work under a tracer; the traced child only counts syncs.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "detect_leaks=0");
    child.setProcessEnvironment(env);
    child.start(strace, {"-f", "-qq", "-e", "trace=fsync,fdatasync,syncfs,sync,sync_file_range", "-o", trace,
                         QFileInfo("/proc/self/exe").canonicalFilePath(),
                         "--gtest_filter=HistoryChild.CommitsManyRouters"});
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
    QFile f(trace);
    if (child.exitCode() != 0 && (!f.open(QIODevice::ReadOnly) || f.size() == 0))
        GTEST_SKIP() << "strace cannot trace here: " << out.toStdString();
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QRegularExpression syncCall(R"(^\d+\s+(fsync|fdatasync|syncfs|sync|sync_file_range)\()");
    int syncs = 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        syncs += syncCall.match(QString::fromUtf8(line)).hasMatch() ? 1 : 0;
    EXPECT_GE(syncs, 1);
    EXPECT_LE(syncs, 3); // the objects, and the branch's file and its folder
    EXPECT_EQ(commitCount(repoPath()), 2);
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}

// The writer CommitSyncsObjectsOnceAndBranchOnce traces; skipped in a normal run.
TEST(HistoryChild, CommitsManyRouters) {
    const QString repo = qEnvironmentVariable(kChildRepo);
    if (repo.isEmpty())
        GTEST_SKIP() << "only run as the child of CommitSyncsObjectsOnceAndBranchOnce and "
                        "MountPointIsMadeInPlace";
    ConfigHistory h(repo);
    QList<ConfigHistory::RouterFiles> routers;
    for (int i = 0; i < 100; ++i)
        routers << router(QStringLiteral("site%1/r%2.ini").arg(i % 7).arg(i), QByteArray::number(i));
    ASSERT_EQ(h.commitRun(routers, {}, kAuthor).changed.size(), 100);
}
