#include "core/firmware/FTPThread.h"

// A mode outside the range, such as 7, is stored as 0 and reaches run()'s default branch, which
// ends as NothingDone without touching the network.
FTP_Thread::FTP_Thread(int mode, QString localDir, QString remoteDir, bool askOverwrite, MakerSite site,
                       FtpTimeouts routerTimeouts, QString startDir, WriteTarget target)
    : m_mode(mode >= 1 && mode <= 4 ? mode : 0), m_download{std::move(localDir), std::move(remoteDir),
                                                            askOverwrite},
      m_site(std::move(site)), m_routerTimeouts(routerTimeouts), m_startDir(std::move(startDir)),
      m_target(std::move(target)) {}

TransferOutcome FTP_Thread::execute(TransferReporter& reporter) const {
    // The jobs catch their own failures; this is the last line for anything that escapes them.
    try {
        return run(reporter);
    } catch (const std::exception& e) {
        reporter.log(QString::fromLocal8Bit(e.what()));
        return TransferOutcome::Failed;
    }
}

TransferOutcome FTP_Thread::run(TransferReporter& reporter) const {
    switch (m_mode) {
    case 1:
        return FirmwareTransfer::download(m_site, m_download, reporter, m_abort.get()).outcome;
    case 2:
    case 3:
    case 4:
        return FirmwareTransfer::downloadAndWrite(m_site, TransferMode(m_mode), m_target, reporter,
                                                  m_routerTimeouts, m_startDir, m_abort.get());
    default:
        return TransferOutcome::NothingDone;
    }
}
