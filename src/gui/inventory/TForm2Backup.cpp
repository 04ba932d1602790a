// The router list's "設定をバックアップ": the chosen rows' routers are read all at once on the FTP
// engine, off the UI thread, and what they sent becomes one commit of the configuration history. Rows
// are named by their record paths, so a status never lands on another router's row; the statuses of
// a whole fleet reach the list in batches, a few times a second, and the run ends with one summary
// line in the main window's log.

#include "core/Error.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/history/WriteAudit.h"
#include "core/settings/Settings.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"
#include "gui/shared/RouterJob.h"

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
    const QString startDir = QDir::cleanPath(Form1 ? Form1->StartDir : QDir::currentPath());
    QString repo;
    quint16 port = 0;
    FtpTimeouts timeouts;
    qint64 fileTimeLimitMs = 0;
    ConfigHistory::Author author;
    try {
        const Settings settings;
        repo = WriteAudit::repositoryPath(settings.backupRepo(), startDir);
        port = settings.routerFtpPort();
        timeouts = FtpTimeouts::fromSettings(settings);
        fileTimeLimitMs = settings.pseudoFileTimeoutMs();
        author = {settings.backupAuthorName(), settings.backupAuthorEmail()};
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

    const QString root = rootPath();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto work = [this, generation, paths, root, repo, port, timeouts, fileTimeLimitMs, author, phrase,
                 stop](RouterJobReporter& r) {
        auto pending = std::make_shared<PendingStatuses>();
        const int total = int(paths.size());
        // One batch of statuses to the rows, the latest of each row.
        const auto sendBatch = [&] {
            int done = 0;
            QHash<QString, QString> batch = pending->take(done);
            if (batch.isEmpty())
                return;
            r.deliver(
                [this, generation, batch, done, total] { backupStatuses(generation, batch, done, total); });
        };
        const auto end = [&](const QString& summary) {
            sendBatch();
            r.deliver([this, generation, summary] { backupEnded(generation, summary); });
        };

        QList<ConfigBackup::Target> targets;
        std::unique_ptr<ConfigHistory> history;
        try {
            // The repository is checked before any router is asked.
            history = std::make_unique<ConfigHistory>(repo);
            targets = ConfigBackup::targetsFor(root, paths, port, [phrase] { return phrase; });
        } catch (const RudoError& e) {
            for (const QString& path : paths)
                pending->put(path, failedText(e.message()), true);
            end(QStringLiteral("設定のバックアップに失敗しました: %1").arg(e.message()));
            return;
        }
        for (const ConfigBackup::Target& t : targets)
            if (!t.error.isEmpty())
                pending->fail(t.record, t.error);

        const bool fetched = ConfigBackup::fetchAll(
            targets, timeouts, fileTimeLimitMs,
            [&](int, int) {
                sendBatch();
                return !stop->load();
            },
            [&](const ConfigBackup::Target& t) {
                // Sessions that the abort ends were not read: the rows say so once the run is committed.
                if (stop->load())
                    return;
                if (t.error.isEmpty())
                    pending->put(t.record, kFetched, true);
                else
                    pending->fail(t.record, t.error);
            },
            [&](const QString& notice) {
                r.deliver([this, generation, notice] {
                    if (generation == m_backupGeneration && Form1)
                        Form1->addLogLine(notice);
                });
            });
        const bool aborted = !fetched || stop->load();
        const auto failed = std::count_if(targets.cbegin(), targets.cend(),
                                          [](const ConfigBackup::Target& t) { return !t.error.isEmpty(); });

        // What was read is committed, also when the run was stopped part-way.
        ConfigHistory::RunResult result;
        try {
            result = ConfigBackup::commit(*history, targets, author);
        } catch (const RudoError& e) {
            for (const ConfigBackup::Target& t : targets)
                if (t.error.isEmpty())
                    pending->put(t.record, failedText(e.message()), false);
            end(QStringLiteral("設定のバックアップに失敗しました: %1").arg(e.message()));
            return;
        }
        for (const ConfigBackup::Target& t : targets) {
            if (t.error.isEmpty())
                pending->put(t.record, result.changed.contains(t.routerPath) ? kChanged : kUnchanged, false);
            else if (!pending->hasFailed(t.record))
                pending->put(t.record, kAborted, false);
        }
        const QString commit = result.commitId.isEmpty()
                                   ? QStringLiteral("コミットなし")
                                   : QStringLiteral("コミット ") + result.commitId.left(12);
        if (aborted) {
            const auto notRead =
                std::count_if(targets.cbegin(), targets.cend(), [](const ConfigBackup::Target& t) {
                    return t.error == ConfigBackup::notReadText();
                });
            end(QStringLiteral("設定のバックアップを中止しました: %1台、未読 %2台、読み込み済みの変更あり "
                               "%3台、%4（%5）")
                    .arg(total)
                    .arg(notRead)
                    .arg(result.changed.size())
                    .arg(commit, QDir::toNativeSeparators(history->path())));
            return;
        }
        end(QStringLiteral("設定のバックアップ: %1台、変更あり %2台、失敗 %3台、%4（%5）")
                .arg(total)
                .arg(result.changed.size())
                .arg(failed)
                .arg(commit, QDir::toNativeSeparators(history->path())));
    };

    m_backup = new RouterJob(std::move(work), nullptr, this);
    m_backup->setAbortHandler([stop] { stop->store(true); });
    connect(m_backup, &RouterJob::finished, this, [this, generation](bool ok, const QString& error) {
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
    if (Form1) {
        Form1->addLogLine(summary);
        Form1->scrollLogDown();
        Form1->refreshHistory(); // the history page shows the new version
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
