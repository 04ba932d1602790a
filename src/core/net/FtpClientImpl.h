#pragma once

// Internals of FtpClient shared by its two source files: FtpClient.cpp (control connection, login,
// commands) and FtpTransfer.cpp (data connections and transfers). Not part of the interface.

#include "net/FtpClient.h"
#include "net/FtpReplyParser.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>

namespace FtpDetail {

// Every wait is cut into slices this long, so abort() is noticed soon.
constexpr int SliceMs = 50;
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

int sliceOf(const QDeadlineTimer& deadline);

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

// A TCP socket on a plain non-blocking descriptor, owned: closed when it goes. Data connections use it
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

struct FtpClient::Impl {
    FtpTimeouts timeouts;
    FtpObserver* observer = nullptr;
    FtpDataMode dataMode = FtpDataMode::Active;
    FtpType type = FtpType::Image;        // the type wanted
    std::optional<FtpType> announcedType; // the type last accepted by the server on this connection
    std::unique_ptr<QTcpSocket> control;
    FtpReplyParser parser;
    int lastCode = 0;
    QString lastText;
    std::atomic<bool> abortRequested{false};
    bool aborting = false;        // the current call is being ended by abort()
    bool inTransfer = false;      // between "Starting FTP transfer" and its end
    bool transferNotices = false; // the transfer in progress reports begin/progress/end
    QByteArray chunk;             // reused transfer buffer

    // Notices (observers are not supposed to throw; the client does not rely on it either way).
    void status(const QString& text);
    void wire(bool sent, const QString& line);

    bool connected() const;
    // Throws "Aborted" (after dropping the connection) when abort() was called.
    void checkAbort();
    // Drops the connection and throws `message`: for failures after which the control connection
    // cannot be trusted (network errors, time limits, protocol errors).
    [[noreturn]] void fatal(const QString& message);
    // Closes the control connection without a word; "Disconnected." when there was one.
    void dropConnection();

    // Sends one command line; `shown` replaces it in the transcript (passwords).
    void send(const QString& command, const QString& shown = {});
    // Waits for the next complete reply, at most timeouts.replyMs.
    FtpReply readReply();
    // Takes a reply that has already arrived, without waiting. False when none is complete.
    bool pollReply(FtpReply& out);
    FtpReply command(const QString& command, const QString& shown = {});
    // Throws unless the reply's code is one of `accepted`. The message is the reply's text; with a
    // `context` (the command refused), "CONTEXT: CODE text".
    void require(const FtpReply& reply, std::initializer_list<int> accepted, const QString& context = {});

    // Opens a TCP connection within timeouts.connectMs. A non-blocking connect polled in slices, so
    // the time limit and abort() both apply (QAbstractSocket::waitForConnected gives the attempt up
    // when a slice ends). Throws RudoError with the system's description of the failure.
    FtpDetail::Socket connectTcp(const QHostAddress& address, quint16 port);
    // The same as a QTcpSocket, for the control connection.
    std::unique_ptr<QTcpSocket> openTcp(const QHostAddress& address, quint16 port);

    void login(const FtpEndpoint& endpoint);
    void announceType();
    void ensureType();

    // Ends the transfer in progress, if any: ftpTransferEnd and "Transfer complete" or "Transfer
    // aborted".
    void endTransfer(bool complete);

    enum class Kind { Retrieve, Store, List };
    // One transfer over a data connection: PORT or PASV, the command, the data, the final reply.
    // `maxBytes` >= 0 bounds what a Retrieve or List takes.
    void transfer(Kind kind, const QString& command, QIODevice& device, qint64 maxBytes);

    // Binds the sockets to the thread running the current public call: Qt objects belong to one
    // thread, and the client may be used from different (event-loop-less) threads one after the
    // other. Between calls the control socket belongs to no thread, which lets the next caller's
    // thread take it over.
    class ThreadBinding {
      public:
        explicit ThreadBinding(Impl& d);
        ~ThreadBinding();
        ThreadBinding(const ThreadBinding&) = delete;
        ThreadBinding& operator=(const ThreadBinding&) = delete;

      private:
        Impl& m_d;
    };

    // The addresses of a host name (a literal address as it is), IPv4 first; bounded by
    // timeouts.connectMs.
    QList<QHostAddress> resolve(const QString& host);

  private:
    // How the data of a transfer ended.
    enum class DataEnd {
        Clean,  // end of stream, without a reset
        Broken, // reset, or the server closed an upload's connection before taking all of it
        GaveUp, // a negative reply came while the data connection was open
    };
    struct DataOutcome {
        DataEnd end = DataEnd::Clean;
        qint64 bytes = 0;  // received, or acknowledged by the server
        QByteArray held;   // received after the final reply, taken only when the end is clean
        QString brokenWhy; // the system's word for a broken connection
    };

    FtpReply remember(FtpReply reply);
    bool takeParsed(FtpReply& out);
    // Waits at most `ms` for `events` on `fd` and, while no reply has come during the transfer, for
    // the control connection; a reply that arrives is put in `early`. Returns the revents of `fd`.
    short waitFor(int fd, short events, int ms, std::optional<FtpReply>& early);
    FtpDetail::Socket listenActive();
    FtpDetail::Socket acceptActive(FtpDetail::Socket& listener, std::optional<FtpReply>& early);
    FtpDetail::Socket openPassive();
    DataOutcome receiveData(FtpDetail::Socket& data, QIODevice& sink, qint64 maxBytes, qint64 announced,
                            std::optional<FtpReply>& early);
    DataOutcome sendData(FtpDetail::Socket& data, QIODevice& source, std::optional<FtpReply>& early);
    // Throws when a transfer that has run longer than the idle limit moves slower than the lowest
    // rate.
    void checkRate(qint64 bytes, qint64 elapsedMs);
    // "COMMAND: what" for a failure of the transfer in progress.
    QString failure(const QString& what) const;
    void progress(qint64 bytes, bool last);
    qint64 lastProgress = -1;
    qint64 lastProgressAt = 0;
    QString currentCommand; // the transfer's command, for messages
};
