// Hostile servers on the data connection: one that streams without end, one that goes on sending after
// its final reply, a trickle, a reset after part of the data followed by 226, a size that differs from
// the one announced. Each fault runs in both data modes, for downloads and, where the fault exists
// there, for uploads; each must end in a clear error within the time limits without taking what came
// after the final reply, and the clean exchange must still succeed.

#include "Error.h"
#include "FtpTestSupport.h"
#include "net/FtpClient.h"
#include "router/RouterOperations.h"
#include "settings/Settings.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

constexpr qint64 MiB = 1024 * 1024;

FtpTimeouts hostileLimits() {
    FtpTimeouts t;
    t.connectMs = 2000;
    t.replyMs = 2000;
    t.dataIdleMs = 1000;
    t.minRate = MiB; // per second: after 1 s, anything slower than this is a trickle
    return t;
}

QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RudoError& e) {
        return e.message();
    }
    return QString();
}

// Writes chunks until the client breaks the connection off (at most 10 s).
void streamUntilBroken(QTcpSocket& data) {
    const QByteArray block(64 * 1024, 'z');
    const QDeadlineTimer deadline(10000);
    while (data.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        data.write(block);
        data.waitForBytesWritten(100);
        data.readAll();
    }
}

// Reads until the client ends the stream, or until `atLeast` bytes have come.
QByteArray readUntil(QTcpSocket& data, qint64 atLeast = -1) {
    QByteArray got;
    const QDeadlineTimer deadline(10000);
    while (data.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired() &&
           (atLeast < 0 || got.size() < atLeast)) {
        data.waitForReadyRead(100);
        got += data.readAll();
    }
    return got + data.readAll();
}

void closeCleanly(QTcpSocket& data) {
    flushSocket(data);
    data.disconnectFromHost();
    if (data.state() != QAbstractSocket::UnconnectedState)
        data.waitForDisconnected(5000);
}

using DataScript = std::function<void(ScriptPeer&, QTcpSocket&)>;

struct HostileCase {
    const char* name;
    QByteArray announce; // the 150 reply to RETR
    DataScript download; // the server's side of a download's data connection; null: no such fault
    DataScript upload;
    const char* error;        // part of the client's error; empty: the transfer succeeds
    qint64 downloadSinkBytes; // what the sink must hold afterwards; -1: not checked
    qint64 sizeLimit = -1;    // of the download
};

} // namespace

TEST(FtpClientHostile, DataConnectionFaultsEndInClearErrors) {
    const QByteArray payload = randomBytes(512 * 1024, 7);
    const QByteArray upload = randomBytes(4 * MiB, 8);
    const QByteArray sized = "150 Opening BINARY mode data connection for F (%1 bytes).\r\n";
    const HostileCase cases[] = {
        {"clean transfer", QString::fromLatin1(sized).arg(payload.size()).toLatin1(),
         [&](ScriptPeer& p, QTcpSocket& data) {
             data.write(payload);
             closeCleanly(data);
             p.send("226 Transfer complete.\r\n");
         },
         [&](ScriptPeer& p, QTcpSocket& data) {
             if (readUntil(data) != upload)
                 throw std::runtime_error("the upload arrived damaged");
             p.send("226 Transfer complete.\r\n");
         },
         "", payload.size()},
        {"endless stream", "150 Opening data connection.\r\n",
         [](ScriptPeer&, QTcpSocket& data) { streamUntilBroken(data); }, nullptr,
         "RETR F: more data than the size limit of 1 MiB (1048576 bytes)", -1, MiB},
        {"226, then more data", "150 Opening data connection.\r\n",
         [&](ScriptPeer& p, QTcpSocket& data) {
             data.write(payload.left(100000));
             flushSocket(data);
             QThread::msleep(150);
             p.send("226 Transfer complete.\r\n");
             QThread::msleep(400); // what follows comes after the reply, also on a loaded machine
             streamUntilBroken(data);
         },
         nullptr, "RETR F: the server went on sending data after its final reply", 100000},
        {"trickle that keeps the idle limit at bay", "150 Opening data connection.\r\n",
         [](ScriptPeer&, QTcpSocket& data) {
             for (int i = 0; i < 40 && data.state() == QAbstractSocket::ConnectedState; ++i) {
                 data.write("x");
                 data.waitForBytesWritten(100);
                 data.waitForReadyRead(250);
             }
         },
         [](ScriptPeer&, QTcpSocket& data) {
             // Takes 64 KiB every 200 ms: never idle, far below the lowest rate.
             data.setReadBufferSize(64 * 1024);
             const QDeadlineTimer deadline(10000);
             while (data.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
                 data.waitForReadyRead(200);
                 data.read(64 * 1024);
                 QThread::msleep(200);
             }
         },
         "below the lowest transfer rate of 1048576 bytes/s", -1},
        {"reset after part of the data, then 226", "150 Opening data connection for F (1000000 bytes).\r\n",
         [](ScriptPeer& p, QTcpSocket& data) {
             data.write(QByteArray(38, 'c'));
             flushSocket(data);
             QThread::msleep(100);
             resetSocket(data);
             p.send("226 Transfer complete.\r\n");
         },
         [&](ScriptPeer& p, QTcpSocket& data) {
             readUntil(data, upload.size() - 100000);
             resetSocket(data);
             p.send("226 Transfer complete.\r\n");
         },
         "the data connection was broken off after", -1},
        {"fewer bytes than announced", QString::fromLatin1(sized).arg(5000).toLatin1(),
         [](ScriptPeer& p, QTcpSocket& data) {
             data.write(QByteArray(4000, 'c'));
             closeCleanly(data);
             p.send("226 Transfer complete.\r\n");
         },
         nullptr, "RETR F: 4000 bytes arrived, but the server announced 5000", -1},
    };
    for (const FtpDataMode mode : {FtpDataMode::Active, FtpDataMode::Passive}) {
        for (const HostileCase& c : cases) {
            for (const bool isDownload : {true, false}) {
                const DataScript& script = isDownload ? c.download : c.upload;
                if (!script)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (isDownload ? ", download" : ", upload") +
                             (mode == FtpDataMode::Passive ? ", passive" : ", active"));
                ScriptedServer server([&](ScriptPeer& p) {
                    p.login();
                    ScriptPeer::DataChannel channel = p.beginData();
                    p.expect(isDownload ? "RETR F" : "STOR F");
                    p.send(isDownload ? c.announce : QByteArray("150 Ok to send data.\r\n"));
                    std::unique_ptr<QTcpSocket> data = p.openData(channel);
                    script(p, *data);
                    p.waitClosed();
                });
                FtpClient ftp(hostileLimits());
                ftp.setDataMode(mode);
                Recorder rec;
                ftp.setObserver(&rec);
                QBuffer sink;
                sink.open(QIODevice::WriteOnly);
                QBuffer source;
                source.setData(upload);
                source.open(QIODevice::ReadOnly);
                QElapsedTimer timer;
                timer.start();
                const QString message = errorOf([&] {
                    ftp.connectToHost(server.endpoint());
                    if (isDownload)
                        ftp.retrieve("F", sink, c.sizeLimit);
                    else
                        ftp.store("F", source);
                });
                EXPECT_LT(timer.elapsed(), 5000);
                if (*c.error) {
                    EXPECT_TRUE(message.contains(QLatin1String(c.error))) << message.toStdString();
                    EXPECT_TRUE(rec.statuses.contains("Transfer aborted"));
                    EXPECT_FALSE(rec.statuses.contains("Transfer complete"));
                } else {
                    EXPECT_EQ(message, QString()) << message.toStdString();
                    EXPECT_TRUE(rec.statuses.contains("Transfer complete"));
                    ASSERT_FALSE(rec.progress.isEmpty());
                    EXPECT_EQ(rec.progress.last(), isDownload ? payload.size() : upload.size());
                }
                EXPECT_EQ(rec.ends, 1);
                if (isDownload && c.downloadSinkBytes >= 0) {
                    EXPECT_EQ(sink.data().size(), c.downloadSinkBytes);
                    EXPECT_TRUE(payload.startsWith(sink.data()));
                }
                EXPECT_LE(sink.data().size(), MiB) << "nothing but the payload reached the sink";
                ftp.close();
                EXPECT_EQ(server.finish(), "");
            }
        }
    }
}

// Progress of an upload counts what the server has taken, not what waits in buffers on the way: while
// the server takes nothing, the progress stays far below the image's size.
TEST(FtpClientHostile, UploadProgressFollowsWhatTheServerTook) {
    const QByteArray image = randomBytes(8 * MiB, 9);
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
    struct Watcher : Recorder {
        std::atomic<bool>* reading = nullptr;
        qint64 beforeReading = 0;
        void ftpProgress(qint64 bytes) override {
            Recorder::ftpProgress(bytes);
            if (!*reading)
                beforeReading = std::max(beforeReading, bytes);
        }
    } watcher;
    watcher.reading = &serverReading;
    FtpClient ftp(hostileLimits());
    ftp.setObserver(&watcher);
    ftp.connectToHost(server.endpoint());
    QBuffer source;
    source.setData(image);
    source.open(QIODevice::ReadOnly);
    ftp.store("SIDE-A.frm", source);
    EXPECT_LT(watcher.beforeReading, 2 * MiB) << "progress ran ahead of the server";
    EXPECT_EQ(watcher.progress.last(), image.size());
    EXPECT_TRUE(std::is_sorted(watcher.progress.begin(), watcher.progress.end()));
    ftp.close();
    EXPECT_EQ(server.finish(), "");
}

// The router operations read pseudo-files into memory under the size limit of the settings.
TEST(FtpClientHostile, PseudoFileReadsStopAtTheSettingsSizeLimit) {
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
        streamUntilBroken(*data);
    });
    FtpClient ftp(FtpTimeouts::fromSettings(settings));
    RouterOpObserver quiet;
    const QString message = errorOf([&] {
        RouterOps::getFirmInfo(ftp, RouterTarget{"127.0.0.1", server.port(), "root", "secret"}, quiet);
    });
    EXPECT_EQ(message,
              "RETR FIRMINFO: more data than the size limit of 65536 bytes; the transfer was broken off");
    EXPECT_EQ(server.finish(), "");
}
