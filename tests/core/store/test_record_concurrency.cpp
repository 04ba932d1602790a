/*
 * Runs threads and child processes that write different keys to one record file while a reader
 * thread polls a value none of the test's threads change. A writer reports a key only once its
 * write has returned, and these reports gather in one list. When all writers have ended, the file
 * is parsed and compared with that list, so a write that was reported but overwritten by another
 * writer shows up as missing.
 */
#include "core/Error.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Many writers of one record at once, threads of this process and other processes together: every
// write that returned has left its key in the record, the record's other values survive, and a
// reader meanwhile always finds a whole record.
TEST(RecordStoreConcurrency, NoAcknowledgedValueIsLost) {
    constexpr int Threads = 8;
    constexpr int KeysPerThread = 50;
    constexpr int Processes = 10;
    constexpr int KeysPerProcess = 20;

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("r1.ini"));
    // Written before any writer starts, so the reader has a value to expect from its first pass
    // and this section comes first in the file.
    WriteRecordValue(path, "connect", "IP", "10.0.0.1");

    std::vector<std::unique_ptr<QProcess>> writers;
    for (int p = 0; p < Processes; ++p) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->start(QStringLiteral(RECORD_WRITER), {"--keys", path, QStringLiteral("p%1").arg(p),
                                                              QString::number(KeysPerProcess)});
    }
    for (auto& w : writers)
        ASSERT_TRUE(w->waitForStarted(10000));
    // Start the threads once the processes are writing, so that both kinds overlap.
    ASSERT_TRUE(writers.front()->waitForReadyRead(30000));

    // Guards both lists while the threads run; the main thread appends without it only after
    // joining them.
    std::mutex mutex;
    QStringList acknowledged;
    QStringList failures;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> tornReads{0};
    std::thread reader([&] {
        while (!done) {
            try {
                // The empty default makes a missing file or key count as torn too, since it
                // differs from the address.
                if (ReadRecordValue(path, "connect", "IP", QString()) != QLatin1String("10.0.0.1"))
                    ++tornReads;
            } catch (const RudoError&) {
                ++tornReads;
            }
            ++reads;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < KeysPerThread; ++i) {
                const QString key = QStringLiteral("t%1_%2").arg(t).arg(i);
                try {
                    WriteRecordValue(path, "load", key, u'v' + key);
                    // Taken after the write, so the test itself never puts the threads' writes in
                    // sequence.
                    const std::lock_guard<std::mutex> guard(mutex);
                    acknowledged.append(key);
                } catch (const RudoError& e) {
                    const std::lock_guard<std::mutex> guard(mutex);
                    failures.append(e.message());
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (auto& w : writers) {
        if (!w->waitForFinished(120000))
            failures.append(QStringLiteral("a writer process did not end"));
        // Only lines starting with "ok " count, which also skips the empty piece after the last
        // line break; mid(3) leaves the key.
        for (const QByteArray& line : w->readAllStandardOutput().split('\n')) {
            if (line.startsWith("ok "))
                acknowledged.append(QString::fromUtf8(line.mid(3)));
        }
        if (w->exitStatus() != QProcess::NormalExit || w->exitCode() != 0)
            failures.append(QString::fromUtf8(w->readAllStandardError()));
    }
    // Must come before the join, or the reader would loop for ever.
    done = true;
    reader.join();

    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    // 8 * 50 + 10 * 20 = 600 keys.
    EXPECT_EQ(acknowledged.size(), Threads * KeysPerThread + Processes * KeysPerProcess);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const IniDocument doc = IniDocument::parse(Cp932::decodeStrict(f.readAll()));
    EXPECT_EQ(doc.value("connect", "IP"), QStringLiteral("10.0.0.1"));
    QStringList missing;
    for (const QString& key : acknowledged) {
        if (doc.value("load", key) != u'v' + key)
            missing.append(key);
    }
    EXPECT_TRUE(missing.isEmpty()) << "lost: " << missing.join(u' ').toStdString();
    ASSERT_EQ(doc.sections().size(), 2);
    // A key written twice would make this count larger than the list.
    EXPECT_EQ(doc.sections()[1].lines.size(), acknowledged.size()); // each key once
    // Without a single read, zero torn reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(tornReads.load(), 0);
}

} // namespace
