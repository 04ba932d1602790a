#include "core/Error.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    WriteRecordValue(named, "connect", "IP", "10.0.0.1");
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

// Values that CP932 cannot hold, that would read back as something else, or that would make the record
// too large to read are refused; the record stays as it was and a missing one is not created.
TEST_F(RecordStore, RefusedWritesLeaveTheFileAsItWas) {
    struct Refused {
        const char* what;
        QString value;
        const char* reason;
    };
    const Refused cases[] = {
        // U+301C WAVE DASH has no CP932 form (CP932 uses U+FF5E).
        {"not in CP932", QStringLiteral("a〜b"), "U+301C"},
        // A private-use character that CP932 writes as the code of U+2116 NUMERO SIGN.
        {"reads back as another character", QStringLiteral("No") + QChar(0xF86F), "U+F86F"},
        {"line break", QStringLiteral("1\r\n[x]"), "line breaks"},
        {"leading blank", QStringLiteral(" 10.0.0.2"), "blank"},
        {"trailing blank", QStringLiteral("10.0.0.2 "), "blank"},
        {"tab", QStringLiteral("10.0.0.2\t"), "U+0009"},
        {"NUL", QStringLiteral("10.0") + QChar(0) + QStringLiteral(".0.2"), "U+0000"},
        {"escape sequence", QStringLiteral("\x1b[2J"), "U+001B"},
        {"larger than a record may be", QString(kMaxRecordBytes, u'a'), "more than the 16777216 bytes"},
    };
    const QByteArray before = "[connect]\r\nIP=10.0.0.1\r\n\r\n";
    writeBytes(path(), before);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure([&] { WriteRecordValue(path(), "connect", "IP", c.value); }, path(), c.reason);
        EXPECT_EQ(readBytes(path()), before);
        expectFailure([&] { WriteRecordValue(path("r2.ini"), "connect", "IP", c.value); }, path("r2.ini"),
                      c.reason);
        EXPECT_FALSE(QFile::exists(path("r2.ini")));
    }
}

// A record may grow to the size the store still reads, and no further; a full record can still shrink.
TEST_F(RecordStore, RecordCannotGrowPastWhatTheStoreReads) {
    const QByteArray head = "[connect]\r\nIP=";
    const QByteArray tail = "\r\n\r\n";
    const QByteArray entry = "ID=root\r\n";
    const QByteArray before =
        head + QByteArray(kMaxRecordBytes - head.size() - tail.size() - entry.size(), 'a') + tail;
    writeBytes(path(), before);

    expectFailure([&] { WriteRecordValue(path(), "connect", "ID", "root1"); }, path(),
                  "would grow to 16777217");
    EXPECT_EQ(readBytes(path()), before);

    WriteRecordValue(path(), "connect", "ID", "root"); // exactly the limit
    EXPECT_EQ(QFileInfo(path()).size(), kMaxRecordBytes);
    EXPECT_EQ(ReadRecordValue(path(), "connect", "ID", ""), "root");
    expectFailure([&] { WriteRecordValue(path(), "connect", "MODEL", "k7"); }, path(), "more than");

    WriteRecordValue(path(), "connect", "IP", "10.0.0.1");
    EXPECT_EQ(readBytes(path()), "[connect]\r\nIP=10.0.0.1\r\nID=root\r\n\r\n");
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
              (QStringList{kRecordLockFileName, "r1.ini", "real.ini"}));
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

// Holds the folder's write lock as another program would, until destroyed.
class HeldLock {
  public:
    explicit HeldLock(const QString& folder) {
        const QByteArray lockPath = QFile::encodeName(QDir(folder).filePath(kRecordLockFileName));
        m_fd = ::open(lockPath.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { release(); }
    void release() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

// A writer waits for the folder's lock; one that does not get it in time fails, naming the record,
// and changes nothing. A link to a record is written under the lock of the folder it points into.
TEST_F(RecordStore, WriteWaitsForTheFolderLockAndGivesUpInTime) {
    const QByteArray before = "[connect]\r\nIP=10.0.0.1\r\n\r\n";
    writeBytes(path(), before);
    ASSERT_TRUE(QDir(dir.path()).mkdir("Tokyo"));
    const QString link = dir.filePath("Tokyo/r1.ini");
    ASSERT_TRUE(QFile::link(path(), link));

    HeldLock held(dir.path());
    for (const QString& record : {path(), link}) {
        SCOPED_TRACE(record.toStdString());
        QElapsedTimer timer;
        timer.start();
        expectFailure(
            [&] { WriteRecordValue(record, "connect", "IP", "10.0.0.2", std::chrono::milliseconds(300)); },
            record, kRecordLockFileName);
        EXPECT_GE(timer.elapsed(), 300);
        EXPECT_EQ(readBytes(path()), before);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{kRecordLockFileName, "r1.ini"}));

    // A writer that is waiting goes ahead as soon as the lock is free.
    std::atomic<bool> released{false};
    std::thread writer([&] {
        WriteRecordValue(link, "connect", "IP", "10.0.0.3");
        EXPECT_TRUE(released.load());
    });
    QThread::msleep(200);
    released = true;
    held.release();
    writer.join();
    EXPECT_EQ(ReadRecordValue(path(), "connect", "IP", ""), "10.0.0.3");
}

// A writer's time limit counts how long one holder keeps the lock, not how long the writer has been
// waiting: while the lock keeps changing hands (other writers counting their turns), it waits on, far
// past its limit, and writes once the lock is free.
TEST_F(RecordStore, WriterWaitsAsLongAsTheLockChangesHands) {
    WriteRecordValue(path(), "connect", "IP", "10.0.0.1");
    const QByteArray lockPath = QFile::encodeName(dir.filePath(kRecordLockFileName));
    HeldLock held(dir.path());
    const int counter = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(counter, 0);

    // Generous, so that a test thread held up on a busy machine still turns the lock well within it.
    constexpr auto limit = std::chrono::milliseconds(2500);
    std::atomic<bool> finished{false};
    bool written = false;
    QString failure;
    std::thread writer([&] {
        try {
            WriteRecordValue(path(), "connect", "IP", "10.0.0.2", limit);
            written = true;
        } catch (const RudoError& e) {
            failure = e.message();
        }
        finished = true;
    });
    // Three limits' worth of turns, one every 10 ms, with the lock never free in between.
    QElapsedTimer timer;
    timer.start();
    for (quint64 turn = 1000; timer.elapsed() < 3 * limit.count() && !finished; ++turn) {
        ASSERT_EQ(::pwrite(counter, &turn, sizeof turn, 0), ssize_t(sizeof turn));
        QThread::msleep(10);
    }
    ::close(counter);
    EXPECT_FALSE(finished.load()); // neither written while the lock was held nor given up
    held.release();
    writer.join();
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(written);
    EXPECT_EQ(ReadRecordValue(path(), "connect", "IP", ""), "10.0.0.2");
}

// The lock file is never followed through a link nor taken from something that is not a plain file.
TEST_F(RecordStore, LockFileMustBeARegularFileOfItsOwn) {
    const QString lock = dir.filePath(kRecordLockFileName);
    const QString victim = dir.filePath("victim");
    struct Case {
        const char* what;
        std::function<bool()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"link to a file",
         [&] {
             writeBytes(victim, "keep");
             return QFile::link(victim, lock);
         },
         "symbolic link"},
        {"dangling link", [&] { return QFile::link(dir.filePath("nowhere"), lock); }, "symbolic link"},
        {"FIFO", [&] { return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0; },
         "not a regular file"},
        {"folder", [&] { return QDir(dir.path()).mkdir(kRecordLockFileName); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        expectFailure([&] { WriteRecordValue(path(), "connect", "IP", "1"); }, path(), c.reason);
        EXPECT_FALSE(QFileInfo::exists(path()));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("nowhere")));
        if (QFileInfo::exists(victim)) {
            EXPECT_EQ(readBytes(victim), "keep");
        }
        ASSERT_TRUE(QFileInfo(lock).isDir() && !QFileInfo(lock).isSymLink() ? QDir(lock).removeRecursively()
                                                                            : QFile::remove(lock));
    }
}

TEST_F(RecordStore, LockFileIsAHiddenStoreFile) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    WriteRecordValue(path(), "connect", "IP", "1");
    const QString lock = dir.filePath(kRecordLockFileName);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(lock).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(st.st_size, 8); // the turn counter, after one write
    EXPECT_FALSE(RegexMatch(QStringLiteral(".+\\.ini"), kRecordLockFileName)); // never taken for a record

    const std::pair<const char*, bool> names[] = {
        {".rudodovu.lock", true},
        {"/home/op/DB/Tokyo/.rudodovu.lock", true},
        {".rudo-save-AbCd1234", true},
        {"r1.ini", false},
        {"rudodovu.lock", false},
        {".rudodovu.lock.ini", false},
        {"", false},
        {"/home/op/.rudodovu.lock/r1.ini", false},
    };
    for (const auto& [name, internal] : names)
        EXPECT_EQ(IsStoreInternalFile(QString::fromUtf8(name)), internal) << name;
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
