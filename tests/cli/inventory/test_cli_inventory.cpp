/*
 * Runs the inventory commands of rudoctl as a child process in a scratch folder and checks three
 * things: the exit code, what reaches stdout and stderr, and what is left on disk. Records are put
 * there either through WriteRecordValue or as raw bytes, the latter where the test needs content a
 * normal write would not give. The fixture's rudoctl() starts the program in the folder that holds
 * DB, so a command without --dir or --db works on that inventory. Within a test the commands share
 * this state and build on one another, so their order matters. The full-disk test instead hands a
 * shell script to runOnTinyTmpfs and reads the outputs the script saved.
 */
#include "../../fixtures/TinyTmpfs.h"
#include "../RudoctlRun.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Gives each test a fresh scratch tree: start/DB is the inventory, while settings and share,
// beside start, take the configuration and the trash. CSV files are placed outside start, so a
// stray file in the working folder shows up.
class InventoryCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The working folder sits one level below the scratch root, which leaves room inside dir
        // to notice a path that climbs out of the inventory.
        start = dir.filePath("start");
        db = start + "/DB";
        ASSERT_TRUE(QDir().mkpath(db));
    }

    // Puts "inventory" in front of the arguments, so callers begin with the action or with an
    // option such as --json. Given input is passed on for the child's stdin; by default there is
    // none.
    CliRun rudoctl(const QStringList& args, const std::optional<QByteArray>& input = std::nullopt) {
        QProcessEnvironment env = rudoctlEnvironment(dir.filePath("settings/rudodovu.ini"));
        // The trash of a Linux desktop lies under XDG_DATA_HOME. Without this line the --replace
        // test would fill the trash of whoever runs it, and would not find its records under
        // share/Trash.
        env.insert("XDG_DATA_HOME", dir.filePath("share"));
        return runRudoctl(QStringList{"inventory"} + args, env, 60000, start, input);
    }
    // Output that is no JSON object gives an empty object, whose values read as 0 or "", so
    // expectations of nonzero counts then fail.
    static QJsonObject json(const CliRun& r) { return QJsonDocument::fromJson(r.out.toUtf8()).object(); }
    // Makes the parent folders too, so a test can place a record in a folder that does not exist
    // yet. A failed ASSERT leaves this helper, not the calling test.
    void writeBytes(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A file that cannot be opened gives a marker instead of empty bytes, so a missing file is not
    // mistaken for an empty one.
    static QByteArray readAll(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Removes the whole scratch tree when the fixture is destroyed, including other installations
    // and the trash made inside it.
    QTemporaryDir dir;
    QString start, db;
};

TEST_F(InventoryCli, StatsExportImportRoundTrip) {
    ASSERT_TRUE(QDir().mkpath(db + "/東京/本社"));
    // The space and the comma make the value one that CSV has to quote, so the round trip proves
    // both the quoting and its reading back.
    WriteRecordValue(db + "/東京/本社/r1.ini", "connect", "PASS", "a b,c");
    WriteRecordValue(db + "/東京/r2.ini", "connect", "IP", "10.0.0.2");

    const CliRun stats = rudoctl({"stats"});
    ASSERT_EQ(stats.exitCode, 0) << stats.err.toStdString();
    // The text after the count is left open here; the exact byte total is checked through --json
    // below.
    EXPECT_TRUE(stats.out.startsWith("2 records, ")) << stats.out.toStdString();
    const QJsonObject s = json(rudoctl({"--json", "stats"}));
    EXPECT_EQ(s.value("records").toInteger(), 2);
    EXPECT_EQ(s.value("bytes").toInteger(),
              QFileInfo(db + "/東京/本社/r1.ini").size() + QFileInfo(db + "/東京/r2.ini").size());

    // The name is given without a suffix, and the export is expected to add .csv to it.
    const CliRun exported = rudoctl({"export", dir.filePath("inventory")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err.toStdString();
    // Pins the format: CP932 text, CRLF ends, no heading line, nine fields, the parent folder
    // before its subfolder. Folder and name come first, then model, IP, ID and password, so "a
    // b,c" is the sixth field. The community reads "public" although neither record stores one.
    EXPECT_EQ(readAll(dir.filePath("inventory.csv")),
              Cp932::encode("東京,r2,,10.0.0.2,,,,public,\r\n東京\\本社,r1,,,,\"a b,c\",,public,\r\n"));

    // Into an empty installation named by --dir.
    const QString other = dir.filePath("other");
    // --dir names an installation, whose inventory is the DB folder below it. Nothing exists at
    // other yet, so the import has to make the folders.
    const CliRun imported = rudoctl({"import", "--dir", other, dir.filePath("inventory.csv")});
    ASSERT_EQ(imported.exitCode, 0) << imported.err.toStdString();
    EXPECT_EQ(ReadRecordValue(other + "/DB/東京/本社/r1.ini", "connect", "PASS", ""), "a b,c");
    ASSERT_EQ(rudoctl({"export", "--dir", other, dir.filePath("again.csv")}).exitCode, 0);
    // The contents of inventory.csv were pinned above, so two missing files cannot pass as equal
    // here.
    EXPECT_EQ(readAll(dir.filePath("again.csv")), readAll(dir.filePath("inventory.csv")));

    // "-" is standard output and standard input: the same bytes, no file named "-" or "-.csv".
    const CliRun piped = rudoctl({"export", "-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    // Compared as raw bytes, because CP932 text would not survive being decoded as UTF-8.
    EXPECT_EQ(piped.rawOut, readAll(dir.filePath("inventory.csv")));
    // With the CSV on stdout the summary has to go to stderr, or it would end up among the
    // records. The two folders are 東京 and 東京\本社.
    EXPECT_TRUE(piped.err.contains("2 records from 2 folders exported to standard output"))
        << piped.err.toStdString();
    const QString third = dir.filePath("third");
    const CliRun fromStdin = rudoctl({"import", "--dir", third, "-"}, piped.rawOut);
    ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err.toStdString();
    EXPECT_EQ(ReadRecordValue(third + "/DB/東京/本社/r1.ini", "connect", "PASS", ""), "a b,c");
    EXPECT_EQ(rudoctl({"export", "--dir", third, "-"}).rawOut, piped.rawOut);
    EXPECT_FALSE(QFileInfo::exists(start + "/-") || QFileInfo::exists(start + "/-.csv"));
    // A JSON document and the CSV cannot share one stream, so the combination is refused. From
    // here on the local name hides the json() helper.
    const CliRun json = rudoctl({"--json", "export", "-"});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_TRUE(json.err.contains("both need stdout")) << json.err.toStdString();
}

TEST_F(InventoryCli, RefusedLinesAreReportedEscapedAndTheRestImports) {
    // From start/DB, two steps up lead to the scratch root, so the first line aims at dir/outside,
    // which is looked for below. The second line's record name is a terminal control sequence, and
    // the third is a plain record.
    writeBytes(dir.filePath("in.csv"), "..\\..\\outside,r1,k7\r\n"
                                       "office,\"\x1b]0;x\x07\",k7\r\n"
                                       "office,r2,k9\r\n");
    const CliRun r = rudoctl({"import", dir.filePath("in.csv")});
    // Refused lines do not make the import fail: the exit code stays 0 and the counts carry the
    // news, 3 read = 1 written + 2 refused + 0 not written.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(
        r.out.contains("3 lines read: 1 written (1 records), 1 folders created, 2 refused, 0 not written"))
        << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("line 1 refused")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("line 2 refused")) << r.err.toStdString();
    // The escape character is shown as \e and the bell as \x07, so quoting the refused name cannot
    // drive the reader's terminal.
    EXPECT_TRUE(r.err.contains("\\e]0;x\\x07")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QChar(0x1b)));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("outside")));
    EXPECT_EQ(ReadRecordValue(db + "/office/r2.ini", "connect", "MODEL", ""), "k9");

    // The record from the first import is already there by now, so just the refusals are checked.
    // Their line numbers count from 1.
    const QJsonObject j = json(rudoctl({"--json", "import", dir.filePath("in.csv")}));
    EXPECT_EQ(j.value("refused").toInteger(), 2);
    EXPECT_EQ(j.value("refusals").toArray().at(0).toObject().value("line").toInteger(), 1);
}

TEST_F(InventoryCli, ReplaceTrashesTheInventoryOnlyOnceTheFileIsRead) {
    WriteRecordValue(db + "/r0.ini", "connect", "IP", "old"); // not in a folder: only the trash keeps it
    ASSERT_TRUE(QDir().mkpath(db + "/old"));
    WriteRecordValue(db + "/old/r1.ini", "connect", "IP", "old");

    // A file that cannot be read must stop the command before the old inventory is touched; the
    // error names the file and the old record stays in place.
    const CliRun missing = rudoctl({"import", "--replace", dir.filePath("none.csv")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("none.csv")) << missing.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(db + "/old/r1.ini"));

    writeBytes(dir.filePath("new.csv"), "new,r2,k7\r\n");
    const CliRun r = rudoctl({"import", "--replace", dir.filePath("new.csv")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(db + "/old"));
    EXPECT_TRUE(QFileInfo::exists(db + "/new/r2.ini"));
    // The DB folder goes to the trash as one item under its own name, so old/r1.ini keeps its
    // place below it and can be put back.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("share/Trash/files/DB/old/r1.ini")));
}

// A mistyped folder is an error, not an inventory of no routers; nothing is made there.
TEST_F(InventoryCli, ReadsOfAnInventoryThatIsNotThereFail) {
    const QString absent = dir.filePath("nope");
    const QString file = dir.filePath("plain");
    writeBytes(file, "not an inventory");
    struct Case {
        QStringList args;
        QString line; // the whole of stderr
    };
    // The messages show the difference between the options: --dir X looks in X/DB, --db X in X
    // itself. A plain file in place of the folder gets its own reason, and --json does not change
    // the text on stderr.
    const Case cases[] = {
        {{"--dir", absent, "stats"},
         QString("rudoctl: No inventory at %1/DB: the folder does not exist").arg(absent)},
        {{"--json", "--dir", absent, "tree"},
         QString("rudoctl: No inventory at %1/DB: the folder does not exist").arg(absent)},
        {{"--db", absent, "list", "office"},
         QString("rudoctl: No inventory at %1: the folder does not exist").arg(absent)},
        {{"--db", file, "export", "-"}, QString("rudoctl: No inventory at %1: not a folder").arg(file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = rudoctl(c.args);
        EXPECT_EQ(r.exitCode, 1);
        // Equality, not contains: a second message or a warning on stderr would fail the case.
        EXPECT_EQ(r.err, c.line + "\n");
    }
    EXPECT_FALSE(QFileInfo::exists(absent));
}

TEST_F(InventoryCli, ListAndFolderCommands) {
    // Written as raw bytes to get a clear-screen sequence into the ID, which the listing below
    // must show as \e[2J.
    writeBytes(db + "/office/r1.ini", "[connect]\r\nIP=10.0.0.1\r\nID=ad\x1b[2Jmin\r\n");
    const CliRun list = rudoctl({"list", "office"});
    ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
    // Index 1 is the second line of output. The fields are those of the CSV without the folder:
    // name, model, IP, ID and so on, with an empty field kept as an empty column.
    EXPECT_EQ(list.out.split('\n').value(1), "r1\t\t10.0.0.1\tad\\e[2Jmin\t\t\tpublic\t");
    const QJsonObject rows = json(rudoctl({"--json", "list", "office"}));
    EXPECT_EQ(rows.value("rows").toArray().at(0).toObject().value("community").toString(), "public");
    EXPECT_EQ(rudoctl({"list", "..\\.."}).exitCode, 1);

    // mkdir takes the parent and picks the new folder's name itself, so the printed path is what
    // the next commands need. An empty target in move means the top of the inventory.
    EXPECT_EQ(rudoctl({"mkdir", "office"}).out, "office\\新しいフォルダ1\n");
    EXPECT_EQ(rudoctl({"rename", "office\\新しいフォルダ1", "支店"}).out, "office\\支店\n");
    EXPECT_EQ(rudoctl({"move", "office\\支店", ""}).out, "支店\n");
    EXPECT_EQ(rudoctl({"tree"}).out, "office\n支店\n");

    const CliRun notEmpty = rudoctl({"rmdir", "office"});
    EXPECT_EQ(notEmpty.exitCode, 1);
    EXPECT_TRUE(notEmpty.err.contains("not empty")) << notEmpty.err.toStdString();
    EXPECT_EQ(rudoctl({"rmdir", "支店"}).exitCode, 0);

    ASSERT_TRUE(QDir().mkpath(db + "/target"));
    // A partial success: r1 is moved although nope does not exist, and the exit code still reports
    // the failure.
    const CliRun moved = rudoctl({"move-records", "office", "target", "r1", "nope"});
    EXPECT_EQ(moved.exitCode, 1);
    EXPECT_TRUE(moved.err.contains("not moved nope")) << moved.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(db + "/target/r1.ini"));
    const CliRun bad = rudoctl({"rename-record", "target", "r1", "../../x"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.err.contains("separator")) << bad.err.toStdString();
}

// What a hostile layout of the inventory folder puts there is neither counted, nor exported, nor taken
// for a temporary file: statistics give the records the export writes, and a linked file's stored
// password never reaches the CSV file.
TEST_F(InventoryCli, HostileEntriesAreNeitherCountedNorExported) {
    const QString outside = dir.filePath("outside");
    // Lies outside the inventory and is reached just through the link below; its password is what
    // must not appear in the export.
    writeBytes(outside + "/x.ini", "[connect]\r\nIP=10.9.9.9\r\nPASS=SECRET==\r\n");
    writeBytes(db + "/office/r1.ini", "[connect]\r\nIP=10.0.0.1\r\n");
    writeBytes(db + "/office/.rudo-save-keep.ini", "[connect]\r\nIP=10.0.0.2\r\n");
    ASSERT_TRUE(QFile::link(outside + "/x.ini", db + "/office/evil.ini"));
    // Opening a FIFO for reading blocks until a writer comes, so a command that tried to read this
    // entry would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(db + "/office/fifo.ini").constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(db + "/office/sub.ini"));

    const QJsonObject stats = json(rudoctl({"--json", "stats"}));
    const QJsonObject exported = json(rudoctl({"--json", "export", dir.filePath("out.csv")}));
    // Five entries end in .ini, but the link, the FIFO and the folder are no regular files. That
    // leaves r1 and the hidden record, hence 2 here and 1 in the export.
    EXPECT_EQ(stats.value("records").toInteger(), 2) << QJsonDocument(stats).toJson().toStdString();
    EXPECT_EQ(exported.value("records").toInteger(), 1); // the hidden record's name cannot be imported
    EXPECT_EQ(readAll(dir.filePath("out.csv")), "office,r1,,10.0.0.1,,,,public,\r\n");

    // A folder counts as a folder even when its name ends like a record's, so rmdir accepts it.
    const CliRun kept = rudoctl({"rmdir", "office\\sub.ini"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err.toStdString();
    // A hidden file is enough to make a folder not empty, so rmdir must refuse instead of deleting
    // it.
    writeBytes(db + "/only/.rudo-save-keep.ini", "[connect]\r\n");
    const CliRun notEmpty = rudoctl({"rmdir", "only"});
    EXPECT_EQ(notEmpty.exitCode, 1);
    EXPECT_TRUE(notEmpty.err.contains("not empty")) << notEmpty.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(db + "/only/.rudo-save-keep.ini"));
}

// Lines the file system or the reader cannot take are refused by number; the later lines still import.
TEST_F(InventoryCli, ImportGoesOnPastLinesTooLong) {
    // The first name, 300 letters, is over the 255 bytes that common Linux file systems allow. The
    // second line carries a field of 1 MiB, the third a hidden name; the fourth is the one that
    // must get in.
    writeBytes(dir.filePath("in.csv"), "office," + QByteArray(300, 'a') + ",k7\r\n" + "office,big," +
                                           QByteArray(1024 * 1024, 'x') + "\r\n" +
                                           "office,.rudo-save-keep,k7\r\n"
                                           "office,r2,k9\r\n");
    const CliRun r = rudoctl({"import", dir.filePath("in.csv")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("4 lines read: 1 written (1 records)")) << r.out.toStdString();
    for (const char* line : {"line 1 refused", "line 2 refused", "line 3 refused"})
        EXPECT_TRUE(r.err.contains(line)) << line << r.err.toStdString();
    // Neither the overlong name nor the oversized line may leave a file behind.
    EXPECT_EQ(QDir(db + "/office").entryList(QDir::Files), QStringList{"r2.ini"});
}

} // namespace

// On a disk that is full from the start the import writes nothing, makes no folder, and says so: each
// line not written by number (the first ones on the terminal, all of them in --json) and where it
// stopped.
TEST_F(InventoryCli, ImportOnAFullDiskReportsWhatWasWritten) {
    QByteArray csv;
    // Each line names a folder of its own, so a folder made before its record failed would show up
    // in the listing at the end of the script.
    for (int i = 1; i <= 200; ++i)
        csv += "site" + QByteArray::number(i) + ",r" + QByteArray::number(i) + ",k7\r\n";
    writeBytes(dir.filePath("in.csv"), csv);
    const QString mount = dir.filePath("mnt");
    ASSERT_TRUE(QDir().mkpath(mount));
    // Two imports on the same full disk, the second with --json; then what the inventory holds.
    const QString script =
        QStringLiteral("mkdir -p \"$1/DB\" || exit 90\n"
                       "head -c 64M /dev/zero > \"$1/fill\" 2>/dev/null\n"
                       "export RUDODOVU_CONFIG=\"$4/settings/rudodovu.ini\"\n"
                       "\"$2\" inventory --db \"$1/DB\" import \"$3\" > \"$4/out.txt\" 2> \"$4/err.txt\"\n"
                       "echo \"exit $?\"\n"
                       "\"$2\" --json inventory --db \"$1/DB\" import \"$3\" > \"$4/out.json\" 2>/dev/null\n"
                       "echo \"exit $?\"\n"
                       "cd \"$1/DB\" && find . -mindepth 1 | sort\n");
    const TinyTmpfsRun run = runOnTinyTmpfs(
        mount, "512k", script, {RUDO_BINARY_DIR "/src/cli/rudoctl", dir.filePath("in.csv"), dir.path()});
    // Where the small file system cannot be set up the test is skipped with the reason, not
    // failed.
    if (!run.available)
        GTEST_SKIP() << run.why.toStdString();
    // Just the two exit codes: find would add a line for whatever was left in DB.
    EXPECT_EQ(run.out, "exit 1\nexit 1\n")
        << run.out.toStdString() << run.err.toStdString(); // no folder left
    const QString out = QString::fromUtf8(readAll(dir.filePath("out.txt")));
    const QString err = QString::fromUtf8(readAll(dir.filePath("err.txt")));
    EXPECT_TRUE(
        out.contains("200 lines read: 0 written (0 records), 0 folders created, 0 refused, 200 not written"))
        << out.toStdString();
    // Built from the system's own message, so the check does not depend on its wording.
    const QString enospc = QString::fromLocal8Bit(std::strerror(ENOSPC));
    EXPECT_TRUE(err.contains("line 1 not written: ")) << err.toStdString();
    // The terminal gets the first 20 of the 200 lines, and the other 180 are summed up.
    EXPECT_TRUE(err.contains("... and 180 more lines not written")) << err.toStdString();
    EXPECT_TRUE(err.contains("Import stopped at line 1: ")) << err.toStdString();
    EXPECT_TRUE(err.contains(enospc)) << err.toStdString();

    const QJsonObject j = QJsonDocument::fromJson(readAll(dir.filePath("out.json"))).object();
    EXPECT_EQ(j.value("lines").toInteger(), 200);
    EXPECT_EQ(j.value("written").toInteger(), 0);
    EXPECT_EQ(j.value("folders").toInteger(), 0);
    EXPECT_EQ(j.value("failed").toInteger(), 200);
    EXPECT_EQ(j.value("stoppedAt").toInteger(), 1);
    const QJsonArray failures = j.value("failures").toArray();
    ASSERT_EQ(failures.size(), 200);
    EXPECT_EQ(failures.at(0).toObject().value("line").toInteger(), 1);
    EXPECT_EQ(failures.at(199).toObject().value("line").toInteger(), 200);
    EXPECT_TRUE(failures.at(0).toObject().value("reason").toString().contains(enospc));
}
