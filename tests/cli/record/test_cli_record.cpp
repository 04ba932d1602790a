/*
 * Runs rudoctl's record get and record set against files in a temporary folder and judges them by
 * exit status, the two output streams and the bytes left on disk. The fixture gives each test its
 * own folder and puts the settings path inside it, so runs share state within one test but not
 * between tests. The tests go through one helper that runs the tool to its end; the last also
 * starts shells side by side to make writes overlap, then compares what they reported with what
 * the record holds.
 */
#include "../RudoctlRun.h"
#include "core/text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RecordCli : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with paths built from
    // an unusable folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    CliRun rudoctl(const QStringList& args) {
        return runRudoctl(args, rudoctlEnvironment(dir.filePath("settings/rudodovu.ini")));
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(RecordCli, SetThenGetInHumanAndJsonForm) {
    const QString record = path("新しい接続先.ini");
    EXPECT_EQ(rudoctl({"record", "set", record, "connect", "ID", "管理者"}).exitCode, 0);
    EXPECT_EQ(rudoctl({"record", "set", record, "Information", "SNMP", ""}).exitCode, 0);

    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The whole file is compared: sections stand in the order they were first set, each is
    // followed by a blank line, lines end in CR LF, and an empty value is kept as a bare SNMP=.
    EXPECT_EQ(f.readAll(),
              Cp932::encode(QStringLiteral("[connect]\r\nID=管理者\r\n\r\n[Information]\r\nSNMP=\r\n\r\n")));

    // Set wrote connect and ID; the lookup uses other letter case and must still find them.
    const CliRun get = rudoctl({"record", "get", record, "CONNECT", "id"});
    EXPECT_EQ(get.exitCode, 0) << get.err.toStdString();
    EXPECT_EQ(get.out, QStringLiteral("管理者\n"));

    // An empty value is present: the default does not apply.
    const CliRun json =
        rudoctl({"--json", "record", "get", record, "Information", "SNMP", "--default", "public"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(o.value("value").toString(), "");
    // toString() gives an empty string for a missing key too, so this line is what tells a present
    // empty value from none.
    EXPECT_EQ(o.value("present").toBool(), true);
    EXPECT_EQ(o.value("section").toString(), "Information");
}

TEST_F(RecordCli, MissingRecordGivesTheDefaultAndCreatesNothing) {
    const QString record = path("none.ini");
    const CliRun r = rudoctl({"record", "get", record, "Information", "SNMP", "--default", "public"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "public\n");
    const CliRun json = rudoctl({"record", "get", "--json", record, "connect", "IP"});
    // The default true makes output that is not JSON, or has no such key, fail here.
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object().value("present").toBool(true), false);
    EXPECT_FALSE(QFile::exists(record));
}

TEST_F(RecordCli, ValuesStartingWithDashesAfterTheSeparator) {
    const QString record = path("r1.ini");
    // Without the separator a value such as --x is taken for an option and refused, as the failure
    // table below has it.
    EXPECT_EQ(rudoctl({"record", "set", record, "connect", "PASS", "--", "--x="}).exitCode, 0);
    EXPECT_EQ(rudoctl({"record", "get", record, "connect", "PASS"}).out, "--x=\n");
}

struct Failure {
    const char* what;
    QStringList args;
    const char* message;
};

TEST_F(RecordCli, FailuresSayWhyAndExitOne) {
    const QString missingFolder = path("Tokyo/r1.ini");
    // No row may create r1.ini or the Tokyo folder, since both are checked once after the loop for
    // the whole table.
    const Failure cases[] = {
        {"folder missing", {"record", "set", missingFolder, "connect", "IP", "1"}, "does not exist"},
        {"value CP932 cannot hold", {"record", "set", path("r1.ini"), "connect", "ID", "a〜b"}, "U+301C"},
        {"line break in value", {"record", "set", path("r1.ini"), "connect", "IP", "1\n[x]"}, "line breaks"},
        {"path is a folder", {"record", "get", dir.path(), "connect", "IP"}, "folder"},
        {"too few arguments", {"record", "get", path("r1.ini"), "connect"}, "Usage:"},
        {"too many arguments", {"record", "set", path("r1.ini"), "connect", "IP", "1", "2"}, "Usage:"},
        {"unknown option", {"record", "set", path("r1.ini"), "connect", "IP", "--x"}, "Unknown option --x"},
        {"unknown action", {"record", "drop", path("r1.ini")}, "Unknown record action"},
        {"no action", {"record"}, "Usage:"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun r = rudoctl(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    EXPECT_FALSE(QFile::exists(path("Tokyo")));
    EXPECT_FALSE(QFile::exists(path("r1.ini")));
}

// Several shell loops running "rudoctl record set" on one record at once: every call that exited 0
// has left its key in the record.
TEST_F(RecordCli, ConcurrentSetsLoseNothing) {
    constexpr int Loops = 10;
    constexpr int KeysPerLoop = 20;
    const QString record = path("r1.ini");
    ASSERT_EQ(rudoctl({"record", "set", record, "connect", "IP", "10.0.0.1"}).exitCode, 0);

    // $0 rudoctl, $1 record, $2 loop number; prints the key after each set that succeeded.
    const QString script = QStringLiteral("j=0; while [ $j -lt %1 ]; do \"$0\" record set \"$1\" load k$2_$j "
                                          "v$2_$j || exit 1; echo k$2_$j; "
                                          "j=$((j+1)); done")
                               .arg(KeysPerLoop);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("RUDODOVU_CONFIG", dir.filePath("settings/rudodovu.ini"));
    // Held by pointer because a QProcess can be neither copied nor moved. All are started before
    // the first wait, otherwise the writes would not overlap.
    std::vector<std::unique_ptr<QProcess>> loops;
    for (int i = 0; i < Loops; ++i) {
        loops.push_back(std::make_unique<QProcess>());
        loops.back()->setProcessEnvironment(env);
        loops.back()->start("/bin/sh", {"-c", script, QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"),
                                        record, QString::number(i)});
    }
    QStringList acknowledged;
    for (auto& loop : loops) {
        ASSERT_TRUE(loop->waitForFinished(180000));
        EXPECT_EQ(loop->exitCode(), 0) << loop->readAllStandardError().toStdString();
        for (const QByteArray& line : loop->readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                acknowledged.append(QString::fromUtf8(line));
        }
    }
    EXPECT_EQ(acknowledged.size(), Loops * KeysPerLoop);

    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QStringList lost;
    for (const QString& key : acknowledged) {
        // Key k3_7 was set to v3_7, so the line sought is k3_7=v3_7 with its CR, which stays
        // because the split is at LF only.
        if (!lines.contains(key.toUtf8() + "=v" + key.mid(1).toUtf8() + '\r'))
            lost.append(key);
    }
    EXPECT_TRUE(lost.isEmpty()) << "lost: " << lost.join(u' ').toStdString();
    // The key set before the loops began sits in another section and must outlive their 200
    // writes.
    EXPECT_EQ(rudoctl({"record", "get", record, "connect", "IP"}).out, "10.0.0.1\n");
}

} // namespace
