// The main window's router operations and the desktop shortcut.
#include "TForm1.h"

#include "DesktopShortcut.h"
#include "DialogService.h"
#include "Error.h"
#include "StoredPassword.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>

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
// runs on it, and the reboot does not own that operation, so the timer only switches itself off.
void TForm1::Timer1Timer() {
    Timer1->stop();
}

void TForm1::DISCONClick() {
    runRouterOperation(request(RouterRequest::Kind::Disconnect));
}

void TForm1::runRouterOperation(const RouterRequest& request) {
    Q_EMIT routerOperationRequested(request);
    // TODO: run the operation. Not wired to the core's router operations yet, so this does nothing:
    // no connection is made and nothing is logged. The wiring to come:
    //  - a main-connection operation sets m_mainBusy, runs RouterOps on a worker thread (one per
    //    operation) with the window's one FtpClient, and reports back through queued signals:
    //    transferStepStarting -> clearLog(), log lines -> addLogLine(), progress -> ProgressBar1,
    //    the fetched text -> loadLog(); the result handler then runs the operation's final steps
    //    (FIRMINFO: the page rule and the side labels; firmware write: the FIRMINFO re-read),
    //    clears m_mainBusy and shows a failure with showError();
    //  - Reboot runs RouterOps::reboot on its own thread and connection; resetStarted -> clearLog(),
    //    addLogLine("装置を再起動します。"), Timer1->start();
    //  - Disconnect aborts the operation running on the main connection, if any, quietly.
}

void TForm1::CreateShortcutClick() {
    showDisplayPage();
    if (IP->text().isEmpty()) {
        clearLog();
        addLogLine(QStringLiteral("IPアドレスを入力してください。"));
        QApplication::beep();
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
        QApplication::beep();
        DesktopShortcut::write(fields, DesktopShortcut::desktopFolder());
    } catch (const RudoError& e) {
        showError(e.message());
    }
}
