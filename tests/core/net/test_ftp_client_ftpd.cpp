// The client against a real server: tests/fixtures/ftpd.py (pyftpdlib) on loopback.

#include "Error.h"
#include "FtpTestSupport.h"
#include "net/FtpClient.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the FTP client against a live loopback server and compares three views of an exchange: the
// commands and notices an observer recorded, the bytes received, and the files on the server's
// disk. The fixture fills a temporary folder and then starts the server on it, so every test
// begins with the same tree. A test connects a client, attaches a Recorder where the traffic
// matters, and makes calls that return when the exchange is done or throw RudoError. The
// recorder's lists keep growing over a session, so the expected counts depend on the calls made
// before them.
constexpr qsizetype BigSize = 5 * 1024 * 1024 + 123;

class FtpdTest : public ::testing::Test {
  protected:
    // An ASSERT that fails here makes googletest skip the test body, so the tests may use server
    // without checking it. extraArgs() is called here and not in a constructor, where a virtual
    // call would not reach the override in FtpdModes.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // 5 * 1024 * 1024 + 123 is 5243003 bytes, not a multiple of 1024, so a transfer that
        // dropped or padded a short last block would fail the comparison.
        big = randomBytes(BigSize, 1);
        ASSERT_TRUE(writeFile(root.filePath("big.bin"), big));
        ASSERT_TRUE(writeFile(root.filePath("name with blanks.txt"), "hello\n"));
        ASSERT_TRUE(writeFile(root.filePath("sub/inner.txt"), "line 1\nline 2\n"));
        // With this folder the root holds exactly four entries: two files, sub and this one.
        // Several tests compare a listing's size with 4, so adding anything at the top level means
        // changing them too.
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
    // Declared after root and so destroyed before it: the server object goes first, and the folder
    // it serves is removed afterwards.
    std::unique_ptr<Ftpd> server;
};

class FtpdModes : public FtpdTest, public ::testing::WithParamInterface<FtpDataMode> {
  protected:
    QStringList extraArgs() const override {
        // A port range for PASV, as a maker's server behind a firewall has.
        return {QStringLiteral("--passive-ports"), QStringLiteral("61000-61999")};
    }
};

} // namespace

TEST_P(FtpdModes, ListRetrieveAndStoreByteExact) {
    const FtpDataMode mode = GetParam();
    FtpClient ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.setDataMode(mode);
    ftp.connectToHost(server->endpoint());
    ASSERT_TRUE(ftp.isConnected());
    // The whole list is compared, so one more command during the login, or another order, fails
    // the test. The observer sees the password masked.
    EXPECT_EQ(rec.sent, QStringList({"USER u", "PASS ***", "FEAT", "TYPE I", "SYST"}));
    EXPECT_EQ(rec.logins, 1);
    EXPECT_EQ(rec.statuses,
              QStringList({"Connecting to 127.0.0.1.", "Connected.", "Connection established"}));

    const QList<FtpListEntry> entries = ftp.list();
    QMap<QString, FtpListEntry> byName;
    for (const FtpListEntry& e : entries)
        byName.insert(e.name, e);
    EXPECT_EQ(byName.keys(),
              QStringList({"big.bin", "name with blanks.txt", "sub", QStringLiteral("新しいフォルダ1")}));
    EXPECT_EQ(byName["big.bin"].size, BigSize);
    EXPECT_TRUE(byName["sub"].isDir);
    EXPECT_TRUE(byName[QStringLiteral("新しいフォルダ1")].isDir);
    EXPECT_TRUE(rec.begins.isEmpty()) << "a listing raises no transfer notices";

    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    ftp.retrieve("big.bin", sink);
    EXPECT_TRUE(sink.data() == big);
    EXPECT_EQ(rec.begins, QList<qint64>({-1})); // pyftpdlib announces no size
    ASSERT_FALSE(rec.progress.isEmpty());
    // Progress values are running totals and not steps: the last one equals the file size, and the
    // sequence never falls.
    EXPECT_EQ(rec.progress.last(), BigSize);
    EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    EXPECT_EQ(rec.ends, 1);

    const QByteArray upload = randomBytes(3 * 1024 * 1024 + 7, 2);
    QTemporaryDir local;
    ASSERT_TRUE(writeFile(local.filePath("up.bin"), upload));
    QFile source(local.filePath("up.bin"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // Progress is cleared so that the checks below see the upload alone; begins and ends are left
    // to add up, which is why they are expected to hold two transfers.
    rec.progress.clear();
    ftp.store(QStringLiteral("新しいフォルダ1/up.bin"), source);
    EXPECT_TRUE(readFile(root.filePath(QStringLiteral("新しいフォルダ1/up.bin"))) == upload);
    EXPECT_EQ(rec.begins, QList<qint64>({-1, upload.size()}));
    ASSERT_FALSE(rec.progress.isEmpty());
    EXPECT_EQ(rec.progress.last(), upload.size());
    EXPECT_EQ(rec.ends, 2);

    if (mode == FtpDataMode::Active) {
        // One PORT each for the listing, the download and the upload: each transfer opens a new
        // data connection, and none is reused.
        EXPECT_EQ(rec.sentStartingWith("PORT ").size(), 3);
        EXPECT_TRUE(rec.sentStartingWith("PORT ")[0].startsWith("PORT 127,0,0,1,"));
        EXPECT_TRUE(rec.sentStartingWith("PASV").isEmpty());
    } else {
        EXPECT_EQ(rec.sentStartingWith("PASV").size(), 3);
        EXPECT_TRUE(rec.sentStartingWith("PORT").isEmpty());
    }
    // The listing counts here although it raised no begin or end notice, hence three status texts
    // against two ends.
    EXPECT_EQ(rec.statuses.count("Starting FTP transfer"), 3);
    EXPECT_EQ(rec.statuses.count("Transfer complete"), 3);

    ftp.close();
    EXPECT_FALSE(ftp.isConnected());
    EXPECT_EQ(rec.statuses.mid(rec.statuses.size() - 2), QStringList({"Disconnecting.", "Disconnected."}));
    EXPECT_TRUE(rec.sentStartingWith("QUIT").isEmpty());
    ftp.close(); // a second close is harmless
}

// Sessions that transfer at the same time, each on its own thread, as the firmware downloads do.
// Data connections of the sessions come and go interleaved, so the descriptors one session's data
// connection used are soon reused by another's: nothing of one session may stay tied to them.
TEST_P(FtpdModes, ConcurrentSessionsTransferIndependently) {
    constexpr int Sessions = 3;
    constexpr int Rounds = 12;
    const QByteArray small = "hello\n";
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> failures(Sessions);
    std::vector<int> done(Sessions, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < Sessions; ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            try {
                FtpClient ftp(shortTimeouts());
                ftp.setDataMode(GetParam());
                ftp.connectToHost(server->endpoint());
                for (int round = 0; round < Rounds; ++round) {
                    QBuffer sink;
                    sink.open(QIODevice::WriteOnly);
                    ftp.retrieve("name with blanks.txt", sink);
                    if (sink.data() != small)
                        throw RudoError(QStringLiteral("round %1: wrong content").arg(round));
                    if (ftp.list().size() != 4)
                        throw RudoError(QStringLiteral("round %1: wrong listing").arg(round));
                    ++done[i];
                }
                ftp.close();
            } catch (const RudoError& e) {
                failures[i] = e.message().toStdString();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < Sessions; ++i) {
        EXPECT_EQ(failures[i], "") << "session " << i;
        EXPECT_EQ(done[i], Rounds) << "session " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(DataModes, FtpdModes, ::testing::Values(FtpDataMode::Active, FtpDataMode::Passive),
                         [](const auto& info) {
                             return std::string(info.param == FtpDataMode::Active ? "Active" : "Passive");
                         });

TEST_F(FtpdTest, AnonymousCwdAndRefusalsKeepTheConnectionUsable) {
    FtpClient ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    ftp.connectToHost(server->endpoint(QStringLiteral("anonymous"), QStringLiteral("guest@example.com")));
    EXPECT_EQ(rec.sent.mid(0, 2), QStringList({"USER anonymous", "PASS ***"}));

    ftp.cwd("sub");
    EXPECT_EQ(ftp.lastReplyCode(), 250);
    QList<FtpListEntry> entries = ftp.list();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, "inner.txt");

    // Each call must fail with its reply code while the session lives on. The rows share one
    // connection, so each also shows that the refusal before it did no harm.
    const struct {
        const char* what;
        std::function<void()> call;
        int code;
        const char* command; // named in the error, before the server's own words
    } refusals[] = {
        {"CWD to a missing folder", [&] { ftp.cwd("no-such-dir"); }, 550, "CWD no-such-dir"},
        {"RETR of a missing file",
         [&] {
             QBuffer b;
             b.open(QIODevice::WriteOnly);
             ftp.retrieve("missing.bin", b);
         },
         550, "RETR missing.bin"},
        {"STOR without write permission",
         [&] {
             QBuffer b;
             b.setData("data");
             b.open(QIODevice::ReadOnly);
             ftp.store("new.txt", b);
         },
         550, "STOR new.txt"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            r.call();
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_EQ(ftp.lastReplyCode(), r.code);
            // The first row expects CWD no-such-dir: 550 followed by the server's text, so
            // lastReplyText() has to come without the code.
            EXPECT_EQ(e.message(),
                      QStringLiteral("%1: %2 %3").arg(r.command).arg(r.code).arg(ftp.lastReplyText()));
            EXPECT_FALSE(e.message().isEmpty());
        }
        EXPECT_TRUE(ftp.isConnected());
    }
    ftp.cwd("/");
    EXPECT_EQ(ftp.list().size(), 4);
    EXPECT_FALSE(QFile::exists(root.filePath("sub/new.txt")));
}

TEST_F(FtpdTest, TypeIsSentOnlyWhenTheWantedTypeChanges) {
    FtpClient ftp(shortTimeouts());
    Recorder rec;
    ftp.setObserver(&rec);
    EXPECT_EQ(ftp.transferType(), FtpType::Image);
    ftp.setTransferType(FtpType::Ascii); // remembered while closed
    ftp.connectToHost(server->endpoint());
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE A"}));

    QBuffer text;
    text.open(QIODevice::WriteOnly);
    ftp.retrieve("sub/inner.txt", text);
    // Each of the two line ends gains a CR, so the 14 bytes on disk arrive as 16.
    EXPECT_EQ(text.data(), "line 1\r\nline 2\r\n"); // pyftpdlib sends ASCII with CR LF
    ftp.setTransferType(FtpType::Ascii);
    EXPECT_EQ(rec.sentStartingWith("TYPE").size(), 1);

    ftp.setTransferType(FtpType::Image); // sent at once while connected
    EXPECT_EQ(rec.sent.last(), "TYPE I");
    QBuffer binary;
    binary.open(QIODevice::WriteOnly);
    ftp.retrieve("sub/inner.txt", binary);
    EXPECT_EQ(binary.data(), "line 1\nline 2\n");
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE A", "TYPE I"}));

    // The type survives the connection: the next login announces it.
    ftp.close();
    rec.sent.clear();
    ftp.connectToHost(server->endpoint());
    EXPECT_EQ(rec.sentStartingWith("TYPE"), QStringList({"TYPE I"}));
}

TEST_F(FtpdTest, ResolvesNamesAndReportsLoginAndNetworkFailures) {
    {
        FtpClient ftp(shortTimeouts());
        Recorder rec;
        ftp.setObserver(&rec);
        FtpEndpoint e = server->endpoint();
        e.host = "localhost";
        ftp.connectToHost(e);
        EXPECT_EQ(rec.statuses.mid(0, 2),
                  QStringList({"Resolving hostname localhost.", "Connecting to 127.0.0.1."}));
    }
    {
        FtpClient ftp(shortTimeouts());
        Recorder rec;
        ftp.setObserver(&rec);
        try {
            ftp.connectToHost(server->endpoint("u", "wrong"));
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_EQ(ftp.lastReplyCode(), 530);
            // A refused login gives the server's text alone, without the command and code that
            // refusals after the login carry.
            EXPECT_EQ(e.message(), ftp.lastReplyText());
        }
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_EQ(rec.statuses.last(), "Disconnected.");
        EXPECT_EQ(rec.logins, 0);
    }
    {
        FtpClient ftp(shortTimeouts());
        FtpEndpoint e = server->endpoint();
        e.port = closedPort();
        try {
            ftp.connectToHost(e);
            ADD_FAILURE() << "no error";
        } catch (const RudoError& err) {
            EXPECT_EQ(err.message(), "Connection refused");
        }
        // The invalid top-level domain is reserved and does not resolve. The same client is used
        // again, so a failed attempt must leave it able to start another.
        e.host = "no-such-host.invalid";
        EXPECT_THROW(ftp.connectToHost(e), RudoError);
    }
    {
        FtpClient ftp(shortTimeouts());
        EXPECT_THROW(ftp.list(), RudoError); // not connected
        ftp.connectToHost(server->endpoint());
        // CR LF ends an FTP command, so this name sent as it stands would become a CWD followed by
        // a DELE. The file check after it shows that no deletion took place.
        EXPECT_THROW(ftp.cwd("a\r\nDELE big.bin"), RudoError) << "no command smuggled in a name";
        EXPECT_TRUE(QFile::exists(root.filePath("big.bin")));
        EXPECT_THROW(ftp.cwd(QStringLiteral("〜")), RudoError) << "a name CP932 cannot hold";
        EXPECT_TRUE(ftp.isConnected());
    }
}

// The client runs on worker threads that have no event loop, and may change threads between calls.
TEST_F(FtpdTest, WorksOnThreadsWithoutEventLoop) {
    FtpClient ftp(shortTimeouts());
    std::string failure;
    // An exception that leaves a std::thread function ends the program, so the error is turned
    // into text here. failure needs no lock: it is read after the thread has ended.
    auto guarded = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const RudoError& e) {
            failure = e.message().toStdString();
        }
    };
    // This thread is gone before the next call, so nothing the connection needs may be bound to
    // the thread that opened it.
    std::thread([&] { guarded([&] { ftp.connectToHost(server->endpoint()); }); }).join();
    ASSERT_EQ(failure, "");

    QByteArray received;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        guarded([&] {
            QBuffer sink;
            sink.open(QIODevice::WriteOnly);
            ftp.setDataMode(FtpDataMode::Passive);
            ftp.retrieve("big.bin", sink);
            received = sink.data();
        });
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(60000));
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(received == big);

    std::thread([&] {
        guarded([&] {
            ftp.setDataMode(FtpDataMode::Active);
            EXPECT_EQ(ftp.list().size(), 4);
        });
    }).join();
    EXPECT_EQ(failure, "");
    ftp.close(); // and back on the test's own thread
    EXPECT_FALSE(ftp.isConnected());
}
