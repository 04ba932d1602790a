// BackgroundJob: work on a thread of its own whose reports reach the UI thread in order, and whose abort
// never leaks into the next operation on the same connection.

#include "core/Error.h"
#include "core/net/FtpConnection.h"
#include "gui/shared/BackgroundJob.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

class TestBackgroundJob : public QObject {
    Q_OBJECT

    // A loopback port where nothing listens.
    static quint16 closedPort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return 0;
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

  private Q_SLOTS:
    // Every report in the order given, progress coalesced but never reordered or lost at its end,
    // finished() last, on the UI thread.
    void reportsArriveInOrder() {
        QStringList seen;
        QList<qint64> progress;
        BackgroundJob job(
            [](JobReporter& r) {
                r.transferStepStarting();
                r.ftpTransferBegin(5000);
                for (qint64 n = 1; n <= 5000; ++n)
                    r.ftpProgress(n);
                r.ftpTransferEnd();
                r.textRead(QStringLiteral("SIDE-A FIRM VER:1"));
                throw RudoError(QStringLiteral("550 refused"));
            },
            nullptr);
        QThread* ui = QThread::currentThread();
        bool allOnUiThread = true;
        const auto note = [&](const QString& what) {
            allOnUiThread = allOnUiThread && QThread::currentThread() == ui;
            if (seen.isEmpty() || seen.last() != what)
                seen << what;
        };
        connect(&job, &BackgroundJob::stepStarting, this, [&] { note(QStringLiteral("step")); });
        connect(&job, &BackgroundJob::transferBegin, this,
                [&](qint64 size) { note(QStringLiteral("begin %1").arg(size)); });
        connect(&job, &BackgroundJob::progress, this, [&](qint64 n) {
            note(QStringLiteral("progress"));
            progress << n;
        });
        connect(&job, &BackgroundJob::transferEnd, this, [&] { note(QStringLiteral("end")); });
        connect(&job, &BackgroundJob::textRead, this, [&](const QString& t) { note(t); });
        QSignalSpy finished(&job, &BackgroundJob::finished);
        connect(&job, &BackgroundJob::finished, this, [&] { note(QStringLiteral("finished")); });
        job.start();
        QVERIFY(finished.wait(5000));
        QVERIFY(allOnUiThread);
        QCOMPARE(seen,
                 (QStringList{"step", "begin 5000", "progress", "end", "SIDE-A FIRM VER:1", "finished"}));
        QVERIFY(!progress.isEmpty());
        QVERIFY(progress.size() < 5000);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.last(), 5000);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(finished.first().at(1).toString(), QStringLiteral("550 refused"));
        QVERIFY(!job.isRunning());
    }

    // An abort that arrives while the work is between network calls, and so is never noticed by it,
    // must not fail the next operation on the connection.
    void lateAbortDoesNotReachNextOperation() {
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        auto ftp = std::make_shared<FtpConnection>();
        std::promise<void> aborted;
        std::shared_future<void> abortedDone = aborted.get_future().share();
        BackgroundJob job([abortedDone](JobReporter&) { abortedDone.wait_for(std::chrono::seconds(5)); },
                          ftp);
        QSignalSpy finished(&job, &BackgroundJob::finished);
        job.start();
        QVERIFY(job.isRunning());
        job.abort();
        aborted.set_value();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().at(0).toBool(), true);

        QString failure;
        try {
            ftp->connectToHost(FtpEndpoint{QStringLiteral("127.0.0.1"), port, QStringLiteral("root"), {}});
        } catch (const RudoError& e) {
            failure = e.message();
        }
        QVERIFY2(failure.contains(QStringLiteral("refused"), Qt::CaseInsensitive), qPrintable(failure));
    }

    // After 切断 (abort) the work may follow up on the same connection, the abort withdrawn; after a
    // cancel (the window closing) it may not.
    void followUpAfterAbortButNotAfterCancel_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("abort") << false;
        QTest::newRow("cancel") << true;
    }
    void followUpAfterAbortButNotAfterCancel() {
        QFETCH(bool, cancel);
        QTcpServer silent; // takes connections (the kernel's backlog) and never greets
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const quint16 closed = closedPort();
        auto ftp = std::make_shared<FtpConnection>();
        auto outcome = std::make_shared<QStringList>();
        BackgroundJob job(
            [ftp, outcome, port = silent.serverPort(), closed](JobReporter& r) {
                try {
                    ftp->connectToHost(
                        FtpEndpoint{QStringLiteral("127.0.0.1"), port, QStringLiteral("root"), {}});
                } catch (const RudoError& e) {
                    *outcome << e.message();
                }
                if (!r.startFollowUp()) {
                    *outcome << QStringLiteral("no follow-up");
                    return;
                }
                try {
                    ftp->connectToHost(
                        FtpEndpoint{QStringLiteral("127.0.0.1"), closed, QStringLiteral("root"), {}});
                } catch (const RudoError& e) {
                    *outcome << e.message();
                }
            },
            ftp);
        QSignalSpy finished(&job, &BackgroundJob::finished);
        job.start();
        // The first connection is under way (the silent server holds it) before it is aborted.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        if (cancel)
            job.cancel();
        else
            job.abort();
        QVERIFY(finished.wait(5000));
        QCOMPARE(outcome->size(), 2);
        QCOMPARE(outcome->at(0), QStringLiteral("Aborted"));
        if (cancel)
            QCOMPARE(outcome->at(1), QStringLiteral("no follow-up"));
        else
            QVERIFY2(outcome->at(1).contains(QStringLiteral("refused"), Qt::CaseInsensitive),
                     qPrintable(outcome->at(1)));
    }

    // Work without an FTP connection (the router list's loader): what it delivers arrives in order
    // with its other reports and before finished(); abort() reaches it through its abort handler.
    void deliveriesAndAbortHandler() {
        std::atomic<bool> flag{false};
        QStringList got;
        BackgroundJob job(
            [&flag, &got](JobReporter& r) {
                r.deliver([&got] { got << QStringLiteral("one"); });
                r.textRead(QStringLiteral("two"));
                r.deliver([&got] { got << QStringLiteral("three"); });
                for (int i = 0; i < 500 && !flag; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const bool seen = flag;
                r.deliver(
                    [&got, seen] { got << (seen ? QStringLiteral("aborted") : QStringLiteral("timeout")); });
            },
            nullptr);
        job.setAbortHandler([&flag] { flag = true; });
        connect(&job, &BackgroundJob::textRead, this, [&got](const QString& t) { got << t; });
        QSignalSpy finished(&job, &BackgroundJob::finished);
        job.abort(); // not running yet: nothing
        QVERIFY(!flag);
        job.start();
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 3, 5000);
        job.abort();
        QVERIFY(finished.wait(5000));
        QCOMPARE(got, (QStringList{"one", "two", "three", "aborted"}));
    }

    // Newest-only deliveries: while one of a kind waits, later ones of that kind replace it in its place
    // among the other deliveries; kinds do not replace each other, and the last of each arrives.
    void newestDeliveriesReplaceTheirKindInPlace() {
        QStringList events;
        std::promise<void> firstHalfQueued;
        std::atomic<bool> middleSeen{false};
        BackgroundJob job(
            [&](JobReporter& r) {
                const auto newest = [&](int from, int to) {
                    for (int n = from; n <= to; ++n)
                        for (int kind : {0, 1})
                            r.deliverNewest(kind, [&events, kind, n] {
                                events << QStringLiteral("%1:%2").arg(kind).arg(n);
                            });
                };
                r.deliver([&events] { events << QStringLiteral("before"); });
                newest(1, 100);
                r.deliver([&] {
                    events << QStringLiteral("middle");
                    middleSeen = true;
                });
                firstHalfQueued.set_value();
                for (int i = 0; i < 1000 && !middleSeen; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                newest(101, 200);
                r.deliver([&events] { events << QStringLiteral("after"); });
            },
            nullptr);
        QSignalSpy finished(&job, &BackgroundJob::finished);
        job.start();
        // The UI thread delivers nothing until the first half is queued: it comes as one of each kind.
        QCOMPARE(firstHalfQueued.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        QVERIFY(finished.wait(10000));
        QCOMPARE(events.mid(0, 4), (QStringList{"before", "0:100", "1:100", "middle"}));
        QCOMPARE(events.last(), QStringLiteral("after"));
        for (int kind : {0, 1}) {
            QList<int> values;
            for (const QString& e : events.mid(4, events.size() - 5)) {
                QVERIFY2(e.contains(QLatin1Char(':')), qPrintable(e));
                if (e.section(QLatin1Char(':'), 0, 0).toInt() == kind)
                    values << e.section(QLatin1Char(':'), 1).toInt();
            }
            QVERIFY(!values.isEmpty());
            QVERIFY(std::is_sorted(values.begin(), values.end()));
            QVERIFY(values.first() > 100);
            QCOMPARE(values.last(), 200);
            QCOMPARE(std::adjacent_find(values.begin(), values.end()), values.end());
        }
    }

    // Destroying the job raises the work's flag, waits for it, and drops what it still delivers.
    void destroyedJobDeliversNothing() {
        std::atomic<bool> flag{false};
        std::atomic<bool> started{false};
        bool delivered = false;
        {
            BackgroundJob job(
                [&](JobReporter& r) {
                    started = true;
                    for (int i = 0; i < 500 && !flag; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    r.deliver([&delivered] { delivered = true; });
                },
                nullptr);
            job.setAbortHandler([&flag] { flag = true; });
            job.start();
            QTRY_VERIFY_WITH_TIMEOUT(started, 5000);
        }
        QVERIFY(flag);
        QTest::qWait(50);
        QVERIFY(!delivered);
        QVERIFY(BackgroundJob::waitForAllThreads(3000));
    }

    // Abort with nothing running does nothing.
    void abortBeforeStartOrAfterEndIsNothing() {
        const quint16 port = closedPort();
        auto ftp = std::make_shared<FtpConnection>();
        {
            BackgroundJob job([](JobReporter&) {}, ftp);
            job.abort();
            QSignalSpy finished(&job, &BackgroundJob::finished);
            job.start();
            QVERIFY(finished.wait(5000));
            job.abort();
        }
        QString failure;
        try {
            ftp->connectToHost(FtpEndpoint{QStringLiteral("127.0.0.1"), port, QStringLiteral("root"), {}});
        } catch (const RudoError& e) {
            failure = e.message();
        }
        QVERIFY2(failure.contains(QStringLiteral("refused"), Qt::CaseInsensitive), qPrintable(failure));
        QVERIFY(BackgroundJob::waitForAllThreads(3000));
    }
};

QTEST_MAIN(TestBackgroundJob)
#include "test_background_job.moc"
