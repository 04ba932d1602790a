// rudoctl backup end to end: simulated routers, the inventory's records, and git as the reader of
// the history it writes.

#include "../../fixtures/RudosimOnFreePort.h"
#include "core/text/Cp932.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct ProcRun {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

ProcRun run(const QString& program, const QStringList& args, const QString& workingDir = {}) {
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, args);
    p.closeWriteChannel();
    ProcRun r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// CP932 bytes of the simulated routers' configurations, as the fleet file writes them.
const QString kConfigA = QStringLiteral("hostname 東京\r\ninterface lan1\r\n ip address 10.0.0.1\r\n");

class BackupCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        quint16 port = 0;
        sim = rudosimOnFreePort(
            "127.0.92.1",
            [](quint16 p) {
                QJsonArray routers;
                for (int n = 1; n <= 3; ++n) {
                    QJsonObject o{
                        {"address", QStringLiteral("127.0.92.%1").arg(n)},
                        {"port", p},
                        {"model", "k70"},
                        {"password", "pw"},
                        {"confinfo", QStringLiteral("CONF r%1\r\n").arg(n)},
                        {"sides", QJsonObject{{"A", QJsonObject{{"config", kConfigA}}},
                                              {"B", QJsonObject{{"config",
                                                                 QStringLiteral("side b %1\r\n").arg(n)}}}}}};
                    if (n == 3)
                        o["faults"] = QJsonObject{{"refuseLogin", true}};
                    routers.append(o);
                }
                return QJsonObject{{"routers", routers}};
            },
            &port);
        ASSERT_TRUE(sim) << "no free port";
        ASSERT_TRUE(sim->ready()) << sim->error().toStdString();
        for (const auto& [key, value] : {std::pair{"router.ftp_port", QString::number(port)},
                                         {"cipher.pass_phrase", QString("backup-test")},
                                         {"backup.author_name", QString("Backup Test")},
                                         {"backup.author_email", QString("backup@test.example")},
                                         {"timeouts.connect", QString("5")},
                                         {"timeouts.reply", QString("10")}})
            ASSERT_EQ(rudoctl({"config", "set", key, value}).exitCode, 0);
        const ProcRun stored = rudoctl({"cipher", "encipher", "pw"});
        ASSERT_EQ(stored.exitCode, 0);
        pass = QString::fromUtf8(stored.out).trimmed();
        for (int n = 1; n <= 3; ++n)
            record(QStringLiteral("r%1").arg(n), QStringLiteral("127.0.92.%1").arg(n));
    }

    // Writes a file in the test's folder and gives its path.
    QString writeFile(const QString& name, const QByteArray& bytes) const {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name.toStdString();
        EXPECT_EQ(f.write(bytes), bytes.size());
        return f.fileName();
    }

    void record(const QString& name, const QString& address) {
        ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/office")));
        writeFile("DB/office/" + name + ".ini",
                  QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                      .arg(address, pass)
                      .toUtf8());
    }

    ProcRun rudoctl(const QStringList& args) const {
        return run(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
                   QStringList{"--config", dir.filePath("settings.ini")} + args, dir.path());
    }
    ProcRun git(const QStringList& args) const {
        return run(QStringLiteral("git"), QStringList{"-C", repo()} + args);
    }
    QString repo() const { return dir.filePath("backup"); }
    int commits() const { return git({"rev-list", "--count", "HEAD"}).out.trimmed().toInt(); }

    QTemporaryDir dir;
    std::unique_ptr<RudosimProcess> sim;
    QString pass;
};

} // namespace

TEST_F(BackupCli, RunLogDiffShowAndPush) {
    const QString remote = dir.filePath("remote.git");
    ASSERT_EQ(run("git", {"init", "-q", "--bare", remote}).exitCode, 0);
    ASSERT_EQ(rudoctl({"config", "set", "backup.remote", remote}).exitCode, 0);

    // The whole folder: r3 refuses the login, the others are kept byte for byte.
    const ProcRun first = rudoctl({"--json", "backup", "run", "--folder", "office"});
    EXPECT_EQ(first.exitCode, 1) << first.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(first.out).object();
    EXPECT_EQ(doc["changed"].toInt(), 2);
    EXPECT_EQ(doc["failed"].toInt(), 1);
    EXPECT_EQ(doc["routers"].toArray()[2].toObject()["result"].toString(), "failed");
    EXPECT_EQ(commits(), 1);
    EXPECT_EQ(git({"show", "HEAD:office/r1.ini/SIDE-A.cfg"}).out, Cp932::encode(kConfigA));
    EXPECT_EQ(git({"show", "HEAD:office/r2.ini/SIDE-B.cfg"}).out, "side b 2\r\n");
    EXPECT_EQ(git({"show", "HEAD:office/r2.ini/CONFINFO"}).out, "CONF r2\r\n");
    EXPECT_TRUE(git({"show", "HEAD:office/r1.ini/FIRMINFO"}).out.contains("FIRM VER:"));
    EXPECT_NE(git({"cat-file", "-e", "HEAD:office/r3.ini"}).exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(git({"log", "-1", "--format=%an <%ae>%n%B"}).out).toStdString(),
              "Backup Test <backup@test.example>\nbackup: 3 routers, 2 changed, 1 failed\n\noffice/r1.ini: "
              "changed\n"
              "office/r2.ini: changed\noffice/r3.ini: failed: Login incorrect.\n\n");
    EXPECT_FALSE(QString::fromUtf8(git({"log", "-p"}).out).contains(pass)); // no record content goes in
    EXPECT_EQ(run("git", {"-C", remote, "rev-parse", "main"}).out, git({"rev-parse", "HEAD"}).out);

    // Nothing changed: no commit.
    const ProcRun same = rudoctl({"backup", "run", "office/r1.ini", "office/r2.ini"});
    EXPECT_EQ(same.exitCode, 0) << same.err.toStdString();
    EXPECT_EQ(commits(), 1);

    // A new configuration on r1 while r2 becomes unreachable: r1's change is committed, r2 keeps its files.
    const QString cfg = writeFile(
        "new.cfg", QStringLiteral("hostname 大阪\ninterface lan1\n ip address 10.0.0.1\n").toUtf8());
    const ProcRun put = rudoctl({"router", "put-config", "--record", "DB/office/r1.ini", "A", cfg});
    ASSERT_EQ(put.exitCode, 0) << put.err.toStdString();
    record("r2", "127.0.92.99");
    const ProcRun second = rudoctl({"backup", "run", "--folder", "office", "office/r1.ini"});
    EXPECT_EQ(second.exitCode, 1);
    // The write itself is a commit of its own between the two backups (side A was already kept as it was).
    EXPECT_EQ(commits(), 3);
    EXPECT_EQ(git({"log", "-1", "--format=%s", "HEAD~1"}).out, "put-config A office/r1.ini: ok\n");
    EXPECT_EQ(git({"show", "HEAD:office/r2.ini/SIDE-B.cfg"}).out, "side b 2\r\n");
    EXPECT_EQ(git({"show", "HEAD:office/r1.ini/SIDE-A.cfg"}).out,
              Cp932::encode(QStringLiteral("hostname 大阪\r\ninterface lan1\r\n ip address 10.0.0.1\r\n")));
    EXPECT_EQ(git({"fsck", "--strict"}).exitCode, 0);

    const ProcRun diff = rudoctl({"backup", "diff", "office/r1.ini"});
    ASSERT_EQ(diff.exitCode, 0) << diff.err.toStdString();
    const QString d = QString::fromUtf8(diff.out);
    EXPECT_TRUE(d.contains(QStringLiteral("-hostname 東京"))) << d.toStdString();
    EXPECT_TRUE(d.contains(QStringLiteral("+hostname 大阪"))) << d.toStdString();
    EXPECT_FALSE(d.contains(QStringLiteral("SIDE-B.cfg")));
    EXPECT_EQ(
        QString::fromUtf8(rudoctl({"backup", "diff", "office/r2.ini"}).out).count("+++ b/office/r2.ini/"), 4);

    const ProcRun log1 = rudoctl({"--json", "backup", "log", "office/r1.ini"});
    ASSERT_EQ(log1.exitCode, 0) << log1.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(log1.out).object()["commits"].toArray().size(), 3);
    const ProcRun log2 = rudoctl({"--json", "backup", "log", "DB/office/r2.ini"});
    EXPECT_EQ(QJsonDocument::fromJson(log2.out).object()["commits"].toArray().size(), 1);
    EXPECT_EQ(rudoctl({"backup", "log"}).out.count('\n'), 3);

    const ProcRun old = rudoctl({"backup", "show", "office/r1.ini", "SIDE-A.cfg", "--rev", "HEAD~1"});
    ASSERT_EQ(old.exitCode, 0) << old.err.toStdString();
    EXPECT_EQ(old.out, Cp932::encode(kConfigA));
    const ProcRun missing = rudoctl({"backup", "show", "office/r1.ini", "SIDE-A.cfg", "--rev", "nosuch"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("No such revision")) << missing.err.toStdString();
}

// Bad places and bad names: a clear error; nothing else is lost or touched.
TEST_F(BackupCli, HostileCases) {
    // Reading a history that is not there yet says so and creates none.
    for (const QStringList& args :
         {QStringList{"backup", "log"}, QStringList{"backup", "log", "office/r1.ini"},
          QStringList{"backup", "diff", "office/r1.ini"},
          QStringList{"backup", "show", "office/r1.ini", "FIRMINFO"},
          QStringList{"backup", "restore", "office/r1.ini", "A", "--rev", "HEAD", "--yes"},
          QStringList{"backup", "log", "--repo", dir.filePath("typo/backup")}}) {
        const ProcRun r = rudoctl(args);
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("No backup history at")) << r.err.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(repo()));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("typo")));
    EXPECT_TRUE(sim->logOf(0).isEmpty());

    // A repository path that is a file: refused before any router is asked, and readers say what it is.
    QFile file(writeFile("afile", "keep"));
    for (const QStringList& args :
         {QStringList{"backup", "run", "office/r1.ini"}, QStringList{"backup", "log"},
          QStringList{"backup", "show", "office/r1.ini", "FIRMINFO"}}) {
        const ProcRun onFile = rudoctl(args + QStringList{"--repo", file.fileName()});
        EXPECT_EQ(onFile.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(onFile.err.contains("not a folder")) << onFile.err.toStdString();
    }
    EXPECT_TRUE(sim->logOf(0).isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");

    // A record whose name the history cannot keep: that router fails, the others are kept.
    record("r\x1b"
           "9",
           "127.0.92.1");
    const ProcRun badName = rudoctl({"backup", "run",
                                     "office/r\x1b"
                                     "9.ini",
                                     "office/r2.ini"});
    EXPECT_EQ(badName.exitCode, 1);
    EXPECT_TRUE(badName.out.contains("holds a control character")) << badName.out.toStdString();
    EXPECT_FALSE(badName.out.contains('\x1b')) << badName.out.toStdString();
    EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD", "office/"}).out, "office/r2.ini\n");
    // The message names it by its place in the inventory, escaped; the folders above the inventory
    // stay out of a history that may be pushed.
    const QByteArray message = git({"log", "-1", "--format=%B"}).out;
    EXPECT_TRUE(message.contains("\noffice/r\\e9.ini: failed: ")) << message.toStdString();
    EXPECT_FALSE(message.contains(QFile::encodeName(dir.path()))) << message.toStdString();
    EXPECT_EQ(git({"fsck", "--strict"}).exitCode, 0);
}

// The operator's own repository named "backup" in the start-up folder is not taken for the history:
// a write by address and a backup run are refused before any router is asked, naming the path and the
// setting, and the repository keeps its branch and its files as they were.
TEST_F(BackupCli, OperatorsOwnRepositoryIsNotTheHistory) {
    ASSERT_EQ(run("git", {"init", "-q", "-b", "main", repo()}).exitCode, 0);
    writeFile("backup/notes.txt", "mine\n");
    ASSERT_EQ(git({"add", "notes.txt"}).exitCode, 0);
    ASSERT_EQ(git({"-c", "user.name=o", "-c", "user.email=o@x", "commit", "-q", "-m", "mine"}).exitCode, 0);
    const QByteArray tip = git({"rev-parse", "HEAD"}).out;
    const QString cfg = writeFile("new.cfg", "hostname osaka\n");
    for (const QStringList& args :
         {QStringList{"router", "put-config", "127.0.92.2", "--stored-password", pass, "B", cfg},
          QStringList{"backup", "run", "office/r1.ini"}}) {
        const ProcRun r = rudoctl(args);
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(repo()) && r.err.contains("backup.repo")) << r.err.toStdString();
    }
    EXPECT_TRUE(sim->logOf(0).isEmpty());
    EXPECT_TRUE(sim->logOf(1).isEmpty());
    EXPECT_EQ(git({"rev-parse", "HEAD"}).out, tip);
    EXPECT_EQ(git({"status", "--porcelain"}).out, "");
    EXPECT_EQ(QDir(repo()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{".git", "notes.txt"}));
}

// Every write is in the history beside the backups, and a restore puts the kept bytes back exactly,
// also bytes that are not CP932.
TEST_F(BackupCli, WritesAreRecordedAndRestoreWritesTheKeptBytes) {
    // Side A of r1 holds bytes that no code page knows, put there by another FTP client.
    const QByteArray raw("hostname \x81\x00\xff\xfe\x80 broken\r\n", 23);
    ASSERT_EQ(run("curl", {"-s", "-T", writeFile("raw.cfg", raw), sim->url(0, "SIDE-A.cfg")}).exitCode, 0);
    ASSERT_EQ(rudoctl({"backup", "run", "office/r1.ini"}).exitCode, 0);
    ASSERT_EQ(git({"show", "HEAD:office/r1.ini/SIDE-A.cfg"}).out, raw);
    const QString kept = QString::fromUtf8(git({"rev-parse", "HEAD"}).out.trimmed());

    // A configuration write: the side as it was is already kept, so only the record is committed.
    const QString cfg = writeFile("new.cfg", "hostname osaka\n");
    ASSERT_EQ(rudoctl({"router", "put-config", "--record", "DB/office/r1.ini", "A", cfg}).exitCode, 0);
    EXPECT_EQ(commits(), 2);
    const QString body = QString::fromUtf8(git({"log", "-1", "--format=%B"}).out);
    for (const char* line :
         {"put-config A office/r1.ini: ok\n", "\nRouter: office/r1.ini\n", "\nOperation: put-config\n",
          "\nSide: A\n", "\nOutcome: ok\n", "\nProgram: rudoctl\n", "\nUser: "})
        EXPECT_TRUE(body.contains(QLatin1String(line))) << line << "\n" << body.toStdString();
    EXPECT_TRUE(
        git({"show", "HEAD:office/r1.ini/OPERATIONS"}).out.endsWith("\trudoctl\tput-config\tA\tok\n"));
    // git's own log of the router's folder lists the write beside the backup.
    EXPECT_EQ(git({"log", "--format=%s", "--", "office/r1.ini"}).out,
              "put-config A office/r1.ini: ok\nbackup: 1 routers, 1 changed, 0 failed\n");

    // A router given by address: its own folder, the side kept before the write.
    const ProcRun byHost =
        rudoctl({"router", "put-config", "127.0.92.2", "--stored-password", pass, "B", cfg});
    ASSERT_EQ(byHost.exitCode, 0) << byHost.err.toStdString();
    EXPECT_EQ(git({"show", "HEAD~1:.hosts/127.0.92.2/SIDE-B.cfg"}).out, "side b 2\r\n");
    EXPECT_EQ(git({"log", "-1", "--format=%s"}).out, "put-config B .hosts/127.0.92.2: ok\n");

    // A failed write is recorded with the router's reason.
    const ProcRun refused = rudoctl({"router", "reboot", "--record", "DB/office/r3.ini"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}).out, "reboot office/r3.ini: failed: Login incorrect.\n");

    // Without a terminal to ask on, restore needs --yes; nothing reaches the router.
    const int before = commits();
    const QStringList restore{"backup", "restore", "office/r1.ini", "A", "--rev", kept};
    const ProcRun asked = rudoctl(restore);
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_TRUE(asked.err.contains("--yes")) << asked.err.toStdString();
    EXPECT_EQ(commits(), before);

    const ProcRun restored = rudoctl(QStringList{"--json"} + restore + QStringList{"--yes"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err.toStdString();
    EXPECT_EQ(run("curl", {"-s", sim->url(0, "SIDE-A.cfg")}).out, raw);
    // The side as it was before the restore, then the restore with what the router sent back.
    EXPECT_EQ(git({"show", "HEAD~1:office/r1.ini/SIDE-A.cfg"}).out, "hostname osaka\r\n");
    EXPECT_TRUE(git({"log", "-1", "--format=%s", "HEAD~1"}).out.startsWith("before restore A office/r1.ini"));
    EXPECT_EQ(git({"show", "HEAD:office/r1.ini/SIDE-A.cfg"}).out, raw);
    EXPECT_TRUE(
        QString::fromUtf8(git({"log", "-1", "--format=%B"}).out).contains("\nRevision: " + kept + "\n"));
    const ProcRun log = rudoctl({"backup", "log", "office/r1.ini"});
    EXPECT_TRUE(log.out.contains("restore A office/r1.ini: ok")) << log.out.toStdString();
    EXPECT_EQ(git({"fsck", "--strict"}).exitCode, 0);
}

// Places and names the history cannot take refuse the write before the router is touched; a locked
// history refuses a configuration write after reading only.
TEST_F(BackupCli, WritesRefusedWhenTheHistoryCannotKeepThem) {
    QFile file(writeFile("afile", "keep"));
    const QString cfg = writeFile("new.cfg", "hostname osaka\n");
    // A record in a top folder named like the one of routers without a record.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/.hosts")));
    ASSERT_TRUE(QFile::copy(dir.filePath("DB/office/r1.ini"), dir.filePath("DB/.hosts/r1.ini")));
    ASSERT_EQ(rudoctl({"backup", "run", "office/r1.ini"}).exitCode, 0);
    // The history's lock, held by this process until the cases have run.
    const int holder = ::open(QFile::encodeName(QDir(repo()).filePath("rudodovu.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    struct Case {
        const char* name;
        QStringList args;
        QString repoSetting;
        const char* error;
        bool routerAsked;
    };
    const QList<Case> cases{
        {"repository is a file",
         {"router", "put-config", "--record", "DB/office/r1.ini", "A", cfg},
         file.fileName(),
         "not a folder",
         false},
        {"firmware to a repository that is a file",
         {"router", "put-firmware", "--record", "DB/office/r1.ini", "A", cfg},
         file.fileName(),
         "not a folder",
         false},
        {"name that is no safe path",
         {"router", "reboot", "--record", "DB/.hosts/r1.ini"},
         {},
         "is the history's own",
         false},
        {"restore from a revision that does not exist",
         {"backup", "restore", "office/r1.ini", "A", "--rev", "nosuch", "--yes"},
         {},
         "No such revision",
         false},
        {"restore of a side never kept",
         {"backup", "restore", "office/r3.ini", "b", "--rev", "HEAD", "--yes"},
         {},
         "holds no SIDE-B.cfg of office/r3.ini",
         false},
        {"locked repository",
         {"router", "put-config", "--record", "DB/office/r1.ini", "A", cfg},
         {},
         "is busy",
         true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(rudoctl({"config", "set", "backup.repo", c.repoSetting}).exitCode, 0);
        const qsizetype logged = sim->logOf(0).size();
        const ProcRun r = rudoctl(c.args);
        const QStringList asked = sim->logOf(0).mid(logged);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_TRUE(r.err.contains(c.error)) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(!asked.isEmpty(), c.routerAsked) << c.name;
        EXPECT_FALSE(asked.join('\n').contains("STOR")) << c.name;
    }
    ::close(holder);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
    EXPECT_EQ(commits(), 1);
    EXPECT_EQ(git({"fsck", "--strict"}).exitCode, 0);
}

// A commit that fails after the routers were read: with --json the failure's document names the
// routers read and failed and says that nothing was committed.
TEST_F(BackupCli, FailedCommitStillPrintsItsDocument) {
    ASSERT_EQ(rudoctl({"backup", "run", "office/r1.ini"}).exitCode, 0);
    const int holder = ::open(QFile::encodeName(QDir(repo()).filePath("rudodovu.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const ProcRun r = rudoctl({"--json", "backup", "run", "--folder", "office"});
    ::close(holder);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_TRUE(r.err.startsWith("rudoctl: ")) << r.err.toStdString();
    EXPECT_EQ(r.out.count('\n'), 1) << r.out.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(doc["error"].toString(), r.err.mid(9).trimmed());
    const QJsonObject done = doc["done"].toObject();
    EXPECT_FALSE(done["committed"].toBool(true));
    const QJsonArray routers = done["routers"].toArray();
    ASSERT_EQ(routers.size(), 3);
    EXPECT_EQ(routers[0].toObject()["result"].toString(), "read");
    EXPECT_EQ(routers[1].toObject()["result"].toString(), "read");
    EXPECT_EQ(routers[2].toObject()["result"].toString(), "failed");
    EXPECT_EQ(routers[2].toObject()["error"].toString(), "Login incorrect.");
    EXPECT_EQ(commits(), 1);
}

// Names of many widths line up in the summary, and the diff names the files as they are called.
TEST_F(BackupCli, WideNamesLineUpAndShowReadably) {
    ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/東京")));
    ASSERT_TRUE(QFile::copy(dir.filePath("DB/office/r1.ini"), dir.filePath("DB/東京/本社.ini")));
    const ProcRun r = rudoctl({"backup", "run", "東京/本社.ini", "office/r2.ini"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = QString::fromUtf8(r.out).split('\n');
    ASSERT_GE(lines.size(), 3);
    // "東京/本社.ini" takes 13 cells of the 30, "office/r2.ini" 13 as well: the addresses start in one
    // column.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("東京/本社.ini") + QString(17 + 2, ' ') + "127.0.92.1"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("office/r2.ini") + QString(17 + 2, ' ') + "127.0.92.2"))
        << lines[2].toStdString();

    const ProcRun diff = rudoctl({"backup", "diff", "東京/本社.ini"});
    ASSERT_EQ(diff.exitCode, 0) << diff.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(diff.out).contains(QStringLiteral("+++ b/東京/本社.ini/SIDE-A.cfg\n")))
        << diff.out.toStdString();
    EXPECT_FALSE(diff.out.contains('\x1b')); // a pipe gets no colour unless asked for

    // Colour when asked for, even into a pipe; the same lines without it otherwise.
    const ProcRun coloured = rudoctl({"--color=always", "backup", "diff", "東京/本社.ini"});
    ASSERT_EQ(coloured.exitCode, 0) << coloured.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(coloured.out)
                    .contains(QStringLiteral("\x1b[1m+++ b/東京/本社.ini/SIDE-A.cfg\x1b[0m\n")))
        << coloured.out.toStdString();
    EXPECT_TRUE(coloured.out.contains("\x1b[32m+")) << coloured.out.toStdString();
    EXPECT_EQ(rudoctl({"backup", "diff", "--color", "never", "東京/本社.ini"}).out, diff.out);
    const ProcRun wrong = rudoctl({"--color=sometimes", "backup", "diff", "東京/本社.ini"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.contains("--color takes auto, always or never")) << wrong.err.toStdString();
}

// A remote that accepts and never answers: the summary is out first, the run ends once the remote's
// time limit has passed, the local commit stays, and the remote's password shows nowhere.
// A remote folder that is not there is named as such; the local commit stands and no folder is made.
TEST_F(BackupCli, PushToARemoteFolderThatIsNotThere) {
    const QString absent = dir.filePath("nope.git");
    struct Case {
        QString remote;
        QString error; // the document's pushError, also a line of stderr
    };
    const Case cases[] = {
        {absent, QString("Cannot fetch from %1: the folder %1 does not exist").arg(absent)},
        {"file://" + absent,
         QString("Cannot fetch from file://%1: the folder %1 does not exist").arg(absent)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote.toStdString());
        ASSERT_EQ(rudoctl({"config", "set", "backup.remote", c.remote}).exitCode, 0);
        const ProcRun r = rudoctl({"--json", "backup", "run", "office/r1.ini"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(QJsonDocument::fromJson(r.out).object()["pushError"].toString(), c.error)
            << r.out.toStdString();
        EXPECT_TRUE(r.err.split('\n').contains(c.error)) << r.err.toStdString();
    }
    EXPECT_EQ(commits(), 1);
    EXPECT_FALSE(QFileInfo::exists(absent));
}

TEST_F(BackupCli, PushToARemoteThatNeverAnswersEndsAfterTheSummary) {
    qputenv("GIT_CONFIG_GLOBAL", "/dev/null");
    ReadyProcess peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3",
                           {RUDO_SOURCE_DIR "/tests/fixtures/http_remote.py", "silent", "127.0.137.2"}))
        << peer.error().toStdString();
    const QString remote = QString("https://operator:s3cret@%1/history.git").arg(peer.readyText());
    ASSERT_EQ(rudoctl({"config", "set", "backup.remote", remote}).exitCode, 0);
    ASSERT_EQ(rudoctl({"config", "set", "backup.remote_timeout", "2"}).exitCode, 0);

    const ProcRun text = rudoctl({"backup", "run", "office/r1.ini"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.out.contains("Committed ")) << text.out.toStdString();
    EXPECT_TRUE(text.err.contains("no answer from the remote for 2 s")) << text.err.toStdString();
    EXPECT_TRUE(text.err.contains(QString("https://***@%1/history.git").arg(peer.readyText())))
        << text.err.toStdString();
    EXPECT_FALSE(text.err.contains("s3cret") || text.out.contains("s3cret")) << text.err.toStdString();
    EXPECT_EQ(commits(), 1);

    // Nothing new to commit: the branch is still offered to the remote, and the document says why not.
    const ProcRun json = rudoctl({"--json", "backup", "run", "office/r1.ini"});
    EXPECT_EQ(json.exitCode, 1);
    const QString pushError = QJsonDocument::fromJson(json.out).object()["pushError"].toString();
    EXPECT_TRUE(pushError.contains("no answer from the remote")) << json.out.toStdString();
    EXPECT_FALSE(json.out.contains("s3cret") || json.err.contains("s3cret")) << json.out.toStdString();
    EXPECT_EQ(commits(), 1);
}

namespace {

// A fleet of simulated routers of one's own choosing, each with a record under DB/fleet.
class BackupFleet : public ::testing::Test {
  protected:
    // `routers`: fleet entries without a port; all get one free port of `probeAddress`.
    void start(QJsonArray routers, const QString& probeAddress) {
        ASSERT_TRUE(dir.isValid());
        quint16 port = 0;
        sim = rudosimOnFreePort(
            probeAddress,
            [&routers](quint16 p) {
                for (auto&& r : routers) {
                    QJsonObject o = r.toObject();
                    o["port"] = p;
                    o["password"] = "pw";
                    r = o;
                }
                return QJsonObject{{"routers", routers}};
            },
            &port);
        ASSERT_TRUE(sim) << "no free port";
        ASSERT_TRUE(sim->ready()) << sim->error().toStdString();
        for (const auto& [key, value] : {std::pair{"router.ftp_port", QString::number(port)},
                                         {"cipher.pass_phrase", QString("backup-test")},
                                         {"timeouts.connect", QString("20")},
                                         {"timeouts.reply", QString("60")}})
            ASSERT_EQ(rudoctl({"config", "set", key, value}).exitCode, 0);
        const ProcRun stored = rudoctl({"cipher", "encipher", "pw"});
        ASSERT_EQ(stored.exitCode, 0);
        ASSERT_TRUE(QDir().mkpath(dir.filePath("DB/fleet")));
        for (int i = 0;; ++i) {
            const QString host = sim->host(i);
            if (host.isEmpty())
                break;
            QFile f(dir.filePath(QStringLiteral("DB/fleet/r%1.ini").arg(i + 1)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("[connect]\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                        .arg(host, QString::fromUtf8(stored.out).trimmed())
                        .toUtf8());
        }
    }
    void set(const QString& key, const QString& value) {
        ASSERT_EQ(rudoctl({"config", "set", key, value}).exitCode, 0);
    }
    QStringList base() const { return {"--config", dir.filePath("settings.ini")}; }
    ProcRun rudoctl(const QStringList& args) const {
        return run(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"), base() + args, dir.path());
    }
    ProcRun git(const QStringList& args) const {
        return run(QStringLiteral("git"), QStringList{"-C", dir.filePath("backup")} + args);
    }
    // The result of each router of a --json run's document, by its history folder.
    static QHash<QString, QJsonObject> rows(const QJsonObject& doc) {
        QHash<QString, QJsonObject> out;
        for (const QJsonValue& v : doc["routers"].toArray())
            out.insert(v.toObject()["path"].toString(), v.toObject());
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<RudosimProcess> sim;
};

// A status report this size takes the slow router (1,100 bytes a second, just above the lowest
// rate) a quarter of an hour.
QString bigReport() {
    return QString(1000 * 1000, QLatin1Char('x'));
}

QJsonArray twoFastOneSlow(const QString& net) {
    return {QJsonObject{{"address", net + "1"}, {"model", "k70"}},
            QJsonObject{{"address", net + "2"}, {"model", "k70"}},
            QJsonObject{{"address", net + "3"},
                        {"model", "k70"},
                        {"confinfo", bigReport()},
                        {"faults", QJsonObject{{"bytesPerSecond", 1100}}}}};
}

} // namespace

// The slow router's read ends at the file time limit with a message naming the file; the others are
// committed, and the commit names the slow one as failed.
TEST_F(BackupFleet, TimeLimitEndsTheSlowRouterAndTheOthersAreCommitted) {
    ASSERT_NO_FATAL_FAILURE(start(twoFastOneSlow("127.0.147."), "127.0.147.1"));
    set("limits.pseudo_file_seconds", "3");
    const ProcRun r = rudoctl({"--json", "backup", "run", "--folder", "fleet"});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    const auto got = rows(doc);
    EXPECT_EQ(got["fleet/r1.ini"]["result"].toString(), "changed");
    EXPECT_EQ(got["fleet/r2.ini"]["result"].toString(), "changed");
    EXPECT_EQ(got["fleet/r3.ini"]["result"].toString(), "failed");
    EXPECT_EQ(got["fleet/r3.ini"]["error"].toString().toStdString(),
              "RETR CONFINFO: not done within 3 s, the time limit of the whole transfer");
    EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD", "fleet/"}).out, "fleet/r1.ini\nfleet/r2.ini\n");
    EXPECT_TRUE(
        git({"log", "-1", "--format=%B"}).out.contains("fleet/r3.ini: failed: RETR CONFINFO: not done"));
}

// Ctrl-C while the slow router is still sending: the routers read by then are committed, the slow one
// is named as not read, and the run ends with 130 and its document.
TEST_F(BackupFleet, InterruptedRunCommitsWhatWasRead) {
    ASSERT_NO_FATAL_FAILURE(start(twoFastOneSlow("127.0.146."), "127.0.146.1"));
    // Only the interruption ends the slow router's read.
    set("timeouts.min_rate", "1");
    set("limits.pseudo_file_seconds", "3600");
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
            base() + QStringList{"--json", "backup", "run", "--folder", "fleet"});
    ASSERT_TRUE(p.waitForStarted(10000));
    // Interrupted once the fast routers are done (their reads were asked and their sockets are closed)
    // and the slow one is reading its report: two sockets left, its control and data connections.
    const auto socketCount = [&] {
        int n = 0;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(p.processId());
        for (const QString& name : QDir(fds).entryList(QDir::Files | QDir::System)) {
            char target[256] = {};
            const QByteArray path = QFile::encodeName(fds + "/" + name);
            if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
                QByteArray(target).startsWith("socket:"))
                ++n;
        }
        return n;
    };
    QElapsedTimer guard;
    guard.start();
    bool ready = false;
    while (!ready && guard.elapsed() < 120000 && p.state() == QProcess::Running) {
        ready = socketCount() <= 2;
        for (int i = 0; i < 3; ++i)
            ready = ready && sim->logOf(i).contains("RETR CONFINFO");
        if (!ready)
            p.waitForFinished(50);
    }
    ASSERT_TRUE(ready) << "the run never reached the slow router's report";
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 130);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("Interrupted: 1 routers not read; the others committed as"))
        << err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    EXPECT_TRUE(doc["interrupted"].toBool());
    EXPECT_TRUE(doc["error"].toString().startsWith("Interrupted: 1 routers not read"));
    const QJsonObject done = doc["done"].toObject();
    const auto got = rows(done);
    EXPECT_EQ(got["fleet/r1.ini"]["result"].toString(), "changed");
    EXPECT_EQ(got["fleet/r2.ini"]["result"].toString(), "changed");
    EXPECT_EQ(got["fleet/r3.ini"]["error"].toString(), "not read: the run was interrupted");
    EXPECT_EQ(done["commit"].toString().toLatin1() + "\n", git({"rev-parse", "HEAD"}).out);
    EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD", "fleet/"}).out, "fleet/r1.ini\nfleet/r2.ini\n");
    EXPECT_TRUE(git({"log", "-1", "--format=%B"})
                    .out.contains("fleet/r3.ini: failed: not read: the run was interrupted"));
}

// A few hundred routers under an open-file limit of 128 for rudoctl (the simulator keeps its own,
// higher one): every router is backed up, and the wait for open files is told once.
TEST_F(BackupFleet, FleetLargerThanTheOpenFileLimitIsServedWhole) {
    constexpr int Routers = 300;
    ASSERT_NO_FATAL_FAILURE(start(
        {QJsonObject{{"address", "127.0.148.1"}, {"count", Routers}, {"model", "k70"}}}, "127.0.148.1"));
    // The limit applies to rudoctl alone.
    const ProcRun r = run("prlimit",
                          QStringList{"--nofile=128:128", "--", RUDO_BINARY_DIR "/src/cli/rudoctl"} + base() +
                              QStringList{"--json", "backup", "run", "--folder", "fleet"},
                          dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(doc["failed"].toInt(), 0) << r.out.left(2000).toStdString();
    EXPECT_EQ(doc["changed"].toInt(), Routers);
    EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD", "fleet/"}).out.count('\n'), Routers);
    const QRegularExpression notice(QStringLiteral(
        "(\\d+) routers wait for open files: at most (\\d+) at once \\(open-file limit 128\\)"));
    EXPECT_EQ(r.err.count("routers wait for open files"), 1) << r.err.toStdString();
    const QRegularExpressionMatch m = notice.match(r.err);
    ASSERT_TRUE(m.hasMatch()) << r.err.toStdString();
    EXPECT_GT(m.captured(1).toInt(), 0);
    EXPECT_LT(m.captured(2).toInt(), 64);
    EXPECT_LE(m.captured(1).toInt() + m.captured(2).toInt(), Routers);
}
