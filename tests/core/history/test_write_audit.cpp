// The audit trail of router writes, checked through the git command line.

#include "../../fixtures/GitCommand.h"
#include "core/fileio/RecordLock.h"
#include "core/history/WriteAudit.h"
#include "core/history/WriteRecord.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

int commitCount(const QString& repo) {
    const Git g = git(repo, {"rev-list", "--count", "HEAD"});
    return g.exitCode == 0 ? g.out.trimmed().toInt() : 0;
}

const ConfigHistory::Author kAuthor{QStringLiteral("Audit Test"), QStringLiteral("audit@test.example")};
constexpr char kChildRepo[] = "RUDO_AUDIT_CHILD_REPO";

class Audit : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString repoPath() const { return dir.filePath("backup"); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Audit, WritesAreCommitsGitReadsBesideTheBackups) {
    WriteAudit audit(repoPath(), QStringLiteral("rudoctl"), kAuthor);
    const QString r1 = QStringLiteral("office/r1");
    audit.history().commitRun({{r1, {"a\r\n", "b\r\n", "FIRM\r\n", "CONF\r\n"}}}, {}, kAuthor);

    // A failure's text stays on its one line, whatever it holds.
    const QString id = audit.record({r1, "put-firmware", "B", WriteAudit::failed("550 no\r\nspace"), {}});
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%an <%ae>%n%B"}).out,
              "Audit Test <audit@test.example>\nput-firmware B office/r1: failed: 550 no\\r\\nspace\n\n"
              "Router: office/r1\nOperation: put-firmware\nSide: B\nOutcome: failed: 550 no\\r\\nspace\n"
              "Program: rudoctl\nUser: " +
                  ConfigHistory::userName().toUtf8() + "\n\n");
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%(trailers:key=Outcome,valueonly)"}).out,
              "failed: 550 no\\r\\nspace\n\n");

    // A bulk run: one commit, a line per router in each router's OPERATIONS.
    const QString r2 = WriteAudit::hostPath("192.0.2.7");
    audit.recordRun("upgrade",
                    {{r1, "upgrade", {}, WriteAudit::ok(), {}}, {r2, "upgrade", {}, "failed: x", {}}});
    EXPECT_EQ(commitCount(repoPath()), 3);
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%s"}).out, "upgrade: 2 routers, 1 ok, 1 failed\n");
    const QList<QByteArray> ops = git(repoPath(), {"show", "HEAD:office/r1/OPERATIONS"}).out.split('\n');
    ASSERT_EQ(ops.size(), 3); // two lines and the end
    EXPECT_TRUE(ops[0].endsWith("\trudoctl\tput-firmware\tB\tfailed: 550 no\\r\\nspace"))
        << ops[0].toStdString();
    EXPECT_TRUE(ops[1].endsWith("\trudoctl\tupgrade\t\tok")) << ops[1].toStdString();
    EXPECT_TRUE(git(repoPath(), {"show", "HEAD:.hosts/192.0.2.7/OPERATIONS"}).out.endsWith("\tfailed: x\n"));

    // The router's log lists its writes with its backups; the other router's only its own.
    EXPECT_EQ(audit.history().log(r1).size(), 3);
    EXPECT_EQ(audit.history().log(r2).size(), 1);
    EXPECT_TRUE(audit.history().diff(r1, "HEAD~1", "HEAD").contains("+++ b/office/r1/OPERATIONS"));

    // A file that already holds the bytes makes no commit.
    EXPECT_EQ(audit.history().commitChanges({{r1 + "/SIDE-A.cfg", "a\r\n", false}}, "same", kAuthor),
              QString());
    EXPECT_EQ(commitCount(repoPath()), 3);
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}

TEST_F(Audit, WhereRoutersGo) {
    const QString db = dir.filePath("DB");
    EXPECT_EQ(WriteAudit::placeOfRecord(db + "/office/r1.ini", {}, db).routerPath, "office/r1.ini");
    EXPECT_EQ(WriteAudit::placeOfRecord(db + "/office/r1.ini", {}, db).repo, dir.filePath("backup"));
    // Another inventory: the folder named DB above the record.
    const QString other = dir.filePath("site2/DB/東京/r1.ini");
    EXPECT_EQ(WriteAudit::placeOfRecord(other, {}, db).routerPath, QStringLiteral("東京/r1.ini"));
    EXPECT_EQ(WriteAudit::placeOfRecord(other, {}, db).repo, dir.filePath("site2/backup"));
    EXPECT_EQ(WriteAudit::placeOfRecord(other, "/srv/hist", db).repo, "/srv/hist");
    EXPECT_EQ(WriteAudit::placeOfHost("192.0.2.7", {}, db).routerPath, ".hosts/192.0.2.7");
    EXPECT_EQ(WriteAudit::placeOfHost("192.0.2.7", {}, db).repo, dir.filePath("backup"));
}

// Places and names the history cannot take: a clear error, and nothing written anywhere.
TEST_F(Audit, HostileCases) {
    QFile file(dir.filePath("afile"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    EXPECT_THROW(WriteAudit(file.fileName(), "rudoctl"), RudoError);
    for (const QString& host : {QString("a/b"), QString(".."), QString("a\nb"), QString(), QString("r1.ini")})
        EXPECT_THROW(WriteAudit::hostPath(host), RudoError) << host.toStdString();
    // Records whose folder git cannot keep, or whose folder would be that of routers without a record.
    for (const char* record : {"DB/.git/r1.ini", "DB/.hosts/192.0.2.7.ini", "DB/.hosts/192.0.2.7/r1.ini"})
        EXPECT_THROW(WriteAudit::placeOfRecord(dir.filePath(record), {}, dir.filePath("DB")), RudoError)
            << record;

    WriteAudit audit(repoPath(), "rudoctl", kAuthor, std::chrono::milliseconds(300));
    RecordLock held;
    ASSERT_EQ(held.acquire(audit.history().lockPath(), std::chrono::seconds(10)), QString());
    const WriteAudit::Operation op{"r1", "reboot", {}, WriteAudit::ok(), {}};
    EXPECT_TRUE(audit.recordOrWhy(op).contains("busy"));
    EXPECT_EQ(commitCount(repoPath()), 0);
    held.release();
    EXPECT_EQ(audit.recordOrWhy(op), QString());
    EXPECT_EQ(commitCount(repoPath()), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
}

// A write run through the shared record keeps how it ended, also when it throws (the failure goes on
// to the caller); a record that cannot be made is said once, for a failed write through the callback,
// for a done one as the result.
TEST_F(Audit, RecordedWritesKeepTheirOutcomeAndSayWhyTheRecordFailed) {
    struct Case {
        const char* what;
        const char* ends;     // how the write ends: "ok", "failed: ..." returned, or "throw"
        bool busy;            // another writer holds the history
        const char* recorded; // the OPERATIONS line's end; empty: no commit
    };
    const Case cases[] = {
        {"done", "ok", false, "\tok"},
        {"done, not confirmed", "failed: unconfirmed", false, "\tfailed: unconfirmed"},
        {"refused", "throw", false, "\tfailed: 550 refused"},
        {"done, history busy", "ok", true, ""},
        {"refused, history busy", "throw", true, ""},
    };
    WriteAudit audit(repoPath(), "rudoctl", kAuthor, std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = commitCount(repoPath());
        RecordLock held;
        if (c.busy) {
            ASSERT_EQ(held.acquire(audit.history().lockPath(), std::chrono::seconds(10)), QString());
        }
        const bool throws = QLatin1String(c.ends) == QLatin1String("throw");
        QStringList told;
        QString why;
        bool thrown = false;
        try {
            why = WriteRecord::recordedOrWhy(
                audit, {"r1", "put-config", "A", {}, {}},
                [&] {
                    if (throws)
                        throw RudoError(QStringLiteral("550 refused"));
                    return QString::fromUtf8(c.ends);
                },
                [&](const QString& w) { told << w; });
        } catch (const RudoError& e) {
            thrown = true;
            EXPECT_EQ(e.message(), "550 refused");
        }
        held.release();
        EXPECT_EQ(thrown, throws);
        EXPECT_EQ(told.size(), c.busy && throws ? 1 : 0);
        EXPECT_EQ(why.contains("busy"), c.busy && !throws) << why.toStdString();
        for (const QString& w : told)
            EXPECT_TRUE(w.contains("busy")) << w.toStdString();
        if (c.busy) {
            EXPECT_EQ(commitCount(repoPath()), before);
        } else {
            EXPECT_EQ(commitCount(repoPath()), before + 1);
            const QByteArray ops = git(repoPath(), {"show", "HEAD:r1/OPERATIONS"}).out.trimmed();
            EXPECT_TRUE(ops.endsWith(c.recorded)) << ops.toStdString();
        }
    }
}

// Whatever a name or a text holds, a record's message keeps its lines: nothing forges a trailer or a
// router's line, and no control reaches git log.
TEST_F(Audit, MessagesEscapeNamesAndTexts) {
    WriteAudit audit(repoPath(), "rudoctl", kAuthor);
    const WriteAudit::Operation forged{"office/r1.ini", "put-config\nRouter: other/r9", "A\x1b[2J",
                                       "failed: 550\x07\nOutcome: ok", "Revision: x\nUser: mallory"};
    ASSERT_FALSE(audit.record(forged).isEmpty());
    ASSERT_FALSE(audit.recordRun("upgrade\nother/r9: ok", {forged}).isEmpty());
    for (const char* rev : {"HEAD~1", "HEAD"}) {
        const QByteArray message = git(repoPath(), {"log", "-1", "--format=%B", rev}).out;
        for (const QByteArray& line : message.split('\n')) {
            EXPECT_FALSE(line.startsWith("Router: other") || line.startsWith("Outcome: ok") ||
                         line.startsWith("User: mallory") || line.startsWith("other/r9"))
                << rev << ": " << line.toStdString();
            for (const char c : line)
                EXPECT_TRUE(uchar(c) >= 0x20 && c != 0x7f) << rev << ": " << line.toStdString();
        }
    }
    EXPECT_EQ(git(repoPath(), {"log", "-1", "--format=%s", "HEAD~1"}).out,
              "put-config\\nRouter: other/r9 A\\e[2J office/r1.ini: failed: 550\\x07\\nOutcome: ok\n");
}

// A writer killed with SIGKILL at any moment leaves a repository git accepts, its branch on a whole
// commit, and nothing that stops the next writer for good.
TEST_F(Audit, KilledWriterLeavesAValidRepository) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildRepo, repoPath());
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/proc/self/exe"), {"--gtest_filter=AuditChild.RecordsUntilKilled"});
    ASSERT_TRUE(child.waitForStarted());
    // Until the child has committed a few times; bounded, however slow the machine.
    const QDeadlineTimer deadline(std::chrono::seconds(120));
    while (commitCount(repoPath()) < 5 && !deadline.hasExpired() && child.state() == QProcess::Running)
        QThread::msleep(20);
    ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardOutput().toStdString();
    child.kill();
    ASSERT_TRUE(child.waitForFinished(60000));

    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
    // The kill may have left the branch's lock file; as the next writer meets it a while later.
    for (QDirIterator it(repoPath(), {"*.lock"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    // Each commit added one line: the branch's tree matches its history.
    const int count = commitCount(repoPath());
    EXPECT_GE(count, 5);
    EXPECT_EQ(git(repoPath(), {"show", "HEAD:r1/OPERATIONS"}).out.count('\n'), count);
    WriteAudit audit(repoPath(), "rudoctl", kAuthor, std::chrono::seconds(10));
    EXPECT_EQ(audit.recordOrWhy({"r1", "reboot", {}, WriteAudit::ok(), {}}), QString());
    EXPECT_EQ(commitCount(repoPath()), count + 1);
    EXPECT_EQ(git(repoPath(), {"fsck", "--strict"}).exitCode, 0);
}

// The writer KilledWriterLeavesAValidRepository starts and kills; skipped in a normal run.
TEST(AuditChild, RecordsUntilKilled) {
    const QString repo = qEnvironmentVariable(kChildRepo);
    if (repo.isEmpty())
        GTEST_SKIP() << "only run as the child of KilledWriterLeavesAValidRepository";
    WriteAudit audit(repo, "rudoctl", kAuthor);
    for (;;)
        audit.record({"r1", "put-config", "A", WriteAudit::ok(), {}});
}
