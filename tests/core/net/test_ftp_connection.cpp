// The blocking connection (FtpConnection on the shared engine) as the router operations and the maker
// site jobs use it: against tests/fixtures/ftpd.py (pyftpdlib) in both data modes, and against scripted
// servers for the login dialects, refusals in the middle of a transfer, the data connection's peer, and
// the time and size limits of the settings.

#include "FtpFaultCases.h"
#include "FtpHostileCases.h"
#include "FtpTestSupport.h"
#include "core/Error.h"
#include "core/net/FtpConnection.h"
#include "core/router/RouterOperations.h"
#include "core/settings/Settings.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Drives FtpConnection through whole sessions, first against a live loopback server over a
// temporary folder and then against scripted servers that send chosen replies. A Recorder collects
// commands, replies and notices, errorOf() turns a thrown RudoError into text, and the tests
// compare these with what arrived. The scripted tests build the server with its script, run the
// client, and read the script's result from finish(). Where a script ends in waitClosed(), the
// client is closed before finish(), because the script waits for it to go. The last tests take
// their time and size limits from an ini file.
QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RudoError& e) {
        return e.message();
    }
    // A text and not an empty string, so that a call that did not fail is told apart from an error
    // whose message is empty.
    return QStringLiteral("(no error)");
}

// 5243003 bytes: the odd size is no multiple of any power-of-two block, so the final piece of a
// transfer in such blocks is a short one.
constexpr qsizetype BigSize = 5 * 1024 * 1024 + 123;

// Each test gets its own folder and server, so an upload or a changed working folder cannot reach
// another test. Members are destroyed in reverse order, the server before the folder it serves.
class ConnectionFtpd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        big = randomBytes(BigSize, 1);
        ASSERT_TRUE(writeFile(root.filePath("big.bin"), big));
        ASSERT_TRUE(writeFile(root.filePath("name with blanks.txt"), "hello\n"));
        ASSERT_TRUE(writeFile(root.filePath("sub/inner.txt"), "line 1\nline 2\n"));
        ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("新しいフォルダ1/x.cfg")), "x"));
        server = std::make_unique<Ftpd>(root.path(), extraArgs());
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
    }
    virtual QStringList extraArgs() const { return {}; }

    FtpTimeouts shortTimeouts() const {
        FtpTimeouts t;
        t.connectMs = 5000;
        t.replyMs = 10000;
        t.dataIdleMs = 10000;
        return t;
    }

    QTemporaryDir root;
    QByteArray big;
    std::unique_ptr<Ftpd> server;
};

class ConnectionFtpdModes : public ConnectionFtpd, public ::testing::WithParamInterface<FtpDataMode> {
  protected:
    QStringList extraArgs() const override {
        // A port range for PASV, as a maker's server behind a firewall has.
        return {QStringLiteral("--passive-ports"), QStringLiteral("61000-61999")};
    }
};

} // namespace

TEST_P(ConnectionFtpdModes, ListRetrieveAndStoreByteExact) {
    const FtpDataMode mode = GetParam();
    FtpConnection ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.setDataMode(mode);
    ftp.connectToHost(server->endpoint());
    ASSERT_TRUE(ftp.isConnected());
    EXPECT_EQ(rec.sent, QStringList({"USER u", "PASS ***", "FEAT", "TYPE I", "SYST"}));
    EXPECT_EQ(rec.logins, 1);
    EXPECT_EQ(rec.statuses,
              QStringList({"Connecting to 127.0.0.1.", "Connected.", "Connection established"}));

    const QList<FtpListEntry> entries = ftp.list();
    // QMap sorts by name, which makes the comparison independent of the order the server lists in.
    QMap<QString, FtpListEntry> byName;
    for (const FtpListEntry& e : entries)
        byName.insert(e.name, e);
    EXPECT_EQ(byName.keys(),
              QStringList({"big.bin", "name with blanks.txt", "sub", QStringLiteral("新しいフォルダ1")}));
    EXPECT_EQ(byName["big.bin"].size, BigSize);
    EXPECT_TRUE(byName["sub"].isDir);
    EXPECT_TRUE(byName[QStringLiteral("新しいフォルダ1")].isDir);
    EXPECT_TRUE(rec.begins.isEmpty()) << "a listing raises no transfer notices";

    EXPECT_TRUE(ftp.retrieveToMemory("big.bin") == big);
    EXPECT_EQ(rec.begins, QList<qint64>({-1})); // pyftpdlib announces no size
    ASSERT_FALSE(rec.progress.isEmpty());
    EXPECT_EQ(rec.progress.last(), BigSize);
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    EXPECT_EQ(rec.ends, 1);

    const QByteArray upload = randomBytes(3 * 1024 * 1024 + 7, 2);
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("up.bin"), upload));
    // Totals start again with each transfer, so the download's values must go before the upload's
    // are checked.
    rec.progress.clear();
    ftp.storeFromFile(QStringLiteral("新しいフォルダ1/up.bin"), local.filePath("up.bin"));
    EXPECT_TRUE(readFile(root.filePath(QStringLiteral("新しいフォルダ1/up.bin"))) == upload);
    // The first entry is the download of unknown size; the second is the local file's length, 3 *
    // 1024 * 1024 + 7 = 3145735, known before sending.
    EXPECT_EQ(rec.begins, QList<qint64>({-1, upload.size()}));
    ASSERT_FALSE(rec.progress.isEmpty());
    EXPECT_EQ(rec.progress.last(), upload.size());
    EXPECT_EQ(rec.ends, 2);

    if (mode == FtpDataMode::Active) {
        EXPECT_EQ(rec.sentStartingWith("PORT ").size(), 3);
        // PORT carries the address with commas for dots and then the port as two numbers, which
        // can differ from run to run and are left unchecked.
        EXPECT_TRUE(rec.sentStartingWith("PORT ")[0].startsWith("PORT 127,0,0,1,"));
        EXPECT_TRUE(rec.sentStartingWith("PASV").isEmpty());
    } else {
        EXPECT_EQ(rec.sentStartingWith("PASV").size(), 3);
        EXPECT_TRUE(rec.sentStartingWith("PORT").isEmpty());
    }
    EXPECT_EQ(rec.statuses.count("Starting FTP transfer"), 3);
    EXPECT_EQ(rec.statuses.count("Transfer complete"), 3);

    ftp.close();
    EXPECT_FALSE(ftp.isConnected());
    EXPECT_EQ(rec.statuses.mid(rec.statuses.size() - 2), QStringList({"Disconnecting.", "Disconnected."}));
    EXPECT_TRUE(rec.sentStartingWith("QUIT").isEmpty());
    ftp.close(); // a second close is harmless
}

// The lambda supplies the last part of each test name, so a failing run shows its data mode. A
// further mode would need its own text here, as the names must be unique.
INSTANTIATE_TEST_SUITE_P(DataModes, ConnectionFtpdModes,
                         ::testing::Values(FtpDataMode::Active, FtpDataMode::Passive), [](const auto& info) {
                             return std::string(info.param == FtpDataMode::Active ? "Active" : "Passive");
                         });

TEST_F(ConnectionFtpd, AnonymousCwdAndRefusalsKeepTheConnectionUsable) {
    FtpConnection ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server->endpoint(QStringLiteral("anonymous"), QStringLiteral("guest@example.com")));
    EXPECT_EQ(rec.sent.mid(0, 2), QStringList({"USER anonymous", "PASS ***"}));

    ftp.cwd("sub");
    EXPECT_EQ(ftp.lastReplyCode(), 250);
    QList<FtpListEntry> entries = ftp.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "inner.txt");

    // All rows run on one connection from inside sub, so each starts from the state the previous
    // refusal left. The last needs a user without write permission, hence the anonymous login.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* command; // named in the error, before the server's own words
    } refusals[] = {
        {"CWD to a missing folder", [&] { ftp.cwd("no-such-dir"); }, "CWD no-such-dir"},
        {"RETR of a missing file", [&] { ftp.retrieveToMemory("missing.bin"); }, "RETR missing.bin"},
        {"STOR without write permission", [&] { ftp.storeFromMemory("new.txt", "data"); }, "STOR new.txt"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const QString message = errorOf(r.call);
        EXPECT_EQ(ftp.lastReplyCode(), 550);
        // The command, then the server's reply as it gave it.
        ASSERT_FALSE(rec.received.isEmpty());
        // For the first row this is CWD no-such-dir: followed by the whole reply line, so the code
        // 550 comes from the recorded reply and is not added here.
        EXPECT_EQ(message, QStringLiteral("%1: %2").arg(r.command, rec.received.last()));
        EXPECT_TRUE(rec.received.last().startsWith("550 ")) << rec.received.last().toStdString();
        EXPECT_TRUE(ftp.isConnected());
    }
    ftp.cwd("/");
    EXPECT_EQ(ftp.list().size(), 4);
    EXPECT_FALSE(QFile::exists(root.filePath("sub/new.txt")));
}

// TYPE goes to the server only when the wanted type differs from the one it has: at the login, and
// before a transfer after a change.
TEST_F(ConnectionFtpd, TypeIsSentOnlyWhenTheWantedTypeChanges) {
    FtpConnection ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    EXPECT_EQ(ftp.transferType(), FtpType::Image);
    ftp.setTransferType(FtpType::Ascii); // remembered while closed
    ftp.connectToHost(server->endpoint());
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE A"}));

    EXPECT_EQ(ftp.retrieveToMemory("sub/inner.txt"), "line 1\r\nline 2\r\n"); // pyftpdlib: ASCII with CR LF
    ftp.setTransferType(FtpType::Ascii);
    // The second download in the same type is what could provoke a repeated TYPE, as the command
    // goes out with a transfer; the count has to stay at one.
    EXPECT_EQ(ftp.retrieveToMemory("sub/inner.txt"), "line 1\r\nline 2\r\n");
    EXPECT_EQ(rec.sentStartingWith("TYPE").size(), 1);

    // Nothing is checked until a download has run, because the change reaches the server with the
    // next transfer.
    ftp.setTransferType(FtpType::Image);
    EXPECT_EQ(ftp.retrieveToMemory("sub/inner.txt"), "line 1\nline 2\n");
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE A", "TYPE I"}));

    // The type survives the connection: the next login announces it.
    ftp.close();
    rec.sent.clear();
    ftp.connectToHost(server->endpoint());
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE I"}));
    ftp.close();
}

TEST_F(ConnectionFtpd, ResolvesNamesAndReportsLoginAndNetworkFailures) {
    {
        FtpConnection ftp(shortTimeouts());
        Recorder rec;
        ftp.setObserver(&rec);
        FtpEndpoint e = server->endpoint();
        e.host = "localhost";
        ftp.connectToHost(e);
        EXPECT_EQ(rec.statuses.mid(0, 2),
                  QStringList({"Resolving hostname localhost.", "Connecting to 127.0.0.1."}));
        ftp.close();
    }
    {
        FtpConnection ftp(shortTimeouts());
        Recorder rec;
        ftp.setObserver(&rec);
        const QString message = errorOf([&] { ftp.connectToHost(server->endpoint("u", "wrong")); });
        EXPECT_EQ(ftp.lastReplyCode(), 530);
        ASSERT_FALSE(rec.received.isEmpty());
        // mid(4) cuts the three digits and the space, so 530 plus text leaves the text. Login
        // refusals carry no command name, unlike refusals of later commands.
        EXPECT_EQ(message, rec.received.last().mid(4)) << "the server's words as they stand";
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_EQ(rec.statuses.last(), "Disconnected.");
        EXPECT_EQ(rec.logins, 0);
    }
    {
        FtpConnection ftp(shortTimeouts());
        FtpEndpoint e = server->endpoint();
        e.port = closedPort();
        EXPECT_EQ(errorOf([&] { ftp.connectToHost(e); }), "Connection refused");
        e.host = "no-such-host.invalid";
        EXPECT_THROW(ftp.connectToHost(e), RudoError);
    }
    {
        FtpConnection ftp(shortTimeouts());
        EXPECT_THROW(ftp.list(), RudoError); // not connected
        ftp.connectToHost(server->endpoint());
        EXPECT_THROW(ftp.cwd("a\r\nDELE big.bin"), RudoError) << "no command smuggled in a name";
        EXPECT_TRUE(QFile::exists(root.filePath("big.bin")));
        // A name CP932 cannot hold fails its own call and nothing else.
        EXPECT_EQ(errorOf([&] { ftp.cwd(QStringLiteral("〜")); }),
                  QStringLiteral("The character \"〜\" (U+301C) cannot be written in CP932"));
        EXPECT_TRUE(ftp.isConnected());
        // A listing shows more than isConnected() does: command and reply are still in step after
        // the two refused names.
        EXPECT_EQ(ftp.list().size(), 4);
        ftp.close();
        FtpEndpoint e = server->endpoint();
        e.password = QStringLiteral("pass〜word");
        EXPECT_EQ(errorOf([&] { ftp.connectToHost(e); }),
                  QStringLiteral("The character \"〜\" (U+301C) cannot be written in CP932"));
        // The password still holds its unwritable character, yet the error expected is the one for
        // line breaks, so which of the two is reported first is part of what is tested.
        e.user = QStringLiteral("u\r\nDELE big.bin");
        EXPECT_EQ(errorOf([&] { ftp.connectToHost(e); }),
                  "A name or value sent to the server must not contain line breaks");
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_TRUE(QFile::exists(root.filePath("big.bin")));
    }
}

// The connection is used from worker threads that have no event loop, and may change threads between
// calls.
TEST_F(ConnectionFtpd, WorksOnThreadsWithoutEventLoop) {
    FtpConnection ftp(shortTimeouts());
    std::string failure;
    // An error has to be caught on the thread it arises on, since leaving the thread function
    // would end the program. failure is read after each thread has ended, so no lock is needed.
    auto guarded = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const RudoError& e) {
            failure = e.message().toStdString();
        }
    };
    std::thread([&] { guarded([&] { ftp.connectToHost(server->endpoint()); }); }).join();
    ASSERT_EQ(failure, "");

    QByteArray received;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        guarded([&] {
            ftp.setDataMode(FtpDataMode::Passive);
            received = ftp.retrieveToMemory("big.bin");
        });
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(120000));
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(received == big);

    int entries = 0;
    std::thread([&] {
        guarded([&] {
            ftp.setDataMode(FtpDataMode::Active);
            entries = static_cast<int>(ftp.list().size());
        });
    }).join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(entries, 4);
    ftp.close(); // and back on the test's own thread
    EXPECT_FALSE(ftp.isConnected());
}

TEST(ConnectionLogin, LoginVariants) {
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
        const Replies toUser = c.toUser;
        const Replies toHousekeeping = c.toHousekeeping;
        const QByteArray greeting = c.greeting;
        ScriptedServer server([&](ScriptPeer& p) {
            p.send(greeting);
            p.expect("USER root");
            p.send(toUser[0] + "\r\n");
            // One reply means the exchange ended with USER, by 230, 232 or a refusal, and no PASS
            // is expected; two mean the first was a 331.
            if (toUser.size() > 1) {
                p.expect("PASS secret");
                p.send(toUser[1] + "\r\n");
            }
            const char* verbs[] = {"FEAT", "TYPE I", "SYST"};
            // The index pairs each reply with its command, so the replies must keep the order
            // FEAT, TYPE, SYST. A 500 to FEAT or a 502 to SYST does not fail the login, while a
            // 504 to TYPE does.
            for (qsizetype i = 0; i < toHousekeeping.size(); ++i) {
                p.expect(verbs[i]);
                p.send(toHousekeeping[i] + "\r\n");
            }
            p.waitClosed();
        });
        FtpConnection ftp(quick());
        Recorder rec;
        ftp.setObserver(&rec);
        const QString message = errorOf([&] { ftp.connectToHost(server.endpoint()); });
        // The script received the real password and the recorder holds PASS ***: the masking
        // concerns the notice and not the command sent.
        EXPECT_EQ(rec.sent, c.sent);
        if (*c.error) {
            // A refusal of USER or PASS yields the server's words alone; the refused TYPE names
            // its command and code.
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

// A 426 (then 226) during a download and a 552 from a server that stopped taking an upload part-way:
// each fails its transfer with the server's reason, ends its transfer notices as aborted, and leaves
// the control connection usable for the next command.
TEST(ConnectionTransfers, RefusalsInTheMiddleOfATransferKeepTheConnection) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        auto port = p.expectPort();
        p.expect("RETR SIDE-A.cfg");
        p.send("150 Opening data connection\r\n");
        auto data = p.connectData(port);
        // The data connection closes after 1000 bytes just as a complete download would, so the
        // 426 is what marks the failure.
        sendAndClose(*data, QByteArray(1000, 'c'));
        p.send("426 Connection closed; transfer aborted.\r\n");
        // The pause separates the two replies, so the client meets the 426 with the 226 still to
        // come. Left unread, that 226 would be taken as the answer to CWD.
        QThread::msleep(100);
        p.send("226 Closing data connection.\r\n");
        p.expect("CWD /");
        p.send("250 ok\r\n");

        port = p.expectPort();
        p.expect("STOR SIDE-B.frm");
        p.send("150 Ok to send data\r\n");
        data = p.connectData(port);
        qint64 got = 0;
        // Stops once 100000 bytes are in, or after two seconds without data. The image has 16 MiB,
        // so the server breaks off while the client still has data to send.
        while (got < 100000 && data->waitForReadyRead(2000))
            got += data->readAll().size();
        data->abort();
        p.send("552 Quota exceeded\r\n");
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.waitClosed();
    });
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("image.frm"), randomBytes(16 * MiB, 4)));
    FtpConnection ftp(quick());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());

    EXPECT_EQ(errorOf([&] { ftp.retrieveToMemory("SIDE-A.cfg"); }),
              "RETR SIDE-A.cfg: 426 Connection closed; transfer aborted.");
    EXPECT_EQ(rec.begins.size(), 1);
    EXPECT_EQ(rec.ends, 1);
    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
    EXPECT_FALSE(rec.statuses.contains("Transfer complete"));
    ftp.cwd("/"); // the 226 was taken: the next command gets its own reply
    EXPECT_EQ(ftp.lastReplyCode(), 250);

    // The download left its own Transfer aborted in the list, which would satisfy the check for
    // the upload.
    rec.statuses.clear();
    EXPECT_EQ(errorOf([&] { ftp.storeFromFile("SIDE-B.frm", local.filePath("image.frm")); }),
              "STOR SIDE-B.frm: 552 Quota exceeded");
    EXPECT_EQ(rec.begins.mid(1), QList<qint64>({16 * MiB}));
    EXPECT_EQ(rec.ends, 2);
    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
    EXPECT_FALSE(rec.statuses.contains("Transfer complete"));
    ftp.cwd("/");
    EXPECT_EQ(ftp.lastReplyCode(), 250);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// Active mode: the data connection may come before the preliminary reply; a stranger connecting to
// the port that PORT announced is turned away; the size in the 150 reply is announced.
TEST(ConnectionTransfers, ActiveDataConnectionFromTheServerOnly) {
    const QByteArray payload = randomBytes(200000, 3);
    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        const auto port = p.expectPort();
        p.expect("RETR FIRMINFO");
        // The stranger connects first, from another loopback address, so a client that took
        // whichever connection came first would pick the wrong one.
        auto stranger = p.connectData(port, QHostAddress(QStringLiteral("127.0.0.2")));
        auto data = p.connectData(port);
        // Everything is sent and closed before the 150 goes out, so the client must hold on to a
        // data connection that ended ahead of the reply.
        sendAndClose(*data, payload);
        p.send("150 Opening BINARY mode data connection for FIRMINFO (200000 bytes).\r\n");
        p.send("226 Transfer complete.\r\n");
        QDeadlineTimer deadline(5000);
        // waitForReadyRead() lets the socket notice a disconnect without an event loop; waits of
        // up to 100 ms are repeated until that happens or five seconds are up.
        while (stranger->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
            stranger->waitForReadyRead(100);
        if (stranger->state() == QAbstractSocket::ConnectedState || !stranger->readAll().isEmpty())
            throw std::runtime_error("the stranger was served");
        p.waitClosed();
    });
    FtpConnection ftp(quick());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server.endpoint());
    EXPECT_TRUE(ftp.retrieveToMemory("FIRMINFO") == payload);
    // Taken from the (200000 bytes) in the 150 reply; where a server announces no size, the notice
    // carries -1.
    EXPECT_EQ(rec.begins, QList<qint64>({200000}));
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// Passive mode: the address in a 227 reply is ignored; the data connection goes to the control
// connection's peer.
TEST(ConnectionTransfers, PassiveModeConnectsToTheControlPeerOnly) {
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        p.expect("PASV");
        QTcpServer listener;
        // Port 0 lets the system choose a free port. Listening on loopback alone means that a
        // client that followed the address in the 227 would not arrive here.
        listener.listen(QHostAddress::LocalHost, 0);
        const quint16 port = listener.serverPort();
        // The port goes out as two bytes, high then low: 50000 becomes 195,80, since 195 * 256 +
        // 80 = 50000.
        p.send(QStringLiteral("227 Entering Passive Mode (10,255,255,1,%1,%2)\r\n")
                   .arg(port >> 8)
                   .arg(port & 0xff)
                   .toLatin1());
        p.expect("LIST");
        if (!listener.waitForNewConnection(5000))
            throw std::runtime_error("no data connection");
        // The socket is a child of listener. Being declared later it is deleted first, which takes
        // it off the parent's list and avoids a second delete.
        std::unique_ptr<QTcpSocket> data(listener.nextPendingConnection());
        p.send("150 Here comes the listing\r\n");
        sendAndClose(*data, "-rw-r--r-- 1 0 0 42 Jan 1 12:00 K70-V02.frm\r\n");
        p.send("226 ok\r\n");
        p.waitClosed();
    });
    FtpConnection ftp(quick());
    ftp.setDataMode(FtpDataMode::Passive);
    ftp.connectToHost(server.endpoint());
    const QList<FtpListEntry> entries = ftp.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "K70-V02.frm");
    EXPECT_EQ(entries[0].size, 42);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

TEST(ConnectionLimits, TimeLimitsComeFromTheSettings) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("rudodovu.ini"));
    // Times are written in seconds and kept in milliseconds: 2.5 becomes 2500 and 0.3 becomes 300.
    // The rate and the size limit are taken over as they are.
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
    // No such file was written, so these values are the built-in defaults.
    const FtpTimeouts defaults = FtpTimeouts::fromSettings(Settings(dir.filePath("none.ini")));
    EXPECT_EQ(defaults.minRate, 1024);
    EXPECT_EQ(defaults.memoryReadMaxBytes, 16 * 1024 * 1024);

    // and they bind: a silent server ends the login after the reply limit, not before it
    ScriptedServer server([](ScriptPeer& p) { p.waitClosed(); });
    FtpConnection ftp(t);
    QElapsedTimer timer;
    timer.start();
    // The connection itself succeeds and then no greeting comes, so the reply limit ends the
    // attempt and not the connect limit of 2.5 s.
    EXPECT_EQ(errorOf([&] { ftp.connectToHost(server.endpoint()); }),
              "No reply from the server within 0.3 s");
    // A lower bound alone, so that a slow machine cannot fail the test.
    EXPECT_GE(timer.elapsed(), 300);
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// The router operations read pseudo-files into memory under the size limit of the settings.
TEST(ConnectionLimits, PseudoFileReadsStopAtTheSettingsSizeLimit) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("rudodovu.ini"));
    settings.set("limits.pseudo_file_max", "65536");
    ScriptedServer server([](ScriptPeer& p) {
        p.login();
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.expect("TYPE A");
        p.send("200 ok\r\n");
        const auto port = p.expectPort();
        p.expect("RETR FIRMINFO");
        p.send("150 Opening data connection.\r\n");
        auto data = p.connectData(port);
        // Sends until the connection breaks, so this script finishes because the client cuts the
        // transfer off, not because the data runs out.
        streamUntilBroken(*data);
    });
    FtpConnection ftp(FtpTimeouts::fromSettings(settings));
    RouterOpObserver quiet;
    const QString message = errorOf([&] {
        // getFirmInfo() does the connecting and the login itself, so ftp is handed over closed;
        // the script above shows the commands it sends before RETR.
        RouterOps::getFirmInfo(ftp, RouterTarget{"127.0.0.1", server.port(), "root", "secret"}, quiet);
    });
    EXPECT_EQ(message,
              "RETR FIRMINFO: more data than the size limit of 65536 bytes; the transfer was broken off");
    EXPECT_EQ(server.finish(), "");
}
