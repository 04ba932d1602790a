// The engine under a small open-file limit: sessions beyond what the limit holds wait for their turn
// instead of failing with "Too many open files", and a socket that still meets the limit is tried
// again while other sessions hold descriptors. Each case runs in a forked child whose limit is
// lowered, so this process keeps its own.

#include "../../fixtures/ChildWithFileLimit.h"
#include "FtpTestSupport.h"
#include "core/net/FtpEngine.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int GuardMs = 120000; // hang guard only

// Results of many operations, from the engine's thread.
struct Results {
    std::mutex mutex;
    std::condition_variable cv;
    QList<FtpResult> all;
    QStringList statuses;

    FtpOperation::Done done() {
        return [this](const FtpResult& r) {
            std::lock_guard lock(mutex);
            all.append(r);
            cv.notify_all();
        };
    }
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(GuardMs), pred);
    }
};

FtpSessionOptions roomy() {
    FtpSessionOptions o;
    o.timeouts.connectMs = 20000;
    o.timeouts.replyMs = 60000;
    o.timeouts.dataIdleMs = 60000;
    return o;
}

} // namespace

// 60 sessions, each a login, a read into memory and a close, under a limit of 64 files: without the
// queue most would fail with "Too many open files". Every one is served, and the queue is told.
TEST(FtpEngineFiles, SessionsBeyondTheLimitWaitTheirTurn) {
    QTemporaryDir root;
    ASSERT_TRUE(writeFile(root.filePath("served.txt"), QByteArray("kept\r\n")));
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();

    const QString answer = inChildWithLimit(64, [&]() -> QString {
        constexpr int Sessions = 60;
        Results results;
        FtpEngine engine;
        for (int i = 0; i < Sessions; ++i) {
            FtpSessionOptions o = roomy();
            o.localFiles = false;
            o.dataMode = i % 2 ? FtpDataMode::Passive : FtpDataMode::Active;
            const auto id = engine.createSession(server.endpoint(), o);
            engine.enqueue(id, FtpOperation::login(results.done()));
            engine.enqueue(id, FtpOperation::retrieveToMemory("served.txt", -1, results.done()));
            engine.enqueue(id, FtpOperation::close(results.done()));
        }
        const FtpEngine::FileQueue queue = engine.fileQueue();
        if (!results.waitFor([&] { return results.all.size() == 3 * Sessions; }))
            return QStringLiteral("hang guard");
        for (const FtpResult& r : results.all)
            if (!r.ok())
                return QStringLiteral("an operation failed: ") + r.error;
        // Results of different sessions interleave: count the reads that brought the file.
        if (std::count_if(results.all.cbegin(), results.all.cend(),
                          [](const FtpResult& r) { return r.data == "kept\r\n"; }) != Sessions)
            return QStringLiteral("a read came back wrong");
        if (queue.waiting <= 0 || queue.atOnce <= 0 || queue.atOnce >= 32 || queue.limit != 64)
            return QStringLiteral("queue not reported: ") + queue.notice();
        const QRegularExpression notice(QStringLiteral(
            "^\\d+ routers wait for open files: at most \\d+ at once \\(open-file limit 64\\)$"));
        if (!notice.match(queue.notice()).hasMatch())
            return QStringLiteral("notice: ") + queue.notice();
        return {};
    });
    EXPECT_EQ(answer.toStdString(), "");
}

// A sharer of the engine counts only its own sessions among those waiting for open files. Sessions
// with nothing queued hold their files (or keep waiting) until they end, so the queue stands still
// while it is asked: the sessions wait in the order they were made, the last ones made.
TEST(FtpEngineFiles, TheQueueCountsTheSessionsAsked) {
    QTemporaryDir root;
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();

    const QString answer = inChildWithLimit(64, [&]() -> QString {
        constexpr int Sessions = 40;
        FtpEngine engine;
        QList<FtpEngine::SessionId> all, mine;
        for (int i = 0; i < Sessions; ++i) {
            FtpSessionOptions o = roomy();
            o.localFiles = false;
            all << engine.createSession(server.endpoint(), o);
            if (i % 3 == 0)
                mine << all.last();
        }
        const FtpEngine::FileQueue queue = engine.fileQueue();
        if (queue.waiting <= 0 || queue.waiting >= Sessions)
            return QStringLiteral("no queue to count: ") + queue.notice();
        const QList<FtpEngine::SessionId> waiting = all.mid(Sessions - queue.waiting);
        const int mineWaiting = int(std::count_if(
            waiting.cbegin(), waiting.cend(), [&](FtpEngine::SessionId id) { return mine.contains(id); }));
        struct Case {
            QList<FtpEngine::SessionId> among;
            int waiting;
        };
        for (const Case& c : {Case{mine, mineWaiting}, Case{all, queue.waiting}, Case{{}, 0}}) {
            const FtpEngine::FileQueue q = engine.fileQueue(c.among);
            if (q.waiting != c.waiting || q.atOnce != queue.atOnce || q.limit != queue.limit)
                return QStringLiteral("%1 of %2 asked wait, expected %3")
                    .arg(q.waiting)
                    .arg(c.among.size())
                    .arg(c.waiting);
        }
        Results results;
        for (const FtpEngine::SessionId id : all)
            engine.enqueue(id, FtpOperation::close(results.done()));
        if (!results.waitFor([&] { return results.all.size() == Sessions; }))
            return QStringLiteral("hang guard");
        return {};
    });
    EXPECT_EQ(answer.toStdString(), "");
}

// One session holds its connection while every other descriptor of the process is taken. A new
// session's socket meets "Too many open files": it waits, and connects once the first one closes.
// With no other session holding files, the same shortage fails at once.
TEST(FtpEngineFiles, SocketShortageWaitsWhileOthersHoldFiles) {
    QTemporaryDir root;
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();

    const QString answer = inChildWithLimit(64, [&]() -> QString {
        Results first, second;
        FtpEngine engine;
        const auto holder = engine.createSession(server.endpoint(), roomy());
        engine.enqueue(holder, FtpOperation::login(first.done()));
        if (!first.waitFor([&] { return first.all.size() == 1; }) || !first.all[0].ok())
            return QStringLiteral("the first login failed");

        std::vector<int> taken;
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken.push_back(fd);
        const auto release = [&] {
            for (const int fd : taken)
                ::close(fd);
            taken.clear();
        };

        FtpSessionOptions o = roomy();
        o.status = [&second](const QString& text) {
            std::lock_guard lock(second.mutex);
            second.statuses.append(text);
            second.cv.notify_all();
        };
        const auto waiter = engine.createSession(server.endpoint(), o);
        engine.enqueue(waiter, FtpOperation::login(second.done()));
        // Its first try has failed by the time the engine takes the next call: the close below.
        if (!second.waitFor([&] { return second.statuses.filter("Connecting to").size() == 1; })) {
            release();
            return QStringLiteral("no connect began");
        }
        engine.enqueue(holder, FtpOperation::close());
        const bool ended = second.waitFor([&] { return second.all.size() == 1; });
        release();
        if (!ended)
            return QStringLiteral("hang guard");
        if (!second.all[0].ok())
            return QStringLiteral("the waiting login failed: ") + second.all[0].error;
        if (second.statuses.filter("Connecting to").size() != 1)
            return QStringLiteral("the connect status repeated");
        engine.enqueue(waiter, FtpOperation::close(second.done()));
        if (!second.waitFor([&] { return second.all.size() == 2; }))
            return QStringLiteral("hang guard (close)");

        // Alone, nothing will free a descriptor: the shortage is the failure.
        Results alone;
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken.push_back(fd);
        const auto single = engine.createSession(server.endpoint(), roomy());
        engine.enqueue(single, FtpOperation::login(alone.done()));
        const bool aloneEnded = alone.waitFor([&] { return alone.all.size() == 1; });
        release();
        if (!aloneEnded)
            return QStringLiteral("hang guard (alone)");
        if (alone.all[0].ok() || !alone.all[0].error.contains("open files"))
            return QStringLiteral("alone: ") + alone.all[0].error;
        return {};
    });
    EXPECT_EQ(answer.toStdString(), "");
}
