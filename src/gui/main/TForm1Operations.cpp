// The main window's router operations and the desktop shortcut.
#include "main/TForm1.h"

#include "Error.h"
#include "main/OperationErrorText.h"
#include "main/StoredPassword.h"
#include "settings/Settings.h"
#include "shared/DesktopShortcut.h"
#include "shared/DialogService.h"
#include "shared/RouterJob.h"
#include "text/VisibleText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <optional>

namespace {

using RouterOps::sideLetter;
QString configName(RouterSide side) {
    return RouterOps::configFileName(side);
}
QString firmwareName(RouterSide side) {
    return RouterOps::firmwareFileName(side);
}
QString hostKey(const QString& host) {
    return host.trimmed().toLower();
}
QString byteCount(qint64 n) {
    return QLocale(QLocale::Japanese, QLocale::Japan).toString(n);
}

// The Japanese line that names the failed operation and the address, above the error's own text.
QString failureContext(const RouterRequest& r) {
    const QString& host = r.target.host;
    using Kind = RouterRequest::Kind;
    switch (r.kind) {
    case Kind::FirmInfo:
        return QStringLiteral("FIRMINFOの読み込みに失敗しました (%1)").arg(host);
    case Kind::ConfInfo:
        return QStringLiteral("CONFINFOの読み込みに失敗しました (%1)").arg(host);
    case Kind::GetConfig:
        return QStringLiteral("%1の読み込みに失敗しました (%2)").arg(configName(r.side), host);
    case Kind::PutConfig:
        return QStringLiteral("%1への書き込みに失敗しました (%2)").arg(configName(r.side), host);
    case Kind::PutFirmware:
        return QStringLiteral("%1への書き込みに失敗しました (%2)").arg(firmwareName(r.side), host);
    case Kind::Reboot:
        return QStringLiteral("再起動に失敗しました (%1)").arg(host);
    case Kind::Disconnect:
        break;
    }
    return QStringLiteral("切断に失敗しました (%1)").arg(host);
}

QString brokenOffLine(const FirmwareWriteResult& w) {
    if (w.total < 0)
        return QStringLiteral("転送が中断されました（%1 バイト送信）。").arg(byteCount(w.sent));
    return QStringLiteral("転送が中断されました（%1 / %2 バイト送信）。")
        .arg(byteCount(w.sent), byteCount(w.total));
}

const QString kRestartUnconfirmed = QStringLiteral("装置から応答がありません。再起動中の可能性があります。");

// Forwards every notice and keeps what the window tells after the upload: whether its data
// connection was made, and how far it got.
class UploadWatcher : public RouterOpObserver {
  public:
    explicit UploadWatcher(RouterOpObserver& inner) : m_inner(inner) {}
    bool began = false;
    qint64 total = -1;
    qint64 sent = 0;

    void transferStepStarting() override { m_inner.transferStepStarting(); }
    void resetStarted() override { m_inner.resetStarted(); }
    void ftpStatus(const QString& text) override { m_inner.ftpStatus(text); }
    void ftpLoginDone() override { m_inner.ftpLoginDone(); }
    void ftpTransferBegin(qint64 size) override {
        began = true;
        total = size;
        m_inner.ftpTransferBegin(size);
    }
    void ftpProgress(qint64 n) override {
        sent = n;
        m_inner.ftpProgress(n);
    }
    void ftpTransferEnd() override { m_inner.ftpTransferEnd(); }
    void ftpWire(bool isSent, const QString& line) override { m_inner.ftpWire(isSent, line); }

  private:
    RouterOpObserver& m_inner;
};

// The firmware write: the upload, then FIRMINFO read again on a new login so the window can tell
// what the router now holds. The Part re-reads after a write that left the connection open (a
// refused one included); an upload that began changed the side whatever became of the connection
// (lost, or ended by 切断), so it is read then too.
void writeFirmware(FtpClient& ftp, const RouterTarget& target, RouterSide side, const QString& path,
                   RouterJobReporter& r) {
    UploadWatcher watch(r);
    FirmwareWriteResult result;
    bool reReadDue = false;
    std::optional<RudoError> writeFailure;
    try {
        RouterOps::putFirmware(ftp, target, side, path, watch, reReadDue);
        result.complete = true;
    } catch (const RudoError& e) {
        writeFailure = e;
        result.error = e.message();
    }
    result.began = watch.began;
    result.total = watch.total;
    result.sent = result.complete ? qMax<qint64>(watch.total, watch.sent) : watch.sent;
    r.firmwareWriteEnded(result);

    if (!(reReadDue || result.began) || !r.startFollowUp()) {
        if (writeFailure)
            throw *writeFailure;
        return;
    }
    r.reReadStarting();
    try {
        r.textRead(RouterOps::getFirmInfo(ftp, target, r));
    } catch (...) {
        r.reReadEnded(false);
        throw;
    }
    r.reReadEnded(true);
    if (writeFailure)
        throw *writeFailure;
}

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

// The firmware status query brings "表示" to the front at its end instead (unless the maker's page is
// showing, whose labels then show the result).
void TForm1::Get_FIRMINFOClick() {
    if (!mainConnectionFree() || !checkIPPASS() || !confirmReplacingEdits())
        return;
    runRouterOperation(request(RouterRequest::Kind::FirmInfo));
}

void TForm1::GET_CONFINFOClick() {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS() || !confirmReplacingEdits())
        return;
    runRouterOperation(request(RouterRequest::Kind::ConfInfo));
}

void TForm1::getConfig(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS() || !confirmReplacingEdits())
        return;
    runRouterOperation(request(RouterRequest::Kind::GetConfig, side));
}

void TForm1::GET_CFG_AClick() {
    getConfig(RouterSide::A);
}
void TForm1::GET_CFG_BClick() {
    getConfig(RouterSide::B);
}

// The Part's question, naming where the text goes, and what the text is when it is not a
// configuration read from a side.
QString TForm1::putConfigQuestion(const RouterRequest& request) const {
    QStringList lines{
        QStringLiteral("書き込み先: %1 の %2").arg(request.target.host, configName(request.side))};
    const QString notRead =
        QStringLiteral("注意: 表示中の内容は装置から読み込んだ設定ではありません（%1）。");
    switch (m_log.source) {
    case LogSource::Config:
        lines << QStringLiteral("表示中の内容: %1 の %2 から読み込んだ設定%3")
                     .arg(m_log.host, configName(m_log.side),
                          logHoldsUnwrittenEdits() ? QStringLiteral("（編集あり）") : QString());
        if (m_log.escaped && logText() != m_log.shown)
            lines << QStringLiteral("注意: 読み込んだ設定の制御文字は \\e などの表記で表示しています。"
                                    "編集した内容は表示どおりの文字で書き込まれます。");
        break;
    case LogSource::Report:
        lines << notRead.arg(QStringLiteral("%1 の報告です").arg(m_log.reportName));
        break;
    case LogSource::Message:
        lines << notRead.arg(QStringLiteral("操作のメッセージです"));
        break;
    case LogSource::Nothing:
        lines << notRead.arg(QStringLiteral("設定を読み込んでいません"));
        break;
    }
    lines << QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？");
    return lines.join(QLatin1Char('\n'));
}

void TForm1::putConfig(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS())
        return;
    RouterRequest r = request(RouterRequest::Kind::PutConfig, side);
    if (!m_dialogs.question(this, putConfigQuestion(r), DialogService::Icon::Warning,
                            DialogService::DefaultButton::No))
        return;
    // What the operator saw when confirming is what gets written; a configuration shown unchanged
    // since it was read goes back with the control characters the log shows as escapes.
    r.configText = logText();
    if (m_log.source == LogSource::Config && m_log.escaped && r.configText == m_log.shown)
        r.configText = m_log.raw;
    runRouterOperation(r);
}

void TForm1::PUT_CFG_AClick() {
    putConfig(RouterSide::A);
}
void TForm1::PUT_CFG_BClick() {
    putConfig(RouterSide::B);
}

void TForm1::putFirmware(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS() || !confirmReplacingEdits())
        return;
    const QString path = m_dialogs.openFile(this, QStringLiteral("送信するファームを選択してください"),
                                            QStringLiteral("frmファイル (*.frm)"));
    if (path.isEmpty())
        return;
    RouterRequest r = request(RouterRequest::Kind::PutFirmware, side);
    r.imagePath = path;
    runRouterOperation(r);
}

void TForm1::PUT_FIRM_AClick() {
    putFirmware(RouterSide::A);
}
void TForm1::PUT_FIRM_BClick() {
    putFirmware(RouterSide::B);
}

// The reboot runs on a connection of its own, so it is not held back by a running operation.
void TForm1::REBOOTClick() {
    showDisplayPage();
    if (!checkIPPASS())
        return;
    if (m_rebootCheck) {
        m_dialogs.message(this,
                          QStringLiteral("前の操作を実行中です。終了してから、もう一度実行してください。"));
        return;
    }
    RouterRequest r = request(RouterRequest::Kind::Reboot);
    if (boot_firm->currentIndex() > 0)
        r.bootFirm = boot_firm->currentText();
    if (boot_conf->currentIndex() > 0)
        r.bootConf = boot_conf->currentText();
    if (!confirmReplacingEdits())
        return;
    // Whether the router can start from the chosen side is only known from its FIRMINFO: read first
    // when this address has not been read yet.
    if (!r.bootFirm.isEmpty() && !m_sideStates.contains(hostKey(r.target.host))) {
        readSidesBeforeReboot(r);
        return;
    }
    if (!confirmBootSide(r))
        return;
    runRouterOperation(r);
}

// FIRMINFO on a connection of its own (the main one may be busy), then the boot side's question, then
// the reboot. A failed read reboots nothing.
void TForm1::readSidesBeforeReboot(const RouterRequest& request) {
    RouterTarget target = request.target;
    FtpTimeouts timeouts;
    try {
        const Settings settings;
        target.port = settings.routerFtpPort();
        timeouts = FtpTimeouts::fromSettings(settings);
    } catch (const RudoError& e) {
        showOperationFailure(request, e.message(), {});
        Q_EMIT routerOperationFinished(request, false);
        return;
    }
    auto connection = std::make_shared<FtpClient>(timeouts);
    auto* job = new RouterJob([connection, target, read = m_firmInfoReader](
                                  RouterJobReporter& r) { r.textRead(read(*connection, target, r)); },
                              connection, this);
    m_rebootCheck = true;
    showConnecting(target.host);
    auto stage = trackStage(job);
    connect(job, &RouterJob::textRead, this,
            [this, host = target.host](const QString& report) { rememberFirmInfo(host, report); });
    connect(job, &RouterJob::finished, this, [this, job, request, stage](bool ok, const QString& error) {
        job->deleteLater();
        m_rebootCheck = false;
        dropConnectingNotice();
        if (m_closed)
            return;
        if (!ok) {
            showFailure(
                failureContext(request),
                QStringLiteral("起動面の状態（FIRMINFO）を読み込めなかったため、再起動していません。\n") +
                    VisibleText::escaped(OperationErrorText::describe(error, *stage)));
            Q_EMIT routerOperationFinished(request, false);
            return;
        }
        if (!confirmBootSide(request)) {
            Q_EMIT routerOperationFinished(request, false);
            return;
        }
        runRouterOperation(request);
    });
    job->start();
}

// Booting from a side that FIRMINFO shows INVALID or does not list (or whose upload broke off since)
// may leave the router without a working firmware: asked first.
bool TForm1::confirmBootSide(const RouterRequest& request) {
    if (request.bootFirm.isEmpty())
        return true;
    const auto known = m_sideStates.constFind(hostKey(request.target.host));
    if (known == m_sideStates.cend())
        return true;
    const RouterSide side = request.bootFirm == QLatin1String("SIDE-B.frm") ? RouterSide::B : RouterSide::A;
    const SideState& state = (*known)[side == RouterSide::A ? 0 : 1];
    if (!state.broken)
        return true;
    const QString headline = state.unlisted
                                 ? QStringLiteral("%1 の SIDE-%2 のファームの状態が分かりません。")
                                 : QStringLiteral("%1 の SIDE-%2 のファームは正常ではありません。");
    const QString text = headline.arg(request.target.host, sideLetter(side)) +
                         QStringLiteral("\n%1\n%2 から起動すると、装置が起動しなくなる恐れがあります。\n"
                                        "再起動しますか？")
                             .arg(state.why, request.bootFirm);
    return m_dialogs.question(this, text, DialogService::Icon::Warning, DialogService::DefaultButton::No);
}

void TForm1::rememberFirmInfo(const QString& host, const QString& report) {
    std::array<SideState, 2>& sides = m_sideStates[hostKey(host)];
    const auto parsed = RouterOps::parseFirmInfo(report);
    for (int i = 0; i < 2; ++i) {
        const QString line = RouterOps::reportLine(report, i);
        sides[i].unlisted = !parsed[i].present;
        sides[i].broken = sides[i].unlisted || RouterOps::lineIsInvalid(line);
        sides[i].why = sides[i].unlisted
                           ? QStringLiteral("最後に読み込んだFIRMINFOに SIDE-%1 の行がありません。")
                                 .arg(sideLetter(i == 0 ? RouterSide::A : RouterSide::B))
                           : QStringLiteral("最後に読み込んだFIRMINFO: %1").arg(VisibleText::escaped(line));
    }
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

std::shared_ptr<OperationErrorText::Stage> TForm1::trackStage(RouterJob* job) {
    auto stage = std::make_shared<OperationErrorText::Stage>();
    connect(job, &RouterJob::connected, this, [stage] {
        stage->connected = true;
        stage->loggedIn = false;
    });
    connect(job, &RouterJob::loggedIn, this, [stage] { stage->loggedIn = true; });
    connect(job, &RouterJob::stepStarting, this, &TForm1::dropConnectingNotice);
    return stage;
}

// Started when the RESET transfer begins. The main router connection is open only while an operation
// runs on it (every operation closes it at its end), and an operation running on it must not be cut
// off by someone else's reboot, so the timer only switches itself off.
void TForm1::Timer1Timer() {
    Timer1->stop();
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

void TForm1::startMainOperation(const RouterRequest& request, const RouterTarget& target) {
    using Kind = RouterRequest::Kind;
    const std::shared_ptr<FtpClient> ftp = IdFTP1;
    RouterJob::Work work;
    switch (request.kind) {
    case Kind::FirmInfo:
        work = [ftp, target](RouterJobReporter& r) { r.textRead(RouterOps::getFirmInfo(*ftp, target, r)); };
        break;
    case Kind::ConfInfo:
        work = [ftp, target](RouterJobReporter& r) { r.textRead(RouterOps::getConfInfo(*ftp, target, r)); };
        break;
    case Kind::GetConfig:
        work = [ftp, target, side = request.side](RouterJobReporter& r) {
            r.textRead(RouterOps::getConfig(*ftp, target, side, r));
        };
        break;
    case Kind::PutConfig:
        work = [ftp, target, side = request.side, text = request.configText](RouterJobReporter& r) {
            RouterOps::putConfig(*ftp, target, side, text, r);
        };
        break;
    case Kind::PutFirmware:
        work = [ftp, target, side = request.side, path = request.imagePath](RouterJobReporter& r) {
            writeFirmware(*ftp, target, side, path, r);
        };
        break;
    case Kind::Reboot:
    case Kind::Disconnect:
        return;
    }

    auto* job = new RouterJob(std::move(work), ftp, this);
    m_mainJob = job;
    m_mainBusy = true;
    showConnecting(target.host);
    // First of the job's end handlers: what they compare and evaluate is the operation's log.
    connect(job, &RouterJob::finished, this, &TForm1::dropConnectingNotice);
    auto stage = trackStage(job);
    // The firmware write tells its own failure, and that of the re-read after it.
    auto failureText = std::make_shared<QString>();
    if (request.kind == Kind::PutFirmware) {
        connectFirmwareWriteNotices(job, request);
        auto write = std::make_shared<FirmwareWriteResult>();
        auto writeStage = std::make_shared<OperationErrorText::Stage>();
        auto reReadFailed = std::make_shared<bool>(false);
        connect(job, &RouterJob::firmwareWriteEnded, this,
                [write, writeStage, stage](const FirmwareWriteResult& w) {
                    *write = w;
                    *writeStage = *stage;
                });
        connect(job, &RouterJob::reReadStarting, this, [stage] { *stage = {}; });
        connect(job, &RouterJob::reReadEnded, this, [reReadFailed](bool ok) { *reReadFailed = !ok; });
        connect(job, &RouterJob::finished, this,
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
        connect(job, &RouterJob::transferEnd, this, &TForm1::beep, Qt::SingleShotConnection);
        connect(job, &RouterJob::finished, this, [this, text = request.configText](bool ok, const QString&) {
            // Written: what the log shows is no longer an unwritten edit (unless edited meanwhile).
            if (ok && (logText() == text ||
                       (m_log.source == LogSource::Config && text == m_log.raw && logText() == m_log.shown)))
                m_log.edited = false;
        });
    } else {
        connectReadNotices(job, request);
    }
    connect(job, &RouterJob::finished, this,
            [this, job, request, failureText, stage](bool ok, const QString& error) {
                if (request.kind == RouterRequest::Kind::FirmInfo)
                    firmInfoFinalSteps();
                if (request.kind == RouterRequest::Kind::PutFirmware) {
                    resetProgress();
                    m_firmwareUploading = false;
                }
                if (m_mainJob == job)
                    m_mainJob = nullptr;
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

// Reads: the log is cleared when the transfer step starts (a failure before it leaves the log as it
// was) and the text read replaces every line.
void TForm1::connectReadNotices(RouterJob* job, const RouterRequest& request) {
    connect(job, &RouterJob::stepStarting, this, &TForm1::clearLog);
    connect(job, &RouterJob::textRead, this, [this, request](const QString& text) {
        loadLog(text);
        if (request.kind == RouterRequest::Kind::GetConfig) {
            setLogSource(LogSource::Config, request);
            m_log.raw = text;
            m_log.shown = logText();
            m_log.escaped =
                VisibleText::hasControls(RouterOps::splitLines(text).join(QLatin1Char('\n')), true);
        } else {
            setLogSource(LogSource::Report, request);
        }
        if (request.kind == RouterRequest::Kind::FirmInfo)
            rememberFirmInfo(request.target.host, text);
    });
}

void TForm1::connectFirmwareWriteNotices(RouterJob* job, const RouterRequest& request) {
    // The upload reports on the bar and in the log; the re-read of FIRMINFO after it only replaces
    // the log, so its own small transfer neither moves the bar nor adds a line.
    m_firmwareUploading = true;
    m_firmwareUpload = request;
    auto reReading = std::make_shared<bool>(false);
    connect(job, &RouterJob::stepStarting, this, [this, reReading, path = request.imagePath] {
        clearLog();
        if (*reReading)
            return;
        setProgressMaximum(QFileInfo(path).size());
        addLogLine(QStringLiteral("ファームウェアをアップロードしています。"));
    });
    connect(job, &RouterJob::progress, this, [this, reReading](qint64 bytes) {
        if (!*reReading)
            setProgressPosition(bytes);
    });
    // A write that broke off keeps its line under the status read after it, which replaces the log.
    auto brokenOff = std::make_shared<QString>();
    connect(job, &RouterJob::firmwareWriteEnded, this,
            [this, request, brokenOff](const FirmwareWriteResult& w) {
                if (w.began && !w.complete)
                    *brokenOff = brokenOffLine(w);
                firmwareWriteEnded(request, w);
            });
    connect(job, &RouterJob::reReadStarting, this, [reReading] { *reReading = true; });
    connect(job, &RouterJob::textRead, this, [this, request](const QString& text) {
        loadLog(text);
        setLogSource(LogSource::Report, request);
        rememberFirmInfo(request.target.host, text);
    });
    connect(job, &RouterJob::reReadEnded, this, [this, request, brokenOff] {
        if (!brokenOff->isEmpty() && !logText().split(QLatin1Char('\n')).contains(*brokenOff)) {
            const LogSource source = m_log.source;
            if (logText().endsWith(QLatin1Char('\n'))) {
                // The report ended with a line break: the line goes into the empty last line.
                const QScopedValueRollback guard(m_changingLog, true);
                QTextCursor end(Memo1->document());
                end.movePosition(QTextCursor::End);
                end.insertText(*brokenOff);
            } else {
                addLogLine(*brokenOff);
            }
            m_log.source = source;
        }
        firmwareReReadFinalSteps();
    });
}

// "転送完了しました。" only for an upload the router confirmed in full; one that broke off says so,
// with how far it got, and its side counts as broken until FIRMINFO says otherwise.
void TForm1::firmwareWriteEnded(const RouterRequest& request, const FirmwareWriteResult& w) {
    m_firmwareUploading = false;
    resetProgress();
    if (!w.began)
        return;
    if (w.complete) {
        addLogLine(QStringLiteral("転送完了しました。"));
        return;
    }
    addLogLine(brokenOffLine(w));
    SideState& side = m_sideStates[hostKey(request.target.host)][request.side == RouterSide::A ? 0 : 1];
    side.broken = true;
    side.why = QStringLiteral("最後のファームの書き込みが中断されました（%1 / %2 バイト送信）。")
                   .arg(byteCount(w.sent), w.total < 0 ? QStringLiteral("?") : byteCount(w.total));
}

// Runs after every FIRMINFO query, also a failed one, over whatever the log then holds.
void TForm1::firmInfoFinalSteps() {
    if (PageControl2->currentWidget() != TabSheet4)
        showDisplayPage();
    const QString sideA = logLine(0);
    if (RouterOps::lineIsInvalid(sideA))
        m_dialogs.message(this, QStringLiteral("SIDE-Aのファームが正常ではありません"));
    else
        SIDEA_VER->setText(RouterOps::versionText(sideA));
    const QString sideB = logLine(1);
    if (RouterOps::lineIsInvalid(sideB))
        m_dialogs.message(this, QStringLiteral("SIDE-Bのファームが正常ではありません"));
    else
        SIDEB_VER->setText(RouterOps::versionText(sideB));
}

// After the firmware write's re-read, failed or not: the labels stay as they are.
void TForm1::firmwareReReadFinalSteps() {
    beep();
    if (RouterOps::lineIsInvalid(logLine(0)))
        m_dialogs.message(this, QStringLiteral("SIDE-Aのファームが正常ではありません"));
    if (RouterOps::lineIsInvalid(logLine(1)))
        m_dialogs.message(this, QStringLiteral("SIDE-Bのファームが正常ではありません"));
}

// The reboot has a connection of its own, so it may run beside an operation on the main one.
void TForm1::startReboot(const RouterRequest& request, const RouterTarget& target,
                         const FtpTimeouts& timeouts) {
    // A client of its own, handed to the job so that closing the window can abort the reboot too.
    auto connection = std::make_shared<FtpClient>(timeouts);
    auto* job = new RouterJob(
        [connection, target, bootFirm = request.bootFirm, bootConf = request.bootConf,
         run = m_rebootRunner](RouterJobReporter& r) {
            try {
                run(*connection, target, bootFirm, bootConf, r);
            } catch (const RouterRestartUnconfirmed& e) {
                r.restartUnconfirmed(e.message());
            }
        },
        connection, this);
    showConnecting(target.host);
    auto stage = trackStage(job);
    connect(job, &RouterJob::resetStarted, this, [this] {
        clearLog();
        addLogLine(QStringLiteral("装置を再起動します。"));
        Timer1->start();
    });
    // RESET went out but its reply did not come: the router is most likely restarting, which is
    // told as such rather than as a failure.
    auto unconfirmed = std::make_shared<bool>(false);
    connect(job, &RouterJob::restartUnconfirmed, this, [this, unconfirmed](const QString&) {
        *unconfirmed = true;
        addLogLine(kRestartUnconfirmed);
    });
    connect(job, &RouterJob::finished, this,
            [this, job, request, unconfirmed, stage](bool ok, const QString& error) {
                job->deleteLater();
                dropConnectingNotice();
                if (!m_closed) {
                    if (*unconfirmed)
                        m_dialogs.message(
                            this,
                            QStringLiteral("%1 (%2)\nしばらく待ってから、FIRMINFOで状態を確認してください。")
                                .arg(kRestartUnconfirmed, request.target.host),
                            DialogService::Icon::Warning);
                    else if (!ok)
                        showOperationFailure(request, error, *stage);
                }
                Q_EMIT routerOperationFinished(request, ok && !*unconfirmed);
            });
    job->start();
}

void TForm1::abortAllOperations() {
    if (m_mainJob)
        m_mainJob->cancel();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!m_closed && m_firmwareUploading && m_mainJob) {
        const RouterRequest& w = m_firmwareUpload;
        const QString side = QStringLiteral("SIDE-%1").arg(sideLetter(w.side));
        const QString text =
            QStringLiteral(
                "%1 の %2 にファームウェアを書き込んでいます。\n"
                "中断して終了すると、%2 のファームは書きかけのまま残り、正常に使用できなくなります。\n"
                "書き込みを中断して終了しますか？")
                .arg(w.target.host, side);
        if (!m_dialogs.question(this, text, DialogService::Icon::Warning, DialogService::DefaultButton::No)) {
            event->ignore();
            return;
        }
    }
    m_closed = true;
    abortAllOperations();
    QWidget::closeEvent(event);
}

void TForm1::CreateShortcutClick() {
    showDisplayPage();
    if (!confirmReplacingEdits())
        return;
    if (IP->text().isEmpty()) {
        clearLog();
        addLogLine(QStringLiteral("IPアドレスを入力してください。"));
        beep();
        return;
    }
    try {
        DesktopShortcut::Fields fields;
        fields.programPath = QCoreApplication::applicationFilePath();
        fields.address = IP->text();
        fields.storedPassword = StoredPassword::encipher(
            Enable_pass->text(),
            Settings().passPhrase([this](const QString& notice) { addLogLine(notice); }));
        // The router in hand's model (from its record or the maker's page), which the maker's page
        // shows only while connected; a window started for this address keeps the one it was given.
        fields.model = !CurrentModel.isEmpty()           ? CurrentModel
                       : IP->text() == commandLineArg(1) ? commandLineArg(3)
                                                         : QString();
        // Started from the shortcut, the program must find the same inventory (StartDir/DB).
        fields.workingDir = StartDir;
        fields.login = login->text();
        // Checked before the report line, so a refused address is not announced as added.
        DesktopShortcut::fileNameFor(fields.address);
        DesktopShortcut::entryText(fields);
        clearLog();
        addLogLine(QStringLiteral("デスクトップにショートカットを追加します。"));
        beep();
        const QString written = DesktopShortcut::write(fields, DesktopShortcut::desktopFolder());
        addLogLine(QStringLiteral("ショートカットを作成しました: ") + written);
    } catch (const RudoError& e) {
        showError(e.message());
    }
}
