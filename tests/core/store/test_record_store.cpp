#include "Error.h"
#include "store/RecordStore.h"
#include "text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Expects a RudoError whose message names the path and holds `reason`.
template <typename F> void expectFailure(F&& call, const QString& path, const QString& reason) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(reason)) << e.message().toStdString();
    }
}

class RecordStore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name = QStringLiteral("r1.ini")) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(RecordStore, MissingRecordGivesTheReadersDefaultsAndCreatesNothing) {
    const QString p = path();
    EXPECT_EQ(ReadRecordValue(p, "Information", "SNMP", "public"), "public");
    EXPECT_EQ(ReadRecordValue(p, "connect", "ID", "root"), "root");
    EXPECT_EQ(FindRecordValue(p, "connect", "ID"), std::nullopt);
    EXPECT_EQ(ReadRecordValue(dir.filePath("no/such/folder/r1.ini"), "connect", "IP", ""), "");
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(RecordStore, PresentButEmptyCommunityIsNotTheDefault) {
    writeBytes(path(), "[Information]\r\nSNMP=\r\n\r\n");
    EXPECT_EQ(ReadRecordValue(path(), "Information", "SNMP", "public"), "");
}

TEST_F(RecordStore, WritesCp932WithCrLfAndReadsBack) {
    WriteRecordValue(path(), "connect", "ID", QStringLiteral("管理者"));
    WriteRecordValue(path(), "Telnet", "LOGIN", QStringLiteral("ﾊﾟｽﾜｰﾄﾞ"));
    EXPECT_EQ(readBytes(path()), Cp932::encode(QStringLiteral("[connect]\r\nID=管理者\r\n\r\n"
                                                              "[Telnet]\r\nLOGIN=ﾊﾟｽﾜｰﾄﾞ\r\n\r\n")));
    EXPECT_EQ(ReadRecordValue(path(), "CONNECT", "id", ""), QStringLiteral("管理者"));
    // A file name in Japanese, as the window's fixed names are.
    const QString named = path(QStringLiteral("新しい接続先.ini"));
    WriteRecordValue(named, "connect", "IP", " 10.0.0.1 ");
    EXPECT_EQ(ReadRecordValue(named, "connect", "IP", ""), "10.0.0.1");
}

// Saving a connection over an existing record changes its four connect values and keeps the rest.
TEST_F(RecordStore, SavingOverARecordKeepsItsOtherValues) {
    writeBytes(path(), Cp932::encode(QStringLiteral(
                           "[connect]\r\nMODEL=k7\r\nIP=10.0.0.1\r\nID=admin\r\nPASS=old\r\n"
                           "LOGINPASS=lp\r\n\r\n[Information]\r\nVERSION=V01\r\nSNMP=secret\r\n"
                           "\r\n[Telnet]\r\nLOGIN=tl\r\n\r\n")));
    WriteRecordValue(path(), "connect", "IP", "10.0.0.2");
    WriteRecordValue(path(), "connect", "ID", "root");
    WriteRecordValue(path(), "connect", "PASS", "XQ==");
    WriteRecordValue(path(), "connect", "MODEL", "k70v2");
    EXPECT_EQ(readBytes(path()),
              "[connect]\r\nMODEL=k70v2\r\nIP=10.0.0.2\r\nID=root\r\nPASS=XQ==\r\nLOGINPASS=lp\r\n\r\n"
              "[Information]\r\nVERSION=V01\r\nSNMP=secret\r\n\r\n[Telnet]\r\nLOGIN=tl\r\n\r\n");
}

TEST_F(RecordStore, RefusedWritesLeaveTheFileAsItWas) {
    const QByteArray before = "[connect]\r\nIP=10.0.0.1\r\n\r\n";
    writeBytes(path(), before);
    // U+301C WAVE DASH has no CP932 form (CP932 uses U+FF5E).
    expectFailure([&] { WriteRecordValue(path(), "connect", "ID", QStringLiteral("a〜b")); }, path(),
                  "U+301C");
    expectFailure([&] { WriteRecordValue(path(), "connect", "IP", "1\r\n[x]"); }, path(), "line breaks");
    EXPECT_EQ(readBytes(path()), before);
    // Nor is a record created for a refused value.
    expectFailure([&] { WriteRecordValue(path("r2.ini"), "connect", "ID", QStringLiteral("〜")); },
                  path("r2.ini"), "CP932");
    EXPECT_FALSE(QFile::exists(path("r2.ini")));
}

// Bytes that are not CP932 do not stop a read (they come out as the decoder's substitutes), but the
// record is not rewritten, since writing it back would replace those bytes for good.
TEST_F(RecordStore, RecordThatIsNotCp932IsReadButNotRewritten) {
    const QByteArray before = "[connect]\r\nIP=10.0.0.1\r\nID=\x85\x20\xff\r\n\r\n";
    writeBytes(path(), before);
    EXPECT_EQ(ReadRecordValue(path(), "connect", "IP", ""), "10.0.0.1");
    EXPECT_NO_THROW(ReadRecordValue(path(), "connect", "ID", ""));
    expectFailure([&] { WriteRecordValue(path(), "connect", "MODEL", "k7"); }, path(), "not CP932");
    EXPECT_EQ(readBytes(path()), before);
}

TEST_F(RecordStore, NoFolderIsEverMade) {
    const QString p = dir.filePath("Tokyo/Shop12/r1.ini");
    expectFailure([&] { WriteRecordValue(p, "connect", "IP", "1"); }, p, "does not exist");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("Tokyo")));
}

TEST_F(RecordStore, PathsThatAreNotRecordFilesAreErrors) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
    const QString folder = path("folder.ini");
    expectFailure([&] { ReadRecordValue(folder, "connect", "IP", ""); }, folder, "folder");
    expectFailure([&] { WriteRecordValue(folder, "connect", "IP", "1"); }, folder, "folder");
    EXPECT_TRUE(QFileInfo(folder).isDir());

    // A FIFO would block a reader for ever.
    const QString fifo = path("fifo.ini");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    expectFailure([&] { ReadRecordValue(fifo, "connect", "IP", ""); }, fifo, "not a regular file");
    expectFailure([&] { WriteRecordValue(fifo, "connect", "IP", "1"); }, fifo, "not a regular file");

    const QString huge = path("huge.ini");
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(17 * 1024 * 1024)); // sparse: costs no disk
    }
    expectFailure([&] { ReadRecordValue(huge, "connect", "IP", ""); }, huge, "too large");
    expectFailure([&] { WriteRecordValue(huge, "connect", "IP", "1"); }, huge, "too large");
    EXPECT_EQ(QFileInfo(huge).size(), 17 * 1024 * 1024);
}

TEST_F(RecordStore, RewriteKeepsPermissionsAndWritesThroughLinks) {
    WriteRecordValue(path("real.ini"), "connect", "IP", "1");
    ASSERT_TRUE(
        QFile::setPermissions(path("real.ini"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    ASSERT_TRUE(QFile::link(path("real.ini"), path("r1.ini")));
    WriteRecordValue(path("r1.ini"), "connect", "IP", "2");
    EXPECT_TRUE(QFileInfo(path("r1.ini")).isSymLink());
    EXPECT_EQ(ReadRecordValue(path("real.ini"), "connect", "IP", ""), "2");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path("real.ini")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"r1.ini", "real.ini"}));
}

// A reader running beside a writer sees one complete record or the other, never a part.
TEST_F(RecordStore, ReadersNeverSeeHalfARecord) {
    const QString a(100000, u'a');
    const QString b(50000, u'b');
    WriteRecordValue(path(), "connect", "IP", a);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const QString v = ReadRecordValue(path(), "connect", "IP", QStringLiteral("missing"));
            if (v != a && v != b)
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i)
        WriteRecordValue(path(), "connect", "IP", i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

class Recycle : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && work.isValid() && cwd.isValid());
        // A data folder that does not exist yet: the case where Qt 6.4 would fill the current directory.
        dataHome = home.filePath("share");
        oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        oldCwd = QDir::currentPath();
        QDir::setCurrent(cwd.path());
    }
    void TearDown() override {
        QDir::setCurrent(oldCwd);
        if (oldData.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldData);
    }
    QStringList trashed() const {
        return QDir(dataHome + "/Trash/files").entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    QTemporaryDir home, work, cwd;
    QString dataHome, oldCwd;
    QByteArray oldData;
};

TEST_F(Recycle, MovesFilesAndFoldersToTheTrash) {
    const QString record = work.filePath("r1.ini");
    const QString folder = work.filePath("DB");
    WriteRecordValue(record, "connect", "IP", "1");
    ASSERT_TRUE(QDir(work.path()).mkpath("DB/Tokyo"));
    WriteRecordValue(folder + "/Tokyo/r2.ini", "connect", "IP", "2");

    RecycleFiles({record, folder});
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(trashed(), (QStringList{"DB", "r1.ini"}));
    EXPECT_EQ(ReadRecordValue(dataHome + "/Trash/files/DB/Tokyo/r2.ini", "connect", "IP", ""), "2");
    EXPECT_TRUE(QDir(cwd.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    RecycleFiles({}); // nothing to do, no error
}

TEST_F(Recycle, FailureNamesThePathAndTheOthersStillGo) {
    const QString record = work.filePath("r1.ini");
    const QString missing = work.filePath("gone.ini");
    WriteRecordValue(record, "connect", "IP", "1");
    expectFailure([&] { RecycleFiles({missing, record}); }, missing, "does not exist");
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(trashed(), QStringList{"r1.ini"});
}

} // namespace
