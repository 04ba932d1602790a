// The device selection window on a small inventory in a scratch folder: the folder tree, the router
// list and its loader, and the commands on folders and rows, each checked on the disk as well.

#include "ShotFolder.h"
#include "core/firmware/BulkUpgrade.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/BulkPasswordChange.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/TForm3.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>

using Kind = ScriptedDialogService::Kind;
using Col = THogeListView::Column;

namespace {

// Pass phrase of the test installation and a stored password text made with it ("password123").
const QByteArray kPassPhrase = "abcde";
const QString kStored123 = QStringLiteral("TB94IkZEUr+uldU=");

void write(const QString& path, const QList<RecordEntry>& entries) {
    WriteRecordValues(path, entries);
}

QString read(const QString& path, const char* section, const char* key,
             const QString& def = QStringLiteral("<none>")) {
    return ReadRecordValue(path, QLatin1String(section), QLatin1String(key), def);
}

QStringList texts(const QTreeWidgetItem* row) {
    QStringList out;
    for (int c = 0; c < THogeListView::ColumnCount; ++c)
        out << row->text(c);
    return out;
}

} // namespace

class TestTForm2 : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    ScriptedDialogService m_dialogs;
    std::unique_ptr<QTemporaryDir> m_start; // the start-up directory of one test
    std::unique_ptr<TForm1> m_form1;
    std::unique_ptr<TForm2> m_form2;

    QString db() const { return m_start->path() + QStringLiteral("/DB"); }
    QString folder(const QString& node) const { return db() + u'/' + node; }
    QString record(const QString& node, const QString& name) const {
        return folder(node) + u'/' + name + QStringLiteral(".ini");
    }

    // Every entry below the start-up directory with its content, to show that nothing changed.
    QStringList snapshot() const {
        QStringList out;
        QDirIterator it(m_start->path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            QFile f(p);
            QString line = QDir(m_start->path()).relativeFilePath(p);
            if (QFileInfo(p).isFile() && f.open(QIODevice::ReadOnly))
                line += u' ' + QString::fromLatin1(f.readAll().toHex());
            out << line;
        }
        out.sort();
        return out;
    }

    // DB: Tokyo (R1 full, R2 connect only, R3.INI in capitals, the store's lock file) with Shop12
    // inside; Osaka (empty but for Shop12); a hidden folder.
    void makeInventory() {
        QDir d;
        QVERIFY(d.mkpath(folder(QStringLiteral("Tokyo/Shop12"))));
        QVERIFY(d.mkpath(folder(QStringLiteral("Osaka/Shop12"))));
        QVERIFY(d.mkpath(folder(QStringLiteral(".hidden"))));
        write(record("Tokyo", "R1"), {{"connect", "MODEL", "k7"},
                                      {"connect", "IP", "192.168.1.1"},
                                      {"connect", "ID", "admin"},
                                      {"connect", "PASS", kStored123},
                                      {"Information", "VERSION", "02.01(00)"},
                                      {"Information", "SNMP", "private"},
                                      {"connect", "LOGINPASS", "LPX"},
                                      {"Telnet", "LOGIN", "TLX"}});
        write(record("Tokyo", "R2"), {{"connect", "IP", "10.0.0.2"}});
        QFile upper(folder(QStringLiteral("Tokyo/R3.INI")));
        QVERIFY(upper.open(QIODevice::WriteOnly));
        upper.write("[connect]\r\nIP=10.0.0.3\r\n\r\n");
        upper.close();
    }

    void loadShown(const QString& node) {
        QTreeWidgetItem* n = m_form2->nodeForPath(node);
        QVERIFY2(n, qPrintable(node));
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->TreeView1->clearSelection();
        n->setSelected(true);
        QCOMPARE(m_form2->Edit1->text(), folder(QString(node).replace(u'\\', u'/')));
        QVERIFY(loaded.wait(5000));
    }

    QStringList captions() const {
        QStringList out;
        for (int i = 0; i < m_form2->HogeListView1->rowCount(); ++i)
            out << m_form2->HogeListView1->row(i)->text(0);
        return out;
    }

    QTreeWidgetItem* rowNamed(const QString& caption) const {
        for (int i = 0; i < m_form2->HogeListView1->rowCount(); ++i)
            if (m_form2->HogeListView1->row(i)->text(0) == caption)
                return m_form2->HogeListView1->row(i);
        return nullptr;
    }

    QStringList topLevelNames() const {
        QStringList out;
        for (int i = 0; i < m_form2->TreeView1->topLevelItemCount(); ++i)
            out << m_form2->TreeView1->topLevelItem(i)->text(0);
        return out;
    }

    QStringList childNames(const QString& node) const {
        QStringList out;
        if (QTreeWidgetItem* n = m_form2->nodeForPath(node))
            for (int i = 0; i < n->childCount(); ++i)
                out << n->child(i)->text(0);
        return out;
    }

    // Shows the window and waits until it is active: its activation rebuilds the tree, which must
    // not happen behind a test's back later on.
    void showActive() {
        m_form2->show();
        m_form2->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form2.get()));
        QApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form2->isScanningFolderTree(), 5000);
    }

    // Activates the window as its activation does, and waits for the tree's read to end.
    void activate() {
        m_form2->FormActivate();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form2->isScanningFolderTree(), 5000);
    }

    void waitIdle() {
        QTRY_VERIFY_WITH_TIMEOUT(!m_form2->isLoadingRouterList(), 5000);
        QApplication::processEvents();
    }

  private Q_SLOTS:
    void initTestCase() {
        qRegisterMetaType<RouterRow>();
        QVERIFY(m_home.isValid());
        const QString ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[cipher]\npass_phrase=" + kPassPhrase + "\n");
        f.close();
        qputenv("RUDODOVU_CONFIG", ini.toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("share")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
    }

    void init() {
        m_dialogs.clear();
        m_start = std::make_unique<QTemporaryDir>();
        QVERIFY(m_start->isValid());
        m_form1 = std::make_unique<TForm1>(m_dialogs, QStringList{});
        m_form1->StartDir = m_start->path();
        m_form2 = std::make_unique<TForm2>(m_dialogs);
        m_form1->attachDeviceWindow(*m_form2);
        makeInventory();
        activate();
    }

    void cleanup() {
        m_form2.reset();
        m_form1.reset();
        m_start.reset();
    }

    // The tree shows the folders on disk, hidden ones left out; activation rebuilds it and clears
    // the message line, but keeps the shown folder and the list.
    void treeFromDisk() {
        QCOMPARE(topLevelNames(), (QStringList{"Osaka", "Tokyo"}));
        QCOMPARE(childNames("Tokyo"), QStringList{"Shop12"});
        QCOMPARE(TForm2::NodePath(m_form2->nodeForPath("Tokyo\\Shop12")), QStringLiteral("Tokyo\\Shop12"));
        QCOMPARE(m_form2->Label1->text(), QString());
        QCOMPARE(m_form2->Edit1->text(), QString());
        QVERIFY(m_form2->TreeView1->selectedItems().isEmpty());

        loadShown("Tokyo\\Shop12");
        m_form2->nodeForPath("Tokyo")->setExpanded(true);
        QVERIFY(QDir().mkpath(folder("Kobe")));
        QVERIFY(QFile::link(folder("Osaka"), folder("Link")));
        m_form2->Label1->setText(QStringLiteral("x"));
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->FormActivate();
        // The folders are read on a thread of their own: the tree changes once the read has ended.
        QCOMPARE(topLevelNames(), (QStringList{"Osaka", "Tokyo"}));
        QSignalSpy treeLoaded(m_form2.get(), &TForm2::folderTreeLoaded);
        QVERIFY(treeLoaded.wait(5000));
        QCOMPARE(topLevelNames(), (QStringList{"Kobe", "Osaka", "Tokyo"}));
        QCOMPARE(m_form2->Label1->text(), QString());
        // The shown folder, the list, and the open and selected folders stay; nothing is loaded.
        QCOMPARE(m_form2->Edit1->text(), folder("Tokyo/Shop12"));
        QVERIFY(m_form2->nodeForPath("Tokyo")->isExpanded());
        QVERIFY(!m_form2->nodeForPath("Osaka")->isExpanded());
        QCOMPARE(m_form2->TreeView1->selectedItems(),
                 QList<QTreeWidgetItem*>{m_form2->nodeForPath("Tokyo\\Shop12")});
        QTest::qWait(50);
        QCOMPARE(loaded.size(), 0);
        // A selected folder that has gone leaves nothing selected.
        QVERIFY(QDir(folder("Tokyo/Shop12")).removeRecursively());
        activate();
        QVERIFY(m_form2->TreeView1->selectedItems().isEmpty());

        // No DB folder: an empty tree, and no folder is shown.
        QVERIFY(QDir(db()).removeRecursively());
        activate();
        QCOMPARE(m_form2->TreeView1->topLevelItemCount(), 0);
    }

    // Rows from the records, with the list's defaults; the columns' captions and limits.
    void listRowsAndColumns() {
        THogeListView* list = m_form2->HogeListView1;
        QCOMPARE(list->objectName(), QStringLiteral("HogeListView1"));
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        // A click raises the selection change, the mouse release and perhaps a key: one load.
        m_form2->nodeForPath("Tokyo")->setSelected(true);
        m_form2->TreeView1MouseUp();
        m_form2->TreeView1KeyUp(Qt::Key_Down);
        QVERIFY(loaded.wait(5000));
        QTest::qWait(100);
        QCOMPARE(loaded.size(), 1);

        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));
        QCOMPARE(texts(rowNamed("R1")), (QStringList{"R1", "k7", "192.168.1.1", "admin", kStored123,
                                                     "02.01(00)", "private", "LPX"}));
        QCOMPARE(texts(rowNamed("R2")), (QStringList{"R2", "", "10.0.0.2", "", "", "", "public", ""}));
        // Its record path adds ".ini" once more: the defaults.
        QCOMPARE(texts(rowNamed("R3.INI")), (QStringList{"R3.INI", "", "", "", "", "", "public", ""}));
        QCOMPARE(THogeListView::recordPathOf(rowNamed("R1")), record("Tokyo", "R1"));
        for (int i = 0; i < list->rowCount(); ++i) {
            QVERIFY(!list->isTicked(list->row(i)));
            QVERIFY(!list->row(i)->isSelected());
        }

        const QStringList headers{"名前",          "機種",       "IPアドレス", "ID",
                                  "ﾊﾟｽﾜｰﾄﾞ(暗号)", "バージョン", "ｺﾐｭﾆﾃｨ",     "LoginPASS"};
        for (int c = 0; c < THogeListView::ColumnCount; ++c)
            QCOMPARE(list->headerItem()->text(c), headers[c]);
        QHeaderView* h = list->header();
        QCOMPARE(h->sectionSize(Col::Name), 100);
        QCOMPARE(h->sectionSize(Col::Address), 90);
        QCOMPARE(h->sectionSize(Col::Password), 90);
        QCOMPARE(h->sectionSize(Col::Login), THogeListView::kDefaultColumnWidth);
        QCOMPARE(h->sectionSize(Col::Model), 50);
        QVERIFY(h->sectionSize(Col::LoginPassword) >= h->sectionSizeHint(Col::LoginPassword));
        QVERIFY(h->sectionSize(Col::Version) >= 30 && h->sectionSize(Col::Version) <= 240);
        // Widths the operator drags are held within each column's limits.
        struct Drag {
            int column, to, expected;
        };
        for (const Drag& d : {Drag{Col::Name, 500, 150}, Drag{Col::Name, 5, 20}, Drag{Col::Model, 200, 50},
                              Drag{Col::Model, 12, 50}, Drag{Col::Address, 300, 90}, Drag{Col::Login, 20, 35},
                              Drag{Col::Version, 400, 240}, Drag{Col::Community, 300, 300}}) {
            h->resizeSection(d.column, d.to);
            QCOMPARE(h->sectionSize(d.column), d.expected);
        }
        // A bulk upgrade's status shows whole: the version column widens to all its cell needs.
        const QString status = QStringLiteral("ファームアップ成功：03.00(01)");
        QVERIFY(list->updateRowForRecord(record("Tokyo", "R1"), Col::Version, status));
        QStyleOptionViewItem option;
        option.initFrom(list->viewport());
        option.font = list->font();
        const QModelIndex cell =
            list->model()->index(list->indexOfTopLevelItem(rowNamed("R1")), Col::Version);
        const int needed = list->itemDelegate()->sizeHint(option, cell).width();
        QVERIFY2(h->sectionSize(Col::Version) >= needed,
                 qPrintable(QStringLiteral("%1 px for %2 px").arg(h->sectionSize(Col::Version)).arg(needed)));
        QVERIFY(list->selectionMode() == QAbstractItemView::ExtendedSelection);
        QVERIFY(!list->isSortingEnabled());

        // A key released in the folder box loads the shown folder again.
        write(record("Tokyo", "R0"), {{"connect", "IP", "10.0.0.9"}});
        QTest::keyClick(m_form2->Edit1, Qt::Key_F5);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(captions(), (QStringList{"R0", "R1", "R2", "R3.INI"}));

        // An empty folder gives an empty list.
        loadShown("Osaka");
        QCOMPARE(list->rowCount(), 0);
    }

    // Only the newest load changes the list: an older one that finishes last, ignoring its abort,
    // is dropped; and it was asked to stop.
    void newestLoadWins() {
        std::atomic<bool> release{false};
        std::atomic<bool> oldSawAbort{false};
        std::atomic<bool> oldDone{false};
        const QString osaka = folder("Osaka");
        m_form2->setRowSource([&, osaka](RouterListLoader& loader, const Dirlist::RowSink& sink) {
            if (loader.folderPath() != osaka)
                return loader.load(sink);
            for (int i = 0; i < 500 && !release; ++i)
                QThread::msleep(10);
            oldSawAbort = loader.abortRequested();
            RouterRow stale;
            stale.name = QStringLiteral("stale");
            stale.recordPath = osaka + QStringLiteral("/stale.ini");
            sink(stale);
            oldDone = true;
            return true;
        });
        m_form2->LoadRouterList(osaka);
        QVERIFY(m_form2->isLoadingRouterList());
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->LoadRouterList(folder("Tokyo"));
        QVERIFY(loaded.wait(5000));
        QCOMPARE(loaded.first().at(0).toString(), folder("Tokyo"));
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(oldDone, 5000);
        QTest::qWait(100);
        QVERIFY(oldSawAbort);
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));
        QCOMPARE(loaded.size(), 1);
    }

    // Closing the window ends a load; the next activation loads the shown folder again.
    void closeAbortsLoad() {
        std::atomic<bool> sawAbort{false};
        std::atomic<bool> slow{true};
        m_form2->setRowSource([&](RouterListLoader& loader, const Dirlist::RowSink& sink) {
            if (!slow)
                return loader.load(sink);
            for (int i = 0; i < 500 && !loader.abortRequested(); ++i)
                QThread::msleep(10);
            sawAbort = loader.abortRequested();
            return false;
        });
        // Not shown: an activation arriving late would start a load of its own.
        m_form2->nodeForPath("Tokyo")->setSelected(true);
        QVERIFY(m_form2->isLoadingRouterList());
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->close();
        QVERIFY(loaded.wait(5000));
        QVERIFY(sawAbort);
        QCOMPARE(loaded.first().at(1).toBool(), false);
        slow = false;
        m_form2->FormActivate();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));
    }

    // A later change for one record reaches its row and no other, and none once it is not shown.
    void updateRowForRecordTouchesOnlyItsRow() {
        loadShown("Tokyo");
        const QStringList before1 = texts(rowNamed("R1"));
        const QStringList before3 = texts(rowNamed("R3.INI"));
        QVERIFY(m_form2->updateRowForRecord(record("Tokyo", "R2"), Col::Version, QStringLiteral("確認中")));
        QCOMPARE(rowNamed("R2")->text(Col::Version), QStringLiteral("確認中"));
        QCOMPARE(texts(rowNamed("R1")), before1);
        QCOMPARE(texts(rowNamed("R3.INI")), before3);
        // Not shown, not a text column, or the list has moved on: nothing changes.
        QVERIFY(!m_form2->updateRowForRecord(record("Tokyo", "R9"), Col::Version, QStringLiteral("x")));
        QVERIFY(!m_form2->updateRowForRecord(record("Tokyo", "R1"), Col::Name, QStringLiteral("x")));
        QVERIFY(!m_form2->updateRowForRecord(record("Tokyo", "R1"), 99, QStringLiteral("x")));
        QCOMPARE(texts(rowNamed("R1")), before1);
        loadShown("Osaka");
        write(record("Osaka", "O1"), {{"connect", "IP", "10.9.9.9"}});
        m_form2->LoadRouterList(folder("Osaka"));
        waitIdle();
        QVERIFY(!m_form2->updateRowForRecord(record("Tokyo", "R2"), Col::Version, QStringLiteral("x")));
        QCOMPARE(rowNamed("O1")->text(Col::Version), QString());
        // All seven texts at once (the record editor).
        const QStringList seven{"k5", "1.1.1.1", "u", "P", "v", "c", "L"};
        QVERIFY(m_form2->HogeListView1->setRowTexts(record("Osaka", "O1"), seven));
        QCOMPARE(m_form2->HogeListView1->rowTexts(record("Osaka", "O1")), seven);
        // Rows removed behind the list's back are gone for updates too.
        m_form2->HogeListView1->clear();
        QVERIFY(!m_form2->updateRowForRecord(record("Osaka", "O1"), Col::Version, QStringLiteral("x")));
        QVERIFY(m_form2->HogeListView1->rowTexts(record("Osaka", "O1")).isEmpty());
    }

    // Opening a router fills the main window: the first selected row, by double-click or Enter.
    void openRouterFillsMainWindow() {
        loadShown("Tokyo");
        m_form1->PageControl2->setCurrentWidget(m_form1->TabSheet3);
        rowNamed("R1")->setSelected(true);
        rowNamed("R2")->setSelected(true);
        QTest::keyClick(m_form2->HogeListView1, Qt::Key_Return);
        QCOMPARE(m_form1->IP->text(), QStringLiteral("192.168.1.1"));
        QCOMPARE(m_form1->login->text(), QStringLiteral("admin"));
        QCOMPARE(m_form1->Enable_pass->text(), QStringLiteral("password123"));
        QCOMPARE(m_form1->CurrentModel, QStringLiteral("k7"));
        QCOMPARE(m_form2->Edit2->text(), QStringLiteral("R1"));
        QCOMPARE(m_form1->PageControl2->currentWidget(), m_form1->TabSheet4);

        // A record without ID, password or model: "root" and empty fields.
        m_form2->HogeListView1->clearSelection();
        rowNamed("R2")->setSelected(true);
        m_form2->HogeListView1DblClick();
        QCOMPARE(m_form1->IP->text(), QStringLiteral("10.0.0.2"));
        QCOMPARE(m_form1->login->text(), QStringLiteral("root"));
        QCOMPARE(m_form1->Enable_pass->text(), QString());
        QCOMPARE(m_form1->CurrentModel, QString());
        QCOMPARE(m_form2->Edit2->text(), QStringLiteral("R2"));

        // Nothing selected (a tick does not count): nothing changes.
        m_form2->HogeListView1->clearSelection();
        m_form2->HogeListView1->setTicked(rowNamed("R1"), true);
        m_form2->HogeListView1DblClick();
        QCOMPARE(m_form1->IP->text(), QStringLiteral("10.0.0.2"));
        QCOMPARE(m_dialogs.shown().size(), 0);
    }

    // Saving the main window's connection: the four keys in their order, other keys kept.
    // The list may outlive the main window (at shut-down): from then on it reaches nothing of it. The
    // store lies below the current directory, opening a router does nothing, and the upgrade's reports
    // reach the rows alone.
    void outlivesMainWindow() {
        loadShown("Tokyo");
        QCOMPARE(m_form2->mainWindow(), static_cast<MainWindowLink*>(m_form1.get()));
        QCOMPARE(m_form2->rootPath(), db());
        m_form1.reset();
        QCOMPARE(m_form2->mainWindow(), nullptr);
        QCOMPARE(m_form2->rootPath(), QDir::cleanPath(QDir::currentPath() + QStringLiteral("/DB")));

        rowNamed("R1")->setSelected(true);
        m_form2->HogeListView1DblClick();
        QCOMPARE(m_form2->Edit2->text(), QString());

        UpgradeReporter& reporter = m_form2->upgradeReporter();
        const int batches = m_form2->upgradeBatchesApplied();
        reporter.log(QStringLiteral("127.0.0.1 : 転送"));
        reporter.progress(1, 1 << 20);
        reporter.rowStatus(record("Tokyo", "R1"), QStringLiteral("接続処理中"));
        QTRY_VERIFY_WITH_TIMEOUT(m_form2->upgradeBatchesApplied() > batches, 10000);
        QCOMPARE(rowNamed("R1")->text(Col::Version), QStringLiteral("接続処理中"));
        QCOMPARE(m_dialogs.shown().size(), 0);
    }

    void saveConnection() {
        loadShown("Tokyo");
        m_form1->IP->setText(QStringLiteral("172.16.0.1"));
        m_form1->login->setText(QStringLiteral("ope"));
        m_form1->Enable_pass->setText(QStringLiteral("password123"));
        m_form1->CurrentModel = QStringLiteral("k70");

        m_form2->Edit2->setText(QStringLiteral("R1"));
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->Button1->click();
        QVERIFY(loaded.wait(5000));
        const QString r1 = record("Tokyo", "R1");
        QCOMPARE(read(r1, "connect", "IP"), QStringLiteral("172.16.0.1"));
        QCOMPARE(read(r1, "connect", "ID"), QStringLiteral("ope"));
        QCOMPARE(read(r1, "connect", "PASS"), kStored123);
        QCOMPARE(read(r1, "connect", "MODEL"), QStringLiteral("k70"));
        QCOMPARE(read(r1, "Information", "VERSION"), QStringLiteral("02.01(00)"));
        QCOMPARE(read(r1, "Information", "SNMP"), QStringLiteral("private"));
        QCOMPARE(read(r1, "connect", "LOGINPASS"), QStringLiteral("LPX"));
        QCOMPARE(read(r1, "Telnet", "LOGIN"), QStringLiteral("TLX"));
        QCOMPARE(m_form2->Edit2->text(), QStringLiteral("R1"));
        QCOMPARE(rowNamed("R1")->text(Col::Address), QStringLiteral("172.16.0.1"));

        // A new name: a record holding only these keys, in this order; the list shows it (Enter in
        // Edit2 saves too).
        m_form2->Edit2->setText(QStringLiteral("東京 本店"));
        QTest::keyClick(m_form2->Edit2, Qt::Key_Return);
        QVERIFY(loaded.wait(5000));
        QFile f(record("Tokyo", "東京 本店"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), "[connect]\r\nIP=172.16.0.1\r\nID=ope\r\nPASS=" + kStored123.toLatin1() +
                                  "\r\nMODEL=k70\r\n\r\n");
        QVERIFY(rowNamed("東京 本店"));
        QCOMPARE(m_dialogs.shown().size(), 0);
    }

    // Names and states that save nothing: an empty name beeps, no shown folder does nothing, a name
    // that would leave the folder is refused with a message; the disk stays as it was.
    void saveRefusals_data() {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("beeps");
        QTest::addColumn<bool>("error");
        QTest::newRow("empty name") << "Tokyo"
                                    << "" << true << false;
        QTest::newRow("no folder shown") << ""
                                         << "R9" << false << false;
        QTest::newRow("dot dot") << "Tokyo"
                                 << ".." << false << true;
        QTest::newRow("up and out") << "Tokyo"
                                    << "../../x" << false << true;
        QTest::newRow("slash") << "Tokyo"
                               << "a/b" << false << true;
        QTest::newRow("absolute") << "Tokyo"
                                  << "/tmp/x" << false << true;
        QTest::newRow("backslash") << "Tokyo"
                                   << "a\\b" << false << true;
        QTest::newRow("nul") << "Tokyo" << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
                             << false << true;
    }
    void saveRefusals() {
        QFETCH(QString, shown);
        QFETCH(QString, name);
        QFETCH(bool, beeps);
        QFETCH(bool, error);
        if (!shown.isEmpty())
            loadShown(shown);
        m_form1->IP->setText(QStringLiteral("172.16.0.1"));
        m_form1->Enable_pass->setText(QStringLiteral("password123"));
        const QStringList before = snapshot();
        m_dialogs.clear();
        QSignalSpy beep(m_form1.get(), &TForm1::beepSounded);
        m_form2->Edit2->setText(name);
        m_form2->Button1Click();
        m_form2->N6Click();
        waitIdle();
        QCOMPARE(beep.size(), beeps ? 1 : 0);
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), error ? 1 : 0);
        if (shown.isEmpty())
            QCOMPARE(snapshot(), before);
        else // only "新規追加" wrote its record
            QCOMPARE(snapshot().size(), before.size() + 1);
        QVERIFY(!QFileInfo::exists(m_start->path() + QStringLiteral("/x")));
        QVERIFY(!QFileInfo::exists(db() + QStringLiteral("/x.ini")));
    }

    // A record name that is a link leading out of the inventory is not written through.
    void saveRefusesLinkOut() {
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("victim.ini"));
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("[connect]\r\nIP=1.1.1.1\r\n\r\n");
        victim.close();
        QVERIFY(QFile::link(target, record("Tokyo", "evil")));
        QVERIFY(QFile::link(target, record("Tokyo", "新しい接続先")));
        loadShown("Tokyo");
        m_form1->IP->setText(QStringLiteral("172.16.0.1"));
        m_form2->Edit2->setText(QStringLiteral("evil"));
        m_form2->Button1Click();
        m_form2->N6Click();
        waitIdle();
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QCOMPARE(read(target, "connect", "IP"), QStringLiteral("1.1.1.1"));
    }

    // "新規追加" writes the four keys into "新しい接続先", and does nothing when it exists.
    void newEntry() {
        loadShown("Osaka");
        m_form1->IP->setText(QStringLiteral("10.1.1.1"));
        m_form1->Enable_pass->setText(QStringLiteral("password123"));
        m_form1->CurrentModel = QStringLiteral("k5");
        m_form2->N6Click();
        waitIdle();
        const QString path = record("Osaka", "新しい接続先");
        QCOMPARE(read(path, "connect", "IP"), QStringLiteral("10.1.1.1"));
        QCOMPARE(read(path, "connect", "ID"), QStringLiteral("root"));
        QCOMPARE(read(path, "connect", "PASS"), kStored123);
        QCOMPARE(read(path, "connect", "MODEL"), QStringLiteral("k5"));
        QCOMPARE(captions(), QStringList{"新しい接続先"});
        m_form1->IP->setText(QStringLiteral("10.2.2.2"));
        const QStringList before = snapshot();
        m_form2->N6Click();
        waitIdle();
        QCOMPARE(snapshot(), before);
    }

    // Renaming a row in place renames its record; refused or taken names bring the caption back and
    // leave the disk alone.
    void renameRecord_data() {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("renamed");
        QTest::newRow("plain") << "R9" << true;
        QTest::newRow("japanese") << "大阪 2号" << true;
        QTest::newRow("taken") << "R2" << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("up") << "../R1" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("empty") << "" << false;
    }
    void renameRecord() {
        QFETCH(QString, newName);
        QFETCH(bool, renamed);
        loadShown("Tokyo");
        const QStringList before = snapshot();
        QTreeWidgetItem* row = rowNamed("R1");
        row->setText(0, newName); // what the in-place editor does when it closes
        if (renamed) {
            QCOMPARE(row->text(0), newName);
            QVERIFY(!QFileInfo::exists(record("Tokyo", "R1")));
            QCOMPARE(read(record("Tokyo", newName), "connect", "IP"), QStringLiteral("192.168.1.1"));
            QCOMPARE(THogeListView::recordPathOf(row), record("Tokyo", newName));
            QVERIFY(m_form2->updateRowForRecord(record("Tokyo", newName), Col::Version, QStringLiteral("v")));
            QCOMPARE(m_form2->Label1->text(), QString());
        } else {
            QCOMPARE(row->text(0), QStringLiteral("R1"));
            QCOMPARE(snapshot(), before);
            QVERIFY(!m_form2->Label1->text().isEmpty());
        }
        QCOMPARE(m_form2->HogeListView1->rowCount(), 3);
    }

    // The real in-place editors: the list edits the caption whichever cell was current, the Enter that
    // ends an edit is not taken for "open", and both renames reach the disk.
    void inPlaceEditors() {
        showActive();
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        QTreeWidgetItem* row = rowNamed("R2");
        row->setSelected(true);
        list->setCurrentItem(row, Col::Address);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_F2);
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("R2"));
        editor->setText(QStringLiteral("R2b"));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(editor, &press);
        QApplication::processEvents(); // the editor commits through a queued call
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(list, &release);
        QVERIFY(QFileInfo(record("Tokyo", "R2b")).isFile());
        QCOMPARE(row->text(Col::Name), QStringLiteral("R2b"));
        QCOMPARE(row->text(Col::Address), QStringLiteral("10.0.0.2"));
        QCOMPARE(m_form1->IP->text(), QString()); // not opened

        QTreeWidget* tree = m_form2->TreeView1;
        QTreeWidgetItem* node = m_form2->nodeForPath("Osaka");
        tree->setCurrentItem(node);
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_F2);
        auto* folderEditor = tree->viewport()->findChild<QLineEdit*>();
        QVERIFY(folderEditor);
        folderEditor->setText(QStringLiteral("大阪"));
        QTest::keyClick(folderEditor, Qt::Key_Return);
        QApplication::processEvents();
        QVERIFY(QFileInfo(folder("大阪/Shop12")).isDir());
        QCOMPARE(node->text(0), QStringLiteral("大阪"));
    }

    // Renaming a folder in place; refusals bring the label back. The shown folder follows a rename.
    void renameFolder_data() {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("renamed");
        QTest::newRow("plain") << "Tokyo2" << true;
        QTest::newRow("japanese") << "東京" << true;
        QTest::newRow("sibling") << "Osaka" << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("hidden") << ".x" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
    }
    void renameFolder() {
        QFETCH(QString, newName);
        QFETCH(bool, renamed);
        loadShown("Tokyo");
        const QStringList before = snapshot();
        QTreeWidgetItem* node = m_form2->nodeForPath("Tokyo");
        node->setText(0, newName);
        if (renamed) {
            QVERIFY(!QFileInfo::exists(folder("Tokyo")));
            QVERIFY(QFileInfo::exists(record(newName, "R1")));
            QCOMPARE(TForm2::NodePath(node), newName);
            QCOMPARE(m_form2->Edit1->text(), folder(newName));
            waitIdle();
            QCOMPARE(THogeListView::recordPathOf(rowNamed("R1")), record(newName, "R1"));
        } else {
            QCOMPARE(node->text(0), QStringLiteral("Tokyo"));
            QCOMPARE(snapshot(), before);
            QVERIFY(!m_form2->Label1->text().isEmpty());
            QCOMPARE(m_form2->Edit1->text(), folder("Tokyo"));
        }
    }

    // Creating folders (menu and Insert key) and deleting them (Delete key): only empty ones.
    void createAndDeleteFolders() {
        // Nothing selected: a top-level folder.
        m_form2->N1Click();
        QVERIFY(QFileInfo(folder("新しいフォルダ1")).isDir());
        QVERIFY(topLevelNames().contains("新しいフォルダ1"));
        // Under the selected folder: the lowest free number.
        QVERIFY(QDir().mkpath(folder("Tokyo/新しいフォルダ1")));
        QVERIFY(QDir().mkpath(folder("Tokyo/新しいフォルダ3")));
        activate();
        m_form2->nodeForPath("Tokyo")->setSelected(true);
        QTest::keyClick(m_form2->TreeView1, Qt::Key_Insert);
        QVERIFY(QFileInfo(folder("Tokyo/新しいフォルダ2")).isDir());
        QVERIFY(childNames("Tokyo").contains("新しいフォルダ2"));
        QVERIFY(m_form2->nodeForPath("Tokyo")->isExpanded());

        // A folder that holds records is kept, with the message and a beep.
        QSignalSpy beep(m_form1.get(), &TForm1::beepSounded);
        QTest::keyClick(m_form2->TreeView1, Qt::Key_Delete);
        QVERIFY(QFileInfo(record("Tokyo", "R1")).isFile());
        QVERIFY(m_form2->nodeForPath("Tokyo"));
        QCOMPARE(m_form2->Label1->text(),
                 QStringLiteral("削除できませんでした、空のフォルダのみ削除できます。"));
        QCOMPARE(beep.size(), 1);
        m_form2->TreeView1MouseUp();
        QCOMPARE(m_form2->Label1->text(), QString());

        // An empty folder (the store's lock file does not count) goes, and its node with it.
        QFile lock(folder("Tokyo/新しいフォルダ2/.rudodovu.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        m_form2->TreeView1->clearSelection();
        m_form2->nodeForPath("Tokyo\\新しいフォルダ2")->setSelected(true);
        m_form2->N2Click();
        QVERIFY(!QFileInfo::exists(folder("Tokyo/新しいフォルダ2")));
        QVERIFY(!m_form2->nodeForPath("Tokyo\\新しいフォルダ2"));
        QCOMPARE(m_form2->Edit1->text(), folder("Tokyo")); // it was the shown folder: its parent now
        waitIdle();
        // A top-level folder has no parent: nothing is selected or shown then.
        loadShown("新しいフォルダ1");
        m_form2->N2Click();
        QVERIFY(!QFileInfo::exists(folder("新しいフォルダ1")));
        QVERIFY(m_form2->TreeView1->selectedItems().isEmpty());
        QCOMPARE(m_form2->Edit1->text(), QString());
        QCOMPARE(m_form2->HogeListView1->rowCount(), 0);

        // No DB folder at all: creating one makes DB first.
        QVERIFY(QDir(db()).removeRecursively());
        activate();
        m_form2->N2Click(); // nothing to delete
        m_form2->N1Click();
        QVERIFY(QFileInfo(folder("新しいフォルダ1")).isDir());
        QCOMPARE(topLevelNames(), QStringList{"新しいフォルダ1"});
    }

    // Deleting a folder moves tree, box and list to its parent together; a click on the selected
    // folder does not open its name for editing, F2 and the menu do.
    void deleteSelectsParentAndRenameOnlyOnRequest() {
        showActive();
        QVERIFY(QDir().mkpath(folder("Tokyo/Empty")));
        activate();
        m_form2->TreeView1->expandAll();
        loadShown("Tokyo\\Empty");
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->N2Click();
        QVERIFY(!QFileInfo::exists(folder("Tokyo/Empty")));
        QTreeWidgetItem* tokyo = m_form2->nodeForPath("Tokyo");
        QCOMPARE(m_form2->TreeView1->selectedItems(), QList<QTreeWidgetItem*>{tokyo});
        QCOMPARE(m_form2->TreeView1->currentItem(), tokyo);
        QCOMPARE(m_form2->Edit1->text(), folder("Tokyo"));
        QVERIFY(loaded.wait(5000));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));

        const auto editing = [this] {
            for (const QLineEdit* e : m_form2->TreeView1->viewport()->findChildren<QLineEdit*>())
                if (e->isVisible())
                    return true;
            return false;
        };
        // A click on the selected folder: no editor, even after the double-click time has passed.
        const QRect r = m_form2->TreeView1->visualItemRect(tokyo);
        QTest::mouseClick(m_form2->TreeView1->viewport(), Qt::LeftButton, {}, r.center());
        QTest::qWait(QApplication::doubleClickInterval() + 200);
        QVERIFY(!editing());
        // F2 and the menu item do.
        QTest::keyClick(m_form2->TreeView1, Qt::Key_F2);
        QVERIFY(editing());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!editing());
        m_form2->RenameFolder->trigger();
        QVERIFY(editing());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(tokyo->text(0), QStringLiteral("Tokyo"));
    }

    // The tree's menu items and hints.
    void treeMenu() {
        QCOMPARE(m_form2->N1->text(), QStringLiteral("フォルダの作成 [Insert]"));
        QCOMPARE(m_form2->N1->toolTip(), QStringLiteral("新しいフォルダを追加します"));
        QCOMPARE(m_form2->N2->text(), QStringLiteral("フォルダの削除 [Delete]"));
        QCOMPARE(m_form2->N2->toolTip(), QStringLiteral("空でないと削除できません。"));
        QCOMPARE(m_form2->RenameFolder->text(), QStringLiteral("フォルダ名の変更 [F2]"));
        QCOMPARE(m_form2->PopupMenu1->actions(),
                 (QList<QAction*>{m_form2->N1, m_form2->N2, m_form2->RenameFolder}));
        // A right-click does not select the folder under the pointer.
        showActive();
        const QRect r = m_form2->TreeView1->visualItemRect(m_form2->nodeForPath("Osaka"));
        QTest::mousePress(m_form2->TreeView1->viewport(), Qt::RightButton, {}, r.center());
        QTest::mouseRelease(m_form2->TreeView1->viewport(), Qt::RightButton, {}, r.center());
        QVERIFY(m_form2->TreeView1->selectedItems().isEmpty());
        QCOMPARE(m_form2->Edit1->text(), QString());
        m_form2->PopupMenu1->close();
    }

    // Dropping a folder on a folder: the refusals' boxes, a silent refusal when the name is taken,
    // and the move on disk and in the tree.
    void dragFolders() {
        QTreeWidget* tree = m_form2->TreeView1;
        QVERIFY(m_form2->TreeView1DragOver(tree));
        QVERIFY(m_form2->TreeView1DragOver(m_form2->HogeListView1));
        QVERIFY(!m_form2->TreeView1DragOver(m_form2->Edit2));
        QVERIFY(!m_form2->TreeView1DragOver(nullptr));
        const QStringList before = snapshot();

        m_form2->nodeForPath("Tokyo")->setSelected(true);
        m_form2->TreeView1DragDrop(tree, m_form2->nodeForPath("Tokyo"));
        m_form2->TreeView1DragDrop(tree, m_form2->nodeForPath("Tokyo\\Shop12"));
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 (QStringList{"同じ所に移動はできません。", "この移動はできません。"}));
        QCOMPARE(snapshot(), before);
        // Osaka holds a Shop12 already: nothing changes, nothing is said.
        m_form2->TreeView1->clearSelection();
        m_form2->nodeForPath("Tokyo\\Shop12")->setSelected(true);
        m_form2->TreeView1DragDrop(tree, m_form2->nodeForPath("Osaka"));
        m_form2->TreeView1DragDrop(tree, nullptr);
        QCOMPARE(m_dialogs.shown().size(), 2);
        QCOMPARE(snapshot(), before);
        QCOMPARE(m_form2->Label1->text(), QString());

        // Tokyo (the shown folder) into Osaka: disk and tree move together, the list follows.
        m_form2->TreeView1->clearSelection();
        m_form2->nodeForPath("Tokyo")->setSelected(true);
        waitIdle();
        m_form2->TreeView1DragDrop(tree, m_form2->nodeForPath("Osaka"));
        QVERIFY(QFileInfo(record("Osaka/Tokyo", "R1")).isFile());
        QVERIFY(!QFileInfo::exists(folder("Tokyo")));
        QCOMPARE(topLevelNames(), QStringList{"Osaka"});
        QCOMPARE(childNames("Osaka"), (QStringList{"Shop12", "Tokyo"}));
        QCOMPARE(childNames("Osaka\\Tokyo"), QStringList{"Shop12"});
        QCOMPARE(m_form2->Edit1->text(), folder("Osaka/Tokyo"));
        waitIdle();
        QCOMPARE(THogeListView::recordPathOf(rowNamed("R1")), record("Osaka/Tokyo", "R1"));
    }

    // Dropping rows on a folder moves exactly the selected rows' records.
    void dragRecords() {
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        rowNamed("R1")->setSelected(true);
        rowNamed("R2")->setSelected(true);
        list->setTicked(rowNamed("R3.INI"), true);
        // Onto the selected folder: nothing.
        const QStringList before = snapshot();
        m_form2->TreeView1DragDrop(list, m_form2->nodeForPath("Tokyo"));
        QCOMPARE(snapshot(), before);
        // A record of that name in the target stays where it was.
        write(record("Osaka", "R2"), {{"connect", "IP", "9.9.9.9"}});
        m_form2->TreeView1DragDrop(list, m_form2->nodeForPath("Osaka"));
        QCOMPARE(read(record("Osaka", "R1"), "connect", "IP"), QStringLiteral("192.168.1.1"));
        QCOMPARE(read(record("Osaka", "R2"), "connect", "IP"), QStringLiteral("9.9.9.9"));
        QCOMPARE(read(record("Tokyo", "R2"), "connect", "IP"), QStringLiteral("10.0.0.2"));
        QVERIFY(QFileInfo(folder("Tokyo/R3.INI")).isFile());
        QVERIFY(!QFileInfo::exists(record("Tokyo", "R1")));
        waitIdle();
        QCOMPARE(captions(), (QStringList{"R2", "R3.INI"}));
    }

    // Delete asks first (a warning, No by default); Yes moves the selected records to the trash.
    void deleteRecords() {
        loadShown("Tokyo");
        rowNamed("R1")->setSelected(true);
        rowNamed("R2")->setSelected(true);
        m_dialogs.answerNo();
        QTest::keyClick(m_form2->HogeListView1, Qt::Key_Delete);
        waitIdle();
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().icon, DialogService::Icon::Warning);
        QCOMPARE(m_dialogs.shown().first().defaultButton, DialogService::DefaultButton::No);
        QVERIFY(m_dialogs.shown().first().text.contains(QStringLiteral("2")));

        rowNamed("R1")->setSelected(true);
        rowNamed("R2")->setSelected(true);
        m_dialogs.answerYes();
        QTest::keyClick(m_form2->HogeListView1, Qt::Key_Delete);
        waitIdle();
        QCOMPARE(captions(), QStringList{"R3.INI"});
        QVERIFY(!QFileInfo::exists(record("Tokyo", "R1")));
        QVERIFY(!QFileInfo::exists(record("Tokyo", "R2")));
        QVERIFY(QFileInfo(m_home.filePath(QStringLiteral("share/Trash/files/R1.ini"))).isFile());
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        // Nothing selected: no question.
        QTest::keyClick(m_form2->HogeListView1, Qt::Key_Delete);
        QCOMPARE(m_dialogs.shown().size(), 2);
    }

    // The list's menu offers its items by the count of rows selected or ticked; the hooks get the
    // record paths of those rows.
    void listMenuAndHooks() {
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        QCOMPARE(m_form2->PopupMenu2->actions(),
                 (QList<QAction*>{m_form2->SNMP1, m_form2->N7, m_form2->N3, m_form2->N4, m_form2->N5,
                                  m_form2->N8, m_form2->BackupConfig, m_form2->N6}));
        const auto offered = [&] {
            m_form2->PopupMenu2Popup();
            QStringList out;
            for (QAction* a : m_form2->PopupMenu2->actions())
                if (a->isVisible())
                    out << a->text();
            return out;
        };
        QCOMPARE(offered(), QStringList{"新規追加"});
        list->setTicked(rowNamed("R2"), true);
        QCOMPARE(offered(), (QStringList{"バージョン確認(SNMP)", "バージョン確認(Telnet)", "Edit [変換]",
                                         "ファームアップ", "設定をバックアップ"}));
        rowNamed("R2")->setSelected(true); // selected and ticked counts once
        QCOMPARE(offered(), (QStringList{"バージョン確認(SNMP)", "バージョン確認(Telnet)", "Edit [変換]",
                                         "ファームアップ", "設定をバックアップ"}));
        rowNamed("R1")->setSelected(true);
        QCOMPARE(offered(), (QStringList{"バージョン確認(SNMP)", "バージョン確認(Telnet)",
                                         "パスワード一括変更", "ファームアップ", "設定をバックアップ"}));
        m_form2->DownloadsRunning = 1;
        QCOMPARE(offered(), (QStringList{"バージョン確認(SNMP)", "バージョン確認(Telnet)",
                                         "パスワード一括変更", "設定をバックアップ"}));
        m_form2->DownloadsRunning = 0;

        // Without hooks the items do nothing; with them they get the rows' records in row order.
        m_form2->SNMP1Click();
        m_form2->N3Click();
        QStringList edited, passwords, snmp, telnet, upgrade;
        m_form2->onEditRecord = [&](const QString& p) { edited << p; };
        m_form2->onChangePasswords = [&](const QStringList& p) { passwords = p; };
        m_form2->onSnmpProbe = [&](const QStringList& p) { snmp = p; };
        m_form2->onTelnetProbe = [&](const QStringList& p) { telnet = p; };
        m_form2->onFirmwareUpgrade = [&](const QStringList& p) { upgrade = p; };
        list->setTicked(rowNamed("R3.INI"), true);
        const QStringList chosen{record("Tokyo", "R1"), record("Tokyo", "R2"), folder("Tokyo/R3.INI.ini")};
        m_form2->N4->trigger();
        m_form2->SNMP1->trigger();
        m_form2->N7->trigger();
        m_form2->N5->trigger();
        QCOMPARE(passwords, chosen);
        QCOMPARE(snmp, chosen);
        QCOMPARE(telnet, chosen);
        QCOMPARE(upgrade, chosen);
        // The editor takes the first selected row; the conversion key does the same.
        m_form2->N3->trigger();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Henkan, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Henkan, Qt::NoModifier);
        QApplication::sendEvent(list, &press);
        QApplication::sendEvent(list, &release);
        QCOMPARE(edited, (QStringList{record("Tokyo", "R1"), record("Tokyo", "R1")}));
        // One row ticked, none selected: offered, but it finds no row.
        list->clearSelection();
        m_form2->N3Click();
        QCOMPARE(edited.size(), 2);
    }

    // Unhooked, "Edit [変換]" opens the record editor on the first selected row, which hands the row
    // back when it closes; "パスワード一括変更" writes the chosen records and their rows.
    void editorAndBulkPassword() {
        TForm3 form3(m_dialogs);
        form3.setMainWindow(m_form1.get());
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        const QString r2 = record("Tokyo", "R2");
        rowNamed("R2")->setSelected(true);
        m_form2->N3Click();
        QCOMPARE(form3.recordPath(), r2);
        QCOMPARE(form3.workingCopy(), list->rowTexts(r2));
        form3.ValueListEditor1SetEditText(1, 2, QStringLiteral("10.0.0.22"));
        m_dialogs.answerYes();
        form3.close();
        QCOMPARE(rowNamed("R2")->text(Col::Address), QStringLiteral("10.0.0.22"));
        QCOMPARE(read(r2, "connect", "IP"), QStringLiteral("10.0.0.22"));
        QCOMPARE(rowNamed("R1")->text(Col::Address), QStringLiteral("192.168.1.1"));

        // R2 selected, R3.INI ticked; R1 neither.
        list->setTicked(rowNamed("R3.INI"), true);
        const QString r1Before = read(record("Tokyo", "R1"), "connect", "PASS");
        m_dialogs.answerText(QStringLiteral("newpass"));
        m_dialogs.answerText(QStringLiteral("newpass")); // typed again to confirm
        m_form2->N4Click();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form2->isChangingPasswords(), 10000);
        QVERIFY2(m_form1->logText().endsWith(
                     QStringLiteral("パスワード一括変更: 2 件の接続先のパスワードを変更しました。")),
                 qPrintable(m_form1->logText()));
        const QString stored = rowNamed("R2")->text(Col::Password);
        QVERIFY(!stored.isEmpty());
        QCOMPARE(rowNamed("R3.INI")->text(Col::Password), stored);
        QCOMPARE(read(r2, "connect", "PASS"), stored);
        QCOMPARE(read(folder("Tokyo/R3.INI.ini"), "connect", "PASS"), stored);
        QCOMPARE(rowNamed("R1")->text(Col::Password), kStored123);
        QCOMPARE(read(record("Tokyo", "R1"), "connect", "PASS"), r1Before);
        QCOMPARE(rowNamed("R1")->text(Col::LoginPassword), QStringLiteral("LPX"));
    }

    // The bulk password change writes its records on a thread of its own: meanwhile the window says
    // it is at work and refuses a second start; at the end the rows and the log get the result.
    void bulkPasswordWritesOffUiThread() {
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        list->setTicked(rowNamed("R1"), true);
        list->setTicked(rowNamed("R2"), true);
        QSemaphore firstWriteHeld, release;
        std::mutex mutex;
        QList<QThread*> writers;
        BulkPasswordChange::Job::setWriteHook([&](const QString&) {
            std::unique_lock lock(mutex);
            writers << QThread::currentThread();
            if (writers.size() == 1) {
                lock.unlock();
                firstWriteHeld.release();
                release.acquire(); // the first write waits until the test has looked at the window
            }
        });
        const auto unhook = qScopeGuard([&] {
            release.release();
            BulkPasswordChange::Job::setWriteHook({});
        });
        m_dialogs.answerText(QStringLiteral("newpass"));
        m_dialogs.answerText(QStringLiteral("newpass"));
        m_form2->N4Click();
        QVERIFY(m_form2->isChangingPasswords());
        QVERIFY(firstWriteHeld.tryAcquire(1, 10000));
        QVERIFY(m_form2->Label1->text().startsWith(QStringLiteral("パスワード一括変更: 処理中")));
        const qsizetype shown = m_dialogs.shown().size();
        m_form2->N4Click(); // asks nothing, starts nothing
        QCOMPARE(m_dialogs.shown().size(), shown);
        QCOMPARE(m_form2->Label1->text(),
                 QStringLiteral("パスワード一括変更を処理中です。終了してから、もう一度実行してください。"));
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form2->isChangingPasswords(), 10000);
        {
            std::lock_guard lock(mutex);
            QCOMPARE(writers.size(), 2);
            for (QThread* writer : writers)
                QVERIFY(writer != QThread::currentThread());
        }
        QVERIFY(m_form1->logText().endsWith(
            QStringLiteral("パスワード一括変更: 2 件の接続先のパスワードを変更しました。")));
        QCOMPARE(m_form2->Label1->text(), QString());
        const QString stored = rowNamed("R1")->text(Col::Password);
        QVERIFY(stored != kStored123);
        QCOMPARE(rowNamed("R2")->text(Col::Password), stored);
        QCOMPARE(read(record("Tokyo", "R1"), "connect", "PASS"), stored);
        QCOMPARE(read(record("Tokyo", "R2"), "connect", "PASS"), stored);
    }

    // The main window's import: a record written into the shown folder appears or changes in its
    // row at once, one elsewhere changes nothing; a change of the whole store reloads the list.
    void importReachesShownFolder() {
        loadShown("Tokyo");
        write(record("Tokyo", "R4"), {{"connect", "IP", "10.0.0.4"}});
        Q_EMIT m_form1->recordImported(record("Tokyo", "R4"));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI", "R4"}));
        write(record("Tokyo", "R1"), {{"Information", "VERSION", "03.00(00)"}});
        Q_EMIT m_form1->recordImported(record("Tokyo", "R1"));
        QCOMPARE(rowNamed("R1")->text(Col::Version), QStringLiteral("03.00(00)"));
        write(record("Osaka", "O1"), {{"connect", "IP", "10.9.9.9"}});
        Q_EMIT m_form1->recordImported(record("Osaka", "O1"));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI", "R4"}));

        // During a load the record waits for its end, and shows once.
        std::atomic<bool> release{false};
        m_form2->setRowSource([&](RouterListLoader& loader, const Dirlist::RowSink& sink) {
            for (int i = 0; i < 500 && !release; ++i)
                QThread::msleep(10);
            return loader.load(sink);
        });
        QSignalSpy loaded(m_form2.get(), &TForm2::routerListLoaded);
        m_form2->LoadRouterList(folder("Tokyo"));
        write(record("Tokyo", "R5"), {{"connect", "IP", "10.0.0.5"}});
        Q_EMIT m_form1->recordImported(record("Tokyo", "R5"));
        QCOMPARE(m_form2->HogeListView1->rowCount(), 0);
        release = true;
        QVERIFY(loaded.wait(5000));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI", "R4", "R5"}));

        QVERIFY(QFile::remove(record("Tokyo", "R4")));
        Q_EMIT m_form1->recordStoreChanged();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI", "R5"}));
    }

    // Files dropped from the desktop are accepted and change nothing.
    void droppedFilesHaveNoEffect() {
        loadShown("Tokyo");
        THogeListView* list = m_form2->HogeListView1;
        const QStringList before = snapshot();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(record("Osaka", "X"))});
        const QPoint at = list->viewport()->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        enter.ignore();
        QApplication::sendEvent(list->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        drop.ignore();
        QApplication::sendEvent(list->viewport(), &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(captions(), (QStringList{"R1", "R2", "R3.INI"}));
        QCOMPARE(snapshot(), before);
        QStringList got;
        list->OnDropFiles = [&](THogeListView* sender, const QStringList& files) {
            QCOMPARE(sender, list);
            got = files;
        };
        QDragEnterEvent enter2(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &enter2);
        QDropEvent drop2(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &drop2);
        QCOMPARE(got, QStringList{record("Osaka", "X")});
    }

    // Name, version and community take the width of their texts (the load may end before the window
    // is first shown); a status text set later widens the version column.
    void longTextsAreNotCut() {
        QVERIFY(QDir().mkpath(folder("Kobe")));
        write(record("Kobe", "Minatomirai-R1"), {{"connect", "IP", "10.1.0.1"},
                                                 {"Information", "VERSION", "V01.10(00) rev.2"},
                                                 {"Information", "SNMP", "branch-office-community"}});
        activate();
        loadShown("Kobe");
        showActive();
        THogeListView* list = m_form2->HogeListView1;
        QTreeWidgetItem* row = rowNamed("Minatomirai-R1");
        QVERIFY(row);
        // Whether the style would elide a cell's text: the room its text rectangle leaves.
        const auto cut = [list, row](int column) {
            QStyleOptionViewItem opt;
            opt.initFrom(list->viewport());
            opt.font = list->font();
            opt.rect = list->visualItemRect(row);
            opt.rect.setLeft(list->header()->sectionViewportPosition(column));
            opt.rect.setWidth(list->header()->sectionSize(column));
            opt.text = row->text(column);
            opt.features = QStyleOptionViewItem::HasDisplay;
            if (column == Col::Name)
                opt.features |= QStyleOptionViewItem::HasCheckIndicator;
            const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
            const QRect text = list->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, list);
            return QFontMetrics(opt.font).horizontalAdvance(opt.text) > text.width() - 2 * margin;
        };
        for (const int c : {int(Col::Version), int(Col::Community), int(Col::Name)})
            QVERIFY2(!cut(c), qPrintable(row->text(c)));
        list->updateRowForRecord(record("Kobe", "Minatomirai-R1"), Col::Version,
                                 QStringLiteral("ファームアップ中 V01.11(00)"));
        QVERIFY(!cut(Col::Version));
        QApplication::processEvents();
        QVERIFY(m_form2->grab().save(shotPath(QStringLiteral("form2-columns.png"))));
    }

    // The window's controls and a picture of it with a small tree and list.
    void controlsAndPicture() {
        QCOMPARE(m_form2->Button1->text(), QStringLiteral("設定の保存"));
        QCOMPARE(m_form2->Button1->toolTip(), QStringLiteral("現在の接続を名前を付けて保存します"));
        QCOMPARE(m_form2->Edit2->toolTip(), QStringLiteral("設定を保存するときの名前"));
        QCOMPARE(m_form2->TreeView1->toolTip(), QStringLiteral("右クリックでメニューを表示します"));
        QCOMPARE(m_form2->overwrite->text(), QStringLiteral("最新版でも上書き"));
        QVERIFY(!m_form2->overwrite->isChecked());
        QVERIFY(m_form2->Edit1->isReadOnly());
        QCOMPARE(m_form2->TreeView1->indentation(), 19);
        QCOMPARE(m_form2->size(), QSize(824, 465));

        // Activation rebuilds the tree from disk.
        QVERIFY(QDir().mkpath(folder("Kobe")));
        showActive();
        QCOMPARE(topLevelNames(), (QStringList{"Kobe", "Osaka", "Tokyo"}));
        m_form2->TreeView1->expandAll();
        loadShown("Tokyo");
        rowNamed("R1")->setSelected(true);
        m_form2->HogeListView1->setTicked(rowNamed("R2"), true);
        m_form2->Edit2->setText(QStringLiteral("R1"));
        m_form2->Label1->setText(QStringLiteral("削除できませんでした、空のフォルダのみ削除できます。"));
        QApplication::processEvents();
        QVERIFY(m_form2->grab().save(shotPath(QStringLiteral("invwin-form2.png"))));
        m_form2->PopupMenu2->popup(m_form2->mapToGlobal(QPoint(300, 80)));
        QVERIFY(QTest::qWaitForWindowExposed(m_form2->PopupMenu2));
        QVERIFY(m_form2->PopupMenu2->grab().save(shotPath(QStringLiteral("invwin-menu.png"))));
        m_form2->PopupMenu2->close();
    }
};

QTEST_MAIN(TestTForm2)
#include "test_tform2.moc"
