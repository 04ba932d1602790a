#include "gui/firmware/MakerSitePage.h"

#include "core/Error.h"
#include "core/firmware/FTPThread.h"
#include "core/firmware/FirmwareRules.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"
#include "gui/shared/NamedWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include <utility>

struct MakerSitePage::Listing {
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

using NamedWidget::button;
using NamedWidget::named;

} // namespace

MakerSitePage::MakerSitePage(Window window, DialogService& dialogs, QWidget* parent)
    : QWidget(parent), IdFTP2(std::make_shared<FtpConnection>()), m_window(std::move(window)),
      m_dialogs(dialogs) {
    QString makerHost;
    try {
        makerHost = Settings().makerHost();
    } catch (const RudoError&) {
        // The hint only; the connect itself reports an unreadable settings file.
    }
    Morvek_connect = button(this, "Morvek_connect", QStringLiteral("FTPサイトに接続"),
                            makerHost + QStringLiteral("に接続します。"));
    model = named(new QComboBox(this), "model", QStringLiteral("ファームの種類を選択します"));
    Version_select = named(new QComboBox(this), "Version_select");
    Morvek_Firm_get =
        button(this, "Morvek_Firm_get", QStringLiteral("PCにダウンロード"),
               QStringLiteral("ファームウェアをダウンロードします。 ディレクトリを自動的に作成します。"));
    PutFTP_A = button(this, "PutFTP_A", QStringLiteral("SIDE-Aにダウンロード"),
                      QStringLiteral("ダウンロード→SIDE-Aに書き込みの処理を行います。"));
    PutFTP_B = button(this, "PutFTP_B", QStringLiteral("SIDE-Bにダウンロード"),
                      QStringLiteral("ダウンロード→SIDE-Bに書き込みの処理を行います。"));
    PutFTP_AB = button(this, "PutFTP_AB", QStringLiteral("A/B両方にダウンロード"),
                       QStringLiteral("SIDE-A/B両方に指定したファームをダウンロードします。"));
    Morvek_disconnect =
        button(this, "Morvek_disconnect", QStringLiteral("切断"), QStringLiteral("FTP接続を切断します。"));
    Passive = named(new QCheckBox(QStringLiteral("パッシブモード"), this), "Passive",
                    QStringLiteral("FTPのデータ接続モードの設定です。"));
    Support = named(new QCheckBox(QStringLiteral("サポート対象外装置"), this), "Support",
                    QStringLiteral("j4/6 k3を選択可能にします、上手く動作しなくても仕様です。"));
    SIDEA_VER = named(new QLabel(this), "SIDEA_VER");
    SIDEB_VER = named(new QLabel(this), "SIDEB_VER");

    // Until connected to the maker's site only connecting and the options can be used.
    for (QWidget* w : std::initializer_list<QWidget*>{model, Version_select, Morvek_Firm_get, PutFTP_A,
                                                      PutFTP_B, PutFTP_AB})
        w->setEnabled(false);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->addWidget(Morvek_connect, 0, 0);
    grid->addWidget(Morvek_disconnect, 0, 1);
    grid->addWidget(Passive, 0, 2);
    grid->addWidget(Support, 0, 3);
    grid->addWidget(model, 1, 0, 1, 2);
    grid->addWidget(Version_select, 1, 2, 1, 2);
    grid->addWidget(Morvek_Firm_get, 2, 0);
    grid->addWidget(PutFTP_A, 2, 1);
    grid->addWidget(PutFTP_B, 2, 2);
    grid->addWidget(PutFTP_AB, 2, 3);
    grid->addWidget(SIDEA_VER, 3, 0, 1, 2);
    grid->addWidget(SIDEB_VER, 3, 2, 1, 2);
    grid->setRowStretch(4, 1);
    for (int c = 0; c < 4; ++c)
        grid->setColumnStretch(c, 1);

    m_jobs = std::make_unique<MakerPage::Jobs>(m_window, m_dialogs, this);
    showListState(model, false);
    showListState(Version_select, false);
    connect(Morvek_connect, &QPushButton::clicked, this, &MakerSitePage::connectToSite);
    // activated: the operator's choice only; a selection made by the program raises no event.
    connect(model, &QComboBox::activated, this, &MakerSitePage::modelChosen);
    connect(Version_select, &QComboBox::activated, this, &MakerSitePage::versionChosen);
    connect(Morvek_Firm_get, &QPushButton::clicked, this, &MakerSitePage::downloadToPc);
    connect(PutFTP_A, &QPushButton::clicked, this, &MakerSitePage::writeSideA);
    connect(PutFTP_B, &QPushButton::clicked, this, &MakerSitePage::writeSideB);
    connect(PutFTP_AB, &QPushButton::clicked, this, &MakerSitePage::writeBothSides);
    connect(Morvek_disconnect, &QPushButton::clicked, this, &MakerSitePage::disconnectFromSite);
    connect(Passive, &QCheckBox::clicked, this, &MakerSitePage::passiveToggled);
    connect(Support, &QCheckBox::clicked, this, &MakerSitePage::supportToggled);
}

MakerSitePage::~MakerSitePage() {
    shutDown();
}

void MakerSitePage::shutDown() {
    m_pending = nullptr;
    if (m_work)
        m_work->cancel();
    if (m_jobs)
        m_jobs->shutDown(kJobsCloseWaitMs);
}

bool MakerSitePage::siteBusy() const {
    return m_work != nullptr;
}

int MakerSitePage::jobsRunning() const {
    return m_jobs ? m_jobs->running() : 0;
}

int MakerSitePage::jobThreadsRunning() {
    return MakerPage::Jobs::threadsRunning();
}

std::optional<MakerPage::Jobs::Upload> MakerSitePage::uploadInProgress() const {
    return m_jobs ? m_jobs->uploadInProgress() : std::nullopt;
}

void MakerSitePage::showListState(QComboBox* box, bool normal) {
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

void MakerSitePage::runWork(std::function<void(FtpConnection&, Listing&, JobReporter&)> work,
                            std::function<void(const Listing&)> done) {
    if (m_work) {
        // The newest request runs once the connection is free.
        m_pending = [this, work = std::move(work), done = std::move(done)]() mutable {
            runWork(std::move(work), std::move(done));
        };
        return;
    }
    auto result = std::make_shared<Listing>();
    const std::shared_ptr<FtpConnection> ftp = IdFTP2;
    const FtpDataMode mode = m_passive ? FtpDataMode::Passive : FtpDataMode::Active;
    auto* job = new BackgroundJob(
        [ftp, result, mode, work = std::move(work)](JobReporter& reporter) {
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
    m_work = job;
    connect(job, &BackgroundJob::finished, this, [this, job, result, done](bool ok, const QString& error) {
        job->deleteLater();
        if (m_work == job)
            m_work = nullptr;
        Listing r = *result;
        if (!ok && r.error.isEmpty())
            r.error = error.isEmpty() ? QStringLiteral("Unexpected failure") : error;
        if (r.lost && r.error.isEmpty())
            r.error = QStringLiteral("Not connected"); // so that nothing follows on the closed connection
        if (std::exchange(m_stopping, false)) {
            // The operator disconnected while the work ran.
            IdFTP2->close();
            connectionClosed();
            Q_EMIT siteWorkFinished(false);
        } else {
            done(r);
            if (r.lost) {
                IdFTP2->close();
                if (m_open)
                    connectionClosed();
            }
            if (!r.error.isEmpty() && !r.quiet)
                m_window.showError(r.error);
            Q_EMIT siteWorkFinished(r.error.isEmpty());
        }
        if (!m_work && m_pending)
            std::exchange(m_pending, nullptr)();
    });
    job->start();
}

void MakerSitePage::connectToSite() {
    MakerSite site;
    try {
        site = makerSite();
    } catch (const RudoError& e) {
        m_window.showError(e.message());
        return;
    }
    site.dataMode = m_passive ? FtpDataMode::Passive : FtpDataMode::Active;
    MakerSitePage* self = this;
    runWork(
        [site, self](FtpConnection& ftp, Listing& out, JobReporter& reporter) {
            MakerSiteClient client(ftp);
            client.connect(site);
            reporter.deliver([self] {
                self->m_open = true;
                self->Morvek_connect->setEnabled(false);
                self->model->clear();
            });
            out.names = MakerSiteClient::names(client.models());
        },
        [this](const Listing& r) {
            if (!r.error.isEmpty())
                return;
            fillModelList(r.names);
            model->setEnabled(true);
            Morvek_disconnect->setEnabled(true);
            showListState(model, true);
            const QString wanted =
                !m_window.currentModel().isEmpty() ? m_window.currentModel() : m_window.preselectedModel();
            if (!wanted.isEmpty())
                selectModel(wanted);
        });
}

void MakerSitePage::fillModelList(const QStringList& names) {
    const QSignalBlocker block(model);
    model->clear();
    // Newest listing entries first; the models outside the supported set only when asked for.
    for (auto it = names.crbegin(); it != names.crend(); ++it)
        if (Support->isChecked() || !FirmwareRules::isSingleImageModel(*it))
            MakerPage::addName(model, *it);
    model->setCurrentIndex(-1);
}

void MakerSitePage::selectModel(const QString& key) {
    {
        const QSignalBlocker block(model);
        model->setCurrentIndex(MakerPage::findName(model, key));
    }
    modelChosen();
}

void MakerSitePage::showNoModelChosen() {
    // A model that the site does not offer (or that is hidden): nothing to list or to transfer until
    // the operator picks one. The router in hand keeps its model.
    Version_select->clear();
    Version_select->setEnabled(false);
    showListState(Version_select, false);
    for (QPushButton* b : {Morvek_Firm_get, PutFTP_A, PutFTP_B, PutFTP_AB})
        b->setEnabled(false);
}

void MakerSitePage::modelChosen() {
    if (!m_open) {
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
    runWork([name](FtpConnection& ftp, Listing& out,
                   JobReporter&) { out.names = MakerSiteClient::names(MakerSiteClient(ftp).versions(name)); },
            [this, name](const Listing& r) {
                if (r.error.isEmpty()) {
                    const QSignalBlocker block(Version_select);
                    Version_select->clear();
                    for (auto it = r.names.crbegin(); it != r.names.crend(); ++it)
                        MakerPage::addName(Version_select, *it);
                    Version_select->setCurrentIndex(Version_select->count() > 0 ? 0 : -1);
                }
                // Also after a failed listing: the version list keeps its items.
                m_window.setCurrentModel(name);
                model->setEnabled(true);
                Version_select->setEnabled(true);
                showListState(Version_select, true);
                Morvek_Firm_get->setEnabled(true);
                PutFTP_A->setEnabled(true);
                const bool twoSides = !FirmwareRules::isSingleImageModel(name);
                PutFTP_B->setEnabled(twoSides);
                PutFTP_AB->setEnabled(twoSides);
            });
}

void MakerSitePage::versionChosen() {
    // A connection the server dropped shows only when the page uses it: a CWD to the site's root
    // tells, and leaves the page's next listing unaffected (each one changes folder first).
    if (!m_open || m_work)
        return;
    runWork(
        [](FtpConnection& ftp, Listing& out, JobReporter&) {
            out.quiet = true;
            MakerSiteClient(ftp).checkConnection();
        },
        [](const Listing&) {});
}

void MakerSitePage::connectionClosed() {
    m_open = false;
    Morvek_connect->setEnabled(true);
    for (QComboBox* box : {model, Version_select}) {
        box->setEnabled(false);
        showListState(box, false);
    }
    for (QPushButton* b : {Morvek_Firm_get, PutFTP_A, PutFTP_B, PutFTP_AB})
        b->setEnabled(false);
}

void MakerSitePage::disconnectFromSite() {
    m_pending = nullptr;
    if (m_work) {
        // The work ends soon ("Aborted"); the connection is closed when it has.
        m_stopping = true;
        m_work->abort();
    } else {
        const bool wasOpen = m_open || IdFTP2->isConnected();
        IdFTP2->close();
        if (wasOpen)
            connectionClosed();
    }
    Morvek_connect->setEnabled(true);
}

void MakerSitePage::passiveToggled() {
    m_passive = Passive->isChecked();
}

void MakerSitePage::supportToggled() {
    if (m_open)
        connectToSite();
}

void MakerSitePage::startFirmwareJob(int mode, const QString& localDir, const QString& remoteDir) {
    MakerSite site;
    FtpTimeouts routerTimeouts;
    try {
        const Settings settings;
        site = MakerSite::fromSettings(settings);
        routerTimeouts = FtpTimeouts::fromSettings(settings);
    } catch (const RudoError& e) {
        m_window.showError(e.message());
        return;
    }
    // The writes take everything they need from the window now: the job reads no control while it
    // runs. A failed check was told here; the job then ends at once.
    const WriteTarget target = mode == 1 ? WriteTarget{}
                                         : MakerPage::writeTarget(m_window, model, Version_select,
                                                                  mode == 2   ? QStringLiteral("SIDE-A")
                                                                  : mode == 3 ? QStringLiteral("SIDE-B")
                                                                              : QStringLiteral("SIDE-A/B"));
    // A write to the router goes into the configuration history.
    std::optional<MakerPage::Jobs::Recording> record;
    if (mode != 1 && target.ready)
        record = MakerPage::Jobs::Recording{
            m_window.writePlace(target.router.address),
            mode == 2   ? QStringLiteral("A")
            : mode == 3 ? QStringLiteral("B")
                        : QStringLiteral("AB"),
            QStringLiteral("Firmware: %1 %2").arg(target.choice.model, target.choice.version),
            target.router.address, target.router.port};
    // The writes pass the image through the firmware cache, as the bulk upgrade's downloads do.
    m_jobs->start(
        std::make_unique<FTP_Thread>(mode, localDir, remoteDir, true, site, routerTimeouts,
                                     QDir::cleanPath(m_window.startDir()), target),
        [this, mode, recorded = record.has_value()](TransferOutcome outcome) {
            // The write's end, also a broken one, returns the bar to 0 (a download's
            // own end notice does so already).
            if (mode != 1)
                m_window.resetProgress();
            Q_EMIT jobsChanged();
            if (recorded)
                m_window.writeRecorded();
            Q_EMIT firmwareJobFinished(mode, outcome);
        },
        std::move(record));
    Q_EMIT jobsChanged();
}

void MakerSitePage::abortJobs() {
    // Each job logs how far its transfer got and ends; the button follows the last one's end.
    if (m_jobs)
        m_jobs->abortAll();
}

void MakerSitePage::downloadToPc() {
    const QString modelName = MakerPage::currentName(model);
    const QString version = MakerPage::currentName(Version_select);
    if (version.isEmpty()) {
        m_dialogs.message(window(), QStringLiteral("ダウンロードするバージョンがありません。"));
        return;
    }
    // Listed names become folders on this PC only when they are plain names.
    for (const QString& name : {modelName, version}) {
        if (!FirmwareRules::isPlainName(name)) {
            m_dialogs.message(window(),
                              QStringLiteral("「%1」はフォルダ名にできないため、ダウンロードできません。")
                                  .arg(VisibleText::escaped(name)));
            return;
        }
    }
    QString downloadDir = m_window.downloadDir();
    if (!downloadDir.isEmpty() && !QFileInfo(downloadDir).isDir()) {
        downloadDir.clear();
        m_window.setDownloadDir(downloadDir);
    }
    if (downloadDir.isEmpty()) {
        const QString chosen =
            m_dialogs.chooseFolder(window(), QStringLiteral("ダウンロード先のフォルダを選択してください"));
        if (chosen.isEmpty())
            return;
        // The folder is made by the download itself.
        if (!QFileInfo(chosen).isDir() &&
            !m_dialogs.question(window(),
                                QStringLiteral("%1 はまだありません。\nこのフォルダにダウンロードしますか？")
                                    .arg(QDir::toNativeSeparators(chosen))))
            return;
        downloadDir = chosen;
        m_window.setDownloadDir(downloadDir);
    }
    startFirmwareJob(1,
                     QDir::cleanPath(downloadDir + QLatin1Char('/') + modelName + QLatin1Char('/') + version),
                     FirmwareRules::versionDir(modelName, version));
}

void MakerSitePage::writeSideA() {
    startFirmwareJob(
        2, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}

void MakerSitePage::writeSideB() {
    startFirmwareJob(
        3, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}

void MakerSitePage::writeBothSides() {
    startFirmwareJob(
        4, {},
        FirmwareRules::versionDir(MakerPage::currentName(model), MakerPage::currentName(Version_select)));
}
