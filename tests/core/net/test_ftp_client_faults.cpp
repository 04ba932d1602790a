// The client against scripted servers: odd but legal peers, and broken or hostile ones. Every case
// must end in a clear RudoError within its time limit, never a hang or a crash.

#include "Error.h"
#include "FtpFaultCases.h"
#include "FtpTestSupport.h"
#include "net/FtpClient.h"
#include "settings/Settings.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Returns a fixed text when nothing was thrown, so a missing error is plain to see in a failed
// comparison instead of showing as an empty string.
QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RudoError& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(FtpClientFaults, BrokenServersEndInClearErrorsWithinTheTimeLimits) {
    const std::vector<FaultCase> cases = faultCases();
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server and client for each case, because a ScriptedServer takes one connection
        // and a fault may leave the client's connection unusable.
        ScriptedServer server(c.script);
        FtpClient ftp(quick());
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        QElapsedTimer timer;
        timer.start();
        // Connecting is inside the guarded call because a fault may strike during login; the
        // action is then skipped and the login error is the one compared.
        const QString message = errorOf([&] {
            ftp.connectToHost(server.endpoint());
            switch (c.action) {
            case Action::Connect:
                break;
            case Action::Cwd:
                ftp.cwd("/");
                break;
            case Action::Retrieve:
                ftp.retrieve("FIRMINFO", sink);
                break;
            case Action::ListPassive:
                ftp.setDataMode(FtpDataMode::Passive);
                ftp.list();
                break;
            }
        });
        EXPECT_TRUE(message.contains(QLatin1String(c.messagePart))) << message.toStdString();
        EXPECT_LT(timer.elapsed(), 5000);
        // Closing comes before finish(), which waits for the script to end: a script still waiting
        // for the client to hang up would otherwise run into its own time limit.
        ftp.close();
        EXPECT_EQ(server.finish(), "");
    }
}

// The lengths of the reply lists steer the script: one reply to USER means that no PASS may
// follow, and an empty housekeeping list means that the login must stop before FEAT. In "type
// refused" two housekeeping replies end the exchange after TYPE I, so SYST must not be sent.
TEST(FtpClientFaults, LoginVariants) {
    using Replies = QList<QByteArray>;
    const struct {
        const char* name;
        QByteArray greeting;
        Replies toUser;         // first the reply to USER, then to PASS when asked for
        Replies toHousekeeping; // FEAT, TYPE, SYST
        QStringList sent;
        const char* error; // empty: the login succeeds
    } cases[] = {
        {"230 ends the login",
         "220 router\r\n",
         {"230 Welcome"},
         {"211 none", "200 ok", "215 UNIX"},
         {"USER root", "FEAT", "TYPE I", "SYST"},
         ""},
        {"232 ends the login, after a 120",
         "120 Ready in a moment\r\n220 router\r\n",
         {"232 Logged in, security ok"},
         {"211 none", "200 ok", "215 UNIX"},
         {"USER root", "FEAT", "TYPE I", "SYST"},
         ""},
        {"331 asks for the password",
         "220 router\r\n",
         {"331 Password required", "230 ok"},
         {"500 FEAT?", "200 ok", "502 no SYST"},
         {"USER root", "PASS ***", "FEAT", "TYPE I", "SYST"},
         ""},
        {"wrong password",
         "220 router\r\n",
         {"331 Password required", "530 Login incorrect."},
         {},
         {"USER root", "PASS ***"},
         "Login incorrect."},
        {"account wanted",
         "220 router\r\n",
         {"331 Password required", "332 Need account for login."},
         {},
         {"USER root", "PASS ***"},
         "Need account for login."},
        {"user refused", "220 router\r\n", {"530 No such user"}, {}, {"USER root"}, "No such user"},
        {"type refused",
         "220 router\r\n",
         {"230 ok"},
         {"211 none", "504 Type not implemented."},
         {"USER root", "FEAT", "TYPE I"},
         "TYPE I: 504 Type not implemented."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script runs on the server's thread and captures these by reference. They are
        // declared before the server, so its destructor has waited for the script before they go
        // away.
        const Replies toUser = c.toUser;
        const Replies toHousekeeping = c.toHousekeeping;
        const QByteArray greeting = c.greeting;
        ScriptedServer server([&](ScriptPeer& p) {
            // The greeting brings its own line ends, since the 120 row needs two replies in one
            // send; the other replies get theirs appended.
            p.send(greeting);
            p.expect("USER root");
            p.send(toUser[0] + "\r\n");
            if (toUser.size() > 1) {
                p.expect("PASS secret");
                p.send(toUser[1] + "\r\n");
            }
            const char* verbs[] = {"FEAT", "TYPE I", "SYST"};
            for (qsizetype i = 0; i < toHousekeeping.size(); ++i) {
                p.expect(verbs[i]);
                p.send(toHousekeeping[i] + "\r\n");
            }
            p.waitClosed();
        });
        FtpClient ftp(quick());
        Recorder rec;
        ftp.setObserver(&rec);
        const QString message = errorOf([&] { ftp.connectToHost(server.endpoint()); });
        // The whole list must match in order, which also shows that no command follows a refusal.
        // The server gets "PASS secret", while the observer must see only "PASS ***".
        EXPECT_EQ(rec.sent, c.sent);
        if (*c.error) {
            // An exact match: a refusal of USER or PASS is the bare reply text, as "Login
            // incorrect.", while a refused TYPE carries command and code, as "TYPE I: 504 Type not
            // implemented."
            EXPECT_EQ(message, c.error);
            EXPECT_FALSE(ftp.isConnected());
        } else {
            EXPECT_EQ(message, "(no error)");
            EXPECT_TRUE(ftp.isConnected());
            EXPECT_EQ(rec.logins, 1);
        }
        ftp.close();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(FtpClientFaults, An426Then226AbortsTheTransferButKeepsTheConnection) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("RETR SIDE-A.cfg");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        sendAndClose(*data, QByteArray(1000, 'c'));
        p.send("426 Connection closed; transfer aborted.\r\n");
        // The pause lets the 226 arrive apart from the 426, so the client has to wait for it
        // rather than find it already buffered.
        QThread::msleep(100);
        p.send("226 Closing data connection.\r\n");
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.waitClosed();
    });
    FtpClient ftp(quick());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    EXPECT_EQ(errorOf([&] { ftp.retrieve("SIDE-A.cfg", sink); }),
              "RETR SIDE-A.cfg: 426 Connection closed; transfer aborted.");
    EXPECT_EQ(rec.begins.size(), 1);
    EXPECT_EQ(rec.ends, 1);
    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
    EXPECT_FALSE(rec.statuses.contains("Transfer complete"));
    ftp.cwd("/"); // the 226 was taken: the next command gets its own reply
    // A 226 left unread would be taken as the answer to CWD, and the code here would be 226.
    EXPECT_EQ(ftp.lastReplyCode(), 250);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// The data connection may come before the preliminary reply; a stranger connecting to the port
// that PORT announced is turned away; the size in the 150 reply is announced.
TEST(FtpClientFaults, ActiveDataConnectionFromTheServerOnly) {
    const QByteArray payload = randomBytes(200000, 3);
    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("RETR FIRMINFO");
        // The stranger connects first, from another loopback address, so a client that took
        // whichever connection came first would pick the wrong one.
        auto stranger = p.connectData(port, QHostAddress(QStringLiteral("127.0.0.2")));
        auto data = p.connectData(port);
        sendAndClose(*data, payload);
        p.send("150 Opening BINARY mode data connection for FIRMINFO (200000 bytes).\r\n");
        p.send("226 Transfer complete.\r\n");
        QDeadlineTimer deadline(5000);
        // The stranger sends nothing and waits; the client must close it within 5 s and without a
        // byte.
        while (stranger->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
            stranger->waitForReadyRead(100);
        if (stranger->state() == QAbstractSocket::ConnectedState || !stranger->readAll().isEmpty())
            throw std::runtime_error("the stranger was served");
        p.waitClosed();
    });
    FtpClient ftp(quick());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    ftp.retrieve("FIRMINFO", sink);
    EXPECT_TRUE(sink.data() == payload);
    EXPECT_EQ(rec.begins, QList<qint64>({200000}));
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// The address in a 227 reply is ignored: the data connection goes to the control connection's peer.
TEST(FtpClientFaults, PassiveModeConnectsToTheControlPeerOnly) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        p.expect("PASV");
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost, 0);
        const quint16 port = listener.serverPort();
        // A 227 reply gives the port as high and low byte: 50000 would be 195,80, as 195 * 256 +
        // 80 = 50000. The address differs from the listener's loopback on purpose; a client that
        // followed it would not reach the listener, and the wait below would fail.
        p.send(QStringLiteral("227 Entering Passive Mode (10,255,255,1,%1,%2)\r\n")
                   .arg(port >> 8)
                   .arg(port & 0xff)
                   .toLatin1());
        p.expect("LIST");
        if (!listener.waitForNewConnection(5000))
            throw std::runtime_error("no data connection");
        // The socket is a child of the listener but declared after it, so it is deleted first and
        // drops out of the listener's children; nothing is deleted twice.
        std::unique_ptr<QTcpSocket> data(listener.nextPendingConnection());
        p.send("150 Here comes the listing\r\n");
        sendAndClose(*data, "-rw-r--r-- 1 0 0 42 Jan 1 12:00 K70-V02.frm\r\n");
        p.send("226 ok\r\n");
        p.waitClosed();
    });
    FtpClient ftp(quick());
    ftp.setDataMode(FtpDataMode::Passive);
    ftp.connectToHost(server.endpoint());
    const QList<FtpListEntry> entries = ftp.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "K70-V02.frm");
    EXPECT_EQ(entries[0].size, 42);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

TEST(FtpClientFaults, AServerThatStopsTakingAnUploadGivesItsReason) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("STOR SIDE-B.frm");
        p.send("150 Ok to send data\r\n");
        auto data = p.connectData(port);
        qint64 got = 0;
        // Takes at least 100000 of the 16 MiB offered and then breaks off, so the client is cut
        // short in the middle of sending. The broken connection alone would not tell the reason,
        // hence the 552 that follows.
        while (got < 100000 && data->waitForReadyRead(2000))
            got += data->readAll().size();
        data->abort();
        p.send("552 Quota exceeded\r\n");
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.waitClosed();
    });
    FtpClient ftp(quick());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    QBuffer source;
    source.setData(randomBytes(16 * 1024 * 1024, 4));
    source.open(QIODevice::ReadOnly);
    EXPECT_EQ(errorOf([&] { ftp.store("SIDE-B.frm", source); }), "STOR SIDE-B.frm: 552 Quota exceeded");
    EXPECT_EQ(rec.begins, QList<qint64>({16 * 1024 * 1024}));
    EXPECT_EQ(rec.ends, 1);
    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
    ftp.cwd("/");
    EXPECT_EQ(ftp.lastReplyCode(), 250);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

TEST(FtpClientFaults, AbortFromAnotherThreadEndsATransferSoon) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("RETR ");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        // A trickle: one byte every 20 ms, never idle long enough for the time limit.
        for (int i = 0; i < 500 && data->state() == QAbstractSocket::ConnectedState; ++i) {
            data->write("x");
            flush(*data);
            // The wait paces the bytes and lets the socket notice the client's disconnect, which
            // ends the loop; otherwise it stops after 500 rounds, about 10 s.
            data->waitForReadyRead(20);
        }
    });
    FtpTimeouts t;
    // Longer than the 2 s allowed below, so running into the reply limit cannot pass for a prompt
    // abort.
    t.replyMs = 5000;
    FtpClient ftp(t);
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    std::thread aborter([&] {
        QThread::msleep(400);
        ftp.abort();
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf([&] { ftp.retrieve("SIDE-A.frm", sink); }), "Aborted");
    aborter.join();
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_GT(sink.data().size(), 0) << "data reaches the sink as it arrives";
    // Unlike a transfer refused with 426 or 552, an abort gives up the control connection too, so
    // the script can end without a close() here.
    EXPECT_FALSE(ftp.isConnected());
    EXPECT_EQ(rec.ends, 1);
    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
    EXPECT_EQ(rec.statuses.last(), "Disconnected.");
    EXPECT_EQ(server.finish(), "");

    // An abort while idle ends the next call, and only that one.
    ftp.abort();
    ScriptedServer second([](ScriptPeer& p) {
        p.login();
        p.waitClosed();
    });
    // The server takes a single connection, so the aborted call must not use it up: the connect
    // after it logs in on the same server.
    EXPECT_EQ(errorOf([&] { ftp.connectToHost(second.endpoint()); }), "Aborted");
    ftp.connectToHost(second.endpoint());
    EXPECT_TRUE(ftp.isConnected());
    ftp.close();
    EXPECT_EQ(second.finish(), "");
}

TEST(FtpClientFaults, TimeLimitsComeFromTheSettings) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("rudodovu.ini"));
    // Times are written in seconds and held in milliseconds, so 2.5 becomes 2500; the rate and the
    // size are taken over as they are.
    settings.set("timeouts.connect", "2.5");
    settings.set("timeouts.reply", "0.3");
    settings.set("timeouts.data_idle", "7");
    settings.set("timeouts.min_rate", "2048");
    settings.set("limits.pseudo_file_max", "65536");
    const FtpTimeouts t = FtpTimeouts::fromSettings(settings);
    EXPECT_EQ(t.connectMs, 2500);
    EXPECT_EQ(t.replyMs, 300);
    EXPECT_EQ(t.dataIdleMs, 7000);
    EXPECT_EQ(t.minRate, 2048);
    EXPECT_EQ(t.memoryReadMaxBytes, 65536);
    // This settings file is never created, so the values read are the defaults.
    const FtpTimeouts defaults = FtpTimeouts::fromSettings(Settings(dir.filePath("none.ini")));
    EXPECT_EQ(defaults.minRate, 1024);
    EXPECT_EQ(defaults.memoryReadMaxBytes, 16 * 1024 * 1024);

    // and they bind: a silent server ends the login after the reply limit
    ScriptedServer server([](ScriptPeer& p) { p.waitClosed(); });
    FtpClient ftp(t);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf([&] { ftp.connectToHost(server.endpoint()); }),
              "No reply from the server within 0.3 s");
    // The lower bound shows that the client really waited; 250 leaves slack under the 300 ms
    // limit. The upper bound stays below the 2500 ms connect limit, so that limit cannot have
    // ended the call.
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(server.finish(), "");
}
