#pragma once

// The hostile servers of the data connection: one that streams without end, one that goes on sending
// after its final reply, a trickle, a reset after part of the data followed by 226, a size that differs
// from the one announced. Each must end in a clear error without taking what came after the final
// reply, and the clean exchange must still succeed. Each case is the server's side of one transfer's data
// connection, for a download and, where the fault exists there, for an upload.

#include "FtpTestSupport.h"

#include <QDeadlineTimer>
#include <QThread>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;

inline FtpTimeouts hostileLimits() {
    FtpTimeouts t;
    t.connectMs = 2000;
    t.replyMs = 2000;
    t.dataIdleMs = 1000;
    t.minRate = MiB; // per second: after 1 s, anything slower than this is a trickle
    return t;
}

// Writes chunks until the client breaks the connection off (at most 10 s).
inline void streamUntilBroken(QTcpSocket& data) {
    const QByteArray block(64 * 1024, 'z');
    const QDeadlineTimer deadline(10000);
    while (data.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        data.write(block);
        data.waitForBytesWritten(100);
        data.readAll();
    }
}

// Reads until the client ends the stream, or until `atLeast` bytes have come.
inline QByteArray readUntil(QTcpSocket& data, qint64 atLeast = -1) {
    QByteArray got;
    const QDeadlineTimer deadline(10000);
    while (data.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired() &&
           (atLeast < 0 || got.size() < atLeast)) {
        data.waitForReadyRead(100);
        got += data.readAll();
    }
    return got + data.readAll();
}

inline void closeCleanly(QTcpSocket& data) {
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

// The table. `payload` is what a download serves, `upload` what an upload must deliver; both must
// outlive the cases.
inline std::vector<HostileCase> hostileCases(const QByteArray& payload, const QByteArray& upload) {
    const QByteArray sized = "150 Opening BINARY mode data connection for F (%1 bytes).\r\n";
    return {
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
}

} // namespace

// The server's side of one case and direction: login, the data channel, the transfer command ("RETR F"
// or "STOR F"), the 150 reply, then the case's script on the data connection. `c` must outlive the
// server that runs it.
inline std::function<void(ScriptPeer&)> hostileTransferScript(const HostileCase& c, bool isDownload) {
    return [&c, isDownload](ScriptPeer& p) {
        p.login();
        ScriptPeer::DataChannel channel = p.beginData();
        p.expect(isDownload ? "RETR F" : "STOR F");
        p.send(isDownload ? c.announce : QByteArray("150 Ok to send data.\r\n"));
        std::unique_ptr<QTcpSocket> data = p.openData(channel);
        (isDownload ? c.download : c.upload)(p, *data);
        p.waitClosed();
    };
}
