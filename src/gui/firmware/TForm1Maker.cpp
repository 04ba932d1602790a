// The main window's page of the maker's firmware site: the models and versions on offer, and the
// firmware jobs that download a version to the PC or write it to the router in hand.
//
// The page's connection stays open between clicks. Its work (connecting, listing, through the maker-site
// client) runs on a thread of its own, one piece at a time; the window never waits on the network.

#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/firmware/FTPThread.h"
#include "core/firmware/FirmwareRules.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/firmware/MakerPage.h"
#include "gui/shared/DialogService.h"
#include "gui/shared/RouterJob.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalBlocker>

#include <utility>

struct TForm1::MakerListing {
    QStringList names;  // the listing's entry names, in listing order
    QString error;      // why the work failed; empty when it worked
    bool lost = false;  // the connection is no longer open after the work
    bool quiet = false; // a failure is not shown (the check of the connection)
};

namespace {

// Closing the window aborts the firmware jobs, which then end within a network time slice; this only
// bounds the wait should one not.
constexpr int kJobsCloseWaitMs = 10000;

MakerSite makerSite() {
    return MakerSite::fromSettings(Settings());
}

} // namespace

void TForm1::connectMakerPage() {
    IdFTP2 = std::make_shared<FtpConnection>();
    m_makerJobs = std::make_unique<MakerPage::Jobs>(*this);
    showMakerListState(model, false);
    showMakerListState(Version_select, false);
    connect(Morvek_connect, &QPushButton::clicked, this, &TForm1::Morvek_connectClick);
    // activated: the operator's choice only; a selection made by the program raises no event.
    connect(model, &QComboBox::activated, this, &TForm1::modelChange);
    connect(Version_select, &QComboBox::activated, this, &TForm1::Version_selectChange);
    connect(Morvek_Firm_get, &QPushButton::clicked, this, &TForm1::Morvek_Firm_getClick);
    connect(PutFTP_A, &QPushButton::clicked, this, &TForm1::PutFTP_AClick);
    connect(PutFTP_B, &QPushButton::clicked, this, &TForm1::PutFTP_BClick);
    connect(PutFTP_AB, &QPushButton::clicked, this, &TForm1::PutFTP_ABClick);
    connect(Abort_Job, &QPushButton::clicked, this, &TForm1::Abort_JobClick);
    connect(Morvek_disconnect, &QPushButton::clicked, this, &TForm1::Morvek_disconnectClick);
    connect(Passive, &QCheckBox::clicked, this, &TForm1::PassiveClick);
    connect(Support, &QCheckBox::clicked, this, &TForm1::SupportClick);
}

void TForm1::shutDownMakerPage() {
    m_makerPending = nullptr;
    if (m_makerJob)
        m_makerJob->cancel();
    if (m_makerJobs)
        m_makerJobs->shutDown(kJobsCloseWaitMs);
    Abort_Job->setEnabled(false);
}

bool TForm1::makerSiteBusy() const {
    return m_makerJob != nullptr;
}

int TForm1::makerJobsRunning() const {
    return m_makerJobs ? m_makerJobs->running() : 0;
}

void TForm1::showMakerListState(QComboBox* box, bool normal) {
    if (normal) {
        box->setPalette(QPalette());
        return;
    }
    QPalette p = box->palette();
    const QColor light = QApplication::palette().color(QPalette::Midlight);
    p.setColor(QPalette::Base, light);
    p.setColor(QPalette::Button, light);
    box->setPalette(p);
}

void TForm1::runMakerWork(std::function<void(FtpConnection&, MakerListing&, RouterJobReporter&)> work,
                          std::function<void(const MakerListing&)> done) {
    if (m_makerJob) {
        // The newest request runs once the connection is free.
        m_makerPending = [this, work = std::move(work), done = std::move(done)]() mutable {
            runMakerWork(std::move(work), std::move(done));
        };
        return;
    }
    auto result = std::make_shared<MakerListing>();
    const std::shared_ptr<FtpConnection> ftp = IdFTP2;
    const FtpDataMode mode = m_makerPassive ? FtpDataMode::Passive : FtpDataMode::Active;
    auto* job = new RouterJob(
        [ftp, result, mode, work = std::move(work)](RouterJobReporter& reporter) {
            ftp->setDataMode(mode);
            try {
                work(*ftp, *result, reporter);
            } catch (const RudoError& e) {
                result->error = e.message();
            }
            // A server that is about to close says 421 first.
            result->lost = !ftp->isConnected() || (!result->error.isEmpty() && ftp->lastReplyCode() == 421);
        },
        ftp, this);
    m_makerJob = job;
    connect(job, &RouterJob::finished, this, [this, job, result, done](bool ok, const QString& error) {
        job->deleteLater();
        if (m_makerJob == job)
            m_makerJob = nullptr;
        MakerListing r = *result;
        if (!ok && r.error.isEmpty())
            r.error = error.isEmpty() ? QStringLiteral("Unexpected failure") : error;
        if (r.lost && r.error.isEmpty())
            r.error = QStringLiteral("Not connected"); // so that nothing follows on the closed connection
        if (std::exchange(m_makerStopping, false)) {
            // The operator disconnected while the work ran.
            IdFTP2->close();
            Ftp2Disc();
            Q_EMIT makerSiteWorkFinished(false);
        } else {
            done(r);
            if (r.lost) {
                IdFTP2->close();
                if (m_makerOpen)
                    Ftp2Disc();
            }
            if (!r.error.isEmpty() && !r.quiet)
                showError(r.error);
            Q_EMIT makerSiteWorkFinished(r.error.isEmpty());
        }
        if (!m_makerJob && m_makerPending)
            std::exchange(m_makerPending, nullptr)();
    });
    job->start();
}

void TForm1::Morvek_connectClick() {
    MakerSite site;
    try {
        site = makerSite();
    } catch (const RudoError& e) {
        showError(e.message());
        return;
    }
    site.dataMode = m_makerPassive ? FtpDataMode::Passive : FtpDataMode::Active;
    TForm1* self = this;
    runMakerWork(
        [site, self](FtpConnection& ftp, MakerListing& out, RouterJobReporter& reporter) {
            MakerSiteClient client(ftp);
            client.connect(site);
            reporter.deliver([self] {
                self->m_makerOpen = true;
                self->Morvek_connect->setEnabled(false);
                self->model->clear();
            });
            out.names = MakerSiteClient::names(client.models());
        },
        [this](const MakerListing& r) {
            if (!r.error.isEmpty())
                return;
            fillModelList(r.names);
            model->setEnabled(true);
            Morvek_disconnect->setEnabled(true);
            showMakerListState(model, true);
            const QString wanted = !CurrentModel.isEmpty() ? CurrentModel : commandLineArg(3);
            if (!wanted.isEmpty())
                selectModel(wanted);
        });
}

void TForm1::fillModelList(const QStringList& names) {
    const QSignalBlocker block(model);
    model->clear();
    // Newest listing entries first; the models outside the supported set only when asked for.
    for (auto it = names.crbegin(); it != names.crend(); ++it)
        if (Support->isChecked() || !FirmwareRules::isSingleImageModel(*it))
            MakerPage::addName(model, *it);
    model->setCurrentIndex(-1);
}

void TForm1::selectModel(const QString& key) {
    {
        const QSignalBlocker block(model);
        model->setCurrentIndex(MakerPage::findName(model, key));
    }
    modelChange();
}

void TForm1::showNoModelChosen() {
    // A model that the site does not offer (or that is hidden): nothing to list or to transfer until
    // the operator picks one. CurrentModel keeps the router's model.
    Version_select->clear();
    Version_select->setEnabled(false);
    showMakerListState(Version_select, false);
    for (QPushButton* b : {Morvek_Firm_get, PutFTP_A, PutFTP_B, PutFTP_AB})
        b->setEnabled(false);
}

void TForm1::modelChange() {
    if (!m_makerOpen) {
        model->setEnabled(false);
        return;
    }
    if (model->currentIndex() < 0) {
        showNoModelChosen();
        return;
    }
    model->setEnabled(false);
    // Until the versions of the new model are there, the shown version belongs to the previous one:
    // nothing may be transferred meanwhile.
    Version_select->setEnabled(false);
    for (QPushButton* b : {Morvek_Firm_get, PutFTP_A, PutFTP_B, PutFTP_AB})
        b->setEnabled(false);
    const QString name = MakerPage::currentName(model);
    runMakerWork(
        [name](FtpConnection& ftp, MakerListing& out, RouterJobReporter&) {
            out.names = MakerSiteClient::names(MakerSiteClient(ftp).versions(name));
        },
        [this, name](const MakerListing& r) {
            if (r.error.isEmpty()) {
                const QSignalBlocker block(Version_select);
                Version_select->clear();
                for (auto it = r.names.crbegin(); it != r.names.crend(); ++it)
                    MakerPage::addName(Version_select, *it);
                Version_select->setCurrentIndex(Version_select->count() > 0 ? 0 : -1);
            }
            // Also after a failed listing: the version list keeps its items.
            CurrentModel = name;
            model->setEnabled(true);
            Version_select->setEnabled(true);
            showMakerListState(Version_select, true);
            Morvek_Firm_get->setEnabled(true);
            PutFTP_A->setEnabled(true);
            const bool twoSides = !FirmwareRules::isSingleImageModel(name);
            PutFTP_B->setEnabled(twoSides);
            PutFTP_AB->setEnabled(twoSides);
        });
}

void TForm1::Version_selectChange() {
    // A connection the server dropped shows only when the page uses it: a CWD to the site's root
    // tells, and leaves the page's next listing unaffected (each one changes folder first).
    if (!m_makerOpen || m_makerJob)
        return;
    runMakerWork(
        [](FtpConnection& ftp, MakerListing& out, RouterJobReporter&) {
            out.quiet = true;
            MakerSiteClient(ftp).checkConnection();
        },
        [](const MakerListing&) {});
}

void TForm1::Ftp2Disc() {
    m_makerOpen = false;
    Morvek_connect->setEnabled(true);
    for (QComboBox* box : {model, Version_select}) {
        box->setEnabled(false);
        showMakerListState(box, false);
    }
    for (QPushButton* b : {Morvek_Firm_get, PutFTP_A, PutFTP_B, PutFTP_AB})
        b->setEnabled(false);
}

void TForm1::Morvek_disconnectClick() {
    m_makerPending = nullptr;
    if (m_makerJob) {
        // The work ends soon ("Aborted"); the connection is closed when it has.
        m_makerStopping = true;
        m_makerJob->abort();
    } else {
        const bool wasOpen = m_makerOpen || IdFTP2->isConnected();
        IdFTP2->close();
        if (wasOpen)
            Ftp2Disc();
    }
    Morvek_connect->setEnabled(true);
}

void TForm1::PassiveClick() {
    m_makerPassive = Passive->isChecked();
}

void TForm1::SupportClick() {
    if (m_makerOpen)
        Morvek_connectClick();
}

void TForm1::startFirmwareJob(int mode, const QString& localDir, const QString& remoteDir) {
    MakerSite site;
    FtpTimeouts routerTimeouts;
    try {
        const Settings settings;
        site = MakerSite::fromSettings(settings);
        routerTimeouts = FtpTimeouts::fromSettings(settings);
    } catch (const RudoError& e) {
        showError(e.message());
        return;
    }
    // The writes take everything they need from the window now: the job reads no control while it
    // runs. A failed check was told here; the job then ends at once.
    const WriteTarget target = mode == 1
                                   ? WriteTarget{}
                                   : MakerPage::writeTarget(*this, mode == 2   ? QStringLiteral("SIDE-A")
                                                                   : mode == 3 ? QStringLiteral("SIDE-B")
                                                                               : QStringLiteral("SIDE-A/B"));
    // A write to the router goes into the configuration history.
    std::optional<MakerPage::Jobs::Recording> record;
    if (mode != 1 && target.ready)
        record = MakerPage::Jobs::Recording{
            writePlace(target.router.address),
            mode == 2   ? QStringLiteral("A")
            : mode == 3 ? QStringLiteral("B")
                        : QStringLiteral("AB"),
            QStringLiteral("Firmware: %1 %2").arg(target.choice.model, target.choice.version),
            target.router.address, target.router.port};
    // The writes pass the image through the firmware cache, as the bulk upgrade's downloads do.
    m_makerJobs->start(
        std::make_unique<FTP_Thread>(mode, localDir, remoteDir, true, site, routerTimeouts,
                                     QDir::cleanPath(StartDir), target),
        [this, mode, recorded = record.has_value()](TransferOutcome outcome) {
            // The write's end, also a broken one, returns the bar to 0 (a download's
            // own end notice does so already).
            if (mode != 1)
                resetProgress();
            Abort_Job->setEnabled(makerJobsRunning() > 0);
            if (recorded)
                writeRecorded({});
            Q_EMIT firmwareJobFinished(mode, outcome);
        },
        std::move(record));
    Abort_Job->setEnabled(makerJobsRunning() > 0);
}

void TForm1::Abort_JobClick() {
    // Each job logs how far its transfer got and ends; the button follows the last one's end.
    if (m_makerJobs)
        m_makerJobs->abortAll();
}

void TForm1::Morvek_Firm_getClick() {
    const QString modelName = MakerPage::currentName(model);
    const QString version = MakerPage::currentName(Version_select);
    if (version.isEmpty()) {
        m_dialogs.message(this, QStringLiteral("ダウンロードするバージョンがありません。"));
        return;
    }
    // Listed names become folders on this PC only when they are plain names.
    for (const QString& name : {modelName, version}) {
        if (!FirmwareRules::isPlainName(name)) {
            m_dialogs.message(this,
                              QStringLiteral("「%1」はフォルダ名にできないため、ダウンロードできません。")
                                  .arg(VisibleText::escaped(name)));
            return;
        }
    }
    if (!DownloadDir.isEmpty() && !QFileInfo(DownloadDir).isDir())
        DownloadDir.clear();
    if (DownloadDir.isEmpty()) {
        const QString chosen =
            m_dialogs.chooseFolder(this, QStringLiteral("ダウンロード先のフォルダを選択してください"));
        if (chosen.isEmpty())
            return;
        // The folder is made by the download itself.
        if (!QFileInfo(chosen).isDir() &&
            !m_dialogs.question(this,
                                QStringLiteral("%1 はまだありません。\nこのフォルダにダウンロードしますか？")
                                    .arg(QDir::toNativeSeparators(chosen))))
            return;
        DownloadDir = chosen;
    }
    startFirmwareJob(1,
                     QDir::cleanPath(DownloadDir + QLatin1Char('/') + modelName + QLatin1Char('/') + version),
                     FirmwareRules::versionDir(modelName, version));
}

void TForm1::PutFTP_AClick() {
    startFirmwareJob(
        2, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}

void TForm1::PutFTP_BClick() {
    startFirmwareJob(
        3, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}

void TForm1::PutFTP_ABClick() {
    startFirmwareJob(
        4, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}
