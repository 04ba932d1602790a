#pragma once

#include "net/FtpListing.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

class QIODevice;
class Settings;

// Where and as whom to log in. User name and password are QString; they go on the wire as CP932.
struct FtpEndpoint {
    QString host;
    quint16 port = 21;
    QString user;
    QString password;
};

enum class FtpDataMode { Active, Passive };
enum class FtpType { Ascii, Image };

// Time limits in milliseconds, and the limits of a transfer; every wait on the peer is bounded by one
// of them.
struct FtpTimeouts {
    int connectMs = 10000;  // TCP connect, and the data connection being made
    int replyMs = 30000;    // each reply on the control connection
    int dataIdleMs = 60000; // a data connection that moves no byte for this long is dead
    // Lowest average rate of a transfer in bytes per second (0: none). Once a transfer has run longer
    // than dataIdleMs it fails when its bytes so far, over its time so far, fall below this, so a
    // trickle that keeps the idle limit at bay still ends. An upload counts what the server has
    // acknowledged.
    qint64 minRate = 1024;
    // Size limit of a file read into memory (pseudo-files), in bytes. The client does not apply it by
    // itself: whoever reads into memory passes it to retrieve().
    qint64 memoryReadMaxBytes = 16 * 1024 * 1024;
    static FtpTimeouts fromSettings(const Settings& s);
};

// Notices of the client. All are called on the thread that runs the client's blocking calls.
class FtpObserver {
  public:
    virtual ~FtpObserver() = default;
    // Connection status texts: "Resolving hostname %s.", "Connecting to %s.", "Connected.",
    // "Connection established", "Starting FTP transfer", "Transfer complete", "Transfer aborted",
    // "Disconnecting.", "Disconnected.".
    virtual void ftpStatus(const QString& text) { (void)text; }
    virtual void ftpLoginDone() {}
    // Data transfer of RETR/STOR: begins (size announced in the 150 reply, or the source's size for a
    // STOR, else -1), progress (bytes so far: received, or for a STOR acknowledged by the server),
    // ends (also when broken off part-way).
    virtual void ftpTransferBegin(qint64 size) { (void)size; }
    virtual void ftpProgress(qint64 bytesSoFar) { (void)bytesSoFar; }
    virtual void ftpTransferEnd() {}
    // Every control line sent (PASS shown as "PASS ***") and received, for transcripts and debugging.
    virtual void ftpWire(bool sent, const QString& line) { (void)sent, (void)line; }
};

// A blocking FTP client. One object is used by one thread at a time (it may move between threads
// between calls); abort() alone may be called from any thread. Every failure throws RudoError. A
// refused greeting, USER or PASS gives the server's reply text as it stands ("Login incorrect."); a
// refusal of any other command names the command: "STOR SIDE-A.frm: 552 Quota exceeded". Network
// failures give the system's description; failures of a transfer's data begin with its command.
//
// Exchange: 220 greeting; USER (230/232 end the login, 331 asks for PASS, then 230); FEAT (any reply);
// TYPE of the current type (200); SYST (any reply). Each transfer: TYPE when the wanted type differs
// from the one last sent, PORT (active, default) or PASV, then RETR/STOR/LIST with 125/150/154 before
// data and 225/226/250 after it; 426/450 are followed by a further 226/225 and the transfer counts as
// aborted (an error). close() sends no QUIT.
//
// A transfer succeeds only when its data connection ended cleanly and the final reply is positive: a
// reset of the data connection fails it whatever the reply says; so does a received size that differs
// from the one the 150 reply announced ("(N bytes)"). An upload shuts down its sending side and then
// waits for the server to close the connection. Data the server sends after its final reply is taken
// only as far as it was on its way already (see MaxBytesAfterFinalReply in the implementation).
class FtpClient {
  public:
    explicit FtpClient(FtpTimeouts timeouts = {});
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setObserver(FtpObserver* observer);
    void setTimeouts(const FtpTimeouts& t);
    void setDataMode(FtpDataMode mode);
    FtpDataMode dataMode() const;

    // The transfer type. A new object starts with Image. While connected, a change sends TYPE at once
    // (200 required); while closed it is remembered and announced at the next login.
    void setTransferType(FtpType type);
    FtpType transferType() const;

    void connectToHost(const FtpEndpoint& endpoint); // connect and log in, housekeeping included
    bool isConnected() const;
    void cwd(const QString& dir); // 200 or 250 required

    const FtpTimeouts& timeouts() const;

    // The data passes unchanged in both types (no line-end conversion): a text sent to the server
    // carries CR LF already, and received text is split at CR LF or LF by whoever reads it.
    // With `maxBytes` >= 0 the transfer is broken off, with an error naming the file and the limit,
    // as soon as more than that arrives.
    void retrieve(const QString& name, QIODevice& sink, qint64 maxBytes = -1);
    // Sends `source` from its current position to its end, streaming. A sequential source ends at
    // the first read that returns nothing.
    void store(const QString& name, QIODevice& source);
    // LIST in the current transfer type (no TYPE is sent for it), parsed by FtpListing.
    QList<FtpListEntry> list(const QString& path = {});

    // Last reply's code and text (for callers that want to show it).
    int lastReplyCode() const;
    QString lastReplyText() const;

    // Closes the control connection without QUIT. Never throws.
    void close();
    // Makes the blocking call in progress (or the next one) fail soon with "Aborted". Thread-safe.
    void abort();
    // Withdraws an abort() that no call has consumed yet (one that arrived as the work was ending).
    // Thread-safe.
    void clearAbort();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
