// rudoctl maker and rudoctl upgrade end to end: the demo's maker site (rudosim maker --generate) and
// simulated routers on one shared port, as router.ftp_port wants it.

#include "../../fixtures/ReadyProcess.h"
#include "../../fixtures/RudosimOnFreePort.h"
#include "core/history/ConfigBackup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <unistd.h>

namespace {

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray rawOut; // stdout as bytes
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

// rudosim maker --generate on a free port; stopped when its stdin closes.
class MakerSim {
  public:
    explicit MakerSim(const QStringList& extra = {}) {
        m_proc.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                     QStringList{"maker", "--generate", "--port", "0", "--quiet", "--stdin-eof",
                                 "--image-size", "100000"} +
                         extra);
    }
    quint16 port() const { return m_proc.readyPort(); }

  private:
    ReadyProcess m_proc;
};

// The lines a git command prints, in the repository `repo`.
QStringList gitLines(const QString& repo, const QStringList& args) {
    QProcess git;
    git.start("git", QStringList{"-C", repo} + args);
    if (!git.waitForFinished(60000))
        return {};
    return QString::fromUtf8(git.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

class FirmwareCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_NE(maker.port(), 0);
        const auto fleet = [](quint16 port) {
            QJsonArray routers;
            const auto add = [&](int n, const QString& model, const QString& boot, bool refuse) {
                QJsonObject o{{"address", QStringLiteral("127.0.83.%1").arg(n)},
                              {"port", port},
                              {"model", model},
                              {"password", "pw"},
                              {"bootFirmware", boot}};
                if (refuse)
                    o["faults"] = QJsonObject{{"refuseLogin", true}};
                routers.append(o);
            };
            add(1, "k70", "B", false);
            add(2, "k7", "A", false);
            add(3, "k70", "A", true);
            add(4, "k70", "A", false);
            return QJsonObject{{"routers", routers}};
        };
        sim = rudosimOnFreePort("127.0.83.1", fleet, &routerPort);
        ASSERT_TRUE(sim && sim->ready()) << (sim ? sim->error().toStdString() : "no free port");
        for (const auto& [key, value] : {std::pair{"maker.host", QString("127.0.0.1")},
                                         {"maker.port", QString::number(maker.port())},
                                         {"router.ftp_port", QString::number(routerPort)},
                                         {"cipher.pass_phrase", QString("firmware-test")},
                                         {"timeouts.connect", QString("5")},
                                         {"timeouts.reply", QString("10")}})
            ASSERT_EQ(rudoctl({"config", "set", key, value}).exitCode, 0);
    }

    CliRun rudoctl(const QStringList& args, bool json = false) const {
        QProcess p;
        p.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"));
        // What rudoctl keeps beside no inventory (the image cache, the history of writes to routers
        // named by address) goes to the user's data folder, here in the scratch folder.
        p.setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", dir.filePath("share"));
        p.setProcessEnvironment(env);
        QStringList all{"--config", dir.filePath("settings.ini")};
        if (json)
            all << "--json";
        p.setArguments(all + args);
        p.start();
        CliRun r;
        p.closeWriteChannel();
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(2000);
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.rawOut = p.readAllStandardOutput();
        r.out = QString::fromUtf8(r.rawOut);
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Firmware version the simulator holds on one side of a router, by index from 0. An unknown
    // router or side reads as an empty string.
    QString version(int router, const QString& side) const {
        return sim->state(router)["firmware"].toObject()[side].toObject()["version"].toString();
    }

    // Members are destroyed in reverse order, so the simulators go before the folder that
    // rudoctl's files live in.
    QTemporaryDir dir;
    MakerSim maker;
    quint16 routerPort = 0;
    std::unique_ptr<RudosimProcess> sim;
};

} // namespace

TEST_F(FirmwareCli, BrowseDownloadAndWrite) {
    const CliRun models = rudoctl({"maker", "models"});
    ASSERT_EQ(models.exitCode, 0) << models.err.toStdString();
    const QStringList list = models.out.trimmed().split('\n');
    EXPECT_EQ(list.size(), 10);
    EXPECT_EQ(list.first(), "k9v2"); // the listing reversed, as the firmware page shows it
    EXPECT_EQ(list.last(), "j4");

    const CliRun versions = rudoctl({"maker", "versions", "k70"}, true);
    ASSERT_EQ(versions.exitCode, 0) << versions.err.toStdString();
    EXPECT_EQ(versions.json()["newest"].toString(), "03.00(01)");
    EXPECT_EQ(versions.json()["versions"].toArray().size(), 3);

    const QString target = dir.filePath("images");
    const CliRun download = rudoctl({"maker", "download", "k70", "02.01(00)", target});
    ASSERT_EQ(download.exitCode, 0) << download.err.toStdString();
    QFile image(target + "/k70/02.01(00)/k70_02.01(00).frm");
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    EXPECT_EQ(image.size(), 100000);
    EXPECT_TRUE(image.readLine().startsWith("KORVA-FIRM k70 02.01(00) 100000"));
    // Again: kept without --overwrite, exit 1.
    EXPECT_EQ(rudoctl({"maker", "download", "k70", "02.01(00)", target}).exitCode, 1);
    EXPECT_EQ(rudoctl({"maker", "download", "k70", "02.01(00)", target, "--overwrite"}).exitCode, 0);
    const CliRun missing = rudoctl({"maker", "download", "k70", "09.99", target});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(target + "/k70/09.99"));
    EXPECT_NE(rudoctl({"maker", "download", "..", "x", target}).exitCode, 0);

    QFile pw(dir.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("pw\n");
    pw.close();
    const CliRun write =
        rudoctl({"maker", "write", "k70", "02.00(00)", "AB", "127.0.83.4", "--password-file", pw.fileName()});
    ASSERT_EQ(write.exitCode, 0) << write.out.toStdString() << write.err.toStdString();
    // The write's log (the re-read report last) is on stderr; stdout is for the result alone.
    EXPECT_TRUE(write.err.contains("SIDE-B FIRM VER:02.00(00)")) << write.err.toStdString();
    EXPECT_FALSE(write.out.contains("SIDE-B FIRM VER")) << write.out.toStdString();
    EXPECT_EQ(version(3, "A"), "02.00(00)");
    EXPECT_EQ(version(3, "B"), "02.00(00)");
    // No inventory in play: the image cache and the history are the user's data folder's, and the
    // folder it ran in holds neither.
    EXPECT_TRUE(QFileInfo(dir.filePath("share/rudodovu/tmp/k70/02.00(00)")).isDir());
    EXPECT_TRUE(QFileInfo(dir.filePath("share/rudodovu/backup/HEAD")).isFile());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("tmp")) || QFileInfo::exists(dir.filePath("backup")));
}

// A download stopped by Ctrl-C, SIGTERM or SIGHUP once part of the image has arrived ends with what it
// did, on stderr and in the --json document, with the shell's status for the signal; what had arrived
// goes with it, and no image is left.
TEST_F(FirmwareCli, DownloadStoppedBySignalSaysSoAndLeavesNothing) {
    MakerSim slow({"--bytes-per-second", "10000"}); // ten seconds for the image
    ASSERT_NE(slow.port(), 0);
    ASSERT_EQ(rudoctl({"config", "set", "maker.port", QString::number(slow.port())}).exitCode, 0);
    const QString target = dir.filePath("images");
    const QString models = target + "/k70";
    for (const auto& [sig, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(sig);
        QProcess p;
        p.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"));
        p.setWorkingDirectory(dir.path());
        p.setArguments({"--config", dir.filePath("settings.ini"), "--json", "maker", "download", "k70",
                        "02.01(00)", target});
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
        const auto partArrived = [&] {
            for (const QFileInfo& staging :
                 QDir(models).entryInfoList({".download-*"}, QDir::Dirs | QDir::Hidden))
                for (const QFileInfo& f : QDir(staging.filePath()).entryInfoList(QDir::Files))
                    if (f.size() > 0)
                        return true;
            return false;
        };
        QElapsedTimer waited;
        waited.start();
        while (!partArrived() && p.state() == QProcess::Running && waited.elapsed() < 60000)
            p.waitForFinished(20);
        ASSERT_TRUE(partArrived());
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), status);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(err.contains("Interrupted: the download of k70 02.01(00) broke off; nothing was saved"))
            << err.toStdString();
        const QJsonObject doc = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        EXPECT_TRUE(doc["interrupted"].toBool()) << QJsonDocument(doc).toJson().toStdString();
        EXPECT_EQ(doc["done"]["outcome"].toString(), "failed");
        EXPECT_FALSE(doc["done"]["log"].toArray().isEmpty());
        EXPECT_EQ(QDir(models).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
    }
}

// Ctrl-C during maker write's upload breaks it off and ends with what it did: the reason, the side's
// state and the log in the --json document, exit 130.
TEST_F(FirmwareCli, WriteInterruptedSaysHowItEnded) {
    RudosimProcess slow(QJsonObject{
        {"routers", QJsonArray{QJsonObject{{"address", "127.0.174.1"},
                                           {"port", routerPort},
                                           {"model", "k70"},
                                           {"password", "pw"},
                                           {"faults", QJsonObject{{"bytesPerSecond", 20000}}}}}}});
    ASSERT_TRUE(slow.ready()) << slow.error().toStdString();
    QFile pw(dir.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("pw\n");
    pw.close();
    QProcess p;
    p.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"));
    p.setWorkingDirectory(dir.path());
    p.setArguments({"--config", dir.filePath("settings.ini"), "--json", "maker", "write", "k70", "02.00(00)",
                    "A", "127.0.174.1", "--password-file", pw.fileName()});
    p.start();
    ASSERT_TRUE(p.waitForStarted(10000));
    const auto uploading = [&] { return !slow.logOf(0).filter(QRegularExpression("^STOR ")).isEmpty(); };
    QElapsedTimer waited;
    waited.start();
    while (!uploading() && p.state() == QProcess::Running && waited.elapsed() < 60000)
        p.waitForFinished(20);
    ASSERT_TRUE(uploading()) << p.readAllStandardError().toStdString();
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("Interrupted: the firmware write of k70 02.00(00) broke off"))
        << err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    EXPECT_TRUE(doc["interrupted"].toBool()) << QJsonDocument(doc).toJson().toStdString();
    EXPECT_EQ(doc["done"]["outcome"].toString(), "failed");
    EXPECT_FALSE(doc["done"]["log"].toArray().isEmpty());
}

// A download killed half-way leaves only its staging folder: the next download fetches the image
// whole, without taking the leftovers for it, and removes them; then the image counts as downloaded.
TEST_F(FirmwareCli, DownloadAfterAKilledOne) {
    MakerSim slow({"--bytes-per-second", "10000"}); // ten seconds for the image
    ASSERT_NE(slow.port(), 0);
    ASSERT_EQ(rudoctl({"config", "set", "maker.port", QString::number(slow.port())}).exitCode, 0);
    const QString target = dir.filePath("images");
    const QString version = target + "/k70/02.01(00)";
    QProcess killed;
    killed.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"));
    killed.setWorkingDirectory(dir.path());
    killed.setArguments(
        {"--config", dir.filePath("settings.ini"), "maker", "download", "k70", "02.01(00)", target});
    killed.start();
    ASSERT_TRUE(killed.waitForStarted(10000));
    // Killed once part of the image has arrived.
    const auto partArrived = [&] {
        for (const QFileInfo& staging :
             QDir(target + "/k70").entryInfoList({".download-*"}, QDir::Dirs | QDir::Hidden))
            for (const QFileInfo& f : QDir(staging.filePath()).entryInfoList(QDir::Files))
                if (f.size() > 0)
                    return true;
        return false;
    };
    QElapsedTimer waited;
    waited.start();
    while (!partArrived() && killed.state() == QProcess::Running && waited.elapsed() < 60000)
        QThread::msleep(20);
    ASSERT_TRUE(partArrived());
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished(10000));
    EXPECT_FALSE(QFileInfo::exists(version));

    ASSERT_EQ(rudoctl({"config", "set", "maker.port", QString::number(maker.port())}).exitCode, 0);
    const CliRun again = rudoctl({"maker", "download", "k70", "02.01(00)", target});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    QFile image(version + "/k70_02.01(00).frm");
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    EXPECT_EQ(image.size(), 100000);
    EXPECT_EQ(QDir(target + "/k70").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"02.01(00)"});
    const CliRun kept = rudoctl({"maker", "download", "k70", "02.01(00)", target});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_TRUE(kept.err.contains("既にダウンロード済みです")) << kept.err.toStdString();
}

TEST_F(FirmwareCli, UpgradeAFolder) {
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString pass = stored.out.trimmed();
    const QString office = dir.filePath("start/DB/office");
    ASSERT_TRUE(QDir().mkpath(office));
    const auto record = [&](const QString& name, const QString& model, int router, const QString& version) {
        QFile f(office + "/" + name + ".ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(
                    "[connect]\r\nMODEL=%1\r\nIP=127.0.83.%2\r\nID=root\r\nPASS=%3\r\n[Information]\r\n"
                    "VERSION=%4\r\n")
                    .arg(model)
                    .arg(router)
                    .arg(pass, version)
                    .toUtf8());
    };
    record("a-head", "k70", 1, "02.01(00)");
    record("b-branch", "k7", 2, "03.00(01) 2026/01/01");
    record("c-refused", "k70", 3, "");

    record("d-unset", "", 4, "");
    record("e-other", "k70v9", 4, "1.0");

    // The compliance report first: no router is touched, nothing is downloaded.
    const QString csv = dir.filePath("report.csv");
    const CliRun dry =
        rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "office", "--dry-run", "--csv", csv});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(dry.out.contains(
        QRegularExpression("a-head +127\\.0\\.83\\.1 +k70 +02\\.01\\(00\\) +03\\.00\\(01\\) +"
                           "download\\+upgrade")))
        << dry.out.toStdString();
    QFile report(csv);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll(),
              QByteArray("record,address,model,\"stored version\",\"newest version\",action\r\n"
                         "a-head,127.0.83.1,k70,02.01(00),03.00(01),download+upgrade\r\n"
                         "b-branch,127.0.83.2,k7,\"03.00(01) 2026/01/01\",03.00(01),up-to-date\r\n"
                         "c-refused,127.0.83.3,k70,,03.00(01),download+upgrade\r\n"
                         "d-unset,127.0.83.4,,,,no-model\r\n"
                         "e-other,127.0.83.4,k70v9,1.0,,not-on-site\r\n"));
    // "--csv -": the same table, alone on standard output, and no file named "-".
    const CliRun piped =
        rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "office", "--dry-run", "--csv", "-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    report.seek(0);
    EXPECT_EQ(piped.rawOut, report.readAll());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("-")));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sim->logOf(i).isEmpty()) << i;
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("start/tmp")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("start/backup"))); // a dry run makes no history either
    QFile::remove(office + "/d-unset.ini");
    QFile::remove(office + "/e-other.ini");

    const CliRun run = rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "office"}, true);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString(); // one router failed
    const QJsonObject j = run.json();
    EXPECT_EQ(j["upgraded"].toInt(), 1) << run.out.toStdString();
    EXPECT_EQ(j["failed"].toInt(), 1);
    EXPECT_EQ(j["alreadyNewest"].toInt(), 1);
    EXPECT_TRUE(j["newest"].toArray().contains(QJsonObject{{"model", "k70"}, {"version", "03.00(01)"}}))
        << run.out.toStdString();
    const QJsonArray rows = j["rows"].toArray();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toObject()["statusText"].toString(), "ファームアップ成功：03.00(01)");
    EXPECT_EQ(rows[0].toObject()["outcome"].toString(), "ok");
    EXPECT_EQ(rows[0].toObject()["version"].toString(), "03.00(01)");
    // The refused login in the router's own words: in the row, the summary and the row's reason.
    EXPECT_EQ(j["notUpgraded"].toArray(), QJsonArray{"c-refused: ファームアップ失敗：Login incorrect."});
    EXPECT_EQ(rows[1].toObject()["statusText"].toString(), "既に最新版です");
    EXPECT_EQ(rows[1].toObject()["outcome"].toString(), "upToDate");
    EXPECT_EQ(rows[2].toObject()["statusText"].toString(), "接続失敗：Login incorrect.");
    EXPECT_EQ(rows[2].toObject()["outcome"].toString(), "failed");
    EXPECT_EQ(rows[2].toObject()["reason"].toString(), "Login incorrect.");
    EXPECT_FALSE(rows[0].toObject().contains("reason")); // a write that worked has nothing to explain
    EXPECT_EQ(version(0, "B"), "03.00(01)");             // the boot side
    EXPECT_EQ(version(0, "A"), "02.01(00)");
    EXPECT_TRUE(sim->logOf(1).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("start/tmp/k70/03.00(01)/k70_03.00(01).frm")));
    // The history beside the inventory: the routers written got their "began" lines in one commit
    // before the writes, then their outcomes.
    const QString repo = dir.filePath("start/backup");
    const QStringList subjects = gitLines(repo, {"log", "--reverse", "--format=%s"});
    ASSERT_FALSE(subjects.isEmpty()) << run.err.toStdString();
    EXPECT_EQ(subjects.first(), "upgrade: 2 routers, 0 ok, 0 failed, 2 began");
    const QStringList body = gitLines(repo, {"log", "--format=%B"});
    for (const auto& [record, outcome] : {std::pair{"a-head", "ok"}, {"c-refused", "failed: 接続失敗"}}) {
        const QString routerPath =
            ConfigBackup::routerPathOf(dir.filePath("start/DB"), office + "/" + record + ".ini");
        EXPECT_TRUE(body.contains(QStringLiteral("upgrade %1: began").arg(routerPath)))
            << body.join('\n').toStdString();
        EXPECT_TRUE(body.contains(QStringLiteral("upgrade %1: %2").arg(routerPath, outcome)))
            << body.join('\n').toStdString();
    }

    // Text mode: the summary table and line; now everything is cached.
    const CliRun again =
        rudoctl({"upgrade", "--dir", dir.filePath("start"), "office/a-head.ini", "--overwrite"});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.err.contains("ファームウェアのダウンロードは不要でした")) << again.err.toStdString();
    EXPECT_FALSE(again.out.contains("ファームウェアのダウンロードは不要でした")) << again.out.toStdString();
    EXPECT_TRUE(
        again.out.contains("ファームアップ終了：成功 1台、失敗 0台、既に最新版 0台、ファームウェアなし 0台"));
    EXPECT_TRUE(again.out.contains(
        QRegularExpression("a-head +127\\.0\\.83\\.1 +k70 +03\\.00\\(01\\) +ファームアップ成功")))
        << again.out.toStdString();

    // The operation log goes to stderr, none of it with --quiet; --verbose adds each router's status as
    // it changes. stdout holds the same result whichever is given.
    const struct {
        const char* option;
        bool log;
        bool statuses;
    } verbosities[] = {{nullptr, true, false}, {"--quiet", false, false}, {"--verbose", true, true}};
    for (const auto& v : verbosities) {
        SCOPED_TRACE(v.option ? v.option : "(none)");
        QStringList args{"upgrade", "--dir", dir.filePath("start"), "office/a-head.ini", "--overwrite"};
        if (v.option)
            args.prepend(v.option);
        const CliRun run = rudoctl(args);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, again.out);
        EXPECT_EQ(run.err.contains("ファームウェアのダウンロードは不要でした"), v.log)
            << run.err.toStdString();
        EXPECT_EQ(run.err.contains("a-head.ini: ファームアップ成功"), v.statuses) << run.err.toStdString();
    }
    EXPECT_EQ(
        rudoctl({"--quiet", "--verbose", "upgrade", "--dir", dir.filePath("start"), "office/a-head.ini"})
            .exitCode,
        1);
}

// A maker's site served from a folder the test fills (rudosim maker without --generate).
class SiteSim {
  public:
    explicit SiteSim(const QString& root) {
        m_proc.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                     {"maker", "--root", root, "--port", "0", "--quiet", "--stdin-eof"});
    }
    quint16 port() const { return m_proc.readyPort(); }

  private:
    ReadyProcess m_proc;
};

namespace {
// Creates missing parent folders and writes the whole file, which is closed on return and so
// visible to the simulator. Gives false on a failed open or short write, for the caller to assert
// on.
bool putFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
// Just enough of an image for the simulated router to report the version: the header line naming
// model and version, then 4000 filler bytes. Unlike a generated image it states no size.
QByteArray simImage(const QString& model, const QString& version) {
    QByteArray head = QStringLiteral("KORVA-FIRM %1 %2\n").arg(model, version).toLatin1();
    return head + QByteArray(4000, 'f');
}
} // namespace

TEST_F(FirmwareCli, DryRunAndRunDecideAlikeExitStatusAndFormulaCells) {
    QTemporaryDir root;
    // k70: an image; k7: a newest version named like a formula, holding no image.
    ASSERT_TRUE(
        putFile(root.filePath("pub/firm/korvanet/k70/05.00/k70_05.00.frm"), simImage("k70", "05.00")));
    ASSERT_TRUE(putFile(root.filePath("pub/firm/korvanet/k7/=HYPERLINK(\"x\")/notes.txt"), "notes"));
    SiteSim site(root.path());
    ASSERT_NE(site.port(), 0);
    ASSERT_EQ(rudoctl({"config", "set", "maker.port", QString::number(site.port())}).exitCode, 0);
    const QString pass = rudoctl({"cipher", "encipher", "pw"}).out.trimmed();
    const QString office = dir.filePath("start/DB/office");
    const auto record = [&](const QString& name, const QString& model, int router, const QString& version) {
        ASSERT_TRUE(putFile(office + "/" + name + ".ini",
                            QStringLiteral("[connect]\r\nMODEL=%1\r\nIP=127.0.83.%2\r\nID=root\r\nPASS=%3\r\n"
                                           "[Information]\r\nVERSION=%4\r\n")
                                .arg(model)
                                .arg(router)
                                .arg(pass, version)
                                .toUtf8()));
    };
    record("+a", "k70", 1, "02.00");
    record("b", "k7", 2, "@SUM(1)");
    record("c", "k70", 4, "05.00 2026/01/01");
    const QStringList args{"upgrade", "--dir", dir.filePath("start"), "--folder", "office"};

    const QString csv = dir.filePath("report.csv");
    const CliRun dry = rudoctl(args + QStringList{"--dry-run", "--csv", csv, "--csv-encoding", "utf8"}, true);
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    QFile report(csv);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll(),
              QByteArray("record,address,model,\"stored version\",\"newest version\",action\r\n"
                         "\"'+a\",127.0.83.1,k70,02.00,05.00,download+upgrade\r\n"
                         "b,127.0.83.2,k7,\"'@SUM(1)\",\"'=HYPERLINK(\"\"x\"\")\",no-image\r\n"
                         "c,127.0.83.4,k70,\"05.00 2026/01/01\",05.00,up-to-date\r\n"));

    const CliRun run = rudoctl(args, true);
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString(); // b gets no image
    QHash<QString, QString> planned, taken;
    for (const QJsonValue& v : dry.json()["rows"].toArray())
        planned[v.toObject()["record"].toString()] = v.toObject()["action"].toString();
    for (const QJsonValue& v : run.json()["rows"].toArray())
        taken[v.toObject()["record"].toString()] = v.toObject()["action"].toString();
    EXPECT_EQ(planned.size(), 3);
    EXPECT_EQ(taken, planned);
    EXPECT_EQ(run.json()["notUpgraded"].toArray(), QJsonArray{"b: ファームウェアなし"});
    EXPECT_EQ(version(0, "B"), "05.00");

    // The record now holds what the router reports: the next report plans nothing for it.
    const CliRun after = rudoctl(args + QStringList{"--dry-run"}, true);
    ASSERT_EQ(after.exitCode, 0);
    EXPECT_EQ(after.json()["rows"].toArray()[0].toObject()["action"].toString(), "upToDate")
        << after.out.toStdString();

    // Only routers that all run the newest version make a clean exit.
    QFile::remove(office + "/b.ini");
    const CliRun clean = rudoctl(args);
    EXPECT_EQ(clean.exitCode, 0) << clean.out.toStdString();
}

TEST_F(FirmwareCli, WriteNeverStoresASiteFileAsAPseudoFile) {
    // BOOTFIRM is a name the router itself understands: storing the file of that name would switch
    // the boot side to B. The write must send the image and leave this file out, although both lie
    // in the same version's folder.
    QTemporaryDir root;
    // The site lists names sorted: the image, then a file named like the router's boot selection.
    ASSERT_TRUE(putFile(root.filePath("pub/firm/korvanet/k70/05.00/0500-k70.frm"), simImage("k70", "05.00")));
    ASSERT_TRUE(
        putFile(root.filePath("pub/firm/korvanet/k70/05.00/BOOTFIRM"), "boot firmware SIDE-B.frm\r\n"));
    SiteSim site(root.path());
    ASSERT_NE(site.port(), 0);
    ASSERT_EQ(rudoctl({"config", "set", "maker.port", QString::number(site.port())}).exitCode, 0);
    QFile pw(dir.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("pw\n");
    pw.close();
    const CliRun write = rudoctl({"maker", "write", "k70", "05.00", "A", "127.0.83.4", "--password-file",
                                  pw.fileName(), "--dir", dir.filePath("start")});
    EXPECT_EQ(write.exitCode, 0) << write.out.toStdString() << write.err.toStdString();
    // Checked twice: the command was not sent, and the router still boots from side A as SetUp
    // left it.
    EXPECT_FALSE(sim->logOf(3).contains("STOR BOOTFIRM"));
    EXPECT_EQ(sim->state(3)["bootFirmware"].toString(), "A");
    EXPECT_EQ(version(3, "A"), "05.00");
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("start/tmp/k70/05.00/0500-k70.frm")));
}

// One selection for every fleet command: probe and upgrade --dry-run choose the same records for the
// same arguments, and the upgrade, which needs records, refuses --host.
TEST_F(FirmwareCli, ProbeAndUpgradeChooseTheSameRouters) {
    const QString start = dir.filePath("start");
    for (const char* folder : {"DB/office/sub", "DB/other"})
        ASSERT_TRUE(QDir(start).mkpath(folder));
    int n = 20;
    for (const char* r : {"DB/office/a.ini", "DB/office/b.ini", "DB/office/sub/c.ini", "DB/other/d.ini"}) {
        QFile f(start + "/" + r);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=127.0.83.%1\r\n").arg(++n).toUtf8());
    }
    ASSERT_EQ(rudoctl({"config", "set", "timeouts.snmp_answer", "0.2"}).exitCode, 0);

    const QList<QStringList> forms = {
        {"--dir", start, "--folder", "office"},
        {"--db", start + "/DB", "--folder", "office", "--recursive"},
        {"--dir", start, "office/sub/c.ini", start + "/DB/other"},
    };
    for (const QStringList& form : forms) {
        SCOPED_TRACE(form.join(' ').toStdString());
        const CliRun probe = rudoctl(QStringList{"probe", "snmp", "--no-write"} + form, true);
        const CliRun upgrade = rudoctl(QStringList{"upgrade", "--dry-run"} + form, true);
        ASSERT_EQ(upgrade.exitCode, 0) << upgrade.err.toStdString();
        QStringList probed, upgraded;
        for (const QJsonValue& v : probe.json()["results"].toArray())
            probed << v["record"].toString();
        for (const QJsonValue& v : upgrade.json()["rows"].toArray())
            upgraded << v["record"].toString();
        EXPECT_FALSE(upgraded.isEmpty());
        probed.sort();
        upgraded.sort();
        EXPECT_EQ(probed, upgraded) << probe.out.toStdString() << upgrade.out.toStdString();
    }

    const CliRun host = rudoctl({"upgrade", "--dry-run", "--dir", start, "--host", "127.0.83.1"});
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_TRUE(host.err.contains("--host cannot be upgraded")) << host.err.toStdString();
}

// Once --max-failures routers have failed no further write starts: the rest are reported as not
// started, their routers untouched, and the exit status is 1.
TEST_F(FirmwareCli, FailureBudgetStopsFurtherWrites) {
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString office = dir.filePath("start/DB/office");
    ASSERT_TRUE(QDir().mkpath(office));
    for (const auto& [name, router] : {std::pair{"a-refused", 3}, std::pair{"b-fine", 4}}) {
        QFile f(office + "/" + name + ".ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=127.0.83.%1\r\nID=root\r\nPASS=%2\r\n")
                    .arg(router)
                    .arg(stored.out.trimmed())
                    .toUtf8());
    }
    // With one transfer at a time a-refused has failed, and used up the budget of 1, before b-fine
    // could start. With more at once both might already be under way.
    const CliRun run = rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "office",
                                "--max-transfers", "1", "--max-failures", "1"},
                               true);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QJsonObject result = run.json();
    EXPECT_EQ(result["failed"].toInt(), 1) << run.out.toStdString();
    EXPECT_EQ(result["notStarted"].toInt(), 1);
    // The status reads "not run", which keeps a router left alone apart from one that was tried
    // and failed.
    EXPECT_TRUE(result["notUpgraded"].toArray().contains(QJsonValue("b-fine: 未実行")));
    EXPECT_TRUE(sim->logOf(3).isEmpty()) << "the router after the budget was contacted";
    for (const char* bad : {"-1", "x", "65536"})
        EXPECT_EQ(
            rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "office", "--max-failures", bad})
                .exitCode,
            1)
            << bad;
}

// Where a run's results cannot go. An upgraded router whose record cannot take its new version
// (bytes in it that are not CP932) is reported as such in its row, the summary, the JSON and on
// stderr, and the run exits 1. A record under a folder whose name holds a tab, which the history
// cannot keep, is left out with its reason and its router untouched, while the others go on.
TEST_F(FirmwareCli, ResultsThatCannotBeKeptAreReported) {
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString db = dir.filePath("start/DB");
    const auto record = [&](const QString& path, const QString& model, int router, const QByteArray& extra) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(db + "/" + path).path()));
        QFile f(db + "/" + path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=%1\r\nIP=127.0.83.%2\r\nID=root\r\nPASS=%3\r\n"
                               "[Information]\r\nVERSION=01.00\r\n")
                    .arg(model)
                    .arg(router)
                    .arg(stored.out.trimmed())
                    .toUtf8() +
                extra);
    };
    record("plain/good.ini", "k70", 1, {});
    record("plain/damaged.ini", "k70", 4, "NOTE=\xff\xff\r\n");
    record("tab\there/t.ini", "k7", 2, {});

    const CliRun run = rudoctl({"upgrade", "--dir", dir.filePath("start"), "--recursive"}, true);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QJsonObject j = run.json();
    EXPECT_EQ(j["upgraded"].toInt(), 2) << run.out.toStdString();
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& row : j["rows"].toArray())
        rows.insert(QFileInfo(row.toObject()["record"].toString()).completeBaseName(), row.toObject());
    EXPECT_EQ(rows["good"]["statusText"].toString(), "ファームアップ成功：03.00(01)");
    EXPECT_TRUE(
        rows["damaged"]["statusText"].toString().startsWith("記録に書けませんでした（03.00(01)で動作中）："))
        << rows["damaged"]["statusText"].toString().toStdString();
    const QJsonArray notWritten = j["recordsNotWritten"].toArray();
    ASSERT_EQ(notWritten.size(), 1);
    EXPECT_TRUE(notWritten[0].toString().startsWith("damaged: Cannot write "))
        << notWritten[0].toString().toStdString();
    EXPECT_TRUE(notWritten[0].toString().contains("not CP932")) << notWritten[0].toString().toStdString();
    EXPECT_TRUE(run.err.contains("Upgraded, but the record was not written: damaged: Cannot write "))
        << run.err.toStdString();
    EXPECT_EQ(rows["t"]["statusText"].toString(), "対象外");
    EXPECT_EQ(rows["t"]["action"].toString(), "unrecordable");
    const QJsonArray notUpgraded = j["notUpgraded"].toArray();
    EXPECT_TRUE(notUpgraded.contains(QJsonValue("damaged: 記録に書けませんでした"))) << run.out.toStdString();
    EXPECT_TRUE(notUpgraded.contains(QJsonValue("t: 対象外"))) << run.out.toStdString();
    EXPECT_TRUE(sim->logOf(1).isEmpty()) << "the router of the record the history cannot name was written";
    EXPECT_EQ(version(0, "B"), "03.00(01)");
}

// With a failure budget and no limit of writes at once the writes go in growing waves: of ten routers
// that all fail, the first wave of budget + 1 is written and the rest are never contacted; ten that
// work are all written, in waves of four and six.
TEST_F(FirmwareCli, FailureBudgetWithoutALimitGoesInWaves) {
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "failing" : "working");
        const int net = refuse ? 137 : 138;
        QJsonObject routers{{"address", QStringLiteral("127.0.%1.1").arg(net)},
                            {"count", 10},
                            {"port", routerPort},
                            {"model", "k70"},
                            {"password", "pw"}};
        if (refuse)
            routers["faults"] = QJsonObject{{"refuseLogin", true}};
        RudosimProcess fleet(QJsonObject{{"routers", QJsonArray{routers}}});
        ASSERT_TRUE(fleet.ready()) << fleet.error().toStdString();
        const QString folder = QStringLiteral("waves%1").arg(net);
        ASSERT_TRUE(QDir().mkpath(dir.filePath("start/DB/" + folder)));
        for (int i = 0; i < 10; ++i) {
            QFile f(dir.filePath(QStringLiteral("start/DB/%1/r%2.ini").arg(folder).arg(i)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                        .arg(fleet.host(i), stored.out.trimmed())
                        .toUtf8());
        }
        const CliRun run = rudoctl(
            {"upgrade", "--dir", dir.filePath("start"), "--folder", folder, "--max-failures", "3"}, true);
        const QJsonObject j = run.json();
        if (refuse) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(j["failed"].toInt(), 4) << run.out.toStdString();
            EXPECT_EQ(j["notStarted"].toInt(), 6);
            EXPECT_EQ(j["peakTransfers"].toInt(), 4);
            for (int i = 4; i < 10; ++i)
                EXPECT_TRUE(fleet.logOf(i).isEmpty()) << "router " << i << " was contacted";
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            EXPECT_EQ(j["upgraded"].toInt(), 10) << run.out.toStdString();
            EXPECT_EQ(j["peakTransfers"].toInt(), 6);
        }
    }
}

// A fleet's run whose stderr goes to a pipe that nobody reads still ends: rudoctl prints no line per
// router status there (a terminal gets one progress line instead), and the summary on stdout names
// every router. Long record names make the status lines of 200 routers more than a pipe holds.
TEST_F(FirmwareCli, UpgradeEndsWithAStderrNobodyReads) {
    // One fleet entry with a count stands for 200 routers at addresses of their own, all on the
    // port that the router.ftp_port setting already names.
    const int count = 200;
    RudosimProcess fleet(
        QJsonObject{{"routers", QJsonArray{QJsonObject{{"address", "127.0.84.1"},
                                                       {"count", count},
                                                       {"port", routerPort},
                                                       {"model", "k70"},
                                                       {"password", "pw"},
                                                       {"faults", QJsonObject{{"refuseLogin", true}}}}}}});
    ASSERT_TRUE(fleet.ready()) << fleet.error().toStdString();
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString office = dir.filePath("start/DB/fleet");
    ASSERT_TRUE(QDir().mkpath(office));
    QStringList names;
    for (int i = 0; i < count; ++i) {
        // Each name has 185 characters: "r", three digits, "-" and 180 times "x". For 200 routers
        // that is 37,000 bytes, so two status lines per router would exceed the 65,536 bytes a
        // Linux pipe holds by default, while a name still fits a file system's usual limit of 255.
        names << QStringLiteral("r%1-").arg(i, 3, 10, QLatin1Char('0')) + QString(180, QLatin1Char('x'));
        QFile f(office + "/" + names.last() + ".ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                    .arg(fleet.host(i), stored.out.trimmed())
                    .toUtf8());
    }

    int unread[2];
    // Close-on-exec keeps both pipe ends out of the programs started here; rudoctl gets the write
    // end only through the copy made below.
    ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
    QProcess p;
    p.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"));
    p.setArguments({"--config", dir.filePath("settings.ini"), "upgrade", "--dir", dir.filePath("start"),
                    "--folder", "fleet"});
    // Runs in the child just before rudoctl is executed and puts the pipe in the place of stderr.
    // QProcess would otherwise read stderr itself and the pipe could not fill up. The copy made by
    // dup2 does not inherit close-on-exec, so it survives the exec.
    p.setChildProcessModifier([fd = unread[1]] { ::dup2(fd, STDERR_FILENO); });
    p.start();
    ::close(unread[1]);
    // The read end stays open, unread, during this wait. Closed, it would make a write fail at
    // once instead of block, and the stall this test looks for could not occur.
    const bool ended = p.waitForFinished(120000);
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
    }
    ::close(unread[0]);
    // Asserted only after the child is gone and the pipe is closed, because a failed ASSERT leaves
    // the test at once.
    ASSERT_TRUE(ended) << "rudoctl upgrade stalled on its stderr";
    EXPECT_EQ(p.exitCode(), 1); // every router refused the login
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Cuts out the rest of the "Not upgraded: " line, so a name that appears only in the summary
    // table above does not count.
    const QString notUpgraded = out.section(QStringLiteral("Not upgraded: "), 1).section(u'\n', 0, 0);
    for (const QString& name : names)
        EXPECT_TRUE(notUpgraded.contains(name + QStringLiteral(": ファームアップ失敗")))
            << name.left(4).toStdString();
}

// A fleet upgrade stopped by signals while its routers are being written: each router takes its image
// at 20,000 bytes a second (five seconds for the 100,000 bytes), so the signals find the writes
// running; --max-transfers 2 keeps the third router waiting.
//  - SIGTERM once: the third write never starts, the two under way end as they would; rudoctl exits
//    143 with its summary, both records hold the new version, and each router's OPERATIONS says
//    began, then ok.
//  - --overwrite, SIGHUP twice: the second breaks the writes off. Each router is named with its
//    INVALID side and the way back (table, stderr), the history says interrupted; exit 129.
//  - The records still claim the newest version, yet a dry run plans to write both again.
//  - --overwrite ended by SIGKILL mid-write: the history names both routers, as begun, and the next
//    run does not take them as up to date either.
TEST_F(FirmwareCli, SignalsDuringAnUpgradeLeaveEveryWriteOnRecord) {
    QJsonArray slow;
    for (int i = 1; i <= 3; ++i)
        slow.append(QJsonObject{{"address", QStringLiteral("127.0.91.%1").arg(i)},
                                {"port", routerPort},
                                {"model", "k70"},
                                {"password", "pw"},
                                {"faults", QJsonObject{{"bytesPerSecond", 20000}}}});
    RudosimProcess fleet(QJsonObject{{"routers", slow}});
    ASSERT_TRUE(fleet.ready()) << fleet.error().toStdString();
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString db = dir.filePath("start/DB");
    const QString folder = db + "/slow";
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList records;
    for (int i = 0; i < 3; ++i) {
        records << folder + QStringLiteral("/s%1.ini").arg(i);
        QFile f(records.last());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n"
                               "[Information]\r\nVERSION=02.01(00)\r\n")
                    .arg(fleet.host(i), stored.out.trimmed())
                    .toUtf8());
    }
    const auto versionOf = [](const QString& record) {
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QRegularExpression("VERSION=([^\\r\\n]*)").match(QString::fromUtf8(f.readAll())).captured(1);
    };
    const QString repo = dir.filePath("start/backup");
    // The outcomes of the router's upgrade lines in the history, oldest first.
    const auto outcomesOf = [&](int i) {
        const QString routerPath = ConfigBackup::routerPathOf(db, records[i]);
        QStringList outcomes;
        for (const QString& line : gitLines(repo, {"show", "HEAD:" + routerPath + "/OPERATIONS"})) {
            const QStringList fields = line.split('\t');
            if (fields.value(3) == "upgrade")
                outcomes << fields.value(5);
        }
        return outcomes;
    };
    struct Ended {
        int exitCode = -1;
        bool crashed = false;
        QString out, err;
    };
    // Runs the upgrade, and once the first two routers are being written (their STOR arrived) sends
    // the signals; waits a minute at most for its end.
    const auto runStopped = [&](const QStringList& extra, const QList<int>& signals) {
        QStringList before;
        for (int i = 0; i < 2; ++i)
            before << QString::number(fleet.logOf(i).filter(QRegularExpression("^STOR")).size());
        QProcess p;
        p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
                QStringList{"--config", dir.filePath("settings.ini"), "upgrade", "--dir",
                            dir.filePath("start"), "--folder", "slow", "--max-transfers", "2"} +
                    extra);
        Ended e;
        if (!p.waitForStarted(30000))
            return e;
        const auto writing = [&] {
            for (int i = 0; i < 2; ++i)
                if (QString::number(fleet.logOf(i).filter(QRegularExpression("^STOR")).size()) == before[i])
                    return false;
            return true;
        };
        for (int i = 0; i < 600 && !writing() && p.state() == QProcess::Running; ++i)
            p.waitForFinished(100);
        if (!writing())
            return e;
        // A signal that comes while the same one still waits to be handled is lost: the next goes only
        // once rudoctl has said it stops.
        for (qsizetype n = 0; n < signals.size(); ++n) {
            ::kill(pid_t(p.processId()), signals[n]);
            if (n + 1 == signals.size())
                break;
            for (int i = 0; i < 300 && !e.err.contains("Stopping:") && p.state() == QProcess::Running; ++i) {
                p.waitForReadyRead(100);
                e.err += QString::fromUtf8(p.readAllStandardError());
            }
        }
        if (!p.waitForFinished(60000))
            p.kill();
        p.waitForFinished(5000);
        e.crashed = p.exitStatus() != QProcess::NormalExit;
        e.exitCode = p.exitCode();
        e.out = QString::fromUtf8(p.readAllStandardOutput());
        e.err += QString::fromUtf8(p.readAllStandardError());
        return e;
    };
    const auto dryRunActions = [&] {
        const CliRun dry =
            rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "slow", "--dry-run"}, true);
        QStringList actions;
        for (const QJsonValue& row : dry.json()["rows"].toArray())
            actions << row.toObject()["action"].toString();
        return actions;
    };

    // SIGTERM once: the writes under way end as they would.
    const Ended term = runStopped({}, {SIGTERM});
    EXPECT_FALSE(term.crashed);
    EXPECT_EQ(term.exitCode, 143) << term.err.toStdString();
    EXPECT_TRUE(term.out.contains(
        "ファームアップ終了：成功 2台、失敗 0台、既に最新版 0台、ファームウェアなし 0台、未実行 1台"))
        << term.out.toStdString();
    EXPECT_TRUE(term.err.contains("the 2 writes in progress go on to their end")) << term.err.toStdString();
    EXPECT_EQ(versionOf(records[0]), "03.00(01)");
    EXPECT_EQ(versionOf(records[1]), "03.00(01)");
    EXPECT_EQ(versionOf(records[2]), "02.01(00)");
    EXPECT_TRUE(fleet.logOf(2).isEmpty()); // never contacted
    EXPECT_EQ(outcomesOf(0), (QStringList{"began", "ok"}));
    EXPECT_EQ(outcomesOf(1), (QStringList{"began", "ok"}));
    EXPECT_EQ(outcomesOf(2), QStringList());

    // SIGHUP twice: the second breaks the writes off.
    const Ended hup = runStopped({"--overwrite"}, {SIGHUP, SIGHUP});
    EXPECT_FALSE(hup.crashed);
    EXPECT_EQ(hup.exitCode, 129) << hup.err.toStdString();
    for (int i = 0; i < 2; ++i) {
        const QString named =
            QStringLiteral("s%1: SIDE-A INVALID (rudoctl router reboot 127.0.91.%2 --boot-firm B)")
                .arg(i)
                .arg(i + 1);
        EXPECT_TRUE(hup.err.contains("Boot side left INVALID: " + named)) << hup.err.toStdString();
        EXPECT_TRUE(hup.out.contains(named)) << hup.out.toStdString();
        EXPECT_EQ(outcomesOf(i), (QStringList{"began", "ok", "began", "interrupted: SIDE-A left INVALID"}));
        EXPECT_EQ(versionOf(records[i]), "03.00(01)"); // what the record claimed before
    }
    EXPECT_TRUE(fleet.logOf(2).isEmpty());
    // The records claim the newest version; the history knows better.
    EXPECT_EQ(dryRunActions(), (QStringList{"upgrade", "upgrade", "upgrade"}));

    // SIGKILL: nothing runs after it, and the history still names both routers.
    const Ended killed = runStopped({"--overwrite"}, {SIGKILL});
    EXPECT_TRUE(killed.crashed);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(outcomesOf(i).value(4), "began") << outcomesOf(i).join(", ").toStdString();
    EXPECT_EQ(dryRunActions(), (QStringList{"upgrade", "upgrade", "upgrade"}));
    // The next run writes them again, and first says in the history that the killed run's writes
    // ended without their outcome.
    const CliRun again = rudoctl({"upgrade", "--dir", dir.filePath("start"), "--folder", "slow"});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    for (int i = 0; i < 2; ++i) {
        const QStringList o = outcomesOf(i);
        EXPECT_TRUE(o.value(5).startsWith("interrupted: the run writing it ended before recording"))
            << o.join(", ").toStdString();
        EXPECT_EQ(o.mid(6), (QStringList{"began", "ok"})) << o.join(", ").toStdString();
    }
    EXPECT_EQ(outcomesOf(2), (QStringList{"began", "ok"}));
    for (const QString& record : records) {
        QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        entries.removeAll(QStringLiteral(".rudodovu.lock"));
        EXPECT_EQ(entries, (QStringList{"s0.ini", "s1.ini", "s2.ini"})) << record.toStdString();
    }
}

// A fleet broken off by a second Ctrl-C leaves every router it was writing with an INVALID side.
// stderr names the first routers and says how many more there are; the summary on stdout names every
// one with its way back. (A line per router would fill a stderr that nobody reads at fleet size and
// keep rudoctl from exiting.) Each router takes its 100,000 bytes at 4,000 a second, so no write ends
// before the last one has started, however slowly the machine starts them.
TEST_F(FirmwareCli, BrokenOffFleetNamesEveryInvalidSideOnStdoutAndBoundsStderr) {
    const int count = 24;
    RudosimProcess fleet(
        QJsonObject{{"routers", QJsonArray{QJsonObject{{"address", "127.0.173.1"},
                                                       {"count", count},
                                                       {"port", routerPort},
                                                       {"model", "k70"},
                                                       {"password", "pw"},
                                                       {"faults", QJsonObject{{"bytesPerSecond", 4000}}}}}}});
    ASSERT_TRUE(fleet.ready()) << fleet.error().toStdString();
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString folder = dir.filePath("start/DB/slow");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < count; ++i) {
        QFile f(folder + QStringLiteral("/b%1.ini").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                    .arg(fleet.host(i), stored.out.trimmed())
                    .toUtf8());
    }
    QProcess p;
    p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
            {"--config", dir.filePath("settings.ini"), "upgrade", "--dir", dir.filePath("start"), "--folder",
             "slow"});
    ASSERT_TRUE(p.waitForStarted(30000));
    const auto allWriting = [&] {
        for (int i = 0; i < count; ++i)
            if (fleet.logOf(i).filter(QRegularExpression("^STOR")).isEmpty())
                return false;
        return true;
    };
    for (int i = 0; i < 600 && !allWriting() && p.state() == QProcess::Running; ++i)
        p.waitForFinished(100);
    ASSERT_TRUE(allWriting()) << QString::fromUtf8(p.readAllStandardError()).toStdString();
    QString err;
    ::kill(pid_t(p.processId()), SIGINT);
    // The second goes once rudoctl has said it stops: one sent while the first waits would be lost.
    for (int i = 0; i < 300 && !err.contains("Stopping:") && p.state() == QProcess::Running; ++i) {
        p.waitForReadyRead(100);
        err += QString::fromUtf8(p.readAllStandardError());
    }
    ::kill(pid_t(p.processId()), SIGINT);
    if (!p.waitForFinished(60000))
        p.kill();
    p.waitForFinished(5000);
    err += QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130) << err.toStdString();

    const QString invalid = out.section(QStringLiteral("Boot side INVALID: "), 1).section(u'\n', 0, 0);
    int named = 0;
    for (int i = 0; i < count; ++i) {
        const QString line = QStringLiteral("b%1: SIDE-A INVALID (rudoctl router reboot %2 --boot-firm B)")
                                 .arg(i, 2, 10, QLatin1Char('0'))
                                 .arg(fleet.host(i));
        EXPECT_TRUE(invalid.contains(line)) << line.toStdString();
        named += err.contains("Boot side left INVALID: " + line) ? 1 : 0;
    }
    EXPECT_EQ(named, 20) << err.toStdString();
    EXPECT_TRUE(err.contains("Boot side left INVALID: 4 more routers, named in the summary on stdout"))
        << err.toStdString();
}

// On a terminal the progress line counts only the routers the run takes part in: a record without a
// model is left out of its total as it is left out of the routers done.
TEST_F(FirmwareCli, ProgressLineLeavesOutRecordsWithoutAModel) {
    // 100,000 bytes at 20,000 bytes a second: the line is redrawn while the write goes on, and shows
    // the last count when it ends.
    RudosimProcess fleet(QJsonObject{
        {"routers", QJsonArray{QJsonObject{{"address", "127.0.89.11"},
                                           {"port", routerPort},
                                           {"model", "k70"},
                                           {"password", "pw"},
                                           {"faults", QJsonObject{{"bytesPerSecond", 20000}}}}}}});
    ASSERT_TRUE(fleet.ready()) << fleet.error().toStdString();
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString office = dir.filePath("start/DB/mixed");
    ASSERT_TRUE(QDir().mkpath(office));
    // Two records but one router to write: no-model lacks the MODEL line, and nothing is simulated
    // at its address.
    const QHash<QString, QString> records{
        {"with-model", QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\nPASS=%2\r\n")
                           .arg(fleet.host(0), stored.out.trimmed())},
        {"no-model", QStringLiteral("[connect]\r\nIP=127.0.89.12\r\nID=root\r\nPASS=x\r\n")}};
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        QFile f(office + "/" + it.key() + ".ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(it.value().toUtf8());
    }

    // rudoctl's stderr is a terminal; the test reads what it shows from the terminal's other side.
    int master = -1, slave = -1;
    // The test keeps its own slave descriptor open until the end, so the terminal does not hang up
    // when rudoctl exits and the last output can still be read.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Reads must not block, or draining would hang whenever rudoctl has nothing to show. The flags
    // already set are kept.
    ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    QByteArray shown;
    // Collects all that the terminal holds at the moment; the loop ends when read reports nothing
    // left or an error.
    const auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            shown.append(buf, n);
    };
    QProcess p;
    p.setWorkingDirectory(dir.path());
    // QProcess opens the slave side by its path as the child's stderr, so rudoctl finds a terminal
    // there and draws the progress line. Stdout stays a pipe that the test reads for the summary.
    p.setStandardErrorFile(QString::fromLocal8Bit(::ptsname(master)));
    p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
            {"--config", dir.filePath("settings.ini"), "upgrade", "--dir", dir.filePath("start"), "--folder",
             "mixed"});
    ASSERT_TRUE(p.waitForStarted(30000));
    p.closeWriteChannel();
    // Up to 1200 rounds of 100 ms, two minutes. Draining in each round keeps the terminal's buffer
    // from filling up, which would block rudoctl in the middle of its run.
    for (int i = 0; i < 1200 && !p.waitForFinished(100); ++i)
        drain();
    const bool ended = p.state() == QProcess::NotRunning;
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
    }
    // Picks up what was written after the last round, including the final redraw that the count
    // below depends on.
    drain();
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(ended);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QRegularExpression("\\nwith-model +127\\.0\\.89\\.11 .*ファームアップ成功")))
        << out.toStdString();
    // One of the two records has a model, so the finished line reads 1 of 1; a total of 2 would
    // mean that the record without a model was counted and the line could not reach its end.
    EXPECT_TRUE(shown.contains("1 / 1 routers")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("/ 2 routers")) << shown.toStdString();
}

// The maker's firmware of another model than the router's (--model, else the record's) is refused
// before the site or the router is asked anything, unless forced.
TEST_F(FirmwareCli, MakerWriteOfAnotherModelNeedsForce) {
    QFile pw(dir.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("pw\n");
    pw.close();
    const QString record = dir.filePath("DB/k7.ini");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("DB")));
    for (const QStringList& v :
         {QStringList{"connect", "IP", "127.0.83.2"}, QStringList{"connect", "MODEL", "K7"}})
        ASSERT_EQ(rudoctl(QStringList{"record", "set", record} + v).exitCode, 0);
    const QString before = version(1, "A");
    for (const QStringList& how :
         {QStringList{"127.0.83.2", "--model", "k7", "--password-file", pw.fileName()},
          QStringList{"--record", record}}) {
        SCOPED_TRACE(how.join(' ').toStdString());
        const CliRun r = rudoctl(QStringList{"maker", "write", "k70", "02.00(00)", "A"} + how);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains("The firmware of the model k70 is not for this router, a ") &&
                    r.err.contains("give --force"))
            << r.err.toStdString();
        EXPECT_EQ(version(1, "A"), before);
        EXPECT_FALSE(sim->state(1)["firmware"].toObject()["A"].toObject()["invalid"].toBool());
    }
    // Forced: written, and the k7 holds no valid firmware on that side, as it says.
    const CliRun forced = rudoctl({"maker", "write", "k70", "02.00(00)", "A", "127.0.83.2", "--model", "k7",
                                   "--force", "--password-file", pw.fileName()});
    EXPECT_EQ(forced.exitCode, 1) << forced.err.toStdString();
    EXPECT_TRUE(sim->state(1)["firmware"].toObject()["A"].toObject()["invalid"].toBool());
}

// More routers than rudoctl's open-file limit holds at once (the simulator keeps its own, higher
// limit): every router is still upgraded, as many at once as the limit allows, and the wait for open
// files is told once. More routers than the limit has descriptors: each write also holds its router's
// lock file.
TEST_F(FirmwareCli, UpgradeLargerThanTheOpenFileLimitServesEveryRouter) {
    constexpr int Routers = 200;
    quint16 port = 0;
    const auto fleet = rudosimOnFreePort(
        "127.0.149.1",
        [=](quint16 p) {
            return QJsonObject{{"routers", QJsonArray{QJsonObject{{"address", "127.0.149.1"},
                                                                  {"count", Routers},
                                                                  {"port", p},
                                                                  {"model", "k70"},
                                                                  {"password", "pw"}}}}};
        },
        &port);
    ASSERT_TRUE(fleet && fleet->ready()) << (fleet ? fleet->error().toStdString() : "no free port");
    const CliRun stored = rudoctl({"cipher", "encipher", "pw"});
    ASSERT_EQ(stored.exitCode, 0);
    const QString folder = dir.filePath("start/DB/fleet");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < Routers; ++i) {
        QFile f(folder + QStringLiteral("/r%1.ini").arg(i + 1));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=127.0.149.%1\r\nID=root\r\nPASS=%2\r\n")
                    .arg(i + 1)
                    .arg(stored.out.trimmed())
                    .toUtf8());
    }
    ASSERT_EQ(rudoctl({"config", "set", "router.ftp_port", QString::number(port)}).exitCode, 0);

    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start("prlimit", {"--nofile=128:128", "--", RUDO_BINARY_DIR "/src/cli/rudoctl", "--config",
                        dir.filePath("settings.ini"), "--json", "upgrade", "--dir", dir.filePath("start"),
                        "--folder", "fleet"});
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(240000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    const QJsonObject j = QJsonDocument::fromJson(out.toUtf8()).object();
    EXPECT_EQ(j["upgraded"].toInt(), Routers) << out.left(3000).toStdString();
    EXPECT_EQ(j["failed"].toInt(), 0);
    const QString log = QJsonDocument(j["log"].toArray()).toJson();
    EXPECT_EQ(log.count("routers wait for open files"), 1) << log.left(3000).toStdString();
    EXPECT_TRUE(log.contains("(open-file limit 128)")) << log.left(3000).toStdString();
    EXPECT_FALSE(out.contains("Too many open files") || err.contains("Too many open files"));
}
