#pragma once

// A blocking FTP connection whose bytes move on the process's one FtpEngine. For work that reads as a
// sequence of steps on a worker thread (a router operation, a maker site job): each call queues one
// engine operation and waits for its result on the calling thread, so the steps keep their order and
// their dialogue, while the sockets, time limits, sendfile uploads and streamed downloads are the
// engine's. abort() ends the engine session at once, whatever it is doing.

#include "core/Error.h"
#include "core/net/FtpListing.h"
#include "core/net/FtpTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class FtpEngine;

// The engine every FtpConnection uses: the process's one engine (FtpEngine::shared()), started with
// its thread on first use, living until the process ends (a worker still waiting on it while the
// program winds down must not find it gone).
FtpEngine& sharedFtpEngine();

// Thrown when a download brought more than the maxBytes it was given. The message is the engine's.
class FtpSizeLimitExceeded : public RudoError {
  public:
    using RudoError::RudoError;
};

// One object is used by one thread at a time; abort() and clearAbort() alone may be called from any
// thread. Observer notices come on the thread that makes the call, in the order the engine gave them,
// before the call returns. Every failure throws RudoError with the engine's text.
class FtpConnection {
  public:
    explicit FtpConnection(FtpTimeouts timeouts = {});
    // Ends the session still open, if any, without waiting.
    ~FtpConnection();
    FtpConnection(const FtpConnection&) = delete;
    FtpConnection& operator=(const FtpConnection&) = delete;

    void setObserver(FtpObserver* observer);
    // Time limits apply from the next connectToHost(), the data mode from the next transfer.
    void setTimeouts(const FtpTimeouts& t);
    const FtpTimeouts& timeouts() const;
    void setDataMode(FtpDataMode mode);
    FtpDataMode dataMode() const;

    // The transfer type of the following RETR and STOR (a new object starts with Image). TYPE goes to
    // the server right before the next transfer that needs it, and at the next login; a refused TYPE
    // fails that transfer ("TYPE A: 500 ...").
    void setTransferType(FtpType type);
    FtpType transferType() const;

    // Connects and logs in on a new engine session; the old one, if any, is closed first.
    void connectToHost(const FtpEndpoint& endpoint);
    // The control connection was up when the last call ended.
    bool isConnected() const;
    // The code of the last reply the server gave (0 before any).
    int lastReplyCode() const;
    void cwd(const QString& dir);

    // maxBytes < 0: the time limits' memoryReadMaxBytes.
    QByteArray retrieveToMemory(const QString& name, qint64 maxBytes = -1);
    // Streams to `localPath` (a temporary name beside it until the transfer ended well). With
    // `maxBytes` >= 0, more than that throws FtpSizeLimitExceeded.
    void retrieveToFile(const QString& name, const QString& localPath, qint64 maxBytes = -1);
    void storeFromFile(const QString& name, const QString& localPath);
    void storeFromMemory(const QString& name, const QByteArray& bytes);
    QList<FtpListEntry> list(const QString& path = {});

    // Closes the control connection without QUIT. Never throws.
    void close();
    // Makes the call in progress (or the next one) fail soon with "Aborted". Thread-safe.
    void abort();
    // Withdraws an abort() that no call has consumed yet. Thread-safe.
    void clearAbort();

    struct Impl;

  private:
    std::unique_ptr<Impl> d;
};
