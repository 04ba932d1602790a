// The main window's reboot: the boot sides to take, FIRMINFO read first when the chosen side's state
// is not known, the question before booting from a broken side, and RESET on a connection of its own.
#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/history/WriteRecord.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/main/OperationErrorText.h"
#include "gui/main/TForm1OperationTexts.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QComboBox>
#include <QTimer>

namespace {

const QString kRestartUnconfirmed = QStringLiteral("装置から応答がありません。再起動中の可能性があります。");

// The boot choices as the history records them beside the reboot: "firmware B, configuration A".
QString bootChoiceText(const QString& bootFirm, const QString& bootConf) {
    QStringList boot;
    // "SIDE-B.frm" -> "B"
    const auto letter = [](const QString& file) { return file.mid(5, 1); };
    if (!bootFirm.isEmpty())
        boot << QStringLiteral("firmware %1").arg(letter(bootFirm));
    if (!bootConf.isEmpty())
        boot << QStringLiteral("configuration %1").arg(letter(bootConf));
    return boot.join(QStringLiteral(", "));
}

} // namespace

using namespace TForm1OperationTexts;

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
    auto connection = std::make_shared<FtpConnection>(timeouts);
    auto* job = new BackgroundJob([connection, target, read = m_firmInfoReader](
                                      JobReporter& r) { r.textRead(read(*connection, target, r)); },
                                  connection, this);
    m_rebootCheck = true;
    showConnecting(target.host);
    auto stage = trackStage(job);
    connect(job, &BackgroundJob::textRead, this,
            [this, host = target.host](const QString& report) { rememberFirmInfo(host, report); });
    connect(job, &BackgroundJob::finished, this, [this, job, request, stage](bool ok, const QString& error) {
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

// Started when the RESET transfer begins. The main router connection is open only while an operation
// runs on it (every operation closes it at its end), and an operation running on it must not be cut
// off by someone else's reboot, so the timer only switches itself off.
void TForm1::Timer1Timer() {
    Timer1->stop();
}

// The reboot has a connection of its own, so it may run beside an operation on the main one.
void TForm1::startReboot(const RouterRequest& request, const RouterTarget& target,
                         const FtpTimeouts& timeouts) {
    // A client of its own, handed to the job so that closing the window can abort the reboot too.
    auto connection = std::make_shared<FtpConnection>(timeouts);
    // The reboot is recorded in the history; the line telling that it could not be, from the work.
    auto note = std::make_shared<QString>();
    auto* job = new BackgroundJob(
        [connection, target, bootFirm = request.bootFirm, bootConf = request.bootConf, run = m_rebootRunner,
         place = writePlace(target.host), note](JobReporter& r) {
            // A history that cannot take the record refuses the reboot before the router is touched.
            const std::unique_ptr<WriteAudit> audit = WriteRecord::open(place);
            WriteAudit::Operation op{
                place.routerPath, QStringLiteral("reboot"), bootChoiceText(bootFirm, bootConf), {}, {}};
            RouterWriteLock lock;
            audit->lockRouter(lock, target.host, target.port, op.operation);
            const auto record = [&] {
                if (const QString why = audit->recordOrWhy(op); !why.isEmpty())
                    *note = WriteRecord::notRecordedLine(why);
            };
            try {
                run(*connection, target, bootFirm, bootConf, r);
                op.outcome = WriteAudit::ok();
            } catch (const RouterRestartUnconfirmed& e) {
                r.restartUnconfirmed(e.message());
                op.outcome = WriteAudit::failed(QStringLiteral("the router did not confirm the restart"));
                record();
                return;
            } catch (const RudoError& e) {
                op.outcome = WriteAudit::failed(e.message());
                record();
                throw;
            }
            record();
        },
        connection, this);
    showConnecting(target.host);
    auto stage = trackStage(job);
    connect(job, &BackgroundJob::resetStarted, this, [this] {
        clearLog();
        addLogLine(QStringLiteral("装置を再起動します。"));
        Timer1->start();
    });
    // RESET went out but its reply did not come: the router is most likely restarting, which is
    // told as such rather than as a failure.
    auto unconfirmed = std::make_shared<bool>(false);
    connect(job, &BackgroundJob::restartUnconfirmed, this, [this, unconfirmed](const QString&) {
        *unconfirmed = true;
        addLogLine(kRestartUnconfirmed);
    });
    connect(job, &BackgroundJob::finished, this,
            [this, job, request, unconfirmed, stage, note](bool ok, const QString& error) {
                job->deleteLater();
                dropConnectingNotice();
                if (!m_closed)
                    writeRecorded(*note);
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
