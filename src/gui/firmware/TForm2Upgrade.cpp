// The router list's bulk firmware upgrade: every chosen row is brought to the newest firmware that the
// maker's site offers for its model. The run itself is BulkUpgrade's; this file gives it the window's
// effects: the operation log of the main window, the rows' status column (rows are named by their
// record paths, so a status never lands on another router's row), the folder tree, Label1 and the
// window's counters.

#include "Error.h"
#include "firmware/BulkUpgrade.h"
#include "inventory/TForm2.h"
#include "inventory/THogeListView.h"
#include "main/StoredPassword.h"
#include "main/TForm1.h"
#include "settings/Settings.h"
#include "shared/DialogService.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QTreeWidget>

namespace {

const QString kQuestion = QStringLiteral("選択中の装置を最新バージョンにアップデートします");

// The run's effects on the windows; every call comes on the UI thread.
class WindowReporter : public UpgradeReporter {
  public:
    WindowReporter(TForm2& form, DialogService& dialogs) : m_form(form), m_dialogs(dialogs) {}

    void log(const QString& line) override {
        if (Form1)
            Form1->addLogLine(line);
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        m_form.HogeListView1->updateRowForRecord(recordPath, THogeListView::Version, text);
    }
    void progress(qint64 done, qint64 expected) override {
        // Several jobs at once interleave their values: the bar shows the last report.
        if (!Form1)
            return;
        Form1->setProgressMaximum(expected);
        if (done == 0)
            Form1->resetProgress();
        else
            Form1->setProgressPosition(done);
    }
    // The downloads of a run never ask: an image already in the cache is not fetched again.
    bool askOverwrite(const QString&) override { return false; }
    void busy(const QString& text) override { m_form.Label1->setText(text); }
    void runStarting() override {
        if (!Form1)
            return;
        Form1->clearLog();
        Form1->raise();
        Form1->activateWindow();
        Form1->showDisplayPage();
    }
    void rowExcluded(const QString& recordPath) override {
        if (QTreeWidgetItem* row = m_form.HogeListView1->rowForRecord(recordPath)) {
            m_form.HogeListView1->setTicked(row, false);
            row->setSelected(false);
        }
    }
    void lookupFailed(const QString& error) override { m_dialogs.error(&m_form, error); }
    void treeEnabled(bool enabled) override { m_form.TreeView1->setEnabled(enabled); }
    void runEnded(const UpgradeSummary&) override {
        // The run that made the busy message is over: it would no longer be true.
        if (m_form.Label1->text() == BulkUpgrade::kBusyText)
            m_form.Label1->clear();
        if (Form1)
            Form1->scrollLogDown();
    }

  private:
    TForm2& m_form;
    DialogService& m_dialogs;
};

} // namespace

// The reporter is a base ahead of BulkUpgrade, so it is there before the run is made and still there
// while the run's destructor waits for the jobs that may report to it.
class TForm2::Upgrade : private WindowReporter, public BulkUpgrade {
  public:
    Upgrade(TForm2& form, DialogService& dialogs)
        : WindowReporter(form, dialogs), BulkUpgrade(static_cast<WindowReporter&>(*this), &form),
          m_form(form) {}

    bool start(const QList<UpgradeRow>& rows, const UpgradeSettings& settings) {
        const bool started = BulkUpgrade::start(rows, settings);
        syncCounters();
        return started;
    }

  protected:
    // Every report and end of a job reaches the run as an event on the UI thread; the counters may have
    // changed with any of them, and the window's copies follow at once.
    bool event(QEvent* e) override {
        const bool handled = BulkUpgrade::event(e);
        syncCounters();
        return handled;
    }

  private:
    void syncCounters() {
        m_form.DownloadsRunning = downloadsRunning();
        m_form.UpgradesRunning = upgradesRunning();
    }

    TForm2& m_form;
};

void TForm2::startUpgrade(const QStringList& recordPaths) {
    if (m_upgrade && m_upgrade->isRunning()) {
        showMessage(BulkUpgrade::kBusyText);
        return;
    }
    // The question names what the run will touch: how many routers, and of which models.
    QStringList models;
    for (const QString& path : recordPaths) {
        const QStringList c = HogeListView1->rowTexts(path);
        const QString model = c.value(0);
        if (!model.isEmpty() && !models.contains(model, Qt::CaseInsensitive))
            models << model;
    }
    const QString question = kQuestion + QStringLiteral("\n対象：%1台（%2）")
                                             .arg(recordPaths.size())
                                             .arg(models.isEmpty() ? QStringLiteral("機種なし")
                                                                   : models.join(QStringLiteral(", ")));
    if (!m_dialogs.question(this, question, DialogService::Icon::Information,
                            DialogService::DefaultButton::No))
        return;
    // The run clears the operation log: a configuration edited there and not yet written is asked for.
    if (Form1 && !Form1->confirmReplacingEdits())
        return;

    UpgradeSettings s;
    try {
        const Settings settings;
        s.maker = MakerSite::fromSettings(settings);
        s.routerPort = settings.routerFtpPort();
        s.routerTimeouts = FtpTimeouts::fromSettings(settings);
        s.maxTransfers = settings.firmwareMaxTransfers();
        s.maxFailures = settings.firmwareMaxFailures();
        showFailureBudget(s.maxFailures);
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return;
    }
    QByteArray phrase;
    if (!passPhrase(phrase))
        return;
    s.decipher = [phrase](const QString& stored) { return StoredPassword::decipher(stored, phrase); };
    s.startDir = QDir::cleanPath(Form1 ? Form1->StartDir : QDir::currentPath());
    s.overwrite = overwrite->isChecked();

    QList<UpgradeRow> rows;
    for (const QString& path : recordPaths) {
        const QStringList c = HogeListView1->rowTexts(path); // the seven texts after the caption
        if (c.size() != THogeListView::ColumnCount - THogeListView::Model)
            continue; // no longer shown
        const auto text = [&](THogeListView::Column column) { return c.at(column - THogeListView::Model); };
        const QTreeWidgetItem* row = HogeListView1->rowForRecord(path);
        rows << UpgradeRow{path,
                           row->text(THogeListView::Name),
                           text(THogeListView::Model),
                           text(THogeListView::Address),
                           text(THogeListView::Login),
                           text(THogeListView::Password)};
    }
    if (rows.isEmpty())
        return;
    if (!m_upgrade)
        m_upgrade = new Upgrade(*this, m_dialogs);
    m_upgrade->start(rows, s);
}

bool TForm2::upgradeRunning() const {
    return m_upgrade && m_upgrade->isRunning();
}
