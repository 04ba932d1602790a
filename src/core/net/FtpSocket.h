#pragma once

// Internals of the FTP engine shared by its source files: limits, small helpers for texts and replies,
// and the socket of the control and data connections. Not part of the interface.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <initializer_list>
#include <utility>

#include <sys/socket.h>

namespace FtpDetail {

// Data moves in chunks of this size.
constexpr qint64 ChunkBytes = 256 * 1024;
// Send buffer of an upload's data connection (the kernel doubles it for its bookkeeping). Small, so
// that what the client has handed over is never far ahead of what the server has taken, and progress
// and time limits follow the server.
constexpr int UploadSendBufferBytes = 128 * 1024;
// A listing is held in memory whole; a server that sends more than this is broken or hostile.
constexpr qint64 MaxListingBytes = 32 * 1024 * 1024;
// Data that a server had sent before its final reply may still be on its way when the reply is read
// (it sits in the server's send buffer). At most this much is taken after the reply, and only once the
// data connection has ended cleanly; a server that goes on sending is broken off.
constexpr qint64 MaxBytesAfterFinalReply = 8 * 1024 * 1024;
// Progress notices are spaced at least this far apart (the last one always comes).
constexpr int ProgressIntervalMs = 100;

bool codeIn(int code, std::initializer_list<int> codes);
// "1.5": a time limit in milliseconds as the seconds an error names.
QString seconds(qint64 ms);
// "4 MiB (4194304 bytes)" or "123 bytes", for size limits in errors.
QString sizeText(qint64 bytes);
// The size a 150 reply announces ("... (123456 bytes)"), -1 when it names none.
qint64 announcedSize(const QString& text);
bool wouldBlock(int err);
class Socket;
// A listener for an active-mode (PORT) data connection on `local`, the address this end of the control
// connection has (the one through which the server reaches us), and the PORT command naming it.
// Returns an empty text, or the reason it cannot be made (not IPv4, a system error).
QString openActiveListener(const QHostAddress& local, Socket& listener, QString& portCommand);
// getaddrinfo(3) for a TCP connection to `name`: its addresses, and its return code (0: found).
// Blocks; callers run it on a thread of its own to bound the wait.
int lookUpHost(const QByteArray& name, QList<QHostAddress>& addresses);
// The socket address of `address` and `port`; returns its length.
socklen_t toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& out);

// A TCP socket on a plain non-blocking descriptor, owned: closed when it goes. The engine uses it
// instead of QTcpSocket because a transfer must tell an orderly end of the stream from a reset, shut
// down only its sending side, and know how much of what it sent the peer has acknowledged.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    // Orderly close (FIN).
    void close();
    // Closes at once with a reset, so the peer cannot take a broken-off transfer for a whole one.
    void reset();
    // Bytes received and not yet read.
    qint64 bytesQueuedIn() const;
    // Bytes written and not yet acknowledged by the peer (a FIN sent counts one).
    qint64 bytesUnacknowledged() const;

  private:
    int m_fd = -1;
};

} // namespace FtpDetail
