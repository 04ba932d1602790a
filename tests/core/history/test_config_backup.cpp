// The backup run in core: the routers read on the process's shared FTP engine beside another user of
// it (pyftpdlib as the routers, a listener that never greets as the other user's peer, a small
// open-file limit in a forked child), and the whole run with its reports, commit and push to remotes
// made and read with the git command line.

#include "../../core/net/FtpTestSupport.h"
#include "../../fixtures/ChildWithFileLimit.h"
#include "../../fixtures/GitCommand.h"
#include "core/crypto/PasswordCipher.h"
#include "core/history/BackupRun.h"
#include "core/history/ConfigBackup.h"
#include "core/net/FtpEngine.h"
#include "core/store/RecordStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

constexpr int GuardMs = 120000; // hang guard only
const QByteArray kPhrase = "backup phrase";
const ConfigHistory::Author kAuthor{QStringLiteral("Run Test"), QStringLiteral("run@test.example")};

// A listener whose connections are taken by the kernel and never greeted: a session logging in there
// waits, holding its files, until its own time limit.
class SilentListener {
  public:
    explicit SilentListener(const QString& address, quint16 port = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 512) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_endpoint.host = address;
        m_endpoint.port = ntohs(a.sin_port);
        m_endpoint.user = QStringLiteral("root");
        m_endpoint.password = QStringLiteral("pw");
    }
    ~SilentListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_endpoint.port != 0; }
    const FtpEndpoint& endpoint() const { return m_endpoint; }

  private:
    int m_fd = -1;
    FtpEndpoint m_endpoint;
};

FtpTimeouts patient() {
    FtpTimeouts t;
    t.connectMs = 60000;
    t.replyMs = 60000;
    t.dataIdleMs = 60000;
    return t;
}

// Another user of the shared engine: sessions of its own, whose results it counts.
struct OtherUser {
    std::shared_ptr<FtpEngine> engine = FtpEngine::shared();
    std::mutex mutex;
    std::condition_variable cv;
    QList<FtpEngine::SessionId> sessions;
    int results = 0;

    void logInTo(const FtpEndpoint& peer, int count) {
        for (int i = 0; i < count; ++i) {
            FtpSessionOptions o;
            o.timeouts = patient();
            o.localFiles = false;
            const auto id = engine->createSession(peer, o);
            sessions << id;
            engine->enqueue(id, FtpOperation::login([this](const FtpResult&) {
                                std::lock_guard lock(mutex);
                                ++results;
                                cv.notify_all();
                            }));
        }
    }
    // How many results came by now, once the engine has handled everything asked of it before.
    int resultsSoFar() {
        engine->fileQueue();
        std::lock_guard lock(mutex);
        return results;
    }
    // Ends its own sessions, as a sharer does, and waits for their results.
    bool end() {
        for (const auto id : sessions)
            engine->abort(id);
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(GuardMs),
                           [&] { return results == int(sessions.size()); });
    }
};

ConfigBackup::Target targetAt(const FtpEndpoint& endpoint, const QString& name) {
    ConfigBackup::Target t;
    t.record = QStringLiteral("/inventory/") + name + QStringLiteral(".ini");
    t.shown = name + QStringLiteral(".ini");
    t.routerPath = t.shown;
    t.endpoint = endpoint;
    return t;
}

} // namespace

// Under an open-file limit that another user's sessions already fill, the run's routers wait behind
// them: the notice counts the run's own routers only. Stopped, the run ends its own sessions and not
// the other user's, which are still waiting for their peer afterwards.
TEST(ConfigBackupFetch, SharedEngineIsLeftToItsOtherUser) {
    const QString answer = inChildWithLimit(64, []() -> QString {
        SilentListener silent("127.0.164.7");
        if (!silent.ok())
            return QStringLiteral("no listener");
        OtherUser other;
        other.logInTo(silent.endpoint(), 40);
        if (other.engine->fileQueue().waiting == 0)
            return QStringLiteral("the limit made none of the other user's sessions wait");

        QList<ConfigBackup::Target> targets{targetAt(silent.endpoint(), "r1"),
                                            targetAt(silent.endpoint(), "r2")};
        QStringList notices;
        int ticks = 0;
        const bool completed = ConfigBackup::fetchAll(
            targets, patient(), 0, [&](int, int) { return ++ticks < 2; }, {},
            [&](const QString& n) { notices << n; });
        if (completed)
            return QStringLiteral("the stop did not end the fetch");
        for (const ConfigBackup::Target& t : targets)
            if (t.error != ConfigBackup::notReadText())
                return QStringLiteral("a router not read says: ") + t.error;
        const QRegularExpression own(
            QStringLiteral("^2 routers wait for open files: at most \\d+ at once \\(open-file limit 64\\)$"));
        if (notices.size() != 1 || !own.match(notices.first()).hasMatch())
            return QStringLiteral("notices: ") + notices.join(QStringLiteral(" | "));
        if (const int n = other.resultsSoFar(); n != 0)
            return QStringLiteral("%1 of the other user's sessions were ended").arg(n);
        if (other.engine->sessionCount() != 40)
            return QStringLiteral("sessions left: %1").arg(other.engine->sessionCount());
        if (!other.end())
            return QStringLiteral("hang guard");
        return {};
    });
    EXPECT_EQ(answer.toStdString(), "");
}

// Against an FTP server, with another user's session waiting on the same engine all the while: a
// router read whole, one refused, one skipped for the error it already had; each told once as it
// ends; the other user's session untouched when the fetch returns.
TEST(ConfigBackupFetch, ReadsBesideAnotherUserOfTheEngine) {
    QTemporaryDir root;
    const QStringList& names = ConfigHistory::fileNames();
    for (const QString& name : names)
        ASSERT_TRUE(writeFile(root.filePath(name), name.toLatin1() + " kept"));
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    SilentListener silent("127.0.164.8");
    ASSERT_TRUE(silent.ok());
    OtherUser other;
    other.logInTo(silent.endpoint(), 1);

    QList<ConfigBackup::Target> targets{targetAt(server.endpoint(), "read"),
                                        targetAt(server.endpoint("u", "wrong"), "refused"),
                                        targetAt(server.endpoint(), "skipped")};
    targets[2].error = QStringLiteral("no address in the record");
    std::mutex mutex;
    QStringList told;
    const bool completed = ConfigBackup::fetchAll(
        targets, patient(), 0, [](int, int) { return true; },
        [&](const ConfigBackup::Target& t) {
            std::lock_guard lock(mutex);
            told << t.shown;
        });
    EXPECT_TRUE(completed);
    told.sort();
    EXPECT_EQ(told, (QStringList{"read.ini", "refused.ini"}));
    EXPECT_EQ(targets[0].error, QString());
    ASSERT_EQ(targets[0].files.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(targets[0].files[i], names[i].toLatin1() + " kept");
    EXPECT_TRUE(targets[1].error.contains("Authentication failed")) << targets[1].error.toStdString();
    EXPECT_TRUE(targets[1].files.isEmpty());
    EXPECT_EQ(targets[2].error, QStringLiteral("no address in the record"));
    EXPECT_EQ(other.resultsSoFar(), 0);
    EXPECT_EQ(other.engine->sessionCount(), 1);
    EXPECT_TRUE(other.end());
}

namespace {

// What the run told, in order; targetEnded comes from the engine's thread.
struct RecordingReporter : BackupRun::Reporter {
    std::mutex mutex;
    QStringList events;
    QString stopAfter; // the router whose end raises the stop
    std::atomic<bool> stop = false;

    void add(const QString& e) {
        std::lock_guard lock(mutex);
        events << e;
    }
    QByteArray passPhrase() override {
        add(QStringLiteral("phrase"));
        return kPhrase;
    }
    bool stopRequested() override { return stop; }
    void fetchBegins(int routers) override { add(QStringLiteral("fetch %1").arg(routers)); }
    void fetchEnds() override { add(QStringLiteral("fetched")); }
    void targetEnded(const ConfigBackup::Target& t) override {
        add(QStringLiteral("ended %1%2")
                .arg(t.shown, t.error.isEmpty() ? QString() : QStringLiteral(" failed")));
        if (t.shown == stopAfter)
            stop = true;
    }
    void log(const QString& line) override { add(QStringLiteral("note ") + line); }
    void committed(const BackupRun::Outcome& o) override {
        add(QStringLiteral("committed %1")
                .arg(o.complete ? QStringLiteral("whole") : QStringLiteral("part")));
    }
};

} // namespace

// The whole run over three records (one read, one whose login is refused, one without an address):
// what it reports and in which order, what it commits, and the push, to a bare repository, to a remote
// that is not there (told after the commit, which stays), or not at all after a stop that comes while
// the second router's server keeps it waiting.
TEST(BackupRunWhole, ReportsCommitsAndPushes) {
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    for (const QString& name : ConfigHistory::fileNames())
        ASSERT_TRUE(writeFile(served.filePath(name), name.toLatin1() + " kept"));
    Ftpd server(served.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    SilentListener silent("127.0.164.9", server.port());
    ASSERT_TRUE(silent.ok());

    const struct {
        const char* name;
        const char* remote; // "": none; "bare": made with git; else a path that does not exist
        bool stop;          // r2 waits on a server that never greets, and r1's end stops the run
    } cases[] = {
        {"no remote", "", false},
        {"bare remote", "bare", false},
        {"missing remote", "missing.git", false},
        {"stopped", "bare", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString office = dir.filePath("DB/office");
        ASSERT_TRUE(QDir().mkpath(office));
        const auto record = [&](const char* name, const QString& address, const QString& password) {
            const QString path = office + "/" + name + ".ini";
            WriteRecordValues(path, {{"connect", "IP", address},
                                     {"connect", "ID", "u"},
                                     {"connect", "PASS", EncipherPassword(password, kPhrase)}});
            return path;
        };
        const QStringList records{record("r1", "127.0.0.1", "p"),
                                  c.stop ? record("r2", silent.endpoint().host, "p")
                                         : record("r2", "127.0.0.1", "wrong"),
                                  record("r3", "", "p")};
        QString remote;
        if (QByteArray(c.remote) == "bare") {
            remote = dir.filePath("remote.git");
            ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", remote}).exitCode, 0);
        } else if (*c.remote) {
            remote = dir.filePath(c.remote);
        }
        ConfigHistory history(dir.filePath("backup"));
        BackupRun::Options options;
        options.root = dir.filePath("DB");
        options.records = records;
        options.port = server.port();
        options.timeouts = patient();
        options.author = kAuthor;
        options.remote = remote;
        options.remoteTimeout = std::chrono::seconds(30);
        RecordingReporter reporter;
        if (c.stop)
            reporter.stopAfter = QStringLiteral("office/r1.ini");
        const BackupRun::Outcome o = BackupRun::run(history, options, reporter);

        EXPECT_EQ(o.complete, !c.stop);
        EXPECT_EQ(o.pushTried, !remote.isEmpty() && !c.stop);
        EXPECT_EQ(o.pushError.isEmpty(), QByteArray(c.remote) != "missing.git");
        EXPECT_EQ(o.failed(), 2);
        EXPECT_EQ(o.notRead(), c.stop ? 1 : 0);
        const QByteArray head = git(history.path(), {"rev-parse", "main"}).out.trimmed();
        EXPECT_EQ(head, o.result.commitId.toLatin1());
        EXPECT_EQ(git(history.path(), {"show", "main:office/r1.ini/FIRMINFO"}).out, "FIRMINFO kept");
        EXPECT_EQ(o.result.changed, QStringList{"office/r1.ini"});
        if (QByteArray(c.remote) == "bare") {
            EXPECT_EQ(git(remote, {"rev-parse", "--verify", "-q", "main"}).out.trimmed(),
                      c.stop ? QByteArray() : head);
        }

        // The router without an address is told first; the push's failure comes after the commit; a
        // router the stop ends is not told.
        const QStringList read = c.stop ? QStringList{"ended office/r1.ini"}
                                        : QStringList{"ended office/r1.ini", "ended office/r2.ini failed"};
        QStringList events = reporter.events;
        std::sort(events.begin() + std::min<qsizetype>(3, events.size()),
                  events.begin() + std::max<qsizetype>(3, events.indexOf("fetched")));
        QStringList expected{"phrase", "ended office/r3.ini failed", "fetch 2"};
        expected << read << "fetched" << (c.stop ? "committed part" : "committed whole");
        if (!o.pushError.isEmpty()) {
            expected << "note " + o.pushError;
            EXPECT_TRUE(o.pushError.contains("missing.git")) << o.pushError.toStdString();
        }
        EXPECT_EQ(events, expected);
    }
}
