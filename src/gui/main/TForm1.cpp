#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/firmware/MakerSitePage.h" // Maker's firmware page
#include "gui/inventory/TForm2.h"
#include "gui/main/RouterFieldFilter.h"
#include "gui/shared/AppStyle.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"
#include "gui/shared/NamedWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>

TForm1* Form1 = nullptr;

namespace {

// Width of the left column holding the router fields and operations: the page control's vertical tabs
// plus the widest drop-down list ("変更しない" and its arrow).
constexpr int kLeftColumnWidth = 126;

using NamedWidget::button;
using NamedWidget::named;

QComboBox* dropDown(QWidget* parent, const char* name, const QStringList& items, const QString& hint) {
    auto* box = named(new QComboBox(parent), name, hint);
    box->addItems(items);
    return box;
}

// Passing the parent to the layout's constructor installs it there at once, so widgets added to it
// later need no further step to be placed.
QVBoxLayout* compactColumn(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    return layout;
}

void colourRed(QLineEdit* field) {
    QPalette p = field->palette();
    p.setColor(QPalette::Base, Qt::red);
    field->setPalette(p);
}

// Runs on each text change, so it acts only when the background is the red that colourRed set. The
// default palette sets no colours of its own, and the field goes back to the inherited ones.
void restoreNormalColour(QLineEdit* field) {
    if (field->palette().color(QPalette::Base) == QColor(Qt::red))
        field->setPalette(QPalette());
}

} // namespace

TForm1::TForm1(DialogService& dialogs, const QStringList& args, QWidget* parent)
    : QWidget(parent), IdFTP1(std::make_shared<FtpConnection>()), m_dialogs(dialogs), m_args(args),
      m_rebootRunner(
          [](FtpConnection& ftp, const RouterTarget& target, const QString& bootFirm, const QString& bootConf,
             RouterOpObserver& observer) { RouterOps::reboot(ftp, target, bootFirm, bootConf, observer); }),
      m_firmInfoReader([](FtpConnection& ftp, const RouterTarget& target, RouterOpObserver& observer) {
          return RouterOps::getFirmInfo(ftp, target, observer);
      }) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("KORVAnet K5/7/70 FTPツール"));
    setFont(AppStyle::font(12));
    buildControls();
    setKeyboardOrder();
    // Set before FormCreate, so the global already points here while the settings are read and a
    // message may appear.
    Form1 = this;

    resize(611, 299);
    // The size is fixed before this, since centring works on the current geometry. With no screen
    // the window is left where the window system puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    FormCreate();
    connectInventoryPage(); // Inventory page
    connectMakerPage();     // Maker's firmware page
    connectHistoryPage();   // History page
}

TForm1::~TForm1() {
    // The router list may outlive this window; its upgrade no longer reaches 中止 here.
    if (m_deviceWindow)
        disconnect(m_deviceWindow, nullptr, this, nullptr);
    // The jobs go first, while the window they report to is whole: each aborts what it can and
    // waits a bounded time for its thread.
    abortAllOperations();
    shutDownMakerPage(); // Maker's firmware page
    qDeleteAll(findChildren<BackgroundJob*>(Qt::FindDirectChildrenOnly));
    // The other windows may outlive this one: from here on they no longer reach it.
    unlink();
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::buildControls() {
    PageControl2 = named(new QTabWidget(this), "PageControl2");
    TabSheet3 = named(new QWidget, "TabSheet3");
    buildMakerPage();
    buildInventoryPage();
    PageControl2->addTab(TabSheet3, QStringLiteral("表示"));
    PageControl2->addTab(TabSheet4, QStringLiteral("ファームダウンロード"));
    PageControl2->addTab(TabSheet6, QStringLiteral("ルーターリスト"));
    PageControl2->setTabToolTip(0, QStringLiteral("さまざまな情報を表示するタブです。"));
    PageControl2->setTabToolTip(1, QStringLiteral("MorvekのFTPサイトに接続します。"));
    PageControl2->setTabToolTip(2, QStringLiteral("複数のルーターの一括ファームアップが行えます。"));

    Memo1 = named(new QPlainTextEdit(TabSheet3), "Memo1");
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* logLayout = new QVBoxLayout(TabSheet3);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(Memo1);
    connect(Memo1, &QPlainTextEdit::textChanged, this, &TForm1::logEditedByOperator);

    buildHistoryPage();
    PageControl2->setCurrentWidget(TabSheet4);

    ProgressBar1 = named(new QProgressBar(this), "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFixedHeight(14);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(3000);
    Timer1->setSingleShot(true);
    Timer1->setTimerType(Qt::PreciseTimer); // a coarse timer may fire a few per cent early
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    auto* top = new QHBoxLayout;
    top->setSpacing(4);
    top->addWidget(buildLeftColumn());
    top->addWidget(PageControl2, 1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    outer->setSpacing(4);
    outer->addLayout(top, 1);
    Abort_Job = button(this, "Abort_Job", QStringLiteral("中止"),
                       QStringLiteral("実行中のファームウェアの転送を中止します。"));
    Abort_Job->setEnabled(false);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(4);
    bottom->addWidget(ProgressBar1, 1);
    bottom->addWidget(Abort_Job);
    outer->addLayout(bottom);
}

QWidget* TForm1::buildLeftColumn() {
    auto* column = new QWidget(this);
    column->setFixedWidth(kLeftColumnWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    IP = named(new QLineEdit(column), "IP", QStringLiteral("FTPする対象装置のアドレスを入力します。"));
    // "root" is only the starting value; FormCreate replaces it when the command line names a
    // login.
    login = named(new QLineEdit(QStringLiteral("root"), column), "login", QStringLiteral("特権ユーザー用ID"));
    Enable_pass = named(new QLineEdit(column), "Enable_pass", QStringLiteral("特権ユーザー用パスワード"));
    // The filter acts on what the operator enters and not on setText, so FormCreate can still put
    // in a deciphered password that holds other characters.
    for (QLineEdit* field : {IP, login, Enable_pass})
        RouterFieldFilter::install(field);
    RouterFieldFilter::showAsQuestionMarks(Enable_pass);
    // Connected before FormCreate fills the fields, so the values from the command line run
    // through these slots too.
    connect(IP, &QLineEdit::textChanged, this, &TForm1::IPChange);
    connect(Enable_pass, &QLineEdit::textChanged, this, &TForm1::Enable_passChange);

    PageControl1 = named(new QTabWidget(column), "PageControl1");
    PageControl1->setTabPosition(QTabWidget::West);
    PageControl1->setDocumentMode(true);
    TabSheet1 = named(new QWidget, "TabSheet1");
    TabSheet2 = named(new QWidget, "TabSheet2");
    TabSheet5 = named(new QWidget, "TabSheet5");
    PageControl1->addTab(TabSheet1, QStringLiteral("ファーム"));
    PageControl1->addTab(TabSheet2, QStringLiteral("コンフィグ"));
    PageControl1->addTab(TabSheet5, QStringLiteral("BOOT"));

    // "ファーム"
    Get_FIRMINFO = button(TabSheet1, "Get_FIRMINFO", QStringLiteral("FIRMINFO"),
                          QStringLiteral("装置内のファームの状態を表示します"));
    GroupBox1 = named(new QGroupBox(QStringLiteral("firm書き換え"), TabSheet1), "GroupBox1");
    PUT_FIRM_A = button(GroupBox1, "PUT_FIRM_A", QStringLiteral("SIDE-A.frm"),
                        QStringLiteral("PCからSIDE-Aにファームウェアを転送します。"));
    PUT_FIRM_B = button(GroupBox1, "PUT_FIRM_B", QStringLiteral("SIDE-B.frm"),
                        QStringLiteral("PCからSIDE-Bにファームウェアを転送します。"));
    auto* g1 = compactColumn(GroupBox1);
    g1->addWidget(PUT_FIRM_A);
    g1->addWidget(PUT_FIRM_B);
    auto* firm = compactColumn(TabSheet1);
    firm->addWidget(Get_FIRMINFO);
    firm->addWidget(GroupBox1);
    firm->addStretch(1);

    // "コンフィグ"
    GET_CONFINFO = button(TabSheet2, "GET_CONFINFO", QStringLiteral("CONFINFO"),
                          QStringLiteral("設定ファイルの情報を表示します。"));
    GroupBox2 = named(new QGroupBox(QStringLiteral("読み込み"), TabSheet2), "GroupBox2");
    GET_CFG_A = button(GroupBox2, "GET_CFG_A", QStringLiteral("SIDE-A.cfg"),
                       QStringLiteral("設定をSIDE-Aから読み込みます"));
    GET_CFG_B = button(GroupBox2, "GET_CFG_B", QStringLiteral("SIDE-B.cfg"),
                       QStringLiteral("設定をSIDE-Bから読み込みます"));
    auto* g2 = compactColumn(GroupBox2);
    g2->addWidget(GET_CFG_A);
    g2->addWidget(GET_CFG_B);
    GroupBox3 = named(new QGroupBox(QStringLiteral("書き込み"), TabSheet2), "GroupBox3");
    PUT_CFG_A = button(GroupBox3, "PUT_CFG_A", QStringLiteral("SIDE-A.cfg"),
                       QStringLiteral("表示中の内容をSIDE-Aに書き込みます"));
    PUT_CFG_B = button(GroupBox3, "PUT_CFG_B", QStringLiteral("SIDE-B.cfg"),
                       QStringLiteral("表示中の内容をSIDE-Bに書き込みます"));
    auto* g3 = compactColumn(GroupBox3);
    g3->addWidget(PUT_CFG_A);
    g3->addWidget(PUT_CFG_B);
    auto* conf = compactColumn(TabSheet2);
    conf->addWidget(GET_CONFINFO);
    conf->addWidget(GroupBox2);
    conf->addWidget(GroupBox3);
    conf->addStretch(1);

    // "BOOT"
    boot_firm =
        dropDown(TabSheet5, "boot_firm",
                 {QStringLiteral("変更しない"), QStringLiteral("SIDE-A.frm"), QStringLiteral("SIDE-B.frm")},
                 QStringLiteral("次回起動時のファーム"));
    boot_conf =
        dropDown(TabSheet5, "boot_conf",
                 {QStringLiteral("変更しない"), QStringLiteral("SIDE-A.cfg"), QStringLiteral("SIDE-B.cfg")},
                 QStringLiteral("次回起動時のコンフィグ"));
    REBOOT = button(TabSheet5, "REBOOT", QStringLiteral("再起動"), QStringLiteral("装置を再起動します。"));
    CONFINFO = button(TabSheet5, "CONFINFO", QStringLiteral("CONFINFO"),
                      QStringLiteral("設定ファイルの情報を表示します。"));
    FIRMINFO = button(TabSheet5, "FIRMINFO", QStringLiteral("FIRMINFO"),
                      QStringLiteral("装置内のファームの状態を表示します"));
    DISCON = button(TabSheet5, "DISCON", QStringLiteral("切断"));
    auto* boot = compactColumn(TabSheet5);
    // The list type is spelled out because the elements are of different classes; from a plain
    // braced list the compiler could not deduce a common pointer type.
    for (QWidget* w :
         std::initializer_list<QWidget*>{boot_firm, boot_conf, REBOOT, CONFINFO, FIRMINFO, DISCON})
        boot->addWidget(w);
    boot->addStretch(1);
    PageControl1->setCurrentWidget(TabSheet5);
    // Tall enough for all three vertical tabs, so none hides behind scroll arrows.
    PageControl1->setMinimumHeight(PageControl1->tabBar()->sizeHint().height());

    CreateShortcut = button(column, "CreateShortcut", QStringLiteral("ショートカットの作成"),
                            QStringLiteral("デスクトップにショートカットを作成します。"));
    CreateShortcut->setFont(AppStyle::font(11));

    layout->addWidget(IP);
    layout->addWidget(login);
    layout->addWidget(Enable_pass);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(CreateShortcut);

    // FIRMINFO and CONFINFO each appear on two tabs, and both buttons of a pair share one slot, so
    // a change to the slot affects both places.
    connect(Get_FIRMINFO, &QPushButton::clicked, this, &TForm1::Get_FIRMINFOClick);
    connect(FIRMINFO, &QPushButton::clicked, this, &TForm1::Get_FIRMINFOClick);
    connect(GET_CONFINFO, &QPushButton::clicked, this, &TForm1::GET_CONFINFOClick);
    connect(CONFINFO, &QPushButton::clicked, this, &TForm1::GET_CONFINFOClick);
    connect(GET_CFG_A, &QPushButton::clicked, this, &TForm1::GET_CFG_AClick);
    connect(GET_CFG_B, &QPushButton::clicked, this, &TForm1::GET_CFG_BClick);
    connect(PUT_CFG_A, &QPushButton::clicked, this, &TForm1::PUT_CFG_AClick);
    connect(PUT_CFG_B, &QPushButton::clicked, this, &TForm1::PUT_CFG_BClick);
    connect(PUT_FIRM_A, &QPushButton::clicked, this, &TForm1::PUT_FIRM_AClick);
    connect(PUT_FIRM_B, &QPushButton::clicked, this, &TForm1::PUT_FIRM_BClick);
    connect(REBOOT, &QPushButton::clicked, this, &TForm1::REBOOTClick);
    connect(DISCON, &QPushButton::clicked, this, &TForm1::DISCONClick);
    connect(CreateShortcut, &QPushButton::clicked, this, &TForm1::CreateShortcutClick);
    return column;
}

// Each call links one widget to the next, so a chain has to be built from front to back; linking
// pairs in another order can break links made earlier. Both loops start at 1 because each step
// needs a predecessor.
void TForm1::setKeyboardOrder() {
    const QList<QWidget*> order{IP,           login,       Enable_pass, PageControl1, CreateShortcut,
                                ProgressBar1, PageControl2};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // This order differs from the grid: Passive stands in the top row but is reached between
    // PutFTP_A and PutFTP_B. Moving a control in the grid therefore does not move it here.
    const QList<QWidget*> site{Morvek_connect, model,    Version_select,    Morvek_Firm_get, PutFTP_A,
                               Passive,        PutFTP_B, Morvek_disconnect, PutFTP_AB,       Support};
    for (qsizetype i = 1; i < site.size(); ++i)
        setTabOrder(site[i - 1], site[i]);
}

void TForm1::FormCreate() {
    QByteArray passPhrase;
    try {
        passPhrase = Settings().passPhrase([this](const QString& notice) { addLogLine(notice); });
    } catch (const RudoError& e) {
        showError(e.message());
    }
    IP->setText(commandLineArg(1));
    const QString stored = commandLineArg(2);
    // Without a pass phrase nothing can be deciphered; the field stays empty rather than holding the
    // stored text as if it were the password.
    Enable_pass->setText(stored.isEmpty() || passPhrase.isEmpty() ? QString()
                                                                  : DecipherPassword(stored, passPhrase));
    StartDir = QDir::currentPath();
    SIDEA_VER->clear();
    SIDEB_VER->clear();
    if (!commandLineArg(4).isEmpty())
        login->setText(commandLineArg(4));
}

// Runs for changes made by the program as well as by typing. Even a single changed character drops
// the versions, since the text may now name another router.
void TForm1::IPChange() {
    restoreNormalColour(IP);
    // The shown versions belonged to the previous address.
    SIDEA_VER->clear();
    SIDEB_VER->clear();
}

void TForm1::Enable_passChange() {
    restoreNormalColour(Enable_pass);
}

// Stops at the first empty field, so a missing password is reported only once an address is there.
// Only emptiness is tested, not whether the address is well formed, and the login name is not
// looked at. The red background stays until the field's text changes.
bool TForm1::checkIPPASS() {
    if (IP->text().isEmpty()) {
        m_dialogs.message(this, QStringLiteral("IPアドレスを入力してください。"));
        colourRed(IP);
        beep();
        return false;
    }
    if (Enable_pass->text().isEmpty()) {
        m_dialogs.message(this, QStringLiteral("パスワードを入力してください。"));
        colourRed(Enable_pass);
        beep();
        return false;
    }
    return true;
}

void TForm1::clearLog() {
    // Clearing emits textChanged before it returns, and without the flag that would count as an
    // operator's edit. The guard puts back the previous value rather than false, so a log method
    // called from within another leaves the outer one protected.
    const QScopedValueRollback guard(m_changingLog, true);
    Memo1->clear();
    // Drops the edited mark together with the source, so an emptied log asks for no confirmation.
    m_log = {};
    m_connectNotice.clear();
}

void TForm1::addLogLine(const QString& line) {
    const QScopedValueRollback guard(m_changingLog, true);
    Memo1->appendPlainText(VisibleText::escaped(line, true));
    // Paints at once instead of waiting for the event loop, so the line shows even while the
    // calling code keeps the window's thread busy.
    Memo1->repaint();
    // Lines added to an edited text leave the edits standing.
    m_log.source = LogSource::Message;
}

// Replaces the whole text and discards any edits without asking; a caller that must not lose them
// has to go through confirmReplacingEdits first.
void TForm1::loadLog(const QString& text) {
    QString t = text;
    // Pairs go first, then lone carriage returns. In the other order "a\r\nb" would become
    // "a\n\nb" and gain a blank line.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QScopedValueRollback guard(m_changingLog, true);
    Memo1->setPlainText(VisibleText::escaped(t, true));
    m_log = {};
    m_connectNotice.clear();
    m_log.source = LogSource::Message;
}

void TForm1::logEditedByOperator() {
    if (!m_changingLog)
        m_log.edited = true;
}

// An edited log that was then emptied has nothing left to lose, so it does not count.
bool TForm1::logHoldsUnwrittenEdits() const {
    return m_log.edited && !Memo1->document()->isEmpty();
}

// True means the caller may go on, which is the immediate answer when there are no edits. The
// question defaults to No, so a hasty Enter keeps the text.
bool TForm1::confirmReplacingEdits() {
    if (!logHoldsUnwrittenEdits())
        return true;
    return m_dialogs.question(
        this,
        QStringLiteral("表示中の内容は編集されていますが、まだ装置に書き込まれていません。\n"
                       "この操作で表示が置き換えられ、編集した内容は失われます。\n"
                       "続けますか？"),
        DialogService::Icon::Warning, DialogService::DefaultButton::No);
}

void TForm1::scrollLogDown() {
    // Moves down by a single step, one line in this kind of editor, and not to the end of the
    // text.
    Memo1->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    Memo1->repaint();
}

QString TForm1::logText() const {
    // toPlainText() would turn non-breaking spaces into blanks; the log is also the text a
    // configuration write sends, so only the line separators are translated.
    QString t = Memo1->document()->toRawText();
    // The raw text separates paragraphs with U+2029 and soft line breaks with U+2028; both must
    // become "\n" or the lines would run together for logLine and for a configuration write.
    t.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    t.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return t;
}

// Counts from 0. A number outside the text gives an empty string, the same as a blank line, so a
// caller cannot tell the two apart. The whole log is split anew on each call.
QString TForm1::logLine(int n) const {
    const QStringList lines = logText().split(QLatin1Char('\n'));
    return n >= 0 && n < lines.size() ? lines.at(n) : QString();
}

void TForm1::showDisplayPage() {
    PageControl2->setCurrentWidget(TabSheet3);
}

// The bar counts in int, so large totals are halved until they fit. 5 GiB is 5368709120; one shift
// gives 2684354560, still above INT_MAX, and the second gives 1342177280, so m_progressShift is 2.
// Totals under kProgressMinBytes still set the maximum, but later positions are ignored.
void TForm1::setProgressMaximum(qint64 totalBytes) {
    m_progressShown = totalBytes >= kProgressMinBytes;
    m_progressShift = 0;
    while ((totalBytes >> m_progressShift) > INT_MAX)
        ++m_progressShift;
    // A maximum of 0 would turn the bar into a busy indicator.
    ProgressBar1->setMaximum(int(qMax<qint64>(1, totalBytes >> m_progressShift)));
}

void TForm1::setProgressPosition(qint64 bytesSoFar) {
    if (!m_progressShown)
        return;
    // Uses the shift chosen for the maximum: with a 5 GiB total, 3 GiB becomes 805306368 of
    // 1342177280, which is 60 per cent. The bounds matter because QProgressBar ignores a value
    // outside its range, so a count beyond the total is shown as a full bar.
    ProgressBar1->setValue(
        int(qBound<qint64>(0, bytesSoFar >> m_progressShift, qint64(ProgressBar1->maximum()))));
    ProgressBar1->repaint();
}

// Empties the bar whether or not positions are being shown, and leaves the maximum and the shift
// as they were.
void TForm1::resetProgress() {
    ProgressBar1->setValue(0);
    ProgressBar1->repaint();
}

void TForm1::showError(const QString& message) {
    m_dialogs.error(this, VisibleText::escaped(message));
}

// Only the error is escaped. The context goes in as it stands, line breaks included, so it is
// meant for the program's own wording and not for text received from a router.
void TForm1::showFailure(const QString& context, const QString& error) {
    m_dialogs.error(this, context + QLatin1Char('\n') + VisibleText::escaped(error));
}

void TForm1::beep() {
    QApplication::beep();
    // Emitted after the sound is requested, so a listener can tell that a beep took place without
    // hearing it.
    Q_EMIT beepSounded();
}
