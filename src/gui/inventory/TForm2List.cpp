// The device selection window's router list: loading it, and the commands on its rows.

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/store/FolderOperations.h"
#include "core/store/InventoryPaths.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/BulkPasswordChange.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/TForm3.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/DialogService.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTreeWidget>

#include <algorithm>
#include <utility>

namespace {

const QString kPasswordsBusy =
    QStringLiteral("パスワード一括変更を処理中です。終了してから、もう一度実行してください。");

const QString kNewEntryName = QStringLiteral("新しい接続先");

// Turns a record path into the name shown to the operator: "/inv/A/gw1.ini" gives "gw1", and
// "gw.1.ini" gives "gw.1". The last four characters are cut whatever they are, so the path must
// end in ".ini".
QString recordNameOf(const QString& recordPath) {
    QString name = QFileInfo(recordPath).fileName();
    name.chop(4); // ".ini"
    return name;
}

} // namespace

// ---- Loading ----

void TForm2::LoadRouterList(const QString& folderPath) {
    if (m_loader) {
        // It may still deliver rows already read: the generation check below drops them.
        m_loader->abort();
        // The aborted loader is let go here, not deleted: its finished handler below asks for the
        // deletion, even when a newer load has taken over.
        m_loader = nullptr;
    }
    HogeListView1->clearRows();
    m_importedWhileLoading.clear(); // the new load reads them
    m_loadIncomplete = false;
    // Reset before the empty-path return, so an empty folder path leaves a blank list with no load
    // under way. Rows still queued from an aborted load carry that load's own number and are
    // compared with this one.
    m_newestGeneration = 0;
    if (folderPath.isEmpty())
        return;
    auto* loader = new Dirlist(folderPath, this, m_rowSource);
    m_loader = loader;
    m_newestGeneration = loader->generation();
    // The generation travels with the rows. If load 7 is aborted and load 8 begins, rows of 7 that
    // arrive late compare 7 with 8 and are dropped, so two folders do not mix in one list.
    connect(loader, &Dirlist::rowsLoaded, this, [this](quint64 generation, const QList<RouterRow>& rows) {
        if (generation == m_newestGeneration)
            HogeListView1->addRows(rows);
    });
    connect(loader, &Dirlist::rowFailed, this,
            [this](quint64 generation, const QString& path, const QString& reason) {
                if (generation == m_newestGeneration)
                    showMessage(QStringLiteral("読み込めない接続先があります: %1 (%2)")
                                    .arg(QDir::toNativeSeparators(path), reason));
            });
    connect(loader, &Dirlist::finished, this,
            [this, loader](quint64 generation, bool complete, const QString& error) {
                // Placed before the generation check so that a superseded loader is released too.
                // deleteLater waits for the event loop, so the folder path can still be read from
                // the loader at the end of this handler.
                loader->deleteLater();
                if (generation != m_newestGeneration)
                    return;
                m_loadIncomplete = !complete;
                if (!error.isEmpty())
                    showMessage(error);
                // Cleared before the imported records are replayed: recordImported asks
                // isLoadingRouterList, and with a load still counted as running it would put the
                // path back on the waiting list instead of touching the rows.
                m_loader = nullptr;
                const QStringList imported = std::exchange(m_importedWhileLoading, {});
                for (const QString& path : imported)
                    recordImported(path);
                HogeListView1->fitContentColumns();
                // Emitted last, when the waiting imports are in the list and the columns are
                // fitted, so a receiver finds the list in its final state for this load.
                Q_EMIT routerListLoaded(loader->folderPath(), complete);
            });
}

bool TForm2::isLoadingRouterList() const {
    // The pointer is null before the first load and after the newest one has finished; in between,
    // the loader itself is asked.
    return m_loader && m_loader->isRunning();
}

bool TForm2::updateRowForRecord(const QString& recordPath, int column, const QString& text) {
    return HogeListView1->updateRowForRecord(recordPath, column, text);
}

void TForm2::Edit1KeyUp() {
    // An emptied box leaves the shown list alone. Any other text is loaded at once as a folder
    // path, which aborts the load begun by the keystroke before.
    if (!Edit1->text().isEmpty())
        LoadRouterList(Edit1->text());
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    // A key held down produces repeated release events marked as auto-repeat. They are skipped, so
    // a long press loads the folder once, when the key is really let go. The event is passed on
    // afterwards, not consumed.
    if (watched == Edit1 && event->type() == QEvent::KeyRelease &&
        !static_cast<QKeyEvent*>(event)->isAutoRepeat())
        Edit1KeyUp();
    return QWidget::eventFilter(watched, event);
}

// ---- Moving records onto a folder of the tree ----

void TForm2::moveSelectedRecords(QTreeWidgetItem* target) {
    if (Edit1->text().isEmpty() || target == selectedNode())
        return; // (the selected folder is normally the shown one: the records are there already)
    QStringList names;
    for (const QTreeWidgetItem* row : HogeListView1->selectedRows())
        names << recordNameOf(THogeListView::recordPathOf(row));
    if (names.isEmpty())
        return;
    const FolderOperations ops(rootPath());
    QStringList failed;
    try {
        // The source comes from the path in the box and not from the tree, since a typed folder
        // can differ from the selected one. Failures arrive in two ways: a record that stayed
        // behind is listed with its own reason, while an exception ends the whole call and adds a
        // single message.
        const auto moves = ops.moveRecords(ops.nodePathOf(Edit1->text()), names, NodePath(target));
        for (const FolderOperations::RecordMove& m : moves)
            if (!m.moved)
                failed << QStringLiteral("%1 (%2)").arg(m.name, m.reason);
    } catch (const RudoError& e) {
        failed << e.message();
    }
    if (!failed.isEmpty())
        showMessage(QStringLiteral("移動できませんでした: ") + failed.join(QStringLiteral(", ")));
    // Read again from disk even after a failure, because some of the records may have moved while
    // others stayed.
    LoadRouterList(Edit1->text());
}

// ---- Commands on rows ----

bool TForm2::passPhrase(QByteArray& out) {
    try {
        out = m_main ? m_main->recordPassPhrase() : QByteArray();
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return false;
    }
    if (out.isEmpty()) {
        m_dialogs.error(this, QStringLiteral("The cipher's pass phrase is not available"));
        return false;
    }
    return true;
}

void TForm2::HogeListView1DblClick() {
    const QList<QTreeWidgetItem*> rows = HogeListView1->selectedRows();
    if (rows.isEmpty() || !m_main)
        return;
    const QString path = THogeListView::recordPathOf(rows.first());
    try {
        const QString address = ReadRecordValue(path, QStringLiteral("connect"), QStringLiteral("IP"), {});
        const QString login =
            ReadRecordValue(path, QStringLiteral("connect"), QStringLiteral("ID"), QStringLiteral("root"));
        const QString stored = ReadRecordValue(path, QStringLiteral("connect"), QStringLiteral("PASS"), {});
        const QString model = ReadRecordValue(path, QStringLiteral("connect"), QStringLiteral("MODEL"), {});
        QString password;
        if (!stored.isEmpty()) {
            QByteArray phrase;
            if (!passPhrase(phrase))
                return;
            password = DecipherPassword(stored, phrase);
        }
        m_main->openRouter(address, login, password, model, path);
        Edit2->setText(recordNameOf(path));
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
    }
}

void TForm2::HogeListView1KeyUp(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        HogeListView1DblClick();
        break;
    case Qt::Key_Henkan: // 変換
        N3Click();
        break;
    case Qt::Key_Delete: {
        if (Edit1->text().isEmpty())
            return;
        QStringList paths = HogeListView1->selectedRecordPaths();
        if (paths.isEmpty())
            return;
        std::reverse(paths.begin(), paths.end()); // from the last row to the first
        const QString question =
            paths.size() == 1
                ? QStringLiteral("「%1」をごみ箱に移動しますか？").arg(recordNameOf(paths.first()))
                : QStringLiteral("選択した%1件の接続先をごみ箱に移動しますか？").arg(paths.size());
        // "No" is the default button, so a confirming key pressed right after Delete does not
        // discard records.
        if (m_dialogs.question(this, question, DialogService::Icon::Warning,
                               DialogService::DefaultButton::No)) {
            try {
                RecycleFiles(paths);
            } catch (const RudoError& e) {
                m_dialogs.error(this, e.message());
            }
        }
        // Runs after a refusal and after an error too: the rows are taken from what is on disk
        // now, not from what was asked for.
        LoadRouterList(Edit1->text());
        break;
    }
    default:
        break;
    }
}

// The file is renamed first and the row is bound to the new path only afterwards. If the rename is
// refused, the old caption is put back, so caption, path and file keep naming the same record.
void TForm2::HogeListView1Edited(QTreeWidgetItem* row, const QString& oldCaption, const QString& newCaption) {
    const QString oldPath = THogeListView::recordPathOf(row);
    const QString folder = QFileInfo(oldPath).path();
    const FolderOperations ops(rootPath());
    try {
        // Thrown rather than returned, so that the case without a folder also restores the caption
        // and tells the operator.
        if (Edit1->text().isEmpty())
            throw RudoError(QStringLiteral("No folder is shown"));
        ops.renameRecord(ops.nodePathOf(folder), oldCaption, newCaption);
    } catch (const RudoError& e) {
        HogeListView1->restoreCaption(row);
        showMessage(QStringLiteral("名前を変更できませんでした: ") + e.message());
        beep();
        return;
    }
    // Later commands find the record through the path bound to its row: renaming "gw1" to "gw2"
    // turns "/inv/A/gw1.ini" into "/inv/A/gw2.ini".
    HogeListView1->renameRow(row, newCaption, folder + u'/' + newCaption + QStringLiteral(".ini"));
}

bool TForm2::writeConnection(const QString& recordPath) {
    if (!m_main)
        return false;
    const MainWindowLink::RouterConnection c = m_main->routerConnection();
    QByteArray phrase;
    if (!passPhrase(phrase))
        return false;
    try {
        const QString stored = EncipherPassword(c.password, phrase);
        WriteRecordValues(recordPath, {{QStringLiteral("connect"), QStringLiteral("IP"), c.address},
                                       {QStringLiteral("connect"), QStringLiteral("ID"), c.login},
                                       {QStringLiteral("connect"), QStringLiteral("PASS"), stored},
                                       {QStringLiteral("connect"), QStringLiteral("MODEL"), c.model}});
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return false;
    }
    return true;
}

void TForm2::Button1Click() {
    if (Edit2->text().isEmpty()) {
        beep();
        return;
    }
    if (Edit1->text().isEmpty())
        return; // no folder shown: nowhere to save
    QString path;
    try {
        // The name is typed freely, so the path is built by a call that can refuse it; a refusal
        // ends the command before anything is written or reloaded.
        path = InventoryPaths::recordPathIn(rootPath(), Edit1->text(), Edit2->text());
    } catch (const RudoError& e) {
        m_dialogs.error(this, QStringLiteral("この名前では保存できません。\n") + e.message());
        return;
    }
    writeConnection(path);
    LoadRouterList(Edit1->text());
}

void TForm2::N6Click() {
    if (Edit1->text().isEmpty())
        return;
    // exists() follows a symbolic link and is false when the link's target is missing. The second
    // test catches such a link, so the name counts as taken and nothing is written through it.
    const QFileInfo existing(Edit1->text() + u'/' + kNewEntryName + QStringLiteral(".ini"));
    if (existing.exists() || existing.isSymLink())
        return; // there is one already
    QString path;
    try {
        path = InventoryPaths::recordPathIn(rootPath(), Edit1->text(), kNewEntryName);
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return;
    }
    writeConnection(path);
    LoadRouterList(Edit1->text());
}

void TForm2::N3Click() {
    const QList<QTreeWidgetItem*> rows = HogeListView1->selectedRows();
    if (rows.isEmpty())
        return;
    const QString path = THogeListView::recordPathOf(rows.first());
    // A handler set here replaces the editor window completely; otherwise the first selected row
    // goes to Form3, with its texts taken from the list.
    if (onEditRecord) {
        onEditRecord(path);
    } else if (Form3) {
        // This runs for every edit begun from the list. Without the unique flag each run would add
        // another connection, and one change would then update the row several times.
        connect(Form3, &TForm3::rowEdited, this, &TForm2::rowEdited, Qt::UniqueConnection);
        Form3->editRecord(path, HogeListView1->rowTexts(path));
    }
}

void TForm2::rowEdited(const QString& recordPath, const QStringList& columns) {
    HogeListView1->setRowTexts(recordPath, columns);
}

void TForm2::N4Click() {
    const QStringList paths = HogeListView1->chosenRecordPaths();
    if (paths.isEmpty())
        return;
    if (onChangePasswords) {
        onChangePasswords(paths);
        return;
    }
    if (m_passwords && m_passwords->isRunning()) {
        showMessage(kPasswordsBusy);
        beep();
        return;
    }
    if (!m_passwords) {
        m_passwords = new BulkPasswordChange::Job(m_dialogs, this, m_main);
        connect(m_passwords, &BulkPasswordChange::Job::progress, this, [this](int done, int total) {
            showMessage(QStringLiteral("パスワード一括変更: 処理中 (%1 / %2)").arg(done).arg(total));
        });
        connect(m_passwords, &BulkPasswordChange::Job::finished, this,
                [this](const BulkPasswordChange::Result& result) {
                    if (Label1->text().startsWith(QStringLiteral("パスワード一括変更: 処理中")))
                        Label1->clear();
                    for (const QString& path : result.written)
                        HogeListView1->updateRowForRecord(path, THogeListView::Password,
                                                          result.storedPassword);
                });
    }
    m_passwords->start(paths);
}

bool TForm2::isChangingPasswords() const {
    return m_passwords && m_passwords->isRunning();
}

void TForm2::recordImported(const QString& recordPath) {
    const QFileInfo info(recordPath);
    // Both sides are cleaned before the comparison, so "/inv/A/" and "/inv/A" count as the same
    // folder. A record imported into some other folder needs no row here.
    if (Edit1->text().isEmpty() || QDir::cleanPath(info.path()) != QDir::cleanPath(Edit1->text()))
        return;
    // Named as the list's own load names it, so the row has the same identity.
    RouterRow row;
    try {
        row = RouterListLoader::readRow(Edit1->text(), info.fileName());
    } catch (const RudoError&) {
        return; // the next load of the folder tells
    }
    if (QDir::cleanPath(row.recordPath) != QDir::cleanPath(recordPath))
        return;
    if (isLoadingRouterList()) {
        // The load may have listed the folder before the record came: applied when it ends.
        m_importedWhileLoading.append(recordPath);
        return;
    }
    // An import can overwrite a record that is already listed. Its row is then updated in place,
    // which keeps one row per record.
    if (HogeListView1->rowForRecord(row.recordPath))
        HogeListView1->setRowTexts(row.recordPath, row.columns());
    else
        HogeListView1->addRow(row);
}

void TForm2::SNMP1Click() {
    const QStringList paths = HogeListView1->chosenRecordPaths();
    if (paths.isEmpty())
        return;
    if (onSnmpProbe)
        onSnmpProbe(paths);
    else
        startProbes(paths, false);
}

// Works like SNMP1Click, but the true passed to startProbes selects Telnet, which needs the pass
// phrase and can therefore end with the message of passPhrase before any probe starts.
void TForm2::N7Click() {
    const QStringList paths = HogeListView1->chosenRecordPaths();
    if (paths.isEmpty())
        return;
    if (onTelnetProbe)
        onTelnetProbe(paths);
    else
        startProbes(paths, true);
}

void TForm2::N5Click() {
    const QStringList paths = HogeListView1->chosenRecordPaths();
    if (paths.isEmpty())
        return;
    if (onFirmwareUpgrade)
        onFirmwareUpgrade(paths);
    else
        startUpgrade(paths);
}

void TForm2::PopupMenu2Popup() {
    // The choice of rows decides the menu. No row leaves N6 of the row commands; one row offers
    // SNMP1, N7, N5, N3 and the backup; two or more replace N3 with N4. N5 can still be hidden
    // again below.
    const qsizetype count = HogeListView1->chosenRows().size();
    const bool any = count > 0;
    SNMP1->setVisible(any);
    N7->setVisible(any);
    N5->setVisible(any);
    N3->setVisible(count == 1);
    N4->setVisible(count >= 2);
    N6->setVisible(!any);
    // The maker's listing runs off the UI thread here, before either counter rises: a run being
    // looked up hides the item as well.
    if (DownloadsRunning > 0 || UpgradesRunning > 0 || upgradeRunning())
        N5->setVisible(false);
    // Stopping concerns the run, whichever rows are chosen now.
    N8->setVisible(upgradeRunning());
    // A backup reads the routers and their records; not while another one runs, nor while the
    // upgrade writes the routers or the password change writes the records.
    BackupConfig->setVisible(any);
    BackupConfig->setEnabled(!isBackingUp() && !upgradeRunning() && !isChangingPasswords());
}
