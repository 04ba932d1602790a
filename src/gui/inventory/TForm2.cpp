#include "inventory/TForm2.h"

#include "Error.h"
#include "inventory/THogeListView.h"
#include "main/TForm1.h"
#include "shared/AppStyle.h"
#include "shared/DialogService.h"
#include "store/FolderOperations.h"
#include "store/InventoryPaths.h"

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
#include <QSplitter>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

TForm2* Form2 = nullptr;

namespace {

constexpr int kFolderNameRole = Qt::UserRole; // the folder's name on disk

const QString kDeleteFailed = QStringLiteral("削除できませんでした、空のフォルダのみ削除できます。");
const QString kSamePlace = QStringLiteral("同じ所に移動はできません。");
const QString kIntoOwnSubtree = QStringLiteral("この移動はできません。");

// The folder tree: hands its mouse releases, key releases and drops to the window. A right-click
// opens the menu without selecting the folder under the pointer, so the menu acts on the folder
// already selected.
class FolderTree : public QTreeWidget {
  public:
    using QTreeWidget::QTreeWidget;
    std::function<void()> onMouseUp;
    std::function<void(int key)> onKeyUp;
    std::function<bool(const QObject* source)> onDragOver;
    std::function<void(const QObject* source, QTreeWidgetItem* target)> onDrop;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton) {
            event->accept();
            return;
        }
        QTreeWidget::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QTreeWidget::mouseReleaseEvent(event);
        if (onMouseUp)
            onMouseUp();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // An in-place editor passes on the Enter that ends it: no command of the tree.
        if (!event->isAutoRepeat())
            m_pressedKey = state() == QAbstractItemView::EditingState ? 0 : event->key();
        QTreeWidget::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        QTreeWidget::keyReleaseEvent(event);
        // Only keys pressed here too: the Enter that ends an in-place edit is no command of the tree.
        if (event->isAutoRepeat() || event->key() != m_pressedKey)
            return;
        m_pressedKey = 0;
        if (onKeyUp)
            onKeyUp(event->key());
    }
    void startDrag(Qt::DropActions) override {
        // The window moves the folder itself after the move on disk worked.
        QTreeWidget::startDrag(Qt::CopyAction);
    }
    void dragEnterEvent(QDragEnterEvent* event) override { acceptFrom(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { acceptFrom(event); }
    void dropEvent(QDropEvent* event) override {
        if (!onDragOver || !onDragOver(event->source())) {
            event->ignore();
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        QTreeWidgetItem* target = itemAt(event->position().toPoint());
        if (onDrop)
            onDrop(event->source(), target);
    }

  private:
    void acceptFrom(QDragMoveEvent* event) {
        if (onDragOver && onDragOver(event->source())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    int m_pressedKey = 0;
};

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
    if (Form1) {
        // The import and the removal of the whole store change what the shown folder holds.
        connect(Form1, &TForm1::recordStoreChanged, this, [this] {
            if (!Edit1->text().isEmpty())
                LoadRouterList(Edit1->text());
        });
        connect(Form1, &TForm1::recordImported, this, &TForm2::recordImported);
    }
    Form2 = this;
}

TForm2::~TForm2() {
    if (Form2 == this)
        Form2 = nullptr;
    // Before the controls go: ends the loads still running and drops what they still report.
    qDeleteAll(findChildren<Dirlist*>(Qt::FindDirectChildrenOnly));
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
    const QString startDir = Form1 ? Form1->StartDir : QDir::currentPath();
    return cleanPath(startDir + QStringLiteral("/DB"));
}

QString TForm2::shownFolder() const {
    return Edit1->text();
}

void TForm2::beep() {
    if (Form1)
        Form1->beep();
    else
        QApplication::beep();
}

void TForm2::showMessage(const QString& text) {
    Label1->setText(text);
}

// ---- Activation and the tree ----

void TForm2::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

void TForm2::closeEvent(QCloseEvent* event) {
    // Closing only hides the window. A load still running ends; the next activation loads again.
    if (m_loader)
        m_loader->abort();
    event->accept();
}

void TForm2::FormActivate() {
    LoadFolderTree();
    Label1->clear();
    if (m_loadIncomplete && !isLoadingRouterList() && !Edit1->text().isEmpty())
        LoadRouterList(Edit1->text());
}

void TForm2::LoadFolderTree() {
    // The window is activated again after each of its own message boxes: the folders that were open
    // or selected and still exist stay so, so a question does not fold the tree up or move the
    // operator's folder commands elsewhere.
    QStringList expanded;
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
        if ((*it)->isExpanded())
            expanded << NodePath(*it);
    const QTreeWidgetItem* selected = selectedNode();
    const QString selectedPath = selected ? NodePath(selected) : QString();

    m_fillingTree = true;
    TreeView1->clear();
    scanFolders(rootPath(), nullptr);
    for (const QString& nodePath : expanded)
        if (QTreeWidgetItem* node = nodeForPath(nodePath))
            node->setExpanded(true);
    if (QTreeWidgetItem* node = selectedPath.isEmpty() ? nullptr : nodeForPath(selectedPath)) {
        TreeView1->setCurrentItem(node);
        node->setSelected(true);
    }
    m_fillingTree = false;
}

void TForm2::scanFolders(const QString& folderPath, QTreeWidgetItem* parent) {
    // Hidden folders (names beginning with ".") and links are left out; so are names that no node
    // path can carry (a separator, a control character).
    const QStringList names =
        QDir(folderPath)
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::LocaleAware);
    for (const QString& name : names) {
        if (!InventoryPaths::folderNameProblem(name).isEmpty())
            continue;
        auto* node = new QTreeWidgetItem;
        node->setText(0, name);
        node->setData(0, kFolderNameRole, name);
        node->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
                       Qt::ItemIsDropEnabled);
        if (parent)
            parent->addChild(node);
        else
            TreeView1->addTopLevelItem(node);
        scanFolders(folderPath + u'/' + name, node);
    }
}

QString TForm2::NodePath(const QTreeWidgetItem* node) {
    QStringList names;
    for (const QTreeWidgetItem* n = node; n; n = n->parent())
        names.prepend(n->data(0, kFolderNameRole).toString());
    return InventoryPaths::joinNodePath(names);
}

bool TForm2::IsInSubtree(const QTreeWidgetItem* node, const QTreeWidgetItem* root) {
    if (!node || !root)
        return false;
    for (const QTreeWidgetItem* n = node->parent(); n; n = n->parent())
        if (n == root)
            return true;
    return false;
}

QTreeWidgetItem* TForm2::nodeForPath(const QString& nodePath) const {
    QStringList names;
    try {
        names = InventoryPaths::splitNodePath(nodePath);
    } catch (const RudoError&) {
        return nullptr;
    }
    QTreeWidgetItem* found = nullptr;
    for (const QString& name : names) {
        const int count = found ? found->childCount() : TreeView1->topLevelItemCount();
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < count && !next; ++i) {
            QTreeWidgetItem* c = found ? found->child(i) : TreeView1->topLevelItem(i);
            if (c->data(0, kFolderNameRole).toString() == name)
                next = c;
        }
        if (!next)
            return nullptr;
        found = next;
    }
    return found;
}

QTreeWidgetItem* TForm2::selectedNode() const {
    const QList<QTreeWidgetItem*> selected = TreeView1->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void TForm2::TreeView1Change() {
    if (m_fillingTree)
        return;
    QTreeWidgetItem* node = selectedNode();
    if (!node)
        return;
    QString folder;
    try {
        folder = FolderOperations(rootPath()).folderPath(NodePath(node));
    } catch (const RudoError& e) {
        showMessage(e.message());
        return;
    }
    if (folder == Edit1->text())
        return; // the list already shows it
    Edit1->setText(folder);
    LoadRouterList(folder);
}

void TForm2::TreeView1MouseUp() {
    if (TreeView1->topLevelItemCount() == 0)
        return;
    if (!Label1->text().isEmpty())
        Label1->clear();
    TreeView1Change();
}

void TForm2::TreeView1KeyUp(int key) {
    if (key == Qt::Key_Insert)
        N1Click();
    else if (key == Qt::Key_Delete)
        N2Click();
    else if (TreeView1->topLevelItemCount() > 0)
        TreeView1Change();
}

void TForm2::N1Click() {
    // With nothing selected the new folder goes to the top level: no folder the operator did not
    // choose gets a child.
    QTreeWidgetItem* parent = selectedNode();
    QString name;
    try {
        name = FolderOperations(rootPath()).createFolder(parent ? NodePath(parent) : QString());
    } catch (const RudoError& e) {
        m_dialogs.error(this, e.message());
        return;
    }
    auto* node = new QTreeWidgetItem;
    node->setText(0, name);
    node->setData(0, kFolderNameRole, name);
    node->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
                   Qt::ItemIsDropEnabled);
    m_fillingTree = true;
    if (parent) {
        parent->addChild(node);
        parent->setExpanded(true);
    } else {
        TreeView1->addTopLevelItem(node);
    }
    m_fillingTree = false;
}

void TForm2::N2Click() {
    if (TreeView1->topLevelItemCount() == 0)
        return;
    QTreeWidgetItem* node = selectedNode();
    if (!node)
        return;
    const FolderOperations ops(rootPath());
    const QString nodePath = NodePath(node);
    QString folder;
    try {
        folder = ops.folderPath(nodePath);
        ops.removeEmptyFolder(nodePath);
    } catch (const RudoError&) {
        showMessage(kDeleteFailed);
        beep();
        return;
    }
    QTreeWidgetItem* parent = node->parent();
    m_fillingTree = true;
    delete node;
    // The tree would otherwise highlight a neighbour on its own while the box and the list still
    // name the deleted folder.
    TreeView1->clearSelection();
    TreeView1->setCurrentItem(nullptr);
    m_fillingTree = false;
    if (parent) {
        // Tree, box and list move to the parent together.
        TreeView1->setCurrentItem(parent);
        parent->setSelected(true);
        TreeView1Change();
        return;
    }
    // A top-level folder: none is selected now; the list showed that (empty) folder, so nothing is.
    const QString shown = cleanPath(Edit1->text());
    if (!Edit1->text().isEmpty() && (shown == folder || shown.startsWith(folder + u'/'))) {
        Edit1->clear();
        LoadRouterList(QString());
    }
}

void TForm2::renameSelectedFolder() {
    if (QTreeWidgetItem* node = selectedNode()) {
        TreeView1->setCurrentItem(node);
        TreeView1->editItem(node, 0);
    }
}

void TForm2::folderNameEdited(QTreeWidgetItem* node) {
    const QString oldName = node->data(0, kFolderNameRole).toString();
    const QString newText = node->text(0);
    if (newText == oldName)
        return;
    TreeView1Edited(node, newText);
}

void TForm2::TreeView1Edited(QTreeWidgetItem* node, const QString& newText) {
    if (!node)
        return;
    const QString oldName = node->data(0, kFolderNameRole).toString();
    const FolderOperations ops(rootPath());
    const QString oldNodePath = NodePath(node);
    QString oldFolder, newFolder;
    try {
        oldFolder = ops.folderPath(oldNodePath);
        const QString newNodePath = ops.renameFolder(oldNodePath, newText);
        newFolder = ops.folderPath(newNodePath);
    } catch (const RudoError& e) {
        m_fillingTree = true;
        node->setText(0, oldName);
        m_fillingTree = false;
        showMessage(QStringLiteral("フォルダ名を変更できませんでした: ") + e.message());
        beep();
        return;
    }
    m_fillingTree = true;
    node->setData(0, kFolderNameRole, newText);
    node->setText(0, newText);
    m_fillingTree = false;
    shownFolderMoved(oldFolder, newFolder);
}

void TForm2::shownFolderMoved(const QString& oldFolderPath, const QString& newFolderPath) {
    const QString shown = cleanPath(Edit1->text());
    if (Edit1->text().isEmpty())
        return;
    QString moved;
    if (shown == oldFolderPath)
        moved = newFolderPath;
    else if (shown.startsWith(oldFolderPath + u'/'))
        moved = newFolderPath + shown.mid(oldFolderPath.size());
    else
        return;
    Edit1->setText(moved);
    LoadRouterList(moved);
}

bool TForm2::TreeView1DragOver(const QObject* source) const {
    return source && (source == TreeView1 || source == HogeListView1);
}

void TForm2::TreeView1DragDrop(const QObject* source, QTreeWidgetItem* target) {
    if (!target || !TreeView1DragOver(source))
        return;
    if (source == TreeView1) {
        if (QTreeWidgetItem* dragged = selectedNode())
            moveFolder(dragged, target);
    } else {
        moveSelectedRecords(target);
    }
}

void TForm2::moveFolder(QTreeWidgetItem* dragged, QTreeWidgetItem* target) {
    if (target == dragged) {
        m_dialogs.message(this, kSamePlace, DialogService::Icon::Information);
        return;
    }
    if (IsInSubtree(target, dragged)) {
        m_dialogs.message(this, kIntoOwnSubtree, DialogService::Icon::Information);
        return;
    }
    const FolderOperations ops(rootPath());
    QString oldFolder, newFolder;
    try {
        oldFolder = ops.folderPath(NodePath(dragged));
        newFolder = ops.folderPath(ops.moveFolder(NodePath(dragged), NodePath(target)));
    } catch (const FolderOperationError& e) {
        switch (e.kind()) {
        case FolderOperationError::Kind::SamePlace:
            m_dialogs.message(this, kSamePlace, DialogService::Icon::Information);
            break;
        case FolderOperationError::Kind::IntoOwnSubtree:
            m_dialogs.message(this, kIntoOwnSubtree, DialogService::Icon::Information);
            break;
        case FolderOperationError::Kind::Exists:
            break; // a folder of that name is there already: nothing changes
        default:
            showMessage(QStringLiteral("フォルダを移動できませんでした: ") + e.message());
            beep();
        }
        return;
    } catch (const RudoError& e) {
        showMessage(QStringLiteral("フォルダを移動できませんでした: ") + e.message());
        beep();
        return;
    }
    TreeView1->setUpdatesEnabled(false);
    m_fillingTree = true;
    QTreeWidgetItem* from = dragged->parent();
    if (from)
        from->removeChild(dragged);
    else
        TreeView1->takeTopLevelItem(TreeView1->indexOfTopLevelItem(dragged));
    target->addChild(dragged);
    m_fillingTree = false;
    TreeView1->setUpdatesEnabled(true);
    shownFolderMoved(oldFolder, newFolder);
}
