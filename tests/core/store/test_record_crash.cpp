#include "CrashRecord.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordBatch.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"
#include "core/text/Regex.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <limits>

namespace {

const QString InitialRecord = QStringLiteral("[connect]\r\nMODEL=k70\r\nIP=%1\r\nID=root\r\n\r\n"
                                             "[Information]\r\nVERSION=V02.01(00)\r\nSNMP=public\r\n\r\n");

QByteArray expectedBytes(qint64 generation) {
    IniDocument doc = IniDocument::parse(InitialRecord.arg(crashValue(0)));
    doc.setValue(QStringLiteral("connect"), QStringLiteral("IP"), crashValue(generation));
    return Cp932::encode(doc.serialize());
}

// A writer killed at any moment leaves the record exactly as one complete write made it: never empty,
// never a mix, never older than what was there before the writer started.
TEST(RecordStoreCrash, KilledWriterLeavesOldOrNewRecord) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("r1.ini"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(expectedBytes(0));
    }

    qint64 lastGeneration = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        writer.start(QStringLiteral(RECORD_WRITER), {path, QString::number(lastGeneration)});
        ASSERT_TRUE(writer.waitForStarted(10000));
        // Let a few writes complete (however slow the machine), then kill at a random moment of a
        // later one.
        const int writes = QRandomGenerator::global()->bounded(2, 5);
        int done = 0;
        while (done < writes) {
            if (!writer.canReadLine()) {
                ASSERT_TRUE(writer.waitForReadyRead(10000)) << writer.readAllStandardError().toStdString();
            }
            while (writer.canReadLine() && done < writes) {
                writer.readLine();
                ++done;
            }
        }
        QThread::usleep(QRandomGenerator::global()->bounded(0, 5000));
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << writer.readAllStandardError().toStdString();

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const QString ip = ReadRecordValue(path, QStringLiteral("connect"), QStringLiteral("IP"), QString());
        bool ok = false;
        const qint64 generation = ip.section(u':', 0, 0).toLongLong(&ok);
        ASSERT_TRUE(ok) << "unreadable record of " << bytes.size() << " bytes";
        ASSERT_GE(generation, lastGeneration + writes); // those writes had finished
        ASSERT_EQ(bytes, expectedBytes(generation)) << "generation " << generation;
        lastGeneration = generation;
    }
    // A kill between naming the temporary file and renaming it may leave that file behind; it must be
    // hidden, never look like a record to the inventory walker, and be known as the store's own file
    // (as the folder's lock file is).
    for (const QString& name :
         QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name == QLatin1String("r1.ini"))
            continue;
        EXPECT_TRUE(name.startsWith(u'.')) << name.toStdString();
        EXPECT_FALSE(RegexMatch(QStringLiteral(".+\\.ini"), name)) << name.toStdString();
        EXPECT_TRUE(IsStoreInternalFile(name)) << name.toStdString();
    }
}

// The same for a writer of batches: killed at any moment, it leaves each record of the batch whole
// and either as the batch in flight made it or as it was before (never torn, never older than an
// acknowledged batch), and no file that the next batch in the folder does not clear away.
TEST(RecordStoreCrash, KilledBatchWriterLeavesEachRecordOldOrNew) {
    constexpr int Records = 6;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto recordPath = [&](int r) { return dir.filePath(QStringLiteral("r%1.ini").arg(r)); };
    const auto expected = [&](int r, qint64 generation) {
        if (r < Records / 2)
            return expectedBytes(generation);
        IniDocument doc;
        doc.setValue(QStringLiteral("connect"), QStringLiteral("IP"), crashValue(generation));
        return Cp932::encode(doc.serialize());
    };
    // Half of the records exist from the start (rewritten through a temporary name), half are made by
    // the first batch (named directly).
    for (int r = 0; r < Records / 2; ++r) {
        QFile f(recordPath(r));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(expectedBytes(0));
    }

    qint64 lastGeneration = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        writer.start(QStringLiteral(RECORD_WRITER),
                     {QStringLiteral("--batch"), dir.path(), QString::number(Records),
                      QString::number(lastGeneration)});
        ASSERT_TRUE(writer.waitForStarted(10000));
        const int batches = QRandomGenerator::global()->bounded(1, 4);
        int done = 0;
        while (done < batches) {
            if (!writer.canReadLine()) {
                ASSERT_TRUE(writer.waitForReadyRead(10000)) << writer.readAllStandardError().toStdString();
            }
            while (writer.canReadLine() && done < batches) {
                writer.readLine();
                ++done;
            }
        }
        QThread::usleep(QRandomGenerator::global()->bounded(0, 20000));
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << writer.readAllStandardError().toStdString();

        qint64 oldest = std::numeric_limits<qint64>::max();
        qint64 newest = 0;
        for (int r = 0; r < Records; ++r) {
            SCOPED_TRACE(r);
            QFile f(recordPath(r));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            const QString ip =
                ReadRecordValue(recordPath(r), QStringLiteral("connect"), QStringLiteral("IP"), QString());
            bool ok = false;
            const qint64 generation = ip.section(u':', 0, 0).toLongLong(&ok);
            ASSERT_TRUE(ok) << "unreadable record of " << bytes.size() << " bytes";
            ASSERT_GE(generation, lastGeneration + batches); // acknowledged batches are all there
            ASSERT_EQ(bytes, expected(r, generation)) << "generation " << generation;
            oldest = std::min(oldest, generation);
            newest = std::max(newest, generation);
        }
        // Only the batch in flight can be half applied, and only record by record.
        ASSERT_LE(newest - oldest, 1);
        lastGeneration = newest;

        for (const QString& name :
             QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (!RegexMatch(QStringLiteral("r[0-9]\\.ini"), name)) {
                EXPECT_TRUE(IsStoreInternalFile(name)) << name.toStdString();
            }
        }
    }

    // The next batch in the folder clears whatever temporary file a kill left behind.
    RecordBatch batch;
    batch.add(recordPath(0),
              {{QStringLiteral("connect"), QStringLiteral("IP"), crashValue(lastGeneration + 1)}});
    ASSERT_TRUE(batch.commit().value(0).ok());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({QLatin1String(kRecordLockFileName), QStringLiteral("r0.ini"),
                           QStringLiteral("r1.ini"), QStringLiteral("r2.ini"), QStringLiteral("r3.ini"),
                           QStringLiteral("r4.ini"), QStringLiteral("r5.ini")}));
}

} // namespace
