// Hostile servers on the data connection: one that streams without end, one that goes on sending after
// its final reply, a trickle, a reset after part of the data followed by 226, a size that differs from
// the one announced. Each fault runs in both data modes, for downloads and, where the fault exists
// there, for uploads; each must end in a clear error within the time limits without taking what came
// after the final reply, and the clean exchange must still succeed.

#include "Error.h"
#include "FtpHostileCases.h"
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

QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RudoError& e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST(FtpClientHostile, DataConnectionFaultsEndInClearErrors) {
    const QByteArray payload = randomBytes(512 * 1024, 7);
    const QByteArray upload = randomBytes(4 * MiB, 8);
    const std::vector<HostileCase> cases = hostileCases(payload, upload);
    for (const FtpDataMode mode : {FtpDataMode::Active, FtpDataMode::Passive}) {
        for (const HostileCase& c : cases) {
            for (const bool isDownload : {true, false}) {
                const DataScript& script = isDownload ? c.download : c.upload;
                if (!script)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (isDownload ? ", download" : ", upload") +
                             (mode == FtpDataMode::Passive ? ", passive" : ", active"));
                ScriptedServer server(hostileTransferScript(c, isDownload));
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
    FtpConnection ftp(FtpTimeouts::fromSettings(settings));
    RouterOpObserver quiet;
    const QString message = errorOf([&] {
        RouterOps::getFirmInfo(ftp, RouterTarget{"127.0.0.1", server.port(), "root", "secret"}, quiet);
    });
    EXPECT_EQ(message,
              "RETR FIRMINFO: more data than the size limit of 65536 bytes; the transfer was broken off");
    EXPECT_EQ(server.finish(), "");
}
