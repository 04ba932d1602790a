#include "core/firmware/FTPThread.h"

#include <QMetaObject>

#include <atomic>

namespace {
std::atomic<int> g_running{0};
} // namespace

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

void FTP_Thread::start(std::unique_ptr<FTP_Thread> job, QThreadPool& pool, TransferReporter& reporter,
                       QObject* owner, EndHandler onEnd, Runner runner) {
    std::shared_ptr<FTP_Thread> shared(std::move(job));
    ++g_running;
    pool.start([shared, &reporter, owner, onEnd = std::move(onEnd), runner = std::move(runner)] {
        TransferOutcome outcome = TransferOutcome::Failed;
        if (!runner) {
            outcome = shared->execute(reporter);
        } else {
            // Nothing may escape onto the pool thread: the end handler runs however the job ended.
            try {
                outcome = runner(*shared, reporter);
            } catch (const std::exception& e) {
                reporter.log(QString::fromLocal8Bit(e.what()));
            }
        }
        if (onEnd)
            QMetaObject::invokeMethod(
                owner, [onEnd, outcome] { onEnd(outcome); }, Qt::QueuedConnection);
        --g_running;
    });
}

int FTP_Thread::running() {
    return g_running.load();
}
