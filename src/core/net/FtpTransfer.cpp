// The data side of FtpClient: PORT/PASV, the data connection, streaming and the final reply.

#include "Error.h"
#include "net/FtpClientImpl.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace FtpDetail;

namespace {

// A failure on our side (the sink or the source), as opposed to the server's or the network's.
class LocalFailure : public RudoError {
  public:
    using RudoError::RudoError;
};

void writeAll(QIODevice& sink, const char* data, qint64 size) {
    if (sink.write(data, size) != size)
        throw LocalFailure(QStringLiteral("Cannot write the received data: %1").arg(sink.errorString()));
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

QString FtpClient::Impl::failure(const QString& what) const {
    return QStringLiteral("%1: %2").arg(currentCommand, what);
}

void FtpClient::Impl::checkRate(qint64 bytes, qint64 elapsedMs) {
    if (timeouts.minRate <= 0 || elapsedMs <= timeouts.dataIdleMs ||
        bytes * 1000 >= timeouts.minRate * elapsedMs)
        return;
    fatal(failure(QStringLiteral("%1 bytes in %2 s, below the lowest transfer rate of %3 bytes/s")
                      .arg(bytes)
                      .arg(seconds(elapsedMs))
                      .arg(timeouts.minRate)));
}

short FtpClient::Impl::waitFor(int fd, short events, int ms, std::optional<FtpReply>& early) {
    pollfd p[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    const bool watchControl = !early;
    if (watchControl) {
        // A reply may already wait in the client's buffers, where poll() does not see it.
        FtpReply reply;
        if (pollReply(reply)) {
            early = std::move(reply);
            ms = 0;
        } else if (!connected()) {
            // Without the control connection the transfer can never be confirmed.
            QString why = control ? control->errorString() : QStringLiteral("Not connected");
            if (parser.hasPartialReply())
                why += QStringLiteral(" (the server's reply was cut off)");
            fatal(why);
        } else {
            p[1].fd = static_cast<int>(control->socketDescriptor());
        }
    }
    if (::poll(p, 2, ms) < 0)
        return 0; // EINTR: the caller comes back
    if (watchControl && !early && p[1].revents) {
        FtpReply reply;
        if (pollReply(reply))
            early = std::move(reply);
    }
    return p[0].revents;
}

Socket FtpClient::Impl::listenActive() {
    // The server is told to connect to the address this end of the control connection has: that is
    // the address through which the server is reachable.
    Socket listener;
    QString portCommand;
    const QString problem = openActiveListener(control->localAddress(), listener, portCommand);
    if (!problem.isEmpty())
        throw RudoError(problem);
    require(command(portCommand), {200}, portCommand);
    return listener;
}

Socket FtpClient::Impl::acceptActive(Socket& listener, std::optional<FtpReply>& early) {
    // Only the server may connect: anyone else who finds the port open is turned away, and the
    // server is still waited for.
    const QHostAddress peer = control->peerAddress();
    const QDeadlineTimer deadline(timeouts.connectMs);
    for (;;) {
        checkAbort();
        for (;;) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            Socket s(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!s.isOpen())
                break;
            if (QHostAddress(reinterpret_cast<const sockaddr*>(&sa))
                    .isEqual(peer, QHostAddress::TolerantConversion))
                return s;
        }
        // The server answered instead of connecting (425 and the like). It may also have connected
        // just before it answered: the loop above has looked once more.
        if (early)
            return {};
        if (deadline.hasExpired())
            fatal(QStringLiteral("The server did not open the data connection within %1 s")
                      .arg(seconds(timeouts.connectMs)));
        waitFor(listener.fd(), POLLIN, sliceOf(deadline), early);
    }
}

Socket FtpClient::Impl::openPassive() {
    const FtpReply reply = command(QStringLiteral("PASV"));
    require(reply, {227}, QStringLiteral("PASV"));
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
    return connectTcp(control->peerAddress(), static_cast<quint16>(hi * 256 + lo));
}

FtpClient::Impl::DataOutcome FtpClient::Impl::receiveData(Socket& data, QIODevice& sink, qint64 maxBytes,
                                                          qint64 announced, std::optional<FtpReply>& early) {
    DataOutcome out;
    if (early && !early->isPositive()) {
        out.end = DataEnd::GaveUp;
        return out;
    }
    // Bytes that had arrived when the final reply was read still belong to the data; -1 until then.
    qint64 beforeReply = early && early->isPositive() ? data.bytesQueuedIn() : -1;
    QElapsedTimer clock;
    clock.start();
    qint64 lastMoveMs = 0;
    chunk.resize(ChunkBytes);
    for (;;) {
        checkAbort();
        const bool hadReply = early.has_value();
        const short ready = waitFor(data.fd(), POLLIN, SliceMs, early);
        if (early && !hadReply) {
            if (!early->isPositive()) {
                out.end = DataEnd::GaveUp; // the server gave the transfer up
                return out;
            }
            beforeReply = data.bytesQueuedIn();
        }
        if (ready) {
            qint64 want = ChunkBytes;
            if (beforeReply > 0)
                want = std::min(want, beforeReply);
            const ssize_t n = ::recv(data.fd(), chunk.data(), static_cast<size_t>(want), 0);
            if (n == 0) {
                progress(out.bytes, true);
                return out; // the sender closes the data connection at the end of the data
            }
            if (n < 0) {
                const int err = errno;
                if (err == EINTR || wouldBlock(err))
                    continue;
                out.end = DataEnd::Broken;
                out.brokenWhy = qt_error_string(err);
                progress(out.bytes, true);
                return out;
            }
            if (maxBytes >= 0 && out.bytes + n > maxBytes)
                fatal(
                    failure(QStringLiteral("more data than the size limit of %1; the transfer was broken off")
                                .arg(sizeText(maxBytes))));
            if (announced >= 0 && out.bytes + n > announced)
                fatal(failure(QStringLiteral("more data than the %1 bytes the server announced; the transfer "
                                             "was broken off")
                                  .arg(announced)));
            if (beforeReply == 0) {
                out.held.append(chunk.constData(), n);
                if (out.held.size() > MaxBytesAfterFinalReply)
                    fatal(failure(QStringLiteral("the server went on sending data after its final reply")));
            } else {
                writeAll(sink, chunk.constData(), n);
                if (beforeReply > 0)
                    beforeReply -= n;
            }
            out.bytes += n;
            lastMoveMs = clock.elapsed();
            progress(out.bytes, false);
        }
        const qint64 now = clock.elapsed();
        if (now - lastMoveMs > timeouts.dataIdleMs)
            fatal(failure(QStringLiteral("No data arrived for %1 s").arg(seconds(timeouts.dataIdleMs))));
        checkRate(out.bytes, now);
    }
}

FtpClient::Impl::DataOutcome FtpClient::Impl::sendData(Socket& data, QIODevice& source,
                                                       std::optional<FtpReply>& early) {
    DataOutcome out;
    qint64 handedOver = 0;         // written into the socket
    qint64 offset = 0, length = 0; // the part of `chunk` not yet written
    bool sourceDone = false;
    bool shutDown = false;
    QElapsedTimer clock;
    clock.start();
    qint64 lastMoveMs = 0;
    qint64 allTakenMs = -1; // when the server had acknowledged everything
    chunk.resize(ChunkBytes);
    char discard[4096];
    for (;;) {
        checkAbort();
        // Hand over what the socket takes, reading the source as it empties.
        for (;;) {
            if (offset == length && !sourceDone) {
                const qint64 n = source.read(chunk.data(), ChunkBytes);
                if (n < 0)
                    throw LocalFailure(
                        QStringLiteral("Cannot read the data to send: %1").arg(source.errorString()));
                offset = 0;
                length = std::max<qint64>(n, 0);
                sourceDone = n == 0;
            }
            if (offset == length)
                break;
            const ssize_t n = ::send(data.fd(), chunk.constData() + offset,
                                     static_cast<size_t>(length - offset), MSG_NOSIGNAL);
            if (n > 0) {
                offset += n;
                handedOver += n;
                continue;
            }
            const int err = errno;
            if (n < 0 && err == EINTR)
                continue;
            if (n < 0 && wouldBlock(err))
                break;
            // The server stopped taking the data (it reset or closed the connection).
            out.end = DataEnd::Broken;
            out.brokenWhy = qt_error_string(err);
            out.bytes = std::max<qint64>(0, handedOver - data.bytesUnacknowledged());
            return out;
        }
        if (sourceDone && offset == length && !shutDown) {
            // The end of the data is the end of the stream; the server answers by closing its side.
            ::shutdown(data.fd(), SHUT_WR);
            shutDown = true;
        }
        const qint64 unacknowledged = std::max<qint64>(0, data.bytesUnacknowledged() - (shutDown ? 1 : 0));
        const qint64 taken = handedOver - unacknowledged;
        if (taken > out.bytes) {
            out.bytes = taken;
            lastMoveMs = clock.elapsed();
        }
        progress(out.bytes, false);

        const short ready =
            waitFor(data.fd(), static_cast<short>(POLLIN | (offset < length ? POLLOUT : 0)), SliceMs, early);
        if (early && !early->isPositive()) {
            out.end = DataEnd::GaveUp; // the server refuses the rest (disk full and the like)
            return out;
        }
        if (ready & (POLLIN | POLLERR | POLLHUP)) {
            // Nothing is expected from the server but the end of the stream.
            const ssize_t n = ::recv(data.fd(), discard, sizeof discard, 0);
            const int err = errno;
            if (n == 0 && shutDown && data.bytesUnacknowledged() <= 1) {
                out.bytes = handedOver;
                progress(out.bytes, true);
                return out;
            }
            if (n == 0 || (n < 0 && err != EINTR && !wouldBlock(err))) {
                out.end = DataEnd::Broken;
                out.brokenWhy = n == 0 ? QStringLiteral("The server closed the data connection before all "
                                                        "data was sent")
                                       : qt_error_string(err);
                return out;
            }
        }
        const qint64 now = clock.elapsed();
        if (shutDown && unacknowledged == 0) {
            // Everything has been taken; the server closes the connection now.
            if (allTakenMs < 0)
                allTakenMs = now;
            if (now - allTakenMs > timeouts.replyMs)
                fatal(failure(QStringLiteral("The server did not close the data connection within %1 s after "
                                             "the last byte")
                                  .arg(seconds(timeouts.replyMs))));
            continue;
        }
        if (now - lastMoveMs > timeouts.dataIdleMs)
            fatal(
                failure(QStringLiteral("No data could be sent for %1 s").arg(seconds(timeouts.dataIdleMs))));
        checkRate(out.bytes, now);
    }
}

void FtpClient::Impl::transfer(Kind kind, const QString& commandText, QIODevice& device, qint64 maxBytes) {
    checkAbort();
    if (!connected())
        throw RudoError(QStringLiteral("Not connected"));
    ensureType();

    Socket listener;
    Socket data;
    if (dataMode == FtpDataMode::Passive)
        data = openPassive();
    else
        listener = listenActive();

    const FtpReply preliminary = command(commandText);
    require(preliminary, {125, 150, 154}, commandText);
    currentCommand = commandText; // failures from here on name this transfer

    std::optional<FtpReply> early;
    if (listener.isOpen()) {
        data = acceptActive(listener, early);
        listener.close();
        if (!data.isOpen()) {
            if (!early->isPositive())
                require(*early, {}, commandText); // a refusal such as 425 carries the reason
            throw RudoError(failure(QStringLiteral("the server ended the transfer without opening the data "
                                                   "connection")));
        }
    }
    if (kind == Kind::Store) {
        const int size = UploadSendBufferBytes;
        ::setsockopt(data.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const qint64 announced = kind == Kind::Retrieve ? announcedSize(preliminary.text) : -1;
    const qint64 expected =
        kind == Kind::Store && !device.isSequential() ? device.size() - device.pos() : announced;

    inTransfer = true;
    transferNotices = kind != Kind::List;
    lastProgress = -1;
    DataOutcome outcome;
    try {
        status(QStringLiteral("Starting FTP transfer"));
        if (transferNotices && observer) {
            observer->ftpTransferBegin(kind == Kind::List ? -1 : expected);
        }
        if (kind == Kind::Store)
            outcome = sendData(data, device, early);
        else
            outcome = receiveData(data, device, maxBytes, announced, early);
    } catch (const LocalFailure& e) {
        // Break the data connection off so the server does not take the part for the whole, then
        // take its answer so the control connection stays in step.
        data.reset();
        endTransfer(false);
        try {
            FtpReply reply = early ? *early : readReply();
            if (codeIn(reply.code, {426, 450}))
                readReply();
        } catch (const RudoError&) {
            // The connection is gone; the local failure is what the user needs to hear.
        }
        throw RudoError(failure(e.message()));
    } catch (...) {
        // Time limits, abort(), a lost connection (the control connection is already dropped), a
        // server that sends too much, or an observer that throws to stop: the control connection
        // cannot be trusted to be in step.
        data.reset();
        dropConnection();
        throw;
    }
    if (outcome.end == DataEnd::Clean)
        data.close();
    else
        data.reset();

    const FtpReply final = early ? *early : readReply();
    if (codeIn(final.code, {225, 226, 250})) {
        QString broken;
        if (outcome.end == DataEnd::Broken)
            broken = QStringLiteral("the data connection was broken off after %1%2 bytes (%3)")
                         .arg(outcome.bytes)
                         .arg(expected >= 0 ? QStringLiteral(" of %1").arg(expected) : QString())
                         .arg(outcome.brokenWhy);
        else if (announced >= 0 && outcome.bytes != announced)
            broken = QStringLiteral("%1 bytes arrived, but the server announced %2")
                         .arg(outcome.bytes)
                         .arg(announced);
        try {
            if (!broken.isEmpty())
                throw RudoError(failure(broken));
            if (!outcome.held.isEmpty()) // data that was still on its way when the reply came
                writeAll(device, outcome.held.constData(), outcome.held.size());
        } catch (const RudoError& e) {
            endTransfer(false);
            throw RudoError(e.message().startsWith(currentCommand) ? e.message() : failure(e.message()));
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
    require(final, {}, commandText);
}
