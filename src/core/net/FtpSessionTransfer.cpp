// The data side of an FtpEngine session: TYPE, PORT/PASV, the data connection, streaming to and from
// files and memory, and the final reply. The checks a transfer must pass are listed in FtpTypes.h.

#include "core/net/FtpSession.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace FtpDetail;

namespace FtpEngineDetail {

namespace {

// Reads per readiness event: enough to keep a fast transfer going, little enough that one session
// cannot starve the others.
constexpr int ReadsPerEvent = 4;

} // namespace

bool Session::isStore() const {
    return m_op && (m_op->kind == FtpOperation::Kind::StoreFromFile ||
                    m_op->kind == FtpOperation::Kind::StoreFromMemory);
}

QString Session::failure(const QString& what) const {
    return QStringLiteral("%1: %2").arg(m_command, what);
}

void Session::startTransfer() {
    const FtpOperation& op = *m_op;
    using Kind = FtpOperation::Kind;
    m_memory.clear();
    switch (op.kind) {
    case Kind::List:
        m_command = op.name.isEmpty() ? QStringLiteral("LIST") : QStringLiteral("LIST ") + op.name;
        m_limit = MaxListingBytes;
        break;
    case Kind::RetrieveToMemory:
        m_command = QStringLiteral("RETR ") + op.name;
        m_limit = op.maxBytes >= 0 ? op.maxBytes : m_options.timeouts.memoryReadMaxBytes;
        break;
    case Kind::RetrieveToFile: {
        m_command = QStringLiteral("RETR ") + op.name;
        m_limit = op.maxBytes;
        // Written beside the target, so the rename at the end stays on one file system.
        QByteArray pattern = QFile::encodeName(op.localPath) + ".part-XXXXXX";
        m_file = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_file < 0 && retryLater(errno, &Session::startTransfer))
            return;
        if (m_file < 0)
            return fail(QStringLiteral("Cannot write %1: %2").arg(op.localPath, qt_error_string(errno)));
        ::fchmod(m_file, 0644);
        m_tempPath = QFile::decodeName(pattern);
        break;
    }
    case Kind::StoreFromFile: {
        m_command = QStringLiteral("STOR ") + op.name;
        m_file = ::open(QFile::encodeName(op.localPath).constData(), O_RDONLY | O_CLOEXEC);
        if (m_file < 0 && retryLater(errno, &Session::startTransfer))
            return;
        struct stat st {};
        if (m_file < 0 || ::fstat(m_file, &st) != 0)
            return fail(QStringLiteral("Cannot read %1: %2").arg(op.localPath, qt_error_string(errno)));
        m_fileSize = st.st_size;
        m_useSendfile = true;
        break;
    }
    case Kind::StoreFromMemory:
        m_command = QStringLiteral("STOR ") + op.name;
        m_fileSize = op.data.size();
        break;
    default:
        return fail(QStringLiteral("Not a transfer"));
    }
    m_wantedType = op.type.value_or(m_options.type);
    // A listing comes in whatever type is in force.
    if (op.kind != Kind::List && (!m_announcedType || *m_announcedType != m_wantedType)) {
        send(m_wantedType == FtpType::Ascii ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I"));
        return awaitReply(Step::TransferType, m_options.timeouts.replyMs);
    }
    afterType();
}

void Session::afterType() {
    if (m_op->dataMode.value_or(m_options.dataMode) == FtpDataMode::Passive) {
        send(QStringLiteral("PASV"));
        return awaitReply(Step::Pasv, m_options.timeouts.replyMs);
    }
    listenActive();
}

void Session::openPassive(const FtpReply& reply) {
    if (reply.code != 227)
        return fail(refusal(reply, QStringLiteral("PASV")));
    static const QRegularExpression re(
        QStringLiteral("(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3})"));
    const QRegularExpressionMatch m = re.match(reply.text);
    const int hi = m.hasMatch() ? m.captured(5).toInt() : -1;
    const int lo = m.hasMatch() ? m.captured(6).toInt() : -1;
    if (hi < 0 || hi > 255 || lo < 0 || lo > 255 || (hi == 0 && lo == 0))
        return fail(
            QStringLiteral("The server's passive mode reply names no usable port: %1").arg(reply.text));
    // The address in the reply is not used: the data connection goes to the host the control
    // connection already talks to (servers behind NAT announce addresses nobody can reach, and a
    // hostile server could otherwise point the client at a third host).
    m_dataPort = static_cast<quint16>(hi * 256 + lo);
    connectPassive();
}

void Session::connectPassive() {
    const int err = startConnect(m_peer, m_dataPort, m_data);
    if (err != 0 && retryLater(err, &Session::connectPassive)) {
        m_step = Step::DataConnecting;
        m_deadline = 0;
        return;
    }
    if (err != 0)
        return fail(qt_error_string(err));
    m_step = Step::DataConnecting;
    m_deadline = m_loop.now() + m_options.timeouts.connectMs;
}

void Session::passiveConnected() {
    const int err = connectResult(m_data.fd());
    if (err == EINPROGRESS)
        return;
    if (err != 0)
        return fail(qt_error_string(err));
    m_deadline = 0;
    sendTransferCommand();
}

void Session::listenActive() {
    // The server is told to connect to the address this end of the control connection has: that is
    // the address through which the server is reachable.
    Socket listener;
    const QString problem = openActiveListener(m_local, listener, m_portCommand);
    if (!problem.isEmpty() && retryLater(errno, &Session::listenActive))
        return;
    if (!problem.isEmpty())
        return fail(problem);
    m_listener = std::move(listener);
    send(m_portCommand);
    awaitReply(Step::Port, m_options.timeouts.replyMs);
}

void Session::sendTransferCommand() {
    send(m_command);
    awaitReply(Step::Preliminary, m_options.timeouts.replyMs);
}

void Session::preliminary(const FtpReply& reply) {
    if (!codeIn(reply.code, {125, 150, 154}))
        return fail(refusal(reply, m_command));
    const auto kind = m_op->kind;
    m_announced = kind == FtpOperation::Kind::RetrieveToMemory || kind == FtpOperation::Kind::RetrieveToFile
                      ? announcedSize(reply.text)
                      : -1;
    m_expected = isStore() ? m_fileSize : m_announced;
    if (!m_listener.isOpen())
        return beginData();
    m_step = Step::Accepting;
    m_deadline = m_loop.now() + m_options.timeouts.connectMs;
    tryAccept();
}

void Session::tryAccept() {
    // Only the server may connect: anyone else who finds the port open is turned away, and the server
    // is still waited for.
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        Socket s(
            ::accept4(m_listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s.isOpen()) {
            // The server's connection stays in the backlog until a descriptor is free.
            if (retryLater(errno, &Session::tryAccept))
                return;
            break;
        }
        if (QHostAddress(reinterpret_cast<const sockaddr*>(&sa))
                .isEqual(m_peer, QHostAddress::TolerantConversion)) {
            m_data = std::move(s);
            m_listener.close();
            m_listenerEvents = 0;
            m_deadline = 0;
            return beginData();
        }
    }
    // The server answered instead of connecting (425 and the like). It may also have connected just
    // before it answered: the loop above has looked once more.
    if (m_early) {
        if (!m_early->isPositive())
            return fail(refusal(*m_early, m_command)); // a refusal such as 425 carries the reason
        return fail(
            failure(QStringLiteral("the server ended the transfer without opening the data connection")));
    }
}

void Session::beginData() {
    const bool store = isStore();
    if (store) {
        // Small, so that what has been handed over is never far ahead of what the server has taken, and
        // progress and time limits follow the server.
        const int size = UploadSendBufferBytes;
        ::setsockopt(m_data.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    m_step = Step::Data;
    m_deadline = 0;
    m_inTransfer = true;
    m_bytes = 0;
    m_handedOver = 0;
    m_shutDown = false;
    m_held.clear();
    m_allTakenAt = -1;
    m_lastProgress = -1;
    m_startedAt = m_lastMoveAt = m_loop.now();
    m_beforeReply = -1;
    status(QStringLiteral("Starting FTP transfer"));
    m_transferNotices = m_op->kind != FtpOperation::Kind::List;
    if (m_transferNotices)
        notify(m_options.transferBegin, m_expected);
    if (m_early) {
        if (!m_early->isPositive())
            return dataEnded(DataEnd::GaveUp);
        if (!store)
            m_beforeReply = m_data.bytesQueuedIn();
    }
    if (store)
        sendMore();
}

void Session::earlyReply(const FtpReply& reply) {
    m_early = reply;
    if (m_step == Step::Accepting)
        return tryAccept();
    if (!reply.isPositive())
        return dataEnded(DataEnd::GaveUp); // the server gave the transfer up (disk full and the like)
    if (!isStore())
        m_beforeReply = m_data.bytesQueuedIn(); // what had arrived by the reply still belongs to the data
}

void Session::onData(uint32_t events) {
    if (m_step == Step::DataConnecting)
        return passiveConnected();
    if (m_step != Step::Data)
        return;
    if (!isStore())
        return receive();
    if (events & EPOLLOUT)
        sendMore();
    if (m_step != Step::Data || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        return;
    // Nothing is expected from the server but the end of the stream.
    char discard[4096];
    const ssize_t n = ::recv(m_data.fd(), discard, sizeof discard, 0);
    const int err = errno;
    if (n > 0 || (n < 0 && (err == EINTR || wouldBlock(err))))
        return;
    if (n == 0 && m_shutDown && m_data.bytesUnacknowledged() <= 1) {
        m_bytes = m_handedOver;
        return dataEnded(DataEnd::Clean);
    }
    m_bytes = std::max<qint64>(0, m_handedOver - m_data.bytesUnacknowledged());
    dataEnded(DataEnd::Broken,
              n == 0 ? QStringLiteral("The server closed the data connection before all data was sent")
                     : qt_error_string(err));
}

QString Session::writeSink(const char* data, qint64 size) {
    if (m_file < 0) {
        m_memory.append(data, size);
        return {};
    }
    while (size > 0) {
        const ssize_t n = ::write(m_file, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QStringLiteral("Cannot write the received data: %1")
                .arg(qt_error_string(n < 0 ? errno : ENOSPC));
        data += n;
        size -= n;
    }
    return {};
}

void Session::receive() {
    QByteArray& buf = m_loop.buffer();
    for (int round = 0; round < ReadsPerEvent && m_step == Step::Data; ++round) {
        qint64 want = buf.size();
        if (m_beforeReply > 0)
            want = std::min(want, m_beforeReply);
        const ssize_t n = ::recv(m_data.fd(), buf.data(), static_cast<size_t>(want), 0);
        if (n == 0) {
            progress(true);
            return dataEnded(DataEnd::Clean); // the sender closes the data connection at the end of the data
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (wouldBlock(err))
                return;
            progress(true);
            return dataEnded(DataEnd::Broken, qt_error_string(err));
        }
        if (m_limit >= 0 && m_bytes + n > m_limit) {
            m_overLimit = true;
            return fatal(
                failure(QStringLiteral("more data than the size limit of %1; the transfer was broken off")
                            .arg(sizeText(m_limit))));
        }
        if (m_announced >= 0 && m_bytes + n > m_announced)
            return fatal(
                failure(QStringLiteral(
                            "more data than the %1 bytes the server announced; the transfer was broken off")
                            .arg(m_announced)));
        if (m_beforeReply == 0) {
            m_held.append(buf.constData(), n);
            if (m_held.size() > MaxBytesAfterFinalReply)
                return fatal(
                    failure(QStringLiteral("the server went on sending data after its final reply")));
        } else {
            const QString error = writeSink(buf.constData(), n);
            if (!error.isEmpty())
                return localFailure(error);
            if (m_beforeReply > 0)
                m_beforeReply -= n;
        }
        m_bytes += n;
        m_lastMoveAt = m_loop.now();
        progress(false);
    }
}

void Session::sendMore() {
    QByteArray& buf = m_loop.buffer();
    while (m_handedOver < m_fileSize) {
        const size_t want = static_cast<size_t>(std::min<qint64>(m_fileSize - m_handedOver, ChunkBytes));
        ssize_t n;
        if (m_op->kind == FtpOperation::Kind::StoreFromMemory) {
            n = ::send(m_data.fd(), m_op->data.constData() + m_handedOver, want, MSG_NOSIGNAL);
        } else if (m_useSendfile) {
            off_t offset = m_handedOver;
            n = ::sendfile(m_data.fd(), m_file, &offset, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                m_useSendfile = false; // a file system without sendfile support: copy it through
                continue;
            }
        } else {
            const ssize_t got = ::pread(
                m_file, buf.data(), std::min<size_t>(want, static_cast<size_t>(buf.size())), m_handedOver);
            if (got < 0)
                return localFailure(
                    QStringLiteral("Cannot read the data to send: %1").arg(qt_error_string(errno)));
            n = got == 0 ? 0 : ::send(m_data.fd(), buf.constData(), static_cast<size_t>(got), MSG_NOSIGNAL);
        }
        if (n > 0) {
            m_handedOver += n;
            continue;
        }
        if (n == 0) {
            m_fileSize = m_handedOver; // the file has shrunk: its end is the end of the data
            break;
        }
        const int err = errno;
        if (err == EINTR)
            continue;
        if (wouldBlock(err))
            return checkUpload();
        if (err == EIO)
            return localFailure(QStringLiteral("Cannot read the data to send: %1").arg(qt_error_string(err)));
        // The server stopped taking the data (it reset or closed the connection).
        m_bytes = std::max<qint64>(0, m_handedOver - m_data.bytesUnacknowledged());
        return dataEnded(DataEnd::Broken, qt_error_string(err));
    }
    if (!m_shutDown) {
        // The end of the data is the end of the stream; the server answers by closing its side.
        ::shutdown(m_data.fd(), SHUT_WR);
        m_shutDown = true;
    }
    checkUpload();
}

// The progress of an upload is what the server has acknowledged: what was handed to the socket less
// what still waits in the send queue (SIOCOUTQ), the FIN counting one.
void Session::checkUpload() {
    const qint64 unacknowledged = std::max<qint64>(0, m_data.bytesUnacknowledged() - (m_shutDown ? 1 : 0));
    const qint64 taken = m_handedOver - unacknowledged;
    if (taken > m_bytes) {
        m_bytes = taken;
        m_lastMoveAt = m_loop.now();
    }
    progress(false);
}

void Session::transferTick(qint64 now) {
    const FtpTimeouts& t = m_options.timeouts;
    const bool store = isStore();
    if (store) {
        checkUpload();
        if (m_shutDown && m_bytes >= m_handedOver) {
            // Everything has been taken; the server closes the connection now.
            if (m_allTakenAt < 0)
                m_allTakenAt = now;
            if (now - m_allTakenAt > t.replyMs)
                fatal(failure(
                    QStringLiteral("The server did not close the data connection within %1 s after the "
                                   "last byte")
                        .arg(seconds(t.replyMs))));
            return;
        }
    }
    if (now - m_lastMoveAt > t.dataIdleMs)
        return fatal(failure((store ? QStringLiteral("No data could be sent for %1 s")
                                    : QStringLiteral("No data arrived for %1 s"))
                                 .arg(seconds(t.dataIdleMs))));
    // A trickle that keeps the idle limit at bay still ends.
    const qint64 elapsed = now - m_startedAt;
    if (t.minRate > 0 && elapsed > t.dataIdleMs && m_bytes * 1000 < t.minRate * elapsed)
        fatal(failure(QStringLiteral("%1 bytes in %2 s, below the lowest transfer rate of %3 bytes/s")
                          .arg(m_bytes)
                          .arg(seconds(elapsed))
                          .arg(t.minRate)));
}

void Session::dataEnded(DataEnd end, const QString& why) {
    m_end = end;
    m_brokenWhy = why;
    if (end == DataEnd::Clean) {
        if (isStore())
            progress(true);
        m_data.close();
    } else {
        m_data.reset();
    }
    m_dataEvents = 0;
    if (m_early)
        return finalReply(*m_early);
    awaitReply(Step::Final, m_options.timeouts.replyMs);
}

void Session::finalReply(const FtpReply& reply) {
    if (!codeIn(reply.code, {225, 226, 250})) {
        endTransfer(false);
        m_pendingError = refusal(reply, m_command);
        // An aborted transfer is followed by the reply that closes it (226 or 225).
        if (codeIn(reply.code, {426, 450}))
            return awaitReply(Step::AbortFollowUp, m_options.timeouts.replyMs);
        return fail(m_pendingError);
    }
    QString broken;
    if (m_end == DataEnd::Broken)
        broken = QStringLiteral("the data connection was broken off after %1%2 bytes (%3)")
                     .arg(m_bytes)
                     .arg(m_expected >= 0 ? QStringLiteral(" of %1").arg(m_expected) : QString())
                     .arg(m_brokenWhy);
    else if (m_announced >= 0 && m_bytes != m_announced)
        broken =
            QStringLiteral("%1 bytes arrived, but the server announced %2").arg(m_bytes).arg(m_announced);
    if (!broken.isEmpty())
        return fail(failure(broken));
    // Data that was still on its way when the reply came.
    if (!m_held.isEmpty()) {
        const QByteArray held = std::exchange(m_held, {});
        const QString error = writeSink(held.constData(), held.size());
        if (!error.isEmpty())
            return fail(failure(error));
    }
    FtpResult result;
    switch (m_op->kind) {
    case FtpOperation::Kind::RetrieveToMemory:
        result.data = std::exchange(m_memory, {});
        break;
    case FtpOperation::Kind::List:
        result.entries = FtpListing::parse(m_memory);
        break;
    case FtpOperation::Kind::RetrieveToFile: {
        const int fd = std::exchange(m_file, -1);
        const bool written = ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!written)
            return fail(
                failure(QStringLiteral("Cannot write the received data: %1").arg(qt_error_string(err))));
        if (::rename(QFile::encodeName(m_tempPath).constData(),
                     QFile::encodeName(m_op->localPath).constData()) != 0)
            return fail(
                failure(QStringLiteral("Cannot write %1: %2").arg(m_op->localPath, qt_error_string(errno))));
        m_tempPath.clear();
        break;
    }
    default:
        break;
    }
    endTransfer(true);
    closeTransfer();
    complete(std::move(result));
}

void Session::localFailure(const QString& message) {
    // Break the data connection off so the server does not take the part for the whole, then take its
    // answer so the control connection stays in step.
    m_data.reset();
    m_dataEvents = 0;
    endTransfer(false);
    m_pendingError = failure(message);
    if (!m_early)
        return awaitReply(Step::LocalDrain, m_options.timeouts.replyMs);
    if (codeIn(m_early->code, {426, 450}))
        return awaitReply(Step::LocalDrain2, m_options.timeouts.replyMs);
    fail(m_pendingError);
}

void Session::endTransfer(bool complete) {
    if (!m_inTransfer)
        return;
    m_inTransfer = false;
    if (std::exchange(m_transferNotices, false))
        notify(m_options.transferEnd);
    status(complete ? QStringLiteral("Transfer complete") : QStringLiteral("Transfer aborted"));
}

void Session::progress(bool last) {
    if (!m_options.progress || !m_op || m_op->kind == FtpOperation::Kind::List || m_bytes == m_lastProgress)
        return;
    const qint64 now = m_loop.now();
    if (!last && m_lastProgress >= 0 && now - m_lastProgressAt < ProgressIntervalMs)
        return;
    m_lastProgress = m_bytes;
    m_lastProgressAt = now;
    try {
        m_options.progress(m_bytes, m_expected);
    } catch (...) {
    }
}

void Session::closeTransfer() {
    m_listener.close();
    m_listenerEvents = 0;
    m_data.reset(); // a data connection still open here was broken off
    m_dataEvents = 0;
    if (m_file >= 0)
        ::close(std::exchange(m_file, -1));
    if (!m_tempPath.isEmpty())
        ::unlink(QFile::encodeName(std::exchange(m_tempPath, {})).constData());
    m_memory = {};
    m_held = {};
    m_early.reset();
    m_fileSize = 0;
    m_handedOver = 0;
}

} // namespace FtpEngineDetail
