#pragma once

#include "gui/inventory/Dirlist.h"
#include "gui/shared/MainWindowLink.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class ProbeRunner;
namespace BulkPasswordChange {
class Job;
}
class BackgroundJob;
class UpgradeReporter;
struct FolderScanNode;

class DialogService;
class THogeListView;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

// The device selection window: the inventory's folder tree on the left, the router list of the shown
// folder on the right. The shown folder is the text of Edit1 (a folder path below StartDir + "/DB");
// every command on records takes its folder from there, and does nothing while it is empty.
class TForm2 : public QWidget {
    Q_OBJECT
  public:
    explicit TForm2(DialogService& dialogs, QWidget* parent = nullptr);
    ~TForm2() override;

    // The main window this one reports to, handed over at start-up: its log, progress bar and beep,
    // its start-up directory (the inventory's), the pass phrase and the router in hand. Without one
    // the inventory lies below the current directory and reports go nowhere.
    void setMainWindow(MainWindowLink* link) { m_main = link; }
    MainWindowLink* mainWindow() const { return m_main.get(); }

    // Controls, by their designer names.
    QTreeWidget* TreeView1 = nullptr;
    QLineEdit* Edit1 = nullptr; // the shown folder, read-only
    QLineEdit* Edit2 = nullptr; // the name under which the connection is saved
    QPushButton* Button1 = nullptr;
    THogeListView* HogeListView1 = nullptr;
    QLabel* Label1 = nullptr; // the window's message line
    QCheckBox* overwrite = nullptr;
    // The bulk upgrade's failure budget (the setting firmware.max_failures, which rudoctl upgrade reads
    // too), beside overwrite: 0 shows "なし". A value the operator sets is written to the setting at
    // once; the setting as it stands is shown again on activation.
    QSpinBox* failureBudget = nullptr;
    QMenu* PopupMenu1 = nullptr; // the tree's menu
    QAction* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* RenameFolder = nullptr; // rename the selected folder (as F2)
    QMenu* PopupMenu2 = nullptr;     // the list's menu
    QAction* SNMP1 = nullptr;
    QAction* N7 = nullptr;
    QAction* N3 = nullptr;
    QAction* N4 = nullptr;
    QAction* N5 = nullptr;
    QAction* N6 = nullptr;
    QAction* N8 = nullptr; // "ファームアップ中止", offered only while the window's own upgrade runs
    QAction* BackupConfig = nullptr; // "設定をバックアップ"

    // Running download and transfer workers of the bulk upgrade; while either is above 0 the list's
    // menu does not offer "ファームアップ".
    int DownloadsRunning = 0;
    int UpgradesRunning = 0;

    // What the list's menu starts elsewhere. Each gets the record paths of the rows it is for (the
    // first selected row for the editor; every selected or ticked row for the others, in row order).
    // Unset, the editor and the bulk password change are the program's own (Form3 and
    // BulkPasswordChange, which update the rows they changed), and so are the probes and the upgrade
    // (their results reach the rows of their records).
    std::function<void(const QString& recordPath)> onEditRecord;           // "Edit [変換]", 変換 key
    std::function<void(const QStringList& recordPaths)> onChangePasswords; // "パスワード一括変更"
    std::function<void(const QStringList& recordPaths)> onSnmpProbe;       // "バージョン確認(SNMP)"
    std::function<void(const QStringList& recordPaths)> onTelnetProbe;     // "バージョン確認(Telnet)"
    std::function<void(const QStringList& recordPaths)> onFirmwareUpgrade; // "ファームアップ"

    // The inventory folder: the main window's start-up directory + "/DB".
    QString rootPath() const;

    // Rebuilds the tree from disk at once (after the window's own folder commands, which show their
    // change straight away). Folders that still exist keep their expansion and selection.
    void LoadFolderTree();
    // Reads the folders on a thread of its own and rebuilds the tree from them on the UI thread, as
    // LoadFolderTree does; returns at once (activation). A read that a later rebuild overtook changes
    // nothing. folderTreeLoaded() follows the end of the last read.
    void rescanFolderTree();
    bool isScanningFolderTree() const;
    // Loads the rows of the folder into the list on a thread of its own and returns at once; rows
    // appear as they are read. Only the newest load changes the list.
    void LoadRouterList(const QString& folderPath);
    // True while the newest load still runs.
    bool isLoadingRouterList() const;
    // True while the bulk password change writes its records.
    bool isChangingPasswords() const;
    // True from the start of a configuration backup until its summary is in the log.
    bool isBackingUp() const;

    // A change for one record's row (see THogeListView::updateRowForRecord): reaches that row when the
    // list still shows the record, and no other row.
    bool updateRowForRecord(const QString& recordPath, int column, const QString& text);

    // The main window's import has written this record: its row appears or changes when the list
    // shows its folder.
    void recordImported(const QString& recordPath);
    // The record store changed as a whole (moved to the trash, or an import has ended): the shown
    // folder's list loads again.
    void reloadShownFolder();
    // The record editor hands back the seven texts of a record's row.
    void rowEdited(const QString& recordPath, const QStringList& columns);

    // The node path of a tree node: the names from the top down, "\"-separated.
    static QString NodePath(const QTreeWidgetItem* node);
    // True when node lies in root's subtree (root itself excluded).
    static bool IsInSubtree(const QTreeWidgetItem* node, const QTreeWidgetItem* root);
    // The tree node of a node path, or null.
    QTreeWidgetItem* nodeForPath(const QString& nodePath) const;

    // The reports of the window's own upgrade arrive here (tests feed it without routers), and are
    // applied to the list and the log in batches: how many so far.
    UpgradeReporter& upgradeReporter();
    int upgradeBatchesApplied() const;

    // Routers of the window's upgrade whose image is being sent now (breaking that off leaves the
    // side half-written): the address and side of the first one to start, and how many there are.
    // Nothing while no image is being sent.
    struct UpgradeWrite {
        QString host;
        QString side; // "SIDE-A"
        int routers = 0;
    };
    std::optional<UpgradeWrite> upgradeWriteInProgress() const;
    // The program is closing: an upgrade writing routers is aborted as "ファームアップ中止" does, and
    // its end awaited (a bounded time), so the log tells it and the history records the routers it
    // broke off. An upgrade still looking up or downloading only ends with the window.
    void endUpgradeForClose();
    // The program is asked to close while the window's upgrade writes routers: the first time the run
    // is aborted as "ファームアップ中止" does (no new write; those under way go on to their end) and
    // `closeAgain` runs once it has ended; later, the operator is asked whether to break the writes
    // off. Returns false when no write is under way and the close may go on.
    bool closeWaitsForUpgrade(std::function<void()> closeAgain);
    // The main window's 中止: what "ファームアップ中止" does (the first time no new write starts and
    // those under way finish; later the operator is asked whether to break them off).
    void abortUpgrade();
    // The window's upgrade runs and 中止 would still do something to it: not yet aborted, or aborted
    // with writes under way that are not broken off yet.
    bool upgradeAbortable() const;

    // What the loader thread runs (tests only; empty: the real load).
    void setRowSource(Dirlist::RowSource source) { m_rowSource = std::move(source); }

  public Q_SLOTS:
    void FormActivate();
    // Tree.
    void TreeView1Change();
    void TreeView1MouseUp();
    void TreeView1KeyUp(int key);
    void N1Click();              // create a folder
    void N2Click();              // delete the selected folder
    void renameSelectedFolder(); // F2 or the menu: the selected folder's name opens for editing
    bool TreeView1DragOver(const QObject* source) const;
    // A drop on the tree: `source` is TreeView1 (the selected folder is moved) or HogeListView1 (the
    // selected rows' records are moved); nothing when target is null.
    void TreeView1DragDrop(const QObject* source, QTreeWidgetItem* target);
    void TreeView1Edited(QTreeWidgetItem* node, const QString& newText);
    // List.
    void HogeListView1DblClick();
    void HogeListView1KeyUp(int key);
    void HogeListView1Edited(QTreeWidgetItem* row, const QString& oldCaption, const QString& newCaption);
    void Button1Click();
    void N6Click(); // new entry
    void N3Click(); // record editor
    void N4Click(); // bulk password change, its record writes on a thread of their own
    void SNMP1Click();
    void N7Click();
    void N5Click();
    void N8Click(); // asks, then ends the running upgrade early
    // Reads the chosen rows' configurations and keeps them in the history, off the UI thread.
    void BackupConfigClick();
    void PopupMenu2Popup();
    void Edit1KeyUp();

  Q_SIGNALS:
    // The folder tree's read on activation has ended (and the tree shows what it found, unless a
    // newer rebuild overtook it).
    void folderTreeLoaded();
    // The newest load of the list has ended (`complete` false when it was aborted).
    void routerListLoaded(const QString& folderPath, bool complete);
    // A configuration backup has ended and its summary line is in the main window's log.
    void backupFinished(const QString& summary);
    // The window's upgrade started, reported, was aborted or ended: upgradeAbortable() may differ.
    void upgradeChanged();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildControls();
    void applyFolderTree(const std::vector<FolderScanNode>& top);
    QTreeWidgetItem* selectedNode() const;
    void folderNameEdited(QTreeWidgetItem* node);
    void moveFolder(QTreeWidgetItem* dragged, QTreeWidgetItem* target);
    void moveSelectedRecords(QTreeWidgetItem* target);
    // After a folder was renamed or moved: a shown folder at or below it follows it.
    void shownFolderMoved(const QString& oldFolderPath, const QString& newFolderPath);
    void showMessage(const QString& text);
    // The failure budget's control shows the setting (0 when it cannot be read: the upgrade itself
    // reports the setting it cannot use), or the setting takes the control's value.
    void showFailureBudget();
    void failureBudgetChanged(int maxFailures);
    void beep();
    // Writes the main window's connection into the record (save, new entry).
    bool writeConnection(const QString& recordPath);
    bool passPhrase(QByteArray& out);
    // The list's own version probes, when no hook takes them: every chosen row with an address.
    void startProbes(const QStringList& recordPaths, bool telnet);

    DialogService& m_dialogs;
    MainWindowRef m_main;
    QPointer<Dirlist> m_loader; // the newest load started
    quint64 m_newestGeneration = 0;
    bool m_loadIncomplete = false;
    QStringList m_importedWhileLoading; // records imported into the shown folder during its load
    bool m_fillingTree = false;
    BackgroundJob* m_treeScan = nullptr; // the folder tree's read running, a child of the window
    quint64 m_treeGeneration = 0;        // counts the tree's rebuilds and reads started
    bool m_rescanAgain = false;          // activated while a read ran: read once more after it
    Dirlist::RowSource m_rowSource;
    BulkPasswordChange::Job* m_passwords = nullptr; // made at the first change, a child of the window
    ProbeRunner* m_probes = nullptr;                // made at the first probe; its results name their records

    // Bulk firmware upgrade
    // The list's own upgrade, when no hook takes it: guard, question, then the run over the chosen rows.
    void startUpgrade(const QStringList& recordPaths);
    class Upgrade;                // the run and its effects on the windows (TForm2Upgrade.cpp)
    Upgrade* m_upgrade = nullptr; // made at the first run, a child of the window
    bool upgradeRunning() const;  // from the question's Yes to the run's end, lookup included
    void deleteUpgrade();         // breaks off a run; before the controls go
    void askBreakOff();           // the question before the writes under way are broken off

    // Configuration backup (TForm2Backup.cpp)
    BackgroundJob* m_backup = nullptr; // the running backup, a child of the window
    quint64 m_backupGeneration = 0;
    void backupStatuses(quint64 generation, const QHash<QString, QString>& statuses, int done, int total);
    void backupEnded(quint64 generation, const QString& summary);
    void stopBackup(); // aborts a running backup and forgets it; nothing more it reports is shown
};

// The program-wide reference to the device selection window (null when none exists).
extern TForm2* Form2;
