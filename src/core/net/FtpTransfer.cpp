// The data side of FtpClient: PORT/PASV, the data connection, streaming and the final reply.

#include "Error.h"
#include "net/FtpClientImpl.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace FtpDetail;

namespace {

QString seconds(int ms) {
    return QString::number(ms / 1000.0);
}

// A failure on our side (the sink or the source), as opposed to the server's or the network's.
class LocalFailure : public RudoError {
  public:
    using RudoError::RudoError;
};

// Size announced in a 150 reply: "... (123456 bytes)".
qint64 announcedSize(const QString& text) {
    static const QRegularExpression re(QStringLiteral("\\((\\d+) bytes\\)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const qint64 size = m.captured(1).toLongLong(&ok);
    return ok ? size : -1;
}

} // namespace

void FtpClient::Impl::progress(qint64 bytes, bool last) {
    if (!transferNotices || !observer || bytes == lastProgress)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!last && lastProgress >= 0 && now - lastProgressAt < ProgressIntervalMs)
        return;
    lastProgress = bytes;
    lastProgressAt = now;
    observer->ftpProgress(bytes);
}

std::unique_ptr<QTcpServer> FtpClient::Impl::listenActive() {
    // The server is told to connect to the address this end of the control connection has: that is
    // the address through which the server is reachable.
    bool isV4 = false;
    const quint32 local = control->localAddress().toIPv4Address(&isV4);
    if (!isV4)
        throw RudoError(
            QStringLiteral("Active mode (PORT) needs an IPv4 connection to the server; use passive mode"));
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(local), 0))
        throw RudoError(server->errorString());
    const quint16 port = server->serverPort();
    const QString portCommand = QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
                                    .arg(local >> 24)
                                    .arg((local >> 16) & 0xff)
                                    .arg((local >> 8) & 0xff)
                                    .arg(local & 0xff)
                                    .arg(port >> 8)
                                    .arg(port & 0xff);
    require(command(portCommand), {200});
    return server;
}

std::unique_ptr<QTcpSocket> FtpClient::Impl::acceptActive(QTcpServer& server,
                                                          std::optional<FtpReply>& early) {
    // Only the server may connect: anyone else who finds the port open is turned away, and the
    // server is still waited for.
    const QHostAddress peer = control->peerAddress();
    const QDeadlineTimer deadline(timeouts.connectMs);
    for (;;) {
        checkAbort();
        while (server.hasPendingConnections()) {
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            socket->setParent(nullptr);
            if (socket->peerAddress().isEqual(peer, QHostAddress::TolerantConversion))
                return socket;
            socket->abort();
        }
        if (early)
            return nullptr;
        FtpReply reply;
        if (pollReply(reply)) {
            // The server answered instead of connecting (425 and the like). It may also have
            // connected just before it answered: look once more.
            early = std::move(reply);
            server.waitForNewConnection(0);
            continue;
        }
        if (!connected())
            fatal(control->errorString());
        if (deadline.hasExpired())
            fatal(QStringLiteral("The server did not open the data connection within %1 s")
                      .arg(seconds(timeouts.connectMs)));
        server.waitForNewConnection(sliceOf(deadline));
    }
}

std::unique_ptr<QTcpSocket> FtpClient::Impl::openPassive() {
    const FtpReply reply = command(QStringLiteral("PASV"));
    require(reply, {227});
    static const QRegularExpression re(
        QStringLiteral("(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3})"));
    const QRegularExpressionMatch m = re.match(reply.text);
    const int hi = m.hasMatch() ? m.captured(5).toInt() : -1;
    const int lo = m.hasMatch() ? m.captured(6).toInt() : -1;
    if (hi < 0 || hi > 255 || lo < 0 || lo > 255 || (hi == 0 && lo == 0))
        throw RudoError(
            QStringLiteral("The server's passive mode reply names no usable port: %1").arg(reply.text));
    // The address in the reply is not used: the data connection goes to the host the control
    // connection already talks to. Servers behind NAT announce addresses nobody can reach, and a
    // hostile server could otherwise point the client at a third host.
    return openTcp(control->peerAddress(), static_cast<quint16>(hi * 256 + lo));
}

void FtpClient::Impl::receiveData(QTcpSocket& socket, QIODevice* sink, QByteArray* listing,
                                  std::optional<FtpReply>& early) {
    qint64 total = 0;
    QDeadlineTimer idle(timeouts.dataIdleMs);
    chunk.resize(ChunkBytes);
    for (;;) {
        checkAbort();
        if (socket.bytesAvailable() > 0) {
            const qint64 n = socket.read(chunk.data(), ChunkBytes);
            if (n <= 0)
                continue;
            if (sink) {
                if (sink->write(chunk.constData(), n) != n)
                    throw LocalFailure(
                        QStringLiteral("Cannot write the received data: %1").arg(sink->errorString()));
            } else {
                if (listing->size() + n > MaxListingBytes)
                    throw LocalFailure(
                        QStringLiteral("The listing is larger than %1 MiB").arg(MaxListingBytes >> 20));
                listing->append(chunk.constData(), n);
            }
            total += n;
            progress(total, false);
            idle.setRemainingTime(timeouts.dataIdleMs);
            continue;
        }
        // The sender closes the data connection at the end of the data.
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        if (idle.hasExpired())
            fatal(QStringLiteral("No data arrived for %1 s").arg(seconds(timeouts.dataIdleMs)));
        if (!socket.waitForReadyRead(sliceOf(idle)) && !early) {
            FtpReply reply;
            if (pollReply(reply)) {
                early = std::move(reply);
                if (!early->isPositive())
                    break; // the server gave the transfer up
            }
        }
    }
    progress(total, true);
}

bool FtpClient::Impl::sendData(QTcpSocket& socket, QIODevice& source, std::optional<FtpReply>& early) {
    qint64 handedOver = 0;
    bool sourceDone = false;
    QDeadlineTimer idle(timeouts.dataIdleMs);
    chunk.resize(ChunkBytes);
    for (;;) {
        checkAbort();
        if (socket.state() != QAbstractSocket::ConnectedState)
            return false;
        // Keep what waits in the socket bounded, whatever the size of the source.
        if (!sourceDone && socket.bytesToWrite() < MaxQueuedBytes) {
            const qint64 n = source.read(chunk.data(), ChunkBytes);
            if (n < 0)
                throw LocalFailure(
                    QStringLiteral("Cannot read the data to send: %1").arg(source.errorString()));
            if (n == 0) {
                sourceDone = true;
            } else {
                if (socket.write(chunk.constData(), n) != n)
                    return false;
                handedOver += n;
                continue;
            }
        }
        const qint64 pending = socket.bytesToWrite();
        progress(handedOver - pending, false);
        if (sourceDone && pending == 0)
            break;
        if (idle.hasExpired())
            fatal(QStringLiteral("No data could be sent for %1 s").arg(seconds(timeouts.dataIdleMs)));
        socket.waitForBytesWritten(sliceOf(idle));
        if (socket.bytesToWrite() < pending) {
            idle.setRemainingTime(timeouts.dataIdleMs);
        } else if (!early) {
            FtpReply reply;
            if (pollReply(reply)) {
                early = std::move(reply);
                if (!early->isPositive())
                    return false; // the server refuses the rest (disk full and the like)
            }
        }
    }
    progress(handedOver, true);
    // The end of the data is the end of the connection.
    socket.disconnectFromHost();
    return true;
}

void FtpClient::Impl::transfer(Kind kind, const QString& commandText, QIODevice* device,
                               QByteArray* listing) {
    checkAbort();
    if (!connected())
        throw RudoError(QStringLiteral("Not connected"));
    ensureType();

    std::unique_ptr<QTcpServer> listener;
    std::unique_ptr<QTcpSocket> data;
    if (dataMode == FtpDataMode::Passive)
        data = openPassive();
    else
        listener = listenActive();

    const FtpReply preliminary = command(commandText);
    require(preliminary, {125, 150, 154});

    std::optional<FtpReply> early;
    if (listener) {
        data = acceptActive(*listener, early);
        listener.reset();
        if (!data) {
            if (!early->isPositive())
                require(*early, {}); // a refusal such as 425 carries the reason
            throw RudoError(
                QStringLiteral("The server ended the transfer without opening the data connection"));
        }
    }

    inTransfer = true;
    transferNotices = kind != Kind::List;
    lastProgress = -1;
    bool allSent = true;
    try {
        status(QStringLiteral("Starting FTP transfer"));
        if (transferNotices && observer) {
            qint64 size = -1;
            if (kind == Kind::Retrieve)
                size = announcedSize(preliminary.text);
            else if (!device->isSequential())
                size = device->size() - device->pos();
            observer->ftpTransferBegin(size);
        }
        if (kind == Kind::Store)
            allSent = sendData(*data, *device, early);
        else
            receiveData(*data, kind == Kind::Retrieve ? device : nullptr, listing, early);
    } catch (const LocalFailure& e) {
        // Break the data connection off so the server does not take the part for the whole, then
        // take its answer so the control connection stays in step.
        resetConnection(*data);
        data.reset();
        endTransfer(false);
        try {
            FtpReply reply = early ? *early : readReply();
            if (codeIn(reply.code, {426, 450}))
                readReply();
        } catch (const RudoError&) {
            // The connection is gone; the local failure is what the user needs to hear.
        }
        throw RudoError(e.message());
    } catch (...) {
        // Time limits, abort(), a lost connection (the control connection is already dropped), or
        // an observer that throws to stop: the control connection cannot be trusted to be in step.
        if (data)
            resetConnection(*data);
        dropConnection();
        throw;
    }
    if (!allSent)
        resetConnection(*data);
    data.reset();

    const FtpReply final = early ? *early : readReply();
    if (codeIn(final.code, {225, 226, 250})) {
        if (!allSent) {
            endTransfer(false);
            throw RudoError(QStringLiteral("The server closed the data connection before all data was sent"));
        }
        endTransfer(true);
        return;
    }
    endTransfer(false);
    if (codeIn(final.code, {426, 450})) {
        // An aborted transfer is followed by the reply that closes it (226 or 225).
        try {
            readReply();
        } catch (const RudoError&) {
            // Without it the connection is dropped; the abort's own text says what happened.
        }
    }
    require(final, {});
}
