// Sharing the history with a remote: bare remotes made and read with the git command line, several
// operators pushing at once, and HTTP peers that refuse a login or never answer.

#include "../../fixtures/GitCommand.h"
#include "../../fixtures/ReadyProcess.h"
#include "core/history/ConfigHistory.h"
#include "core/history/HistoryRemote.h"
#include "core/history/WriteAudit.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <ctime>
#include <latch>
#include <mutex>
#include <thread>

namespace {

const ConfigHistory::Author kAuthor{QStringLiteral("Remote Test"), QStringLiteral("remote@test.example")};

ConfigHistory::RouterFiles router(const QString& path, const QByteArray& sideA) {
    return {path, {sideA, "b\r\n", "SIDE-A FIRM VER:1.0\r\n", "conf info\r\n"}};
}

HistoryRemote::Options options(const QString& remote, int timeoutSeconds = 60) {
    HistoryRemote::Options o;
    o.remote = remote;
    o.timeout = std::chrono::seconds(timeoutSeconds);
    o.author = kAuthor;
    return o;
}

bool isAncestor(const QString& repo, const QString& id, const QString& of) {
    return git(repo, {"merge-base", "--is-ancestor", id, of}).exitCode == 0;
}

// Commit times are whole seconds: waits until the clock has passed the newest commit of `repo`, so
// that the next commit is read later by any measure.
void nextSecond(const QString& repo) {
    const qint64 last = git(repo, {"log", "-1", "--format=%ct"}).out.trimmed().toLongLong();
    // time() is the clock commits take their time from; it is a coarse clock that may lag the fine
    // one (QDateTime's) by a few milliseconds just after a second begins.
    while (qint64(std::time(nullptr)) <= last)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Only what the test sets: no credential helper or rewriting from the machine's git config.
        qputenv("GIT_CONFIG_GLOBAL", "/dev/null");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare()}).exitCode, 0);
    }
    QString bare() const { return dir.filePath("remote.git"); }
    QString repo(const QString& name) const { return dir.filePath(name); }
    QByteArray show(const QString& repo, const QString& what) const { return git(repo, {"show", what}).out; }
    QTemporaryDir dir;
};

} // namespace

TEST(HistoryRemoteText, UserinfoIsRedacted) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Push to https://user:secret@example.net/h.git failed",
         "Push to https://***@example.net/h.git failed"},
        {"fatal: 'http://u:p@ss@10.0.0.1:8080/x' refused", "fatal: 'http://***@10.0.0.1:8080/x' refused"},
        {"ssh://op@host/h.git and https://host/h.git", "ssh://***@host/h.git and https://host/h.git"},
        {"git@host:h.git /local/path user@example.net", "git@host:h.git /local/path user@example.net"},
        {"https://a:b@h1/x https://c:d@h2/y", "https://***@h1/x https://***@h2/y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HistoryRemote::redacted(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

// Both sides' lines once each, ordered by their time (offsets count), whichever side had them.
TEST(HistoryRemoteText, OperationsLinesAreUnitedInTimeOrder) {
    const QByteArray ours = "2027-01-04T10:00:00+09:00\talice\trudoctl\tput-config\tA\tok\n"
                            "2027-01-04T02:00:05Z\talice\trudoctl\treboot\t\tok\n"
                            "2027-01-04T11:30:00+09:00\talice\trudoctl\tput-config\tB\tok\n";
    const QByteArray theirs = "2027-01-04T10:00:00+09:00\talice\trudoctl\tput-config\tA\tok\n"
                              "2027-01-04T01:00:02Z\tbob\trudodovu\trestore\tA\tok\n"
                              "2027-01-04T11:00:00+09:00\tbob\trudoctl\tput-config\tA\tfailed: x\n";
    const QByteArray expected = "2027-01-04T10:00:00+09:00\talice\trudoctl\tput-config\tA\tok\n"
                                "2027-01-04T01:00:02Z\tbob\trudodovu\trestore\tA\tok\n"
                                "2027-01-04T11:00:00+09:00\tbob\trudoctl\tput-config\tA\tfailed: x\n"
                                "2027-01-04T02:00:05Z\talice\trudoctl\treboot\t\tok\n"
                                "2027-01-04T11:30:00+09:00\talice\trudoctl\tput-config\tB\tok\n";
    EXPECT_EQ(HistoryRemote::mergeOperations(ours, theirs), expected);
    EXPECT_EQ(HistoryRemote::mergeOperations(theirs, ours), expected);
    // A last line without its line feed is still one line.
    EXPECT_EQ(HistoryRemote::mergeOperations(ours.chopped(1), {}), ours);
}

// The remote given as a path, a file URL or a remote of the repository; a branch the remote does not
// have yet is simply pushed, and a remote that is not there is a clear error.
TEST_F(Remote, PushesANewBranchToEachFormOfRemote) {
    for (const QString& form : {QStringLiteral("path"), QStringLiteral("url"), QStringLiteral("named")}) {
        SCOPED_TRACE(form.toStdString());
        const QString target = dir.filePath(form + ".git");
        ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", target}).exitCode, 0);
        ConfigHistory h(repo("local-" + form));
        const QString id = h.commitRun({router("r1", form.toUtf8())}, {}, kAuthor).commitId;
        QString remote = target;
        if (form == "url")
            remote = "file://" + target;
        if (form == "named") {
            ASSERT_EQ(git(h.path(), {"remote", "add", "shared", target}).exitCode, 0);
            remote = "shared";
        }
        const HistoryRemote::Result r = HistoryRemote::sync(h, options(remote));
        EXPECT_EQ(r.error, QString());
        EXPECT_EQ(r.mergeCommit, QString());
        EXPECT_EQ(git(target, {"rev-parse", "refs/heads/main"}).out.trimmed(), id.toLatin1());
        EXPECT_EQ(git(h.path(), {"rev-parse", "refs/remotes/rudodovu/main"}).out.trimmed(), id.toLatin1());
        EXPECT_EQ(git(target, {"fsck", "--strict"}).exitCode, 0);
    }

    ConfigHistory h(repo("lonely"));
    h.commitRun({router("r1", "x")}, {}, kAuthor);
    const HistoryRemote::Result missing = HistoryRemote::sync(h, options(dir.filePath("no-such-remote")));
    EXPECT_TRUE(missing.error.contains("Cannot fetch from")) << missing.error.toStdString();
    EXPECT_TRUE(missing.error.contains("no-such-remote")) << missing.error.toStdString();
}

// Two operators whose histories began apart: routers only one backs up merge cleanly, the router both
// keep takes the later read, and each later push succeeds on top of the other's.
TEST_F(Remote, TheLaterReadWinsAndHistoriesMeet) {
    ConfigHistory a(repo("a")), b(repo("b"));
    const QString a1 =
        a.commitRun({router("office/r1", "a1"), router("east/ra", "only a")}, {}, kAuthor).commitId;
    ASSERT_EQ(HistoryRemote::sync(a, options(bare())).error, QString());

    nextSecond(a.path());
    const QString b1 =
        b.commitRun({router("office/r1", "b1"), router("west/rb", "only b")}, {}, kAuthor).commitId;
    const HistoryRemote::Result rb = HistoryRemote::sync(b, options(bare()));
    ASSERT_EQ(rb.error, QString());
    ASSERT_FALSE(rb.mergeCommit.isEmpty());
    EXPECT_EQ(git(bare(), {"rev-parse", "main^1", "main^2"}).out, (b1 + "\n" + a1 + "\n").toLatin1());
    EXPECT_EQ(show(bare(), "main:office/r1/SIDE-A.cfg"), "b1");
    EXPECT_EQ(show(bare(), "main:east/ra/SIDE-A.cfg"), "only a");
    EXPECT_EQ(show(bare(), "main:west/rb/SIDE-A.cfg"), "only b");

    // A reads r1 again, later than B: its bytes win over B's older ones.
    nextSecond(b.path());
    const QString a2 = a.commitRun({router("office/r1", "a2")}, {}, kAuthor).commitId;
    const HistoryRemote::Result ra = HistoryRemote::sync(a, options(bare()));
    ASSERT_EQ(ra.error, QString());
    EXPECT_EQ(show(bare(), "main:office/r1/SIDE-A.cfg"), "a2");
    EXPECT_EQ(show(bare(), "main:west/rb/SIDE-A.cfg"), "only b");

    // B has nothing new: its branch is moved to the remote's, no merge commit.
    const HistoryRemote::Result again = HistoryRemote::sync(b, options(bare()));
    EXPECT_EQ(again.error, QString());
    EXPECT_EQ(again.mergeCommit, QString());
    EXPECT_EQ(git(b.path(), {"rev-parse", "main"}).out, git(bare(), {"rev-parse", "main"}).out);
    for (const QString& id : {a1, b1, a2, rb.mergeCommit, ra.mergeCommit})
        EXPECT_TRUE(isAncestor(bare(), id, "main")) << id.toStdString();
    for (const QString& r : {a.path(), b.path(), bare()})
        EXPECT_EQ(git(r, {"fsck", "--strict"}).exitCode, 0) << r.toStdString();
}

// Two operators back up the same router, record writes to it and push, each at the same moment as
// the other, while a write of their own lands during their push. Nothing of either is lost.
TEST_F(Remote, TwoOperatorsPushingAtOnceLoseNothing) {
    struct Operator {
        QString name;
        std::unique_ptr<ConfigHistory> history;
        std::unique_ptr<WriteAudit> audit;
        QStringList commits;    // every commit made, merges too
        QStringList routerOnes; // the commits that changed office/r1
        std::mutex mutex;
    };
    Operator ops[2];
    for (int i = 0; i < 2; ++i) {
        ops[i].name = i == 0 ? "alice" : "bob";
        ops[i].history = std::make_unique<ConfigHistory>(repo(ops[i].name));
        ops[i].audit = std::make_unique<WriteAudit>(repo(ops[i].name), "rudoctl", kAuthor);
    }
    const auto write = [](Operator& op, int round, const QString& what) {
        const QString id =
            op.audit->record({"office/r1",
                              "put-config",
                              "A",
                              WriteAudit::failed(QString("%1 %2 by %3").arg(what).arg(round).arg(op.name)),
                              {}});
        const std::lock_guard g(op.mutex);
        op.commits << id;
        op.routerOnes << id;
    };
    QStringList errors;
    std::mutex errorsMutex;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::latch start(4);
        std::vector<std::thread> threads;
        for (Operator& op : ops) {
            threads.emplace_back([&, round] {
                const QString backup =
                    op.history
                        ->commitRun({router("office/r1", QString("%1 %2").arg(op.name).arg(round).toUtf8()),
                                     router(op.name + "/own", QByteArray::number(round))},
                                    {}, kAuthor)
                        .commitId;
                write(op, round, "before");
                {
                    const std::lock_guard g(op.mutex);
                    op.commits << backup;
                    op.routerOnes << backup;
                }
                start.arrive_and_wait();
                const HistoryRemote::Result r = HistoryRemote::sync(*op.history, options(bare()));
                const std::lock_guard g(errorsMutex);
                if (!r.error.isEmpty())
                    errors << op.name + ": " + r.error;
                if (!r.mergeCommit.isEmpty())
                    op.commits << r.mergeCommit;
            });
            // A write of the same operator's while its push goes on.
            threads.emplace_back([&, round] {
                start.arrive_and_wait();
                write(op, round, "during");
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    EXPECT_EQ(errors, QStringList());

    // Once more each, one after the other: both branches and the remote's end up the same.
    for (Operator* op : {&ops[0], &ops[1], &ops[0]}) {
        const HistoryRemote::Result r = HistoryRemote::sync(*op->history, options(bare()));
        EXPECT_EQ(r.error, QString());
        if (!r.mergeCommit.isEmpty())
            op->commits << r.mergeCommit;
    }
    const QByteArray tip = git(bare(), {"rev-parse", "main"}).out;
    for (Operator& op : ops)
        EXPECT_EQ(git(op.history->path(), {"rev-parse", "main"}).out, tip) << op.name.toStdString();

    QStringList everyLine;
    for (Operator& op : ops) {
        for (const QString& id : op.commits)
            EXPECT_TRUE(isAncestor(bare(), id, "main")) << op.name.toStdString() << " " << id.toStdString();
        EXPECT_FALSE(op.commits.contains(QString())) << op.name.toStdString(); // every step committed
        for (int round = 0; round < kRounds; ++round)
            for (const char* what : {"before", "during"})
                everyLine << QString("%1 %2 by %3").arg(what).arg(round).arg(op.name);
    }
    for (const QString& r : {ops[0].history->path(), ops[1].history->path(), bare()})
        EXPECT_EQ(git(r, {"fsck", "--strict"}).exitCode, 0) << r.toStdString();

    // Each operator's log of the router lists both operators' backups and writes.
    for (Operator& reader : ops) {
        QStringList logged;
        for (const ConfigHistory::LogEntry& e : reader.history->log("office/r1"))
            logged << e.id;
        for (Operator& writer : ops)
            for (const QString& id : writer.routerOnes)
                EXPECT_TRUE(logged.contains(id)) << reader.name.toStdString() << " misses "
                                                 << writer.name.toStdString() << " " << id.toStdString();
    }

    // The router's OPERATIONS: every write of both, once each, in time order.
    const QList<QByteArray> lines = show(bare(), "main:office/r1/OPERATIONS").trimmed().split('\n');
    EXPECT_EQ(lines.size(), everyLine.size());
    for (const QString& outcome : everyLine)
        EXPECT_EQ(
            std::count_if(lines.cbegin(), lines.cend(),
                          [&](const QByteArray& l) { return l.endsWith("\tfailed: " + outcome.toUtf8()); }),
            1)
            << outcome.toStdString();
    QDateTime previous;
    for (const QByteArray& l : lines) {
        const QDateTime t =
            QDateTime::fromString(QString::fromUtf8(l.left(l.indexOf('\t'))), Qt::ISODateWithMs);
        ASSERT_TRUE(t.isValid()) << l.toStdString();
        if (previous.isValid()) {
            EXPECT_LE(previous, t) << l.toStdString();
        }
        previous = t;
    }
}

// Remotes that cannot be used: one that wants a login, HTTP and ssh peers that never answer. Each
// ends with a clear message, no prompt and no credentials in it; the local commit stays.
TEST_F(Remote, UnusableRemotesEndWithAClearMessage) {
    const struct {
        const char* mode;
        const char* scheme;
        const char* userinfo;
        const char* says;
    } cases[] = {
        {"refuse", "http", "operator:s3cret-pass@", "login"},
        {"refuse", "http", "", "login"},
        {"silent", "http", "operator:s3cret-pass@", "no answer from the remote for 2 s"},
        // ssh meets a server that never sends its banner.
        {"silent", "ssh", "operator@", "no answer from the remote for 2 s"},
    };
    // An askpass program of the desktop's would be a prompt: it must never be run.
    const QString asked = dir.filePath("asked");
    const QString askpass = dir.filePath("askpass.sh");
    {
        QFile f(askpass);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("#!/bin/sh\necho \"$@\" >> '%1'\necho guessed\n").arg(asked).toUtf8());
    }
    ASSERT_TRUE(QFile::setPermissions(askpass, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("GIT_ASKPASS", askpass.toUtf8());
    qputenv("SSH_ASKPASS", askpass.toUtf8());
    qputenv("SSH_ASKPASS_REQUIRE", "force");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.scheme + " " + c.userinfo);
        ReadyProcess peer;
        ASSERT_TRUE(peer.start("/usr/bin/python3",
                               {RUDO_SOURCE_DIR "/tests/fixtures/http_remote.py", c.mode, "127.0.137.1"}))
            << peer.error().toStdString();
        ConfigHistory h(repo(QString("local-%1").arg(++n)));
        const QString id = h.commitRun({router("r1", "kept")}, {}, kAuthor).commitId;
        const QString url = QString("%1://%2%3/history.git").arg(c.scheme, c.userinfo, peer.readyText());
        QElapsedTimer t;
        t.start();
        const HistoryRemote::Result r = HistoryRemote::sync(h, options(url, 2));
        // It ended; the bound is generous, only a hang would pass it.
        EXPECT_LT(t.elapsed(), 120000);
        EXPECT_TRUE(r.error.contains(QLatin1String(c.says))) << r.error.toStdString();
        EXPECT_TRUE(r.error.contains(QString("%1://%2/history.git").arg(c.scheme, peer.readyText())) ||
                    r.error.contains(QString("%1://***@%2/history.git").arg(c.scheme, peer.readyText())))
            << r.error.toStdString();
        EXPECT_FALSE(r.error.contains("s3cret")) << r.error.toStdString();
        EXPECT_EQ(git(h.path(), {"rev-parse", "main"}).out.trimmed(), id.toLatin1());
        EXPECT_FALSE(QFileInfo::exists(asked));
    }
    qunsetenv("GIT_ASKPASS");
    qunsetenv("SSH_ASKPASS");
    qunsetenv("SSH_ASKPASS_REQUIRE");
}
