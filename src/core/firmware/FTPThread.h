#pragma once

#include "core/firmware/FirmwareTransfer.h"

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>

// One firmware job as the firmware page starts it: built with the job's values on
// the UI thread, run once on a pool thread, its end handler called exactly once on the owner's thread
// however the job ended. The job's effects go through the reporter it is started with (for a window,
// a QueuedTransferReporter); it reads nothing from a window while it runs.
class FTP_Thread {
  public:
    using EndHandler = std::function<void(TransferOutcome)>;

    // Modes 1 to 4. localDir, remoteDir and askOverwrite serve mode 1; modes 2 to 4 take the model,
    // version and router from `target` (gathered on the UI thread before the job is built), and pass
    // the image through the firmware cache under startDir. A mode outside 1-4 does nothing.
    FTP_Thread(int mode, QString localDir, QString remoteDir, bool askOverwrite, MakerSite site,
               FtpTimeouts routerTimeouts = {}, QString startDir = {}, WriteTarget target = {});

    int mode() const { return m_mode; }
    // Stops the job from any thread: whatever it waits for on the network fails with "Aborted", so it
    // ends (Failed) within a network time slice. Also before the job started: it then stops at once.
    std::shared_ptr<TransferAbort> abortHandle() const { return m_abort; }
    // The job itself, blocking; any thread but the UI thread. Never throws.
    TransferOutcome execute(TransferReporter& reporter) const;

    // What runs a job on its pool thread and says what it came to. A caller with work of its own on the
    // job's thread around the job (opening a history before it, recording its end after it) passes one
    // that calls job.execute() in between.
    using Runner = std::function<TransferOutcome(const FTP_Thread& job, TransferReporter& reporter)>;

    // Runs the job on `pool` through `runner` (execute() when empty); `onEnd` then runs on the thread of
    // `owner`. The reporter and `owner` must outlive the job (an owner that holds the pool waits for it
    // when it goes). A runner that throws ends the job Failed, the reason in the log.
    static void start(std::unique_ptr<FTP_Thread> job, QThreadPool& pool, TransferReporter& reporter,
                      QObject* owner, EndHandler onEnd, Runner runner = {});
    // Jobs started with start() whose pool thread has not finished with them yet (the runner's own work
    // included), program-wide.
    static int running();

  private:
    TransferOutcome run(TransferReporter& reporter) const;

    int m_mode = 0;
    DownloadJob m_download;
    MakerSite m_site;
    FtpTimeouts m_routerTimeouts;
    QString m_startDir;
    WriteTarget m_target;
    std::shared_ptr<TransferAbort> m_abort = std::make_shared<TransferAbort>();
};
