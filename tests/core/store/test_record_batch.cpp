/*
 * Runs RecordBatch against real record files, with a temporary folder of its own for each test.
 * The usual path is to queue changes with add() or update(), call commit(), match the results to
 * the queued writes by position, and then read the files back from disk, so that what the batch
 * reports and what it left behind are both checked. The small helpers go past the record store,
 * which lets a test plant content or inspect a folder without taking the lock. The later tests add
 * a competing lock holder, links that lead out of the inventory, and several threads and processes
 * writing at once.
 */
#include "core/Error.h"
#include "core/fileio/RecordLock.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordBatch.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened gives an empty document, so a missing record shows up as a failed
// value comparison in the caller instead of ending the test here.
IniDocument readDoc(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return IniDocument::parse(Cp932::decodeStrict(f.readAll()));
}

// Hidden is needed for names with a leading dot, and System for entries such as links to nothing,
// so that a stray leftover of either kind is seen. QDir sorts by name unless told otherwise, which
// is why callers can compare against a list in fixed order.
QStringList folderEntries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Writes the bytes as given, with no encoding or lock, so content that is not CP932 can be
// planted. It has to return void because a fatal gtest assertion returns from the function it
// stands in; a failed open therefore leaves this helper only, and the calling test runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// One batch over several records: the writes of one record apply in the order added, a write that
// cannot be made fails alone, and the others are done and acknowledged.
TEST(RecordBatch, WritesApplyInOrderAndFailAlone) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString db = tmp.filePath(QStringLiteral("DB"));
    ASSERT_TRUE(QDir().mkpath(db + QStringLiteral("/a")));
    const QString r1 = db + QStringLiteral("/a/r1.ini");
    const QString r2 = db + QStringLiteral("/a/r2.ini");
    const QString damaged = db + QStringLiteral("/a/bad.ini");
    // MODEL is set before the batch and is in none of its writes, so finding it afterwards shows
    // that the batch changes a record's values and does not replace the record.
    WriteRecordValue(r1, "connect", "MODEL", "k70");
    // 0x82 opens a two-byte character in CP932, and the carriage return after it is no valid
    // second byte, so strict decoding cannot accept the file.
    writeFile(damaged, QByteArray("[connect]\r\nIP=\x82\r\n"));

    struct Case {
        QString path;
        QList<RecordEntry> entries;
        bool ok;
    };
    const QList<Case> cases = {
        {r1, {{"connect", "IP", "10.0.0.1"}}, true},
        {r2, {{"connect", "IP", "10.0.0.2"}, {"connect", "ID", "root"}}, true}, // a new record
        {r1, {{"connect", "IP", "10.0.0.9"}}, true},                            // the later value wins
        {r1, {{"connect", "ID", "x\ty"}}, false},                               // a control character
        {db + QStringLiteral("/missing/r3.ini"), {{"connect", "IP", "1"}}, false},
        {damaged, {{"connect", "ID", "root"}}, false}, // not CP932: left as it was
        {r1, {{"connect", "ID", "admin"}}, true},
        {r2, {}, true}, // nothing to write
    };
    RecordBatch batch(db);
    for (const Case& c : cases)
        batch.add(c.path, c.entries);
    const QList<RecordBatch::Result> results = batch.commit();
    // There is one result for each add(), the one without entries included. The size is asserted
    // because the loop below indexes both lists with the same number.
    ASSERT_EQ(results.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].recordPath, cases[i].path);
        EXPECT_EQ(results[i].ok(), cases[i].ok) << results[i].error.toStdString();
        if (!results[i].ok()) {
            EXPECT_TRUE(results[i].error.startsWith(QStringLiteral("Cannot write")))
                << results[i].error.toStdString();
        }
    }
    // commit() leaves the batch empty, so the same object can be filled again; the concurrency
    // test relies on this in its loop.
    EXPECT_TRUE(batch.isEmpty());

    const IniDocument doc1 = readDoc(r1);
    EXPECT_EQ(doc1.value("connect", "MODEL"), QStringLiteral("k70"));
    EXPECT_EQ(doc1.value("connect", "IP"), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(doc1.value("connect", "ID"), QStringLiteral("admin"));
    EXPECT_EQ(readDoc(r2).value("connect", "ID"), QStringLiteral("root"));
    // Compared as raw bytes, since this content cannot go through the decoding in readDoc().
    QFile bad(damaged);
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), QByteArray("[connect]\r\nIP=\x82\r\n"));
    // The full listing also shows that no temporary file stays behind. The lock file is expected:
    // it remains in the folder after the commit.
    EXPECT_EQ(folderEntries(db + QStringLiteral("/a")),
              QStringList({QLatin1String(kRecordLockFileName), QStringLiteral("bad.ini"),
                           QStringLiteral("r1.ini"), QStringLiteral("r2.ini")}));
}

// With stopAtFailure (the CSV import), nothing after the first failing write is written, while what
// came before it is.
// update() changes a record that is there and never makes one: a record moved or deleted after it
// was read (here: before the commit) fails its write, and no stub appears at its old path.
TEST(RecordBatch, UpdateNeverRecreatesAGoneRecord) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString db = tmp.filePath(QStringLiteral("DB"));
    ASSERT_TRUE(QDir().mkpath(db + QStringLiteral("/a")));
    const QString kept = db + QStringLiteral("/a/kept.ini");
    const QString moved = db + QStringLiteral("/a/moved.ini");
    const QString deleted = db + QStringLiteral("/a/deleted.ini");
    for (const QString& path : {kept, moved, deleted})
        WriteRecordValue(path, "Information", "VERSION", "1.0");

    // The updates are queued while all three records exist, and two are taken away before the
    // commit, so it is the state at commit time that decides.
    RecordBatch batch(db);
    for (const QString& path : {kept, moved, deleted})
        batch.update(path, {{"Information", "VERSION", "2.0"}});
    ASSERT_TRUE(QFile::rename(moved, db + QStringLiteral("/a/elsewhere.ini")));
    ASSERT_TRUE(QFile::remove(deleted));
    const QList<RecordBatch::Result> results = batch.commit();
    ASSERT_EQ(results.size(), 3);
    EXPECT_TRUE(results[0].ok()) << results[0].error.toStdString();
    for (int i : {1, 2}) {
        EXPECT_FALSE(results[i].ok());
        EXPECT_TRUE(results[i].error.contains(QStringLiteral("no longer there")))
            << results[i].error.toStdString();
    }
    EXPECT_EQ(readDoc(kept).value("Information", "VERSION"), QStringLiteral("2.0"));
    EXPECT_FALSE(QFile::exists(moved));
    EXPECT_FALSE(QFile::exists(deleted));
    // The renamed record still has 1.0: the update is tied to the path it was queued with and does
    // not follow the file.
    EXPECT_EQ(readDoc(db + QStringLiteral("/a/elsewhere.ini")).value("Information", "VERSION"),
              QStringLiteral("1.0"));
}

// A record that had no file when the batch looked at it, and that another writer made before the
// batch got the folder's lock, is read and changed like any existing record: its values stay.
TEST(RecordBatch, RecordMadeWhileTheBatchWaitedForTheLockKeepsItsValues) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString folder = tmp.filePath(QStringLiteral("DB/a"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString lockPath = folder + u'/' + QLatin1String(kRecordLockFileName);
    const QString path = folder + QStringLiteral("/new.ini");
    // Held by the test itself, so that the batch in the other thread has to wait at this folder's
    // lock.
    RecordLock other;
    ASSERT_TRUE(other.acquire(lockPath, std::chrono::seconds(5)).isEmpty());
    // The batch opens the lock file only once it has looked at its records.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The order matters here. The watch needs a lock file that exists, and set after the acquire
    // it does not report that opening. Set before the thread starts, it cannot miss the batch's.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(lockPath).constData(), IN_OPEN), 0);

    // Filled by the writer thread and read only after join(), so it needs no mutex.
    QList<RecordBatch::Result> results;
    std::thread writer([&] {
        RecordBatch batch(tmp.filePath(QStringLiteral("DB")));
        batch.add(path, {{"connect", "MODEL", "k70"}});
        results = batch.commit();
    });
    // Waits up to 30 seconds for the batch to open the lock file. The record is then created while
    // the test still holds the lock, so the batch cannot yet have gone on to write.
    pollfd waiting{watch, POLLIN, 0};
    const bool opened = ::poll(&waiting, 1, 30000) == 1;
    if (opened)
        writeFile(path, "[connect]\r\nIP=10.0.0.1\r\n");
    // Release and join come before the assertion on `opened`. Returning early with the thread
    // still joinable would end the whole process through std::terminate, and the batch would still
    // be waiting for the lock.
    other.release();
    writer.join();
    ::close(watch);
    ASSERT_TRUE(opened);
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results[0].ok()) << results[0].error.toStdString();
    const IniDocument doc = readDoc(path);
    EXPECT_EQ(doc.value("connect", "IP"), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(doc.value("connect", "MODEL"), QStringLiteral("k70"));
}

// The second of four writes fails, so only the first may reach the disk. The last one goes to r1
// again, which shows that a record already written in this commit is not touched any more: its IP
// stays 1 and does not become 4.
TEST(RecordBatch, StopAtFailureLeavesLaterWritesUndone) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString db = tmp.filePath(QStringLiteral("DB"));
    ASSERT_TRUE(QDir().mkpath(db + QStringLiteral("/a")));
    const QString r1 = db + QStringLiteral("/a/r1.ini");
    const QString r2 = db + QStringLiteral("/a/r2.ini");
    const QString damaged = db + QStringLiteral("/a/bad.ini");
    writeFile(damaged, QByteArray("[connect]\r\nIP=\x82\r\n"));

    RecordBatch::Limits limits;
    limits.stopAtFailure = true;
    RecordBatch batch(db, limits);
    batch.add(r1, {{"connect", "IP", "1"}});
    batch.add(damaged, {{"connect", "IP", "2"}});
    batch.add(r2, {{"connect", "IP", "3"}});
    batch.add(r1, {{"connect", "IP", "4"}});
    const QList<RecordBatch::Result> results = batch.commit();
    // Writes that were held back still get a result, reported as failed, so positions keep
    // matching the order of the adds.
    ASSERT_EQ(results.size(), 4);
    EXPECT_TRUE(results[0].ok());
    EXPECT_FALSE(results[1].ok());
    EXPECT_FALSE(results[2].ok());
    EXPECT_FALSE(results[3].ok());
    EXPECT_EQ(readDoc(r1).value("connect", "IP"), QStringLiteral("1"));
    EXPECT_FALSE(QFile::exists(r2));
}

// A record that lies outside the inventory folder, once a link on the way is resolved, is refused
// and nothing (not even a lock file) appears outside; the batch's other writes are done.
TEST(RecordBatch, RefusesRecordsOutsideTheInventory) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString db = tmp.filePath(QStringLiteral("DB"));
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(db + QStringLiteral("/a")));
    ASSERT_TRUE(QDir().mkpath(outside));
    writeFile(outside + QStringLiteral("/r.ini"), "[connect]\r\nIP=0\r\n");
    // Two ways out are covered: a linked folder on the path, and a record that is itself a link
    // inside a real folder.
    ASSERT_TRUE(QFile::link(outside, db + QStringLiteral("/out")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/r.ini"), db + QStringLiteral("/a/link.ini")));

    for (const QString& root : {db, QString()}) { // given, or taken from each path
        SCOPED_TRACE(root.toStdString());
        RecordBatch batch(root);
        batch.add(db + QStringLiteral("/out/r.ini"), {{"connect", "IP", "1"}});
        batch.add(db + QStringLiteral("/a/link.ini"), {{"connect", "IP", "1"}});
        batch.add(db + QStringLiteral("/a/r.ini"), {{"connect", "IP", "2"}});
        const QList<RecordBatch::Result> results = batch.commit();
        ASSERT_EQ(results.size(), 3);
        EXPECT_FALSE(results[0].ok());
        EXPECT_FALSE(results[1].ok());
        EXPECT_TRUE(results[2].ok()) << results[2].error.toStdString();
        EXPECT_EQ(folderEntries(outside), QStringList({QStringLiteral("r.ini")}));
        EXPECT_EQ(readDoc(outside + QStringLiteral("/r.ini")).value("connect", "IP"), QStringLiteral("0"));
        EXPECT_EQ(readDoc(db + QStringLiteral("/a/r.ini")).value("connect", "IP"), QStringLiteral("2"));
    }
}

// Batch writers (other processes and a thread of this one) and single writers (a process and a
// thread) on the same records at once: every acknowledged value is in its record.
TEST(RecordBatchConcurrency, BatchAndSingleWritersLoseNothing) {
    constexpr int Records = 3;
    constexpr int KeysPerWriter = 12;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto recordPath = [&](int r) { return dir.filePath(QStringLiteral("r%1.ini").arg(r)); };
    for (int r = 0; r < Records; ++r)
        WriteRecordValue(recordPath(r), "connect", "IP", "10.0.0.1");

    // The process is held by pointer because a QProcess can be neither copied nor moved, while the
    // vector moves its elements as it grows.
    struct Writer {
        std::unique_ptr<QProcess> process;
        QList<int> records; // the records its keys go to
    };
    std::vector<Writer> writers;
    for (int p = 0; p < 2; ++p) {
        writers.push_back({std::make_unique<QProcess>(), {0, 1, 2}});
        writers.back().process->start(QStringLiteral(RECORD_WRITER),
                                      {"--batch-keys", dir.path(), QString::number(Records),
                                       QStringLiteral("b%1").arg(p), QString::number(KeysPerWriter)});
    }
    writers.push_back({std::make_unique<QProcess>(), {1}});
    writers.back().process->start(QStringLiteral(RECORD_WRITER),
                                  {"--keys", recordPath(1), "s", QString::number(KeysPerWriter)});
    // start() returns before the program runs. This is asserted before the threads exist, so a
    // failure here returns with no thread left to join.
    for (Writer& w : writers)
        ASSERT_TRUE(w.process->waitForStarted(10000));

    // key -> the records it was acknowledged in
    std::mutex mutex;
    // Shared by the two threads below under the mutex. The main thread appends to it without
    // locking, but only after both have been joined.
    QList<std::pair<QString, QList<int>>> acknowledged;
    QStringList failures;
    std::thread single([&] {
        for (int i = 0; i < KeysPerWriter; ++i) {
            const QString key = QStringLiteral("t_%1").arg(i);
            try {
                // The record follows from the index: t_0 goes to r0, t_1 to r1, t_5 to r2. The
                // mutex is taken only after the write has returned, so it does not keep the two
                // threads' file writes from overlapping.
                WriteRecordValue(recordPath(i % Records), "load", key, u'v' + key);
                const std::lock_guard<std::mutex> guard(mutex);
                acknowledged.append({key, {i % Records}});
            } catch (const RudoError& e) {
                const std::lock_guard<std::mutex> guard(mutex);
                failures.append(e.message());
            }
        }
    });
    std::thread batched([&] {
        RecordBatch batch;
        for (int i = 0; i < KeysPerWriter; ++i) {
            const QString key = QStringLiteral("c_%1").arg(i);
            for (int r = 0; r < Records; ++r)
                batch.add(recordPath(r), {{"load", key, u'v' + key}});
            // A key counts as acknowledged only if its writes to all three records succeeded,
            // since it is then looked for in each of them.
            bool ok = true;
            for (const RecordBatch::Result& result : batch.commit()) {
                if (!result.ok()) {
                    ok = false;
                    const std::lock_guard<std::mutex> guard(mutex);
                    failures.append(result.error);
                }
            }
            if (ok) {
                const std::lock_guard<std::mutex> guard(mutex);
                acknowledged.append({key, {0, 1, 2}});
            }
        }
    });
    single.join();
    batched.join();
    for (Writer& w : writers) {
        if (!w.process->waitForFinished(120000))
            failures.append(QStringLiteral("a writer process did not end"));
        // Each line beginning with "ok " names one acknowledged key after those three characters;
        // it is expected in all records listed for that writer.
        for (const QByteArray& line : w.process->readAllStandardOutput().split('\n')) {
            if (line.startsWith("ok "))
                acknowledged.append({QString::fromUtf8(line.mid(3)), w.records});
        }
        // Even an empty error output adds an entry, so a writer that crashes silently still makes
        // the failure list non-empty.
        if (w.process->exitStatus() != QProcess::NormalExit || w.process->exitCode() != 0)
            failures.append(QString::fromUtf8(w.process->readAllStandardError()));
    }

    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    // Five writers with 12 keys each give 60. A key is counted once however many records it went
    // to, and the exact number catches a writer that reported too little.
    EXPECT_EQ(acknowledged.size(), 5 * KeysPerWriter);
    QStringList missing;
    // For r1 this checks 52 keys: 12 from each of the two batch processes, 12 from the
    // single-writer process, 12 from the batch thread and 4 from the single-writer thread. A key
    // that was acknowledged but is absent means another writer saved the record from an older
    // reading.
    for (int r = 0; r < Records; ++r) {
        const IniDocument doc = readDoc(recordPath(r));
        EXPECT_EQ(doc.value("connect", "IP"), QStringLiteral("10.0.0.1"));
        for (const auto& [key, records] : acknowledged)
            if (records.contains(r) && doc.value("load", key) != u'v' + key)
                missing.append(QStringLiteral("r%1:%2").arg(r).arg(key));
    }
    EXPECT_TRUE(missing.isEmpty()) << "lost: " << missing.join(u' ').toStdString();
}

} // namespace
