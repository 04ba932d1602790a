// The event-driven engine: many sessions at once against pyftpdlib and rudosim, hostile and broken
// servers (FtpHostileCases.h, FtpFaultCases.h), and abort at every phase.

#include "../../fixtures/RudosimProcess.h"
#include "FtpFaultCases.h"
#include "FtpHostileCases.h"
#include "FtpTestSupport.h"
#include "core/net/FtpConnection.h"
#include "core/net/FtpEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A hang guard only: the test fails instead of hanging when a session never completes.
constexpr int GuardMs = 120000;

// What one session reported: its notices and the results of its operations, in order. Written on the
// engine's thread, read on the test's.
class SessionLog {
  public:
    FtpSessionOptions options(const FtpTimeouts& t, FtpDataMode mode = FtpDataMode::Active) {
        FtpSessionOptions o;
        o.timeouts = t;
        o.dataMode = mode;
        o.status = [this](const QString& text) { add(m_statuses, text); };
        o.wire = [this](bool sent, const QString& line) {
            if (sent)
                add(m_sent, line);
        };
        o.progress = [this](qint64 bytes, qint64) {
            std::lock_guard lock(m_mutex);
            m_progress.append(bytes);
            m_cv.notify_all();
        };
        return o;
    }
    FtpOperation::Done done(FtpOperation::Done then = {}) {
        return [this, then](const FtpResult& r) {
            {
                std::lock_guard lock(m_mutex);
                m_results.append(r);
                m_cv.notify_all();
            }
            if (then)
                then(r);
        };
    }
    // Waits until `pred` holds, at most the hang guard.
    bool waitFor(const std::function<bool(SessionLog&)>& pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(GuardMs), [&] { return pred(*this); });
    }
    bool waitResults(int n) {
        return waitFor([n](SessionLog& l) { return l.m_results.size() >= n; });
    }
    QList<FtpResult> results() {
        std::lock_guard lock(m_mutex);
        return m_results;
    }
    QString firstError() {
        std::lock_guard lock(m_mutex);
        for (const FtpResult& r : m_results)
            if (!r.ok())
                return r.error;
        return {};
    }
    QStringList statuses() {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    QStringList sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    QList<qint64> progress() {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }

    // Unlocked views for waitFor() predicates.
    QStringList m_statuses, m_sent;
    QList<qint64> m_progress;
    QList<FtpResult> m_results;

  private:
    void add(QStringList& list, const QString& line) {
        std::lock_guard lock(m_mutex);
        list.append(line);
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Runs `ops` and a close on one new session and waits for all of them.
void runSession(FtpEngine& engine, const FtpEndpoint& endpoint, FtpSessionOptions options,
                std::vector<FtpOperation> ops, SessionLog& log) {
    const auto id = engine.createSession(endpoint, std::move(options));
    for (FtpOperation& op : ops) {
        op.done = log.done();
        engine.enqueue(id, std::move(op));
    }
    engine.enqueue(id, FtpOperation::close(log.done()));
    ASSERT_TRUE(log.waitResults(static_cast<int>(ops.size()) + 1)) << "hang guard";
}

// Files in `dir` other than `keep`: a download must leave no temporary file behind.
QStringList strayFiles(const QString& dir, const QStringList& keep = {}) {
    QStringList out = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    for (const QString& k : keep)
        out.removeAll(k);
    return out;
}

FtpTimeouts roomyLimits() {
    FtpTimeouts t;
    t.connectMs = 20000;
    t.replyMs = 60000;
    t.dataIdleMs = 60000;
    return t;
}

} // namespace

// 50 sessions at once on one engine, each: login, RETR into memory, STOR from a file (sendfile), RETR
// of what it stored into a file, close. Every byte must come back as it went.
class EngineFtpd : public ::testing::TestWithParam<FtpDataMode> {};

TEST_P(EngineFtpd, FiftySessionsRoundTripByteExact) {
    constexpr int Sessions = 50;
    QTemporaryDir root, local;
    const QByteArray served = randomBytes(700 * 1000 + 3, 11);
    ASSERT_TRUE(writeFile(root.filePath("served.bin"), served));
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();

    FtpEngine engine;
    std::vector<std::unique_ptr<SessionLog>> logs;
    std::vector<QByteArray> uploads;
    for (int i = 0; i < Sessions; ++i) {
        uploads.push_back(randomBytes(300 * 1000 + i, 100 + i));
        ASSERT_TRUE(writeFile(local.filePath(QStringLiteral("up-%1.bin").arg(i)), uploads.back()));
        logs.push_back(std::make_unique<SessionLog>());
        SessionLog& log = *logs.back();
        const auto id = engine.createSession(server.endpoint(), log.options(roomyLimits(), GetParam()));
        const QString up = QStringLiteral("up-%1.bin").arg(i);
        engine.enqueue(id, FtpOperation::login(log.done()));
        engine.enqueue(id, FtpOperation::retrieveToMemory("served.bin", -1, log.done()));
        engine.enqueue(id, FtpOperation::storeFromFile(up, local.filePath(up), log.done()));
        engine.enqueue(id, FtpOperation::retrieveToFile(up, local.filePath("back-" + up), log.done()));
        engine.enqueue(id, FtpOperation::close(log.done()));
    }
    for (int i = 0; i < Sessions; ++i) {
        SCOPED_TRACE(i);
        SessionLog& log = *logs[i];
        ASSERT_TRUE(log.waitResults(5)) << "hang guard";
        EXPECT_EQ(log.firstError(), "");
        const QList<FtpResult> results = log.results();
        EXPECT_TRUE(results[1].data == served);
        const QString up = QStringLiteral("up-%1.bin").arg(i);
        EXPECT_TRUE(readFile(root.filePath(up)) == uploads[i]);
        EXPECT_TRUE(readFile(local.filePath("back-" + up)) == uploads[i]);
        ASSERT_FALSE(log.progress().isEmpty());
        EXPECT_EQ(log.progress().last(), uploads[i].size()); // the last transfer was the download back
        EXPECT_EQ(log.statuses().count("Transfer complete"), 3);
        const QStringList sent = log.sent();
        EXPECT_EQ(sent.mid(0, 5), QStringList({"USER u", "PASS ***", "FEAT", "TYPE I", "SYST"}));
        EXPECT_EQ(sent.filter(GetParam() == FtpDataMode::Active ? "PORT " : "PASV").size(), 3);
        EXPECT_TRUE(sent.filter("QUIT").isEmpty());
    }
    QStringList expected;
    for (int i = 0; i < Sessions; ++i)
        expected << QStringLiteral("up-%1.bin").arg(i) << QStringLiteral("back-up-%1.bin").arg(i);
    EXPECT_EQ(strayFiles(local.path(), expected), QStringList());
    // A closed session is forgotten by the engine's thread just after its last callback returned.
    QElapsedTimer guard;
    guard.start();
    while (engine.sessionCount() > 0 && guard.elapsed() < 30000)
        QThread::msleep(10);
    EXPECT_EQ(engine.sessionCount(), 0);
}

// The firmware write of a bulk upgrade on 50 simulated routers at once, chained through the
// completion callbacks: BOOTFIRM decides the side, the image goes to the other one, FIRMINFO shows it.
TEST_P(EngineFtpd, FiftyRoutersTakeAnImageThroughChainedOperations) {
    constexpr int Routers = 50;
    QJsonObject fleet{
        {"defaults", QJsonObject{{"password", "pw"}}},
        {"routers",
         QJsonArray{QJsonObject{
             {"address", "127.0.6.1"}, {"count", Routers}, {"model", "k70"}, {"bootFirmware", "B"}}}}};
    RudosimProcess sim(fleet);
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    QTemporaryDir local;
    const QByteArray image = "KORVA-FIRM k70 03.00(01)\n" + randomBytes(1024 * 1024, 5);
    ASSERT_TRUE(writeFile(local.filePath("image.frm"), image));

    FtpEngine engine;
    std::vector<std::unique_ptr<SessionLog>> logs;
    for (int i = 0; i < Routers; ++i) {
        logs.push_back(std::make_unique<SessionLog>());
        SessionLog& log = *logs.back();
        const auto id = engine.createSession(FtpEndpoint{sim.host(i), sim.port(i), "root", "pw"},
                                             log.options(roomyLimits(), GetParam()));
        engine.enqueue(id, FtpOperation::login(log.done()));
        const QString imagePath = local.filePath("image.frm");
        SessionLog* l = &log;
        FtpEngine* e = &engine;
        engine.enqueue(
            id, FtpOperation::retrieveToMemory("BOOTFIRM", -1, log.done([=](const FtpResult& r) {
                const QString side = r.data.contains("SIDE-B") ? "SIDE-A.frm" : "SIDE-B.frm";
                e->enqueue(id, FtpOperation::storeFromFile(side, imagePath, l->done()));
                e->enqueue(
                    id, FtpOperation::retrieveToMemory("FIRMINFO", -1, l->done()).withType(FtpType::Ascii));
                e->enqueue(id, FtpOperation::close(l->done()));
            })));
    }
    for (int i = 0; i < Routers; ++i) {
        SCOPED_TRACE(i);
        SessionLog& log = *logs[i];
        ASSERT_TRUE(log.waitResults(5)) << "hang guard";
        EXPECT_EQ(log.firstError(), "");
        EXPECT_EQ(log.results()[3].data, "SIDE-A FIRM VER:03.00(01)\r\nSIDE-B FIRM VER:02.00(00)\r\n");
        EXPECT_TRUE(log.sent().contains("STOR SIDE-A.frm"));
        EXPECT_TRUE(log.progress().contains(image.size())) << "the upload's last count is the image's size";
        EXPECT_TRUE(log.sent().contains("TYPE A"));
    }
}

INSTANTIATE_TEST_SUITE_P(DataModes, EngineFtpd, ::testing::Values(FtpDataMode::Active, FtpDataMode::Passive),
                         [](const auto& info) {
                             return std::string(info.param == FtpDataMode::Active ? "Active" : "Passive");
                         });

// The hostile servers, in both data modes, downloads and uploads; downloads go to a file here, which
// must not exist after a failure.
TEST(FtpEngineHostile, DataConnectionFaultsEndInTheClientsErrors) {
    const QByteArray payload = randomBytes(512 * 1024, 7);
    const QByteArray upload = randomBytes(4 * MiB, 8);
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("upload.bin"), upload));
    FtpEngine engine;
    for (const FtpDataMode mode : {FtpDataMode::Active, FtpDataMode::Passive}) {
        for (const HostileCase& c : hostileCases(payload, upload)) {
            for (const bool isDownload : {true, false}) {
                const DataScript& script = isDownload ? c.download : c.upload;
                if (!script)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (isDownload ? ", download" : ", upload") +
                             (mode == FtpDataMode::Passive ? ", passive" : ", active"));
                ScriptedServer server(hostileTransferScript(c, isDownload));
                SessionLog log;
                const QString target = local.filePath("got.bin");
                FtpOperation transfer = !isDownload
                                            ? FtpOperation::storeFromFile("F", local.filePath("upload.bin"))
                                        : c.sizeLimit >= 0 ? FtpOperation::retrieveToMemory("F", c.sizeLimit)
                                                           : FtpOperation::retrieveToFile("F", target);
                runSession(engine, server.endpoint(), log.options(hostileLimits(), mode),
                           {FtpOperation::login(), std::move(transfer)}, log);
                const QString message = log.firstError();
                if (*c.error) {
                    EXPECT_TRUE(message.contains(QLatin1String(c.error))) << message.toStdString();
                    EXPECT_TRUE(log.statuses().contains("Transfer aborted"));
                    EXPECT_FALSE(log.statuses().contains("Transfer complete"));
                    EXPECT_TRUE(log.results()[1].data.isEmpty());
                } else {
                    EXPECT_EQ(message, QString());
                    EXPECT_TRUE(log.statuses().contains("Transfer complete"));
                    ASSERT_FALSE(log.progress().isEmpty());
                    EXPECT_EQ(log.progress().last(), isDownload ? payload.size() : upload.size());
                    if (isDownload) {
                        EXPECT_TRUE(readFile(target) == payload);
                    }
                }
                QFile::remove(target);
                EXPECT_EQ(strayFiles(local.path(), {"upload.bin"}), QStringList());
                EXPECT_EQ(server.finish(), "");
            }
        }
    }
}

TEST(FtpEngineFaults, BrokenServersEndInTheClientsErrors) {
    FtpEngine engine;
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        SessionLog log;
        std::vector<FtpOperation> ops{FtpOperation::login()};
        FtpDataMode mode = FtpDataMode::Active;
        switch (c.action) {
        case Action::Connect:
            break;
        case Action::Cwd:
            ops.push_back(FtpOperation::cwd("/"));
            break;
        case Action::Retrieve:
            ops.push_back(FtpOperation::retrieveToMemory("FIRMINFO"));
            break;
        case Action::ListPassive:
            mode = FtpDataMode::Passive;
            ops.push_back(FtpOperation::list());
            break;
        }
        runSession(engine, server.endpoint(), log.options(quick(), mode), std::move(ops), log);
        const QString message = log.firstError();
        EXPECT_TRUE(message.contains(QLatin1String(c.messagePart))) << message.toStdString();
        EXPECT_EQ(server.finish(), "");
    }
}

// A refusal keeps the connection usable; an operation after a failure that lost it says so; the
// 426 of an aborted transfer is followed by its 226 before the next command.
TEST(FtpEngineFaults, RefusalsKeepTheSessionAndLossesEndIt) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        p.expect("CWD /nowhere");
        p.send("550 No such directory.\r\n");
        const auto port = p.expectPort();
        p.expect("RETR SIDE-A.cfg");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        sendAndClose(*data, QByteArray(1000, 'c'));
        p.send("426 Connection closed; transfer aborted.\r\n");
        p.send("226 Closing data connection.\r\n");
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.expectPort();
        p.expect("STOR SIDE-B.frm");
        p.send("552 Quota exceeded\r\n");
        p.expect("CWD /");
        // and the connection ends without an answer
    });
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("img"), "image"));
    FtpEngine engine;
    SessionLog log;
    runSession(engine, server.endpoint(), log.options(quick()),
               {FtpOperation::login(), FtpOperation::cwd("/nowhere"),
                FtpOperation::retrieveToMemory("SIDE-A.cfg"), FtpOperation::cwd("/"),
                FtpOperation::storeFromFile("SIDE-B.frm", local.filePath("img")), FtpOperation::cwd("/"),
                FtpOperation::retrieveToMemory("FIRMINFO")},
               log);
    QStringList errors;
    for (const FtpResult& r : log.results())
        errors << r.error;
    EXPECT_EQ(errors, QStringList({"", "CWD /nowhere: 550 No such directory.",
                                   "RETR SIDE-A.cfg: 426 Connection closed; transfer aborted.", "",
                                   "STOR SIDE-B.frm: 552 Quota exceeded",
                                   "The remote host closed the connection", "Not connected", ""}));
    EXPECT_EQ(server.finish(), "");
}

namespace {

// A listening socket that never accepts, its backlog filled: a further connect to it is never
// answered, as with a host that drops every packet.
class Blackhole {
  public:
    Blackhole() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&sin), len);
        ::listen(m_listener, 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&sin), len);
            m_fillers.push_back(fd);
        }
    }
    ~Blackhole() {
        for (const int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

  private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
};

} // namespace

// abort() ends a session in every phase with "Aborted", the operations queued behind too, and leaves
// no partial download behind. Each abort comes once the phase has been reached.
TEST(FtpEngineAbort, AbortEndsEveryPhase) {
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("image.frm"), randomBytes(16 * MiB, 3)));
    std::atomic<bool> stop{false};
    const auto trickle = [&](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("RETR ");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        while (!stop && data->state() == QAbstractSocket::ConnectedState) {
            data->write("x");
            flush(*data);
            data->waitForReadyRead(20);
        }
    };
    const auto busyRouter = [&](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("STOR ");
        p.send("150 Ok to send data\r\n");
        // Reads nothing. The client may be aborted before Qt here has noticed the connection made.
        QTcpSocket data;
        data.connectToHost(port.first, port.second);
        data.waitForConnected(5000);
        p.waitClosed(GuardMs);
    };
    const struct {
        const char* phase;
        ScriptedServer::Script script; // null: the blackhole
        std::function<FtpOperation()> op;
        std::function<bool(SessionLog&)> reached;
    } cases[] = {
        {"connect", nullptr, [] { return FtpOperation::cwd("/"); },
         [](SessionLog& l) { return l.m_statuses.contains("Connecting to 127.0.0.1."); }},
        {"login",
         [](ScriptPeer& p) {
             p.send("220 hello\r\n");
             p.expect("USER ");
             p.waitClosed(GuardMs);
         },
         [] { return FtpOperation::cwd("/"); }, [](SessionLog& l) { return l.m_sent.contains("USER root"); }},
        {"waiting for a reply",
         [](ScriptPeer& p) {
             p.login();
             p.expect("CWD ");
             p.waitClosed(GuardMs);
         },
         [] { return FtpOperation::cwd("/"); }, [](SessionLog& l) { return l.m_sent.contains("CWD /"); }},
        {"downloading", trickle,
         [&] { return FtpOperation::retrieveToFile("SIDE-A.frm", local.filePath("got")); },
         [](SessionLog& l) { return !l.m_progress.isEmpty(); }},
        {"uploading", busyRouter,
         [&] { return FtpOperation::storeFromFile("SIDE-A.frm", local.filePath("image.frm")); },
         [](SessionLog& l) { return l.m_statuses.contains("Starting FTP transfer"); }},
    };
    FtpEngine engine;
    Blackhole blackhole;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        stop = false;
        std::unique_ptr<ScriptedServer> server;
        FtpEndpoint endpoint{"127.0.0.1", blackhole.port(), "root", "secret"};
        if (c.script) {
            server = std::make_unique<ScriptedServer>(c.script);
            endpoint = server->endpoint();
        }
        SessionLog log;
        FtpTimeouts t;
        t.connectMs = t.replyMs = t.dataIdleMs = GuardMs;
        const auto id = engine.createSession(endpoint, log.options(t));
        engine.enqueue(id, FtpOperation::login(log.done()));
        FtpOperation op = c.op();
        op.done = log.done();
        engine.enqueue(id, std::move(op));
        engine.enqueue(id, FtpOperation::close(log.done()));
        ASSERT_TRUE(log.waitFor(c.reached)) << "the phase was never reached";
        engine.abort(id);
        ASSERT_TRUE(log.waitResults(3)) << "hang guard";
        const QList<FtpResult> results = log.results();
        const bool loggedIn = results[0].ok();
        EXPECT_EQ(loggedIn, c.script && !QByteArray(c.phase).startsWith("login"));
        EXPECT_EQ(results[loggedIn ? 1 : 0].error, "Aborted");
        EXPECT_EQ(results[2].error, "Aborted") << "the operations queued behind end too";
        EXPECT_EQ(strayFiles(local.path(), {"image.frm"}), QStringList());
        stop = true;
        if (server) {
            EXPECT_EQ(server->finish(), "");
        }
    }
}

// Destroying the engine ends every session, whatever it waits for, and every operation completes.
TEST(FtpEngineAbort, DestroyingTheEngineEndsAllSessions) {
    Blackhole blackhole;
    SessionLog log;
    constexpr int Sessions = 20;
    {
        FtpEngine engine;
        for (int i = 0; i < Sessions; ++i) {
            const auto id = engine.createSession(FtpEndpoint{"127.0.0.1", blackhole.port(), "root", "x"},
                                                 log.options(FtpTimeouts{}));
            engine.enqueue(id, FtpOperation::login(log.done()));
            engine.enqueue(id, FtpOperation::retrieveToMemory("FIRMINFO", -1, log.done()));
        }
        ASSERT_TRUE(log.waitFor(
            [](SessionLog& l) { return l.m_statuses.count("Connecting to 127.0.0.1.") == Sessions; }));
    }
    const QList<FtpResult> results = log.results();
    ASSERT_EQ(results.size(), 2 * Sessions);
    for (const FtpResult& r : results)
        EXPECT_EQ(r.error, "Aborted");
}

// A download that keeps above the lowest rate and never idles still ends at the operation's own time
// limit, with a text naming the file; the session logs in again and reads the next file as usual.
TEST(FtpEngineTimeLimit, SlowDownloadEndsAtItsOwnLimit) {
    QTemporaryDir root;
    ASSERT_TRUE(writeFile(root.filePath("big.bin"), randomBytes(400 * 1000, 5)));
    ASSERT_TRUE(writeFile(root.filePath("small.txt"), "ok\r\n"));
    Ftpd server(root.path(), {"--send-rate", "20000"}); // 20 s for big.bin
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    FtpEngine engine;
    SessionLog log;
    std::vector<FtpOperation> ops;
    ops.push_back(FtpOperation::login());
    ops.push_back(FtpOperation::retrieveToMemory("big.bin").withTimeLimit(1500));
    ops.push_back(FtpOperation::login());
    ops.push_back(FtpOperation::retrieveToMemory("small.txt").withTimeLimit(60000));
    runSession(engine, server.endpoint(), log.options(roomyLimits()), std::move(ops), log);
    const QList<FtpResult> results = log.results();
    ASSERT_EQ(results.size(), 5);
    EXPECT_TRUE(results[0].ok()) << results[0].error.toStdString();
    EXPECT_EQ(results[1].error.toStdString(),
              "RETR big.bin: not done within 1.5 s, the time limit of the whole transfer");
    EXPECT_FALSE(results[1].connected);
    EXPECT_TRUE(results[2].ok()) << results[2].error.toStdString();
    EXPECT_EQ(results[3].error, QString());
    EXPECT_EQ(results[3].data, "ok\r\n");
}

// Progress of an upload counts what the server has taken, not what waits in buffers on the way: while
// the server takes nothing, the progress stays far below the image's size.
TEST(FtpEngineProgress, UploadProgressFollowsWhatTheServerTook) {
    const QByteArray image = randomBytes(8 * MiB, 9);
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("image.frm"), image));
    std::atomic<bool> serverReading{false};
    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("STOR SIDE-A.frm");
        p.send("150 Ok to send data.\r\n");
        auto data = p.connectData(port);
        QThread::msleep(600); // the router is busy: nothing is read
        serverReading = true;
        if (readUntil(*data) != image)
            throw std::runtime_error("the upload arrived damaged");
        p.send("226 Transfer complete.\r\n");
        p.waitClosed();
    });
    qint64 beforeReading = 0; // written on the engine's thread, read after the session ended
    QList<qint64> totals;
    SessionLog log;
    FtpSessionOptions options = log.options(hostileLimits());
    const auto recordProgress = options.progress;
    options.progress = [&](qint64 bytes, qint64 total) {
        recordProgress(bytes, total);
        totals.append(total);
        if (!serverReading)
            beforeReading = std::max(beforeReading, bytes);
    };
    FtpEngine engine;
    runSession(
        engine, server.endpoint(), options,
        {FtpOperation::login(), FtpOperation::storeFromFile("SIDE-A.frm", local.filePath("image.frm"))}, log);
    EXPECT_EQ(log.firstError(), "");
    EXPECT_LT(beforeReading, 2 * MiB) << "progress ran ahead of the server";
    const QList<qint64> progress = log.progress();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), image.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(totals.last(), image.size());
    EXPECT_EQ(server.finish(), "");
}

// A QObject gets the completions on its own thread through queuedTo().
TEST(FtpEngineCallbacks, QueuedToDeliversOnTheReceiversThread) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    ScriptedServer server([](ScriptPeer& p) {
        p.send("421 Too many users\r\n");
        p.waitClosed();
    });
    QObject receiver;
    QEventLoop loop;
    QString error;
    QThread* calledOn = nullptr;
    FtpEngine engine;
    const auto id = engine.createSession(server.endpoint(), {});
    engine.enqueue(id, FtpOperation::login(FtpEngine::queuedTo(&receiver, [&](const FtpResult& r) {
                       error = r.error;
                       calledOn = QThread::currentThread();
                       loop.quit();
                   })));
    QTimer::singleShot(GuardMs, &loop, &QEventLoop::quit); // hang guard
    loop.exec();
    EXPECT_EQ(error, "Too many users");
    EXPECT_EQ(calledOn, QThread::currentThread());
    engine.enqueue(id, FtpOperation::close());
    EXPECT_EQ(server.finish(), "");
}

// What the blocking connections of the router operations need of the engine: uploads from memory
// (none at all included), the login and the begin and end of each RETR/STOR told in order with the
// statuses, the data mode chosen per operation, whether the control connection survived each
// operation, and a file download cut off at its limit told apart from other failures.
TEST(FtpEngineOperations, MemoryUploadsNoticesModesAndConnectionState) {
    QList<QByteArray> uploads;
    QList<bool> passive;
    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        for (const QByteArray name : {"STOR SIDE-A.cfg", "STOR RESET"}) {
            auto channel = p.beginData();
            passive.append(channel.passive);
            p.expect(name);
            p.send("150 Ok to send data.\r\n");
            auto data = p.openData(channel);
            QByteArray bytes;
            while (data->state() == QAbstractSocket::ConnectedState && data->waitForReadyRead(5000))
                bytes += data->readAll();
            bytes += data->readAll();
            uploads.append(bytes);
            p.send("226 Transfer complete.\r\n");
        }
        p.expect("CWD /nowhere");
        p.send("550 No such directory.\r\n");
        const auto port = p.expectPort();
        p.expect("RETR SIDE-A.frm");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        data->write(QByteArray(5000, 'f'));
        flush(*data);
        p.waitClosed();
    });
    QTemporaryDir local;
    FtpEngine engine;
    SessionLog log;
    QStringList events;
    std::mutex eventsMutex;
    const auto note = [&](const QString& e) {
        const std::lock_guard lock(eventsMutex);
        events << e;
    };
    FtpSessionOptions options = log.options(roomyLimits());
    options.status = [&](const QString& text) { note(text); };
    options.loggedIn = [&] { note("logged in"); };
    options.transferBegin = [&](qint64 total) { note(QStringLiteral("begin %1").arg(total)); };
    options.transferEnd = [&] { note("end"); };
    const QByteArray config = "hostname r1\r\nboot firmware SIDE-A.frm\r\n";
    const QString target = local.filePath("SIDE-A.frm");
    runSession(engine, server.endpoint(), std::move(options),
               {FtpOperation::login(), FtpOperation::storeFromMemory("SIDE-A.cfg", config),
                FtpOperation::storeFromMemory("RESET", {}).withDataMode(FtpDataMode::Passive),
                FtpOperation::cwd("/nowhere"), FtpOperation::retrieveToFile("SIDE-A.frm", target, 4096, {})},
               log);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(uploads, (QList<QByteArray>{config, QByteArray()}));
    EXPECT_EQ(passive, (QList<bool>{false, true}));

    const QList<FtpResult> results = log.results();
    ASSERT_EQ(results.size(), 6);
    QStringList errors;
    QList<bool> connected, overLimit;
    for (const FtpResult& r : results) {
        errors << r.error;
        connected << r.connected;
        overLimit << r.overLimit;
    }
    EXPECT_EQ(errors.mid(0, 4), QStringList({"", "", "", "CWD /nowhere: 550 No such directory."}));
    EXPECT_TRUE(errors[4].startsWith("RETR SIDE-A.frm: more data than the size limit of 4096 bytes"))
        << errors[4].toStdString();
    EXPECT_EQ(connected, (QList<bool>{true, true, true, true, false, false}));
    EXPECT_EQ(overLimit, (QList<bool>{false, false, false, false, true, false}));
    EXPECT_EQ(strayFiles(local.path()), QStringList());

    const std::lock_guard lock(eventsMutex);
    const QStringList upload{"Starting FTP transfer", QStringLiteral("begin %1").arg(config.size()), "end",
                             "Transfer complete"};
    const QStringList reset{"Starting FTP transfer", "begin 0", "end", "Transfer complete"};
    const QStringList cut{"Starting FTP transfer", "begin -1", "end", "Transfer aborted", "Disconnected."};
    EXPECT_EQ(events,
              QStringList({"Connecting to 127.0.0.1.", "Connected.", "logged in", "Connection established"}) +
                  upload + reset + cut);
}

// The blocking connection on the shared engine: notices on the calling thread, in order, before the
// call returns; refusals keep the connection; abort() from another thread ends a stalled transfer, and
// one that comes between calls fails the next call; after clearAbort() the connection is usable again.
TEST(FtpConnection, BlockingCallsNoticesAndAbort) {
    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        p.expect("CWD /nowhere");
        p.send("550 No such directory.\r\n");
        const auto port = p.expectPort();
        p.expect("RETR FIRMINFO");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port); // and nothing more until the client goes
        p.waitClosed(60000);
    });
    struct ThreadRecorder : Recorder {
        std::thread::id caller = std::this_thread::get_id();
        int elsewhere = 0;
        // The engine has taken the data connection and is in the transfer: the abort must break
        // that off, not find the transfer still unstarted.
        std::atomic<bool> transferring{false};
        void ftpStatus(const QString& text) override {
            elsewhere += std::this_thread::get_id() != caller;
            Recorder::ftpStatus(text);
        }
        void ftpTransferBegin(qint64 size) override {
            Recorder::ftpTransferBegin(size);
            transferring = true;
        }
    } rec;
    FtpConnection ftp(roomyLimits());
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    EXPECT_EQ(rec.logins, 1);
    EXPECT_EQ(rec.statuses.last(), "Connection established");
    EXPECT_THROW(ftp.cwd("/nowhere"), RudoError);
    EXPECT_TRUE(ftp.isConnected());
    EXPECT_EQ(ftp.lastReplyCode(), 550);

    std::thread aborter([&] {
        // At most a minute: a transfer that never begins then fails the expectations below.
        for (int i = 0; i < 12000 && !rec.transferring; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ftp.abort();
    });
    try {
        ftp.retrieveToMemory("FIRMINFO");
        ADD_FAILURE() << "the stalled transfer ended by itself";
    } catch (const RudoError& e) {
        EXPECT_EQ(e.message(), "Aborted");
    }
    aborter.join();
    EXPECT_FALSE(ftp.isConnected());
    EXPECT_EQ(rec.begins, QList<qint64>{-1});
    EXPECT_EQ(rec.ends, 1);
    EXPECT_EQ(rec.statuses.mid(rec.statuses.size() - 2), QStringList({"Transfer aborted", "Disconnected."}));
    EXPECT_EQ(rec.elsewhere, 0);
    EXPECT_EQ(server.finish(), "");

    // Between calls: the next one fails; withdrawn, it goes ahead (and finds nobody listening).
    ftp.abort();
    try {
        ftp.cwd("/");
        ADD_FAILURE() << "a call after abort() went ahead";
    } catch (const RudoError& e) {
        EXPECT_EQ(e.message(), "Aborted");
    }
    ftp.abort();
    ftp.clearAbort();
    try {
        ftp.connectToHost(FtpEndpoint{"127.0.0.1", closedPort(), "u", "p"});
        ADD_FAILURE() << "connected to a closed port";
    } catch (const RudoError& e) {
        EXPECT_NE(e.message(), "Aborted");
    }
}

// An abort() from another thread fails the call it meets with "Aborted", wherever in the call it lands
// (also between the call's check for an abort and the queueing of its operation, which then finds the
// session already gone), and is spent on that call: the next connection on the same object goes ahead.
// Each round lands the abort at a different moment of a stream of CWDs.
TEST(FtpConnection, AbortFromAnotherThreadFailsOneCallWhereverItLands) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir().mkpath(root.filePath("d")));
    Ftpd server(root.path());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    FtpConnection ftp(roomyLimits());
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_THROW(ftp.connectToHost(server.endpoint()));
        std::atomic<int> calls{0};
        std::thread aborter([&] {
            // After a call or two, then a spin of a different length each round.
            while (calls.load() < 1 + round % 2)
                std::this_thread::yield();
            volatile unsigned spin = 0;
            for (int i = 0; i < (round * 7919) % 1500; ++i)
                spin = spin + 1;
            ftp.abort();
        });
        QString failure;
        for (int i = 0; i < 100000 && failure.isEmpty(); ++i) {
            try {
                ftp.cwd(i % 2 ? "/" : "/d");
            } catch (const RudoError& e) {
                failure = e.message();
            }
            ++calls;
        }
        aborter.join();
        ASSERT_EQ(failure, "Aborted") << failure.toStdString();
        EXPECT_FALSE(ftp.isConnected());
    }
    ASSERT_NO_THROW(ftp.connectToHost(server.endpoint()));
    ftp.close();
}

TEST(FtpEngineShared, OneEngineForTheWholeProcess) {
    std::shared_ptr<FtpEngine> first = FtpEngine::shared();
    const FtpEngine* const engine = first.get();
    first.reset(); // holders do not own it: it stays for the next one, and for every FtpConnection
    EXPECT_EQ(FtpEngine::shared().get(), engine);
    EXPECT_EQ(&sharedFtpEngine(), engine);
}
