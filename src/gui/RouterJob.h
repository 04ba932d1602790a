#pragma once

#include "router/RouterOperations.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

// What a job's work function reports beyond the router operation's own notices.
class RouterJobReporter : public RouterOpObserver {
  public:
    // A text read from the router, to be loaded into the operation log.
    virtual void textRead(const QString& text) = 0;
    // The firmware write's re-read of FIRMINFO starts / has ended (also when it failed).
    virtual void reReadStarting() = 0;
    virtual void reReadEnded() = 0;
};

// One blocking router operation on a thread of its own, so the UI thread never waits on the network.
// Everything the work reports arrives as this object's signals on the UI thread, in the order the work
// gave it, and finished() comes last. Progress notices are coalesced: while one is still waiting to be
// delivered, later ones only update the value it will carry.
//
// Destroying the job aborts the work (when it runs on an abortable connection) and waits a bounded
// time for its thread; a thread still busy after that is left to end by itself, holding only shared
// state, and reports nothing more.
class RouterJob : public QObject {
    Q_OBJECT
  public:
    using Work = std::function<void(RouterJobReporter& reporter)>;

    // `connection`: the FTP client the work uses, if abort() should be able to end it.
    RouterJob(Work work, std::shared_ptr<FtpClient> connection, QObject* parent = nullptr);
    ~RouterJob() override;
    RouterJob(const RouterJob&) = delete;
    RouterJob& operator=(const RouterJob&) = delete;

    void start();
    bool isRunning() const;
    // Ends the work's network call in progress soon ("Aborted"); nothing when the work is not running
    // or has no abortable connection.
    void abort();

    // Waits until every job thread of the process has ended, also those whose job object is gone;
    // false when some still run after `timeoutMs`.
    static bool waitForAllThreads(int timeoutMs);

  Q_SIGNALS:
    void stepStarting();
    void transferBegin(qint64 size);
    void progress(qint64 bytesSoFar);
    void transferEnd();
    void resetStarted();
    void textRead(const QString& text);
    void reReadStarting();
    void reReadEnded();
    // `error` is the failure's own text; empty when ok.
    void finished(bool ok, const QString& error);

  public:
    struct Shared;

  private:
    Work m_work;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};
