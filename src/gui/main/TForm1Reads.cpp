// The main window's reads from the router: FIRMINFO, CONFINFO and a side's configuration, each into
// the operation log, and what the window remembers of the sides from FIRMINFO.
#include "gui/main/TForm1.h"

#include "core/text/VisibleText.h"
#include "gui/main/TForm1OperationTexts.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QLabel>
#include <QTabWidget>

using namespace TForm1OperationTexts;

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

// Reads: the log is cleared when the transfer step starts (a failure before it leaves the log as it
// was) and the text read replaces every line.
void TForm1::connectReadNotices(BackgroundJob* job, const RouterRequest& request) {
    connect(job, &BackgroundJob::stepStarting, this, &TForm1::clearLog);
    connect(job, &BackgroundJob::textRead, this, [this, request](const QString& text) {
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
