#include "firmware/BulkUpgrade.h"

#include "firmware/FTPThread.h"

#include "Error.h"
#include "store/RecordStore.h"
#include "text/CommaText.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

namespace {

int indexOfModel(const QStringList& models, const QString& model) {
    for (int i = 0; i < models.size(); ++i)
        if (models[i].compare(model, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

} // namespace

QString UpgradeSummary::text() const {
    return QStringLiteral(
               "ファームアップ終了：成功 %1台、失敗 %2台、既に最新版 %3台、ファームウェアなし %4台")
        .arg(upgraded)
        .arg(failed)
        .arg(alreadyNewest)
        .arg(noImage);
}

BulkUpgrade::BulkUpgrade(UpgradeReporter& reporter, QObject* parent)
    : QObject(parent), m_reporter(reporter), m_queued(this, reporter) {
    m_lookupPool.setMaxThreadCount(1);
}

BulkUpgrade::~BulkUpgrade() {
    // Jobs not started yet are dropped (nobody is left to take their end); running ones finish.
    m_downloadPool.clear();
    m_transferPool.clear();
    m_lookupPool.waitForDone();
    m_downloadPool.waitForDone();
    m_transferPool.waitForDone();
}

bool BulkUpgrade::start(const QList<UpgradeRow>& rows, const UpgradeSettings& settings) {
    if (isRunning()) {
        m_reporter.busy(kBusyText);
        return false;
    }
    m_settings = settings;
    m_state = State::Lookup;
    m_downloadsRunning = 0;
    m_upgradesRunning = 0;
    m_siteModels.clear();
    m_newestVersions.clear();
    m_summary = {};
    m_active = 0;
    m_peak = 0;
    m_reporter.runStarting();

    m_rows.clear();
    QStringList targets;
    for (const UpgradeRow& row : rows) {
        if (row.modelKey.isEmpty()) {
            m_reporter.rowExcluded(row.recordPath);
            continue;
        }
        m_rows << row;
        if (indexOfModel(targets, row.modelKey) < 0)
            targets << row.modelKey;
    }
    m_reporter.log(QStringLiteral("対象モデルとして") + CommaText::join(targets) +
                   QStringLiteral("が選択されています。"));

    const int threads = settings.maxTransfers > 0 ? qMin(settings.maxTransfers, int(kMaxTransferThreads))
                                                  : int(kDefaultTransferThreads);
    m_transferPool.setMaxThreadCount(threads);
    m_downloadPool.setMaxThreadCount(qBound(1, int(targets.size()), int(kDefaultTransferThreads)));

    const MakerSite site = settings.maker;
    const QString startDir = settings.startDir;
    TransferReporter* r = &m_queued;
    // The pools' jobs may use `this`: the destructor waits for them.
    BulkUpgrade* self = this;
    m_lookupPool.start([=] {
        const Lookup result = lookupSite(site, targets, startDir, *r);
        QMetaObject::invokeMethod(
            self, [self, result] { self->lookupDone(result); }, Qt::QueuedConnection);
    });
    return true;
}

BulkUpgrade::Lookup BulkUpgrade::lookupSite(const MakerSite& site, const QStringList& targets,
                                            const QString& startDir, TransferReporter& r) {
    Lookup result;
    FtpClient ftp(site.timeouts);
    ftp.setDataMode(site.dataMode);
    try {
        r.log(site.endpoint.host + QStringLiteral("に接続します"));
        ftp.connectToHost(site.endpoint);
        ftp.cwd(FirmwareRules::siteRoot());
        const QList<FtpListEntry> entries = ftp.list();
        QStringList found;
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (indexOfModel(targets, it->name) < 0 || indexOfModel(found, it->name) >= 0)
                continue;
            if (!FirmwareRules::isPlainName(it->name))
                continue; // cannot match a model key, which is a plain name
            r.log(QStringLiteral("対象モデル") + it->name + QStringLiteral("がFTPサイトにありました"));
            found << it->name;
        }
        for (const QString& t : targets)
            if (indexOfModel(found, t) < 0)
                r.log(QStringLiteral("対象モデル") + t + QStringLiteral("はFTPサイトにありませんでした"));
        for (const QString& model : found) {
            r.log(model + QStringLiteral("の最新バージョンを確認します"));
            ftp.cwd(FirmwareRules::modelDir(model));
            const QString newest = FirmwareRules::newestVersion(ftp.list());
            if (newest.isEmpty()) {
                r.log(model + QStringLiteral("のフォルダにバージョンがありませんでした"));
                continue;
            }
            if (!FirmwareRules::isPlainName(newest)) {
                r.log(
                    QStringLiteral(
                        "%1 の最新バージョン名「%2」はフォルダ名にできないため、このモデルは対象外にしました")
                        .arg(model, VisibleText::escaped(newest)));
                continue;
            }
            const bool cached = QFileInfo(FirmwareRules::cacheDir(startDir, model, newest)).isDir();
            r.log(newest + (cached ? QStringLiteral("を確認しました、ファイルは既にPC上にあります。")
                                   : QStringLiteral("を確認しました、ダウンロードします。")));
            result.models << model;
            result.versions << newest;
            result.cached << cached;
        }
    } catch (const RudoError& e) {
        result.error = e.message();
    }
    ftp.close();
    return result;
}

void BulkUpgrade::lookupDone(const Lookup& result) {
    m_siteModels = result.models;
    m_newestVersions = result.versions;
    if (!result.error.isEmpty())
        m_reporter.lookupFailed(result.error);
    for (int i = 0; i < m_siteModels.size(); ++i) {
        if (result.cached[i])
            continue;
        const QString model = m_siteModels[i];
        const QString version = m_newestVersions[i];
        ++m_downloadsRunning;
        auto job =
            std::make_unique<FTP_Thread>(1, FirmwareRules::cacheDir(m_settings.startDir, model, version),
                                         FirmwareRules::versionDir(model, version), false, m_settings.maker);
        FTP_Thread::start(std::move(job), m_downloadPool, m_queued, this,
                          [this](TransferOutcome) { downloadFinished(); });
    }
    if (m_downloadsRunning > 0) {
        m_state = State::Downloading;
        return;
    }
    if (!result.error.isEmpty()) {
        // The lookup broke off and started no download: the run ends here, no router is written.
        m_summary.noImage += int(m_rows.size());
        endRun();
        return;
    }
    m_reporter.log(QStringLiteral("ファームウェアのダウンロードは不要でした、ルーターへの転送を開始します"));
    startTransfers();
}

void BulkUpgrade::downloadFinished() {
    if (--m_downloadsRunning > 0)
        return;
    m_reporter.log(
        QStringLiteral("ファームウェアのダウンロードが完了しました、ルーターへの転送を開始します"));
    startTransfers();
}

void BulkUpgrade::startTransfers() {
    m_state = State::Transferring;
    for (int i = 0; i < m_rows.size(); ++i) {
        const UpgradeRow& row = m_rows[i];
        const int m = indexOfModel(m_siteModels, row.modelKey);
        if (m < 0) {
            ++m_summary.noImage;
            continue;
        }
        const QString newest = m_newestVersions[m];
        const QString dir = FirmwareRules::cacheDir(m_settings.startDir, m_siteModels[m], newest);
        const QString image = FirmwareRules::findCachedImage(dir);
        if (image.isEmpty()) {
            m_reporter.log(QStringLiteral("ダウンロードしたファイルが見つかりませんでした"));
            m_summary.noImage += int(m_rows.size()) - i;
            break;
        }
        QString installed;
        QString password;
        try {
            installed = FirmwareRules::installedVersion(ReadRecordValue(
                row.recordPath, QStringLiteral("Information"), QStringLiteral("VERSION"), QString()));
            if (installed == newest && !m_settings.overwrite) {
                m_reporter.rowStatus(row.recordPath, QStringLiteral("既に最新版です"));
                m_reporter.log(row.caption + QStringLiteral("は既に") + newest +
                               QStringLiteral("のためファームアップの必要はありませんでした。"));
                ++m_summary.alreadyNewest;
                continue;
            }
            password = m_settings.decipher ? m_settings.decipher(row.storedPassword) : row.storedPassword;
        } catch (const RudoError& e) {
            m_reporter.log(row.caption + QStringLiteral(" : ") + e.message());
            ++m_summary.failed;
            continue;
        }
        const UpgradeJob job{row.recordPath,
                             row.address,
                             row.port ? row.port : m_settings.routerPort,
                             row.login,
                             password,
                             image,
                             row.modelKey,
                             m_settings.routerTimeouts};
        // The worker is built here, on the owner's thread, and says "FTP初期化中" itself.
        std::shared_ptr<const FTP_Thread> worker = std::make_shared<FTP_Thread>(job, m_reporter);
        ++m_upgradesRunning;
        m_reporter.treeEnabled(false);
        m_reporter.rowStatus(row.recordPath, QStringLiteral("ファームアップ開始"));
        TransferReporter* r = &m_queued;
        BulkUpgrade* self = this;
        std::atomic<int>* active = &m_active;
        std::atomic<int>* peak = &m_peak;
        m_transferPool.start([=] {
            const int now = ++*active;
            for (int p = peak->load(); now > p && !peak->compare_exchange_weak(p, now);) {
            }
            const TransferOutcome outcome = worker->execute(*r);
            --*active;
            QMetaObject::invokeMethod(
                self, [self, outcome] { self->upgradeFinished(outcome); }, Qt::QueuedConnection);
        });
    }
    if (m_upgradesRunning == 0)
        endRun();
}

void BulkUpgrade::upgradeFinished(TransferOutcome outcome) {
    if (outcome == TransferOutcome::Done)
        ++m_summary.upgraded;
    else
        ++m_summary.failed;
    if (--m_upgradesRunning > 0)
        return;
    m_reporter.treeEnabled(true);
    endRun();
}

void BulkUpgrade::endRun() {
    m_state = State::Idle;
    m_reporter.log(m_summary.text());
    m_reporter.runEnded(m_summary);
    Q_EMIT finished();
}
