#pragma once

// Internals of FtpClient shared by its two source files: FtpClient.cpp (control connection, login,
// commands) and FtpTransfer.cpp (data connections and transfers). Not part of the interface.

#include "net/FtpClient.h"
#include "net/FtpReplyParser.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>

namespace FtpDetail {

// Every wait is cut into slices this long, so abort() is noticed soon.
constexpr int SliceMs = 50;
// Data moves in chunks of this size; at most MaxQueuedBytes wait in the socket of an upload.
constexpr qint64 ChunkBytes = 256 * 1024;
constexpr qint64 MaxQueuedBytes = 1024 * 1024;
// A listing is held in memory whole; a server that sends more than this is broken or hostile.
constexpr qint64 MaxListingBytes = 32 * 1024 * 1024;
// Progress notices are spaced at least this far apart (the last one always comes).
constexpr int ProgressIntervalMs = 100;

int sliceOf(const QDeadlineTimer& deadline);

// Closes a socket at once with a reset, so the peer cannot take a broken-off transfer for a whole
// one.
void resetConnection(QTcpSocket& socket);

bool codeIn(int code, std::initializer_list<int> codes);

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
    // Throws the reply's text unless its code is one of `accepted`.
    void require(const FtpReply& reply, std::initializer_list<int> accepted);

    // Opens a TCP connection within timeouts.connectMs. A non-blocking connect polled in slices, so
    // the time limit and abort() both apply (QAbstractSocket::waitForConnected gives the attempt up
    // when a slice ends). Throws RudoError with the system's description of the failure.
    std::unique_ptr<QTcpSocket> openTcp(const QHostAddress& address, quint16 port);

    void login(const FtpEndpoint& endpoint);
    void announceType();
    void ensureType();

    // Ends the transfer in progress, if any: ftpTransferEnd and "Transfer complete" or "Transfer
    // aborted".
    void endTransfer(bool complete);

    enum class Kind { Retrieve, Store, List };
    // One transfer over a data connection: PORT or PASV, the command, the data, the final reply.
    void transfer(Kind kind, const QString& command, QIODevice* device, QByteArray* listing);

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
    FtpReply remember(FtpReply reply);
    bool takeParsed(FtpReply& out);
    std::unique_ptr<QTcpServer> listenActive();
    std::unique_ptr<QTcpSocket> acceptActive(QTcpServer& server, std::optional<FtpReply>& early);
    std::unique_ptr<QTcpSocket> openPassive();
    void receiveData(QTcpSocket& socket, QIODevice* sink, QByteArray* listing,
                     std::optional<FtpReply>& early);
    // Returns false when the server stopped taking the data before the end.
    bool sendData(QTcpSocket& socket, QIODevice& source, std::optional<FtpReply>& early);
    void progress(qint64 bytes, bool last);
    qint64 lastProgress = -1;
    qint64 lastProgressAt = 0;
};
