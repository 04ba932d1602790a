#include "firmware/BulkUpgrade.h"

#include "firmware/FTPThread.h"
#include "firmware/RouterUpgradeSession.h"

#include "Error.h"
#include "store/IniDocument.h"
#include "store/RecordStore.h"
#include "text/CommaText.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <exception>
#include <utility>

namespace {

// Why the rows an abort() left out were not written.
const QString kAbortedReason = QStringLiteral("中止されたため書き込みませんでした");

int indexOfModel(const QStringList& models, const QString& model) {
    for (int i = 0; i < models.size(); ++i)
        if (models[i].compare(model, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

} // namespace

QString UpgradeSummary::text() const {
    QString text =
        QStringLiteral("ファームアップ終了：成功 %1台、失敗 %2台、既に最新版 %3台、ファームウェアなし %4台")
            .arg(upgraded)
            .arg(failed)
            .arg(alreadyNewest)
            .arg(noImage);
    if (notStarted > 0)
        text += QStringLiteral("、未実行 %1台").arg(notStarted);
    return text;
}

BulkUpgrade::BulkUpgrade(UpgradeReporter& reporter, QObject* parent)
    : QObject(parent), m_reporter(reporter), m_queued(this, reporter) {
    m_lookupPool.setMaxThreadCount(1);
    m_commitPool.setMaxThreadCount(1);
    m_resultTimer.setSingleShot(true);
    connect(&m_resultTimer, &QTimer::timeout, this, &BulkUpgrade::commitResults);
}

BulkUpgrade::~BulkUpgrade() {
    // Jobs not started yet are dropped (nobody is left to take their end); the lookup, downloads and
    // writes that run are broken off (their ends, queued to this object, are dropped with it), so the
    // waits below last a network time slice at most.
    if (m_abort)
        m_abort->abort();
    m_pending.clear();
    m_engine.reset();
    // Versions already queued for their records are still written: the routers run them now. This
    // waits for the commit in flight (its results, queued to this object, are dropped with it; it
    // touches no member), then commits the rest after it. Each wait is bounded as any commit is: a
    // folder lock's time limit and the syncs. The window is going away, so nothing is left to show
    // the results; the records hold them.
    m_resultTimer.stop();
    m_commitPool.waitForDone();
    m_results.commit();
    m_downloadPool.clear();
    m_lookupPool.waitForDone();
    m_downloadPool.waitForDone();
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
    m_lookup = {};
    m_downloadErrors.clear();
    m_downloadAborted.clear();
    m_decisions.clear();
    m_versions.clear();
    m_summary = {};
    m_active = 0;
    m_peak = 0;
    m_pending.clear();
    m_aborted = false;
    m_abort = std::make_shared<TransferAbort>();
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

    m_settings.maxTransfers = qBound(0, settings.maxTransfers, int(kMaxTransfers));
    // Downloads are one per model, a handful at most.
    m_downloadPool.setMaxThreadCount(qBound(1, int(targets.size()), 16));

    const MakerSite site = settings.maker;
    const QString startDir = settings.startDir;
    TransferReporter* r = &m_queued;
    const std::shared_ptr<TransferAbort> abort = m_abort;
    // The pools' jobs may use `this`: the destructor waits for them.
    BulkUpgrade* self = this;
    m_lookupPool.start([=] {
        const Lookup result = lookupSite(site, targets, startDir, *r, abort.get());
        QMetaObject::invokeMethod(
            self, [self, result] { self->lookupDone(result); }, Qt::QueuedConnection);
    });
    return true;
}

BulkUpgrade::Lookup BulkUpgrade::lookupSite(const MakerSite& site, const QStringList& targets,
                                            const QString& startDir, TransferReporter& r,
                                            TransferAbort* abort) {
    Lookup result;
    FtpConnection ftp(site.timeouts);
    const TransferAbort::Watch watch(abort, ftp);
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
            const QString cacheDir = FirmwareRules::cacheDir(startDir, model, newest);
            // The version folder's image as the download will choose it: a version without one (a
            // readme listed last, an empty folder) is not downloaded at all, and a cached image counts
            // only while it is the one the site offers, whole.
            FtpListEntry offered;
            try {
                const QString dir = FirmwareRules::versionDir(model, newest);
                ftp.cwd(dir);
                QList<FtpListEntry> entries;
                for (const FtpListEntry& e : ftp.list())
                    if (FirmwareRules::isPlainName(e.name))
                        entries << e;
                const int i = FirmwareRules::chooseImage(entries);
                if (i >= 0)
                    offered = entries[i];
            } catch (const RudoError&) {
                if (!ftp.isConnected())
                    throw;
            }
            FirmwareTransfer::removeStaleDownloads(QFileInfo(cacheDir).absolutePath());
            const QString held = FirmwareRules::completeImage(cacheDir, offered.name, offered.size);
            const bool cached = !held.isEmpty();
            const QString image = cached ? QFileInfo(held).fileName() : offered.name;
            if (!cached && image.isEmpty())
                r.log(model + QStringLiteral("の") + newest +
                      QStringLiteral("にファームウェアがありませんでした"));
            else
                r.log(newest + (cached ? QStringLiteral("を確認しました、ファイルは既にPC上にあります。")
                                       : QStringLiteral("を確認しました、ダウンロードします。")));
            result.models << model;
            result.versions << newest;
            result.cached << cached;
            result.images << image;
        }
    } catch (const RudoError& e) {
        result.error = e.message();
    }
    ftp.close();
    return result;
}

QString BulkUpgrade::RowPlan::name() const {
    switch (action) {
    case Action::NoModel:
        return QStringLiteral("no-model");
    case Action::NotOnSite:
        return QStringLiteral("not-on-site");
    case Action::NoImage:
        return QStringLiteral("no-image");
    case Action::UpToDate:
        return QStringLiteral("up-to-date");
    case Action::Upgrade:
        return download ? QStringLiteral("download+upgrade") : QStringLiteral("upgrade");
    case Action::Unreadable:
        break;
    }
    return QStringLiteral("unreadable");
}

BulkUpgrade::RowPlan BulkUpgrade::plan(const UpgradeRow& row, const Lookup& lookup, bool overwrite) {
    RowPlan p;
    try {
        p.storedVersion = ReadRecordValue(row.recordPath, QStringLiteral("Information"),
                                          QStringLiteral("VERSION"), QString());
    } catch (const RudoError& e) {
        p.error = e.message();
    }
    if (row.modelKey.isEmpty())
        return p;
    p.model = indexOfModel(lookup.models, row.modelKey);
    if (p.model < 0) {
        p.action = RowPlan::Action::NotOnSite;
        return p;
    }
    p.newest = lookup.versions.value(p.model);
    if (!p.error.isEmpty()) {
        p.action = RowPlan::Action::Unreadable;
        return p;
    }
    if (FirmwareRules::installedVersion(p.storedVersion) == p.newest && !overwrite) {
        p.action = RowPlan::Action::UpToDate;
        return p;
    }
    p.image = lookup.images.value(p.model);
    p.download = !lookup.cached.value(p.model);
    p.action = p.image.isEmpty() ? RowPlan::Action::NoImage : RowPlan::Action::Upgrade;
    return p;
}

void BulkUpgrade::lookupDone(const Lookup& result) {
    m_lookup = result;
    m_siteModels = result.models;
    m_newestVersions = result.versions;
    m_downloadErrors = QStringList(int(result.models.size()), QString());
    m_downloadAborted = QList<bool>(result.models.size(), false);
    if (m_aborted) {
        // Whatever the lookup found (it may have ended before the abort reached it), nothing is
        // downloaded and no router is written.
        for (const UpgradeRow& row : std::as_const(m_rows))
            notStarted(row, kAbortedReason);
        endRun();
        return;
    }
    if (!result.error.isEmpty())
        m_reporter.lookupFailed(result.error);
    for (int i = 0; i < m_siteModels.size(); ++i) {
        if (result.cached[i] || result.images[i].isEmpty())
            continue;
        const QString model = m_siteModels[i];
        const QString version = m_newestVersions[i];
        ++m_downloadsRunning;
        const DownloadJob job{FirmwareRules::cacheDir(m_settings.startDir, model, version),
                              FirmwareRules::versionDir(model, version), false};
        const MakerSite site = m_settings.maker;
        TransferReporter* r = &m_queued;
        const std::shared_ptr<TransferAbort> abort = m_abort;
        BulkUpgrade* self = this;
        m_downloadPool.start([=] {
            const DownloadResult res = FirmwareTransfer::download(site, job, *r, abort.get());
            QMetaObject::invokeMethod(
                self, [self, i, res] { self->downloadFinished(i, res); }, Qt::QueuedConnection);
        });
    }
    if (m_downloadsRunning > 0) {
        m_state = State::Downloading;
        return;
    }
    if (!result.error.isEmpty()) {
        // The lookup broke off and started no download: the run ends here, no router is written.
        for (const UpgradeRow& row : std::as_const(m_rows)) {
            ++m_summary.noImage;
            notDone(row, QStringLiteral("サイト確認失敗"),
                    QStringLiteral("FTPサイトを確認できませんでした：") + result.error);
        }
        endRun();
        return;
    }
    m_reporter.log(QStringLiteral("ファームウェアのダウンロードは不要でした、ルーターへの転送を開始します"));
    startTransfers();
}

void BulkUpgrade::downloadFinished(int model, const DownloadResult& result) {
    // The transfers take the very file this download stored, whatever its name.
    if (result.outcome == TransferOutcome::Done) {
        m_lookup.images[model] = QFileInfo(result.imagePath).fileName();
    } else {
        m_lookup.images[model].clear();
        m_downloadErrors[model] =
            result.error.isEmpty() ? QStringLiteral("ダウンロードできませんでした") : result.error;
        m_downloadAborted[model] = m_aborted;
    }
    if (--m_downloadsRunning > 0)
        return;
    if (!m_aborted)
        m_reporter.log(
            QStringLiteral("ファームウェアのダウンロードが完了しました、ルーターへの転送を開始します"));
    startTransfers();
}

void BulkUpgrade::notDone(const UpgradeRow& row, const QString& status, const QString& reason) {
    m_reporter.rowStatus(row.recordPath, status);
    m_reporter.log(row.caption + QStringLiteral(" : ") + reason);
    m_summary.notDone << row.caption + QStringLiteral(": ") + status;
}

void BulkUpgrade::startTransfers() {
    m_state = State::Transferring;
    QList<bool> missingLogged(m_lookup.models.size(), false);
    for (const UpgradeRow& row : std::as_const(m_rows)) {
        const RowPlan p = plan(row, m_lookup, m_settings.overwrite);
        m_decisions[row.recordPath] = p.name();
        switch (p.action) {
        case RowPlan::Action::NoModel:
            break; // left out at the start
        case RowPlan::Action::NotOnSite:
            ++m_summary.noImage;
            notDone(row, QStringLiteral("サイトになし"),
                    QStringLiteral("対象モデル") + row.modelKey +
                        QStringLiteral("はFTPサイトにありませんでした"));
            continue;
        case RowPlan::Action::NoImage:
            // The abort broke this model's download off: its routers were not written because of the
            // abort, not for want of an image.
            if (m_downloadAborted.value(p.model)) {
                notStarted(row, kAbortedReason);
                continue;
            }
            // Only this model's routers are left out; the others go on.
            if (!missingLogged[p.model]) {
                missingLogged[p.model] = true;
                m_reporter.log(QStringLiteral("ダウンロードしたファイルが見つかりませんでした"));
            }
            ++m_summary.noImage;
            notDone(row, QStringLiteral("ファームウェアなし"),
                    m_downloadErrors.value(p.model).isEmpty()
                        ? row.modelKey + QStringLiteral("の") + p.newest +
                              QStringLiteral("にファームウェアがありませんでした")
                        : m_downloadErrors.value(p.model));
            continue;
        case RowPlan::Action::UpToDate:
            m_reporter.rowStatus(row.recordPath, QStringLiteral("既に最新版です"));
            m_reporter.log(row.caption + QStringLiteral("は既に") + p.newest +
                           QStringLiteral("のためファームアップの必要はありませんでした。"));
            ++m_summary.alreadyNewest;
            continue;
        case RowPlan::Action::Unreadable:
            ++m_summary.failed;
            notDone(row, QStringLiteral("ファームアップ失敗"), p.error);
            continue;
        case RowPlan::Action::Upgrade:
            break;
        }
        if (p.action != RowPlan::Action::Upgrade)
            continue;
        QString password;
        try {
            password = m_settings.decipher ? m_settings.decipher(row.storedPassword) : row.storedPassword;
        } catch (const RudoError& e) {
            ++m_summary.failed;
            notDone(row, QStringLiteral("ファームアップ失敗"), e.message());
            continue;
        }
        const QString dir = FirmwareRules::cacheDir(m_settings.startDir, m_lookup.models[p.model], p.newest);
        const UpgradeJob job{row.recordPath,
                             row.address,
                             row.port ? row.port : m_settings.routerPort,
                             row.login,
                             password,
                             QDir(dir).filePath(p.image),
                             row.modelKey,
                             m_settings.routerTimeouts};
        m_reporter.rowStatus(row.recordPath, QStringLiteral("FTP初期化中"));
        m_pending.append({row, job});
    }
    startNextWrites();
    if (m_upgradesRunning == 0)
        endRun();
}

void BulkUpgrade::notStarted(const UpgradeRow& row, const QString& reason) {
    ++m_summary.notStarted;
    notDone(row, QStringLiteral("未実行"), reason);
}

// Starts waiting writes while the limit allows; once the failure budget is spent (or the run was
// aborted) the rest end as not started.
void BulkUpgrade::startNextWrites() {
    const bool budgetSpent = m_settings.maxFailures > 0 && m_summary.failed >= m_settings.maxFailures;
    if (budgetSpent || m_aborted) {
        const QString reason =
            m_aborted
                ? kAbortedReason
                : QStringLiteral("失敗が%1台に達したため書き込みませんでした").arg(m_settings.maxFailures);
        for (const PendingWrite& w : std::as_const(m_pending))
            notStarted(w.row, reason);
        m_pending.clear();
    }
    if (!m_engine && !m_pending.isEmpty())
        m_engine = std::make_unique<FtpEngine>();
    while (!m_pending.isEmpty() &&
           (m_settings.maxTransfers == 0 || m_upgradesRunning < m_settings.maxTransfers)) {
        const PendingWrite w = m_pending.takeFirst();
        ++m_upgradesRunning;
        const int now = ++m_active;
        if (now > m_peak)
            m_peak = now;
        m_reporter.treeEnabled(false);
        m_reporter.rowStatus(w.row.recordPath, QStringLiteral("ファームアップ開始"));
        m_reporter.writeBegan(w.row.recordPath);
        const QString path = w.row.recordPath;
        const QString caption = w.row.caption;
        // Queued to this object as the session's row statuses are, so each notice follows the status
        // of its moment.
        RouterUpgradeCalls calls;
        calls.imageSending =
            FtpEngine::queuedTo(this, std::function<void(const QString&)>([this, path](const QString& side) {
                                    m_reporter.imageSending(path, side);
                                }));
        calls.imageSent =
            FtpEngine::queuedTo(this, std::function<void()>([this, path] { m_reporter.imageSent(path); }));
        calls.done = FtpEngine::queuedTo(
            this, std::function<void(TransferOutcome, const QString&, const QString&)>(
                      [this, path, caption](TransferOutcome outcome, const QString& version,
                                            const QString& status) {
                          --m_active;
                          // Told before the run counts it: the last end leads to the run's end.
                          m_reporter.writeEnded(path, outcome == TransferOutcome::Done, status);
                          upgradeFinished(path, caption, outcome, version);
                      }));
        StartRouterUpgrade(*m_engine, w.job, m_queued, std::move(calls));
    }
}

void BulkUpgrade::abort() {
    if (!isRunning() || m_aborted)
        return;
    m_aborted = true;
    m_reporter.log(QStringLiteral("ファームアップを中止します。"));
    // The lookup and the downloads first: their ends lead to the writes, which then start none.
    if (m_abort)
        m_abort->abort();
    if (m_engine)
        m_engine->abortAll();
    if (m_state == State::Transferring)
        startNextWrites();
}

void BulkUpgrade::upgradeFinished(const QString& recordPath, const QString& caption, TransferOutcome outcome,
                                  const QString& version) {
    if (outcome == TransferOutcome::Done) {
        ++m_summary.upgraded;
        // The record says what the router now runs, so the next run and the compliance report see it
        // as current.
        const QString stored = IniDocument::trim(version);
        if (stored.isEmpty() || VisibleText::hasControls(stored)) {
            m_reporter.log(caption + QStringLiteral(" : FIRMINFOの版数「%1」は記録に書けませんでした。")
                                         .arg(VisibleText::escaped(stored.left(200))));
        } else {
            // Queued with the other routers' results and made durable together; the row shows its
            // success once its record holds the version on the disk.
            m_results.add(recordPath, {{QStringLiteral("Information"), QStringLiteral("VERSION"), stored}});
            m_awaitingResults.append({recordPath, caption, stored});
        }
    } else {
        ++m_summary.failed;
        m_summary.notDone << caption + QStringLiteral(": ファームアップ失敗");
    }
    --m_upgradesRunning;
    startNextWrites();
    if (m_upgradesRunning > 0) {
        if (m_results.due())
            commitResults();
        else if (!m_results.isEmpty() && !m_resultTimer.isActive())
            m_resultTimer.start(m_results.limits().maxDelay);
        return;
    }
    m_enableTreeAtEnd = true;
    endRun();
}

void BulkUpgrade::commitResults() {
    m_resultTimer.stop();
    if (m_committing || m_results.isEmpty())
        return;
    m_committing = true;
    const auto batch =
        std::make_shared<RecordBatch>(std::exchange(m_results, RecordBatch(QString(), m_results.limits())));
    const QList<AwaitingResult> awaiting = std::exchange(m_awaitingResults, {});
    // The job may use `this`: the destructor waits for it.
    BulkUpgrade* self = this;
    m_commitPool.start([self, batch, awaiting] {
        QList<RecordBatch::Result> results;
        try {
            results = batch->commit();
        } catch (const std::exception& e) {
            // Not a write's failure (commit() reports those) but the process's, such as memory: the
            // rows fail instead of the run never ending.
            results.clear();
            for (const AwaitingResult& a : awaiting)
                results.append({a.recordPath, QStringLiteral("Cannot write %1: %2")
                                                  .arg(QDir::toNativeSeparators(a.recordPath),
                                                       QString::fromLocal8Bit(e.what()))});
        }
        QMetaObject::invokeMethod(
            self, [self, awaiting, results] { self->resultsCommitted(awaiting, results); },
            Qt::QueuedConnection);
    });
}

void BulkUpgrade::resultsCommitted(const QList<AwaitingResult>& awaiting,
                                   const QList<RecordBatch::Result>& results) {
    m_committing = false;
    for (qsizetype i = 0; i < awaiting.size() && i < results.size(); ++i) {
        const AwaitingResult& a = awaiting[i];
        if (results[i].ok()) {
            m_versions[a.recordPath] = a.stored;
            m_reporter.rowStatus(a.recordPath, QStringLiteral("ファームアップ成功：") + a.stored);
        } else {
            m_reporter.log(a.caption + QStringLiteral(" : ") + VisibleText::escaped(results[i].error));
        }
    }
    if (!m_results.isEmpty()) {
        if (m_endPending || m_results.due())
            commitResults();
        else if (!m_resultTimer.isActive())
            m_resultTimer.start(m_results.limits().maxDelay);
    }
    if (m_endPending && !m_committing)
        finishRun();
}

BulkUpgrade::RowCounts BulkUpgrade::rowCounts() const {
    RowCounts c;
    c.done = m_summary.upgraded + m_summary.alreadyNewest + m_summary.noImage;
    c.failed = m_summary.failed;
    c.running = m_upgradesRunning;
    c.notStarted = m_summary.notStarted;
    c.waiting = int(m_rows.size()) - c.done - c.failed - c.running - c.notStarted;
    return c;
}

void BulkUpgrade::endRun() {
    // The run ends only once its last versions are durable and their rows show them, so whoever waits
    // for finished() (the window, rudoctl) finds every version in versions() and in the records.
    commitResults();
    if (m_committing) {
        m_endPending = true;
        return;
    }
    finishRun();
}

void BulkUpgrade::finishRun() {
    m_endPending = false;
    if (std::exchange(m_enableTreeAtEnd, false))
        m_reporter.treeEnabled(true);
    m_state = State::Idle;
    m_reporter.log(m_summary.text());
    m_reporter.runEnded(m_summary);
    Q_EMIT finished();
}
