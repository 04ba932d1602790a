#include "gui/inventory/TForm2.h"

#include "gui/inventory/FolderTree.h"

#include "core/Error.h"
#include "core/settings/Settings.h"
#include "core/store/FolderOperations.h"
#include "core/store/InventoryPaths.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/AppStyle.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

// Set at the end of the constructor, so other code sees the window only once its controls exist.
// With several windows the newest one holds it.
TForm2* Form2 = nullptr;

namespace {

// The setting's own bound of a count.
constexpr int kMaxFailureBudget = 65535;

// Works on the text alone: it folds doubled slashes and resolves "." and "..", and the folder need
// not exist.
QString cleanPath(const QString& path) {
    return QDir::cleanPath(path);
}

} // namespace

TForm2::TForm2(DialogService& dialogs, QWidget* parent) : QWidget(parent, Qt::Window), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("機器の選択"));
    setFont(AppStyle::font(12));
    // Closing the main window ends the program, whether or not this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    qRegisterMetaType<RouterRow>();
    buildControls();
    Form2 = this;
}

TForm2::~TForm2() {
    // A newer window may have taken over the pointer; destroying an older one must not clear it.
    if (Form2 == this)
        Form2 = nullptr;
    // Before the controls go: ends the loads still running and drops what they still report, and
    // breaks off an upgrade (whose writes end with the run's FTP engine).
    deleteUpgrade();
    // Raises the backup generation before deleting the job, so a late report no longer matches and
    // touches no row or label.
    stopBackup();
    // Deletes every loader that is still a direct child, not just the one m_loader points to: a
    // superseded load may still be running.
    qDeleteAll(findChildren<Dirlist*>(Qt::FindDirectChildrenOnly));
    delete m_treeScan;
}

void TForm2::buildControls() {
    resize(824, 465);

    auto* tree = new FolderTree(this);
    TreeView1 = tree;
    TreeView1->setObjectName(QStringLiteral("TreeView1"));
    TreeView1->setToolTip(QStringLiteral("右クリックでメニューを表示します"));
    TreeView1->setHeaderHidden(true);
    TreeView1->setIndentation(19);
    TreeView1->setSelectionMode(QAbstractItemView::SingleSelection);
    TreeView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Renaming starts by F2 or the menu only: a click on the selected folder (to show it again, say)
    // must not open its name for editing.
    TreeView1->setEditTriggers(QAbstractItemView::EditKeyPressed);
    TreeView1->setMouseTracking(true); // hot tracking
    TreeView1->setDragEnabled(true);
    TreeView1->setAcceptDrops(true);
    TreeView1->setDragDropMode(QAbstractItemView::DragDrop);
    TreeView1->setContextMenuPolicy(Qt::CustomContextMenu);
    tree->onMouseUp = [this] { TreeView1MouseUp(); };
    tree->onKeyUp = [this](int key) { TreeView1KeyUp(key); };
    tree->onDragOver = [this](const QObject* source) { return TreeView1DragOver(source); };
    tree->onDrop = [this](const QObject* source, QTreeWidgetItem* target) {
        TreeView1DragDrop(source, target);
    };
    connect(TreeView1, &QTreeWidget::itemSelectionChanged, this, &TForm2::TreeView1Change);
    connect(TreeView1, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node, int) {
        if (!m_fillingTree)
            folderNameEdited(node);
    });

    PopupMenu1 = new QMenu(TreeView1);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->setToolTipsVisible(true);
    N1 = PopupMenu1->addAction(QStringLiteral("フォルダの作成 [Insert]"), this, &TForm2::N1Click);
    N1->setObjectName(QStringLiteral("N1"));
    N1->setToolTip(QStringLiteral("新しいフォルダを追加します"));
    N2 = PopupMenu1->addAction(QStringLiteral("フォルダの削除 [Delete]"), this, &TForm2::N2Click);
    N2->setObjectName(QStringLiteral("N2"));
    N2->setToolTip(QStringLiteral("空でないと削除できません。"));
    RenameFolder =
        PopupMenu1->addAction(QStringLiteral("フォルダ名の変更 [F2]"), this, &TForm2::renameSelectedFolder);
    RenameFolder->setObjectName(QStringLiteral("RenameFolder"));
    RenameFolder->setToolTip(QStringLiteral("選択中のフォルダの名前を変更します"));
    connect(TreeView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(TreeView1->viewport()->mapToGlobal(pos)); });

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setReadOnly(true);
    Edit1->installEventFilter(this);
    Edit2 = new QLineEdit(this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setToolTip(QStringLiteral("設定を保存するときの名前"));
    connect(Edit2, &QLineEdit::returnPressed, this, &TForm2::Button1Click);
    Button1 = new QPushButton(QStringLiteral("設定の保存"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setToolTip(QStringLiteral("現在の接続を名前を付けて保存します"));
    Button1->setFixedWidth(75);
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);

    HogeListView1 = new THogeListView(this);
    HogeListView1->setObjectName(QStringLiteral("HogeListView1"));
    HogeListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(HogeListView1, &QTreeWidget::itemDoubleClicked, this, [this] { HogeListView1DblClick(); });
    connect(HogeListView1, &THogeListView::keyReleased, this, &TForm2::HogeListView1KeyUp);
    connect(HogeListView1, &THogeListView::captionEdited, this, &TForm2::HogeListView1Edited);

    PopupMenu2 = new QMenu(HogeListView1);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    const auto item = [this](const char* name, const QString& caption, void (TForm2::*slot)()) {
        QAction* a = PopupMenu2->addAction(caption, this, slot);
        a->setObjectName(QLatin1String(name));
        return a;
    };
    SNMP1 = item("SNMP1", QStringLiteral("バージョン確認(SNMP)"), &TForm2::SNMP1Click);
    N7 = item("N7", QStringLiteral("バージョン確認(Telnet)"), &TForm2::N7Click);
    N3 = item("N3", QStringLiteral("Edit [変換]"), &TForm2::N3Click);
    N4 = item("N4", QStringLiteral("パスワード一括変更"), &TForm2::N4Click);
    N5 = item("N5", QStringLiteral("ファームアップ"), &TForm2::N5Click);
    N8 = item("N8", QStringLiteral("ファームアップ中止"), &TForm2::N8Click);
    BackupConfig = item("BackupConfig", QStringLiteral("設定をバックアップ"), &TForm2::BackupConfigClick);
    BackupConfig->setToolTip(QStringLiteral("選択中の装置の設定を読み込み、履歴に保存します"));
    N6 = item("N6", QStringLiteral("新規追加"), &TForm2::N6Click);
    connect(PopupMenu2, &QMenu::aboutToShow, this, &TForm2::PopupMenu2Popup);
    connect(HogeListView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu2->popup(HogeListView1->viewport()->mapToGlobal(pos)); });

    Label1 = new QLabel(QStringLiteral("label1"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QPalette red = Label1->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Label1->setPalette(red);
    overwrite = new QCheckBox(QStringLiteral("最新版でも上書き"), this);
    overwrite->setObjectName(QStringLiteral("overwrite"));
    // The bulk upgrade's failure budget, where its other option is.
    failureBudget = new QSpinBox(this);
    failureBudget->setObjectName(QStringLiteral("failureBudget"));
    failureBudget->setRange(0, kMaxFailureBudget);
    failureBudget->setPrefix(QStringLiteral("失敗上限: "));
    failureBudget->setSuffix(QStringLiteral("台"));
    failureBudget->setSpecialValueText(QStringLiteral("失敗上限: なし"));
    failureBudget->setToolTip(QStringLiteral(
        "ファームアップで失敗がこの台数に達したら、残りの装置には書き込みません（0: 上限なし）。\n"
        "実行中のファームアップは開始したときの値のままです。"));
    // Written when the operator is done with a number, not at each digit typed.
    failureBudget->setKeyboardTracking(false);
    showFailureBudget();
    connect(failureBudget, &QSpinBox::valueChanged, this, &TForm2::failureBudgetChanged);

    // Layout: the tree on the left; on the right the top bar, the list, and the message line with
    // the upgrade option.
    auto* topBar = new QWidget(this);
    auto* topLayout = new QHBoxLayout(topBar);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->setSpacing(2);
    auto* boxes = new QSplitter(Qt::Horizontal, topBar);
    boxes->setChildrenCollapsible(false);
    boxes->addWidget(Edit1);
    boxes->addWidget(Edit2);
    boxes->setStretchFactor(0, 3);
    boxes->setStretchFactor(1, 1);
    topLayout->addWidget(boxes, 1);
    topLayout->addWidget(Button1);

    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(2);
    rightLayout->addWidget(topBar);
    rightLayout->addWidget(HogeListView1, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Label1, 1);
    bottom->addWidget(overwrite);
    bottom->addWidget(failureBudget);
    rightLayout->addLayout(bottom);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    split->addWidget(TreeView1);
    split->addWidget(right);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({192, 824 - 192});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(split);
}

QString TForm2::rootPath() const {
    const QString startDir = m_main ? m_main->startDir() : QDir::currentPath();
    return cleanPath(startDir + QStringLiteral("/DB"));
}

void TForm2::reloadShownFolder() {
    if (!Edit1->text().isEmpty())
        LoadRouterList(Edit1->text());
}

void TForm2::beep() {
    if (m_main)
        m_main->beep();
    else
        QApplication::beep();
}

void TForm2::showMessage(const QString& text) {
    Label1->setText(text);
}

// ---- Activation ----

void TForm2::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // ActivationChange arrives on losing activation as well as on gaining it; the second test lets
    // only the gain through.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

void TForm2::closeEvent(QCloseEvent* event) {
    // Closing only hides the window. A load still running ends; the next activation loads again.
    if (m_loader)
        m_loader->abort();
    // A backup ends at once without a commit; its summary still reaches the log.
    if (m_backup)
        m_backup->abort();
    // The window is not set to delete itself on close, so its tree, list and shown folder are
    // still there when it is opened again.
    event->accept();
}

void TForm2::FormActivate() {
    rescanFolderTree();
    Label1->clear();
    // The setting may have been changed elsewhere (rudoctl config set) meanwhile.
    if (!failureBudget->hasFocus())
        showFailureBudget();
    if (m_loadIncomplete && !isLoadingRouterList() && !Edit1->text().isEmpty())
        LoadRouterList(Edit1->text());
}

void TForm2::showFailureBudget() {
    int maxFailures = 0;
    try {
        maxFailures = Settings().firmwareMaxFailures();
    } catch (const RudoError&) {
    }
    const QSignalBlocker quiet(failureBudget);
    failureBudget->setValue(maxFailures);
}

void TForm2::failureBudgetChanged(int maxFailures) {
    try {
        Settings settings;
        try {
            if (settings.firmwareMaxFailures() == maxFailures)
                return;
        } catch (const RudoError&) {
            // A value the setting cannot use is replaced by the operator's.
        }
        settings.set(QStringLiteral("firmware.max_failures"), QString::number(maxFailures));
    } catch (const RudoError& e) {
        // The setting stays as it was, and so does what the control shows.
        showMessage(e.message());
        showFailureBudget();
    }
}
