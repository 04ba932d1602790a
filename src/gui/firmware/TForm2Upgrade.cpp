// The router list's bulk firmware upgrade: every chosen row is brought to the newest firmware that the
// maker's site offers for its model. The run itself is BulkUpgrade's; this file gives it the window's
// effects: the operation log of the main window, the rows' status column (rows are named by their
// record paths, so a status never lands on another router's row), the folder tree, Label1 and the
// window's counters.

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/firmware/BulkUpgrade.h"
#include "core/history/RunJournal.h"
#include "core/history/WriteRecord.h"
#include "core/settings/Settings.h"
#include "core/store/RouterListLoader.h"
#include "core/text/VisibleText.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/DialogService.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

namespace {

const QString kQuestion = QStringLiteral("選択中の装置を最新バージョンにアップデートします");
const QString kAbortQuestion = QStringLiteral(
    "実行中のファームアップを中止します。\n未着手の装置には書き込まず（未実行）、書き込み中の装置は書き込みが"
    "終わるまで待ちます。");
// Asked only after an abort, while writes are still going on: breaking them off damages the routers.
const QString kBreakOffQuestion = QStringLiteral(
    "書き込み中の%1台の書き込みを打ち切りますか？\n打ち切った装置は起動面がINVALIDになり、もう一方の面から"
    "起動し直すまで使えません。");

// How often the coalesced reports of a run reach the windows: a few times a frame would be wasted,
// far less would look stuck.
constexpr int kFrameMs = 30;

// How long closing the program waits for the writes it aborted to end: an aborted write ends at once,
// so this only bounds a fault.
constexpr int kCloseWaitMs = 10000;

// The run's effects on the windows; every call comes on the UI thread. A run over a whole fleet
// reports a status per router several times a second, and a window repainted for each would stop
// answering: the statuses (the latest of each row), the log lines (all of them, in order) and the
// progress bar's value wait here and reach the windows together once a frame.
class WindowReporter : public UpgradeReporter {
  public:
    WindowReporter(TForm2& form, DialogService& dialogs) : m_form(form), m_dialogs(dialogs) {
        m_frame.setSingleShot(true);
        m_frame.setInterval(kFrameMs);
        QObject::connect(&m_frame, &QTimer::timeout, &m_frame, [this] { flush(); });
    }
    void log(const QString& line) override {
        m_lines << line;
        schedule();
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        m_statuses.insert(recordPath, text);
        schedule();
    }
    // The notices are kept as they come, not with the statuses: those wait for the next frame, and
    // only the latest of each row is ever applied.
    // Once per written row and run: a fleet's list is not searched for each.
    void writeBegan(const QString& recordPath) override { m_started << recordPath; }
    void imageSending(const QString& recordPath, const QString& side) override {
        m_sending.insert(recordPath, side);
    }
    void imageSent(const QString& recordPath, bool) override { m_sending.remove(recordPath); }
    void writeEnded(const QString& recordPath, bool, const QString&, const QString&) override {
        m_sending.remove(recordPath);
    }
    void progress(qint64 done, qint64 expected) override {
        // Several jobs at once interleave their values: the bar shows the last report.
        m_progress = {done, expected};
        m_progressPending = true;
        schedule();
    }
    // The downloads of a run never ask: an image already in the cache is not fetched again.
    bool ask(const QString&) override { return false; }
    void busy(const QString& text) override { m_form.Label1->setText(text); }
    void runStarting() override {
        applyReports();
        m_shownCounts.clear();
        m_started.clear();
        m_sending.clear();
        MainWindowLink* main = m_form.mainWindow();
        if (!main)
            return;
        main->clearLog();
        main->showLogInFront();
    }
    void rowExcluded(const QString& recordPath) override {
        if (QTreeWidgetItem* row = m_form.HogeListView1->rowForRecord(recordPath)) {
            m_form.HogeListView1->setTicked(row, false);
            row->setSelected(false);
        }
    }
    void lookupFailed(const QString& error) override {
        flush(); // the log shows how far the lookup came before the box covers it
        m_dialogs.error(&m_form, error);
    }
    void treeEnabled(bool enabled) override { m_form.TreeView1->setEnabled(enabled); }
    void runEnded(const UpgradeSummary&) override {
        // Every row shows its last status, and the summary line is in the log, when the run ends.
        applyReports();
        m_sending.clear();
        // The run that made the busy message or the counts is over: they would no longer be true.
        const QString shown = m_form.Label1->text();
        if (shown == BulkUpgrade::kBusyText || (!m_shownCounts.isEmpty() && shown == m_shownCounts))
            m_form.Label1->clear();
        m_shownCounts.clear();
        if (MainWindowLink* main = m_form.mainWindow())
            main->scrollLogDown();
    }

    // Reports the counts of the rows at the next frame (they change with every end of a job).
    void schedule() {
        if (!m_frame.isActive())
            m_frame.start();
    }
    // Applies what waits at once (the statuses in one batch, the log lines in one append), then the
    // counts of the rows.
    void flush() {
        applyReports();
        const QString counts = countsText();
        // Written when they change, or when the label was emptied (on activation): a refusal shown
        // meanwhile stays until there is news.
        if (!counts.isEmpty() && (counts != m_shownCounts || m_form.Label1->text().isEmpty())) {
            m_form.Label1->setText(counts);
            m_shownCounts = counts;
        }
    }
    int batches() const { return m_batches; }

  protected:
    // The rows of the run whose write began, in the order they began (the close question names the
    // first one still sending its image).
    QStringList m_started;
    QHash<QString, QString> m_sending; // record path -> the side its image is being sent to

    // "ファームアップ中: 完了 n台、…" while a run is in progress; empty otherwise.
    virtual QString countsText() const = 0;

  private:
    void applyReports() {
        m_frame.stop();
        bool applied = false;
        if (!m_statuses.isEmpty()) {
            m_form.HogeListView1->updateRowsForRecords(THogeListView::Version, m_statuses);
            m_statuses.clear();
            applied = true;
        }
        MainWindowLink* main = m_form.mainWindow();
        if (!m_lines.isEmpty()) {
            if (main) {
                // Each line escaped on its own, so the breaks between them are the only ones added.
                QStringList escaped;
                escaped.reserve(m_lines.size());
                for (const QString& line : std::as_const(m_lines))
                    escaped << VisibleText::escaped(line, true);
                main->addLogLine(escaped.join(QLatin1Char('\n')));
            }
            m_lines.clear();
            applied = true;
        }
        if (m_progressPending && main) {
            main->setProgressMaximum(m_progress.second);
            if (m_progress.first == 0)
                main->resetProgress();
            else
                main->setProgressPosition(m_progress.first);
        }
        m_progressPending = false;
        if (applied)
            ++m_batches;
    }

    TForm2& m_form;
    DialogService& m_dialogs;
    QTimer m_frame;
    QHash<QString, QString> m_statuses; // record path -> its latest status
    QStringList m_lines;
    QPair<qint64, qint64> m_progress;
    bool m_progressPending = false;
    QString m_shownCounts; // the counts Label1 was last given
    int m_batches = 0;
};

} // namespace

// The reporter is a base ahead of BulkUpgrade, so it is there before the run is made and still there
// while the run's destructor waits for the jobs that may report to it.
class TForm2::Upgrade : private WindowReporter, public BulkUpgrade {
  public:
    Upgrade(TForm2& form, DialogService& dialogs)
        : WindowReporter(form, dialogs), BulkUpgrade(static_cast<WindowReporter&>(*this), &form),
          m_form(form) {}
    // Made to go while the window's controls still exist: what waits is shown, then the run's own
    // destructor breaks off the writes.
    ~Upgrade() override { flush(); }

    bool start(const QList<UpgradeRow>& rows, const UpgradeSettings& settings) {
        if (!isRunning()) {
            m_startDir = settings.startDir;
            m_addresses.clear();
            for (const UpgradeRow& row : rows)
                m_addresses.insert(row.recordPath, row.address);
        }
        const bool started = BulkUpgrade::start(rows, settings);
        syncCounters();
        return started;
    }
    using WindowReporter::flush;
    UpgradeReporter& reporter() { return *this; }

    std::optional<TForm2::UpgradeWrite> sending() const {
        if (!isRunning())
            return std::nullopt;
        for (const QString& path : m_started)
            if (m_sending.contains(path))
                return TForm2::UpgradeWrite{m_addresses.value(path), m_sending.value(path),
                                            int(m_sending.size())};
        return std::nullopt;
    }
    int batchesApplied() const { return batches(); }

    void runEnded(const UpgradeSummary& summary) override {
        WindowReporter::runEnded(summary);
        // Every write of the run is in the history now (BulkUpgrade recorded them as they went).
        if (MainWindowLink* main = m_form.mainWindow())
            main->historyChanged();
        if (const auto close = std::exchange(m_closeAtEnd, {}))
            QTimer::singleShot(0, &m_form, close);
    }
    // The window is to close once the run has ended.
    void closeAtEnd(std::function<void()> close) { m_closeAtEnd = std::move(close); }

  protected:
    // Every report and end of a job reaches the run as an event on the UI thread; the counters may have
    // changed with any of them, and the window's copies follow at once.
    bool event(QEvent* e) override {
        const bool handled = BulkUpgrade::event(e);
        syncCounters();
        if (isRunning())
            schedule();
        return handled;
    }
    QString countsText() const override {
        if (!isRunning())
            return {};
        const RowCounts c = rowCounts();
        QString text = QStringLiteral("ファームアップ中: 完了 %1台、失敗 %2台、実行中 %3台、待ち %4台")
                           .arg(c.done)
                           .arg(c.failed)
                           .arg(c.running)
                           .arg(c.waiting);
        if (c.notStarted > 0)
            text += QStringLiteral("、未実行 %1台").arg(c.notStarted);
        return text;
    }

  private:
    void syncCounters() {
        m_form.DownloadsRunning = downloadsRunning();
        m_form.UpgradesRunning = upgradesRunning();
        Q_EMIT m_form.upgradeChanged();
    }

    TForm2& m_form;
    QString m_startDir;                  // of the run in progress, or of the last one
    QHash<QString, QString> m_addresses; // record path -> router address, of that run
    std::function<void()> m_closeAtEnd;
};

void TForm2::startUpgrade(const QStringList& recordPaths) {
    if (m_upgrade && m_upgrade->isRunning()) {
        showMessage(BulkUpgrade::kBusyText);
        return;
    }
    // A number typed into the failure budget and not yet confirmed is the operator's choice too.
    failureBudget->interpretText();
    // Each router is written as its record describes it: a probe leaves its progress ("Connect", say)
    // in the model column, and a model read from there would send the wrong image or none. Routers
    // whose record names no model take no part; the question counts only the others.
    QList<UpgradeRow> rows;
    QStringList models;
    struct LeftOut {
        QString recordPath;
        QString line; // "name : why"
    };
    QList<LeftOut> leftOut;
    for (const QString& path : recordPaths) {
        const QTreeWidgetItem* row = HogeListView1->rowForRecord(path);
        if (!row)
            continue; // no longer shown
        const QString caption = row->text(THogeListView::Name);
        RouterRow record;
        QString why;
        try {
            if (!QFileInfo::exists(path))
                why = QStringLiteral("記録がないため対象外にしました");
            else
                RouterListLoader::readValues(path, record);
        } catch (const RudoError& e) {
            why = QStringLiteral("記録を読めないため対象外にしました：") + e.message();
        }
        if (why.isEmpty() && record.model.isEmpty())
            why = QStringLiteral("記録に機種（MODEL）がないため対象外にしました");
        if (!why.isEmpty()) {
            leftOut.append({path, caption + QStringLiteral(" : ") + why});
            continue;
        }
        rows << UpgradeRow{path, caption, record.model, record.address, record.login, record.password};
        if (!models.contains(record.model, Qt::CaseInsensitive))
            models << record.model;
    }
    if (rows.isEmpty()) {
        // Nothing to ask about; the log says why each chosen router takes no part.
        if (m_main)
            for (const LeftOut& l : std::as_const(leftOut))
                m_main->addLogLine(l.line);
        if (!leftOut.isEmpty())
            showMessage(QStringLiteral("ファームアップの対象になる装置がありません（理由はログにあります）"));
        return;
    }
    // The question names what the run will touch: how many routers, and of which models.
    QString question =
        kQuestion +
        QStringLiteral("\n対象：%1台（%2）").arg(rows.size()).arg(models.join(QStringLiteral(", ")));
    if (!leftOut.isEmpty())
        question += QStringLiteral("\n対象外：%1台（記録に機種がない装置など。理由はログに表示します）")
                        .arg(leftOut.size());
    if (!m_dialogs.question(this, question, DialogService::Icon::Information,
                            DialogService::DefaultButton::No))
        return;
    // The run clears the operation log: a configuration edited there and not yet written is asked for.
    if (m_main && !m_main->confirmReplacingEdits())
        return;

    UpgradeSettings s;
    try {
        const Settings settings;
        s.maker = MakerSite::fromSettings(settings);
        s.routerPort = settings.routerFtpPort();
        s.routerTimeouts = FtpTimeouts::fromSettings(settings);
        s.maxTransfers = settings.firmwareMaxTransfers();
        s.maxFailures = settings.firmwareMaxFailures();
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return;
    }
    QByteArray phrase;
    if (!passPhrase(phrase))
        return;
    s.decipher = [phrase](const QString& stored) { return DecipherPassword(stored, phrase); };
    s.startDir = QDir::cleanPath(m_main ? m_main->startDir() : QDir::currentPath());
    s.overwrite = overwrite->isChecked();
    // Every write is recorded in the history as it happens; no router is touched when it cannot be.
    try {
        const WriteRecord::Place place = WriteRecord::placeOfStore(s.startDir);
        if (!place.error.isEmpty())
            throw RudoError(place.error);
        s.journal = std::make_shared<RunJournal>(place.repo, QDir(s.startDir).filePath(QStringLiteral("DB")),
                                                 WriteRecord::kProgram, place.author);
    } catch (const RudoError& e) {
        m_dialogs.error(this, WriteRecord::notRecordedLine(e.message()));
        return;
    }

    if (!m_upgrade)
        m_upgrade = new Upgrade(*this, m_dialogs);
    if (m_upgrade->start(rows, s))
        for (const LeftOut& l : std::as_const(leftOut)) {
            m_upgrade->reporter().rowExcluded(l.recordPath);
            m_upgrade->reporter().log(l.line);
        }
    // The counts appear at once rather than a frame later.
    m_upgrade->flush();
}

void TForm2::N8Click() {
    if (!upgradeRunning())
        return;
    if (!m_upgrade->aborted()) {
        if (!m_dialogs.question(this, kAbortQuestion, DialogService::Icon::Warning,
                                DialogService::DefaultButton::No))
            return;
        // The run may have ended while the question was open; abort() then does nothing.
        m_upgrade->abort();
        return;
    }
    askBreakOff();
}

void TForm2::abortUpgrade() {
    N8Click();
    // abort() and breakOff() change what is left to abort before any event of the run tells it.
    Q_EMIT upgradeChanged();
}

bool TForm2::upgradeAbortable() const {
    if (!upgradeRunning())
        return false;
    return !m_upgrade->aborted() || (!m_upgrade->brokenOff() && m_upgrade->writesInProgress() > 0);
}

void TForm2::askBreakOff() {
    if (!upgradeRunning() || m_upgrade->brokenOff() || m_upgrade->writesInProgress() == 0)
        return;
    if (!m_dialogs.question(this, kBreakOffQuestion.arg(m_upgrade->writesInProgress()),
                            DialogService::Icon::Warning, DialogService::DefaultButton::No))
        return;
    m_upgrade->breakOff();
}

bool TForm2::closeWaitsForUpgrade(std::function<void()> closeAgain) {
    if (!m_upgrade || m_upgrade->state() != BulkUpgrade::State::Transferring)
        return false;
    if (!m_upgrade->aborted()) {
        // As the menu's abort: nothing new starts, the writes under way end as they would, and the
        // program closes after the run's end is logged and recorded.
        m_upgrade->abort();
        m_upgrade->closeAtEnd(std::move(closeAgain));
        if (m_main)
            m_main->addLogLine(QStringLiteral("書き込み中の装置の書き込みが終わり次第終了します。"));
        m_upgrade->flush();
        return true;
    }
    askBreakOff();
    m_upgrade->closeAtEnd(std::move(closeAgain));
    return true;
}

std::optional<TForm2::UpgradeWrite> TForm2::upgradeWriteInProgress() const {
    return m_upgrade ? m_upgrade->sending() : std::nullopt;
}

void TForm2::endUpgradeForClose() {
    if (!m_upgrade || m_upgrade->state() != BulkUpgrade::State::Transferring)
        return;
    m_upgrade->abort();
    // Only the run's own events: the ends of the broken-off writes, which end the run, log its summary
    // and start its record in the history. Nothing else of the closing program runs meanwhile.
    const QDeadlineTimer deadline(kCloseWaitMs);
    for (;;) {
        QCoreApplication::sendPostedEvents(m_upgrade);
        if (!m_upgrade->isRunning() || deadline.hasExpired())
            break;
        QThread::msleep(10);
    }
}

void TForm2::deleteUpgrade() {
    delete m_upgrade;
    m_upgrade = nullptr;
    // A run that went with it is nothing more to abort.
    Q_EMIT upgradeChanged();
}

UpgradeReporter& TForm2::upgradeReporter() {
    if (!m_upgrade)
        m_upgrade = new Upgrade(*this, m_dialogs);
    return m_upgrade->reporter();
}

int TForm2::upgradeBatchesApplied() const {
    return m_upgrade ? m_upgrade->batchesApplied() : 0;
}

bool TForm2::upgradeRunning() const {
    return m_upgrade && m_upgrade->isRunning();
}
