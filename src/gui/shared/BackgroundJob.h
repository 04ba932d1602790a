#pragma once

#include "core/router/FirmwareWrite.h"
#include "core/router/RouterOperations.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

// How a firmware write's upload ended, as the window tells it: the core write's own account.
struct FirmwareWriteResult : FirmwareUpload {};
Q_DECLARE_METATYPE(FirmwareWriteResult)

// What a job's work function reports beyond the router operation's own notices.
class JobReporter : public RouterOpObserver {
  public:
    // A text read from the router, to be loaded into the operation log.
    virtual void textRead(const QString& text) = 0;
    // The firmware write's upload has ended, well or not (before any re-read of FIRMINFO).
    virtual void firmwareWriteEnded(const FirmwareWriteResult& result) = 0;
    // The firmware write's re-read of FIRMINFO starts / has ended (`ok` false when it failed).
    virtual void reReadStarting() = 0;
    virtual void reReadEnded(bool ok) = 0;
    // The router took RESET but did not confirm it in time: it is most likely restarting.
    virtual void restartUnconfirmed(const QString& detail) = 0;
    // Before a second exchange that follows a failed or aborted one on the same connection (the
    // firmware write's re-read): false when the job was cancelled (the window is closing), so the
    // work ends at once; otherwise withdraws an abort the first exchange left unconsumed (the
    // operator's 切断 ends the write, not the re-read after it) and returns true.
    virtual bool startFollowUp() = 0;
    // Runs `onUiThread` on the UI thread, in order with every other report and before finished();
    // dropped when the job object is gone by then. For work other than the router operations (the
    // router list's loader), whose results have no signal of their own here.
    virtual void deliver(std::function<void()> onUiThread) = 0;
    // Like deliver(), for notices of which only the newest matters (how far a walk has got): while an
    // earlier one of the same `kind` still waits for the UI thread, `onUiThread` takes its place in
    // the queue rather than queueing behind it. Kinds are the work's own numbers.
    virtual void deliverNewest(int kind, std::function<void()> onUiThread) = 0;
};

// The windows' one runner for background work: one blocking piece of work on a thread of its own (a
// router operation, a maker-site listing or firmware job, loading the router list, a probe run, a
// backup, a read of the history), so the UI thread never waits on the network or the disk.
// Everything the work reports arrives as this object's signals on the UI thread, in the order the work
// gave it, and finished() comes last. Progress notices are coalesced: while one is still waiting to be
// delivered, later ones only update the value it will carry.
//
// Destroying the job cancels the work (when it runs on an abortable connection) and waits a bounded
// time for its thread; a thread still busy after that is left to end by itself, holding only shared
// state, and reports nothing more.
class BackgroundJob : public QObject {
    Q_OBJECT
  public:
    using Work = std::function<void(JobReporter& reporter)>;

    // `connection`: the FTP client the work uses, if abort() should be able to end it.
    BackgroundJob(Work work, std::shared_ptr<FtpConnection> connection, QObject* parent = nullptr);
    ~BackgroundJob() override;
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // For work that ends on a flag of its own rather than on an FTP connection: abort(), cancel() and
    // destroying the job call `handler` while the work runs. It runs under the job's lock on the
    // calling thread, so it must only raise the flag. Set it before start().
    void setAbortHandler(std::function<void()> handler);

    void start();
    bool isRunning() const;
    // Ends the work's network call in progress soon ("Aborted"), or raises the abort handler's flag;
    // nothing when the work is not running or has neither. Work that follows up on a failure (startFollowUp)
    // still may.
    void abort();
    // Like abort(), and the work does not follow up on anything: for closing the window.
    void cancel();

    // Waits until every job thread of the process has ended, also those whose job object is gone;
    // false when some still run after `timeoutMs`.
    static bool waitForAllThreads(int timeoutMs);

  Q_SIGNALS:
    // The TCP connection to the server is made / the server accepted the login (each connection of
    // the work tells them again).
    void connected();
    void loggedIn();
    void stepStarting();
    void transferBegin(qint64 size);
    void progress(qint64 bytesSoFar);
    void transferEnd();
    void resetStarted();
    void textRead(const QString& text);
    void firmwareWriteEnded(const FirmwareWriteResult& result);
    void reReadStarting();
    void reReadEnded(bool ok);
    void restartUnconfirmed(const QString& detail);
    // `error` is the failure's own text; empty when ok.
    void finished(bool ok, const QString& error);

  public:
    struct Shared;

  private:
    Work m_work;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};
