/*
 * Runs rudoctl probe as a separate process against simulated routers on loopback addresses, and
 * checks its output, its exit code and what it writes into the records. The fixture starts a
 * three-router simulator and writes settings and an inventory that point at it; the settings must
 * name the simulator's port and the pass phrase the stored passwords were enciphered with. Tests
 * that need silence use a bound UDP socket that never replies, and the open-file test starts a
 * second, larger simulator. Results are read from the text or JSON output and then compared with
 * the record files on disk.
 */
#include "../../fixtures/ReadyProcess.h"
#include "../RudoctlRun.h"
#include "core/crypto/PasswordCipher.h"
#include "core/store/RecordStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A port counts as free when a UDP socket can be bound to it on all IPv4 addresses. Up to 50
// random ports from 20000 to 59999 are tried. The socket closes on return, which releases the port
// for the simulator.
quint16 freePort() {
    for (int i = 0; i < 50; ++i) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QUdpSocket s;
        if (s.bind(QHostAddress::AnyIPv4, port))
            return port;
    }
    // Zero means that no port was found; callers must check for it before using the result.
    return 0;
}

// Each test gets a fresh simulator, settings file and inventory. Records r1 to r3 belong to the
// three simulated routers, r4 to an address without one, and a fifth record has no address at all,
// so one run over the folder meets success, silence and a skipped record.
class ProbeCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // One number serves both protocols: SNMP uses UDP and Telnet uses TCP, whose ports are
        // separate.
        port = freePort();
        ASSERT_NE(port, 0);
        // Routers 127.0.98.1-3: a k70v2 (">"), a k3 ("#"), a k5 that refuses the login password.
        const QJsonObject fleet{
            {"defaults", QJsonObject{{"password", "pw"}}},
            {"routers",
             QJsonArray{QJsonObject{{"address", "127.0.98.1"}, {"model", "k70v2"}},
                        QJsonObject{{"address", "127.0.98.2"},
                                    {"model", "k3"},
                                    {"sides", QJsonObject{{"A", QJsonObject{{"version", "1.02"}}}}}},
                        QJsonObject{{"address", "127.0.98.3"},
                                    {"model", "k5"},
                                    {"sides", QJsonObject{{"A", QJsonObject{{"version", "01.10"}}}}},
                                    {"telnet", QJsonObject{{"complaint", "illegal password"}}}}}}};
        QFile f(dir.filePath("fleet.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(fleet).toJson());
        // Closing the file flushes it, which has to happen before the simulator is started and
        // reads it.
        f.close();
        ASSERT_TRUE(sim.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                              {"routers", "--fleet", dir.filePath("fleet.json"), "--no-ftp", "--snmp-port",
                               QString::number(port), "--telnet-port", QString::number(port), "--quiet",
                               "--stdin-eof"},
                              10000))
            << sim.error().toStdString();

        QFile settings(dir.filePath("rudodovu.ini"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        // The answer timeout is half a second, so the router that does not exist costs each run
        // little time. Both ports are filled in from the one number, since a single arg() call
        // replaces every %1.
        settings.write(QStringLiteral("[cipher]\npass_phrase=abcde\n[router]\nsnmp_port=%1\ntelnet_port=%1\n"
                                      "[timeouts]\nsnmp_answer=0.5\ntelnet_connect=2\ntelnet_dialogue=5\n")
                           .arg(port)
                           .toUtf8());
        settings.close();

        QDir(dir.path()).mkpath("DB/Tokyo");
        // The phrase must be the same as pass_phrase in the settings above, or rudoctl could not
        // recover "pw" from the record and the Telnet logins would fail.
        const QString pw = EncipherPassword("pw", "abcde");
        for (int i = 1; i <= 4; ++i)
            WriteRecordValues(record(i), {{"connect", "IP", QStringLiteral("127.0.98.%1").arg(i)},
                                          {"connect", "ID", "root"},
                                          {"connect", "LOGINPASS", pw}});
        WriteRecordValues(dir.filePath("DB/Tokyo/no address.ini"), {{"connect", "ID", "root"}});
    }
    // TearDown also runs after a fatal failure in SetUp, so stop() may be called on a simulator
    // that never started.
    void TearDown() override { sim.stop(); }

    QString record(int i) const { return dir.filePath(QStringLiteral("DB/Tokyo/r%1.ini").arg(i)); }

    // Run where ./DB is the inventory.
    CliRun rudoctl(const QStringList& args, const QString& workingDirectory = {}) {
        return runRudoctl(args, rudoctlEnvironment(dir.filePath("rudodovu.ini")), 30000,
                          workingDirectory.isEmpty() ? dir.path() : workingDirectory);
    }

    // Members are destroyed in reverse order, so the simulator object goes before the folder that
    // holds its fleet file.
    QTemporaryDir dir;
    ReadyProcess sim;
    quint16 port = 0;
};

// The third router refuses only the Telnet login, so over SNMP it answers like the others. That
// makes three answers and one silence, and the record without an address is left out of the four.
TEST_F(ProbeCli, SnmpWritesRecordsAndSummarises) {
    const CliRun r = rudoctl({"probe", "snmp", dir.filePath("DB/Tokyo")});
    // One silent router is enough to turn the exit code to 1, though the other results are printed
    // and stored.
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString(); // 127.0.98.4 has no router
    EXPECT_TRUE(r.out.contains(record(1) + "  k70v2  V02.01(00)\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(record(2) + "  k3  V1.02\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(record(4) + "  no answer: ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith("4 router(s): 3 answered (0 of an unknown model), 1 no answer, 0 failed\n"))
        << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("1 record(s) without an address skipped")) << r.err.toStdString();
    // The results are read back from the files: the model goes to the "connect" section and the
    // version to "Information", the latter with a V put before the fleet's "01.10".
    EXPECT_EQ(ReadRecordValue(record(3), "connect", "MODEL", ""), "k5");
    EXPECT_EQ(ReadRecordValue(record(3), "Information", "VERSION", ""), "V01.10");
    // nullopt means that the key is not there at all, so a silent router must not even leave an
    // empty model behind.
    EXPECT_EQ(FindRecordValue(record(4), "connect", "MODEL"), std::nullopt);

    // Every router answering: exit 0.
    EXPECT_EQ(rudoctl({"probe", "snmp", record(1), record(2)}).exitCode, 0);
}

TEST_F(ProbeCli, TelnetInJson) {
    // A hidden folder is no inventory folder: --db leaves it alone.
    QDir(dir.path()).mkpath("DB/.trash");
    WriteRecordValues(dir.filePath("DB/.trash/r.ini"), {{"connect", "IP", "127.0.98.1"}});
    const CliRun r = rudoctl({"--json", "probe", "telnet", "--db", dir.filePath("DB"), "--recursive"});
    EXPECT_EQ(r.exitCode, 1);
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(doc["probe"].toString(), "telnet");
    // The document names records relative to the inventory folder. The full path is put together
    // again here so that record(i) can serve as the key.
    QHash<QString, QJsonObject> byRecord;
    for (const QJsonValue& v : doc["results"].toArray())
        byRecord[dir.filePath("DB/" + v.toObject()["record"].toString())] = v.toObject();
    // Four are left of the six record files: the one in the hidden folder is not selected, and the
    // one without an address has no result of its own.
    ASSERT_EQ(byRecord.size(), 4) << r.out.toStdString();
    EXPECT_EQ(byRecord[record(1)]["result"].toString(), "answered");
    EXPECT_EQ(byRecord[record(1)]["model"].toString(), "k70v2");
    EXPECT_EQ(byRecord[record(2)]["model"].toString(), "k3");
    EXPECT_EQ(byRecord[record(2)]["shownVersion"].toString(), "V1.02");
    EXPECT_EQ(byRecord[record(3)]["result"].toString(), "refused");
    // For a refused login this field carries the router's own complaint in place of a version.
    EXPECT_EQ(byRecord[record(3)]["shownVersion"].toString(), "illegal password");
    EXPECT_EQ(byRecord[record(4)]["result"].toString(), "noAnswer");
    // The refused login counts as failed and not as unanswered: 2 answered, 1 failed and 1 silent
    // make the four results. The record without an address is counted apart, as skipped.
    const QJsonObject summary = doc["summary"].toObject();
    EXPECT_EQ(summary["answered"].toInt(), 2);
    EXPECT_EQ(summary["failed"].toInt(), 1);
    EXPECT_EQ(summary["noAnswer"].toInt(), 1);
    EXPECT_EQ(summary["skipped"].toInt(), 1);
    // Only an answer changes a record: the first router's version is stored, while the refused
    // router and the hidden record still have no model.
    EXPECT_EQ(ReadRecordValue(record(1), "Information", "VERSION", ""), "V02.01(00)");
    EXPECT_EQ(FindRecordValue(record(3), "connect", "MODEL"), std::nullopt);
    EXPECT_EQ(FindRecordValue(dir.filePath("DB/.trash/r.ini"), "connect", "MODEL"), std::nullopt);
}

TEST_F(ProbeCli, HostsWithoutRecords) {
    const CliRun snmp = rudoctl({"probe", "snmp", "--host", "127.0.98.1", "--host", "127.0.98.2"});
    EXPECT_EQ(snmp.exitCode, 0) << snmp.err.toStdString();
    EXPECT_TRUE(snmp.out.contains("127.0.98.1  k70v2  V02.01(00)\n")) << snmp.out.toStdString();
    EXPECT_TRUE(snmp.out.contains("127.0.98.2  k3  V1.02\n")) << snmp.out.toStdString();
    // The simulated router does not accept this community, so the same host that answered above
    // now ends in exit 1.
    EXPECT_EQ(rudoctl({"probe", "snmp", "--host", "127.0.98.1", "--community", "private"}).exitCode, 1);

    QFile pw(dir.filePath("pw.txt"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    // The file ends in a newline that is not part of the password; the login below succeeds only
    // if it is dropped.
    pw.write("pw\n");
    pw.close();
    const CliRun telnet =
        rudoctl({"probe", "telnet", "--host", "127.0.98.2", "--password-file", pw.fileName()});
    EXPECT_EQ(telnet.exitCode, 0) << telnet.err.toStdString();
    EXPECT_TRUE(telnet.out.contains("127.0.98.2  k3  V1.02\n")) << telnet.out.toStdString();
    // No password is given here and the user is another one. The router's refusal must show up as
    // the result of that host, with exit 1.
    const CliRun wrong = rudoctl({"probe", "telnet", "--host", "127.0.98.1", "--user", "admin"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.out.contains("127.0.98.1  refused: Login incorrect")) << wrong.out.toStdString();
    // Hosts leave every record alone.
    EXPECT_EQ(FindRecordValue(record(1), "connect", "MODEL"), std::nullopt);
}

TEST_F(ProbeCli, NoWriteAndUsageErrors) {
    // The model is still printed, so the probe really took place, and the record must stay as it
    // was.
    const CliRun r = rudoctl({"probe", "snmp", "--no-write", record(1)});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("k70v2"));
    EXPECT_EQ(FindRecordValue(record(1), "connect", "MODEL"), std::nullopt);

    // Four lines that must end in exit 1: a kind of probe that does not exist, no router named, a
    // community given along with a record, and a host mixed with a record.
    EXPECT_EQ(rudoctl({"probe", "ftp", record(1)}).exitCode, 1);
    EXPECT_EQ(rudoctl({"probe", "snmp"}).exitCode, 1);
    EXPECT_EQ(rudoctl({"probe", "snmp", "--community", "x", record(1)}).exitCode, 1);
    EXPECT_EQ(rudoctl({"probe", "snmp", "--host", "127.0.98.1", record(1)}).exitCode, 1);
    const CliRun missing = rudoctl({"probe", "snmp", dir.filePath("DB/Tokyo/nothing.ini")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("no such record or folder: " + dir.filePath("DB/Tokyo/nothing.ini")))
        << missing.err.toStdString();
}

// More routers than the probe asks at once (--parallel 1 hands them over eight at a time): every one
// is asked once and counted, in the text summary and in the JSON document alike.
TEST_F(ProbeCli, FleetLargerThanTheRequestsInFlightIsAskedWhole) {
    QDir(dir.path()).mkpath("DB/many");
    // Eleven is more than one batch of eight, so three records have to be taken up after the first
    // ones have been handed over.
    const int count = 11;
    for (int i = 0; i < count; ++i)
        WriteRecordValues(dir.filePath(QStringLiteral("DB/many/m%1.ini").arg(i)),
                          {{"connect", "IP", QStringLiteral("127.0.98.%1").arg(1 + i % 2)}});
    const CliRun text = rudoctl({"probe", "snmp", "--no-write", "--parallel", "1", dir.filePath("DB/many")});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    // The two blanks after the name belong to a result line, so a count of one means one result
    // for each record, neither lost nor repeated.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(text.out.count(dir.filePath(QStringLiteral("DB/many/m%1.ini  ").arg(i))), 1)
            << text.out.toStdString();
    EXPECT_TRUE(text.out.endsWith(
        QStringLiteral("%1 router(s): %1 answered (0 of an unknown model), 0 no answer, 0 failed\n")
            .arg(count)))
        << text.out.toStdString();

    const CliRun json =
        rudoctl({"--json", "probe", "snmp", "--no-write", "--parallel", "1", dir.filePath("DB/many")});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // The set folds repeated names together, so its size shows that eleven different records are
    // present. The summary must then count eleven answers as well.
    QSet<QString> records;
    for (const QJsonValue& v : doc["results"].toArray())
        records.insert(v["record"].toString());
    EXPECT_EQ(records.size(), count) << json.out.toStdString();
    EXPECT_EQ(doc["summary"].toObject()["answered"].toInt(), count);
}

// The routers one set of arguments selects, through rudoctl probe; every record asks the one router
// 127.0.98.1, so each run takes no longer than its answers.
TEST_F(ProbeCli, SelectionForms) {
    // This inventory lies in a subfolder, apart from the fixture's own DB. A selection that
    // ignored --dir, --db or the working directory would therefore find other records and fail the
    // comparison.
    const QString inv = dir.filePath("inv");
    for (const char* folder : {"DB/sel/sub", "DB/sel/.hidden", "DB/sel/empty", "DB/other", "outside"})
        ASSERT_TRUE(QDir(inv).mkpath(folder));
    for (const char* r : {"DB/sel/a.ini", "DB/sel/b.ini", "DB/sel/sub/c.ini", "DB/sel/.hidden/h.ini",
                          "DB/other/o.ini", "outside/x.ini"})
        WriteRecordValues(inv + "/" + r, {{"connect", "IP", "127.0.98.1"}});
    // Links inside the inventory that lead out of it: a record and a folder.
    ASSERT_TRUE(QFile::link(inv + "/outside/x.ini", inv + "/DB/sel/link.ini"));
    ASSERT_TRUE(QFile::link(inv + "/outside", inv + "/DB/sel/away"));
    // A link that stays inside names a record already chosen: the record is taken once.
    ASSERT_TRUE(QFile::link(inv + "/DB/sel/a.ini", inv + "/DB/sel/alias.ini"));

    const QString db = inv + "/DB";
    // Each case either selects records or is refused. A case with an empty list must give an error
    // text, because the loop then searches for it; the others leave it null and it is never read.
    const struct {
        const char* name;
        QStringList args;
        QString cwd;        // empty: the test folder, whose ./DB is another inventory
        QStringList chosen; // under inv/DB; empty: refused
        const char* error;
    } cases[] = {
        {"record path", {db + "/sel/a.ini", "--db", db}, {}, {"sel/a.ini"}, nullptr},
        {"path under the inventory", {"sel/a.ini", "--dir", inv}, {}, {"sel/a.ini"}, nullptr},
        {"--folder: its records, no link leading out",
         {"--folder", "sel", "--dir", inv},
         {},
         {"sel/a.ini", "sel/b.ini"},
         nullptr},
        {"--folder --recursive",
         {"--folder", "sel", "--recursive", "--db", db},
         {},
         {"sel/a.ini", "sel/b.ini", "sel/sub/c.ini"},
         nullptr},
        {"--recursive alone: the whole inventory",
         {"--recursive"},
         inv,
         {"other/o.ini", "sel/a.ini", "sel/b.ini", "sel/sub/c.ini"},
         nullptr},
        {"folder argument, ./DB", {"DB/sel"}, inv, {"sel/a.ini", "sel/b.ini"}, nullptr},
        {"another working directory",
         {"--folder", "sel", "--dir", ".."},
         inv + "/outside",
         {"sel/a.ini", "sel/b.ini"},
         nullptr},
        {"a record twice",
         {"sel/b.ini", "--folder", "sel", "--dir", inv},
         {},
         {"sel/b.ini", "sel/a.ini"},
         nullptr},
        {"record outside", {inv + "/outside/x.ini", "--dir", inv}, {}, {}, "not inside the inventory DB: "},
        {"relative record outside", {"outside/x.ini"}, inv, {}, "not inside the inventory DB: outside/x.ini"},
        {"climbing out", {"../outside/x.ini", "--dir", inv}, {}, {}, "not inside the inventory DB: "},
        {"record link leading out", {"sel/link.ini", "--dir", inv}, {}, {}, "not inside the inventory DB: "},
        {"folder link leading out",
         {"--folder", "sel/away", "--dir", inv},
         {},
         {},
         "not inside the inventory DB: sel/away"},
        {"both --dir and --db", {"--folder", "sel", "--dir", inv, "--db", db}, {}, {}, "not both"},
        {"no such folder", {"--folder", "nope", "--dir", inv}, {}, {}, "no such inventory folder: nope"},
        {"no such record", {"sel/zz.ini", "--dir", inv}, {}, {}, "no such record or folder: sel/zz.ini"},
        {"empty folder", {"--folder", "sel/empty", "--dir", inv}, {}, {}, "no routers selected"},
        {"hosts and folders", {"--folder", "sel", "--dir", inv, "--host", "127.0.98.1"}, {}, {}, "--host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the same records, so --no-write keeps one case from changing what the
        // next one finds. An empty working directory falls back to the test folder.
        const CliRun r = rudoctl(QStringList{"--json", "probe", "snmp", "--no-write"} + c.args, c.cwd);
        if (c.chosen.isEmpty()) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
            // --json: the failure is one document with the same reason.
            const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
            EXPECT_TRUE(doc.value("error").toString().contains(c.error)) << r.out.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The lists are compared sorted, because the order of the results is not what is tested.
        // Duplicates stay in, so a record taken twice, say through both a.ini and its link
        // alias.ini, would make the lists differ.
        QStringList chosen;
        for (const QJsonValue& v : QJsonDocument::fromJson(r.out.toUtf8())["results"].toArray())
            chosen << v["record"].toString();
        chosen.sort();
        QStringList expected = c.chosen;
        expected.sort();
        EXPECT_EQ(chosen, expected) << r.out.toStdString();
    }
}

} // namespace

// A probe stopped by Ctrl-C, SIGTERM or SIGHUP while it waits for an answer (from an agent that never
// answers) ends as the fleet commands do: its summary, the reason on stderr, exit 130, 143 or 129.
TEST_F(ProbeCli, SignalsStopAProbeWithItsSummary) {
    QUdpSocket silent;
    // Port 0 lets the system choose a free port, which goes into the settings below. The address
    // is not part of the simulated fleet, so nothing else replies there.
    ASSERT_TRUE(silent.bind(QHostAddress(QStringLiteral("127.0.139.7")), 0));
    QFile settings(dir.filePath("silent.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // The answer timeout of 120 seconds is far longer than the 30 seconds allowed for the exit
    // below, so a probe that ends in time was ended by the signal and not by its own timeout.
    settings.write(QStringLiteral("[router]\nsnmp_port=%1\n[timeouts]\nsnmp_answer=120\n")
                       .arg(silent.localPort())
                       .toUtf8());
    settings.close();
    // The expected status is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143, SIGHUP is 1 and gives 129.
    for (const auto& [sig, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(sig);
        QProcess p;
        p.setProcessEnvironment(rudoctlEnvironment(settings.fileName()));
        p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
                {"probe", "snmp", "--host", "127.0.139.7"});
        ASSERT_TRUE(p.waitForStarted(30000));
        // The request has gone out: the probe waits for its answer now.
        ASSERT_TRUE(silent.hasPendingDatagrams() || silent.waitForReadyRead(30000));
        // The socket is shared by all three rounds. A request left in it would satisfy the next
        // round's wait at once, and the signal could then be sent before that probe has asked
        // anything.
        while (silent.hasPendingDatagrams())
            silent.receiveDatagram();
        ASSERT_EQ(::kill(pid_t(p.processId()), sig), 0);
        ASSERT_TRUE(p.waitForFinished(30000));
        // A process killed by the signal itself would be reported as CrashExit. NormalExit shows
        // that rudoctl caught the signal, finished its output and chose its own status.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), status);
        // The router being waited for has no result yet, so the summary counts none, while the
        // message on stderr still gives the one that was selected.
        EXPECT_TRUE(p.readAllStandardOutput().contains("0 router(s): 0 answered"));
        EXPECT_TRUE(p.readAllStandardError().contains("Interrupted: 0 of 1 router(s) probed"));
    }
}

// On a terminal the progress line is up while the probe waits for its first answer, keeps its time
// going through the wait, and is gone when the summary comes; stdout gets the results alone.
TEST_F(ProbeCli, ProgressLineKeepsTimeWhileWaiting) {
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress(QStringLiteral("127.0.173.5")), 0));
    QFile settings(dir.filePath("waiting.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Six seconds leave time for the line to be redrawn with a later time, and keep that time
    // within the single digit from 1 to 9 that the pattern below accepts.
    settings.write(QStringLiteral("[router]\nsnmp_port=%1\n[timeouts]\nsnmp_answer=6\n")
                       .arg(silent.localPort())
                       .toUtf8());
    settings.close();
    QProcess p;
    p.setProcessEnvironment(rudoctlEnvironment(settings.fileName()));
    // The script runs rudoctl and prints a JSON object with its exit code and both output streams.
    // The streams come as Base64, so the control characters reach the checks below unchanged.
    p.start("/usr/bin/python3",
            {RUDO_SOURCE_DIR "/tests/cli/router/run_in_pty.py", "pipe", "tty",
             RUDO_BINARY_DIR "/src/cli/rudoctl", "probe", "snmp", "--host", "127.0.173.5"});
    ASSERT_TRUE(p.waitForFinished(90000));
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    ASSERT_TRUE(o.contains("exit")) << p.readAllStandardError().toStdString();
    EXPECT_EQ(o["exit"].toInt(), 1); // no answer
    const QString out = QString::fromUtf8(QByteArray::fromBase64(o["out"].toString().toLatin1()));
    const QString err = QString::fromUtf8(QByteArray::fromBase64(o["err"].toString().toLatin1()));
    // The whole of stdout is compared, so any trace of the progress line in it fails the test. The
    // six seconds of the settings appear as 6000 ms.
    EXPECT_EQ(out, "127.0.173.5  no answer: no answer within 6000 ms\n"
                   "1 router(s): 0 answered (0 of an unknown model), 1 no answer, 0 failed\n");
    // The carriage return goes back to the start of the line and the sequence ESC [ K clears it,
    // so each drawing replaces the one before.
    EXPECT_TRUE(err.startsWith("\r\x1b[K0 / 1 routers, 1 waiting  0:00")) << err.toStdString();
    // Six seconds without an answer: the line has been drawn again with a later time.
    EXPECT_TRUE(err.contains(QRegularExpression("\r\x1b\\[K0 / 1 routers, 1 waiting  0:0[1-9]")))
        << err.toStdString();
    // The last thing sent to the terminal is a bare clear, so no progress text is left standing.
    EXPECT_TRUE(err.endsWith("\r\x1b[K")) << err.toStdString();
}

// More Telnet routers at once than rudoctl's open-file limit holds (the simulator keeps its own,
// higher limit): every router is still asked, as many at a time as the limit allows, and the wait is
// told once.
TEST_F(ProbeCli, TelnetFleetLargerThanTheOpenFileLimitIsAskedWhole) {
    // One connection for each router would take more than the 96 open files allowed to rudoctl
    // below, so they cannot all be open at once.
    constexpr int Routers = 120;
    QFile f(dir.filePath("big.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}},
                                      {"routers", QJsonArray{QJsonObject{{"address", "127.0.152.1"},
                                                                         {"count", Routers},
                                                                         {"model", "k70v2"}}}}})
                .toJson());
    f.close();
    // A port free here may still be held on one of the fleet's addresses: then another is tried.
    quint16 fleetPort = 0;
    ReadyProcess big;
    bool started = false;
    // Up to five ports are tried. Any failure other than a port in use ends the loop at once,
    // since another port would not help, and the check after it reports the simulator's error.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        fleetPort = freePort();
        ASSERT_NE(fleetPort, 0);
        started = big.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                            {"routers", "--fleet", dir.filePath("big.json"), "--no-ftp", "--snmp-port",
                             QString::number(fleetPort), "--telnet-port", QString::number(fleetPort),
                             "--quiet", "--stdin-eof"},
                            10000);
        if (!started && !big.error().contains("in use"))
            break;
    }
    ASSERT_TRUE(started) << big.error().toStdString();
    QFile settings(dir.filePath("big.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral("[cipher]\npass_phrase=abcde\n[router]\ntelnet_port=%1\n"
                                  "[timeouts]\ntelnet_connect=10\ntelnet_dialogue=30\n")
                       .arg(fleetPort)
                       .toUtf8());
    settings.close();
    // The folder lies under the DB of the test folder, which is the working directory of the
    // process below, so "--folder big" finds it without --dir or --db.
    ASSERT_TRUE(QDir(dir.path()).mkpath("DB/big"));
    const QString pw = EncipherPassword("pw", "abcde");
    for (int i = 1; i <= Routers; ++i)
        WriteRecordValues(dir.filePath(QStringLiteral("DB/big/b%1.ini").arg(i)),
                          {{"connect", "IP", QStringLiteral("127.0.152.%1").arg(i)},
                           {"connect", "ID", "root"},
                           {"connect", "LOGINPASS", pw}});
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessEnvironment(rudoctlEnvironment(dir.filePath("big.ini")));
    // The limit is set for rudoctl alone, and both its soft and hard values are 96, so the program
    // cannot raise it for itself. With --parallel at 1000, well above 120 routers, open files are
    // what bounds the number asked at once.
    p.start("prlimit", {"--nofile=96:96", "--", RUDO_BINARY_DIR "/src/cli/rudoctl", "--json", "probe",
                        "telnet", "--parallel", "1000", "--folder", "big"});
    // Closing the channel gives the process an end of file on stdin, so it cannot hang waiting for
    // input.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QJsonObject doc = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(err.count("routers wait for open files"), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("(open-file limit 96)")) << err.toStdString();
    // The records were written without a model, so a model found now was stored by this run. Each
    // comparison adds 1 when it is "k70v2" and 0 when it is missing or different; all 120 must
    // match.
    int probed = 0;
    for (int i = 1; i <= Routers; ++i)
        probed += FindRecordValue(dir.filePath(QStringLiteral("DB/big/b%1.ini").arg(i)), "connect",
                                  "MODEL") == std::optional<QString>("k70v2");
    EXPECT_EQ(probed, Routers) << QJsonDocument(doc).toJson().left(2000).toStdString();
    big.stop();
}
