// The simulator's own event loop under Qt's timers, sockets and posted events, as rudosim runs it:
// installed before the application object, the one loop of the main thread.
#include "sim/SimEventDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kGuardMs = 30000; // only a hung loop reaches this

void ensureApp() {
    if (QCoreApplication::instance())
        return;
    QCoreApplication::setEventDispatcher(new SimEventDispatcher);
    static int argc = 1;
    static char name[] = "test_sim_event_loop";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Runs the loop until `done` holds (checked after every event) or the guard time passes.
bool runUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kGuardMs)
        loop.processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
}

class SimEventLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApp();
        ASSERT_NE(qobject_cast<SimEventDispatcher*>(QCoreApplication::eventDispatcher()), nullptr);
    }
};

// Single-shot timers fire once each, in the order of their deadlines whatever the order they were
// started in, and a stopped one never fires.
TEST_F(SimEventLoop, TimersFireInDeadlineOrderAndStoppedOnesNever) {
    const std::vector<int> intervals = {40, 0, 25, 5, 60, 5, 1};
    std::vector<int> fired;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < int(intervals.size()); ++i) {
        auto t = std::make_unique<QTimer>();
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t.get(), &QTimer::timeout, [&fired, i] { fired.push_back(i); });
        t->start(intervals[i]);
        timers.push_back(std::move(t));
    }
    QTimer stopped;
    bool stoppedFired = false;
    QObject::connect(&stopped, &QTimer::timeout, [&] { stoppedFired = true; });
    stopped.start(10);
    EXPECT_GE(stopped.remainingTime(), 0);
    stopped.stop();
    EXPECT_EQ(stopped.remainingTime(), -1);

    ASSERT_TRUE(runUntil([&] { return fired.size() == intervals.size(); }));
    std::vector<int> expected(intervals.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return intervals[a] < intervals[b]; });
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(stoppedFired);
    EXPECT_TRUE(QCoreApplication::eventDispatcher()->registeredTimers(timers[0].get()).isEmpty());
}

// A repeating timer keeps firing until stopped from its own handler; a zero timer that restarts itself
// in every handler does not keep sockets or other timers from their turn; a nested loop inside a
// handler does not deliver that same timer again.
TEST_F(SimEventLoop, RepeatingZeroAndNestedTimers) {
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        if (++ticks == 5)
            repeating.stop();
    });
    repeating.start(2);

    QTimer spinner;
    int spins = 0;
    QObject::connect(&spinner, &QTimer::timeout, [&] { ++spins; });
    spinner.start(0);

    QTimer nested;
    nested.setSingleShot(false);
    int nestedEntries = 0;
    int nestedDepth = 0;
    int deepest = 0;
    QObject::connect(&nested, &QTimer::timeout, [&] {
        ++nestedEntries;
        deepest = std::max(deepest, ++nestedDepth);
        if (nestedEntries == 1) {
            QEventLoop inner;
            QTimer::singleShot(50, &inner, &QEventLoop::quit);
            inner.exec();
        }
        --nestedDepth;
    });
    nested.start(1);

    ASSERT_TRUE(runUntil([&] { return ticks >= 5 && nestedEntries >= 2; }));
    spinner.stop();
    nested.stop();
    EXPECT_EQ(ticks, 5);
    EXPECT_GT(spins, 0);
    EXPECT_EQ(deepest, 1);
    EXPECT_FALSE(repeating.isActive());
}

// Many connections at once, each echoing a message bigger than one socket buffer, then closing: reads,
// writes, hang-ups and descriptor numbers reused by later connections.
TEST_F(SimEventLoop, ManyConnectionsEchoAndClose) {
    QTcpServer server;
    // All clients connect at once: with Qt's backlog of 50 the kernel drops the SYNs beyond it, and
    // on a busy machine their retries (1 s, 3 s, 7 s, ...) can outlast the guard.
    server.setListenBacklogSize(1024);
    ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.163.1")), 0))
        << server.errorString().toStdString();
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    const QByteArray message(300 * 1024, 'x');
    constexpr int kRounds = 2;
    constexpr int kClients = 150;
    int finished = 0;
    int intact = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<QByteArray> got(kClients);
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto c = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = c.get();
            QObject::connect(raw, &QTcpSocket::connected, [raw, &message] { raw->write(message); });
            QObject::connect(raw, &QTcpSocket::readyRead, [raw, &got, i, &message, &finished, &intact] {
                got[i] += raw->readAll();
                if (got[i].size() >= message.size()) {
                    intact += got[i] == message;
                    ++finished;
                    raw->disconnectFromHost();
                }
            });
            raw->connectToHost(server.serverAddress(), server.serverPort());
            clients.push_back(std::move(c));
        }
        const int target = (round + 1) * kClients;
        ASSERT_TRUE(runUntil([&] { return finished >= target; })) << finished << " of " << target;
    }
    EXPECT_EQ(intact, kRounds * kClients);
}

// A wake-up from another thread ends a wait that no timer or socket would end.
TEST_F(SimEventLoop, EventPostedFromAnotherThreadWakesTheLoop) {
    QObject receiver;
    bool delivered = false;
    std::thread poster([&] {
        ::usleep(20000); // so the loop is already blocked when the event comes
        QMetaObject::invokeMethod(
            &receiver, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    });
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(kGuardMs);
    while (!delivered && guard.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    poster.join();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(guard.isActive()) << "the loop slept through the wake-up";
}

// Work queued to run before sending runs ahead of the bytes written beside it leaving the socket, and
// by the end of the pass when nothing sends (so before anything posted in that pass is delivered).
TEST_F(SimEventLoop, WorkBeforeSendingPrecedesTheReply) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.163.2")), 0));
    int queued = 0;
    int ran = 0;
    int sends = 0;
    int sendsAhead = 0; // sends that left before the work queued with them had run
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            // Answered from a posted call, as the FTP sessions answer a finished transfer: that pass
            // goes on to the sockets, where this one is now ready to send.
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, &queued, &ran] {
                QMetaObject::invokeMethod(
                    s,
                    [s, &queued, &ran] {
                        s->write(s->readAll());
                        ++queued;
                        ASSERT_TRUE(SimEventDispatcher::runBeforeSending([&ran] { ++ran; }));
                    },
                    Qt::QueuedConnection);
            });
            // Emitted as the bytes go to the kernel, from the write notifier.
            QObject::connect(s, &QTcpSocket::bytesWritten, s, [&] {
                ++sends;
                sendsAhead += ran < queued;
            });
        }
    });
    QTcpSocket client;
    qsizetype echoed = 0;
    QObject::connect(&client, &QTcpSocket::connected, [&] { client.write("one\n"); });
    QObject::connect(&client, &QTcpSocket::readyRead, [&] {
        echoed += client.readAll().size();
        if (echoed < 12)
            client.write(echoed < 8 ? "two\n" : "six\n");
    });
    client.connectToHost(server.serverAddress(), server.serverPort());
    ASSERT_TRUE(runUntil([&] { return echoed == 12; }));
    EXPECT_EQ(queued, 3);
    EXPECT_GE(sends, 3);
    EXPECT_EQ(sendsAhead, 0);

    // A connection cut off at once is seen by the peer as surely as a reply: the work runs first.
    bool ranBeforeCut = false;
    ASSERT_TRUE(SimEventDispatcher::runBeforeSending(
        [&] { ranBeforeCut = client.state() != QAbstractSocket::UnconnectedState; }));
    client.abort();
    EXPECT_TRUE(ranBeforeCut);

    bool ranFromTimer = false;
    bool ranBeforePosted = false;
    QTimer::singleShot(1, [&] {
        ASSERT_TRUE(SimEventDispatcher::runBeforeSending([&] { ranFromTimer = true; }));
        QMetaObject::invokeMethod(
            &server, [&] { ranBeforePosted = ranFromTimer; }, Qt::QueuedConnection);
    });
    ASSERT_TRUE(runUntil([&] { return ranFromTimer; }));
    ASSERT_TRUE(runUntil([&] { return ranBeforePosted; }));
}

// A descriptor epoll cannot watch (here /dev/null) is ready at all times, as poll() reports it.
TEST_F(SimEventLoop, UnwatchableDescriptorCountsAsReady) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int reads = 0;
    {
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            if (++reads == 3)
                notifier.setEnabled(false);
        });
        ASSERT_TRUE(runUntil([&] { return reads >= 3; }));
    }
    // Disabled, then gone: no more activations.
    QTimer later;
    later.setSingleShot(true);
    bool fired = false;
    QObject::connect(&later, &QTimer::timeout, [&] { fired = true; });
    later.start(20);
    ASSERT_TRUE(runUntil([&] { return fired; }));
    EXPECT_EQ(reads, 3);
    ::close(fd);
}

} // namespace
