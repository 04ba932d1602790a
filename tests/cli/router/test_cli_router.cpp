// rudoctl router against rudosim: every action, the three ways of giving the password, --json, and the
// failures that must end in exit status 1 with the reason on stderr.

#include "../../sim/SimTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>

namespace {

using simtest::Rudosim;

enum Router { Reads = 0, Writes, Firmware, RebootBoth, RebootNone, Admin, Refused, Silent, PartInvalid };

QJsonObject fleet() {
    auto at = [](int n) { return QStringLiteral("127.0.62.%1").arg(n); };
    const QJsonObject invalidB{{"B", QJsonObject{{"invalid", true}}}};
    return QJsonObject{
        {"defaults", QJsonObject{{"password", "pw"}, {"faults", QJsonObject{{"unreachableSeconds", 120}}}}},
        {"routers",
         QJsonArray{
             QJsonObject{
                 {"address", at(1)},
                 {"confinfo", QString::fromUtf8("設定 SIDE-A.cfg 正常\r\n")},
                 {"sides", QJsonObject{{"A", QJsonObject{{"config", QString::fromUtf8("hostname 本社\r\n")}}},
                                       {"B", QJsonObject{{"invalid", true}}}}}},
             QJsonObject{{"address", at(2)}},
             QJsonObject{{"address", at(3)}},
             QJsonObject{{"address", at(4)}},
             QJsonObject{{"address", at(5)}},
             QJsonObject{{"address", at(6)}, {"user", QString::fromUtf8("管理者")}, {"password", "adminpw"}},
             QJsonObject{{"address", at(7)}, {"faults", QJsonObject{{"refuseLogin", true}}}},
             QJsonObject{{"address", at(8)}, {"faults", QJsonObject{{"resetNeverAnswered", true}}}},
             QJsonObject{{"address", at(9)}, {"sides", invalidB}},
         }}};
}

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
    qint64 ms = 0;
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

class RouterCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new Rudosim(fleet()); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A settings file for router r: its FTP port, a known pass phrase, short time limits.
    QString settingsFor(int r) const {
        const QString path = dir.filePath(QStringLiteral("settings-%1.ini").arg(r));
        if (!QFile::exists(path)) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("[cipher]\npass_phrase=abcde\n[router]\nftp_port=%1\n"
                                   "[timeouts]\nconnect=5\nreply=5\ndata_idle=5\nreset_reply=1.5\n")
                        .arg(sim->port(r))
                        .toUtf8());
        }
        return path;
    }

    // rudoctl with the settings of router r; `password` goes to RUDODOVU_PASSWORD unless empty.
    Outcome rudoctl(int r, const QStringList& args, const QString& password = {}) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("RUDODOVU_CONFIG");
        env.remove("RUDODOVU_PASSWORD");
        if (!password.isEmpty())
            env.insert("RUDODOVU_PASSWORD", password);
        env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
        p.setProcessEnvironment(env);
        QElapsedTimer timer;
        timer.start();
        p.start(RUDO_BINARY_DIR "/src/cli/rudoctl", QStringList{"--config", settingsFor(r)} + args);
        p.closeWriteChannel(); // no terminal: a password prompt is impossible
        Outcome run;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "rudoctl did not finish: " << args.join(' ').toStdString();
            return run;
        }
        run.ms = timer.elapsed();
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.out = QString::fromUtf8(p.readAllStandardOutput());
        run.err = QString::fromUtf8(p.readAllStandardError());
        return run;
    }

    QString storedPassword(const QString& password) const {
        const Outcome r = rudoctl(Reads, {"cipher", "encipher", password});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.out.trimmed();
    }

    QString file(const QString& name, const QByteArray& bytes) const {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QString image(const QString& name, const QByteArray& header, int size) const {
        QByteArray bytes = header + '\n';
        for (int i = 0; bytes.size() < size; ++i)
            bytes += char(i * 7 + 3);
        return file(name, bytes);
    }

    static Rudosim* sim;
    QTemporaryDir dir;
};

Rudosim* RouterCli::sim = nullptr;

TEST_F(RouterCli, FirmInfoWithAStoredPasswordInHumanAndJsonForm) {
    const QString stored = storedPassword("pw");
    ASSERT_FALSE(stored.isEmpty());
    ASSERT_NE(stored, "pw");
    const qsizetype from = sim->logOf(Reads).size();
    const Outcome human =
        rudoctl(Reads, {"router", "firminfo", sim->host(Reads), "--stored-password", stored});
    ASSERT_EQ(human.exitCode, 0) << human.err.toStdString();
    EXPECT_EQ(human.out, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n");
    const QStringList wire = sim->logOf(Reads).mid(from);
    ASSERT_EQ(wire.size(), 9) << wire.join('|').toStdString();
    EXPECT_EQ(wire.mid(0, 2), (QStringList{"USER root", "PASS ***"}));
    EXPECT_EQ(wire.last(), "RETR FIRMINFO");

    const Outcome json =
        rudoctl(Reads, {"--json", "router", "firminfo", sim->host(Reads), "--stored-password", stored});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject o = json.json();
    EXPECT_EQ(o["host"].toString(), sim->host(Reads));
    EXPECT_EQ(o["report"].toString(), human.out);
    const QJsonObject a = o["firminfo"].toObject()["sideA"].toObject();
    const QJsonObject b = o["firminfo"].toObject()["sideB"].toObject();
    EXPECT_EQ(a["version"].toString(), "FIRM VER:02.01(00)");
    EXPECT_FALSE(a["invalid"].toBool());
    EXPECT_EQ(b["line"].toString(), "SIDE-B INVALID");
    EXPECT_TRUE(b["invalid"].toBool());
    EXPECT_EQ(b["version"].toString(), "");
}

TEST_F(RouterCli, ReadsWithThePasswordFromTheEnvironment) {
    struct Case {
        QStringList args;
        QString human;
        const char* jsonKey;
    };
    const QString host = sim->host(Reads);
    const Case cases[] = {
        {{"confinfo", host}, QString::fromUtf8("設定 SIDE-A.cfg 正常\r\n"), "report"},
        {{"get-config", host, "a"}, QString::fromUtf8("hostname 本社\r\n"), "config"},
        {{"get-config", host, "B"}, sim->state(Reads)["config"].toObject()["B"].toString(), "config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome human = rudoctl(Reads, QStringList{"router"} + c.args, "pw");
        EXPECT_EQ(human.exitCode, 0) << human.err.toStdString();
        EXPECT_EQ(human.out, c.human);
        const Outcome json = rudoctl(Reads, QStringList{"--json", "router"} + c.args, "pw");
        EXPECT_EQ(json.json()[c.jsonKey].toString(), c.human);
    }
}

TEST_F(RouterCli, ConfigurationWrittenFromAUtf8File) {
    const QString text = file("new.cfg", QString::fromUtf8("hostname 支店\nip address 10.0.0.2\n").toUtf8());
    const Outcome r = rudoctl(Writes, {"--json", "router", "put-config", sim->host(Writes), "b", text}, "pw");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.json()["side"].toString(), "B");
    EXPECT_TRUE(r.json()["written"].toBool());
    EXPECT_EQ(sim->state(Writes)["config"].toObject()["B"].toString(),
              QString::fromUtf8("hostname 支店\r\nip address 10.0.0.2\r\n"));
    EXPECT_EQ(sim->logOf(Writes).last(), "STOR SIDE-B.cfg");
    // And what get-config prints can be written back as it is.
    const Outcome read = rudoctl(Writes, {"router", "get-config", sim->host(Writes), "B"}, "pw");
    const Outcome back = rudoctl(
        Writes, {"router", "put-config", sim->host(Writes), "A", file("back.cfg", read.out.toUtf8())}, "pw");
    EXPECT_EQ(back.exitCode, 0) << back.err.toStdString();
    EXPECT_EQ(sim->state(Writes)["config"].toObject()["A"].toString(),
              QString::fromUtf8("hostname 支店\r\nip address 10.0.0.2\r\n"));
}

TEST_F(RouterCli, FirmwareWriteReportsTheNewStatusAndFailsWhenTheWrittenSideIsInvalid) {
    const QString host = sim->host(Firmware);
    const Outcome good = rudoctl(Firmware,
                                 {"--json", "router", "put-firmware", host, "B",
                                  image("good.frm", "KORVA-FIRM k70 04.00(02)", 200000)},
                                 "pw");
    ASSERT_EQ(good.exitCode, 0) << good.err.toStdString();
    EXPECT_EQ(good.json()["firminfo"].toObject()["sideB"].toObject()["version"].toString(),
              "FIRM VER:04.00(02)");
    EXPECT_EQ(good.json()["side"].toString(), "B");
    EXPECT_TRUE(good.err.isEmpty()) << good.err.toStdString();
    // The write and the status read that follows it, on fresh logins.
    const QStringList log = sim->logOf(Firmware);
    EXPECT_EQ(log.filter(QRegularExpression("^(STOR|RETR) ")),
              (QStringList{"STOR SIDE-B.frm", "RETR FIRMINFO"}));
    EXPECT_EQ(log.count("USER root"), 2);

    const Outcome wrongModel = rudoctl(
        Firmware, {"router", "put-firmware", host, "A", image("k9.frm", "KORVA-FIRM k9 04.00(02)", 50000)},
        "pw");
    EXPECT_EQ(wrongModel.exitCode, 1);
    EXPECT_TRUE(wrongModel.out.startsWith("SIDE-A INVALID\r\nSIDE-B FIRM VER:04.00(02)"))
        << wrongModel.out.toStdString();
    EXPECT_EQ(wrongModel.err.trimmed(), QString::fromUtf8("SIDE-Aのファームが正常ではありません"));

    // Only the side written decides the exit status: an invalid other side is a note.
    const Outcome other = rudoctl(PartInvalid,
                                  {"router", "put-firmware", sim->host(PartInvalid), "A",
                                   image("ok.frm", "KORVA-FIRM k70 04.00(03)", 50000)},
                                  "pw");
    EXPECT_EQ(other.exitCode, 0) << other.err.toStdString();
    EXPECT_EQ(other.err.trimmed(), QString::fromUtf8("SIDE-Bのファームが正常ではありません"));

    // A refused write (here: a missing image file) reports its own error, after nothing was sent.
    const Outcome missing =
        rudoctl(Firmware, {"router", "put-firmware", host, "A", dir.filePath("none.frm")}, "pw");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("none.frm")) << missing.err.toStdString();
    EXPECT_TRUE(missing.out.isEmpty());
}

TEST_F(RouterCli, RebootWithAndWithoutBootSelections) {
    struct Case {
        int router;
        QStringList options;
        const char* bootFirmware;
        const char* bootConfig;
        QStringList stores;
    };
    const Case cases[] = {
        {RebootBoth,
         {"--boot-firm", "B", "--boot-conf", "b"},
         "B",
         "B",
         {"STOR BOOTFIRM", "STOR BOOTCONF", "STOR RESET"}},
        {RebootNone, {}, "A", "A", {"STOR RESET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.router);
        const Outcome r = rudoctl(
            c.router, QStringList{"--json", "router", "reboot", sim->host(c.router)} + c.options, "pw");
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.json()["restarting"].toBool());
        const QJsonObject state = sim->state(c.router);
        EXPECT_EQ(state["bootFirmware"].toString(), c.bootFirmware);
        EXPECT_EQ(state["bootConfig"].toString(), c.bootConfig);
        EXPECT_EQ(state["resets"].toInt(), 1);
        EXPECT_EQ(sim->logOf(c.router).filter(QRegularExpression("^STOR ")), c.stores);
    }
    // The router is down now: the next command fails with the network's reason.
    const Outcome after = rudoctl(RebootNone, {"router", "firminfo", sim->host(RebootNone)}, "pw");
    EXPECT_EQ(after.exitCode, 1);
    EXPECT_FALSE(after.err.trimmed().isEmpty());
}

TEST_F(RouterCli, RecordGivesAddressLoginAndPassword) {
    const QString record = dir.filePath(QString::fromUtf8("本社ルーター.ini"));
    const QString stored = storedPassword("adminpw");
    const QStringList values[] = {{"connect", "IP", sim->host(Admin)},
                                  {"connect", "ID", QString::fromUtf8("管理者")},
                                  {"connect", "PASS", stored}};
    for (const QStringList& v : values)
        ASSERT_EQ(rudoctl(Admin, QStringList{"record", "set", record} + v).exitCode, 0);
    const Outcome r = rudoctl(Admin, {"--json", "router", "get-config", "--record", record, "A"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.json()["config"].toString().contains("hostname router-127-0-62-6"));
    EXPECT_EQ(r.json()["host"].toString(), sim->host(Admin));
    EXPECT_TRUE(sim->logOf(Admin).contains(QString::fromUtf8("USER 管理者")));
}

TEST_F(RouterCli, FailuresExitOneWithTheReasonOnStderr) {
    struct Case {
        const char* what;
        int router;
        QStringList args;
        QString password;
        const char* error;
        qint64 atMostMs;
    };
    const QString host = sim->host(Reads);
    const Case cases[] = {
        {"refused login: the server's text",
         Refused,
         {"firminfo", sim->host(Refused)},
         "pw",
         "Login incorrect.",
         10000},
        {"wrong password", Reads, {"confinfo", host}, "nope", "Login incorrect.", 10000},
        {"no password and no terminal", Reads, {"firminfo", host}, "", "No password", 10000},
        {"reboot never confirmed: the reset reply limit",
         Silent,
         {"reboot", sim->host(Silent)},
         "pw",
         "No reply from the server within 1.5 s",
         8000},
        {"bad side", Reads, {"get-config", host, "C"}, "pw", "The side must be A or B", 10000},
        {"bad boot side",
         Reads,
         {"reboot", host, "--boot-firm", "C"},
         "pw",
         "The side must be A or B",
         10000},
        {"configuration file missing",
         Reads,
         {"put-config", host, "A", "/nonexistent/x.cfg"},
         "pw",
         "/nonexistent/x.cfg",
         10000},
        {"record combined with --user",
         Reads,
         {"firminfo", "--record", "r.ini", "--user", "x"},
         "pw",
         "do not combine",
         10000},
        {"no router", Reads, {"firminfo"}, "pw", "No router given", 10000},
        {"unknown action", Reads, {"flash", host}, "pw", "Unknown router action", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = rudoctl(c.router, QStringList{"router"} + c.args, c.password);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.error))) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_LT(r.ms, c.atMostMs);
    }
    // Nothing was changed on the routers that were reached.
    EXPECT_EQ(sim->state(Reads)["resets"].toInt(), 0);
    EXPECT_EQ(sim->state(Reads)["config"].toObject()["A"].toString(), QString::fromUtf8("hostname 本社\r\n"));
}

} // namespace
