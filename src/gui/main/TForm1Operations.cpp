// The main window's router operations: the path every one of them takes (the main connection's
// guard, the request copied from the fields, the job and its end), the connecting notice, and closing
// the window while one runs. The reads, the writes and the reboot each have a file of their own.
#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/history/WriteRecord.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/firmware/MakerSitePage.h"
#include "gui/inventory/TForm2.h"
#include "gui/main/OperationErrorText.h"
#include "gui/main/TForm1OperationTexts.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>

using namespace TForm1OperationTexts;

namespace {

// While the side's configuration is read before a write: the job learns how far the connection got
// (for the wording of a failure), and nothing else, as the transfer notices are the write's own.
class KeepReadWatcher : public FtpObserver {
  public:
    KeepReadWatcher(FtpConnection& ftp, RouterOpObserver& job) : m_ftp(ftp), m_job(job) {
        m_ftp.setObserver(this);
    }
    ~KeepReadWatcher() override { m_ftp.setObserver(nullptr); }
    KeepReadWatcher(const KeepReadWatcher&) = delete;
    KeepReadWatcher& operator=(const KeepReadWatcher&) = delete;
    void ftpStatus(const QString& text) override { m_job.ftpStatus(text); }
    void ftpLoginDone() override { m_job.ftpLoginDone(); }

  private:
    FtpConnection& m_ftp;
    RouterOpObserver& m_job;
};

} // namespace

bool TForm1::mainConnectionFree() {
    if (!m_mainBusy)
        return true;
    m_dialogs.message(this, QStringLiteral("前の操作を実行中です。終了してから、もう一度実行してください。"));
    return false;
}

RouterRequest TForm1::request(RouterRequest::Kind kind, RouterSide side) const {
    RouterRequest r;
    r.kind = kind;
    r.side = side;
    r.target.host = IP->text();
    r.target.user = login->text();
    r.target.password = Enable_pass->text();
    return r;
}

// Until the operation's own step starts nothing else shows that something is happening, and a
// router that does not answer keeps the operator waiting for the whole connect time.
void TForm1::showConnecting(const QString& host) {
    dropConnectingNotice();
    const LogState kept = m_log;
    m_connectNotice = QStringLiteral("接続中… %1").arg(host);
    addLogLine(m_connectNotice);
    m_log = kept;
}

// The notice goes again once the operation has got further or ended: the log is otherwise the
// operation's (a configuration the operator may write back, a report the window evaluates).
void TForm1::dropConnectingNotice() {
    if (m_connectNotice.isEmpty())
        return;
    const QString notice = VisibleText::escaped(m_connectNotice, true);
    m_connectNotice.clear();
    const QTextBlock last = Memo1->document()->lastBlock();
    if (last.text() != notice)
        return;
    const QScopedValueRollback guard(m_changingLog, true);
    QTextCursor cursor(last);
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.removeSelectedText();
}

std::shared_ptr<OperationErrorText::Stage> TForm1::trackStage(BackgroundJob* job) {
    auto stage = std::make_shared<OperationErrorText::Stage>();
    connect(job, &BackgroundJob::connected, this, [stage] {
        stage->connected = true;
        stage->loggedIn = false;
    });
    connect(job, &BackgroundJob::loggedIn, this, [stage] { stage->loggedIn = true; });
    connect(job, &BackgroundJob::stepStarting, this, &TForm1::dropConnectingNotice);
    return stage;
}

void TForm1::DISCONClick() {
    runRouterOperation(request(RouterRequest::Kind::Disconnect));
}

void TForm1::runRouterOperation(const RouterRequest& request) {
    Q_EMIT routerOperationRequested(request);
    if (request.kind == RouterRequest::Kind::Disconnect) {
        // Closing the main router connection ends the operation running on it, which then reports
        // "Aborted" through the error box; without one there is nothing to close.
        if (m_mainJob)
            m_mainJob->abort();
        return;
    }
    RouterTarget target = request.target;
    FtpTimeouts timeouts;
    try {
        const Settings settings;
        target.port = settings.routerFtpPort();
        timeouts = FtpTimeouts::fromSettings(settings);
        if (request.kind == RouterRequest::Kind::Reboot)
            timeouts.replyMs = settings.resetReplyTimeoutMs();
    } catch (const RudoError& e) {
        showOperationFailure(request, e.message(), {});
        Q_EMIT routerOperationFinished(request, false);
        return;
    }
    if (request.kind == RouterRequest::Kind::Reboot) {
        startReboot(request, target, timeouts);
        return;
    }
    IdFTP1->setTimeouts(timeouts); // no operation holds the connection now: the handlers checked
    startMainOperation(request, target);
}

void TForm1::showOperationFailure(const RouterRequest& request, const QString& error,
                                  const OperationErrorText::Stage& stage) {
    showFailure(failureContext(request), OperationErrorText::describe(error, stage));
}

WriteRecord::Place TForm1::writePlace(const QString& host) const {
    return WriteRecord::placeFor(StartDir, recordStoreFolder(), m_routerRecord, m_routerRecordAddress, host);
}

void TForm1::writeRecorded(const QString& note) {
    if (!note.isEmpty())
        addLogLine(note);
    refreshHistory();
}

void TForm1::startMainOperation(const RouterRequest& request, const RouterTarget& target) {
    using Kind = RouterRequest::Kind;
    const std::shared_ptr<FtpConnection> ftp = IdFTP1;
    // The writes are recorded in the history: where, settled now; the line telling that a record
    // could not be made, from the work (read once it has ended).
    const bool writes = request.kind == Kind::PutConfig || request.kind == Kind::PutFirmware;
    const WriteRecord::Place place = writes ? writePlace(target.host) : WriteRecord::Place{};
    auto note = std::make_shared<QString>();
    const auto tell = [note](const QString& line) { *note = line; };
    BackgroundJob::Work work;
    switch (request.kind) {
    case Kind::FirmInfo:
        work = [ftp, target](JobReporter& r) { r.textRead(RouterOps::getFirmInfo(*ftp, target, r)); };
        break;
    case Kind::ConfInfo:
        work = [ftp, target](JobReporter& r) { r.textRead(RouterOps::getConfInfo(*ftp, target, r)); };
        break;
    case Kind::GetConfig:
        work = [ftp, target, side = request.side](JobReporter& r) {
            r.textRead(RouterOps::getConfig(*ftp, target, side, r));
        };
        break;
    case Kind::PutConfig:
        work = [ftp, target, side = request.side, text = request.configText, place, tell](JobReporter& r) {
            // A history that cannot take the record refuses the write before the router is touched.
            const std::unique_ptr<WriteAudit> audit = WriteRecord::open(place);
            const WriteAudit::Operation op{
                place.routerPath, QStringLiteral("put-config"), sideLetter(side), {}, {}};
            RouterWriteLock lock;
            audit->lockRouter(lock, target.host, target.port, op.operation);
            // The side's configuration is kept before it is overwritten; without that, no write. It is
            // read on this operation's connection, so 切断 ends that read too.
            {
                const KeepReadWatcher watch(*ftp, r);
                audit->keepCurrentConfig(*ftp, {target.host, target.port, target.user, target.password},
                                         place.routerPath, op.side, op.operation);
            }
            WriteRecord::recorded(
                *audit, op, [&] { RouterOps::putConfig(*ftp, target, side, text, r); }, tell);
        };
        break;
    case Kind::PutFirmware:
        work = [ftp, target, side = request.side, path = request.imagePath, place, tell](JobReporter& r) {
            const std::unique_ptr<WriteAudit> audit = WriteRecord::open(place);
            WriteAudit::Operation op{
                place.routerPath, QStringLiteral("put-firmware"), sideLetter(side), {}, {}};
            RouterWriteLock lock;
            audit->lockRouter(lock, target.host, target.port, op.operation);
            // The write's outcome is the upload's: a status read after it that failed does not undo it.
            FirmwareWriteResult upload;
            try {
                writeFirmware(*ftp, target, side, path, r, &upload);
            } catch (const RudoError& e) {
                op.outcome = upload.complete
                                 ? WriteAudit::ok()
                                 : WriteAudit::failed(upload.error.isEmpty() ? e.message() : upload.error);
                if (const QString why = audit->recordOrWhy(op); !why.isEmpty())
                    tell(WriteRecord::notRecordedLine(why));
                throw;
            }
            op.outcome = WriteAudit::ok();
            if (const QString why = audit->recordOrWhy(op); !why.isEmpty())
                tell(WriteRecord::notRecordedLine(why));
        };
        break;
    case Kind::Reboot:
    case Kind::Disconnect:
        return;
    }

    auto* job = new BackgroundJob(std::move(work), ftp, this);
    m_mainJob = job;
    m_mainBusy = true;
    updateAbortJob();
    showConnecting(target.host);
    // First of the job's end handlers: what they compare and evaluate is the operation's log.
    connect(job, &BackgroundJob::finished, this, &TForm1::dropConnectingNotice);
    auto stage = trackStage(job);
    // The firmware write tells its own failure, and that of the re-read after it.
    auto failureText = std::make_shared<QString>();
    if (request.kind == Kind::PutFirmware) {
        connectFirmwareWriteNotices(job, request);
        auto write = std::make_shared<FirmwareWriteResult>();
        auto writeStage = std::make_shared<OperationErrorText::Stage>();
        auto reReadFailed = std::make_shared<bool>(false);
        connect(job, &BackgroundJob::firmwareWriteEnded, this,
                [write, writeStage, stage](const FirmwareWriteResult& w) {
                    *write = w;
                    *writeStage = *stage;
                });
        connect(job, &BackgroundJob::reReadStarting, this, [stage] { *stage = {}; });
        connect(job, &BackgroundJob::reReadEnded, this, [reReadFailed](bool ok) { *reReadFailed = !ok; });
        connect(job, &BackgroundJob::finished, this,
                [this, request, write, writeStage, stage, reReadFailed, failureText](bool ok,
                                                                                     const QString& error) {
                    if (ok)
                        return;
                    QStringList blocks;
                    if (!write->error.isEmpty()) {
                        QString block = failureContext(request);
                        if (write->began && !write->complete)
                            block += QLatin1Char('\n') + brokenOffLine(*write);
                        blocks << block + QLatin1Char('\n') +
                                      VisibleText::escaped(
                                          OperationErrorText::describe(write->error, *writeStage));
                    }
                    if (*reReadFailed || blocks.isEmpty()) {
                        RouterRequest reRead = request;
                        reRead.kind = *reReadFailed ? Kind::FirmInfo : Kind::PutFirmware;
                        blocks << failureContext(reRead) + QLatin1Char('\n') +
                                      VisibleText::escaped(OperationErrorText::describe(error, *stage));
                    }
                    *failureText = blocks.join(QStringLiteral("\n\n"));
                });
    } else if (request.kind == Kind::PutConfig) {
        // The beep tells that the data has gone (or broke off part-way; the error box then says so).
        connect(job, &BackgroundJob::transferEnd, this, &TForm1::beep, Qt::SingleShotConnection);
        connect(job, &BackgroundJob::finished, this,
                [this, text = request.configText](bool ok, const QString&) {
                    // Written: what the log shows is no longer an unwritten edit (unless edited meanwhile).
                    if (ok && (logText() == text || (m_log.source == LogSource::Config && text == m_log.raw &&
                                                     logText() == m_log.shown)))
                        m_log.edited = false;
                });
    } else {
        connectReadNotices(job, request);
    }
    connect(job, &BackgroundJob::finished, this,
            [this, job, request, failureText, stage, writes, note](bool ok, const QString& error) {
                if (writes && !m_closed)
                    writeRecorded(*note);
                if (request.kind == RouterRequest::Kind::FirmInfo)
                    firmInfoFinalSteps();
                if (request.kind == RouterRequest::Kind::PutFirmware) {
                    resetProgress();
                    m_firmwareUploading = false;
                }
                if (m_mainJob == job)
                    m_mainJob = nullptr;
                updateAbortJob();
                job->deleteLater();
                if (!ok && !m_closed) {
                    if (!failureText->isEmpty())
                        m_dialogs.error(this, *failureText);
                    else
                        showOperationFailure(request, error, *stage);
                }
                // Held until the result has been shown: no second operation starts under an open
                // error box.
                m_mainBusy = false;
                Q_EMIT routerOperationFinished(request, ok);
            });
    job->start();
}

void TForm1::setLogSource(LogSource source, const RouterRequest& from) {
    m_log.source = source;
    if (source == LogSource::Report)
        m_log.reportName = from.kind == RouterRequest::Kind::ConfInfo ? QStringLiteral("CONFINFO")
                                                                      : QStringLiteral("FIRMINFO");
    if (source == LogSource::Config) {
        m_log.host = from.target.host;
        m_log.side = from.side;
    }
}

void TForm1::abortAllOperations() {
    if (m_mainJob)
        m_mainJob->cancel();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The router list's bulk upgrade lets its writes under way end before the program does.
    if (!m_closed && m_deviceWindow && m_deviceWindow->closeWaitsForUpgrade([this] { close(); })) {
        event->ignore();
        return;
    }
    // A firmware image going to a router now (the window's own write, a write of the maker page, or
    // the router list's bulk upgrade): closing breaks it off and leaves that side half-written, so the
    // operator is asked first.
    QString host;
    QString side;
    int routers = 1;
    if (m_firmwareUploading && m_mainJob) {
        host = m_firmwareUpload.target.host;
        side = QStringLiteral("SIDE-%1").arg(sideLetter(m_firmwareUpload.side));
    } else if (const auto upload = m_makerPage->uploadInProgress()) {
        host = upload->host;
        side = upload->side;
    } else if (const auto write = m_deviceWindow ? m_deviceWindow->upgradeWriteInProgress() : std::nullopt) {
        host = write->host;
        side = write->side;
        routers = write->routers;
    }
    if (!m_closed && !host.isEmpty()) {
        if (!m_dialogs.question(this, closeDuringWriteQuestion(host, side, routers),
                                DialogService::Icon::Warning, DialogService::DefaultButton::No)) {
            event->ignore();
            return;
        }
    }
    m_closed = true;
    abortAllOperations();
    shutDownMakerPage();
    // The program ends with this window: the bulk upgrade's writes end here, while its end can still
    // be logged and recorded in the history.
    if (m_deviceWindow)
        m_deviceWindow->endUpgradeForClose();
    QWidget::closeEvent(event);
}
