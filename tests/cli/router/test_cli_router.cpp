// rudoctl router against rudosim and against a scripted router that says hostile things: every action,
// every way of giving the password, --json, what reaches a terminal, and the failures that must end in
// their own exit status with the reason on stderr.

#include "../../fixtures/GitCommand.h"
#include "../../fixtures/ScriptedRouter.h"
#include "../../fixtures/TinyTmpfs.h"
#include "../../sim/SimTestSupport.h"
#include "core/history/WriteAudit.h"
#include "core/text/Cp932.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <string_view>

namespace {

using simtest::Rudosim;

// Each value is an index into the routers array of fleet() and is what the simulator's port(),
// host(), state() and logOf() are given here, so both lists must keep the same order: Hostile is
// 11 and means the twelfth entry, at(12). Tests that change a router mostly have one of their own,
// because its state and log outlive the test.
enum Router {
    Reads = 0,
    Writes,
    Firmware,
    RebootBoth,
    RebootNone,
    Admin,
    Refused,
    Silent,
    PartInvalid,
    RebootInvalid,
    NoLineB,
    Hostile,
    Slow,
    Passive,
    Concurrent,
    ModelCheck,
    ReadOnlyHistory,
    RoundTrip,
};

// ESC ] 0 ; text BEL sets a terminal's window title and ESC [2J clears its screen. A terminal must
// therefore see these as escapes, while a file or pipe gets them unchanged. Side B still counts as
// INVALID, so its warning is expected too.
const QString kHostileFirmInfo =
    QString::fromUtf8("SIDE-A FIRM VER:02.01(00)\x1b]0;OWNED\x07\r\nSIDE-B \x1b[2JINVALID\r\n");

// Router settings for the simulator. Entries inherit the defaults, so the password is pw except
// for the sixth router, and a router that has been reset stays away long enough for the reboot
// test to find its connection refused. An entry with only an address is a router with the
// simulator's standard contents.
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
             QJsonObject{{"address", at(10)}, {"sides", invalidB}},
             QJsonObject{{"address", at(11)}, {"firminfo", "SIDE-A FIRM VER:02.01(00)\r\n"}},
             QJsonObject{{"address", at(12)}, {"firminfo", kHostileFirmInfo}},
             QJsonObject{{"address", at(13)}, {"faults", QJsonObject{{"bytesPerSecond", 200000}}}},
             QJsonObject{{"address", at(14)}},
             QJsonObject{{"address", at(15)},
                         {"sides", QJsonObject{{"A", QJsonObject{{"config", "hostname original\r\n"}}}}}},
             QJsonObject{{"address", at(16)}},
             QJsonObject{{"address", at(17)}},
             QJsonObject{{"address", at(18)}},
         }}};
}

// A port on 127.0.0.1 with nothing listening (bound and released again).
quint16 closedPort() {
    // The socket closes when s leaves scope, after the port number has been read for the return
    // value. A failed listen gives 0.
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// What one run left behind. The raw bytes are kept beside the decoded text because output in CP932
// cannot be compared once it has been decoded as UTF-8.
struct Outcome {
    // Stays -1 for a run that hung or crashed, a value that no test expects.
    int exitCode = -1;
    QByteArray rawOut;
    QByteArray rawErr;
    QString out;
    QString err;
    qint64 ms = 0;
    // Output that is not a JSON object gives an empty one, so lookups in it return their defaults.
    // A test that expects false must pass true as the default to notice that.
    QJsonObject json() const { return QJsonDocument::fromJson(rawOut).object(); }
};

// One run of rudoctl: arguments after "--config FILE", the environment beyond the harness's own, stdin.
struct Call {
    QStringList args;
    QString password; // RUDODOVU_PASSWORD unless empty
    QMap<QString, QString> env;
    QByteArray input;
};

// One simulator serves the whole suite, while each test gets a new scratch folder for its
// settings, history and input files. Router logs and contents thus carry over from test to test: a
// test that checks the log of a shared router has to note its length first and look only at what
// came after.
class RouterCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new Rudosim(fleet()); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A settings file for a router port: a known pass phrase, short time limits.
    QString settingsFor(quint16 port) const {
        const QString path = dir.filePath(QStringLiteral("settings-%1.ini").arg(port));
        // Written on the first call for a port and reused afterwards, so what a test stores with
        // config set is still there in its later runs. reset_reply is 1.5 s, the figure that the
        // test of the unconfirmed reboot expects to read in the message.
        if (!QFile::exists(path)) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            // The history of the writes goes to the scratch folder, not to the current directory.
            f.write(QStringLiteral("[cipher]\npass_phrase=abcde\n[router]\nftp_port=%1\n"
                                   "[timeouts]\nconnect=5\nreply=5\ndata_idle=5\nreset_reply=1.5\n"
                                   "[backup]\nrepo=%2\n")
                        .arg(port)
                        .arg(dir.filePath(QStringLiteral("backup")))
                        .toUtf8());
        }
        return path;
    }

    // Builds the child's environment in layers: the system's, minus the variables that would
    // decide the outcome, then the password, the scratch folders, and last the call's own entries,
    // which can replace what came before.
    QProcessEnvironment environment(const Call& call) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Values set in the shell that runs the tests would otherwise supply a password where a
        // case expects none, or a second source beside the one under test.
        for (const char* name : {"RUDODOVU_CONFIG", "RUDODOVU_PASSWORD", "RUDODOVU_STORED_PASSWORD"})
            env.remove(name);
        if (!call.password.isEmpty())
            env.insert("RUDODOVU_PASSWORD", call.password);
        // Points the tool's config and cache folders into the scratch folder, so a run does not
        // depend on those of the person running the tests.
        env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
        env.insert("XDG_CACHE_HOME", dir.filePath("cache"));
        for (auto it = call.env.begin(); it != call.env.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    // Waits up to 30 s, then kills the process. ADD_FAILURE is used because gtest's fatal
    // assertions only work in functions returning void; the caller gets an Outcome with exit code
    // -1 and empty output, so its own expectations fail as well. args serves only for the message.
    static Outcome finish(QProcess& p, const QStringList& args) {
        Outcome run;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "did not finish: " << args.join(' ').toStdString();
            return run;
        }
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.rawOut = p.readAllStandardOutput();
        run.rawErr = p.readAllStandardError();
        run.out = QString::fromUtf8(run.rawOut);
        run.err = QString::fromUtf8(run.rawErr);
        return run;
    }

    // Runs the tool to its end with the settings of one port. Tests call it directly when they
    // need standard input, extra variables or a port that is not the simulator's; otherwise
    // rudoctl() picks the port. The measured time includes starting the process.
    Outcome rudoctlAt(quint16 port, const Call& call) const {
        QProcess p;
        p.setProcessEnvironment(environment(call));
        QElapsedTimer timer;
        timer.start();
        p.start(RUDO_BINARY_DIR "/src/cli/rudoctl", QStringList{"--config", settingsFor(port)} + call.args);
        p.write(call.input);
        p.closeWriteChannel(); // no terminal: a password prompt is impossible
        Outcome run = finish(p, call.args);
        run.ms = timer.elapsed();
        return run;
    }

    // An empty password leaves RUDODOVU_PASSWORD unset rather than set to nothing, which is how
    // tests ask for a run without any password.
    Outcome rudoctl(int r, const QStringList& args, const QString& password = {}) const {
        return rudoctlAt(sim->port(r), Call{args, password, {}, {}});
    }

    // rudoctl with stdout and/or stderr on a terminal (run_in_pty.py), the password from the environment.
    Outcome onTerminal(int r, bool stdoutTty, bool stderrTty, const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(environment(Call{{}, "pw", {}, {}}));
        p.start("/usr/bin/python3",
                QStringList{RUDO_SOURCE_DIR "/tests/cli/router/run_in_pty.py", stdoutTty ? "tty" : "pipe",
                            stderrTty ? "tty" : "pipe", RUDO_BINARY_DIR "/src/cli/rudoctl", "--config",
                            settingsFor(sim->port(r))} +
                    args);
        p.closeWriteChannel();
        const Outcome runner = finish(p, args);
        // The runner reports the tool's exit status and both streams as one JSON object on its own
        // stdout, with the streams in Base64 so that any byte gets through. A missing exit key
        // means the runner itself failed, and its stderr is then shown.
        const QJsonObject o = QJsonDocument::fromJson(runner.rawOut).object();
        EXPECT_TRUE(o.contains("exit")) << runner.err.toStdString();
        Outcome run;
        run.exitCode = o["exit"].toInt(-1);
        run.rawOut = QByteArray::fromBase64(o["out"].toString().toLatin1());
        run.rawErr = QByteArray::fromBase64(o["err"].toString().toLatin1());
        run.out = QString::fromUtf8(run.rawOut);
        run.err = QString::fromUtf8(run.rawErr);
        return run;
    }

    // Enciphers with the tool itself. Each settings file from settingsFor() has the same pass
    // phrase, so a value made with the settings of Reads also works for runs against other
    // routers.
    QString storedPassword(const QString& password) const {
        const Outcome r = rudoctl(Reads, {"cipher", "encipher", password});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.out.trimmed();
    }

    // Creates or overwrites a scratch file and returns its path, so that it can stand directly in
    // an argument list. The QFile closes on return, before a process started with that path can
    // read it.
    QString file(const QString& name, const QByteArray& bytes) const {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Makes a firmware image: a header line, then a repeating byte pattern up to size bytes in
    // all. A 20 character header and its newline take 21 bytes, so an image of 3000 gets 2979 of
    // padding. A header longer than size would be left whole, without padding.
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

TEST_F(RouterCli, FirmInfoInHumanAndJsonFormWarnsOfAnInvalidSide) {
    const QString stored = storedPassword("pw");
    ASSERT_FALSE(stored.isEmpty());
    // If encipher returned its input, the runs below would prove nothing about stored passwords.
    ASSERT_NE(stored, "pw");
    // The log covers the whole suite, so only entries past this point belong to the run below.
    const qsizetype from = sim->logOf(Reads).size();
    const Outcome human =
        rudoctl(Reads, {"router", "firminfo", sim->host(Reads), "--stored-password", stored});
    ASSERT_EQ(human.exitCode, 0) << human.err.toStdString();                 // the read worked
    EXPECT_EQ(human.out, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n"); // not a terminal: as read
    EXPECT_EQ(human.err, QString::fromUtf8("SIDE-Bのファームが正常ではありません\n"));
    const QStringList wire = sim->logOf(Reads).mid(from);
    // Nine commands for one read: the login comes first and the retrieval last, with the password
    // masked in the log.
    ASSERT_EQ(wire.size(), 9) << wire.join('|').toStdString();
    EXPECT_EQ(wire.mid(0, 2), (QStringList{"USER root", "PASS ***"}));
    EXPECT_EQ(wire.last(), "RETR FIRMINFO");

    const Outcome json =
        rudoctl(Reads, {"--json", "router", "firminfo", sim->host(Reads), "--stored-password", stored});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject o = json.json();
    EXPECT_EQ(o["host"].toString(), sim->host(Reads));
    EXPECT_EQ(o["report"].toString(), human.out);
    // Whole objects are compared, so an additional or missing key fails. A side that is INVALID
    // has no version key at all, rather than an empty one.
    EXPECT_EQ(o["firminfo"].toObject()["sideA"].toObject(),
              (QJsonObject{{"line", "SIDE-A FIRM VER:02.01(00)"},
                           {"present", true},
                           {"valid", true},
                           {"version", "02.01(00)"}}));
    EXPECT_EQ(o["firminfo"].toObject()["sideB"].toObject(),
              (QJsonObject{{"line", "SIDE-B INVALID"}, {"present", true}, {"valid", false}}));
    EXPECT_EQ(json.err, human.err);
}

TEST_F(RouterCli, ReadsWithThePasswordFromTheEnvironment) {
    struct Case {
        QStringList args;
        QString human;
        const char* jsonKey;
    };
    const QString host = sim->host(Reads);
    // A side may be given in either letter case. Nothing in fleet() sets side B's text for this
    // router, so the third row takes it from the simulator's state.
    const Case cases[] = {
        {{"confinfo", host}, QString::fromUtf8("設定 SIDE-A.cfg 正常\r\n"), "report"},
        {{"get-config", host, "a"}, QString::fromUtf8("hostname 本社\r\n"), "config"},
        {{"get-config", host, "B"}, sim->state(Reads)["config"].toObject()["B"].toString(), "config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome human = rudoctl(Reads, QStringList{"router"} + c.args, "pw");
        EXPECT_EQ(human.exitCode, 0) << human.err.toStdString();
        // A report as UTF-8 text; a configuration as the router's bytes.
        EXPECT_EQ(human.rawOut,
                  c.jsonKey == std::string_view("config") ? Cp932::encode(c.human) : c.human.toUtf8());
        const Outcome json = rudoctl(Reads, QStringList{"--json", "router"} + c.args, "pw");
        EXPECT_EQ(json.json()[c.jsonKey].toString(), c.human);
    }
}

TEST_F(RouterCli, PasswordFromFilesStdinAndTheEnvironment) {
    const QString stored = storedPassword("pw");
    ASSERT_FALSE(stored.isEmpty());
    struct Case {
        const char* what;
        QStringList options;
        QMap<QString, QString> env;
        QByteArray input;
        const char* error; // empty: FIRMINFO is read
    };
    // One line end after the password is dropped, whether LF or CR LF, and none is needed: pw with
    // LF, with CR LF and bare all log in. A further line is refused, not ignored. In the row that
    // is not UTF-8, E9 opens a three-byte sequence that the LF breaks off.
    const Case cases[] = {
        {"password file", {"--password-file", file("pw.txt", "pw\n")}, {}, {}, ""},
        {"password on stdin, CR LF", {"--password-file", "-"}, {}, "pw\r\n", ""},
        {"stored password file",
         {"--stored-password-file", file("stored.txt", stored.toUtf8() + "\n")},
         {},
         {},
         ""},
        {"stored password on stdin", {"--stored-password-file", "-"}, {}, stored.toUtf8(), ""},
        {"stored password in the environment", {}, {{"RUDODOVU_STORED_PASSWORD", stored}}, {}, ""},
        {"an option beats the environment",
         {"--password-file", file("pw2.txt", "pw")},
         {{"RUDODOVU_PASSWORD", "nope"}},
         {},
         ""},
        {"wrong password from a file",
         {"--password-file", file("bad.txt", "nope\n")},
         {},
         {},
         "Login incorrect."},
        {"empty file", {"--password-file", file("empty.txt", "")}, {}, {}, "is empty"},
        {"two lines", {"--password-file", file("two.txt", "pw\nmore\n")}, {}, {}, "more than one line"},
        {"not UTF-8", {"--password-file", file("latin1.txt", "p\xe9\n")}, {}, {}, "not UTF-8"},
        {"missing file", {"--password-file", dir.filePath("none.txt")}, {}, {}, "none.txt"},
        {"both variables",
         {},
         {{"RUDODOVU_PASSWORD", "pw"}, {"RUDODOVU_STORED_PASSWORD", stored}},
         {},
         "Both RUDODOVU_PASSWORD and RUDODOVU_STORED_PASSWORD"},
        {"two options", {"--password-file", "-", "--stored-password", stored}, {}, "pw", "one way only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = rudoctlAt(
            sim->port(Reads),
            Call{QStringList{"router", "firminfo", sim->host(Reads)} + c.options, {}, c.env, c.input});
        if (*c.error == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_EQ(r.out, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n");
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.startsWith("rudoctl: ") && r.err.contains(QLatin1String(c.error)))
                << r.err.toStdString();
            EXPECT_TRUE(r.out.isEmpty());
        }
    }
}

TEST_F(RouterCli, ArgumentsAndFilesAreCheckedBeforeAnyPassword) {
    struct Case {
        QStringList args;
        const char* error;
        bool usage; // the usage follows the reason
    };
    const QString host = sim->host(Reads);
    // UTF-8 text with U+301C, a character that the conversion to CP932 refuses, so the file can be
    // read but not sent.
    const QString cfg = file("tilde.cfg", QString::fromUtf8("hostname 〜\n").toUtf8());
    // No row comes with a password. If the tool looked for one first, the other rows would end in
    // the last row's message; the last row shows that message for a command line with nothing else
    // wrong. /dev/zero has no end, so it has to be refused by its kind instead of being read.
    const Case cases[] = {
        {{"frob", host}, "Unknown router action \"frob\"", true},
        {{"get-config", host, "C"}, "The side must be A or B, not \"C\"", false},
        {{"firminfo", host, "--bogus"}, "Unknown option --bogus", true},
        {{"firminfo", host, "--boot-firm", "A"}, "Unknown option --boot-firm", true},
        {{"get-config", host}, "Wrong number of arguments", true},
        {{"reboot", host, "extra"}, "Wrong number of arguments", true},
        {{"reboot", host, "--boot-firm", "C"}, "The side must be A or B", false},
        {{"put-firmware", host, "A", dir.filePath("none.frm")}, "none.frm", false},
        {{"put-firmware", host, "A", dir.path()}, "is a directory", false},
        {{"put-firmware", host, "A", "/dev/zero"}, "not a regular file", false},
        {{"put-config", host, "A", "/nonexistent/x.cfg"}, "/nonexistent/x.cfg", false},
        {{"put-config", host, "A", cfg}, "U+301C", false},
        {{"firminfo"}, "No router given", true},
        {{"firminfo", "--record", "r.ini", "--user", "x"}, "do not combine", true},
        {{"firminfo", host, "--password-file", "-", "--stored-password-file", "-"}, "one way only", true},
        // Only once the command line is sound does the missing password count.
        {{"firminfo", host}, "No password: give --password-file", false},
    };
    const qsizetype logged = sim->logOf(Reads).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = rudoctl(Reads, QStringList{"router"} + c.args); // no password anywhere
        EXPECT_EQ(r.exitCode, 1);
        const QStringList lines = r.err.split('\n');
        EXPECT_TRUE(lines[0].startsWith("rudoctl: ") && lines[0].contains(QString::fromUtf8(c.error)))
            << r.err.toStdString();
        // Compared both ways: usage must follow a malformed command line and must not follow an
        // error about a value or a file. value(1) gives an empty string when there is no second
        // line.
        EXPECT_EQ(lines.value(1).startsWith("Usage: rudoctl router ACTION"), c.usage) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    EXPECT_EQ(sim->logOf(Reads).size(), logged); // nothing reached the router
}

TEST_F(RouterCli, ConfigurationWrittenFromAUtf8File) {
    // Written with LF ends and in UTF-8; the router ends up with CR LF and CP932, and stderr
    // mentions the encoding the file was read as.
    const QString text = file("new.cfg", QString::fromUtf8("hostname 支店\nip address 10.0.0.2\n").toUtf8());
    const Outcome r = rudoctl(Writes, {"--json", "router", "put-config", sim->host(Writes), "b", text}, "pw");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.json()["side"].toString(), "B");
    EXPECT_TRUE(r.json()["written"].toBool());
    EXPECT_EQ(sim->state(Writes)["config"].toObject()["B"].toString(),
              QString::fromUtf8("hostname 支店\r\nip address 10.0.0.2\r\n"));
    EXPECT_EQ(sim->logOf(Writes).last(), "STOR SIDE-B.cfg");
    // What get-config prints into a file is the router's configuration byte for byte, and can be
    // written back.
    const Outcome read = rudoctl(Writes, {"router", "get-config", sim->host(Writes), "B"}, "pw");
    EXPECT_EQ(read.rawOut, Cp932::encode(QString::fromUtf8("hostname 支店\r\nip address 10.0.0.2\r\n")));
    EXPECT_TRUE(r.err.contains("read as UTF-8")) << r.err.toStdString();
    // Now the input already is CP932 with CR LF, and it must pass to side A without a second
    // conversion.
    const Outcome back = rudoctl(
        Writes, {"router", "put-config", sim->host(Writes), "A", file("back.cfg", read.rawOut)}, "pw");
    EXPECT_EQ(back.exitCode, 0) << back.err.toStdString();
    EXPECT_EQ(sim->state(Writes)["config"].toObject()["A"].toString(),
              QString::fromUtf8("hostname 支店\r\nip address 10.0.0.2\r\n"));
}

// What get-config or backup show leaves in a file is the router's bytes, and put-config writes them
// back unchanged: Japanese text in CP932, and bytes that CP932 does not have. A terminal sees those
// bytes as escapes.
TEST_F(RouterCli, ConfigurationsReadIntoAFileGoBackByteForByte) {
    // The record lies in a folder named DB because backup show is later given that folder as --db.
    const QString record = dir.filePath(QStringLiteral("DB/roundtrip.ini"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("DB")));
    // The address and the enciphered password come from this record, so the runs below that use
    // --record name no router and pass no password.
    for (const QStringList& v : {QStringList{"connect", "IP", sim->host(RoundTrip)},
                                 QStringList{"connect", "PASS", storedPassword("pw")}})
        ASSERT_EQ(rudoctl(RoundTrip, QStringList{"record", "set", record} + v).exitCode, 0);
    // Reads a side back as bytes. The simulator's state holds either Base64 under a key such as
    // ABase64 or text under A; the text is encoded to CP932, so both give what the router holds.
    const auto onRouter = [](const char* side) {
        const QJsonObject config = sim->state(RoundTrip)["config"].toObject();
        const QString base64 = config[QLatin1String(side) + QLatin1String("Base64")].toString();
        return base64.isEmpty() ? Cp932::encode(config[QLatin1String(side)].toString())
                                : QByteArray::fromBase64(base64.toLatin1());
    };
    const auto run = [&](const QStringList& args, const QByteArray& input = {}) {
        const Outcome r = rudoctlAt(sim->port(RoundTrip), Call{args, {}, {}, input});
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        return r;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* detected;   // what stderr says the file was read as
        const char* onTerminal; // how a terminal shows it
    };
    // 80, FF and FD do not belong to CP932 text here. They must reach the router and come back
    // unchanged, and a terminal must show them as \x80, \xff and \xfd.
    const Case cases[] = {
        {"Japanese", Cp932::encode(QString::fromUtf8("hostname 本社ﾙｰﾀｰ\r\ndescription 東京\r\n")), "CP932",
         "hostname 本社ﾙｰﾀｰ\ndescription 東京\n"},
        {"not CP932",
         QByteArray("hostname a\x80"
                    "b\r\nkey \xff\xfd\r\n"),
         "CP932, bytes that are not CP932 kept as they are", "hostname a\\x80b\nkey \\xff\\xfd\n"},
    };
    // Each round is a chain: standard input to A, A to a file, the file to B, B replaced, the
    // replaced text taken from the history, and that put back on B. A byte changed at one link
    // shows in the comparison after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From standard input onto side A, exactly.
        const Outcome put = run({"router", "put-config", "--record", record, "A", "-"}, c.bytes);
        EXPECT_TRUE(put.err.contains(QStringLiteral("standard input: read as ") + c.detected))
            << put.err.toStdString();
        // Fatal, because what follows reads side A back and would only repeat the failure.
        ASSERT_EQ(onRouter("A"), c.bytes);
        // get-config into a file, written to side B.
        const Outcome got = run({"router", "get-config", "--record", record, "A"});
        EXPECT_EQ(got.rawOut, c.bytes);
        run({"router", "put-config", "--record", record, "B", file("got.cfg", got.rawOut)});
        EXPECT_EQ(onRouter("B"), c.bytes);
        // The history keeps side B when it is overwritten; backup show of it, written back.
        run({"router", "put-config", "--record", record, "B", file("other.cfg", "hostname other\r\n")});
        // No version is named, so the one kept last counts, which is what other.cfg has just
        // replaced.
        const Outcome shown = run({"backup", "show", record, "SIDE-B.cfg", "--repo", dir.filePath("backup"),
                                   "--db", dir.filePath("DB")});
        EXPECT_EQ(shown.rawOut, c.bytes);
        // A terminal sees the text, each byte that is not CP932 as an escape.
        for (const QStringList& args : {QStringList{"router", "get-config", sim->host(RoundTrip), "A"},
                                        QStringList{"backup", "show", record, "SIDE-B.cfg", "--repo",
                                                    dir.filePath("backup"), "--db", dir.filePath("DB")}}) {
            const Outcome tty = onTerminal(RoundTrip, true, false, args);
            EXPECT_EQ(QString(tty.out).replace("\r\n", "\n"), QString::fromUtf8(c.onTerminal))
                << args.join(' ').toStdString();
        }
        run({"router", "put-config", "--record", record, "B", file("shown.cfg", shown.rawOut)});
        EXPECT_EQ(onRouter("B"), c.bytes);
    }
    // Standard input gives the configuration or the password, not both.
    const Outcome both =
        rudoctlAt(sim->port(RoundTrip),
                  Call{{"router", "put-config", sim->host(RoundTrip), "A", "-", "--password-file", "-"},
                       {},
                       {},
                       "pw\n"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_TRUE(both.err.contains("Standard input cannot give both")) << both.err.toStdString();
}

// A write to a router given by address, with no backup.repo setting, keeps its history beside the
// installation it is run from, and otherwise in the user's data folder: never a repository made in
// whatever folder it runs in.
TEST_F(RouterCli, HistoryOfAWriteByAddressNeverLandsInTheFolderItRunsIn) {
    // settingsFor() sets backup.repo, which is just what must be missing here, hence a settings
    // file of its own.
    const QString settings = dir.filePath("no-repo.ini");
    file("no-repo.ini", QStringLiteral("[router]\nftp_port=%1\n[timeouts]\nconnect=5\nreply=5\n")
                            .arg(sim->port(RoundTrip))
                            .toUtf8());
    const QString data = dir.filePath("share");
    struct Case {
        const char* name;
        const char* folder;    // run from here (under the scratch folder)
        bool installation;     // with a DB folder in it
        const char* repoUnder; // where the history is
    };
    // A folder holding DB counts as an installation and gets the history beside it. In the first
    // row there is none, so the history goes below XDG_DATA_HOME, which is set to the share
    // folder.
    const Case cases[] = {
        {"anywhere", "somewhere", false, "share/rudodovu/backup"},
        {"an installation", "site", true, "site/backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString here = dir.filePath(c.folder);
        ASSERT_TRUE(QDir().mkpath(c.installation ? here + "/DB" : here));
        // Started by hand because rudoctlAt() sets no working directory, and the working directory
        // is what decides the outcome.
        QProcess p;
        QProcessEnvironment env = environment(Call{{}, "pw", {}, {}});
        env.insert("XDG_DATA_HOME", data);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(here);
        const QStringList args{"--config",
                               settings,
                               "router",
                               "put-config",
                               sim->host(RoundTrip),
                               "A",
                               file("by-address.cfg", "hostname by-address\r\n")};
        p.start(RUDO_BINARY_DIR "/src/cli/rudoctl", args);
        p.closeWriteChannel();
        const Outcome r = finish(p, args);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QString repo = dir.filePath(c.repoUnder);
        // HEAD is read, not the working tree: the operation must have been committed.
        EXPECT_TRUE(git(repo, {"show", "HEAD:" + WriteAudit::hostPath(sim->host(RoundTrip)) + "/OPERATIONS"})
                        .out.contains("\tput-config\tA\tok"));
        EXPECT_EQ(QFileInfo::exists(here + "/backup"), c.installation);
    }
}

// Writers that reach one router at the same moment take turns: each keeps, as what it replaces, what
// the router held just then, so the history holds every configuration the router had. A writer that
// finds the router busy for too long is refused with the holder named, and writes nothing.
TEST_F(RouterCli, ConfigurationWritesToOneRouterAtOnceLoseNothing) {
    const QString host = sim->host(Concurrent);
    const QString repo = dir.filePath(QStringLiteral("backup"));
    const QString kept = WriteAudit::hostPath(host) + QStringLiteral("/SIDE-A.cfg");
    // The history is made by a write of its own first (to the other side), as making it is not what
    // this is about.
    const Outcome first =
        rudoctl(Concurrent, {"router", "put-config", host, "B", file("b.cfg", "hostname b\n")}, "pw");
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    QStringList written; // every text a writer put on the router
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QStringList texts;
        std::vector<std::unique_ptr<QProcess>> writers;
        // All three writers are started before one is waited for, otherwise they could not meet at
        // the router.
        for (int w = 0; w < 3; ++w) {
            // Round and writer number make each text unique, so a lost or doubled version cannot
            // be hidden by an equal one.
            texts << QStringLiteral("hostname writer-%1-%2\r\n").arg(round).arg(w);
            const QString path = file(QStringLiteral("w%1-%2.cfg").arg(round).arg(w), texts.last().toUtf8());
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(environment(Call{{}, "pw", {}, {}}));
            p->start(RUDO_BINARY_DIR "/src/cli/rudoctl", {"--config", settingsFor(sim->port(Concurrent)),
                                                          "router", "put-config", host, "A", path});
            p->closeWriteChannel();
            writers.push_back(std::move(p));
        }
        // Waiting goes in order of starting, which need not be the order of writing. That is why
        // the texts are compared sorted further down.
        for (int w = 0; w < 3; ++w) {
            const Outcome r = finish(*writers[w], {"put-config", texts[w]});
            if (r.exitCode == 0) {
                written << texts[w];
                continue;
            }
            // Being turned away is allowed, but only with the busy message and its holder. Such a
            // text is left out of written, so finding it in the history fails the test.
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(
                r.err.contains(QStringLiteral("is busy with another write: put-config by rudoctl (user ")))
                << r.err.toStdString();
        }
    }
    ASSERT_FALSE(written.isEmpty());
    // The side's versions in the history, oldest first, then what the router holds now: the original
    // and every text written, each once.
    QStringList versions;
    // Lists the commits that changed this file, oldest first; the loop then reads the file as of
    // each one.
    const QList<QByteArray> ids =
        git(repo, {"log", "--reverse", "--format=%H", "--", kept}).out.trimmed().split('\n');
    for (const QByteArray& id : ids)
        versions << QString::fromUtf8(git(repo, {"show", QString::fromLatin1(id) + ":" + kept}).out);
    versions << sim->state(Concurrent)["config"].toObject()["A"].toString();
    // The history holds what was replaced, so the last text written is missing from it and comes
    // from the router. With 9 successful writes that is the original, 8 replaced texts and the
    // current one: 10 versions for 9 writes.
    ASSERT_EQ(versions.size(), written.size() + 1) << versions.join('|').toStdString();
    EXPECT_EQ(versions.first(), "hostname original\r\n");
    QStringList rest = versions.mid(1), expected = written;
    rest.sort();
    expected.sort();
    EXPECT_EQ(rest, expected);
}

TEST_F(RouterCli, PassiveDataConnections) {
    const Outcome r = rudoctl(Passive, {"router", "get-config", sim->host(Passive), "A", "--passive"}, "pw");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("! K70 SIDE-A")) << r.out.toStdString();
    const QStringList log = sim->logOf(Passive);
    // Exactly one PASV and no PORT. The log is taken from its start, so no other test may use this
    // router.
    EXPECT_EQ(log.filter(QRegularExpression("^(PASV|PORT)")), QStringList{"PASV"});
}

TEST_F(RouterCli, FirmwareWriteReportsTheNewStatusAndFailsUnlessTheWrittenSideIsValid) {
    const QString host = sim->host(Firmware);
    const Outcome good = rudoctl(Firmware,
                                 {"--json", "router", "put-firmware", host, "B",
                                  image("good.frm", "KORVA-FIRM k70 04.00(02)", 200000)},
                                 "pw");
    ASSERT_EQ(good.exitCode, 0) << good.err.toStdString();
    const QJsonObject sideB = good.json()["firminfo"].toObject()["sideB"].toObject();
    EXPECT_EQ(sideB["version"].toString(), "04.00(02)");
    EXPECT_TRUE(sideB["valid"].toBool());
    EXPECT_EQ(good.json()["side"].toString(), "B");
    EXPECT_TRUE(good.err.isEmpty()) << good.err.toStdString();
    // The write and the status read that follows it, on fresh logins.
    const QStringList log = sim->logOf(Firmware);
    // Read from the start of the log, so this must be the first test to use this router; the
    // progress test further down uploads to it as well.
    EXPECT_EQ(log.filter(QRegularExpression("^(STOR|RETR) ")),
              (QStringList{"STOR SIDE-B.frm", "RETR FIRMINFO"}));
    EXPECT_EQ(log.count("USER root"), 2);

    const Outcome wrongModel = rudoctl(
        Firmware, {"router", "put-firmware", host, "A", image("k9.frm", "KORVA-FIRM k9 04.00(02)", 50000)},
        "pw");
    // No model was given, so the image is sent; the router then reports side A as INVALID, and the
    // tool exits 1 after printing the report.
    EXPECT_EQ(wrongModel.exitCode, 1);
    EXPECT_TRUE(wrongModel.out.startsWith("SIDE-A INVALID\r\nSIDE-B FIRM VER:04.00(02)"))
        << wrongModel.out.toStdString();
    EXPECT_TRUE(wrongModel.err.startsWith(QString::fromUtf8("rudoctl: SIDE-Aのファームが正常ではありません")))
        << wrongModel.err.toStdString();

    // Only the side written decides the exit status: an invalid other side is a warning.
    const Outcome other = rudoctl(PartInvalid,
                                  {"router", "put-firmware", sim->host(PartInvalid), "A",
                                   image("ok.frm", "KORVA-FIRM k70 04.00(03)", 50000)},
                                  "pw");
    EXPECT_EQ(other.exitCode, 0) << other.err.toStdString();
    EXPECT_EQ(other.err.trimmed(), QString::fromUtf8("SIDE-Bのファームが正常ではありません"));
}

// An image whose header names another model than the router's (given by --model, else by the record)
// is refused before anything is asked or written, unless forced; an unknown model on either side, or
// the same model in other letters, is no reason to refuse.
TEST_F(RouterCli, FirmwareOfAnotherModelIsRefusedUnlessForced) {
    const QString host = sim->host(ModelCheck);
    const QString k70 = image("model-k70.frm", "KORVA-FIRM k70 06.00(01)", 20000);
    const QString k7v2 = image("model-k7v2.frm", "KORVA-FIRM k7v2 06.00(02)", 20000);
    const QString plain = image("model-none.frm", "no header here", 20000);
    const QString record = dir.filePath(QStringLiteral("k7v2-router.ini"));
    for (const QStringList& v : {QStringList{"connect", "IP", host}, QStringList{"connect", "MODEL", "K7V2"},
                                 QStringList{"connect", "PASS", storedPassword("pw")}})
        ASSERT_EQ(rudoctl(ModelCheck, QStringList{"record", "set", record} + v).exitCode, 0);
    struct Case {
        const char* what;
        QStringList args;
        const char* refusal; // empty: written
    };
    // In the third row K70 from the option must match k70 from the image, although the letter case
    // differs and the record says K7V2.
    const Case cases[] = {
        {"--model differs", {host, "A", k70, "--model", "k7v2"}, "(--model)"},
        {"record's model differs", {"--record", record, "A", k70}, "(the record's connect/MODEL)"},
        {"--model wins over the record", {"--record", record, "A", k70, "--model", "K70"}, ""},
        {"forced", {host, "A", k70, "--model", "k7v2", "--force"}, ""},
        {"same model, other case", {host, "B", k7v2, "--model", "K7v2", "--force"}, ""},
        {"image names no model", {host, "A", plain, "--model", "k7v2"}, ""},
        {"router's model unknown", {host, "A", k70}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype mark = sim->logOf(ModelCheck).size();
        // No password in the environment: a refusal comes before it would be asked for.
        const bool refused = *c.refusal != '\0';
        const Outcome r = rudoctl(ModelCheck, QStringList{"router", "put-firmware"} + c.args,
                                  refused ? QString() : QStringLiteral("pw"));
        if (refused) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.startsWith("rudoctl: The image ") && r.err.contains("is for the model k70") &&
                        r.err.contains(QString::fromLatin1(c.refusal)) && r.err.contains("give --force"))
                << r.err.toStdString();
            EXPECT_EQ(sim->logOf(ModelCheck).size(), mark);
        } else {
            // Looks for the upload instead of the exit status, since a written image that leaves
            // its side INVALID exits 1 even so. The pattern takes either side; exactly one upload
            // must have been made.
            EXPECT_TRUE(
                sim->logOf(ModelCheck).mid(mark).filter(QRegularExpression("^STOR SIDE-.\\.frm$")).size() ==
                1)
                << r.err.toStdString();
        }
    }
}

TEST_F(RouterCli, FirmwareWriteFailsWhenTheStatusReadAfterItDoesNotShowTheSide) {
    struct Case {
        const char* what;
        const char* after; // FIRMINFO once the image has been taken
        int exitCode;
        const char* error;
    };
    // The image is taken in each row; only the report that follows decides. A line holding just a
    // space counts as no line. The last row is the control, and its empty error text is contained
    // in any stderr.
    const Case cases[] = {
        {"empty report", "", 1, "was empty"},
        {"no line for side B", "SIDE-A FIRM VER:01.00\r\n", 1, "has no line for SIDE-B"},
        {"blank line for side B", "SIDE-A FIRM VER:01.00\r\n \r\n", 1, "has no line for SIDE-B"},
        {"side B shown", "SIDE-A FIRM VER:01.00\r\nSIDE-B FIRM VER:01.01\r\n", 0, ""},
    };
    const QString img = image("img.frm", "KORVA-FIRM k70 01.01", 3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new router for each row, because it switches from the first FIRMINFO to the afterImage
        // one when the image arrives.
        ScriptedRouter router(QJsonObject{{"files", QJsonObject{{"FIRMINFO", "SIDE-B INVALID\r\n"}}},
                                          {"afterImage", QJsonObject{{"FIRMINFO", c.after}}}});
        ASSERT_NE(router.port(), 0);
        const Outcome r =
            rudoctlAt(router.port(), Call{{"router", "put-firmware", "127.0.0.1", "B", img}, "pw", {}, {}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_EQ(r.out, QString::fromLatin1(c.after));
        EXPECT_TRUE(r.err.contains(QLatin1String(c.error))) << r.err.toStdString();
    }
}

TEST_F(RouterCli, RebootWithAndWithoutBootSelections) {
    struct Case {
        int router;
        QStringList options;
        const char* bootFirmware;
        const char* bootConfig;
        QStringList transfers;
    };
    // RebootNone gets no selection: no status read and no boot file, only the reset, and both
    // choices stay at A.
    const Case cases[] = {
        // A boot firmware side is checked in FIRMINFO before anything is written.
        {RebootBoth,
         {"--boot-firm", "B", "--boot-conf", "b"},
         "B",
         "B",
         {"RETR FIRMINFO", "STOR BOOTFIRM", "STOR BOOTCONF", "STOR RESET"}},
        {RebootNone, {}, "A", "A", {"STOR RESET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.router);
        const Outcome r = rudoctl(
            c.router, QStringList{"--json", "router", "reboot", sim->host(c.router)} + c.options, "pw");
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.json()["restarting"].toBool());
        EXPECT_TRUE(r.json()["confirmed"].toBool());
        const QJsonObject state = sim->state(c.router);
        EXPECT_EQ(state["bootFirmware"].toString(), c.bootFirmware);
        EXPECT_EQ(state["bootConfig"].toString(), c.bootConfig);
        EXPECT_EQ(state["resets"].toInt(), 1);
        // The order counts as well: RESET has to be last, since the boot choices must be on the
        // router before it restarts.
        EXPECT_EQ(sim->logOf(c.router).filter(QRegularExpression("^(STOR|RETR) ")), c.transfers);
    }
    // The router is down now: a refused connection is put down to the restart just asked for.
    const Outcome after = rudoctl(RebootNone, {"router", "firminfo", sim->host(RebootNone)}, "pw");
    // The reboot was asked for by an earlier process, so the hint has to rest on something that
    // run left behind. Both runs therefore belong in one test, which gives them the same
    // environment.
    EXPECT_EQ(after.exitCode, 1);
    EXPECT_TRUE(after.err.contains("Connection refused") && after.err.contains("may still be restarting"))
        << after.err.toStdString();
    // A refused connection to a router that was not restarted gets no such hint.
    const Outcome never = rudoctlAt(closedPort(), Call{{"router", "firminfo", "127.0.0.1"}, "pw", {}, {}});
    EXPECT_EQ(never.exitCode, 1);
    EXPECT_TRUE(never.err.contains("Connection refused")) << never.err.toStdString();
    EXPECT_FALSE(never.err.contains("restart")) << never.err.toStdString();
}

TEST_F(RouterCli, RebootOntoASideThatIsNotValidNeedsForce) {
    struct Case {
        const char* what;
        int router;
        QStringList options;
        int exitCode;
        const char* error;
        QStringList transfers; // of this call
        // Total since the simulator started, unlike transfers, which are counted from the start of
        // the call.
        int resets;
    };
    // The forced row must come last: it restarts RebootInvalid and raises its reset count, while
    // the first row expects 0 and a router that still answers.
    const Case cases[] = {
        {"INVALID side refused",
         RebootInvalid,
         {"--boot-firm", "B"},
         1,
         "SIDE-B holds no valid firmware",
         {"RETR FIRMINFO"},
         0},
        {"side without a line refused",
         NoLineB,
         {"--boot-firm", "b"},
         1,
         "has no line for SIDE-B",
         {"RETR FIRMINFO"},
         0},
        {"--force reboots onto it unread",
         RebootInvalid,
         {"--boot-firm", "B", "--force"},
         0,
         "",
         {"STOR BOOTFIRM", "STOR RESET"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype from = sim->logOf(c.router).size();
        const Outcome r =
            rudoctl(c.router, QStringList{"router", "reboot", sim->host(c.router)} + c.options, "pw");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.error))) << r.err.toStdString();
        if (c.exitCode != 0) {
            EXPECT_TRUE(r.err.contains("--force")) << r.err.toStdString();
        }
        EXPECT_EQ(sim->logOf(c.router).mid(from).filter(QRegularExpression("^(STOR|RETR) ")), c.transfers);
        EXPECT_EQ(sim->state(c.router)["resets"].toInt(), c.resets);
    }
    EXPECT_EQ(sim->state(RebootInvalid)["bootFirmware"].toString(), "B");
}

TEST_F(RouterCli, RebootThatIsNeverConfirmedSaysTheRouterMayBeRestarting) {
    const Outcome r = rudoctl(Silent, {"--json", "router", "reboot", sim->host(Silent)}, "pw");
    // 3 stands apart from the ordinary failure 1: the request was sent, only its effect is
    // unknown, and the simulator did count one reset.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(
        r.err.startsWith("rudoctl: The router did not answer the restart request; it may be restarting"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("1.5 s")) << r.err.toStdString(); // the reset reply limit
    // The object is printed despite the failing status; the default true makes a missing key fail.
    EXPECT_FALSE(r.json()["confirmed"].toBool(true));
    EXPECT_LT(r.ms, 8000);
    EXPECT_EQ(sim->state(Silent)["resets"].toInt(), 1);
}

TEST_F(RouterCli, RouterTextReachesATerminalEscapedAndAFileUnchanged) {
    const QStringList firminfo{"router", "firminfo", sim->host(Hostile)};
    const Outcome piped = rudoctl(Hostile, firminfo, "pw");
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.rawOut, kHostileFirmInfo.toUtf8()); // exact bytes, ESC, BEL and CR LF included

    // Both streams are on a terminal. ESC is printed as \e and BEL as \x07, and the CR before each
    // LF is gone.
    const Outcome tty = onTerminal(Hostile, true, true, firminfo);
    EXPECT_EQ(tty.exitCode, 0) << tty.err.toStdString();
    EXPECT_EQ(tty.out, "SIDE-A FIRM VER:02.01(00)\\e]0;OWNED\\x07\nSIDE-B \\e[2JINVALID\n");
    // The INVALID warning, and no progress line for a report of a few dozen bytes.
    EXPECT_EQ(tty.err, QString::fromUtf8("SIDE-Bのファームが正常ではありません\n"));

    const Outcome json = onTerminal(Hostile, true, false, QStringList{"--json"} + firminfo);
    // JSON writes control characters as escapes, so none reaches the terminal raw, and parsing
    // gives the router's text back whole.
    EXPECT_FALSE(json.rawOut.contains('\x1b') || json.rawOut.contains('\x07')) << json.out.toStdString();
    EXPECT_EQ(json.json()["report"].toString(), kHostileFirmInfo);

    // A firmware image is large enough for progress, shown on a terminal's stderr.
    const Outcome upload = onTerminal(Firmware, false, true,
                                      {"router", "put-firmware", sim->host(Firmware), "B",
                                       image("big.frm", "KORVA-FIRM k70 04.00(04)", 300000)});
    // 300000 bytes divided by 1024 is 292.97, hence the 293.0 KiB in the pattern below.
    EXPECT_EQ(upload.exitCode, 0) << upload.err.toStdString();
    // The line is redrawn in place and cleared at the end: what follows it starts on a clean line, and no
    // count stays behind.
    EXPECT_TRUE(upload.err.contains(
        QRegularExpression("\r\x1b\\[K[0-9.]+ KiB / 293\\.0 KiB \\([0-9]+%\\)  [0-9]+:[0-9]{2}")))
        << upload.err.toStdString();
    // Takes what came after the last clear-line sequence, that is, what is left once the progress
    // line has been wiped.
    const QString afterLine = upload.err.section("\x1b[K", -1);
    EXPECT_FALSE(afterLine.contains("KiB")) << upload.err.toStdString();
    EXPECT_FALSE(afterLine.contains(QLatin1Char('\r'))) << upload.err.toStdString();
}

TEST_F(RouterCli, ServerTextInErrorsIsEscaped) {
    ScriptedRouter router(QJsonObject{
        {"replies",
         QJsonObject{{"PASS", QString::fromUtf8("530 Login \x1b]0;OWNED\x07\x1b[2Jincorrect.")}}}});
    ASSERT_NE(router.port(), 0);
    // The hostile text arrives in the reply to PASS, so it reaches the user through the error
    // message, not through a report.
    const Outcome r = rudoctlAt(router.port(), Call{{"router", "confinfo", "127.0.0.1"}, "pw", {}, {}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.rawErr.contains('\x1b') || r.rawErr.contains('\x07')) << r.err.toStdString();
    EXPECT_TRUE(r.err.startsWith("rudoctl: ") && r.err.contains("Login \\e]0;OWNED\\x07\\e[2Jincorrect."))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count('\n'), 1);
}

TEST_F(RouterCli, ARouterThatResetsTheImageUploadFailsTheWriteAndTheHistoryRecordsIt) {
    // Big enough that the upload is still being handed to the socket when the reset arrives, so that
    // later writes meet a broken connection.
    const QString img = image("reset.frm", "KORVA-FIRM k70 04.00(05)", 8 << 20);
    ScriptedRouter router(
        QJsonObject{{"resetImage", true}, {"files", QJsonObject{{"FIRMINFO", "SIDE-B INVALID\r\n"}}}});
    ASSERT_NE(router.port(), 0);
    const QString repo = dir.filePath(QStringLiteral("backup"));
    const QString operations = WriteAudit::operationsFile(WriteAudit::hostPath(QStringLiteral("127.0.0.1")));
    // Four runs in each of two modes add to one history, as the scratch folder lasts for the whole
    // test; that makes the 8 failed lines counted at the end. Repeating also lets the reset arrive
    // at different moments of the upload.
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE(run);
        for (const QString& mode : {QStringLiteral("active"), QStringLiteral("passive")}) {
            SCOPED_TRACE(mode.toStdString());
            QStringList args{"router", "put-firmware", "127.0.0.1", "B", img};
            if (mode == QLatin1String("passive"))
                args << "--passive";
            const Outcome r = rudoctlAt(router.port(), Call{args, "pw", {}, {}});
            EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
            EXPECT_TRUE(r.err.startsWith("rudoctl: ") && r.err.contains("451 Data connection reset"))
                << r.err.toStdString();
            const QList<QByteArray> lines = git(repo, {"show", "HEAD:" + operations}).out.split('\n');
            // The file ends in LF, so the split leaves an empty last element and the newest line
            // is the second from the end. With fewer than two elements that index would fall
            // outside the list.
            ASSERT_GE(lines.size(), 2);
            EXPECT_TRUE(lines[lines.size() - 2].contains("\tput-firmware\tB\tfailed: "))
                << lines[lines.size() - 2].toStdString();
        }
    }
    // One line for each attempt: a failed write is neither left out nor entered twice.
    EXPECT_EQ(git(repo, {"show", "HEAD:" + operations}).out.count("\tput-firmware\tB\tfailed: "), 8);
}

TEST_F(RouterCli, CtrlCDuringAnUploadSaysWhichSideWasLeftIncomplete) {
    // rudoctlAt() returns only after the run has ended, so the process is started by hand to be
    // interrupted midway.
    QProcess p;
    p.setProcessEnvironment(environment(Call{{}, "pw", {}, {}}));
    const QString img = image("slow.frm", "KORVA-FIRM k70 05.00(00)", 4 << 20); // 20 s at 200 KB/s
    p.start(RUDO_BINARY_DIR "/src/cli/rudoctl",
            {"--config", settingsFor(sim->port(Slow)), "router", "put-firmware", sim->host(Slow), "B", img});
    p.closeWriteChannel();
    QElapsedTimer t;
    t.start();
    // Waits for the upload command to appear in the router's log, as an interrupt before it would
    // break off something else. The 10 s limit keeps a failing start from hanging the test.
    while (!sim->logOf(Slow).contains("STOR SIDE-B.frm") && t.elapsed() < 10000)
        QThread::msleep(50);
    // At 200000 bytes a second, 700 ms let about 140000 of the 4194304 bytes through, so the
    // interrupt falls well inside the upload.
    QThread::msleep(700);
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGINT), 0);
    const Outcome r = finish(p, {"put-firmware"});
    // 128 plus 2, the number of SIGINT: the usual status for a program ended by Ctrl-C.
    EXPECT_EQ(r.exitCode, 130);
    // The whole upload would take about 21 s, so a smaller figure shows that it was given up and
    // not finished first.
    EXPECT_LT(t.elapsed(), 12000);
    EXPECT_TRUE(r.err.startsWith("rudoctl: Interrupted: the firmware write to SIDE-B broke off after "))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("of 4194304 bytes; SIDE-B is left incomplete")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    // The router saw the upload break off.
    QJsonObject side;
    // The simulator notices the broken upload on its own side, possibly after the tool has exited,
    // so the state is polled, up to 15 s from the start.
    while (t.elapsed() < 15000) {
        side = sim->state(Slow)["firmware"].toObject()["B"].toObject();
        if (side.contains("image"))
            break;
        QThread::msleep(50);
    }
    EXPECT_FALSE(side["image"].toObject()["complete"].toBool(true));
    EXPECT_TRUE(side["invalid"].toBool());
}

TEST_F(RouterCli, RecordGivesAddressLoginAndPassword) {
    const QString record = dir.filePath(QString::fromUtf8("本社ルーター.ini"));
    // This router has a password of its own, so the one that the other routers share would not do.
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

// Run against many routers from a script, a failure must say which router or file it is about.
TEST_F(RouterCli, ErrorsNameTheirTarget) {
    const quint16 closed = closedPort();
    const QString missing = dir.filePath("nope.ini");
    const QString port = QString::number(closed);
    // Stored through the tool in the settings file for this port, which settingsFor() then leaves
    // alone, so the maker row below reads them back.
    for (const QStringList& set : {QStringList{"maker.host", "127.0.0.1"}, QStringList{"maker.port", port}})
        ASSERT_EQ(rudoctlAt(closed, Call{QStringList{"config", "set"} + set, {}, {}, {}}).exitCode, 0);
    struct Case {
        QStringList args;
        quint16 port;
        QString line; // the whole of stderr's first line
    };
    // Each row gives the complete first line: host and port for a connection, the path for a
    // record. The last record is an existing folder, so the text differs from that of a missing
    // one.
    const Case cases[] = {
        {{"router", "firminfo", "127.0.0.1"}, closed, "rudoctl: 127.0.0.1:" + port + ": Connection refused"},
        {{"maker", "models"}, closed, "rudoctl: 127.0.0.1:" + port + ": Connection refused"},
        {{"router", "firminfo", "--record", missing},
         sim->port(Reads),
         QString("rudoctl: The record %1 does not exist").arg(missing)},
        {{"router", "get-config", "--record", dir.path(), "A"},
         sim->port(Reads),
         QString("rudoctl: The record %1 is not a file").arg(dir.path())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = rudoctlAt(c.port, Call{c.args, "pw", {}, {}});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.split('\n').value(0), c.line) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

TEST_F(RouterCli, RefusedLoginsExitOneWithTheServersText) {
    // Refused turns down even the right password; Reads turns down a wrong one. Both must end in
    // the same way for the user.
    const std::pair<int, const char*> cases[] = {{Refused, "pw"}, {Reads, "nope"}};
    for (const auto& [router, password] : cases) {
        SCOPED_TRACE(password);
        const Outcome r = rudoctl(router, {"router", "confinfo", sim->host(router)}, password);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith("rudoctl: ") && r.err.contains("Login incorrect."))
            << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_LT(r.ms, 10000);
    }
    // Nothing was changed on the routers that were reached.
    EXPECT_EQ(sim->state(Reads)["resets"].toInt(), 0);
    // Holds only as long as no test writes to Reads, since its contents last for the whole suite.
    EXPECT_EQ(sim->state(Reads)["config"].toObject()["A"].toString(), QString::fromUtf8("hostname 本社\r\n"));
}

} // namespace

// A history that cannot take the record of a write (here: its disk is full) refuses every kind of
// write before the router is touched: a firmware write or a reboot must not happen unrecorded.
TEST_F(RouterCli, WritesAreRefusedWhenTheHistoryCannotRecordThem) {
    const QString host = sim->host(ReadOnlyHistory);
    const QString config = file("config.txt", "hostname kept\r\n");
    const QString img = image("k.frm", "KORVA-FIRM k70 03.00(01)", 4096);
    const QString mount = dir.filePath("disk");
    ASSERT_TRUE(QDir().mkpath(mount));
    // The history must lie on the small disk, so settingsFor(), which puts it directly in the
    // scratch folder, does not fit here.
    const QString settings =
        file("full.ini", QStringLiteral("[cipher]\npass_phrase=abcde\n[router]\nftp_port=%1\n"
                                        "[timeouts]\nconnect=5\nreply=5\n[backup]\nrepo=%2\n")
                             .arg(sim->port(ReadOnlyHistory))
                             .arg(mount + "/backup")
                             .toUtf8());
    // In the script below, $1 is the mount, followed by the listed arguments. Exit 90 marks a
    // first write that failed before the disk was filled. dd runs until no space is left, and its
    // error is discarded. $w is unquoted so that it splits into words, which means that host and
    // paths must not contain spaces.
    const qsizetype mark = sim->logOf(ReadOnlyHistory).size();
    // The first write makes the history and its lock files; then the disk is filled.
    const TinyTmpfsRun run = runOnTinyTmpfs(
        mount, "2m",
        "export RUDODOVU_PASSWORD=pw XDG_CONFIG_HOME=\"$1/xdg\";\n"
        "rudo=$2 conf=$3 host=$4 cfg=$5 img=$6\n"
        "\"$rudo\" --config \"$conf\" router put-config \"$host\" A \"$cfg\" || exit 90\n"
        "dd if=/dev/zero of=\"$1/fill\" bs=64k 2>/dev/null\n"
        "for w in \"put-firmware $host B $img\" \"reboot $host\" \"put-config $host A $cfg\"; do\n"
        "  \"$rudo\" --config \"$conf\" router $w 2>&1; echo \"exit=$?\"\n"
        "done\n",
        {RUDO_BINARY_DIR "/src/cli/rudoctl", settings, host, config, img});
    // The small disk may not be available where the tests run; then the test is skipped with the
    // reason, not failed.
    if (!run.available)
        GTEST_SKIP() << run.why.toStdString();
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    // One for each write in the loop: firmware, reboot and configuration. The script merges their
    // stderr into stdout, which is why both texts are counted in out.
    EXPECT_EQ(run.out.count("exit=1"), 3) << run.out.toStdString();
    EXPECT_EQ(run.out.count("nothing was written"), 3) << run.out.toStdString();
    // Only the first put-config reached the router with a STOR.
    EXPECT_EQ(sim->logOf(ReadOnlyHistory).mid(mark).filter(QRegularExpression("^STOR ")),
              QStringList{"STOR SIDE-A.cfg"})
        << sim->logOf(ReadOnlyHistory).mid(mark).join('\n').toStdString();
}
