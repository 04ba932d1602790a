// The main window's inventory page: statistics, CSV export and import, against scratch stores. The
// start-up directory is the current directory when the window is made, so every case makes its own.
// pageAlone drives the page without the window, through what the window hands it.
#include "ShotFolder.h"
#include "core/store/RecordStore.h"
#include "core/store/RouterListLoader.h"
#include "gui/inventory/Folder_Search.h"
#include "gui/inventory/InventoryPage.h"
#include "gui/inventory/TForm2.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Kind = ScriptedDialogService::Kind;

namespace {

// These must equal, character for character, what the page hands to the file dialogs;
// exportImportRoundTrip compares them.
const QString kExportTitle = QStringLiteral("エクスポートするCSVファイルを選択してください。");
const QString kImportTitle = QStringLiteral("インポートするCSVファイルを選択してください。");
const QString kCsvFilter = QStringLiteral("csvファイル (*.csv)");

// Creates the missing parent folders and writes the bytes as given, so "\r\n" stays as it is. A
// failed check is recorded but leaves only this helper; the calling case goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be read gives an empty array, as an empty file does.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file and folder below `root`, relative, sorted (the store's lock files left out).
QStringList tree(const QString& root) {
    // Hidden entries are included so that unexpected files show up. Links are listed but not
    // entered, since the iterator is not told to follow them.
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!IsStoreInternalFile(path))
            out << QDir(root).relativeFilePath(path);
    }
    // The iterator promises no order, so the lists are sorted to be comparable.
    out.sort();
    return out;
}

} // namespace

class TestInventoryPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Answers are queued before the click that needs them, and shown() records the dialogs that
    // came up.
    ScriptedDialogService m_dialogs;
    std::unique_ptr<QTemporaryDir> m_start;
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<TForm2> m_form2;

    QString startDir() const { return m_start->path(); }
    // Follows the current start-up directory, so it may be called only after makeForm has made
    // one.
    QString db() const { return m_start->filePath(QStringLiteral("DB")); }

    // A main window (and a device selection window) started in a new, empty start-up directory.
    TForm1* makeForm() {
        m_form.reset();
        m_form2.reset();
        m_start = std::make_unique<QTemporaryDir>(m_home.filePath(QStringLiteral("startXXXXXX")));
        QDir::setCurrent(m_start->path());
        m_form = std::make_unique<TForm1>(m_dialogs, QStringList{});
        m_form2 = std::make_unique<TForm2>(m_dialogs);
        m_form->attachDeviceWindow(*m_form2);
        m_dialogs.clear();
        return m_form.get();
    }

    // Waits until the page's jobs have ended and delivered everything.
    static bool jobsDone(TForm1* form) {
        // Jobs are found as Folder_Search children of the window, and none left means all have
        // ended. The event loop runs once first, so work queued by the last action gets its turn
        // before the first look. False means they were still there after 30 seconds.
        QTest::qWait(0);
        return QTest::qWaitFor([form] { return form->findChildren<Folder_Search*>().isEmpty(); }, 30000);
    }

    QString logText() const { return m_form->Memo1->toPlainText(); }

    // Goes to another tab first, because a tab widget signals only a real change: if TabSheet6
    // were already current, selecting it again would start nothing.
    void openPage(TForm1* form) {
        form->PageControl2->setCurrentWidget(form->TabSheet3);
        form->PageControl2->setCurrentWidget(form->TabSheet6);
        QVERIFY(jobsDone(form));
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        const QString ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[cipher]\npass_phrase=abcde\n");
        // Closed here so that the settings are on disk before any window could read them.
        f.close();
        // Points the program at the scratch settings, keeping those of whoever runs the test out
        // of it.
        qputenv("RUDODOVU_CONFIG", ini.toLocal8Bit());
        // The trash lies in the scratch home.
        qputenv("HOME", m_home.path().toLocal8Bit());
        // The trash is looked for below this folder: deleteDbAsks expects the moved store in
        // "data/Trash/files".
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
    }

    void cleanupTestCase() {
        m_form.reset();
        m_form2.reset();
        // The windows are already gone, but threads may still be running; they must end before the
        // scratch home is deleted under them.
        QVERIFY(Folder_Search::waitForAllThreads(10000));
    }

    void statistics_data() {
        QTest::addColumn<QStringList>("files"); // relative to DB, "path:size"; "-" for no DB at all
        QTest::addColumn<QString>("bytesBox");
        QTest::addColumn<QString>("countBox");
        QTest::newRow("no DB folder") << QStringList{"-"} << "0"
                                      << "0";
        QTest::newRow("empty DB") << QStringList{} << "0"
                                  << "0";
        // The sizes are added up over nested folders: 300 + 412 = 712. The unit appears here,
        // while an empty store shows a bare "0".
        QTest::newRow("300 and 412 bytes") << QStringList{"a/r1.ini:300", "b/c/r2.ini:412"} << "712Bytes"
                                           << "2";
        // Names decide: r1.ini.bak is a record, R1.INI and notes.txt are not; a dot folder is not walked.
        QTest::newRow("record names")
            << QStringList{"a/r1.ini.bak:10", "a/R1.INI:20", "a/notes.txt:7", ".hidden/r3.ini:5"} << "10Bytes"
            << "1";
    }

    void statistics() {
        QFETCH(QStringList, files);
        QFETCH(QString, bytesBox);
        QFETCH(QString, countBox);
        // The window comes first because it creates the directory db() refers to; the files are
        // then put in place before the page is opened and counts them.
        TForm1* form = makeForm();
        if (files != QStringList{"-"}) {
            QVERIFY(QDir().mkpath(db()));
            // Splits at the colon: "a/r1.ini:300" makes the file a/r1.ini with 300 bytes.
            for (const QString& f : files)
                writeFile(db() + u'/' + f.section(u':', 0, 0), QByteArray(f.section(u':', 1).toInt(), 'x'));
        }
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        // A box the page failed to fill would keep this text and be caught, even where "0" is
        // expected.
        form->LabeledEdit1->setText(QStringLiteral("stale"));
        openPage(form);
        // Opening the page creates the DB folder if there was none, as the first row shows.
        QVERIFY(QFileInfo(db()).isDir());
        QCOMPARE(form->LabeledEdit1->text(), bytesBox);
        QCOMPARE(form->LabeledEdit2->text(), countBox);
        // The device selection window has come up; the main window keeps the focus.
        QVERIFY(m_form2->isVisible());
        // Activation is settled by the window system some time after the windows appear, so this
        // is retried and not checked once.
        QTRY_COMPARE(QApplication::activeWindow(), form);
        QCOMPARE(m_dialogs.shown().size(), 0);
        QCOMPARE(logText(), QString());
    }

    // Other pages neither show the device window nor count.
    void otherPages() {
        TForm1* form = makeForm();
        form->PageControl2->setCurrentWidget(form->TabSheet3);
        form->PageControl2->setCurrentWidget(form->TabSheet4);
        QVERIFY(jobsDone(form));
        QVERIFY(!m_form2->isVisible());
        QVERIFY(!QFileInfo::exists(db()));
        // Empty, not "0": the box was never filled.
        QCOMPARE(form->LabeledEdit2->text(), QString());
    }

    // Export, then import into an emptied store, gives back the same records.
    void exportImportRoundTrip() {
        TForm1* form = makeForm();
        QVERIFY(QDir().mkpath(db()));
        // The blank and the comma in the names test the CSV quoting of the folder and name
        // columns, not just of the values.
        const QString r1 = db() + QStringLiteral("/東京/支店 1/r,1.ini");
        QVERIFY(QDir().mkpath(QFileInfo(r1).path()));
        // The comma, the quote and the blanks are the characters a CSV field has to protect.
        WriteRecordValues(r1, {
                                  {"connect", "MODEL", "k7"},
                                  {"connect", "IP", "10.0.0.1"},
                                  {"connect", "ID", "ad min"},
                                  {"connect", "PASS", "a,b c\"d"},
                                  {"connect", "LOGINPASS", "x y"},
                                  {"Information", "VERSION", "V02.01(00) 2020/01/01"},
                                  {"Information", "SNMP", "pub\"lic"},
                                  {"Telnet", "LOGIN", "only here"},
                              });
        const QString r2 = db() + QStringLiteral("/東京/ルーター２.ini");
        WriteRecordValue(r2, "connect", "IP", "192.168.0.1"); // no SNMP: exported as "public"
        // A folder that is itself called DB catches code that looks for the store's root by name
        // instead of by its position.
        const QString r3 = db() + QStringLiteral("/大阪/DB/deep.ini");
        QVERIFY(QDir().mkpath(QFileInfo(r3).path()));
        // SNMP is present but empty here, unlike the record before, which has no such key.
        WriteRecordValues(r3, {{"connect", "MODEL", "k70v2"}, {"Information", "SNMP", ""}});
        // A record directly in DB has no folder the CSV form could name: left out, and told.
        writeFile(db() + QStringLiteral("/stray.ini"), "[connect]\r\nIP=1.1.1.1\r\n\r\n");

        // A cancelled save writes nothing.
        const QString chosen = m_home.filePath(QStringLiteral("inventory"));
        // Queued before the click, since the dialog is answered while the click is handled.
        m_dialogs.answerCancel();
        form->cvs_export->click();
        QVERIFY(jobsDone(form));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QVERIFY(!QFileInfo::exists(chosen + QStringLiteral(".csv")));

        m_dialogs.clear();
        // The name is given without a suffix; the page has to add ".csv" itself.
        m_dialogs.answerText(chosen);
        form->cvs_export->click();
        QVERIFY(jobsDone(form));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::SaveFile);
        QCOMPARE(m_dialogs.shown().first().caption, kExportTitle);
        QCOMPARE(m_dialogs.shown().first().text, kCsvFilter);
        const QString csv = chosen + QStringLiteral(".csv");
        const QByteArray bytes = fileBytes(csv);
        // One line for each of the three records that have a folder, with no heading line and none
        // for the stray record.
        QCOMPARE(bytes.count("\r\n"), 3);
        QVERIFY(bytes.endsWith("\r\n"));
        QVERIFY2(logText().contains(QStringLiteral("書き出せないレコードを除きました")),
                 qPrintable(logText()));
        QVERIFY2(logText().contains(QStringLiteral("3件を書き出しました")), qPrintable(logText()));

        // Into an empty installation.
        QVERIFY(QDir().rename(db(), db() + QStringLiteral(".orig")));
        // The stray record was not exported and cannot come back, so it is taken out of the
        // original before the trees are compared.
        QFile::remove(db() + QStringLiteral(".orig/stray.ini"));
        // The spies are made after the export, so they count only what the import signals.
        QSignalSpy changed(form, &TForm1::recordStoreChanged);
        QSignalSpy imported(form, &TForm1::recordImported);
        m_dialogs.clear();
        m_dialogs.answerText(csv);
        form->cvs_inport->click();
        QVERIFY(jobsDone(form));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::OpenFile);
        QCOMPARE(m_dialogs.shown().first().caption, kImportTitle);
        QCOMPARE(m_dialogs.shown().first().text, kCsvFilter);
        // The store change is announced once for the whole import, the imported records one by
        // one.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(imported.size(), 3);

        const QString orig = db() + QStringLiteral(".orig");
        QCOMPARE(tree(db()), tree(orig));
        for (const QString& rel : tree(orig)) {
            if (!rel.endsWith(QLatin1String(".ini")))
                continue;
            RouterRow a;
            RouterRow b;
            RouterListLoader::readValues(orig + u'/' + rel, a);
            RouterListLoader::readValues(db() + u'/' + rel, b);
            // Records are compared by the columns the list loader reads, not byte by byte, so the
            // files may differ in layout.
            QCOMPARE(b.columns(), a.columns());
        }
        // Read directly from the file as well, because two rows that were wrong in the same way
        // would still be equal.
        QCOMPARE(FindRecordValue(db() + QStringLiteral("/東京/支店 1/r,1.ini"), "connect", "PASS").value(),
                 QStringLiteral("a,b c\"d"));
        // The four folders are 東京, 東京/支店 1, 大阪 and 大阪/DB; folders on the way to a record count
        // too.
        QVERIFY2(logText().endsWith(
                     QStringLiteral("3行を処理、3件を登録、フォルダ 4個を作成、0行を取り込みませんでした。")),
                 qPrintable(logText()));
    }

    // With "既存の情報を削除" ticked the operator is asked first; No keeps the store. The question for the
    // file follows either way.
    void deleteDbAsks_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No keeps DB") << false;
        QTest::newRow("Yes moves DB to the trash") << true;
    }

    void deleteDbAsks() {
        QFETCH(bool, yes);
        TForm1* form = makeForm();
        writeFile(db() + QStringLiteral("/a/r1.ini"), "[connect]\r\nIP=1.1.1.1\r\n\r\n");
        const QStringList before = tree(db());
        QSignalSpy changed(form, &TForm1::recordStoreChanged);
        form->delete_DB->setChecked(true);
        // Answers are used in the order they are queued, so this one must precede the cancel meant
        // for the file dialog.
        yes ? m_dialogs.answerYes() : m_dialogs.answerNo();
        m_dialogs.answerCancel(); // the file dialog
        form->cvs_inport->click();
        QVERIFY(jobsDone(form));
        QCOMPARE(m_dialogs.shown().size(), 2);
        const auto& q = m_dialogs.shown().at(0);
        QCOMPARE(q.kind, Kind::Question);
        QCOMPARE(q.icon, DialogService::Icon::Warning);
        // With No as the default, pressing Enter by habit keeps the store.
        QCOMPARE(q.defaultButton, DialogService::DefaultButton::No);
        QVERIFY(q.text.contains(QDir::toNativeSeparators(db())));
        QCOMPARE(m_dialogs.shown().at(1).kind, Kind::OpenFile);
        QCOMPARE(m_dialogs.unanswered(), 0);
        if (yes) {
            QVERIFY(!QFileInfo::exists(db()));
            // Expects the plain name DB in the trash, so no other case may have moved a store into
            // the same trash before.
            QCOMPARE(tree(m_home.filePath(QStringLiteral("data/Trash/files/DB"))), before);
            // The store changed although the file dialog was then cancelled: the deletion does not
            // wait for a file to be chosen.
            QCOMPARE(changed.size(), 1);
        } else {
            QCOMPARE(tree(db()), before);
            QCOMPARE(changed.size(), 0);
        }
    }

    // Lines that name something outside DB, or a value a record cannot hold, are refused one by one
    // in the log; the import goes on with the next line and nothing outside DB is touched.
    void hostileLines() {
        TForm1* form = makeForm();
        const QString outside = m_start->filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QDir().mkpath(db()));
        QVERIFY(QFile::link(outside, db() + QStringLiteral("/link")));
        const QString csv = m_start->filePath(QStringLiteral("hostile.csv"));
        writeFile(csv, QByteArray("..\\evil,r1,k7\r\n"
                                  "/abs,r2,k7\r\n"
                                  "ok,r3,k7\r\n"
                                  "ok,..\\x,k7\r\n"
                                  "ok,a/b,k7\r\n"
                                  "ok,r4,k7,\"10.0.0.1 \"\r\n"
                                  "C:\\win,r5,k7\r\n"
                                  "ok\\..\\..\\up,r6,k7\r\n"
                                  "link,r8,k7\r\n"
                                  "ok,\"r\x1b[2J\",k7\r\n"
                                  "ok,r7,k7\r\n"));
        // Taken after the link and the CSV exist, so the final comparison shows only what the
        // import added anywhere in the start-up directory.
        const QStringList startBefore = tree(m_start->path());
        m_dialogs.answerText(csv);
        form->cvs_inport->click();
        QVERIFY(jobsDone(form));

        const QStringList log = logText().split(u'\n');
        QStringList refusedLines;
        for (const QString& l : log)
            if (l.contains(QStringLiteral("行目を取り込みませんでした")))
                refusedLines << l.section(u' ', 1, 1).section(QStringLiteral("行目"), 0, 0);
        QCOMPARE(refusedLines, (QStringList{"1", "2", "4", "5", "6", "7", "8", "9", "10"}));
        // The terminal escape is shown, not acted on.
        QVERIFY(!logText().contains(QChar(0x1b)));
        // The figures must add up: 11 lines are 2 records and 9 refusals. Both records share the
        // folder "ok", which is made once.
        QVERIFY2(logText().endsWith(QStringLiteral(
                     "11行を処理、2件を登録、フォルダ 1個を作成、9行を取り込みませんでした。")),
                 qPrintable(logText()));
        QStringList expected = startBefore;
        expected << "DB/ok"
                 << "DB/ok/r3.ini"
                 << "DB/ok/r7.ini";
        expected.sort();
        QCOMPARE(tree(m_start->path()), expected);
        QCOMPARE(tree(outside), QStringList());
        form->resize(900, 400);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        const QString dir = shotFolder();
        QVERIFY(form->grab().save(dir + QStringLiteral("/invpage-hostile-log.png")));
    }

    // An import that cannot go on says so in the log; the lines before stay imported.
    void importEndsEarly_data() {
        QTest::addColumn<QByteArray>("csv"); // empty: no file at all
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QStringList>("dbAfter");
        QTest::newRow("file missing")
            << QByteArray() << QStringLiteral("CSVインポートできませんでした: Cannot read")
            << QStringList{"f"};
        // DB/f is a file, so the folder of line 2 cannot be made.
        QTest::newRow("folder cannot be made")
            << QByteArray("ok,r1,k7\r\nf\\sub,r2,k7\r\nok,r3,k7\r\n")
            << QStringLiteral("CSVインポートは途中で止まりました: Line 2: ")
            << QStringList{"f", "ok", "ok/r1.ini"};
    }

    void importEndsEarly() {
        QFETCH(QByteArray, csv);
        QFETCH(QString, logLine);
        QFETCH(QStringList, dbAfter);
        TForm1* form = makeForm();
        writeFile(db() + QStringLiteral("/f"), "not a folder");
        const QString path = m_start->filePath(QStringLiteral("in.csv"));
        // The empty array stands for a missing file, so nothing is written and the import is given
        // a path that does not exist.
        if (!csv.isEmpty())
            writeFile(path, csv);
        m_dialogs.answerText(path);
        form->cvs_inport->click();
        QVERIFY(jobsDone(form));
        QVERIFY2(logText().contains(logLine), qPrintable(logText()));
        QCOMPARE(tree(db()), dbAfter);
    }

    // Closing the window stops a running import between two lines.
    void closeAbortsImport() {
        TForm1* form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        // Large enough for the import to be still at work when the window is closed; with a short
        // file it could finish first.
        constexpr int kLines = 20000;
        QByteArray csv;
        for (int i = 0; i < kLines; ++i)
            csv += "f,r" + QByteArray::number(i) + ",k7\r\n";
        const QString path = m_start->filePath(QStringLiteral("big.csv"));
        writeFile(path, csv);
        m_dialogs.answerText(path);
        form->cvs_inport->click();
        // The first record on disk proves that the import is running. Closing earlier might stop
        // it before it had done anything.
        QVERIFY(
            QTest::qWaitFor([&] { return QFileInfo::exists(db() + QStringLiteral("/f/r0.ini")); }, 10000));
        form->close();
        // Closing does not destroy the window, which m_form owns, so its jobs and its log can
        // still be examined.
        QVERIFY(jobsDone(form));
        QVERIFY2(logText().contains(QStringLiteral("CSVインポートを中断しました")), qPrintable(logText()));
        QVERIFY(QDir(db() + QStringLiteral("/f")).entryList({"*.ini"}).size() < kLines);
    }

    // The device selection window opens beside the main window (when the screen has room) and never
    // over the page's CSV controls.
    void deviceWindowLeavesCsvControlsVisible() {
        TForm1* form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        openPage(form);
        QVERIFY(m_form2->isVisible());
        const QRect placed = m_form2->frameGeometry();
        for (QWidget* control :
             {static_cast<QWidget*>(form->cvs_export), static_cast<QWidget*>(form->cvs_inport),
              static_cast<QWidget*>(form->delete_DB)}) {
            // The control's position is relative to its parent, so it is converted to screen
            // coordinates, in which the frame of the other window is given.
            const QRect r(control->mapToGlobal(QPoint(0, 0)), control->size());
            QVERIFY2(!placed.intersects(r), qPrintable(control->objectName()));
        }
        const QRect screen = form->screen()->availableGeometry();
        // Both frames and 16 pixels more must fit side by side before overlap counts as an error;
        // on a narrower screen only the CSV controls have to stay free.
        if (screen.width() >= form->frameGeometry().width() + placed.width() + 16)
            QVERIFY(!placed.intersects(form->frameGeometry()));
        // The screen as the operator sees it: the main window, then the device selection window.
        QPixmap desk(screen.size());
        // A new pixmap has undefined content, so the ground is filled before the windows are
        // drawn.
        desk.fill(Qt::darkGray);
        QPainter painter(&desk);
        // Subtracting the screen's corner turns screen coordinates into picture coordinates. The
        // position without the frame is used because grab() does not include the frame.
        painter.drawPixmap(form->geometry().topLeft() - screen.topLeft(), form->grab());
        painter.drawPixmap(m_form2->geometry().topLeft() - screen.topLeft(), m_form2->grab());
        painter.end();
        const QString dir = shotFolder();
        QVERIFY(desk.save(dir + QStringLiteral("/invpage-placement.png")));
    }

    // Placement on rectangles (the test screen is too small to show it): the device selection window
    // lands beside the main window, neither covering the other and both on the screen; the main window
    // stays where it stands when there is room beside it, else moves only as far as it must.
    void placementBesideTheWindow_data() {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QSize>("companion");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<bool>("placed");
        QTest::addColumn<QPoint>("windowAt"); // where the main window ends up
        const QRect fullHd(0, 0, 1920, 1040);
        const QSize deviceWindow(840, 505); // 824 x 465 and its frame
        // The main window as the program first centres it: too little room on every side.
        const QRect centred(654, 370, 627, 339);
        // Sliding right by 186 px clears the screen's left 840 px; sliding left would take 201.
        QTest::newRow("centred on a wide screen: the window moves aside")
            << centred << deviceWindow << fullHd << true << QPoint(840, 370);
        QTest::newRow("room to the right: the window stays")
            << QRect(10, 10, 627, 339) << deviceWindow << fullHd << true << QPoint(10, 10);
        QTest::newRow("room to the left only: the window stays")
            << QRect(1200, 600, 627, 339) << deviceWindow << fullHd << true << QPoint(1200, 600);
        QTest::newRow("a second screen to the right of the first")
            << centred.translated(1920, 0) << deviceWindow << fullHd.translated(1920, 0) << true
            << QPoint(1920 + 840, 370);
        QTest::newRow("too narrow for both side by side: one above the other")
            << QRect(100, 300, 627, 339) << deviceWindow << QRect(0, 0, 1024, 900) << true
            << QPoint(100, 505);
        QTest::newRow("too small for both")
            << QRect(0, 0, 627, 339) << deviceWindow << QRect(0, 0, 800, 600) << false << QPoint();
        QTest::newRow("no window size yet") << QRect() << deviceWindow << fullHd << false << QPoint();
    }
    void placementBesideTheWindow() {
        QFETCH(QRect, window);
        QFETCH(QSize, companion);
        QFETCH(QRect, screen);
        QFETCH(bool, placed);
        QFETCH(QPoint, windowAt);
        const std::optional<InventoryPage::Placement> p =
            InventoryPage::placeBeside(window, companion, screen);
        QCOMPARE(p.has_value(), placed);
        if (!p)
            return;
        const QRect movedWindow(p->window, window.size());
        const QRect device(p->companion, companion);
        QCOMPARE(p->window, windowAt);
        QVERIFY(screen.contains(movedWindow));
        QVERIFY(screen.contains(device));
        QVERIFY(!device.intersects(movedWindow));
    }

    // The device selection window comes back on every click of the page, also while the page is
    // already in front; a click on another page leaves it closed.
    void clickOnThePageInFrontBringsTheDeviceWindowBack() {
        TForm1* form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        openPage(form);
        QVERIFY(m_form2->isVisible());
        QTabBar* tabs = form->PageControl2->tabBar();
        const auto click = [&](QWidget* page) {
            QTest::mouseClick(tabs, Qt::LeftButton, {},
                              tabs->tabRect(form->PageControl2->indexOf(page)).center());
        };
        m_form2->close();
        QVERIFY(!m_form2->isVisible());
        click(form->TabSheet6);
        QVERIFY(m_form2->isVisible());
        QVERIFY(jobsDone(form));
        m_form2->close();
        click(form->TabSheet3);
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QVERIFY(!m_form2->isVisible());
        click(form->TabSheet6);
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet6);
        QVERIFY(m_form2->isVisible());
        QVERIFY(jobsDone(form));
    }

    // The page on its own, given only what the main window hands it: the store folder, the log, the
    // beep and whether it is in front. Coming to the front it makes the folder (or tells it cannot),
    // brings up the device window and counts; an import counts again only while it is in front.
    void pageAlone_data() {
        QTest::addColumn<bool>("import");         // else the page comes to the front
        QTest::addColumn<bool>("storeCanBeMade"); // else a plain file stands where its parent would be
        QTest::addColumn<bool>("inFront");
        QTest::addColumn<QStringList>("log"); // <store>: the store folder, <csv>: the CSV file
        QTest::addColumn<int>("shownLog");
        QTest::addColumn<int>("beeps");
        QTest::addColumn<bool>("deviceShown");
        QTest::addColumn<QString>("countBox");
        QTest::newRow("store cannot be made")
            << false << false << true
            << QStringList{QStringLiteral("DBフォルダを作成できませんでした: <store>")} << 1 << 1 << false
            << QString();
        QTest::newRow("comes to the front")
            << false << true << true << QStringList{} << 0 << 0 << true << QStringLiteral("2");
        const QStringList imported{
            QStringLiteral("CSVインポート: <csv>"),
            QStringLiteral("CSVインポート終了 (in.csv): 2行を処理、2件を登録、フォルダ 1個を作成、"
                           "0行を取り込みませんでした。")};
        QTest::newRow("import while in front")
            << true << true << true << imported << 1 << 0 << false << QStringLiteral("4");
        QTest::newRow("import while behind")
            << true << true << false << imported << 1 << 0 << false << QString();
    }

    void pageAlone() {
        QFETCH(bool, import);
        QFETCH(bool, storeCanBeMade);
        QFETCH(bool, inFront);
        QFETCH(QStringList, log);
        QFETCH(int, shownLog);
        QFETCH(int, beeps);
        QFETCH(bool, deviceShown);
        QFETCH(QString, countBox);
        QTemporaryDir start(m_home.filePath(QStringLiteral("aloneXXXXXX")));
        QString store = start.filePath(QStringLiteral("DB"));
        if (storeCanBeMade) {
            writeFile(store + QStringLiteral("/a/r1.ini"), "[connect]\r\nIP=1.1.1.1\r\n\r\n");
            writeFile(store + QStringLiteral("/b/r2.ini"), "[connect]\r\nIP=1.1.1.2\r\n\r\n");
        } else {
            writeFile(start.filePath(QStringLiteral("file")), "not a folder");
            store = start.filePath(QStringLiteral("file/DB"));
        }
        const QString csv = start.filePath(QStringLiteral("in.csv"));
        writeFile(csv, "new,r3,k7\r\nnew,r4,k7\r\n");

        QStringList logged;
        int logShown = 0;
        int beeped = 0;
        InventoryPage::Window window;
        window.recordStore = [&] { return store; };
        window.showLog = [&] { ++logShown; };
        window.log = [&](const QString& line) { logged << line; };
        window.beep = [&] { ++beeped; };
        window.inFront = [&] { return inFront; };
        ScriptedDialogService dialogs;
        InventoryPage page(std::move(window), dialogs);
        QWidget device;
        device.resize(200, 100);
        page.setDeviceWindow(&device);
        QSignalSpy changed(&page, &InventoryPage::recordStoreChanged);
        QSignalSpy recorded(&page, &InventoryPage::recordImported);
        if (import) {
            dialogs.answerText(csv);
            page.importCsv();
        } else {
            page.open();
        }
        QVERIFY(QTest::qWaitFor([&] { return page.findChildren<Folder_Search*>().isEmpty(); }, 30000));

        QStringList expected;
        for (QString line : std::as_const(log))
            expected << line.replace(QStringLiteral("<store>"), QDir::toNativeSeparators(store))
                            .replace(QStringLiteral("<csv>"), QDir::toNativeSeparators(csv));
        QCOMPARE(logged, expected);
        QCOMPARE(logShown, shownLog);
        QCOMPARE(beeped, beeps);
        QCOMPARE(device.isVisible(), deviceShown);
        QCOMPARE(page.LabeledEdit2->text(), countBox);
        QCOMPARE(changed.size(), import ? 1 : 0);
        QCOMPARE(recorded.size(), import ? 2 : 0);
        QCOMPARE(dialogs.unanswered(), 0);
    }

    // A picture of the page with its counts, for looking at the layout.
    void renderPage() {
        TForm1* form = makeForm();
        writeFile(db() + QStringLiteral("/a/r1.ini"), QByteArray(300, 'x'));
        writeFile(db() + QStringLiteral("/b/r2.ini"), QByteArray(412, 'x'));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        openPage(form);
        // Ticked only for the picture; no import is started, so the store stays.
        form->delete_DB->setChecked(true);
        QCOMPARE(form->LabeledEdit1->text(), QStringLiteral("712Bytes"));
        const QString dir = shotFolder();
        QVERIFY(form->grab().save(dir + QStringLiteral("/invpage-page.png")));
    }
};

// The cases show real windows, so this needs the full QApplication and a platform that can expose
// and activate them.
QTEST_MAIN(TestInventoryPage)
#include "test_inventory_page.moc"
