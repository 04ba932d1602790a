#pragma once

#include "core/firmware/FirmwareTransfer.h"

#include <memory>

// One firmware job as the firmware page starts it: built with the job's values on the UI thread, run
// once on a thread of its own (the page's runner's). The job's effects go through the reporter it is
// run with, which hands them to the window; it reads nothing from a window while it runs.
class FTP_Thread {
  public:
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
