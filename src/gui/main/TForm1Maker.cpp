// The window's side of the maker's firmware page (gui/firmware/MakerSitePage): what the page is given
// of the window, the window's 中止 (for the page's jobs and for the rest it aborts), and the page's
// actions under the names the window gives them.

#include "gui/firmware/MakerSitePage.h"
#include "gui/inventory/TForm2.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"

#include <QLineEdit>
#include <QPushButton>

void TForm1::buildMakerPage() {
    MakerSitePage::Window window;
    window.log = [this](const QString& line) {
        addLogLine(line);
        scrollLogDown();
    };
    window.clearLog = [this] { clearLog(); };
    window.showLogPage = [this] { showDisplayPage(); };
    window.progress = [this](qint64 done, qint64 expected) {
        setProgressMaximum(expected);
        setProgressPosition(done);
    };
    window.resetProgress = [this] { resetProgress(); };
    window.showError = [this](const QString& message) { showError(message); };
    window.startDir = [this] { return StartDir; };
    window.preselectedModel = [this] { return commandLineArg(3); };
    window.currentModel = [this] { return CurrentModel; };
    window.setCurrentModel = [this](const QString& key) { CurrentModel = key; };
    window.downloadDir = [this] { return DownloadDir; };
    window.setDownloadDir = [this](const QString& dir) { DownloadDir = dir; };
    window.checkRouterFields = [this] { return checkIPPASS(); };
    window.confirmReplacingEdits = [this] { return confirmReplacingEdits(); };
    window.confirmImageModel = [this](const QString& imageModel, const QString& sides) {
        return confirmImageModel(imageModel, sides);
    };
    window.routerInHand = [this] {
        RouterInHand router;
        router.address = IP->text();
        router.login = login->text();
        router.password = Enable_pass->text();
        return router;
    };
    window.writePlace = [this](const QString& host) { return writePlace(host); };
    window.writeRecorded = [this] { writeRecorded({}); };
    m_makerPage = new MakerSitePage(std::move(window), m_dialogs);
    m_makerPage->setObjectName(QStringLiteral("TabSheet4"));
    TabSheet4 = m_makerPage;
    IdFTP2 = m_makerPage->IdFTP2;
    Morvek_connect = m_makerPage->Morvek_connect;
    model = m_makerPage->model;
    Version_select = m_makerPage->Version_select;
    Morvek_Firm_get = m_makerPage->Morvek_Firm_get;
    PutFTP_A = m_makerPage->PutFTP_A;
    PutFTP_B = m_makerPage->PutFTP_B;
    PutFTP_AB = m_makerPage->PutFTP_AB;
    Morvek_disconnect = m_makerPage->Morvek_disconnect;
    Passive = m_makerPage->Passive;
    Support = m_makerPage->Support;
    SIDEA_VER = m_makerPage->SIDEA_VER;
    SIDEB_VER = m_makerPage->SIDEB_VER;
}

void TForm1::connectMakerPage() {
    connect(m_makerPage, &MakerSitePage::siteWorkFinished, this, &TForm1::makerSiteWorkFinished);
    connect(m_makerPage, &MakerSitePage::firmwareJobFinished, this, &TForm1::firmwareJobFinished);
    // 中止 beside the progress bar is the window's; it follows the page's jobs among the rest.
    connect(m_makerPage, &MakerSitePage::jobsChanged, this, &TForm1::updateAbortJob);
    connect(Abort_Job, &QPushButton::clicked, this, &TForm1::Abort_JobClick);
}

void TForm1::shutDownMakerPage() {
    m_makerPage->shutDown();
    Abort_Job->setEnabled(false);
}

bool TForm1::makerSiteBusy() const {
    return m_makerPage->siteBusy();
}

int TForm1::makerJobsRunning() const {
    return m_makerPage->jobsRunning();
}

void TForm1::Morvek_connectClick() {
    m_makerPage->connectToSite();
}

void TForm1::modelChange() {
    m_makerPage->modelChosen();
}

void TForm1::Version_selectChange() {
    m_makerPage->versionChosen();
}

void TForm1::Ftp2Disc() {
    m_makerPage->connectionClosed();
}

void TForm1::Morvek_disconnectClick() {
    m_makerPage->disconnectFromSite();
}

void TForm1::PassiveClick() {
    m_makerPage->passiveToggled();
}

void TForm1::SupportClick() {
    m_makerPage->supportToggled();
}

void TForm1::Morvek_Firm_getClick() {
    m_makerPage->downloadToPc();
}

void TForm1::PutFTP_AClick() {
    m_makerPage->writeSideA();
}

void TForm1::PutFTP_BClick() {
    m_makerPage->writeSideB();
}

void TForm1::PutFTP_ABClick() {
    m_makerPage->writeBothSides();
}

void TForm1::Abort_JobClick() {
    // The operation on the main connection ends as 切断 ends it, and tells its failure the same way.
    if (m_mainJob)
        m_mainJob->abort();
    m_makerPage->abortJobs();
    // The bulk upgrade as its own menu item ends it: the first time no new write starts and those
    // under way finish; later the operator is asked whether to break them off.
    if (m_deviceWindow && m_deviceWindow->upgradeAbortable())
        m_deviceWindow->abortUpgrade();
}

void TForm1::updateAbortJob() {
    if (m_closed)
        return;
    Abort_Job->setEnabled(m_mainJob || m_makerPage->jobsRunning() > 0 ||
                          (m_deviceWindow && m_deviceWindow->upgradeAbortable()));
}
