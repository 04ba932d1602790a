#include "core/firmware/BulkUpgrade.h"

#include "core/firmware/FTPThread.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/firmware/RouterUpgradeSession.h"
#include "core/history/WriteAudit.h"

#include "core/Error.h"
#include "core/fileio/OpenFiles.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordStore.h"
#include "core/text/CommaText.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace {

// Descriptors one write holds while it runs: its router's lock file, and its FTP session's control and
// data connections and image file.
constexpr int FilesPerWrite = 4;
// Left for what the run opens besides its writes: the history, records, name lookups, Qt's own.
constexpr qint64 FilesReserved = 48;

// Why the rows an abort() left out were not written.
const QString kAbortedReason = QStringLiteral("中止されたため書き込みませんでした");

} // namespace

// Hands the sessions' reports to the owner's thread for as long as the owner is there. The sessions
// hold it (their calls keep it), so it lives as long as any of them may speak.
struct BulkUpgrade::EngineLink : TransferReporter {
    explicit EngineLink(BulkUpgrade* o) : owner(o) {}
    std::mutex mutex;
    BulkUpgrade* owner; // null once the owner is going

    void log(const QString& line) override {
        const std::lock_guard<std::mutex> lock(mutex);
        if (owner)
            owner->m_queued.log(line);
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        const std::lock_guard<std::mutex> lock(mutex);
        if (owner)
            owner->m_queued.rowStatus(recordPath, text);
    }
    void progress(qint64 done, qint64 expected) override {
        const std::lock_guard<std::mutex> lock(mutex);
        if (owner)
            owner->m_queued.progress(done, expected);
    }
    // The writes never ask: their images come from the cache the run filled.
    bool ask(const QString&) override { return false; }

    // `f` on the owner's thread, queued to its event loop; dropped once the owner is going.
    template <class... Args>
    static std::function<void(Args...)> relay(const std::shared_ptr<EngineLink>& link,
                                              std::function<void(Args...)> f) {
        return [link, f = std::move(f)](Args... args) {
            const std::lock_guard<std::mutex> lock(link->mutex);
            if (link->owner)
                QMetaObject::invokeMethod(
                    link->owner, [f, args...] { f(args...); }, Qt::QueuedConnection);
        };
    }
};

QString UpgradeSummary::text() const {
    QString text =
        QStringLiteral("ファームアップ終了：成功 %1台、失敗 %2台、既に最新版 %3台、ファームウェアなし %4台")
            .arg(upgraded)
            .arg(failed)
            .arg(alreadyNewest)
            .arg(noImage);
    if (notStarted > 0)
        text += QStringLiteral("、未実行 %1台").arg(notStarted);
    if (!recordsNotWritten.isEmpty())
        text += QStringLiteral("、記録に書けず %1台").arg(recordsNotWritten.size());
    if (!invalidSides.isEmpty())
        text += QStringLiteral("、起動面INVALID %1台").arg(invalidSides.size());
    return text;
}

BulkUpgrade::BulkUpgrade(UpgradeReporter& reporter, QObject* parent)
    : QObject(parent), m_reporter(reporter), m_queued(this, reporter),
      m_link(std::make_shared<EngineLink>(this)) {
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
    {
        const std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->owner = nullptr;
    }
    if (m_engine)
        for (const FtpEngine::SessionId id : std::as_const(m_sessions))
            m_engine->abort(id);
    m_engine.reset();
    // Versions already queued for their records are still written: the routers run them now. This
    // waits for the commit in flight (its results, queued to this object, are dropped with it; it
    // touches no member), then commits the rest after it. Each wait is bounded as any commit is: a
    // folder lock's time limit and the syncs. The window is going away, so nothing is left to show
    // the results; the records hold them.
    m_resultTimer.stop();
    m_commitPool.waitForDone();
    m_results.commit();
    // The writes broken off here never report their end: the history says they were interrupted,
    // with the outcomes that did come in.
    if (m_settings.journal) {
        QList<RunJournal::Entry> entries = std::exchange(m_outcomes, {});
        for (auto it = m_writing.cbegin(); it != m_writing.cend(); ++it)
            entries.append({it.key(), RunJournal::kInterrupted});
        try {
            m_settings.journal->record(entries);
        } catch (const RudoError&) {
            // Nobody is left to tell; each of these routers' "began" line stays, read as interrupted.
        }
    }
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
    m_toBegin.clear();
    m_outcomes.clear();
    m_writing.clear();
    m_sendingSide.clear();
    m_invalidSide.clear();
    m_refusedImage.clear();
    m_imageSide.clear();
    m_fileQueueTold = false;
    m_fileRoom = 0;
    m_skipped.clear();
    // With a failure budget and no limit of writes at once, the writes go in growing waves, so that a
    // bad image stops after a handful of routers rather than after the whole fleet was written.
    m_wave = settings.maxTransfers <= 0 && settings.maxFailures > 0 ? settings.maxFailures + 1 : 0;
    m_aborted = false;
    m_brokenOff = false;
    m_abort = std::make_shared<TransferAbort>();
    m_reporter.runStarting();

    m_rows.clear();
    QStringList targets;
    for (const UpgradeRow& row : rows) {
        if (row.modelKey.isEmpty()) {
            m_reporter.rowExcluded(row.recordPath);
            continue;
        }
        if (settings.journal) {
            // A router the history cannot name cannot have its write recorded, so it is not written;
            // the others go on.
            try {
                settings.journal->routerPathOf(row.recordPath);
            } catch (const RudoError& e) {
                m_rows << row;
                ++m_summary.failed;
                m_decisions[row.recordPath] = QStringLiteral("unrecordable");
                notDone(row, QStringLiteral("対象外"),
                        QStringLiteral("履歴に記録できない名前のため書き込みませんでした：") + e.message());
                m_skipped.insert(row.recordPath);
                continue;
            }
        }
        m_rows << row;
        if (MakerSiteClient::indexOf(targets, row.modelKey) < 0)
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
    const std::shared_ptr<RunJournal> journal = settings.journal;
    QStringList recordPaths;
    for (const UpgradeRow& row : std::as_const(m_rows))
        recordPaths << row.recordPath;
    m_lookupPool.start([=] {
        Lookup result = lookupSite(site, targets, startDir, *r, abort.get());
        if (journal)
            result.lastOutcomes = journal->lastOutcomes(recordPaths);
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
    MakerSiteClient client(ftp);
    try {
        r.log(site.endpoint.host + QStringLiteral("に接続します"));
        client.connect(site);
        const QList<MakerSiteClient::Entry> entries = client.models();
        QStringList found;
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (MakerSiteClient::indexOf(targets, it->name) < 0 ||
                MakerSiteClient::indexOf(found, it->name) >= 0)
                continue;
            if (!it->plain)
                continue; // cannot match a model key, which is a plain name
            r.log(QStringLiteral("対象モデル") + it->name + QStringLiteral("がFTPサイトにありました"));
            found << it->name;
        }
        for (const QString& t : targets)
            if (MakerSiteClient::indexOf(found, t) < 0)
                r.log(QStringLiteral("対象モデル") + t + QStringLiteral("はFTPサイトにありませんでした"));
        for (const QString& model : found) {
            r.log(model + QStringLiteral("の最新バージョンを確認します"));
            const QList<MakerSiteClient::Entry> versions = client.versions(model);
            const MakerSiteClient::Entry* newestEntry = MakerSiteClient::newest(versions);
            if (!newestEntry) {
                r.log(model + QStringLiteral("のフォルダにバージョンがありませんでした"));
                continue;
            }
            const QString newest = newestEntry->name;
            if (!newestEntry->plain) {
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
            MakerSiteClient::Image offered;
            try {
                offered = client.image(model, newest);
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
    p.model = MakerSiteClient::indexOf(lookup.models, row.modelKey);
    if (p.model < 0) {
        p.action = RowPlan::Action::NotOnSite;
        return p;
    }
    p.newest = lookup.versions.value(p.model);
    if (!p.error.isEmpty()) {
        p.action = RowPlan::Action::Unreadable;
        return p;
    }
    // A write broken off (or begun by a run that was killed) may have left the record's version but
    // not the router's image: only a last write that ended well lets the record speak for the router.
    const QString last = lookup.lastOutcomes.value(row.recordPath);
    if (!RunJournal::endedWell(last))
        p.lastOutcome = last;
    if (FirmwareRules::installedVersion(p.storedVersion) == p.newest && !overwrite &&
        p.lastOutcome.isEmpty()) {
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
        if (m_skipped.contains(row.recordPath))
            continue;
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
            if (!p.lastOutcome.isEmpty())
                m_reporter.log(
                    row.caption +
                    QStringLiteral(" : 前回のファームアップが終わっていないため（%1）書き込み直します")
                        .arg(VisibleText::escaped(p.lastOutcome)));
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
    endIfIdle();
}

void BulkUpgrade::notStarted(const UpgradeRow& row, const QString& reason) {
    ++m_summary.notStarted;
    notDone(row, QStringLiteral("未実行"), reason);
}

// Gives waiting writes their slots while the limit (or the current wave) allows; once the failure
// budget is spent (or the run was aborted) the rest end as not started. A write given a slot starts
// only once its "began" line is durable in the history: those of one moment share a commit.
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
    if (m_pending.isEmpty())
        return;
    qsizetype room = m_pending.size();
    if (m_settings.maxTransfers > 0) {
        room = m_settings.maxTransfers - m_upgradesRunning;
    } else if (m_wave > 0) {
        // The next wave starts once the last one has ended and left the budget unspent.
        if (m_upgradesRunning > 0)
            return;
        room = m_wave;
        m_wave = m_wave > kMaxTransfers ? m_wave : m_wave * 2;
    }
    if (m_settings.journal) {
        // Router locks are descriptors held for a whole write: more writes at once than the open-file
        // limit holds would leave the later ones without a lock, and the process without descriptors.
        if (m_fileRoom == 0) {
            m_fileLimit = OpenFiles::raisedLimit();
            m_fileRoom =
                int(std::clamp<qint64>((m_fileLimit - OpenFiles::inUse() - FilesReserved) / FilesPerWrite, 1,
                                       std::numeric_limits<int>::max()));
        }
        const qsizetype free = std::max<qsizetype>(0, m_fileRoom - m_upgradesRunning);
        if (room > free) {
            if (!m_fileQueueTold && m_pending.size() > free) {
                m_fileQueueTold = true;
                m_reporter.log(
                    FtpEngine::FileQueue{int(m_pending.size() - free), m_fileRoom, m_fileLimit}.notice());
            }
            room = free;
        }
    }
    bool queued = false;
    while (!m_pending.isEmpty() && room-- > 0) {
        PendingWrite w = m_pending.takeFirst();
        ++m_upgradesRunning;
        m_toBegin.append(std::move(w));
        queued = true;
        m_reporter.treeEnabled(false);
        m_enableTreeAtEnd = true; // the tree comes back with the run's end
    }
    if (!m_settings.journal) {
        for (const PendingWrite& w : std::exchange(m_toBegin, {}))
            beginWrite(w.row, w.job);
        return;
    }
    if (queued)
        commitResults();
}

void BulkUpgrade::lockRouters(Committed& c, const QString& lockFolder, quint16 defaultPort) {
    QList<PendingWrite> locked;
    for (PendingWrite& w : c.began) {
        const quint16 port = w.row.port ? w.row.port : defaultPort;
        auto lock = std::make_shared<RouterWriteLock>();
        RouterWriteLock::Holder holder;
        QString why;
        try {
            if (lock->tryAcquire(lockFolder, w.row.address, port, QStringLiteral("upgrade"),
                                 QStringLiteral("upgrade"), &holder)) {
                c.locks.insert(w.row.recordPath, std::move(lock));
                locked.append(std::move(w));
                continue;
            }
            why = RouterWriteLock::busyMessage(w.row.address, port, holder);
        } catch (const RudoError& e) {
            why = e.message();
        }
        c.busy.append({std::move(w), why});
    }
    c.began = std::move(locked);
}

void BulkUpgrade::beginWrite(const UpgradeRow& row, const UpgradeJob& job) {
    // The router's write lock is held and its "began" line is durable here, before anything reaches
    // the router.
    const int now = ++m_active;
    if (now > m_peak)
        m_peak = now;
    m_writing.insert(row.recordPath, row);
    m_reporter.rowStatus(row.recordPath, QStringLiteral("ファームアップ開始"));
    m_reporter.writeBegan(row.recordPath);
    const QString path = row.recordPath;
    // Queued to this object as the session's row statuses are, so each notice follows the status of
    // its moment.
    RouterUpgradeCalls calls;
    calls.imageSending =
        EngineLink::relay(m_link, std::function<void(const QString&)>([this, path](const QString& side) {
                              m_sendingSide.insert(path, side);
                              m_imageSide.insert(path, side);
                              m_reporter.imageSending(path, side);
                          }));
    calls.imageSent = EngineLink::relay(m_link, std::function<void(bool)>([this, path](bool intact) {
                                            const QString side = m_sendingSide.take(path);
                                            if (!intact)
                                                m_invalidSide.insert(path, side);
                                            m_reporter.imageSent(path, intact);
                                        }));
    calls.imageRefused =
        EngineLink::relay(m_link, std::function<void(const QString&)>([this, path](const QString& side) {
                              m_invalidSide.insert(path, side);
                              m_refusedImage.insert(path);
                          }));
    calls.failed =
        EngineLink::relay(m_link, std::function<void(const QString&)>([this, path](const QString& reason) {
                              m_failReason.insert(path, reason);
                          }));
    calls.done = EngineLink::relay(
        m_link, std::function<void(TransferOutcome, const QString&, const QString&)>(
                    [this, row](TransferOutcome outcome, const QString& version, const QString& status) {
                        writeDone(row, outcome, version, status);
                    }));
    if (!m_engine)
        m_engine = FtpEngine::shared();
    m_sessions.insert(path, StartRouterUpgrade(*m_engine, job, *m_link, std::move(calls)));
}

void BulkUpgrade::abort() {
    if (!isRunning() || m_aborted)
        return;
    m_aborted = true;
    const int writing = writesInProgress();
    m_reporter.log(
        writing > 0
            ? QStringLiteral("ファームアップを中止します。書き込み中の%1台は書き込みが終わるまで待ちます"
                             "（打ち切ると起動面がINVALIDになります）。")
                  .arg(writing)
            : QStringLiteral("ファームアップを中止します。"));
    // The lookup and the downloads: their ends lead to the writes, which then start none.
    if (m_abort)
        m_abort->abort();
    if (m_state != State::Transferring)
        return;
    // Given a slot but not yet on the record: they never begin.
    for (const PendingWrite& w : std::exchange(m_toBegin, {})) {
        --m_upgradesRunning;
        notStarted(w.row, kAbortedReason);
    }
    startNextWrites();
    endIfIdle();
}

void BulkUpgrade::breakOff() {
    if (!isRunning() || m_brokenOff)
        return;
    abort();
    m_brokenOff = true;
    if (writesInProgress() > 0)
        m_reporter.log(QStringLiteral("書き込み中の%1台の書き込みを打ち切ります。").arg(writesInProgress()));
    if (m_engine)
        for (const FtpEngine::SessionId id : std::as_const(m_sessions))
            m_engine->abort(id);
}

void BulkUpgrade::writeDone(const UpgradeRow& row, TransferOutcome outcome, const QString& version,
                            const QString& status) {
    const QString& path = row.recordPath;
    --m_active;
    m_writing.remove(path);
    m_sessions.remove(path);
    m_sendingSide.remove(path);
    const QString invalid = m_invalidSide.take(path);
    const QString imageSide = m_imageSide.take(path);
    const bool refused = m_refusedImage.remove(path);
    const QString reason = m_failReason.take(path);
    // Told before the run counts it: the last end leads to the run's end.
    m_reporter.writeEnded(path, outcome == TransferOutcome::Done, status, reason);
    QString entry;
    if (outcome == TransferOutcome::Done) {
        entry = WriteAudit::ok();
        ++m_summary.upgraded;
        // The record says what the router now runs, so the next run and the compliance report see it
        // as current.
        const QString stored = IniDocument::trim(version);
        if (stored.isEmpty() || VisibleText::hasControls(stored)) {
            const QString why = QStringLiteral("FIRMINFOの版数「%1」は記録に書けませんでした")
                                    .arg(VisibleText::escaped(stored.left(200)));
            m_reporter.rowStatus(path, QStringLiteral("記録に書けませんでした：") + why);
            m_reporter.log(row.caption + QStringLiteral(" : ") + why);
            m_summary.recordsNotWritten << row.caption + QStringLiteral(": ") + why;
            m_summary.notDone << row.caption + QStringLiteral(": 記録に書けませんでした");
        } else {
            // Queued with the other routers' results and made durable together; the row shows its
            // success once its record holds the version on the disk. Only a record still there is
            // written: one moved or deleted meanwhile is not made again as a stub.
            m_results.update(path, {{QStringLiteral("Information"), QStringLiteral("VERSION"), stored}});
            m_awaitingResults.append({path, row.caption, stored});
        }
    } else {
        ++m_summary.failed;
        QString word =
            m_brokenOff ? QStringLiteral("ファームアップ中断") : QStringLiteral("ファームアップ失敗");
        if (!invalid.isEmpty()) {
            // The side the router boots from holds half an image, or one it refused: it must not be
            // restarted on it.
            const bool twoSides = !FirmwareRules::isSingleImageModel(row.modelKey);
            const QString other =
                invalid == QLatin1String("SIDE-A") ? QStringLiteral("B") : QStringLiteral("A");
            const QString recover =
                twoSides ? QStringLiteral("rudoctl router reboot %1 --boot-firm %2").arg(row.address, other)
                         : QStringLiteral("rudoctl upgrade --overwrite %1").arg(row.recordPath);
            // The side first: a narrow column still shows what matters.
            m_reporter.rowStatus(path, QStringLiteral("%1 INVALID（%2）：%3").arg(invalid, word, recover));
            m_reporter.log(row.caption +
                           QStringLiteral(" : %1は%2INVALIDです。%3で戻してください。")
                               .arg(invalid,
                                    refused ? QStringLiteral("書き込んだイメージをルーターが受け付けず")
                                            : QStringLiteral("書き込みが途中で終わり"),
                                    twoSides ? QStringLiteral("もう一方の面から起動する（%1）").arg(recover)
                                             : QStringLiteral("書き込み直す（%1）").arg(recover)));
            m_summary.invalidSides << row.caption + QStringLiteral(": %1 INVALID (%2)").arg(invalid, recover);
        } else if (m_brokenOff) {
            m_reporter.rowStatus(path, word);
        }
        m_summary.notDone << row.caption + QStringLiteral(": ") + word +
                                 (reason.isEmpty() ? QString()
                                                   : QStringLiteral("：") + VisibleText::escaped(reason));
        // Which side the failed write touched, for the next run's plan: a router the image never
        // reached is as it was, one whose side took an image the router did not confirm is not.
        const QString side = !invalid.isEmpty() ? QStringLiteral("; %1 left INVALID").arg(invalid)
                             : !imageSide.isEmpty()
                                 ? QStringLiteral("; %1 written, not confirmed").arg(imageSide)
                                 : QString();
        entry = m_brokenOff ? RunJournal::kInterrupted +
                                  (side.isEmpty() ? QString() : QStringLiteral(":") + side.mid(1))
                            : WriteAudit::failed(status + side);
    }
    if (m_settings.journal)
        m_outcomes.append({path, entry});
    --m_upgradesRunning;
    startNextWrites();
    if (m_upgradesRunning > 0) {
        if (m_results.due() || m_outcomes.size() >= m_results.limits().maxWrites)
            commitResults();
        else if (hasUncommitted() && !m_resultTimer.isActive())
            m_resultTimer.start(m_results.limits().maxDelay);
        return;
    }
    endIfIdle();
}

void BulkUpgrade::endIfIdle() {
    if (m_state != State::Transferring || m_upgradesRunning > 0 || !m_pending.isEmpty() || m_endPending)
        return;
    endRun();
}

bool BulkUpgrade::hasUncommitted() const {
    return !m_results.isEmpty() || !m_outcomes.isEmpty() || !m_toBegin.isEmpty();
}

void BulkUpgrade::commitResults() {
    m_resultTimer.stop();
    if (m_committing || !hasUncommitted())
        return;
    m_committing = true;
    const auto batch =
        std::make_shared<RecordBatch>(std::exchange(m_results, RecordBatch(QString(), m_results.limits())));
    Committed c;
    c.awaiting = std::exchange(m_awaitingResults, {});
    c.began = std::exchange(m_toBegin, {});
    const QList<RunJournal::Entry> outcomes = std::exchange(m_outcomes, {});
    for (const RunJournal::Entry& e : outcomes)
        c.ended << e.recordPath;
    const std::shared_ptr<RunJournal> journal = m_settings.journal;
    // Routers whose last line is a "began" of a run that was killed: once their lock is ours, the
    // history says so before this write's own line.
    QSet<QString> killedRun;
    for (const PendingWrite& w : std::as_const(c.began))
        if (m_lookup.lastOutcomes.value(w.row.recordPath) == RunJournal::kBegan)
            killedRun.insert(w.row.recordPath);
    const quint16 defaultPort = m_settings.routerPort;
    // The job may use `this`: the destructor waits for it.
    BulkUpgrade* self = this;
    m_commitPool.start([self, batch, journal, outcomes, killedRun, defaultPort, c]() mutable {
        if (journal && !c.began.isEmpty())
            lockRouters(c, journal->lockFolder(), defaultPort);
        try {
            c.results = batch->commit();
        } catch (const std::exception& e) {
            // Not a write's failure (commit() reports those) but the process's, such as memory: the
            // rows fail instead of the run never ending.
            c.results.clear();
            for (const AwaitingResult& a : std::as_const(c.awaiting))
                c.results.append({a.recordPath, QStringLiteral("Cannot write %1: %2")
                                                    .arg(QDir::toNativeSeparators(a.recordPath),
                                                         QString::fromLocal8Bit(e.what()))});
        }
        // The outcomes that came in and the "began" lines of the writes about to start share one
        // commit, so one sync covers both.
        if (journal && (!outcomes.isEmpty() || !c.began.isEmpty())) {
            QList<RunJournal::Entry> entries = outcomes;
            for (const PendingWrite& w : std::as_const(c.began)) {
                if (killedRun.contains(w.row.recordPath))
                    entries.append({w.row.recordPath, RunJournal::kInterrupted +
                                                          QStringLiteral(": the run writing it ended before "
                                                                         "recording how the write ended")});
                entries.append({w.row.recordPath, RunJournal::kBegan});
            }
            QString error;
            try {
                journal->record(entries);
            } catch (const RudoError& e) {
                error = e.message();
            } catch (const std::exception& e) {
                error = QString::fromLocal8Bit(e.what());
            }
            if (!outcomes.isEmpty())
                c.outcomesError = error;
            if (!c.began.isEmpty())
                c.beganError = error;
        }
        QMetaObject::invokeMethod(
            self, [self, c] { self->resultsCommitted(c); }, Qt::QueuedConnection);
    });
}

void BulkUpgrade::resultsCommitted(const Committed& c) {
    m_committing = false;
    // Their outcomes are in the history (or were reported as not recorded): other writes may go on.
    for (const QString& path : c.ended)
        m_locks.remove(path);
    for (auto it = c.locks.cbegin(); it != c.locks.cend(); ++it)
        m_locks.insert(it.key(), it.value());
    for (const Busy& b : c.busy) {
        // Nothing reached the router: another write to it is under way (or its lock cannot be had).
        --m_upgradesRunning;
        ++m_summary.failed;
        notDone(b.write.row, QStringLiteral("ファームアップ失敗"), VisibleText::escaped(b.why));
    }
    for (qsizetype i = 0; i < c.awaiting.size() && i < c.results.size(); ++i) {
        const AwaitingResult& a = c.awaiting[i];
        if (c.results[i].ok()) {
            m_versions[a.recordPath] = a.stored;
            m_reporter.rowStatus(a.recordPath, QStringLiteral("ファームアップ成功：") + a.stored);
        } else {
            // The router runs the new version, but its record does not say so: the next run, the
            // compliance report and whoever reads the record would take the old one.
            const QString why = VisibleText::escaped(c.results[i].error);
            m_reporter.rowStatus(
                a.recordPath, QStringLiteral("記録に書けませんでした（%1で動作中）：%2").arg(a.stored, why));
            m_reporter.log(a.caption + QStringLiteral(" : ") + why);
            m_summary.recordsNotWritten << a.caption + QStringLiteral(": ") + why;
            m_summary.notDone << a.caption + QStringLiteral(": 記録に書けませんでした");
        }
    }
    if (!c.outcomesError.isEmpty()) {
        m_reporter.log(QStringLiteral("履歴に書き込みの結果を記録できませんでした：") +
                       VisibleText::escaped(c.outcomesError));
        if (m_summary.historyError.isEmpty())
            m_summary.historyError = c.outcomesError;
    }
    if (!c.beganError.isEmpty()) {
        // Not written at all: a write the history could not be told of beforehand must not happen.
        if (m_summary.historyError.isEmpty())
            m_summary.historyError = c.beganError;
        for (const PendingWrite& w : c.began) {
            m_locks.remove(w.row.recordPath);
            --m_upgradesRunning;
            ++m_summary.failed;
            notDone(w.row, QStringLiteral("ファームアップ失敗"),
                    QStringLiteral("履歴に記録できないため書き込みませんでした：") +
                        VisibleText::escaped(c.beganError));
        }
        startNextWrites();
    } else if (m_aborted) {
        // Aborted while their "began" lines were being made: they never start, and the history says so.
        for (const PendingWrite& w : c.began) {
            --m_upgradesRunning;
            notStarted(w.row, kAbortedReason);
            m_outcomes.append({w.row.recordPath, RunJournal::kNotStarted});
        }
    } else {
        for (const PendingWrite& w : c.began)
            beginWrite(w.row, w.job);
        if (!c.busy.isEmpty())
            startNextWrites(); // the busy routers' slots go to the next ones
        // Said once a run: more routers than the open-file limit holds wait for their turn.
        if (!c.began.isEmpty() && m_engine && !m_fileQueueTold) {
            if (const FtpEngine::FileQueue q = m_engine->fileQueue(m_sessions.values()); q.waiting > 0) {
                m_fileQueueTold = true;
                m_reporter.log(q.notice());
            }
        }
    }
    if (hasUncommitted()) {
        if (m_endPending || !m_toBegin.isEmpty() || m_results.due() || m_upgradesRunning == 0)
            commitResults();
        else if (!m_resultTimer.isActive())
            m_resultTimer.start(m_results.limits().maxDelay);
    }
    if (m_endPending) {
        if (!m_committing)
            finishRun();
        return;
    }
    endIfIdle();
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
    // The run ends only once its last versions and outcomes are durable and their rows show them, so
    // whoever waits for finished() (the window, rudoctl) finds every version in versions() and in the
    // records, and every write in the history.
    commitResults();
    if (m_committing) {
        m_endPending = true;
        return;
    }
    finishRun();
}

void BulkUpgrade::finishRun() {
    m_endPending = false;
    m_locks.clear();
    // Every write has ended: the engine goes back to whoever else holds it.
    m_sessions.clear();
    m_engine.reset();
    if (std::exchange(m_enableTreeAtEnd, false))
        m_reporter.treeEnabled(true);
    m_state = State::Idle;
    m_summary.aborted = m_aborted;
    m_summary.brokenOff = m_brokenOff;
    m_reporter.log(m_summary.text());
    m_reporter.runEnded(m_summary);
    Q_EMIT finished();
}
