// The configuration history, checked through the git command line: what libgit2 wrote must be what
// git reads, byte for byte, and a repository git's own checks accept.

#include "../../fixtures/GitCommand.h"
#include "fileio/RecordLock.h"
#include "history/ConfigHistory.h"
#include "text/Cp932.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

int commitCount(const QString& repo) {
    const Git g = git(repo, {"rev-list", "--count", "HEAD"});
    return g.exitCode == 0 ? g.out.trimmed().toInt() : 0;
}

ConfigHistory::RouterFiles router(const QString& path, const QByteArray& sideA,
                                  const QByteArray& sideB = "b\r\n") {
    return {path, {sideA, sideB, "SIDE-A FIRM VER:1.0\r\n", "conf info\r\n"}};
}

const ConfigHistory::Author kAuthor{QStringLiteral("Backup Test"), QStringLiteral("backup@test.example")};

class History : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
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
        routers << router(ConfigHistory::routerPath("Tokyo/east", QStringLiteral("r%1").arg(i)), contents[i]);
    const auto result = h.commitRun(routers, {}, kAuthor);
    EXPECT_FALSE(result.commitId.isEmpty());
    EXPECT_EQ(result.changed.size(), contents.size());

    for (int i = 0; i < contents.size(); ++i) {
        const QString file = QStringLiteral("Tokyo/east/r%1/SIDE-A.cfg").arg(i);
        const Git shown = git(repoPath(), {"show", "HEAD:" + file});
        ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
        EXPECT_EQ(shown.out, contents[i]) << i;
        EXPECT_EQ(h.fileAt("HEAD", file), contents[i]) << i;
    }
    const Git files = git(repoPath(), {"ls-tree", "-r", "--name-only", "HEAD", "Tokyo/east/r0"});
    EXPECT_EQ(files.out, "Tokyo/east/r0/CONFINFO\nTokyo/east/r0/FIRMINFO\nTokyo/east/r0/SIDE-A.cfg\n"
                         "Tokyo/east/r0/SIDE-B.cfg\n");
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
    const QString r1 = ConfigHistory::routerPath("office", "r1");
    const QString r2 = ConfigHistory::routerPath("office", "r2");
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
              "backup: 2 routers, 1 changed, 1 failed\n\noffice/r1: changed\noffice/r2: failed: 530 Login "
              "incorrect.\n\n");
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:office/r2/SIDE-A.cfg"}).out, "two\r\n");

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
    const QString r = ConfigHistory::routerPath({}, "r1");
    h.commitRun({router(r, Cp932::encode(QStringLiteral("hostname 東京\r\nip 10.0.0.1\r\n")))}, {}, kAuthor);
    h.commitRun({router(r, Cp932::encode(QStringLiteral("hostname 大阪\r\nip 10.0.0.1\r\n"))),
                 router(ConfigHistory::routerPath({}, "other"), "x")},
                {}, kAuthor);
    const QString d = h.diff(r, "HEAD~1", "HEAD");
    EXPECT_TRUE(d.contains(QStringLiteral("--- a/r1/SIDE-A.cfg")));
    EXPECT_TRUE(d.contains(QStringLiteral("-hostname 東京")));
    EXPECT_TRUE(d.contains(QStringLiteral("+hostname 大阪")));
    EXPECT_TRUE(d.contains(QStringLiteral(" ip 10.0.0.1")));
    EXPECT_FALSE(d.contains(QStringLiteral("other"))); // only the router's own folder
    // From the empty tree: the router's first backup as a whole.
    EXPECT_TRUE(h.diff(r, {}, "HEAD~1").contains(QStringLiteral("+++ b/r1/CONFINFO")));
    EXPECT_THROW(h.diff(r, "no-such-rev", "HEAD"), RudoError);
    EXPECT_THROW(h.fileAt("HEAD", "r1/NOFILE"), RudoError);
}

// git quotes names beyond ASCII in its headers ("b/\346\235\261..."); the reader sees them as named.
TEST_F(History, DiffNamesFoldersBeyondAsciiAsTheyAre) {
    ConfigHistory h(repoPath());
    const QString r = ConfigHistory::routerPath(QStringLiteral("東京"), QStringLiteral("本社 r1"));
    h.commitRun({router(r, "one\r\n")}, {}, kAuthor);
    h.commitRun({router(r, "two\r\n")}, {}, kAuthor);
    const QString d = h.diff(r, "HEAD~1", "HEAD");
    EXPECT_TRUE(
        d.contains(QStringLiteral("diff --git a/東京/本社 r1/SIDE-A.cfg b/東京/本社 r1/SIDE-A.cfg\n")))
        << d.toStdString();
    EXPECT_TRUE(d.contains(QStringLiteral("--- a/東京/本社 r1/SIDE-A.cfg\n+++ b/東京/本社 r1/SIDE-A.cfg\n")))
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
        EXPECT_THROW(ConfigHistory::routerPath("office", name), RudoError) << name.toStdString();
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
        taken.append(router(ConfigHistory::routerPath("office", name), "x\r\n"));
    ConfigHistory h(repoPath());
    EXPECT_FALSE(h.commitRun(taken, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(git(repoPath(), {"ls-tree", "--name-only", "HEAD", "office/"}).out.split('\n').size(), 5);
    EXPECT_EQ(ConfigHistory::routerPath("", "r1"), "r1");
    EXPECT_EQ(ConfigHistory::routerPath("a/b", "r1"), "a/b/r1");
}

// A place that is not for us is refused and left exactly as it was.
TEST_F(History, RepositoryPlaceThatIsNotOursIsRefused) {
    const QString file = dir.filePath("file");
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkpath(folder));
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
    ASSERT_EQ(held.acquire(h.lockPath(), std::chrono::seconds(10)), QString());
    try {
        h.commitRun({router("r1", "x")}, {}, kAuthor, std::chrono::milliseconds(300));
        ADD_FAILURE() << "committed while locked";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("busy")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("rudodovu.lock")) << e.message().toStdString();
    }
    EXPECT_EQ(commitCount(repoPath()), 0);
    held.release();
    EXPECT_FALSE(h.commitRun({router("r1", "x")}, {}, kAuthor).commitId.isEmpty());
}

// A repository the operator made with a working tree: it follows each commit, and a file the operator
// edited there keeps the edit.
TEST_F(History, WorkingTreeFollowsAndKeepsTheOperatorsEdits) {
    ASSERT_EQ(git(dir.path(), {"init", "-q", "-b", "main", repoPath()}).exitCode, 0);
    const auto read = [&](const QString& name) {
        QFile f(QDir(repoPath()).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    ConfigHistory h(repoPath());
    ASSERT_FALSE(
        h.commitRun({router("r1", "one\r\n"), router("r2", "two\r\n")}, {}, kAuthor).commitId.isEmpty());
    EXPECT_EQ(read("r1/SIDE-A.cfg"), "one\r\n");
    {
        QFile edited(QDir(repoPath()).filePath("r1/SIDE-A.cfg"));
        ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
        edited.write("the operator's note\n");
    }
    ASSERT_FALSE(h.commitRun({router("r1", "one\r\n"), router("r2", "two changed\r\n")}, {}, kAuthor)
                     .commitId.isEmpty());
    EXPECT_EQ(read("r2/SIDE-A.cfg"), "two changed\r\n");
    EXPECT_EQ(read("r1/SIDE-A.cfg"), "the operator's note\n");
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:r2/SIDE-A.cfg"}).out, "two changed\r\n");
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}
