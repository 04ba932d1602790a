/*
 * Wraps the Linux socket calls and small text helpers that the FTP transfer code builds on.
 * `Socket` owns one descriptor, with -1 meaning none, and moving it hands over the duty to close.
 * For an active transfer, `openActiveListener` yields a listening socket and the PORT command to
 * send before the transfer command; the server's connection is then accepted from that listener.
 * While data flows, the two queue counters tell the transfer loops what is still unread or
 * unacknowledged.
 */
#include "core/net/FtpSocket.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace FtpDetail {

QString seconds(qint64 ms) {
    return QString::number(ms / 1000.0);
}

QString sizeText(qint64 bytes) {
    constexpr qint64 MiB = 1024 * 1024;
    // Only whole multiples get the MiB form: 1572864 (1.5 MiB) is given in bytes alone.
    if (bytes >= MiB && bytes % MiB == 0)
        return QStringLiteral("%1 MiB (%2 bytes)").arg(bytes / MiB).arg(bytes);
    return QStringLiteral("%1 bytes").arg(bytes);
}

qint64 announcedSize(const QString& text) {
    static const QRegularExpression re(QStringLiteral("\\((\\d+) bytes\\)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    const qint64 size = m.captured(1).toLongLong(&ok);
    // A number too large for qint64 counts as no announcement.
    return ok ? size : -1;
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

socklen_t toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    // Also true for an IPv4-mapped IPv6 address, which therefore gets an AF_INET result.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(&sin6->sin6_addr, &v6, sizeof v6);
    sin6->sin6_scope_id = address.scopeId().toUInt();
    return sizeof(sockaddr_in6);
}

QString openActiveListener(const QHostAddress& localAddress, Socket& listener, QString& portCommand) {
    bool isV4 = false;
    const quint32 local = localAddress.toIPv4Address(&isV4);
    if (!isV4)
        return QStringLiteral("Active mode (PORT) needs an IPv4 connection to the server; use passive mode");
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOpen())
        return qt_error_string(errno);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(local);
    socklen_t len = sizeof sin;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&sin), len) != 0 ||
        ::listen(socket.fd(), 4) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return qt_error_string(errno);
    const quint16 port = ntohs(sin.sin_port);
    // The port goes out as high and low byte: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
    portCommand = QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
                      .arg(local >> 24)
                      .arg((local >> 16) & 0xff)
                      .arg((local >> 8) & 0xff)
                      .arg(local & 0xff)
                      .arg(port >> 8)
                      .arg(port & 0xff);
    // Reached only on success; on an earlier return `socket` closes itself and the caller's
    // listener is untouched.
    listener = std::move(socket);
    return {};
}

int lookUpHost(const QByteArray& name, QList<QHostAddress>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, each address could be listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    for (addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next)
        addresses.append(QHostAddress(a->ai_addr));
    if (found)
        ::freeaddrinfo(found);
    return rc;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Socket::close() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

void Socket::reset() {
    if (m_fd < 0)
        return;
    // Lingering for zero seconds makes close() discard unsent data and send a reset instead of a
    // FIN.
    const linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

qint64 Socket::bytesQueuedIn() const {
    int n = 0;
    return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &n) == 0 ? n : 0;
}

qint64 Socket::bytesUnacknowledged() const {
    int n = 0;
    // `sendData` subtracts this from what it has written: 1000 written with 300 queued means 700
    // taken.
    return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

bool codeIn(int code, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace FtpDetail
