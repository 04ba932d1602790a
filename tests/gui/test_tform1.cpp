/*
 * Drives the main window from outside: each test builds a TForm1 over a scripted dialog service,
 * presses its controls, and compares fields, log text, recorded dialogs and emitted requests with
 * exact expected values. One temporary folder serves as home, start-up folder and settings place
 * for the whole run, prepared once before the first window exists. Router operations run on their
 * own time, so tests wait for the finished signal or the busy flag before pressing on. Answers to
 * questions have to be queued before the click that raises them. The last test photographs the
 * pages and measures the controls.
 */
#include "DesktopEntryReader.h"
#include "ShotFolder.h"
#include "core/Error.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/TForm3.h"
#include "gui/main/CommandLine.h"
#include "gui/main/RouterFieldFilter.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <memory>

// Lets a QVariant hold a RouterRequest. QSignalSpy keeps signal arguments as QVariant, and the
// tests take them back with value<RouterRequest>().
Q_DECLARE_METATYPE(RouterRequest)

using Kind = ScriptedDialogService::Kind;

namespace {

// Pass phrase of the test installation and a stored password text made with it.
const QByteArray kPassPhrase = "abcde";
// Bound to kPassPhrase: initTestCase writes that phrase into the settings file, and commandLine()
// expects this text to come out as password123. Changing the phrase means making this text anew.
const QString kStoredPassword123 = QStringLiteral("TB54RcGURx+pruN=");

// The two messages are compared as whole texts, so a change of wording in the window has to be
// repeated here. They also tell which field was reported: with both fields empty, the tests expect
// the address message alone.
const QString kNoIp = QStringLiteral("IPアドレスを入力してください。");
const QString kNoPassword = QStringLiteral("パスワードを入力してください。");

// Compares the background with pure Qt::red exactly, so a paler warning shade would count as not
// red. The colour is read from the palette, so a style sheet that paints the field would not be
// noticed.
bool isRed(const QLineEdit* field) {
    return field->palette().color(QPalette::Base) == QColor(Qt::red);
}

} // namespace

// Tests share the home folder, the environment and m_dialogs, but each builds its own form. A
// shortcut file written by one test is still there for the next, which is why shortcutRefusals
// compares lists taken before and after instead of expecting an empty folder.
class TestTForm1 : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Handed to each form at construction, so it has to outlive them; the forms are locals of the
    // test functions and die first. It stands in for real boxes, which would stop an unattended
    // run.
    ScriptedDialogService m_dialogs;

    // Clears the dialog record before construction, not after, so a box raised by the constructor
    // still counts: startState and commandLine both check that there was none. Building a second
    // form therefore also drops what was recorded for the first.
    std::unique_ptr<TForm1> makeForm(const QStringList& args = {}) {
        m_dialogs.clear();
        auto form = std::make_unique<TForm1>(m_dialogs, args);
        return form;
    }

    // A form with a router filled in, the dialogs recorded from here on. Nothing listens at the
    // router's address and port, so an operation that runs ends at once with "connection refused".
    std::unique_ptr<TForm1> readyForm() {
        auto form = makeForm({QStringLiteral("127.0.0.1"), kStoredPassword123});
        // Unlike makeForm, this also forgets what construction showed, so a test can count boxes
        // from zero. The login is not given here and keeps its start value, root.
        m_dialogs.clear();
        return form;
    }

    // Every shortcut file anywhere under the test's home folder.
    QStringList desktopFiles() const {
        QStringList out;
        // Hidden files are included because the refusal row with address ".x" would leave a file
        // named ".x.desktop", which a plain listing passes over. Subfolders are searched from the
        // home folder down, so a file that escaped Desktop through "../x" is found as well.
        QDirIterator it(m_home.path(), {QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        // QDirIterator promises no order, and two of these lists are compared element by element,
        // so they are sorted first.
        out.sort();
        return out;
    }

    // Finds a control by its object name, at any depth below the form. The name has to fit the
    // type too: a QLabel asked for as a QLineEdit counts as absent.
    template <typename T> static T* child(QWidget* form, const char* name) {
        T* w = form->findChild<T*>(QLatin1String(name));
        // QVERIFY returns without a value and so cannot be used in a function that returns a
        // pointer. qFatal ends the whole run instead, which keeps callers from using a null
        // pointer.
        if (!w)
            qFatal("no control %s", name);
        return w;
    }

  private Q_SLOTS:
    // Runs once, before the other tests. The environment and the current folder are set here while
    // no form exists yet, so each form is built with the private settings and home already in
    // place.
    void initTestCase() {
        // Makes the type known at run time, as QSignalSpy needs to record a signal argument of a
        // type of our own.
        qRegisterMetaType<RouterRequest>();
        QVERIFY(m_home.isValid());
        // A private settings file holding the pass phrase, and a private home for the desktop folder.
        const QString ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QTcpServer probe; // a port that was free a moment ago: nothing listens there now
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // The number has to be read while the server still listens; after close() serverPort()
        // gives 0. Since listen() got no port, the system picked a free one.
        const QByteArray closedPort = QByteArray::number(probe.serverPort());
        probe.close();
        f.write("[cipher]\npass_phrase=" + kPassPhrase + "\n[router]\nftp_port=" + closedPort +
                "\n[timeouts]\nconnect=5\nreply=5\n");
        // Closing flushes the buffered text to disk before RUDODOVU_CONFIG names the file.
        // Otherwise a reader could meet an empty file until f leaves its scope.
        f.close();
        qputenv("RUDODOVU_CONFIG", ini.toLocal8Bit());
        // HOME is what brings the shortcuts into the temporary folder: shortcutIsWrittenToDesktop
        // looks for its file in Desktop below it. XDG_CONFIG_HOME keeps the lookup of
        // configuration files away from the account that runs the tests.
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
        // The start-up folder: opening the router list page makes its DB folder there.
        QVERIFY(QDir::setCurrent(m_home.path()));
    }

    // Pins the window as it stands with no arguments, before anything is pressed. Several later
    // tests lean on these values, such as the login root, the front page TabSheet4 and the empty
    // log.
    void startState() {
        auto form = makeForm();
        QCOMPARE(form->windowTitle(), QStringLiteral("KORVAnet K5/7/70 FTPツール"));
        QCOMPARE(form->IP->text(), QString());
        QCOMPARE(form->login->text(), QStringLiteral("root"));
        QCOMPARE(form->Enable_pass->text(), QString());
        // The form takes its start folder from the current directory, which initTestCase has moved
        // to the temporary home.
        QCOMPARE(form->StartDir, QDir::currentPath());
        QCOMPARE(form->CurrentModel, QString());
        QCOMPARE(form->DownloadDir, QString());
        QCOMPARE(child<QLabel>(form.get(), "SIDEA_VER")->text(), QString());
        QCOMPARE(child<QLabel>(form.get(), "SIDEB_VER")->text(), QString());
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QVERIFY(!form->Memo1->isReadOnly());
        QCOMPARE(form->ProgressBar1->value(), 0);
        QVERIFY(!form->Timer1->isActive());
        QCOMPARE(form->Timer1->interval(), 3000);
        QCOMPARE(m_dialogs.shown().size(), 0);

        auto* pc1 = child<QTabWidget>(form.get(), "PageControl1");
        auto* pc2 = child<QTabWidget>(form.get(), "PageControl2");
        QCOMPARE(pc1->tabPosition(), QTabWidget::West);
        QCOMPARE(pc1->currentWidget()->objectName(), QStringLiteral("TabSheet5"));
        QCOMPARE(pc2->currentWidget()->objectName(), QStringLiteral("TabSheet4"));
        const QStringList pages1{QStringLiteral("ファーム"), QStringLiteral("コンフィグ"),
                                 QStringLiteral("BOOT")};
        const QStringList names1{QStringLiteral("TabSheet1"), QStringLiteral("TabSheet2"),
                                 QStringLiteral("TabSheet5")};
        // Caption and object name are checked as a pair, because the page numbers do not follow
        // the positions: index 2 is BOOT and is named TabSheet5, not TabSheet3, which belongs to
        // the other tab control.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(pc1->tabText(i), pages1[i]);
            QCOMPARE(pc1->widget(i)->objectName(), names1[i]);
        }
        const QStringList pages2{QStringLiteral("表示"), QStringLiteral("ファームダウンロード"),
                                 QStringLiteral("ルーターリスト"), QStringLiteral("履歴")};
        const QStringList hints2{QStringLiteral("さまざまな情報を表示するタブです。"),
                                 QStringLiteral("MorvekのFTPサイトに接続します。"),
                                 QStringLiteral("複数のルーターの一括ファームアップが行えます。"),
                                 QStringLiteral("バックアップした設定の履歴を表示します。")};
        const QStringList names2{QStringLiteral("TabSheet3"), QStringLiteral("TabSheet4"),
                                 QStringLiteral("TabSheet6"), QStringLiteral("TabSheet7")};
        // Checked before the loop so that widget(i) is not null for i up to 3; a failed QCOMPARE
        // leaves the test here rather than letting the loop dereference a missing page.
        QCOMPARE(pc2->count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(pc2->tabText(i), pages2[i]);
            QCOMPARE(pc2->tabToolTip(i), hints2[i]);
            QCOMPARE(pc2->widget(i)->objectName(), names2[i]);
        }
        QCOMPARE(form->Memo1->parentWidget(), form->TabSheet3);
    }

    // Caption, hint, page and enabled state of every control.
    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("enabled");
        // The object name serves both as row tag and as lookup key, so a failure names the
        // control. An empty page means the control sits outside the pages and its place is not
        // checked; enabled is assumed unless the row says otherwise.
        const auto row = [](const char* name, const QString& caption, const QString& hint, const char* page,
                            bool enabled = true) {
            QTest::newRow(name) << QString::fromLatin1(name) << caption << hint << QString::fromLatin1(page)
                                << enabled;
        };
        row("IP", {}, QStringLiteral("FTPする対象装置のアドレスを入力します。"), "");
        row("login", QStringLiteral("root"), QStringLiteral("特権ユーザー用ID"), "");
        row("Enable_pass", {}, QStringLiteral("特権ユーザー用パスワード"), "");
        row("Get_FIRMINFO", QStringLiteral("FIRMINFO"), QStringLiteral("装置内のファームの状態を表示します"),
            "TabSheet1");
        row("GroupBox1", QStringLiteral("firm書き換え"), {}, "TabSheet1");
        row("PUT_FIRM_A", QStringLiteral("SIDE-A.frm"),
            QStringLiteral("PCからSIDE-Aにファームウェアを転送します。"), "TabSheet1");
        row("PUT_FIRM_B", QStringLiteral("SIDE-B.frm"),
            QStringLiteral("PCからSIDE-Bにファームウェアを転送します。"), "TabSheet1");
        row("GET_CONFINFO", QStringLiteral("CONFINFO"), QStringLiteral("設定ファイルの情報を表示します。"),
            "TabSheet2");
        row("GroupBox2", QStringLiteral("読み込み"), {}, "TabSheet2");
        row("GET_CFG_A", QStringLiteral("SIDE-A.cfg"), QStringLiteral("設定をSIDE-Aから読み込みます"),
            "TabSheet2");
        row("GET_CFG_B", QStringLiteral("SIDE-B.cfg"), QStringLiteral("設定をSIDE-Bから読み込みます"),
            "TabSheet2");
        row("GroupBox3", QStringLiteral("書き込み"), {}, "TabSheet2");
        row("PUT_CFG_A", QStringLiteral("SIDE-A.cfg"), QStringLiteral("表示中の内容をSIDE-Aに書き込みます"),
            "TabSheet2");
        row("PUT_CFG_B", QStringLiteral("SIDE-B.cfg"), QStringLiteral("表示中の内容をSIDE-Bに書き込みます"),
            "TabSheet2");
        row("boot_firm", QStringLiteral("変更しない"), QStringLiteral("次回起動時のファーム"), "TabSheet5");
        row("boot_conf", QStringLiteral("変更しない"), QStringLiteral("次回起動時のコンフィグ"), "TabSheet5");
        row("REBOOT", QStringLiteral("再起動"), QStringLiteral("装置を再起動します。"), "TabSheet5");
        row("CONFINFO", QStringLiteral("CONFINFO"), QStringLiteral("設定ファイルの情報を表示します。"),
            "TabSheet5");
        row("FIRMINFO", QStringLiteral("FIRMINFO"), QStringLiteral("装置内のファームの状態を表示します"),
            "TabSheet5");
        row("DISCON", QStringLiteral("切断"), {}, "TabSheet5");
        row("CreateShortcut", QStringLiteral("ショートカットの作成"),
            QStringLiteral("デスクトップにショートカットを作成します。"), "");
        row("Morvek_connect", QStringLiteral("FTPサイトに接続"),
            QStringLiteral("ftp.korvanet.exampleに接続します。"), "TabSheet4");
        // Six rows from here on pass false: the model and version lists and the four download
        // buttons start disabled in a window that has not connected to the maker's site.
        row("model", {}, QStringLiteral("ファームの種類を選択します"), "TabSheet4", false);
        row("Version_select", {}, {}, "TabSheet4", false);
        row("Morvek_Firm_get", QStringLiteral("PCにダウンロード"),
            QStringLiteral("ファームウェアをダウンロードします。 ディレクトリを自動的に作成します。"),
            "TabSheet4", false);
        row("PutFTP_A", QStringLiteral("SIDE-Aにダウンロード"),
            QStringLiteral("ダウンロード→SIDE-Aに書き込みの処理を行います。"), "TabSheet4", false);
        row("PutFTP_B", QStringLiteral("SIDE-Bにダウンロード"),
            QStringLiteral("ダウンロード→SIDE-Bに書き込みの処理を行います。"), "TabSheet4", false);
        row("PutFTP_AB", QStringLiteral("A/B両方にダウンロード"),
            QStringLiteral("SIDE-A/B両方に指定したファームをダウンロードします。"), "TabSheet4", false);
        row("Morvek_disconnect", QStringLiteral("切断"), QStringLiteral("FTP接続を切断します。"),
            "TabSheet4");
        row("Passive", QStringLiteral("パッシブモード"), QStringLiteral("FTPのデータ接続モードの設定です。"),
            "TabSheet4");
        row("Support", QStringLiteral("サポート対象外装置"),
            QStringLiteral("j4/6 k3を選択可能にします、上手く動作しなくても仕様です。"), "TabSheet4");
        row("SIDEA_VER", {}, {}, "TabSheet4");
        row("SIDEB_VER", {}, {}, "TabSheet4");
        row("cvs_export", QStringLiteral("CSVエクスポート"), {}, "TabSheet6");
        row("cvs_inport", QStringLiteral("CSVインポート"), {}, "TabSheet6");
        row("delete_DB", QStringLiteral("既存の情報を削除"), {}, "TabSheet6");
        row("LabeledEdit1", {}, {}, "TabSheet6");
        row("LabeledEdit2", {}, {}, "TabSheet6");
    }

    // Takes one row of controls_data and checks a fresh window against it. The text comes from a
    // different call for each kind of widget: push buttons and check boxes share QAbstractButton,
    // a drop-down list gives its current item, and a kind not listed leaves the text empty.
    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QString, hint);
        QFETCH(QString, page);
        QFETCH(bool, enabled);
        auto form = makeForm();
        auto* w = form->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            text = e->text();
        else if (auto* c = qobject_cast<QComboBox*>(w))
            text = c->currentText();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        QCOMPARE(text, caption);
        QCOMPARE(w->toolTip(), hint);
        // isEnabled() also turns false when a parent is disabled, so this is the state the user
        // meets and not just the control's own flag.
        QCOMPARE(w->isEnabled(), enabled);
        // isAncestorOf accepts any depth, so a button inside a group box still counts as lying on
        // its page. Comparing with the direct parent would fail for it.
        if (!page.isEmpty()) {
            QWidget* sheet = form->findChild<QWidget*>(page);
            QVERIFY(sheet && sheet->isAncestorOf(w));
        }
        if (auto* check = qobject_cast<QCheckBox*>(w))
            QVERIFY(!check->isChecked());
    }

    // The order of the boot items matters, not just their wording: rebootTakesBootSelections picks
    // them by index, where 0 must mean no change, 1 side A and 2 side B.
    void dropDownItemsAndLabels() {
        auto form = makeForm();
        const auto items = [](QComboBox* box) {
            QStringList out;
            for (int i = 0; i < box->count(); ++i)
                out << box->itemText(i);
            return out;
        };
        // The extra parentheses around the list are needed: the preprocessor would otherwise split
        // the macro's arguments at the commas inside the braces.
        QCOMPARE(items(form->boot_firm), (QStringList{"変更しない", "SIDE-A.frm", "SIDE-B.frm"}));
        QCOMPARE(items(form->boot_conf), (QStringList{"変更しない", "SIDE-A.cfg", "SIDE-B.cfg"}));
        QCOMPARE(form->boot_firm->currentIndex(), 0);
        QCOMPARE(form->boot_conf->currentIndex(), 0);
        QCOMPARE(form->model->count(), 0);
        QVERIFY(!form->model->isEditable());
        QVERIFY(!form->Version_select->isEditable());
        QCOMPARE(child<QLabel>(form.get(), "LabeledEdit1Label")->text(), QStringLiteral("使用HDD容量"));
        QCOMPARE(child<QLabel>(form.get(), "LabeledEdit2Label")->text(), QStringLiteral("登録台数"));
        QCOMPARE(child<QLabel>(form.get(), "LabeledEdit1Label")->buddy(), form->LabeledEdit1);
        QVERIFY(form->LabeledEdit1->isReadOnly());
        QVERIFY(form->LabeledEdit2->isReadOnly());
    }

    // Tab order of the window: each focus-chain stop counts for the named control that contains it.
    void keyboardOrder() {
        auto form = makeForm();
        // ProgressBar1 is in the order but takes no focus; Tab passes it by.
        QCOMPARE(form->ProgressBar1->focusPolicy(), Qt::NoFocus);
        // Listed by container, so the many stops inside a tab control stand for one entry.
        // ProgressBar1 is left out because it takes no focus.
        const QList<QWidget*> order{form->IP,           form->login,          form->Enable_pass,
                                    form->PageControl1, form->CreateShortcut, form->PageControl2};
        QList<QWidget*> seen;
        QWidget* w = form->IP;
        // nextInFocusChain() runs in a ring through the window's widgets, including those Tab
        // would skip. The walk ends when it is back at IP; the limit of 500 steps only keeps a
        // ring that misses IP from looping without end.
        for (int guard = 0; guard < 500; ++guard) {
            QWidget* owner = nullptr;
            for (QWidget* candidate : order)
                if (candidate == w || candidate->isAncestorOf(w))
                    owner = candidate;
            // Neighbouring stops of one owner are merged, and widgets with no owner in the list
            // are passed over. If the chain left PageControl1 and came back later, that control
            // would appear twice in seen and the comparison would fail.
            if (owner && (seen.isEmpty() || seen.last() != owner))
                seen << owner;
            w = w->nextInFocusChain();
            if (w == form->IP)
                break;
        }
        QCOMPARE(seen, order);

        // The order within the download page is not the order of the button names: Passive comes
        // between the side A and side B buttons, and Morvek_disconnect comes before PutFTP_AB.
        const QList<QWidget*> site{
            form->Morvek_connect, form->model,   form->Version_select, form->Morvek_Firm_get,
            form->PutFTP_A,       form->Passive, form->PutFTP_B,       form->Morvek_disconnect,
            form->PutFTP_AB,      form->Support};
        QList<QWidget*> siteSeen;
        w = form->Morvek_connect;
        // Collects the ten listed controls in the order the ring meets them and stops at the
        // tenth. A control missing from the chain would let an earlier one be collected again on
        // the next round, so the comparison fails then too.
        for (int guard = 0; guard < 500 && siteSeen.size() < site.size(); ++guard) {
            if (site.contains(w))
                siteSeen << w;
            w = w->nextInFocusChain();
        }
        QCOMPARE(siteSeen, site);
    }

    // Only the display is masked: text() still returns "ab1", which is what operations use, while
    // the screen shows one question mark per character.
    void enablePassShowsQuestionMarks() {
        auto form = makeForm();
        form->Enable_pass->setText(QStringLiteral("ab1"));
        QCOMPARE(form->Enable_pass->text(), QStringLiteral("ab1"));
        QCOMPARE(form->Enable_pass->displayText(), QStringLiteral("???"));
    }

    void commandLine_data() {
        // The arguments count by position: address, stored password, model, login. An empty string
        // holds its place, so in "blanks" the login is still the fourth word although password and
        // model are empty.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("model");
        QTest::newRow("none") << QStringList{} << ""
                              << ""
                              << "root"
                              << "";
        // A missing login leaves the start value root in the field, while a missing password stays
        // empty and is only complained about when an operation is pressed.
        QTest::newRow("only address") << QStringList{"10.1.2.3"} << "10.1.2.3"
                                      << ""
                                      << "root"
                                      << "";
        // An empty fourth argument counts as not given, so the login falls back to root. The
        // stored text is shown deciphered.
        QTest::newRow("four, empty login")
            << QStringList{"10.1.2.3", kStoredPassword123, "k70", ""} << "10.1.2.3"
            << "password123"
            << "root"
            << "k70";
        QTest::newRow("four") << QStringList{"r1", kStoredPassword123, "k7", "admin"} << "r1"
                              << "password123"
                              << "admin"
                              << "k7";
        // Quoted on the command line: one argument holding blanks, taken as it is.
        QTest::newRow("blanks") << QStringList{"my router", "", "", "op erator"} << "my router"
                                << ""
                                << "op erator"
                                << "";
        // The fifth word "c" must neither reach a field nor raise an error box.
        QTest::newRow("extra ignored") << QStringList{"a", "", "", "b", "c"} << "a"
                                       << ""
                                       << "b"
                                       << "";
    }

    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(QString, ip);
        QFETCH(QString, password);
        QFETCH(QString, login);
        QFETCH(QString, model);
        auto form = makeForm(args);
        QCOMPARE(form->IP->text(), ip);
        QCOMPARE(form->Enable_pass->text(), password);
        QCOMPARE(form->login->text(), login);
        // Counted from 1, so 3 is the model, which has no field of its own to read it from.
        QCOMPARE(form->commandLineArg(3), model);
        QCOMPARE(child<QLabel>(form.get(), "SIDEA_VER")->text(), QString());
        QVERIFY(m_dialogs.shown().isEmpty());
    }

    // A window opened with an address alone is valid; the gap shows only on the first operation.
    // One field is reported at a time, so IP has to stay unmarked.
    void onlyAddressThenOperationAsksForPassword() {
        auto form = makeForm({QStringLiteral("10.1.2.3")});
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        form->GET_CONFINFO->click();
        QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{kNoPassword});
        QVERIFY(isRed(form->Enable_pass));
        QVERIFY(!isRed(form->IP));
        QCOMPARE(requests.size(), 0);
    }

    void configOptionIsRemoved_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("positional");
        QTest::newRow("none") << QStringList{"a", "b"} << "" << QStringList{"a", "b"};
        QTest::newRow("first") << QStringList{"--config", "/x.ini", "a", "b"} << "/x.ini"
                               << QStringList{"a", "b"};
        // The option may stand between positional words and must leave no gap behind. The blank in
        // "/x y.ini" shows that its value is taken as one argument and not split again.
        QTest::newRow("between") << QStringList{"a", "--config", "/x y.ini", "b"} << "/x y.ini"
                                 << QStringList{"a", "b"};
        QTest::newRow("equals") << QStringList{"a", "--config=/x.ini"} << "/x.ini" << QStringList{"a"};
        // The empty second word has to survive parsing. If it were dropped, "k7" would slide into
        // the password's place.
        QTest::newRow("quoted blanks kept")
            << QStringList{"my router", "", "k7", "a b"} << "" << QStringList{"my router", "", "k7", "a b"};
    }

    void configOptionIsRemoved() {
        QFETCH(QStringList, args);
        QFETCH(QString, config);
        QFETCH(QStringList, positional);
        const CommandLine cl = CommandLine::parse(args);
        QCOMPARE(cl.configPath, config);
        QCOMPARE(cl.positional, positional);
    }

    // With the option as the last word there is no value to take, so parse() has to throw instead
    // of going on with an empty path.
    void configOptionWithoutValueIsAnError() {
        QVERIFY_THROWS_EXCEPTION(RudoError,
                                 CommandLine::parse({QStringLiteral("a"), QStringLiteral("--config")}));
    }

    // A mistyped option is refused rather than opened as a router's address; after "--" every word is
    // positional.
    void unknownOptionsAreRefusedUntilDoubleDash() {
        // "--help" is refused here as well: parse() does not deal with it, since
        // answerWithoutWindow() has its turn earlier, as the next test shows.
        for (const QString& bad : {QStringLiteral("--bogus"), QStringLiteral("-x"), QStringLiteral("--help")})
            QVERIFY_THROWS_EXCEPTION(RudoError, CommandLine::parse({QStringLiteral("10.0.0.1"), bad}));
        // The "--" itself is dropped from the result, and "-odd" after it passes although it looks
        // like an option. A lone "-" counts as a positional word even without it.
        const CommandLine cl =
            CommandLine::parse({QStringLiteral("--"), QStringLiteral("-odd"), QStringLiteral("x")});
        QCOMPARE(cl.positional, (QStringList{QStringLiteral("-odd"), QStringLiteral("x")}));
        QCOMPARE(CommandLine::parse({QStringLiteral("-")}).positional, QStringList{QStringLiteral("-")});
    }

    // Each argv here begins with the program name, unlike the lists given to parse(). An option is
    // not merely searched for: a "--help" that is the value of --config, or that follows "--",
    // must give no answer, so the window opens.
    void helpAndVersionAreAnsweredBeforeAnyWindow() {
        struct Case {
            std::vector<const char*> argv;
            QString starts; // empty: no answer, the window opens
        };
        const QString version = QStringLiteral("rudodovu ") + QStringLiteral(RUDO_VERSION);
        const std::vector<Case> cases = {
            {{"rudodovu", "--help"}, QStringLiteral("Usage: rudodovu")},
            {{"rudodovu", "10.0.0.1", "-h"}, QStringLiteral("Usage: rudodovu")},
            {{"rudodovu", "--version"}, version},
            {{"rudodovu", "--config", "--help", "10.0.0.1"}, {}}, // a settings file named "--help"
            {{"rudodovu", "--", "--help"}, {}},
            {{"rudodovu", "10.0.0.1"}, {}},
        };
        for (const Case& c : cases) {
            const std::optional<QString> answer =
                CommandLine::answerWithoutWindow(int(c.argv.size()), c.argv.data());
            // Compared first, so that the answer is only dereferenced when there is one and a
            // missing answer fails here. The text is then checked by its beginning alone, which
            // leaves the rest of the usage text free to change.
            QCOMPARE(answer.has_value(), !c.starts.isEmpty());
            if (answer)
                QVERIFY2(answer->startsWith(c.starts), qPrintable(*answer));
        }
    }

    // Typed characters outside - . 0-9 A-Z a-z _ are discarded before they reach the field.
    void keyFilter_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        // Three fields with five rows each give fifteen cases, so a field that lacks the filter is
        // named in the failing row. The last kind of row consists of refused characters only,
        // among them one outside Latin-1, and must leave the field empty.
        for (const char* field : {"IP", "login", "Enable_pass"}) {
            QTest::addRow("%s colon", field) << field << "1:2"
                                             << "12";
            QTest::addRow("%s slash", field) << field << "a/b"
                                             << "ab";
            QTest::addRow("%s blank", field) << field << "a b"
                                             << "ab";
            QTest::addRow("%s allowed", field) << field << "Az09-._"
                                               << "Az09-._";
            QTest::addRow("%s others", field) << field << "@!\"#$%&'()=~|\\^[]{};+*,<>?あ"
                                              << "";
        }
    }

    void keyFilter() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        auto form = makeForm();
        auto* edit = form->findChild<QLineEdit*>(field);
        // Needed because login starts with root, which would otherwise stand in front of the typed
        // text.
        edit->clear();
        for (QChar c : typed) {
            // QTest::keyClicks takes Latin-1 only; the events carry the typed character as their text.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            // Events sent directly still pass through the event filters installed on the field, so
            // this takes the same way as real typing. setText would bypass it.
            QApplication::sendEvent(edit, &press);
            QApplication::sendEvent(edit, &release);
        }
        QCOMPARE(edit->text(), expected);
        // Backspace is not a character to be discarded and must still work: "12" becomes "1",
        // while an empty field stays empty.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), expected.chopped(expected.isEmpty() ? 0 : 1));
    }

    // A changed address empties the version labels (see ipChangeEmptiesVersionLabels). The refused
    // keys must therefore be stopped before the field, not removed afterwards, or the label would
    // be lost although the address is the same.
    void discardedKeyIsNoChange() {
        auto form = makeForm({QStringLiteral("10.0.0.1")});
        form->SIDEA_VER->setText(QStringLiteral("FIRM VER:1.0"));
        QSignalSpy changes(form->IP, &QLineEdit::textChanged);
        QTest::keyClicks(form->IP, QStringLiteral(": /"));
        QCOMPARE(changes.size(), 0);
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:1.0"));
    }

    // Pasted text keeps only what could have been typed; what the program put there stays.
    void pasteKeepsOnlyTypeableCharacters() {
        auto form = makeForm();
        form->Enable_pass->setText(QStringLiteral("p!ss"));
        // The cursor stands after "p!", so the paste lands in the middle. Of " x:y" and its line
        // break only "xy" is kept, giving "p!xyss" with the cursor at 2 + 2 = 4. The "!" stays
        // because setText put it there, not the keyboard.
        form->Enable_pass->setCursorPosition(2);
        QApplication::clipboard()->setText(QStringLiteral(" x:y\n"));
        form->Enable_pass->paste();
        QCOMPARE(form->Enable_pass->text(), QStringLiteral("p!xyss"));
        QCOMPARE(form->Enable_pass->cursorPosition(), 4);

        form->IP->clear();
        QApplication::clipboard()->setText(QStringLiteral("192.168.0.1 \r\n"));
        form->IP->paste();
        QCOMPARE(form->IP->text(), QStringLiteral("192.168.0.1"));
        QCOMPARE(RouterFieldFilter::allowedOnly(QStringLiteral("a b:c_d")), QStringLiteral("abc_d"));
    }

    // Follows the check through its three outcomes on one form: no address, no password, both
    // present. The address is looked at first and the check stops at the first gap, so one call
    // gives one message and one red field.
    void checkIPPASSReportsFirstMissingField() {
        auto form = makeForm();
        QVERIFY(!form->checkIPPASS());
        QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{kNoIp});
        QCOMPARE(m_dialogs.shown().first().caption, QStringLiteral("RUDODovu"));
        QVERIFY(isRed(form->IP));
        QVERIFY(!isRed(form->Enable_pass));

        // A single typed character is enough to take the mark away; the check need not run again.
        QTest::keyClicks(form->IP, QStringLiteral("1"));
        QVERIFY(!isRed(form->IP));
        // Compared with a field that was not marked, since the normal background depends on the
        // style in use and has no fixed colour here.
        QCOMPARE(form->IP->palette().color(QPalette::Base), form->login->palette().color(QPalette::Base));

        m_dialogs.clear();
        QVERIFY(!form->checkIPPASS());
        QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{kNoPassword});
        QVERIFY(isRed(form->Enable_pass));
        QVERIFY(!isRed(form->IP));
        QTest::keyClicks(form->Enable_pass, QStringLiteral("x"));
        QVERIFY(!isRed(form->Enable_pass));

        m_dialogs.clear();
        QVERIFY(form->checkIPPASS());
        QVERIFY(m_dialogs.shown().isEmpty());
    }

    // Every router operation checks the fields first and sends nothing when one is missing.
    void everyOperationChecksFields() {
        auto form = makeForm();
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        const QList<QPushButton*> buttons{form->Get_FIRMINFO, form->FIRMINFO,  form->GET_CONFINFO,
                                          form->CONFINFO,     form->GET_CFG_A, form->GET_CFG_B,
                                          form->PUT_CFG_A,    form->PUT_CFG_B, form->PUT_FIRM_A,
                                          form->PUT_FIRM_B,   form->REBOOT};
        // Both fields are empty, and each of the eleven buttons must give the address message. The
        // record is emptied on each turn, so a button that says nothing is not covered by the
        // message of the one before.
        for (QPushButton* b : buttons) {
            m_dialogs.clear();
            b->click();
            QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{kNoIp});
        }
        QCOMPARE(requests.size(), 0);
    }

    void ipChangeEmptiesVersionLabels() {
        auto form = makeForm({QStringLiteral("10.0.0.1")});
        form->SIDEA_VER->setText(QStringLiteral("FIRM VER:1"));
        form->SIDEB_VER->setText(QStringLiteral("FIRM VER:2"));
        // Set by the program and not typed, so the labels must follow any change of the text. They
        // describe the router at the old address and would be wrong for the new one.
        form->IP->setText(QStringLiteral("10.0.0.2"));
        QCOMPARE(form->SIDEA_VER->text(), QString());
        QCOMPARE(form->SIDEB_VER->text(), QString());
    }

    // Which page comes to the front, and what each handler hands over.
    void operationRequests() {
        auto form = readyForm();
        // Two spies watch both ends of an operation: requested shows what the click handed over,
        // finished shows that it is over.
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        form->login->setText(QStringLiteral("admin"));

        form->Get_FIRMINFO->click();
        // The status query leaves the page alone until it ends, and then too while the maker's page
        // is in front.
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
        // Waiting here is required: while one operation holds the main connection the next click
        // would be refused, and requests would come out short of three.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
        form->GET_CFG_B->click();
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        // Brings another page to the front first, so that the check after CONFINFO shows a real
        // change of page and not one left over from GET_CFG_B.
        form->PageControl2->setCurrentWidget(form->TabSheet6);
        form->CONFINFO->click();
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 10000);

        QCOMPARE(requests.size(), 3);
        // The first index picks the emission, the second the argument. The login typed into the
        // field after construction must be in the request, so the target is put together at the
        // click.
        const auto r0 = requests.at(0).at(0).value<RouterRequest>();
        QCOMPARE(r0.kind, RouterRequest::Kind::FirmInfo);
        QCOMPARE(r0.target.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(r0.target.user, QStringLiteral("admin"));
        QCOMPARE(r0.target.password, QStringLiteral("password123"));
        const auto r1 = requests.at(1).at(0).value<RouterRequest>();
        QCOMPARE(r1.kind, RouterRequest::Kind::GetConfig);
        QCOMPARE(r1.side, RouterSide::B);
        QCOMPARE(requests.at(2).at(0).value<RouterRequest>().kind, RouterRequest::Kind::ConfInfo);
        // Nothing listens there: each operation failed before its transfer step, so the log was
        // never cleared or filled, and each reached the error box with the system's words.
        QCOMPARE(form->Memo1->toPlainText(), QString());
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 3);
        for (const QString& e : errors)
            QVERIFY2(e.contains(QStringLiteral("refused"), Qt::CaseInsensitive), qPrintable(e));
        // The total equals the number of error boxes, so no message or question came up beside
        // them.
        QCOMPARE(m_dialogs.shown().size(), 3);
        QVERIFY(!form->mainConnectionBusy());
    }

    // The write names side and address, warns, defaults to No, and says when the log does not hold a
    // configuration read from a side.
    void configWriteAsksFirst_data() {
        // Filled by the program with loadLog(), so the second row stands for text that came from
        // an operation and not from a side's configuration file. Both rows expect the warning,
        // each with its own reason in brackets.
        QTest::addColumn<QString>("log"); // empty: nothing loaded
        QTest::addColumn<QString>("note");
        QTest::newRow("nothing") << QString() << QStringLiteral("（設定を読み込んでいません）");
        QTest::newRow("message") << QStringLiteral("line 1\r\nline\u00a02\r\n")
                                 << QStringLiteral("（操作のメッセージです）");
    }
    void configWriteAsksFirst() {
        QFETCH(QString, log);
        QFETCH(QString, note);
        auto form = readyForm();
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        // loadLog() is left out for the empty row: the test wants the state in which nothing was
        // loaded, not a log loaded with empty text.
        if (!log.isEmpty())
            form->loadLog(log);

        // Queued before the click, because the handler asks and goes on within the click itself.
        // With No, the request count has to stay at 0.
        m_dialogs.answerNo();
        form->PUT_CFG_A->click();
        QCOMPARE(m_dialogs.shown().size(), 1);
        const auto asked = m_dialogs.shown().first();
        QCOMPARE(asked.kind, Kind::Question);
        QCOMPARE(asked.text.split('\n'),
                 (QStringList{QStringLiteral("書き込み先: 127.0.0.1 の SIDE-A.cfg"),
                              QStringLiteral("注意: 表示中の内容は装置から読み込んだ設定ではありません") +
                                  note + QStringLiteral("。"),
                              QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？")}));
        QCOMPARE(asked.icon, DialogService::Icon::Warning);
        QCOMPARE(asked.defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(requests.size(), 0);

        m_dialogs.answerYes();
        form->PUT_CFG_B->click();
        // The record is not cleared between the two writes, so the second question is taken from
        // its end.
        QVERIFY(m_dialogs.shown().last().text.startsWith(
            QStringLiteral("書き込み先: 127.0.0.1 の SIDE-B.cfg\n")));
        QCOMPARE(requests.size(), 1);
        const auto r = requests.first().first().value<RouterRequest>();
        QCOMPARE(r.kind, RouterRequest::Kind::PutConfig);
        QCOMPARE(r.side, RouterSide::B);
        // The line ends have become plain LF, but the no-break space is kept.
        // QPlainTextEdit::toPlainText() would turn it into an ordinary blank, so a configuration
        // read that way would reach the router altered.
        QCOMPARE(r.configText, log.isEmpty() ? QString() : QStringLiteral("line 1\nline\u00a02\n"));
        QCOMPARE(m_dialogs.unanswered(), 0);
    }

    // Edits typed into the log are not replaced without asking (warning, No by default); text the
    // program put there is.
    void replacingEditedLogAsksFirst() {
        auto form = readyForm();
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        form->loadLog(QStringLiteral("hostname a\r\n"));
        // No answer is queued for this click, and one request is expected: text put there by
        // loadLog() may be replaced without asking.
        form->Get_FIRMINFO->click();
        QCOMPARE(requests.size(), 1);
        QTRY_VERIFY(!form->mainConnectionBusy());
        QVERIFY(!form->logHoldsUnwrittenEdits());

        form->loadLog(QStringLiteral("hostname a\r\n"));
        // The cursor goes to the end so that the insertion appends. Changing Memo1 directly, past
        // loadLog() and addLogLine(), is what makes the text count as edited.
        form->Memo1->moveCursor(QTextCursor::End);
        form->Memo1->insertPlainText(QStringLiteral("ntp server 10.0.0.1"));
        QVERIFY(form->logHoldsUnwrittenEdits());
        const QString edited = form->logText();
        m_dialogs.clear();
        for (QPushButton* b : {form->Get_FIRMINFO, form->GET_CONFINFO, form->GET_CFG_A, form->PUT_FIRM_B,
                               form->REBOOT, form->CreateShortcut}) {
            // One No for each of the six buttons. Reboot and shortcut belong here too, since they
            // write their own lines into the log and would replace the edits.
            m_dialogs.answerNo();
            b->click();
        }
        QCOMPARE(m_dialogs.shown().size(), 6);
        for (const auto& shown : m_dialogs.shown()) {
            QCOMPARE(shown.kind, Kind::Question);
            QVERIFY(shown.text.contains(QStringLiteral("まだ装置に書き込まれていません")));
            QCOMPARE(shown.icon, DialogService::Icon::Warning);
            QCOMPARE(shown.defaultButton, DialogService::DefaultButton::No);
        }
        // Still the one request from before the edit. Together with the unchanged log text this
        // shows that No stops the action before it touches anything.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(form->logText(), edited);

        // Yes goes on.
        m_dialogs.clear();
        m_dialogs.answerYes();
        form->GET_CFG_B->click();
        QCOMPARE(requests.size(), 2);
        // The operation let through by Yes is still running; waiting for it keeps the form from
        // being destroyed in the middle of it.
        QTRY_VERIFY(!form->mainConnectionBusy());
    }

    // What the reboot tells when RESET went out but no final reply came, and when it failed.
    void rebootOutcomes() {
        auto form = readyForm();
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        // The runner takes the place of the network part, so the two outcomes can be produced at
        // will. Here it reports that the reset has begun and then throws the exception for a
        // missing confirmation, which must lead to a warning and not to an error box.
        form->setRebootRunner(
            [](FtpConnection&, const RouterTarget&, const QString&, const QString&, RouterOpObserver& obs) {
                obs.resetStarted();
                throw RouterRestartUnconfirmed(QStringLiteral("No reply to STOR RESET within 2 s"));
            });
        form->REBOOT->click();
        // wait() notices only signals that arrive while it runs, so the test also counts on the
        // reboot ending after click() has returned.
        QVERIFY(finished.wait(5000));
        QCOMPARE(
            form->logText(),
            QStringLiteral("装置を再起動します。\n装置から応答がありません。再起動中の可能性があります。"));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::Message);
        QCOMPARE(m_dialogs.shown().first().icon, DialogService::Icon::Warning);
        QCOMPARE(m_dialogs.shown().first().text,
                 QStringLiteral("装置から応答がありません。再起動中の可能性があります。 (127.0.0.1)\n"
                                "しばらく待ってから、FIRMINFOで状態を確認してください。"));
        // The second argument of the signal tells success. An unconfirmed restart counts as not
        // successful, even though the box is only a warning.
        QCOMPARE(finished.first().at(1).toBool(), false);
        // Keeps a timer tick from falling into the pictures and the second reboot below.
        form->Timer1->stop();
        {
            const QString dir = shotFolder();
            QVERIFY(form->grab().save(dir + QStringLiteral("/reboot-unconfirmed-window.png")));
            // A real box is built with the recorded texts, because the scripted service puts
            // nothing on the screen. It is opened with show() and not exec(), which would wait for
            // a click, and it goes away at the end of the block.
            QMessageBox box(QMessageBox::Warning, m_dialogs.shown().first().caption,
                            m_dialogs.shown().first().text, QMessageBox::Ok, form.get());
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            QVERIFY(box.grab().save(dir + QStringLiteral("/reboot-unconfirmed-box.png")));
        }

        m_dialogs.clear();
        // This time the runner throws before resetStarted(), so the reboot has plainly failed and
        // an error box is due. The message carries the control characters ESC and BEL, which must
        // be shown as \e and \x07.
        form->setRebootRunner(
            [](FtpConnection&, const RouterTarget&, const QString&, const QString&, RouterOpObserver&) {
                throw RudoError(QStringLiteral("Login \x1b]0;OWNED\x07"));
            });
        form->REBOOT->click();
        QVERIFY(finished.wait(5000));
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral("再起動に失敗しました (127.0.0.1)\n"
                                            "エラーが発生しました（Login \\e]0;OWNED\\x07）")});
    }

    void firmwareWriteAsksForFile() {
        auto form = readyForm();
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        // Cancel has to end the action without a request and without a further box.
        m_dialogs.answerCancel();
        form->PUT_FIRM_A->click();
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::OpenFile);
        QCOMPARE(m_dialogs.shown().first().caption, QStringLiteral("送信するファームを選択してください"));
        QCOMPARE(m_dialogs.shown().first().text, QStringLiteral("frmファイル (*.frm)"));
        QCOMPARE(requests.size(), 0);

        // Only the chosen path is checked in the request; the test creates no such file.
        m_dialogs.answerText(QStringLiteral("/tmp/image.frm"));
        form->PUT_FIRM_B->click();
        QCOMPARE(requests.size(), 1);
        const auto r = requests.first().first().value<RouterRequest>();
        QCOMPARE(r.kind, RouterRequest::Kind::PutFirmware);
        QCOMPARE(r.side, RouterSide::B);
        QCOMPARE(r.imagePath, QStringLiteral("/tmp/image.frm"));
    }

    void rebootTakesBootSelections() {
        auto form = readyForm();
        // The boot side's state is read first; both sides are valid.
        int reads = 0;
        // Stands in for the status query and counts its calls. Both sides are reported with a
        // version, so choosing either of them raises no objection.
        form->setFirmInfoReader([&reads](FtpConnection&, const RouterTarget&, RouterOpObserver&) {
            ++reads;
            return QStringLiteral("SIDE-A FIRM VER:1.0\r\nSIDE-B FIRM VER:2.0\r\n");
        });
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        // Three reboots in a row with different choices: none, firmware 2, then firmware 2 with
        // configuration 1. Only the choice of a firmware side calls for a look at the router's
        // state.
        form->REBOOT->click();
        form->boot_firm->setCurrentIndex(2);
        form->REBOOT->click();
        // The request comes only after the state has been read, hence the wait. If it was already
        // emitted during the click, wait() runs out and the size check lets the test pass.
        QVERIFY(requests.wait(5000) || requests.size() == 2);
        form->boot_conf->setCurrentIndex(1);
        form->REBOOT->click();
        // Checked without waiting: the state for this address is known by now, so the third
        // request must be out as soon as the click returns.
        QCOMPARE(requests.size(), 3);
        QCOMPARE(reads, 1); // read once per address
        const auto boot = [&](int i) {
            const auto r = requests.at(i).at(0).value<RouterRequest>();
            return QStringList{r.bootFirm, r.bootConf};
        };
        // Index 0 has to arrive as an empty string, which means the setting stays as it is. The
        // item's visible caption must not end up in the request.
        QCOMPARE(boot(0), (QStringList{QString(), QString()}));
        QCOMPARE(boot(1), (QStringList{QStringLiteral("SIDE-B.frm"), QString()}));
        QCOMPARE(boot(2), (QStringList{QStringLiteral("SIDE-B.frm"), QStringLiteral("SIDE-A.cfg")}));
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
    }

    // While an operation holds the main connection a second one is refused; the reboot has its own.
    void busyMainConnectionRefusesSecondOperation() {
        auto form = readyForm();
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);
        // The flag is set by hand, so no operation has to be kept running while the buttons are
        // tried.
        form->setMainConnectionBusy(true);
        for (QPushButton* b :
             {form->Get_FIRMINFO, form->GET_CONFINFO, form->GET_CFG_A, form->PUT_CFG_A, form->PUT_FIRM_A}) {
            m_dialogs.clear();
            b->click();
            // A single box also means that PUT_CFG_A puts no question and PUT_FIRM_A opens no file
            // choice: the refusal comes before either.
            QCOMPARE(m_dialogs.shown().size(), 1);
            QCOMPARE(m_dialogs.shown().first().kind, Kind::Message);
            QVERIFY(m_dialogs.shown().first().text.contains(QStringLiteral("実行中")));
        }
        QCOMPARE(requests.size(), 0);
        // The reboot goes through with the flag still set, so it does not depend on the main
        // connection. Once the flag is cleared, an ordinary read is accepted again and makes it
        // two requests.
        form->REBOOT->click();
        QCOMPARE(requests.size(), 1);
        form->setMainConnectionBusy(false);
        form->GET_CFG_A->click();
        QCOMPARE(requests.size(), 2);
    }

    void disconnectWithoutConnectionShowsNothing() {
        auto form = readyForm();
        // Nothing to disconnect is not an error: no box, no log line, and the front page stays
        // where it was.
        form->DISCON->click();
        QVERIFY(m_dialogs.shown().isEmpty());
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
    }

    void timerSwitchesItselfOff() {
        auto form = readyForm();
        form->Timer1->start();
        // The handler is called directly, which spares the interval of 3000 ms. It must stop the
        // timer itself, so that one start gives one tick.
        form->Timer1Timer();
        QVERIFY(!form->Timer1->isActive());
    }

    void operationLog() {
        auto form = makeForm();
        form->addLogLine(QStringLiteral("one"));
        form->addLogLine(QStringLiteral("二"));
        // Lines are joined by a break, with none after the last one, so the first line does not
        // leave a blank above it.
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("one\n二"));
        form->loadLog(QStringLiteral("A\r\nB\rC\n"));
        QCOMPARE(form->logLine(0), QStringLiteral("A"));
        QCOMPARE(form->logLine(1), QStringLiteral("B"));
        QCOMPARE(form->logLine(2), QStringLiteral("C"));
        QCOMPARE(form->logLine(3), QString());
        QCOMPARE(form->logLine(7), QString());
        form->clearLog();
        QCOMPARE(form->logText(), QString());
        QCOMPARE(form->logLine(0), QString());
    }

    void progressBar() {
        auto form = makeForm();
        // The maximum is set before the position in each case here, as the position is judged
        // against it. These sizes fit the bar and appear unscaled.
        form->setProgressMaximum(1'000'000);
        form->setProgressPosition(250'000);
        QCOMPARE(form->ProgressBar1->maximum(), 1'000'000);
        QCOMPARE(form->ProgressBar1->value(), 250'000);
        // A transfer of a few hundred bytes (or of unknown size) does not move the bar.
        for (qint64 small : {qint64(300), TForm1::kProgressMinBytes - 1, qint64(-1)}) {
            // Starts each size from zero, so a bar that moves is due to that size alone. For 300
            // bytes the position 150 must be ignored; for the unknown size -1 the position is -1 /
            // 2 = 0.
            form->resetProgress();
            form->setProgressMaximum(small);
            form->setProgressPosition(small / 2);
            QCOMPARE(form->ProgressBar1->value(), 0);
        }
        // Beyond the bar's range the proportion is kept.
        const qint64 big = 6'000'000'000LL;
        // Six thousand million bytes do not fit the int range of QProgressBar, which ends at
        // 2,147,483,647, so the window has to scale them.
        form->setProgressMaximum(big);
        form->setProgressPosition(big / 2);
        QVERIFY(form->ProgressBar1->maximum() > 0);
        // Only the share is compared, rounded to whole percent, which leaves the scale open:
        // 3,000,000,000 of 6,000,000,000 must show as 50. The check above keeps the division from
        // meeting a zero.
        QCOMPARE(qRound(100.0 * form->ProgressBar1->value() / form->ProgressBar1->maximum()), 50);
        form->resetProgress();
        QCOMPARE(form->ProgressBar1->value(), 0);
    }

    void errorBox() {
        auto form = makeForm();
        form->showError(QStringLiteral("550 No such file"));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::Error);
        QCOMPARE(m_dialogs.shown().first().icon, DialogService::Icon::Critical);
        QCOMPARE(m_dialogs.shown().first().caption, QStringLiteral("RUDODovu"));
        QCOMPARE(m_dialogs.shown().first().text, QStringLiteral("550 No such file"));

        // Control characters from a server show as escapes, in the box and in the log.
        m_dialogs.clear();
        // Heading and detail are joined by a real line break, while the CR LF inside the detail is
        // shown as the text \r\n. A server's reply thus cannot add lines of its own to the box.
        form->showFailure(QStringLiteral("FIRMINFOの読み込みに失敗しました (10.0.0.1)"),
                          QStringLiteral("530 \x1b]0;OWNED\x07\r\nx"));
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral(
                     "FIRMINFOの読み込みに失敗しました (10.0.0.1)\n530 \\e]0;OWNED\\x07\\r\\nx")});
        // The log treats line ends and tabs as layout and keeps them; ESC and BEL become visible
        // escapes here as well.
        form->loadLog(QStringLiteral("SIDE-A \x1b[2J\aok\r\nB\tC\r\n"));
        QCOMPARE(form->logText(), QStringLiteral("SIDE-A \\e[2J\\x07ok\nB\tC\n"));
        form->addLogLine(QStringLiteral("\x1b[31mred"));
        QCOMPARE(form->logLine(3), QStringLiteral("\\e[31mred"));
    }

    // The shortcut reports a missing address differently from the router operations: in the log,
    // with no box and no red field. The earlier line "old" is replaced without a question, since
    // the program wrote it.
    void shortcutWithoutAddress() {
        auto form = makeForm();
        form->addLogLine(QStringLiteral("old"));
        form->CreateShortcut->click();
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QCOMPARE(form->Memo1->toPlainText(), kNoIp);
        QVERIFY(m_dialogs.shown().isEmpty());
        QVERIFY(!isRed(form->IP));
    }

    void shortcutIsWrittenToDesktop() {
        auto form =
            makeForm({QStringLiteral("10.9.8.7"), kStoredPassword123, QString(), QStringLiteral("admin")});
        form->CreateShortcut->click();
        QVERIFY2(m_dialogs.shown().isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        const QString path = m_home.filePath(QStringLiteral("Desktop/10.9.8.7.desktop"));
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("デスクトップにショートカットを追加します。\n"
                                                            "ショートカットを作成しました: ") +
                                                 path);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool ok = false;
        // The command is packed twice in a desktop entry, as an Exec line with quoting and then as
        // an escaped string value. It is undone from the outside in: unescapeValue first, then
        // splitExec.
        const auto raw = DesktopEntryReader::rawValues(QString::fromUtf8(f.readAll()), &ok);
        QVERIFY(ok);
        QString exec;
        QStringList args;
        QVERIFY(DesktopEntryReader::unescapeValue(raw.value(QStringLiteral("Exec")), exec));
        QVERIFY(DesktopEntryReader::splitExec(exec, args));
        // The empty model is written as an argument of its own. Without it "admin" would move to
        // third place and be read as the model. The password stands there in its stored form, not
        // in clear.
        QCOMPARE(args, (QStringList{QCoreApplication::applicationFilePath(), QStringLiteral("10.9.8.7"),
                                    kStoredPassword123, QString(), QStringLiteral("admin")}));
        QVERIFY(QFileInfo(path).isExecutable());

        // Started from the shortcut, the window shows the same router.
        auto again = makeForm(CommandLine::parse(args.mid(1)).positional);
        // The arguments went in through parse() with the program path cut off, as at a real start.
        // This closes the circle: what the shortcut holds is enough to show the same router again.
        QCOMPARE(again->IP->text(), QStringLiteral("10.9.8.7"));
        QCOMPARE(again->Enable_pass->text(), QStringLiteral("password123"));
        QCOMPARE(again->login->text(), QStringLiteral("admin"));
    }

    // Nothing is announced or written when the shortcut cannot be made; the error box says why.
    void shortcutRefusals_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        // The part that the error must contain, so the user sees which address was refused. Where
        // it is empty the check only shows that an error came, since any text contains the empty
        // string.
        QTest::addColumn<QString>("errorPart");
        // With this address the name would lead out of the Desktop folder into its parent. The
        // next row would need a subfolder, and the one after it would give a file the desktop does
        // not show.
        QTest::newRow("parent folder") << "../x"
                                       << "pw"
                                       << "../x";
        QTest::newRow("path") << "a/b"
                              << "pw"
                              << "a/b";
        QTest::newRow("hidden") << ".x"
                                << "pw"
                                << ".x";
        // U+301C has no code in CP932, so this password cannot be put into its stored form and no
        // entry can be written.
        QTest::newRow("not CP932") << "10.0.0.5" << QStringLiteral("\u301c") << "";
    }

    void shortcutRefusals() {
        QFETCH(QString, address);
        QFETCH(QString, password);
        QFETCH(QString, errorPart);
        // Taken before the attempt, because the shared home may already hold the entry written by
        // shortcutIsWrittenToDesktop.
        const QStringList before = desktopFiles();
        auto form = makeForm();
        // Set by the program, as the router list does, so the key filter does not apply.
        form->IP->setText(address);
        form->Enable_pass->setText(password);
        form->CreateShortcut->click();
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QVERIFY(m_dialogs.texts(Kind::Error).first().contains(errorPart));
        // The line announcing the shortcut must not appear either, so the checks have to run
        // before the first log entry.
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(desktopFiles(), before);
    }

    void otherWindowsExistHidden() {
        auto form1 = makeForm();
        TForm2 form2(m_dialogs);
        TForm3 form3(m_dialogs);
        // The global pointers are set by construction alone; nothing in this test assigns them.
        QCOMPARE(Form1, form1.get());
        QCOMPARE(Form2, &form2);
        QCOMPARE(Form3, &form3);
        QCOMPARE(form2.windowTitle(), QStringLiteral("機器の選択"));
        QVERIFY(!form2.isVisible());
        QVERIFY(!form3.isVisible());
        // Qt ends the program when the last visible window with this attribute is closed. The
        // selection window must not count among those.
        QVERIFY(!form2.testAttribute(Qt::WA_QuitOnClose));
    }

    // Pictures of every page for looking at the layout; a control cut short by its page fails here.
    void renderPages() {
        auto form = makeForm({QStringLiteral("192.168.100.200"), kStoredPassword123});
        form->addLogLine(QStringLiteral("SIDE-A FIRM VER:02.01(00) 2020/01/01"));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QString dir = shotFolder();
        QStringList cutShort;
        // Four pages on the right times three on the left give twelve pictures, named
        // main-<right>-<left>.png, so each combination is laid out and measured once.
        for (int p2 = 0; p2 < form->PageControl2->count(); ++p2) {
            for (int p1 = 0; p1 < form->PageControl1->count(); ++p1) {
                form->PageControl1->setCurrentIndex(p1);
                form->PageControl2->setCurrentIndex(p2);
                // Lets the page change and its layout take effect before the picture is taken and
                // the widths are read.
                QApplication::processEvents();
                const QPixmap shot = form->grab();
                QVERIFY(!shot.isNull());
                QVERIFY(shot.save(QStringLiteral("%1/main-%2-%3.png").arg(dir).arg(p2).arg(p1)));
                for (QWidget* w : form->findChildren<QWidget*>()) {
                    // Controls on the pages behind are not visible and may not have been laid out
                    // yet; they are measured when their own page comes to the front.
                    if (!w->isVisible())
                        continue;
                    bool fits = true;
                    // Text width plus an allowance for the frame: a button with 90 pixels of text
                    // needs at least 98. Check boxes get 20 for the box itself, and drop-down
                    // lists are asked for their own minimum. A visible scroll arrow means that the
                    // tabs do not fit.
                    if (auto* b = qobject_cast<QPushButton*>(w))
                        fits = b->fontMetrics().horizontalAdvance(b->text()) + 8 <= b->width();
                    else if (auto* c = qobject_cast<QCheckBox*>(w))
                        fits = c->fontMetrics().horizontalAdvance(c->text()) + 20 <= c->width();
                    else if (auto* c = qobject_cast<QComboBox*>(w))
                        fits = c->minimumSizeHint().width() <= c->width();
                    else if (w->objectName().startsWith(QLatin1String("Scroll"))) // a tab bar's scroll arrows
                        fits = false;
                    // The parent's name helps to find controls that have none themselves. Controls
                    // outside the pages are met in all twelve rounds, so a name already listed is
                    // not added again.
                    const QString name = w->objectName() + QLatin1Char('@') + w->parentWidget()->objectName();
                    if (!fits && !cutShort.contains(name))
                        cutShort << name;
                }
            }
        }
        // The check stands after the loops so that one run names every control found too narrow
        // and saves the full set of pictures.
        QVERIFY2(cutShort.isEmpty(), qPrintable(cutShort.join(QStringLiteral(", "))));
        // A range and not a fixed size, as fonts and styles differ between machines.
        QVERIFY(form->width() >= 600 && form->width() <= 700);
        QVERIFY(form->height() >= 290 && form->height() <= 360);
    }
};

// Supplies main() with the application object that widgets need. The generated moc file is
// included below it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(TestTForm1)
#include "test_tform1.moc"
