#include "../../fixtures/TinyTmpfs.h"
#include "InventorySandbox.h"

#include "core/Error.h"
#include "core/store/InventoryWalker.h"
#include "core/text/CommaText.h"
#include "core/text/Cp932.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Walker = InventorySandbox;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST_F(Walker, StatisticsFollowTheWalkRules) {
    InventoryWalker empty;
    const InventorySummary none = empty.statistics(root + "/missing");
    EXPECT_EQ(none.records, 0);
    EXPECT_EQ(none.bytes, 0);

    writeBytes(root + "/office/r1.ini", QByteArray(300, 'a'));
    writeBytes(root + "/office/branch/r2.ini", QByteArray(412, 'b'));
    writeBytes(root + "/office/r3.ini.bak", QByteArray(5, 'c')); // a record by its name
    writeBytes(root + "/office/R4.INI", QByteArray(1000, 'd'));  // not one
    writeBytes(root + "/office/.rudodovu.lock", QByteArray(7, 'e'));
    writeBytes(root + "/.hidden/r5.ini", QByteArray(1000, 'f')); // folder skipped
    writeBytes(outside + "/r6.ini", QByteArray(1000, 'g'));
    ASSERT_TRUE(QFile::link(outside, root + "/linked")); // a link to a folder is not entered

    std::vector<qint64> seen;
    InventoryCallbacks cb;
    cb.progress = [&](const InventoryProgress& p) { seen.push_back(p.bytes); };
    InventorySummary finished;
    cb.finished = [&](const InventorySummary& s) { finished = s; };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.statistics(root);
    EXPECT_EQ(s.records, 3);
    EXPECT_EQ(s.bytes, 717);
    EXPECT_EQ(s.folders, 2);
    EXPECT_FALSE(s.aborted);
    EXPECT_EQ(finished.records, 3);
    ASSERT_EQ(seen.size(), 3u); // the counts rise with each record
    EXPECT_EQ(seen.back(), 717);
}

TEST_F(Walker, ExportColumns) {
    record("office/branch/r1.ini", {{"connect", "MODEL", "k7"},
                                    {"connect", "IP", "10.0.0.1"},
                                    {"connect", "ID", "admin"},
                                    {"connect", "PASS", "ab,c d"},
                                    {"Information", "VERSION", "V1.0"},
                                    {"connect", "LOGINPASS", "x\"y"}});
    record("office/r2.ini.bak", {{"Information", "SNMP", ""}});
    record("r0.ini", {{"connect", "IP", "1"}});      // directly in the root
    record("a\\b/r3.ini", {{"connect", "IP", "3"}}); // "\" in a folder name would import elsewhere
    writeBytes(root + "/office/R4.INI", "[connect]\r\nIP=4\r\n");
    writeBytes(root + "/office/r5.ini", "[connect]\r\nIP=\x82\xa0\xff\r\n"); // not CP932

    std::vector<InventoryRefusal> refusals;
    InventoryCallbacks cb;
    cb.refused = [&](const InventoryRefusal& r) { refusals.push_back(r); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.collectRows(root);
    EXPECT_EQ(s.rows, (QStringList{
                          "office\\branch,r1,k7,10.0.0.1,admin,\"ab,c d\",V1.0,public,\"x\"\"y\"",
                          // The patterns keep what follows ".ini": the name's ".bak" lands in both columns.
                          "office.bak,r2.bak,,,,,,,",
                      }));
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_TRUE(refusals[0].subject.endsWith("a\\b/r3.ini"));
    EXPECT_TRUE(refusals[0].reason.contains("separator"));
    EXPECT_TRUE(refusals[1].subject.endsWith("/office/r5.ini"));
    EXPECT_TRUE(refusals[1].reason.contains("not CP932"));
    EXPECT_TRUE(refusals[2].subject.endsWith("/r0.ini"));
    EXPECT_TRUE(refusals[2].reason.contains("directly in the inventory folder"));
    EXPECT_EQ(s.refused, 3);
}

TEST_F(Walker, ExportFileNameAndBytes) {
    EXPECT_EQ(InventoryWalker::exportFileName("inventory"), "inventory.csv");
    EXPECT_EQ(InventoryWalker::exportFileName("list.csv.txt"), "list.csv.txt");
    EXPECT_EQ(InventoryWalker::exportFileName("a.csv"), "a.csv");
    EXPECT_EQ(InventoryWalker::exportFileName(".csv"), ".csv.csv"); // ".+" needs a character before
    EXPECT_EQ(InventoryWalker::exportFileName("a.CSV"), "a.CSV.csv");

    const QString file = tmp.filePath("out.csv");
    InventoryWalker::writeCsv(file, {"東京,r1", "a,b"});
    EXPECT_EQ(readAll(file), Cp932::encode("東京,r1\r\na,b\r\n"));
    InventoryWalker::writeCsv(file, {});
    EXPECT_EQ(readAll(file), QByteArray());
    EXPECT_THROW(InventoryWalker::writeCsv(tmp.filePath("no/such/dir/x.csv"), {"a"}), RudoError);
}

TEST_F(Walker, ImportLineShapes) {
    const QByteArray csv = Cp932::encode("office,r9\r\n"
                                         "office,r8,k7\r\n"
                                         "office,r7,k7,10.0.0.7,admin,pa ss\r\n"
                                         "\r\n"
                                         "office\\支店,r6,k9,1,2,3,4,5,6,extra,more\n"
                                         "office,r5,,,,\"\"\r");
    std::vector<std::pair<qint64, QString>> imported;
    InventoryCallbacks cb;
    cb.lineImported = [&](qint64 line, const QString& path) { imported.push_back({line, path}); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.importBytes(root, csv);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_EQ(s.lines, 6);
    EXPECT_EQ(s.records, 4);
    EXPECT_EQ(s.folders, 2);

    // Two fields: the folder only.
    EXPECT_TRUE(QFileInfo(root + "/office").isDir());
    EXPECT_FALSE(QFileInfo::exists(root + "/office/r9.ini"));
    EXPECT_EQ(imported.front(), (std::pair<qint64, QString>{1, QString()}));
    // Three: the record with MODEL only.
    EXPECT_EQ(readAll(root + "/office/r8.ini"), "[connect]\r\nMODEL=k7\r\n\r\n");
    // An unquoted blank ends a field: "ss" moves on to VERSION.
    EXPECT_EQ(ReadRecordValue(root + "/office/r7.ini", "connect", "PASS", "?"), "pa");
    EXPECT_EQ(ReadRecordValue(root + "/office/r7.ini", "Information", "VERSION", "?"), "ss");
    // Nine columns and nothing after them, in the order the file keeps its sections.
    EXPECT_EQ(readAll(root + "/office/支店/r6.ini"),
              Cp932::encode("[connect]\r\nMODEL=k9\r\nIP=1\r\nID=2\r\nPASS=3\r\nLOGINPASS=6\r\n\r\n"
                            "[Information]\r\nVERSION=4\r\nSNMP=5\r\n\r\n"));
    // Empty fields write empty values.
    EXPECT_EQ(readAll(root + "/office/r5.ini"), "[connect]\r\nMODEL=\r\nIP=\r\nID=\r\nPASS=\r\n\r\n");
}

TEST_F(Walker, ExportThenImportGivesTheSameRecords) {
    record("東京/新宿 店/ルーター1.ini", {{"connect", "MODEL", "k70v2"},
                                          {"connect", "IP", "192.168.0.1"},
                                          {"connect", "PASS", "Ab,cd ef\"g=="},
                                          {"Information", "SNMP", "com munity"},
                                          {"connect", "LOGINPASS", "in side"}});
    record("東京/r2.ini",
           {{"connect", "ID", "\"quoted\""}, {"Information", "VERSION", "V02.01(00) 2020/01/01"}});
    record("大阪,支社/r3.ini", {{"connect", "IP", ""}});
    ASSERT_TRUE(QDir().mkpath(root + "/空のフォルダ"));

    InventoryWalker walker;
    const InventorySummary exported = walker.collectRows(root);
    ASSERT_EQ(exported.rows.size(), 3);
    const QString file = tmp.filePath("inventory.csv");
    InventoryWalker::writeCsv(file, exported.rows);

    const QString other = tmp.filePath("elsewhere/DB");
    const InventorySummary imported = walker.importFile(other, file);
    EXPECT_TRUE(imported.error.isEmpty()) << imported.error.toStdString();
    EXPECT_EQ(imported.records, 3);
    EXPECT_EQ(walker.collectRows(other).rows, exported.rows);
    EXPECT_EQ(ReadRecordValue(other + "/東京/新宿 店/ルーター1.ini", "connect", "PASS", ""), "Ab,cd ef\"g==");
    EXPECT_EQ(ReadRecordValue(other + "/東京/r2.ini", "connect", "ID", ""), "\"quoted\"");
}

TEST_F(Walker, HostileLinesAreRefusedAndTheImportGoesOn) {
    ASSERT_TRUE(QDir().mkpath(root + "/office"));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));
    writeBytes(outside + "/victim.ini", "[connect]\r\nIP=keep\r\n");
    ASSERT_TRUE(QFile::link(outside + "/victim.ini", root + "/office/evil.ini"));

    const QStringList hostile = {
        "..,r,k7",
        "..\\..\\outside,r,k7",
        "office\\..\\..\\..\\outside,r,k7",
        "\\outside,r,k7",
        "/tmp,r,k7",
        "C:\\Windows,r,k7",
        "office\\\\x,r,k7",
        "office\\.\\x,r,k7",
        "office,..\\..\\..\\outside\\victim,k7",
        "office,../x,k7",
        "office,..,k7",
        "office,,k7",
        "away,r,k7",
        "away\\sub,r,k7",
        "office,evil,k7",
        ".hidden,r,k7",
        "office,r,k7,\"10.0.0.1 \"",
    };
    QByteArray csv;
    for (const QString& line : hostile)
        csv += Cp932::encode(line) + "\r\n";
    csv += QByteArray("office\0x,r,k7\r\n", 15);
    csv += "office,\x82\xa0\xff,k7\r\n"; // not CP932
    csv += "office,good,k7\r\n";

    const auto before = outsideState();
    std::vector<InventoryRefusal> refusals;
    InventoryCallbacks cb;
    cb.refused = [&](const InventoryRefusal& r) { refusals.push_back(r); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.importBytes(root, csv);

    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    ASSERT_EQ(refusals.size(), size_t(hostile.size() + 2));
    for (qsizetype i = 0; i < hostile.size(); ++i) {
        EXPECT_EQ(refusals[size_t(i)].line, i + 1);
        EXPECT_EQ(refusals[size_t(i)].subject, hostile[i]);
        EXPECT_FALSE(refusals[size_t(i)].reason.isEmpty());
    }
    EXPECT_TRUE(refusals.back().reason.contains("CP932")) << refusals.back().reason.toStdString();
    EXPECT_EQ(s.refused, hostile.size() + 2);
    EXPECT_EQ(s.records, 1);
    EXPECT_EQ(ReadRecordValue(root + "/office/good.ini", "connect", "MODEL", ""), "k7");
    EXPECT_EQ(outsideState(), before);
    EXPECT_EQ(readAll(outside + "/victim.ini"), "[connect]\r\nIP=keep\r\n");
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"away", "office"}));
}

TEST_F(Walker, AWriteFailureEndsTheImportAtThatLine) {
    ASSERT_TRUE(QDir().mkpath(root + "/office/r2.ini")); // a folder where the record should go
    const QByteArray csv = "office,r1,k7\r\noffice,r2,k7\r\noffice,r3,k7\r\n";
    InventoryWalker walker;
    const InventorySummary s = walker.importBytes(root, csv);
    EXPECT_TRUE(s.error.startsWith("Line 2: ")) << s.error.toStdString();
    EXPECT_EQ(s.stoppedAt, 2);
    EXPECT_EQ(s.records, 1);
    EXPECT_EQ(s.written, 1);
    // Line 3 came in the same batch, and was not written because line 2 failed first.
    ASSERT_EQ(s.failures.size(), 2);
    EXPECT_EQ(s.failures[0].line, 2);
    EXPECT_EQ(s.failures[0].subject, QDir::toNativeSeparators(root + "/office/r2.ini"));
    EXPECT_EQ(s.failures[1].line, 3);
    EXPECT_TRUE(QFileInfo::exists(root + "/office/r1.ini"));
    EXPECT_FALSE(QFileInfo::exists(root + "/office/r3.ini"));

    const InventorySummary unreadable = walker.importFile(root, tmp.filePath("missing.csv"));
    EXPECT_TRUE(unreadable.error.contains("missing.csv"));
    EXPECT_EQ(unreadable.lines, 0);
}

TEST_F(Walker, WritesGoThroughTheHookAndAbortStopsBetweenLines) {
    // One folder per line; line 11 is refused, and its refusal asks for the abort.
    QByteArray csv;
    for (int i = 0; i < 50; ++i)
        csv += (i == 10 ? QByteArray("..") : "office" + QByteArray::number(i)) + ",r" +
               QByteArray::number(i) + ",k7,1\r\n";
    int writes = 0;
    int foldersOutsideTheHook = 0;
    InventoryCallbacks cb;
    InventoryWalker* self = nullptr;
    cb.runWrite = [&](const std::function<void()>& work) {
        ++writes;
        work();
    };
    cb.refused = [&](const InventoryRefusal& r) {
        EXPECT_EQ(r.line, 11);
        // Nothing of the lines read so far is written yet: their folders come with their records.
        foldersOutsideTheHook += int(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        self->requestAbort();
    };
    qint64 imported = 0;
    cb.lineImported = [&](qint64, const QString&) { ++imported; };
    InventoryWalker walker(cb);
    self = &walker;
    const InventorySummary s = walker.importBytes(root, csv);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(s.lines, 11);
    // The lines read before the abort are written and reported all the same.
    EXPECT_EQ(s.records, 10);
    EXPECT_EQ(s.written, 10);
    EXPECT_EQ(s.folders, 10);
    EXPECT_EQ(imported, 10);
    EXPECT_EQ(foldersOutsideTheHook, 0);
    // The root, then the lines' folders and records in batches: at least one, at most one a line.
    EXPECT_GE(writes, 1 + 1);
    EXPECT_LE(writes, 1 + 10);
    int files = 0;
    for (const QString& folder : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        files += int(QDir(root + u'/' + folder).entryList({"*.ini"}, QDir::Files).size());
    EXPECT_EQ(files, 10);
    EXPECT_FALSE(QFileInfo::exists(root + "/office11"));

    // A walk aborted from another thread ends early too.
    InventoryWalker statistics;
    statistics.requestAbort();
    EXPECT_TRUE(statistics.statistics(root).aborted);
    EXPECT_EQ(statistics.collectRows(root).rows.size(), 0);
}

// Statistics count exactly the records the export takes: not a FIFO, a link to nothing or a link
// leading out of the inventory named like a record (the export leaves those out and says so, and never
// copies the values of a file elsewhere), while a folder named like a record is walked as a folder.
TEST_F(Walker, StatisticsAndExportTakeTheSameRecords) {
    record("office/r1.ini", {{"connect", "IP", "1"}});
    record("office/dir.ini/r2.ini", {{"connect", "IP", "2"}});
    record("other/r3.ini", {{"connect", "IP", "3"}});
    ASSERT_TRUE(QFile::link(root + "/other/r3.ini", root + "/office/alias.ini")); // stays inside
    writeBytes(outside + "/x.ini", "[connect]\r\nPASS=SECRET==\r\n");
    ASSERT_TRUE(QFile::link(outside + "/x.ini", root + "/office/evil.ini"));
    ASSERT_TRUE(QFile::link(outside + "/gone.ini", root + "/office/gone.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/office/fifo.ini").constData(), 0600), 0);

    InventoryWalker counter;
    const InventorySummary stats = counter.statistics(root);
    std::vector<InventoryRefusal> refusals;
    InventoryCallbacks cb;
    cb.refused = [&](const InventoryRefusal& r) { refusals.push_back(r); };
    InventoryWalker exporter(cb);
    const InventorySummary exported = exporter.collectRows(root);

    EXPECT_EQ(exported.rows, (QStringList{"office,alias,,3,,,,public,", "office\\dir.ini,r2,,2,,,,public,",
                                          "office,r1,,1,,,,public,", "other,r3,,3,,,,public,"}));
    EXPECT_EQ(stats.records, exported.rows.size());
    EXPECT_EQ(stats.bytes, 4 * QFileInfo(root + "/office/r1.ini").size());
    EXPECT_EQ(stats.folders, exported.folders);
    const std::pair<QString, QString> leftOut[] = {{"evil.ini", "outside the inventory"},
                                                   {"fifo.ini", "not a regular file"},
                                                   {"gone.ini", "link to nothing"}};
    ASSERT_EQ(refusals.size(), std::size(leftOut));
    for (size_t i = 0; i < refusals.size(); ++i) {
        EXPECT_EQ(QFileInfo(refusals[i].subject).fileName(), leftOut[i].first);
        EXPECT_TRUE(refusals[i].reason.contains(leftOut[i].second)) << refusals[i].reason.toStdString();
    }
}

// Lines the file system could not take as names are refused by number before anything of them is
// written, and so is a line longer than the bound (of which no more than the bound is held); the
// import goes on with the next line.
TEST_F(Walker, ImportRefusesLinesTooLongForTheFileSystemOrTheReader) {
    const QString deep = QStringList(20, QString(250, u'd')).join(u'\\'); // 5,000 bytes of path
    const QByteArray atBound =
        "office,edge,k7," + QByteArray(kMaxCsvLineBytes - int(qstrlen("office,edge,k7,")), 'v');
    const struct {
        QByteArray line;
        const char* reason; // empty: imported
    } cases[] = {
        {"office," + QByteArray(300, 'a') + ",k7", "too long"},
        {"office\\" + QByteArray(300, 'b') + ",r,k7", "too long"},
        // 200 bytes in CP932, but 300 as the file name on disk
        {"office," + Cp932::encode(QString(100, QChar(0x3042))) + ",k7", "too long"},
        {Cp932::encode(deep) + ",r,k7", "path would be"},
        {"office,big,k7," + QByteArray(1024 * 1024, 'x'), "longer than"},
        {atBound, ""},
        {atBound + "v", "longer than"},
        {"office,good,k7", ""},
    };
    QByteArray csv;
    for (const auto& c : cases)
        csv += c.line + "\r\n";
    std::vector<InventoryRefusal> refusals;
    InventoryCallbacks cb;
    cb.refused = [&](const InventoryRefusal& r) { refusals.push_back(r); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.importBytes(root, csv);

    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_EQ(s.lines, qint64(std::size(cases)));
    std::vector<qint64> expected;
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i)
        if (*cases[i].reason)
            expected.push_back(i + 1);
    std::vector<qint64> lines;
    for (const InventoryRefusal& r : refusals) {
        lines.push_back(r.line);
        EXPECT_TRUE(r.reason.contains(cases[r.line - 1].reason)) << r.line << ": " << r.reason.toStdString();
        if (r.reason.contains("longer than")) { // what was kept of it, for the operator to find it
            EXPECT_LE(r.subject.size(), 100);
        }
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(s.records, 2);
    EXPECT_EQ(ReadRecordValue(root + "/office/good.ini", "connect", "MODEL", ""), "k7");
    EXPECT_EQ(ReadRecordValue(root + "/office/edge.ini", "connect", "IP", "").size(),
              kMaxCsvLineBytes - int(qstrlen("office,edge,k7,")));
    EXPECT_EQ(QDir(root + "/office").entryList(QDir::Files), (QStringList{"edge.ini", "good.ini"}));
}

// Gives `size` bytes of 'x' and then its tail, made up as they are read and never held whole.
class EndlessLine : public QIODevice {
  public:
    EndlessLine(qint64 size, QByteArray tail) : m_size(size), m_tail(std::move(tail)) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }

  protected:
    qint64 readData(char* data, qint64 max) override {
        qint64 n = 0;
        for (; n < max && m_pos < m_size + m_tail.size(); ++n, ++m_pos)
            data[n] = m_pos < m_size ? 'x' : m_tail[m_pos - m_size];
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    qint64 m_size;
    QByteArray m_tail;
    qint64 m_pos = 0;
};

qint64 peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(Walker, AHugeLineCostsNoMemory) {
    const qint64 before = peakKiB();
    EndlessLine csv(128LL * 1024 * 1024, "\r\noffice,good,k7\r\n");
    std::vector<qint64> refused;
    InventoryCallbacks cb;
    cb.refused = [&](const InventoryRefusal& r) { refused.push_back(r.line); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.importDevice(root, csv);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_EQ(refused, std::vector<qint64>{1});
    EXPECT_EQ(s.records, 1);
    EXPECT_LT(peakKiB() - before, 48 * 1024); // well under the line, were it held
}

} // namespace

namespace {

// An import run by import_runner on a tmpfs of its own, filled up before the import starts but for
// `freeBytes`; the CSV file lies outside it.
struct FullDiskImport {
    TinyTmpfsRun run;
    QJsonObject result;
};

FullDiskImport importOnFullDisk(const QTemporaryDir& tmp, const QByteArray& csv, int freeBytes) {
    FullDiskImport r;
    const QString mount = tmp.filePath("mnt");
    const QString csvPath = tmp.filePath("in.csv");
    QDir().mkpath(mount);
    QFile f(csvPath);
    if (!f.open(QIODevice::WriteOnly) || f.write(csv) != csv.size())
        return r;
    f.close();
    // The filler takes every page there is (its write ends in ENOSPC), then gives back `freeBytes`.
    const QString script = QStringLiteral("mkdir -p \"$1/DB\" || exit 90\n"
                                          "head -c 64M /dev/zero > \"$1/fill\" 2>/dev/null\n"
                                          "truncate -s -%1 \"$1/fill\" || exit 91\n"
                                          "exec \"$2\" \"$1/DB\" \"$3\"\n")
                               .arg(freeBytes);
    r.run = runOnTinyTmpfs(mount, QStringLiteral("512k"), script, {QStringLiteral(IMPORT_RUNNER), csvPath});
    r.result = QJsonDocument::fromJson(r.run.out.toUtf8()).object();
    return r;
}

QList<qint64> lineNumbers(const QJsonArray& a, bool firstOfEach = false) {
    QList<qint64> out;
    for (const QJsonValue& v : a)
        out << (firstOfEach ? v.toArray().at(0) : v).toInteger();
    return out;
}

QList<qint64> range(qint64 first, qint64 last) {
    QList<qint64> out;
    for (qint64 i = first; i <= last; ++i)
        out << i;
    return out;
}

} // namespace

// A disk full from the start: no line is written, every line that was tried is named with its reason,
// and none of the 200 folders the lines name is left behind.
TEST_F(Walker, ImportOnAFullDiskLeavesNoFolderAndSaysSo) {
    QByteArray csv;
    for (int i = 1; i <= 200; ++i)
        csv += "site" + QByteArray::number(i) + "\\shop,r" + QByteArray::number(i) + ",k7,10.0.0.1\r\n";
    const FullDiskImport full = importOnFullDisk(tmp, csv, 0);
    if (!full.run.available)
        GTEST_SKIP() << full.run.why.toStdString();
    ASSERT_EQ(full.run.exitCode, 0) << full.run.err.toStdString();
    const QJsonObject& r = full.result;
    EXPECT_EQ(r["lines"].toInteger(), 200);
    EXPECT_EQ(r["written"].toInteger(), 0);
    EXPECT_EQ(r["records"].toInteger(), 0);
    EXPECT_EQ(r["folders"].toInteger(), 0);
    EXPECT_EQ(r["stoppedAt"].toInteger(), 1);
    EXPECT_TRUE(r["error"].toString().startsWith("Line 1: ")) << r["error"].toString().toStdString();
    EXPECT_TRUE(r["error"].toString().contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << r["error"].toString().toStdString();
    EXPECT_EQ(lineNumbers(r["failures"].toArray(), true), range(1, 200));
    EXPECT_TRUE(r["imported"].toArray().isEmpty());
    EXPECT_EQ(r["tree"].toArray(), QJsonArray()) << full.run.out.toStdString();
}

// A disk that fills up during the import: the lines written are whole and named, the rest failed by
// number, and of the folders only the one holding written records stays.
TEST_F(Walker, ImportThatFillsTheDiskKeepsOnlyTheFoldersOfWrittenLines) {
    QByteArray csv;
    for (int i = 1; i <= 20; ++i)
        csv += QByteArray(i <= 10 ? "office\\x" : "office\\y") + ",r" + QByteArray::number(i) +
               ",k7,10.0.0." + QByteArray::number(i) + "\r\n";
    // A few pages: the first folder's lock file and a handful of its records.
    const FullDiskImport full = importOnFullDisk(tmp, csv, 8 * 4096);
    if (!full.run.available)
        GTEST_SKIP() << full.run.why.toStdString();
    ASSERT_EQ(full.run.exitCode, 0) << full.run.err.toStdString();
    const QJsonObject& r = full.result;
    const qint64 written = r["written"].toInteger();
    ASSERT_GE(written, 1) << full.run.out.toStdString();
    ASSERT_LT(written, 10) << full.run.out.toStdString();
    EXPECT_EQ(r["records"].toInteger(), written);
    EXPECT_EQ(lineNumbers(r["imported"].toArray()), range(1, written));
    EXPECT_EQ(lineNumbers(r["failures"].toArray(), true), range(written + 1, 20));
    EXPECT_EQ(r["stoppedAt"].toInteger(), written + 1);
    EXPECT_EQ(r["folders"].toInteger(), 2); // office and office\x
    QStringList expected{"office/", "office/x/", "office/x/.rudodovu.lock"};
    for (qint64 i = 1; i <= written; ++i)
        expected << QStringLiteral("office/x/r%1.ini").arg(i);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r["tree"].toArray(), QJsonArray::fromStringList(expected)) << full.run.out.toStdString();
}

// A disk that runs out of inodes while the lines' folders are made: every line read is either written
// or named as not written, those after the folder that could not be made as well, and no folder is
// left without a record.
TEST_F(Walker, ImportOutOfInodesNamesEveryLineNotWritten) {
    QByteArray csv;
    for (int i = 1; i <= 40; ++i)
        csv += "site" + QByteArray::number(i) + ",r" + QByteArray::number(i) + ",k7,10.0.0.1\r\n";
    const QString mount = tmp.filePath("mnt");
    const QString csvPath = tmp.filePath("in.csv");
    ASSERT_TRUE(QDir().mkpath(mount));
    QFile f(csvPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(csv) == csv.size());
    f.close();
    // Room for a few folders (each takes an inode, and its lock file and record one each), not 40.
    const TinyTmpfsRun run =
        runOnTinyTmpfs(mount, QStringLiteral("4m,nr_inodes=24"),
                       QStringLiteral("mkdir -p \"$1/DB\" || exit 90\nexec \"$2\" \"$1/DB\" \"$3\"\n"),
                       {QStringLiteral(IMPORT_RUNNER), csvPath});
    if (!run.available)
        GTEST_SKIP() << run.why.toStdString();
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject r = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(r["lines"].toInteger(), 40);
    const QList<qint64> imported = lineNumbers(r["imported"].toArray());
    const QList<qint64> failed = lineNumbers(r["failures"].toArray(), true);
    ASSERT_FALSE(failed.isEmpty()) << run.out.toStdString();
    QList<qint64> all = imported + failed;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, range(1, 40)) << run.out.toStdString();
    EXPECT_EQ(r["written"].toInteger(), imported.size());
    EXPECT_EQ(r["stoppedAt"].toInteger(), failed.first());
    QStringList expected;
    for (const qint64 line : imported)
        expected << QStringLiteral("site%1/").arg(line) << QStringLiteral("site%1/.rudodovu.lock").arg(line)
                 << QStringLiteral("site%1/r%1.ini").arg(line);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r["tree"].toArray(), QJsonArray::fromStringList(expected)) << run.out.toStdString();
}
