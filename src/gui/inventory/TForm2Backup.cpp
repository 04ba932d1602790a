// The router list's "設定をバックアップ": the chosen rows' routers are backed up by BackupRun off the
// UI thread, as `rudoctl backup run` does it: read all at once, one commit of what they sent, and the
// push to backup.remote when one is set. Rows are named by their record paths, so a status never lands
// on another router's row; the statuses of a whole fleet reach the list in batches, a few times a
// second. The summary line reaches the main window's log once the run is committed, before the remote
// is asked; a push that fails adds its reason below it and leaves the commit as it is.

#include "core/Error.h"
#include "core/history/BackupRun.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/history/WriteAudit.h"
#include "core/settings/Settings.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"
#include "gui/shared/MainWindowLink.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

const QString kRunning = QStringLiteral("バックアップ中");
const QString kFetched = QStringLiteral("読み込み完了");
const QString kChanged = QStringLiteral("変更あり");
const QString kUnchanged = QStringLiteral("変更なし");
const QString kAborted = QStringLiteral("バックアップ中止");

QString failedText(const QString& reason) {
    return QStringLiteral("バックアップ失敗: ") + reason;
}

// What the engine's thread reports as each router ends, waiting for the next batch to the UI thread.
struct PendingStatuses {
    std::mutex mutex;
    QHash<QString, QString> statuses;
    QSet<QString> failed; // records whose own failure the rows show
    int done = 0;

    void put(const QString& record, const QString& text, bool ended) {
        std::lock_guard lock(mutex);
        statuses.insert(record, text);
        if (ended)
            ++done;
    }
    void fail(const QString& record, const QString& reason) {
        std::lock_guard lock(mutex);
        statuses.insert(record, failedText(reason));
        failed.insert(record);
        ++done;
    }
    bool hasFailed(const QString& record) {
        std::lock_guard lock(mutex);
        return failed.contains(record);
    }
    QHash<QString, QString> take(int& doneOut) {
        std::lock_guard lock(mutex);
        doneOut = done;
        return std::exchange(statuses, {});
    }
};

// The run as the router list shows it: row statuses in batches a few times a second, log lines, and
// the summary, all handed to the UI thread through the job (which drops them once the job is gone).
class WindowBackupReporter : public BackupRun::Reporter {
  public:
    WindowBackupReporter(JobReporter& job, QByteArray phrase, const std::atomic<bool>& stop)
        : m_job(job), m_phrase(std::move(phrase)), m_stop(stop) {}

    PendingStatuses pending;
    QString historyPath; // as the summary names it
    QString summary;     // the last line of a run that committed
    // On the UI thread: a batch of row statuses with the count of routers ended; a line for the log.
    std::function<void(const QHash<QString, QString>&, int done, int total)> showStatuses;
    std::function<void(const QString&)> logLine;
    int total = 0;

    QByteArray passPhrase() override { return m_phrase; }
    bool stopRequested() override { return m_stop.load(); }
    void progress(qint64, qint64) override { sendBatch(); }
    void targetEnded(const ConfigBackup::Target& t) override {
        if (t.error.isEmpty())
            pending.put(t.record, kFetched, true);
        else
            pending.fail(t.record, t.error);
    }
    void log(const QString& line) override {
        m_job.deliver([f = logLine, line] { f(line); });
    }
    void committed(const BackupRun::Outcome& o) override {
        for (const ConfigBackup::Target& t : o.targets) {
            if (t.error.isEmpty())
                pending.put(t.record, o.result.changed.contains(t.routerPath) ? kChanged : kUnchanged, false);
            else if (!pending.hasFailed(t.record))
                pending.put(t.record, kAborted, false);
        }
        const QString commit = o.result.commitId.isEmpty()
                                   ? QStringLiteral("コミットなし")
                                   : QStringLiteral("コミット ") + o.result.commitId.left(12);
        const QString shownPath = QDir::toNativeSeparators(historyPath);
        summary = o.complete ? QStringLiteral("設定のバックアップ: %1台、変更あり %2台、失敗 %3台、%4（%5）")
                                   .arg(total)
                                   .arg(o.result.changed.size())
                                   .arg(o.failed())
                                   .arg(commit, shownPath)
                             : QStringLiteral("設定のバックアップを中止しました: %1台、未読 %2台、"
                                              "読み込み済みの変更あり %3台、%4（%5）")
                                   .arg(total)
                                   .arg(o.notRead())
                                   .arg(o.result.changed.size())
                                   .arg(commit, shownPath);
        // Rows and summary are shown before the remote is asked.
        sendBatch();
        log(summary);
    }
    void commitFailed(const QList<ConfigBackup::Target>& targets, const QString& error) override {
        for (const ConfigBackup::Target& t : targets)
            if (t.error.isEmpty())
                pending.put(t.record, failedText(error), false);
    }

    // The last statuses, then `finish` with the run's last line, on the UI thread.
    void end(const QString& line, std::function<void(const QString&)> finish) {
        sendBatch();
        m_job.deliver([finish = std::move(finish), line] { finish(line); });
    }

  private:
    // One batch of statuses to the rows, the latest of each row.
    void sendBatch() {
        int done = 0;
        QHash<QString, QString> batch = pending.take(done);
        if (batch.isEmpty())
            return;
        m_job.deliver([f = showStatuses, batch, done, n = total] { f(batch, done, n); });
    }

    JobReporter& m_job;
    const QByteArray m_phrase;
    const std::atomic<bool>& m_stop;
};

} // namespace

bool TForm2::isBackingUp() const {
    return m_backup != nullptr;
}

void TForm2::BackupConfigClick() {
    const QStringList paths = HogeListView1->chosenRecordPaths();
    if (paths.isEmpty() || isBackingUp())
        return;
    if (upgradeRunning() || isChangingPasswords()) {
        showMessage(QStringLiteral("他の処理が実行中のため、バックアップできません。"));
        return;
    }
    const QString startDir = QDir::cleanPath(m_main ? m_main->startDir() : QDir::currentPath());
    QString repo;
    BackupRun::Options options;
    try {
        const Settings settings;
        repo = WriteAudit::repositoryPath(settings.backupRepo(), startDir);
        options = BackupRun::Options::fromSettings(settings, rootPath(), paths);
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return;
    }
    QByteArray phrase;
    if (!passPhrase(phrase))
        return;

    const quint64 generation = ++m_backupGeneration;
    QHash<QString, QString> starting;
    for (const QString& path : paths)
        starting.insert(path, kRunning);
    HogeListView1->updateRowsForRecords(THogeListView::Version, starting);
    showMessage(QStringLiteral("バックアップ中: 0/%1台").arg(paths.size()));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto work = [this, generation, repo, options, phrase, stop](JobReporter& r) {
        WindowBackupReporter reporter(r, phrase, *stop);
        reporter.total = int(options.records.size());
        reporter.showStatuses = [this, generation](const QHash<QString, QString>& batch, int done,
                                                   int total) {
            backupStatuses(generation, batch, done, total);
        };
        reporter.logLine = [this, generation](const QString& line) {
            MainWindowLink* main = m_main.get();
            if (generation != m_backupGeneration || !m_backup || !main)
                return;
            main->addLogLine(line);
            main->scrollLogDown();
        };
        const auto fail = [&](const QString& error) {
            reporter.end(QStringLiteral("設定のバックアップに失敗しました: %1").arg(error),
                         [this, generation](const QString& summary) { backupEnded(generation, summary); });
        };

        std::unique_ptr<ConfigHistory> history;
        try {
            // The repository is checked before any router is asked.
            history = std::make_unique<ConfigHistory>(repo);
        } catch (const RudoError& e) {
            for (const QString& path : options.records)
                reporter.pending.put(path, failedText(e.message()), true);
            return fail(e.message());
        }
        reporter.historyPath = history->path();
        try {
            BackupRun::run(*history, options, reporter);
        } catch (const RudoError& e) {
            return fail(e.message());
        }
        // The summary is in the log since the commit; the run ends once the remote was asked too.
        reporter.end(reporter.summary, [this, generation](const QString& summary) {
            if (generation != m_backupGeneration || !m_backup)
                return;
            m_backup->deleteLater();
            m_backup = nullptr;
            Label1->clear();
            if (MainWindowLink* main = m_main.get())
                main->historyChanged(); // the history page shows the new version
            Q_EMIT backupFinished(summary);
        });
    };

    m_backup = new BackgroundJob(std::move(work), nullptr, this);
    m_backup->setAbortHandler([stop] { stop->store(true); });
    connect(m_backup, &BackgroundJob::finished, this, [this, generation](bool ok, const QString& error) {
        // The work ends with its summary; a failure it did not expect still gets one.
        if (!ok)
            backupEnded(generation, QStringLiteral("設定のバックアップに失敗しました: %1").arg(error));
    });
    m_backup->start();
}

void TForm2::backupStatuses(quint64 generation, const QHash<QString, QString>& statuses, int done,
                            int total) {
    if (generation != m_backupGeneration || !m_backup)
        return;
    HogeListView1->updateRowsForRecords(THogeListView::Version, statuses);
    showMessage(QStringLiteral("バックアップ中: %1/%2台").arg(done).arg(total));
}

void TForm2::backupEnded(quint64 generation, const QString& summary) {
    if (generation != m_backupGeneration || !m_backup)
        return;
    m_backup->deleteLater();
    m_backup = nullptr;
    Label1->clear();
    if (MainWindowLink* main = m_main.get()) {
        main->addLogLine(summary);
        main->scrollLogDown();
        main->historyChanged(); // the history page shows the new version
    }
    Q_EMIT backupFinished(summary);
}

void TForm2::stopBackup() {
    if (!m_backup)
        return;
    ++m_backupGeneration;
    delete m_backup; // aborts the fetch and waits a bounded time for its thread
    m_backup = nullptr;
}
