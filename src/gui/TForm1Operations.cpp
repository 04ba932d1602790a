// The main window's router operations and the desktop shortcut.
#include "TForm1.h"

#include "DesktopShortcut.h"
#include "DialogService.h"
#include "Error.h"
#include "RouterJob.h"
#include "StoredPassword.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>

#include <optional>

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
    if (!mainConnectionFree() || !checkIPPASS())
        return;
    runRouterOperation(request(RouterRequest::Kind::FirmInfo));
}

void TForm1::GET_CONFINFOClick() {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS())
        return;
    runRouterOperation(request(RouterRequest::Kind::ConfInfo));
}

void TForm1::getConfig(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS())
        return;
    runRouterOperation(request(RouterRequest::Kind::GetConfig, side));
}

void TForm1::GET_CFG_AClick() {
    getConfig(RouterSide::A);
}
void TForm1::GET_CFG_BClick() {
    getConfig(RouterSide::B);
}

void TForm1::putConfig(RouterSide side) {
    if (!mainConnectionFree())
        return;
    showDisplayPage();
    if (!checkIPPASS())
        return;
    if (!m_dialogs.question(this, QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？"),
                            DialogService::Icon::Information))
        return;
    RouterRequest r = request(RouterRequest::Kind::PutConfig, side);
    // What the operator saw when confirming is what gets written.
    r.configText = logText();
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
    if (!checkIPPASS())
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
    RouterRequest r = request(RouterRequest::Kind::Reboot);
    if (boot_firm->currentIndex() > 0)
        r.bootFirm = boot_firm->currentText();
    if (boot_conf->currentIndex() > 0)
        r.bootConf = boot_conf->currentText();
    runRouterOperation(r);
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
        showError(e.message());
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
            bool reReadDue = false;
            std::optional<RudoError> writeFailure;
            try {
                RouterOps::putFirmware(*ftp, target, side, path, r, reReadDue);
            } catch (const RudoError& e) {
                if (!reReadDue)
                    throw;
                writeFailure = e;
            }
            if (!reReadDue)
                return;
            // The router's own account of what the write did, also after a refused write; the
            // write's failure is told after it, unless the re-read fails and tells its own.
            r.reReadStarting();
            try {
                r.textRead(RouterOps::getFirmInfo(*ftp, target, r));
            } catch (...) {
                r.reReadEnded();
                throw;
            }
            r.reReadEnded();
            if (writeFailure)
                throw *writeFailure;
        };
        break;
    case Kind::Reboot:
    case Kind::Disconnect:
        return;
    }

    auto* job = new RouterJob(std::move(work), ftp, this);
    m_mainJob = job;
    m_mainBusy = true;
    if (request.kind == Kind::PutFirmware) {
        connectFirmwareWriteNotices(job, request.imagePath);
    } else if (request.kind == Kind::PutConfig) {
        // The beep tells that the data has gone (or broke off part-way; the error box then says so).
        connect(job, &RouterJob::transferEnd, this, &TForm1::beep, Qt::SingleShotConnection);
    } else {
        connectReadNotices(job);
    }
    connect(job, &RouterJob::finished, this, [this, job, request](bool ok, const QString& error) {
        if (request.kind == RouterRequest::Kind::FirmInfo)
            firmInfoFinalSteps();
        if (request.kind == RouterRequest::Kind::PutFirmware)
            resetProgress();
        if (m_mainJob == job)
            m_mainJob = nullptr;
        job->deleteLater();
        if (!ok && !m_closed)
            showError(error);
        // Held until the result has been shown: no second operation starts under an open error box.
        m_mainBusy = false;
        Q_EMIT routerOperationFinished(request, ok);
    });
    job->start();
}

// Reads: the log is cleared when the transfer step starts (a failure before it leaves the log as it
// was) and the text read replaces every line.
void TForm1::connectReadNotices(RouterJob* job) {
    connect(job, &RouterJob::stepStarting, this, &TForm1::clearLog);
    connect(job, &RouterJob::textRead, this, &TForm1::loadLog);
}

void TForm1::connectFirmwareWriteNotices(RouterJob* job, const QString& imagePath) {
    // The upload reports on the bar and in the log; the re-read of FIRMINFO after it only replaces
    // the log, so its own small transfer neither moves the bar nor adds a line.
    auto reReading = std::make_shared<bool>(false);
    connect(job, &RouterJob::stepStarting, this, [this, reReading, imagePath] {
        clearLog();
        if (*reReading)
            return;
        setProgressMaximum(QFileInfo(imagePath).size());
        addLogLine(QStringLiteral("ファームウェアをアップロードしています。"));
    });
    connect(job, &RouterJob::progress, this, [this, reReading](qint64 bytes) {
        if (!*reReading)
            setProgressPosition(bytes);
    });
    connect(job, &RouterJob::transferEnd, this, [this, reReading] {
        if (*reReading)
            return;
        resetProgress();
        addLogLine(QStringLiteral("転送完了しました。"));
    });
    connect(job, &RouterJob::reReadStarting, this, [reReading] { *reReading = true; });
    connect(job, &RouterJob::textRead, this, &TForm1::loadLog);
    connect(job, &RouterJob::reReadEnded, this, &TForm1::firmwareReReadFinalSteps);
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
        [connection, target, bootFirm = request.bootFirm, bootConf = request.bootConf](RouterJobReporter& r) {
            RouterOps::reboot(*connection, target, bootFirm, bootConf, r);
        },
        connection, this);
    connect(job, &RouterJob::resetStarted, this, [this] {
        clearLog();
        addLogLine(QStringLiteral("装置を再起動します。"));
        Timer1->start();
    });
    connect(job, &RouterJob::finished, this, [this, job, request](bool ok, const QString& error) {
        job->deleteLater();
        if (!ok && !m_closed)
            showError(error);
        Q_EMIT routerOperationFinished(request, ok);
    });
    job->start();
}

void TForm1::abortAllOperations() {
    if (m_mainJob)
        m_mainJob->abort();
}

void TForm1::closeEvent(QCloseEvent* event) {
    m_closed = true;
    abortAllOperations();
    QWidget::closeEvent(event);
}

void TForm1::CreateShortcutClick() {
    showDisplayPage();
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
        fields.storedPassword = StoredPassword::encipher(Enable_pass->text(), Settings().passPhrase());
        fields.model = model->currentText();
        fields.login = login->text();
        // Checked before the report line, so a refused address is not announced as added.
        DesktopShortcut::fileNameFor(fields.address);
        DesktopShortcut::entryText(fields);
        clearLog();
        addLogLine(QStringLiteral("デスクトップにショートカットを追加します。"));
        beep();
        DesktopShortcut::write(fields, DesktopShortcut::desktopFolder());
    } catch (const RudoError& e) {
        showError(e.message());
    }
}
