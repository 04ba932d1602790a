#pragma once

#include "core/firmware/FirmwareTransfer.h"
#include "core/history/RouterWriteLock.h"
#include "core/history/RunJournal.h"
#include "core/net/FtpEngine.h"
#include "core/store/RecordBatch.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

// One router of a bulk upgrade, as its list row shows it. Rows are identified by record path.
struct UpgradeRow {
    QString recordPath; // folder path + "/" + record name + ".ini"
    QString caption;    // the record name
    QString modelKey;
    QString address;
    QString login;
    QString storedPassword; // the stored password text; deciphered when the row's worker starts
    quint16 port = 0;       // the router's FTP port; 0: UpgradeSettings::routerPort
};

struct UpgradeSettings {
    QString startDir; // the firmware cache is startDir/tmp/<model>/<version>
    MakerSite maker;
    quint16 routerPort = 21;
    FtpTimeouts routerTimeouts;
    bool overwrite = false; // "最新版でも上書き"
    int maxTransfers = 0;   // routers written at once; 0: no limit (all of them), at most kMaxTransfers
    int maxFailures = 0;    // once this many routers failed no further write starts; 0: no budget
    // Where each router's write goes on the record as it happens (a "began" line before the write
    // starts, its outcome once it ends), and what the plan learns of earlier writes. Null: no record
    // (tests of the run alone).
    std::shared_ptr<RunJournal> journal;
    std::function<QString(const QString&)> decipher; // stored password text -> clear text; throws RudoError
};

// How the rows of one run ended.
struct UpgradeSummary {
    int upgraded = 0;
    int failed = 0; // connection, BOOTFIRM, write or FIRMINFO failure, no boot side, unreadable record
    int alreadyNewest = 0;
    int noImage = 0;     // model not on the site, no version, or no image in the cache
    int notStarted = 0;  // left out once the failure budget was spent, or by abort()
    QStringList notDone; // "record: status" of every router that does not run the newest version now
    // "record: reason" of every router upgraded whose record could not be given its new version (the
    // record is gone or cannot be written); those are in notDone too.
    QStringList recordsNotWritten;
    // "record: SIDE-A INVALID (how to recover)" of every router left with a half-written boot side.
    QStringList invalidSides;
    QString historyError;   // the first record of the history that could not be made
    bool aborted = false;   // abort(): no further write started
    bool brokenOff = false; // breakOff(): the writes in progress were broken off
    QString text() const;   // the log line that closes a run
};

// What the device selection window (or rudoctl) does with a run's effects. Every call comes on the
// thread that owns the BulkUpgrade object.
class UpgradeReporter : public TransferReporter {
  public:
    // A run is in progress: "現在ファームアップ中です。" under the list.
    virtual void busy(const QString& text) { (void)text; }
    // The run starts: the log is cleared, the log page comes to the front.
    virtual void runStarting() {}
    // A row without a model key takes no part: untick and deselect it.
    virtual void rowExcluded(const QString& recordPath) { (void)recordPath; }
    // The lookup on the maker's site failed (the window shows the standard error box).
    virtual void lookupFailed(const QString& error) { (void)error; }
    // The folder tree is disabled while routers are written.
    virtual void treeEnabled(bool enabled) { (void)enabled; }
    // The run is over (after the summary line was logged).
    virtual void runEnded(const UpgradeSummary& summary) { (void)summary; }

    // What happens to the routers, as notices rather than row texts, so that whoever must know which
    // routers were written, which side is half-written now and how each write ended never reads the
    // wording of a status. For one router they come in this order, each after the row status of the
    // same moment: writeBegan, then (when the image goes out) imageSending and imageSent, then
    // writeEnded. A router never written gets none of them.
    //
    // The router took its write slot and is being written from now on: its row says "ファームアップ開始".
    virtual void writeBegan(const QString& recordPath) { (void)recordPath; }
    // The image is going to the router's `side` now ("SIDE-A" or "SIDE-B"; "SIDE-A" on single-image
    // models): until imageSent() that side is half-written.
    virtual void imageSending(const QString& recordPath, const QString& side) {
        (void)recordPath, (void)side;
    }
    // The image's transfer ended: `intact` unless it left the side half-written (RouterUpgradeCalls).
    virtual void imageSent(const QString& recordPath, bool intact) { (void)recordPath, (void)intact; }
    // The write ended: `ok` when the router reports the written side valid (it runs the new version),
    // else it failed or was aborted. `status` is the word its row ends on ("ファームアップ成功",
    // "ファームアップ失敗", "接続失敗"), for the records that say why; `reason` what the router or the
    // network said of a failure ("Login incorrect."), empty when there is nothing to add to the word.
    virtual void writeEnded(const QString& recordPath, bool ok, const QString& status,
                            const QString& reason) {
        (void)recordPath, (void)ok, (void)status, (void)reason;
    }
};

// The bulk firmware upgrade: lookup of the newest version per model, downloads into the cache, then
// one transfer per row, as a state machine driven from the owner's thread (the UI thread, or
// rudoctl's main thread, which must run an event loop). The lookup and the downloads run on small
// thread pools; the writes to the routers all run at once as sessions of the process's FTP engine
// (FtpEngine::shared(), one thread whatever the number of routers), held while a run lasts. Others may
// share that engine: a run aborts only its own sessions and counts only its own. Results come back to
// the owner's thread, where the counters and lists are kept.
class BulkUpgrade : public QObject {
    Q_OBJECT
  public:
    // What busy() says while a run is in progress.
    static inline const QString kBusyText = QStringLiteral("現在ファームアップ中です。");

    enum class State { Idle, Lookup, Downloading, Transferring };
    // The most an explicit limit of routers written at once may ask for.
    static constexpr int kMaxTransfers = 65535;

    explicit BulkUpgrade(UpgradeReporter& reporter, QObject* parent = nullptr);
    // Aborts the run (the lookup, the downloads and the writes) and waits for its pool jobs, which
    // then end within a network time slice. The writes it breaks off are recorded as interrupted.
    ~BulkUpgrade() override;
    // Ends a run early: the lookup or the downloads in progress are broken off and no further write
    // starts (those rows end as not started), but the writes in progress go on to their end, since
    // breaking one off leaves the router's boot side INVALID. The run then ends as usual, with its
    // summary. A second call does nothing more: breaking the writes off is breakOff()'s, asked for
    // explicitly.
    void abort();
    // abort(), and the writes in progress are broken off too. Each router whose image was going out
    // is left with that side INVALID: its row, the summary and the log name it and what recovers it.
    void breakOff();
    bool aborted() const { return m_aborted; }
    bool brokenOff() const { return m_brokenOff; }

    // N5: starts a run over the rows (the confirmation is the caller's). Returns false, and tells
    // busy(), when a run is in progress.
    bool start(const QList<UpgradeRow>& rows, const UpgradeSettings& settings);

    State state() const { return m_state; }
    bool isRunning() const { return m_state != State::Idle; }
    int downloadsRunning() const { return m_downloadsRunning; }
    int upgradesRunning() const { return m_upgradesRunning; }
    // Routers whose write has begun (on the record) and not ended: those an abort lets finish.
    int writesInProgress() const { return int(m_writing.size()); }
    const QStringList& siteModels() const { return m_siteModels; }
    const QStringList& newestVersions() const { return m_newestVersions; }
    const UpgradeSummary& summary() const { return m_summary; }
    // Most transfers that ran at the same time in the last run.
    int peakTransfers() const { return m_peak.load(); }
    // Routers written at once at most in this run; 0: no limit.
    int transferLimit() const { return m_settings.maxTransfers; }

    // Where the rows of the run (or of the last one) stand. Every row of the run is in exactly one of
    // the counts.
    struct RowCounts {
        int done = 0;       // ended without failure: upgraded, already newest, or nothing to write
        int failed = 0;     // as UpgradeSummary::failed
        int running = 0;    // being written now
        int waiting = 0;    // not decided yet (lookup, downloads) or waiting for a write slot
        int notStarted = 0; // left out once the failure budget was spent, or by abort()
    };
    RowCounts rowCounts() const;

  Q_SIGNALS:
    void finished();

  public:
    // The lookup phase on its own, blocking (any thread): the site's models among `targets` (walked
    // from the listing's end, compared ignoring case), the newest version of each (the last entry of its
    // folder), and whether its cache folder under startDir holds that version's whole image
    // (FirmwareRules::completeImage, checked against the site's listing). Logs through `r` as the run does.
    // A failure stops the walk; `error` then holds its text and the lists what was found before it.
    // `images` (parallel to `models`) names each model's image: for a cached version folder the one
    // the cache holds, else the one the site's version folder offers (chosen by the same rule as the
    // download). Empty when there is none.
    struct Lookup {
        QStringList models;
        QStringList versions;
        QList<bool> cached;
        QStringList images;
        QString error;
        // The outcome of each router's last upgrade in the history, by record path (RunJournal); a
        // router whose last write did not end well is never taken as up to date.
        QHash<QString, QString> lastOutcomes;
    };
    // `abort`, when given, breaks the walk off ("Aborted").
    static Lookup lookupSite(const MakerSite& site, const QStringList& targets, const QString& startDir,
                             TransferReporter& r, TransferAbort* abort = nullptr);

    // What a run does with one router, decided from the lookup (and the record's VERSION). The dry run
    // and the run itself both decide here.
    struct RowPlan {
        enum class Action { NoModel, NotOnSite, NoImage, UpToDate, Upgrade, Unreadable };
        Action action = Action::NoModel;
        int model = -1;        // index into the lookup's lists
        QString newest;        // the site's newest version of the row's model
        QString storedVersion; // the record's VERSION as stored
        QString image;         // Upgrade: the image's file name in the cache folder
        bool download = false; // Upgrade: the image is not cached yet
        QString error;         // Unreadable: why the record could not be read
        QString lastOutcome;   // the history's outcome of the router's last upgrade, when not well
        // "no-model", "not-on-site", "no-image", "up-to-date", "upgrade", "download+upgrade",
        // "unreadable".
        QString name() const;
    };
    static RowPlan plan(const UpgradeRow& row, const Lookup& lookup, bool overwrite);
    // The decisions of the last run, by record path, as RowPlan::name() gives them.
    const QHash<QString, QString>& decisions() const { return m_decisions; }
    // The versions the routers upgraded in the last run now report (and their records now hold), by
    // record path.
    const QHash<QString, QString>& versions() const { return m_versions; }

  private:
    void lookupDone(const Lookup& result);
    void downloadFinished(int model, const DownloadResult& result);
    void startTransfers();
    void startNextWrites();
    // The router's "began" line is durable: its write starts now.
    void beginWrite(const UpgradeRow& row, const UpgradeJob& job);
    void writeDone(const UpgradeRow& row, TransferOutcome outcome, const QString& version,
                   const QString& status);
    // Ends the run once no write runs or waits.
    void endIfIdle();
    void notStarted(const UpgradeRow& row, const QString& reason);
    void notDone(const UpgradeRow& row, const QString& status, const QString& reason);
    // Hands what waits to the committer thread (the versions for the records, the outcomes and the
    // "began" lines for the history), unless a commit is in flight (what was queued meanwhile goes in
    // the next one, which starts once that one's results are in).
    void commitResults();
    bool hasUncommitted() const;
    // The run's end: deferred to finishRun() until every queued version is durable and shown.
    void endRun();
    void finishRun();

    UpgradeReporter& m_reporter;
    QueuedTransferReporter m_queued;
    QThreadPool m_lookupPool;
    QThreadPool m_downloadPool;
    UpgradeSettings m_settings;
    QList<UpgradeRow> m_rows;
    State m_state = State::Idle;
    int m_downloadsRunning = 0;
    int m_upgradesRunning = 0;
    QStringList m_siteModels;
    QStringList m_newestVersions;
    Lookup m_lookup;
    QStringList m_downloadErrors;  // parallel to the lookup's models
    QList<bool> m_downloadAborted; // parallel to the lookup's models: the download ended by abort()
    QHash<QString, QString> m_decisions;
    QHash<QString, QString> m_versions;
    UpgradeSummary m_summary;
    std::atomic<int> m_active{0};
    std::atomic<int> m_peak{0};
    struct PendingWrite {
        UpgradeRow row;
        UpgradeJob job;
    };
    QList<PendingWrite> m_pending;         // rows waiting for a write slot, in list order
    QList<PendingWrite> m_toBegin;         // rows given a slot, their "began" line not yet handed to a commit
    QList<RunJournal::Entry> m_outcomes;   // outcomes not yet handed to a commit
    QHash<QString, UpgradeRow> m_writing;  // record path -> row, of the writes begun and not ended
    QHash<QString, QString> m_sendingSide; // record path -> side its image is going to
    QHash<QString, QString> m_invalidSide; // record path -> side its broken-off or refused image left INVALID
    QSet<QString> m_refusedImage;          // record paths whose router took the whole image and refused it
    QHash<QString, QString> m_failReason;  // record path -> what the router said of its failed write
    QHash<QString, QString> m_imageSide;   // record path -> side its image went to, whole or not
    bool m_fileQueueTold = false;          // the open-file queue's notice was logged in this run
    QSet<QString> m_skipped;               // rows the history cannot name: not written
    int m_wave = 0; // with a failure budget and no limit: the size of the next wave of writes
    // Writes the open-file limit lets run at once: each holds its router's lock file besides its FTP
    // session's descriptors, which the engine's own queue does not count. 0 until measured.
    int m_fileRoom = 0;
    qint64 m_fileLimit = 0;
    // The new versions of upgraded routers, written to their records in batches (one sync per batch,
    // committed when full, after the batch's delay, or when the last write ends).
    struct AwaitingResult {
        QString recordPath;
        QString caption;
        QString stored;
    };
    // On the owner's thread, in the order of the commits: reports each row's success once its record
    // holds the version on the disk (or logs its write failure), then goes on with the next commit
    // or the run's end.
    // A router another write holds: it is left alone, with the holder named.
    struct Busy {
        PendingWrite write;
        QString why;
    };
    struct Committed {
        QList<AwaitingResult> awaiting;
        QList<RecordBatch::Result> results;
        QString outcomesError; // the outcomes could not be recorded
        QList<PendingWrite> began;
        QString beganError; // the "began" lines could not be recorded: those writes must not start
        QStringList ended;  // the routers whose outcomes this commit recorded
        QList<Busy> busy;   // routers of `began` whose lock another write holds: not begun
        // The locks of `began`'s routers, taken on the committer's thread (a file each, with its
        // holder's details: too much for the owner's thread at fleet size).
        QHash<QString, std::shared_ptr<RouterWriteLock>> locks;
    };
    // On the committer's thread: takes the lock of each router about to begin, before its "began"
    // line; the routers another write holds go to `c.busy`.
    static void lockRouters(Committed& c, const QString& lockFolder, quint16 defaultPort);
    // The locks of the routers being written, held until their outcomes are in the history.
    QHash<QString, std::shared_ptr<RouterWriteLock>> m_locks;
    void resultsCommitted(const Committed& c);
    // The commits (a folder lock per folder, two syncs of the file system) run on a thread of their
    // own, never on the owner's (the UI thread): a sync waits for whatever else the disk is writing.
    // One thread, one commit at a time: commits never overlap and end in the order they were made.
    QThreadPool m_commitPool;
    bool m_committing = false;      // a commit is on the committer thread; its results not applied yet
    bool m_endPending = false;      // endRun() waits for the commits
    bool m_enableTreeAtEnd = false; // the last write ended: the tree comes back with the run's end
    RecordBatch m_results;          // the versions waiting for the next commit
    QList<AwaitingResult> m_awaitingResults; // in the order of m_results' writes
    QTimer m_resultTimer;
    bool m_aborted = false;
    bool m_brokenOff = false;
    // Reaches the lookup's and the downloads' connections of the current run; a new one per run.
    std::shared_ptr<TransferAbort> m_abort;
    // The process's engine while a run lasts.
    std::shared_ptr<FtpEngine> m_engine;
    // The run's sessions on it, by record path: the writes begun and not ended.
    QHash<QString, FtpEngine::SessionId> m_sessions;
    // What the sessions report through. The engine outlives this object when others hold it, and a
    // session aborted by the destructor may still speak meanwhile: the link then drops what it says.
    struct EngineLink;
    std::shared_ptr<EngineLink> m_link;
};
