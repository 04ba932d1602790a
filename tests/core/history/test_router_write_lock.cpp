// The lock that lets one write at a time reach a router: its key, a busy router within a process and
// across processes, the holder it names, and a holder that ends without releasing it.

#include "core/Error.h"
#include "core/history/ConfigHistory.h"
#include "core/history/ConfigRestore.h"
#include "core/history/RouterWriteLock.h"
#include "core/history/WriteAudit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

const char* const kChildFolder = "RUDO_TEST_ROUTER_LOCK_FOLDER";

class RouterLock : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        history = std::make_unique<ConfigHistory>(dir.filePath("backup"));
        folder = RouterWriteLock::folderOf(*history);
    }

    QTemporaryDir dir;
    std::unique_ptr<ConfigHistory> history;
    QString folder;
};

TEST(RouterLockKey, OneRouterOneKeyWhateverItsSpelling) {
    struct Case {
        const char* host;
        quint16 port;
        const char* key;
    };
    const Case cases[] = {
        {"127.0.0.1", 21, "127.0.0.1:21"},
        {" 127.0.0.1 ", 21, "127.0.0.1:21"},
        {"::ffff:127.0.0.1", 21, "127.0.0.1:21"},
        {"127.0.0.1", 2121, "127.0.0.1:2121"},
        {"Router.Example.", 21, "router.example:21"},
        {"router.example", 21, "router.example:21"},
        {"2001:DB8:0:0::1", 21, "[2001:db8::1]:21"},
        {"[2001:db8::1]", 21, "[2001:db8::1]:21"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RouterWriteLock::keyOf(c.host, c.port), QString::fromLatin1(c.key)) << c.host;
}

// Two writers of one process (the window's job and another) wait for each other as two programs do;
// the writer that finds the router busy is told who holds it.
TEST_F(RouterLock, BusyWithinAProcessNamesTheHolder) {
    RouterWriteLock first;
    ASSERT_TRUE(first.tryAcquire(folder, "127.0.0.1", 21, "rudodovu", "put-config"));
    EXPECT_TRUE(first.held());
    // The folder lies in the history's git folder, where every program of this history looks.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(QFileInfo(folder).path(), QFileInfo(history->lockPath()).path());

    RouterWriteLock second;
    RouterWriteLock::Holder holder;
    EXPECT_FALSE(second.tryAcquire(folder, "::ffff:127.0.0.1", 21, "rudoctl", "reboot", &holder));
    EXPECT_FALSE(second.held());
    EXPECT_EQ(holder.program, "rudodovu");
    EXPECT_EQ(holder.operation, "put-config");
    EXPECT_EQ(holder.pid, qint64(::getpid()));
    EXPECT_EQ(holder.user, ConfigHistory::userName());
    EXPECT_TRUE(holder.since.isValid());
    EXPECT_LE(holder.since.secsTo(QDateTime::currentDateTime()), 600);

    // Waiting ends at its limit with the holder named, not in a hang.
    try {
        second.acquire(folder, "127.0.0.1", 21, "rudoctl", "reboot", std::chrono::milliseconds(50));
        ADD_FAILURE() << "acquired a router that was busy";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("127.0.0.1 (port 21) is busy")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("put-config by rudodovu (user %1, process %2) since ")
                                             .arg(ConfigHistory::userName())
                                             .arg(::getpid())))
            << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("Nothing was written"));
    }

    // Another port or another router is free; the router itself is free once released.
    RouterWriteLock otherPort, otherRouter;
    EXPECT_TRUE(otherPort.tryAcquire(folder, "127.0.0.1", 2121, "rudoctl", "reboot"));
    EXPECT_TRUE(otherRouter.tryAcquire(folder, "127.0.0.2", 21, "rudoctl", "reboot"));
    first.release();
    EXPECT_TRUE(second.tryAcquire(folder, "127.0.0.1", 21, "rudoctl", "reboot"));
}

// A waiter gets the lock once the holder lets go, whenever that is within its limit.
TEST_F(RouterLock, AWaiterGetsTheRouterWhenTheHolderReleasesIt) {
    auto first = std::make_unique<RouterWriteLock>();
    ASSERT_TRUE(first->tryAcquire(folder, "127.0.0.1", 21, "rudoctl", "put-firmware"));
    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
        while (!waiting.load())
            std::this_thread::yield();
        first.reset();
    });
    RouterWriteLock second;
    waiting = true;
    EXPECT_NO_THROW(
        second.acquire(folder, "127.0.0.1", 21, "rudoctl", "put-config", std::chrono::seconds(120)));
    releaser.join();
    EXPECT_TRUE(second.held());
}

// Another program's lock is seen here with its process named, and a holder that ends without
// releasing (exits or is killed) leaves the router free.
TEST_F(RouterLock, AnotherProcessHoldsUntilItEnds) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "exited");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildFolder, folder);
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("/proc/self/exe"), {"--gtest_filter=RouterLockChild.HoldsUntilStdinEnds"});
        ASSERT_TRUE(child.waitForStarted());
        QByteArray out;
        const QDeadlineTimer deadline(std::chrono::seconds(120));
        while (!out.contains("HELD\n") && child.state() == QProcess::Running && !deadline.hasExpired())
            if (child.waitForReadyRead(1000))
                out += child.readAllStandardOutput();
        ASSERT_TRUE(out.contains("HELD\n")) << out.toStdString();

        RouterWriteLock lock;
        RouterWriteLock::Holder holder;
        EXPECT_FALSE(lock.tryAcquire(folder, "127.0.0.1", 21, "rudoctl", "put-config", &holder));
        EXPECT_EQ(holder.pid, child.processId());
        EXPECT_EQ(holder.program, "child");
        EXPECT_EQ(holder.operation, "maker-write");

        if (kill)
            child.kill();
        else
            child.closeWriteChannel();
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_TRUE(lock.tryAcquire(folder, "127.0.0.1", 21, "rudoctl", "put-config"));
        EXPECT_TRUE(lock.held());
    }
}

TEST_F(RouterLock, ALockFileThatIsNotAFileIsRefused) {
    ASSERT_TRUE(QDir().mkpath(folder + "/127.0.0.1:21"));
    RouterWriteLock lock;
    try {
        lock.tryAcquire(folder, "127.0.0.1", 21, "rudoctl", "put-config");
        ADD_FAILURE() << "locked a folder";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("nothing was written")) << e.message().toStdString();
    }
    EXPECT_FALSE(lock.held());
}

// A restore to a router another write holds keeps nothing and writes nothing: it is refused before
// the router is asked anything (here there is no router at all to ask).
TEST_F(RouterLock, ARestoreWaitsForTheRouterAndIsRefusedWhenItStaysBusy) {
    WriteAudit audit(history->path(), "rudoctl");
    const QString kept =
        audit.history().commitChanges({{"office/r1/SIDE-A.cfg", "hostname kept\r\n", false}}, "backup", {});
    ASSERT_FALSE(kept.isEmpty());
    RouterWriteLock other;
    ASSERT_TRUE(other.tryAcquire(folder, "127.0.0.1", 1, "rudodovu", "put-firmware"));
    FtpConnection ftp(FtpTimeouts{});
    try {
        ConfigRestore::restore(audit, ftp, {"127.0.0.1", 1, "root", "pw"}, "office/r1", "A", kept);
        ADD_FAILURE() << "restored to a busy router";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("is busy with another write: put-firmware by rudodovu"))
            << e.message().toStdString();
    }
    EXPECT_EQ(audit.history().log().size(), 1);
}

// The holder AnotherProcessHoldsUntilItEnds starts: it takes the lock, says so, and ends without
// releasing it once its stdin ends (or when killed). Skipped in a normal run.
TEST(RouterLockChild, HoldsUntilStdinEnds) {
    const QString folder = qEnvironmentVariable(kChildFolder);
    if (folder.isEmpty())
        GTEST_SKIP() << "started only by AnotherProcessHoldsUntilItEnds";
    auto* lock = new RouterWriteLock; // never destroyed: the process ends holding it
    lock->acquire(folder, "127.0.0.1", 21, "child", "maker-write", std::chrono::seconds(60));
    std::fputs("HELD\n", stdout);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
}

} // namespace
