// The device selection window's folder tree: built from the inventory's folders on disk (on a thread
// of its own when the window is activated), and the folder commands (create, delete, rename, move).
#include "gui/inventory/TForm2.h"

#include "core/Error.h"
#include "core/store/FolderOperations.h"
#include "core/store/InventoryPaths.h"
#include "gui/inventory/FolderTree.h"
#include "gui/inventory/THogeListView.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {

// Holds a folder's name as it is on disk, beside the text shown. While a name is being edited the
// text changes first, and this role keeps the old name until the rename has succeeded.
constexpr int kFolderNameRole = FolderTree::NameRole;

const QString kDeleteFailed = QStringLiteral("削除できませんでした、空のフォルダのみ削除できます。");
const QString kSamePlace = QStringLiteral("同じ所に移動はできません。");
const QString kIntoOwnSubtree = QStringLiteral("この移動はできません。");

QString cleanPath(const QString& path) {
    return QDir::cleanPath(path);
}

} // namespace

// Reads the folders on the calling thread, so the tree is up to date when this returns;
// rescanFolderTree is the way that does not block the window.
void TForm2::LoadFolderTree() {
    ++m_treeGeneration; // a read still running began before this one: what it finds is older
    applyFolderTree(scanFolderTree(rootPath()));
}

// The window is activated again after each of its own message boxes, and the inventory may hold
// many folders: the read runs on a thread of its own, one at a time; an activation meanwhile reads
// once more after it.
void TForm2::rescanFolderTree() {
    if (m_treeScan) {
        m_rescanAgain = true;
        return;
    }
    const quint64 generation = ++m_treeGeneration;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto found = std::make_shared<std::vector<FolderScanNode>>();
    auto* job = new BackgroundJob(
        [root = rootPath(), stop, found](JobReporter&) { *found = scanFolderTree(root, stop.get()); },
        nullptr, this);
    job->setAbortHandler([stop] { stop->store(true); });
    m_treeScan = job;
    connect(job, &BackgroundJob::finished, this,
            [this, job, stop, found, generation](bool ok, const QString&) {
                job->deleteLater();
                m_treeScan = nullptr;
                // Not over a newer tree, nor under a folder name being edited or a folder being dragged.
                if (ok && !stop->load() && generation == m_treeGeneration &&
                    !static_cast<const FolderTree*>(TreeView1)->busy())
                    applyFolderTree(*found);
                if (m_rescanAgain) {
                    m_rescanAgain = false;
                    rescanFolderTree();
                    return;
                }
                Q_EMIT folderTreeLoaded();
            });
    job->start();
}

bool TForm2::isScanningFolderTree() const {
    return m_treeScan != nullptr;
}

void TForm2::applyFolderTree(const std::vector<FolderScanNode>& top) {
    // The folders that were open or selected and still exist stay so, so a question does not fold the
    // tree up or move the operator's folder commands elsewhere.
    QStringList expanded;
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
        if ((*it)->isExpanded())
            expanded << NodePath(*it);
    const QTreeWidgetItem* selected = selectedNode();
    // Kept as text because clear() deletes the items; a pointer taken before it could not be used
    // to find the folder again.
    const QString selectedPath = selected ? NodePath(selected) : QString();

    // Clearing and filling change the selection. The flag makes TreeView1Change ignore that, so a
    // refresh neither changes the folder box nor reloads the router list.
    m_fillingTree = true;
    TreeView1->clear();
    // A std::function, because the lambda calls itself by this name for the children of each
    // folder.
    const std::function<void(const std::vector<FolderScanNode>&, QTreeWidgetItem*)> add =
        [&](const std::vector<FolderScanNode>& folders, QTreeWidgetItem* parent) {
            for (const FolderScanNode& folder : folders) {
                auto* node = new QTreeWidgetItem;
                node->setText(0, folder.name);
                node->setData(0, kFolderNameRole, folder.name);
                node->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable |
                               Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
                if (parent)
                    parent->addChild(node);
                else
                    TreeView1->addTopLevelItem(node);
                add(folder.children, node);
            }
        };
    add(top, nullptr);
    // Folders that are gone from disk give a null node and are passed over; the others are opened
    // again by their path.
    for (const QString& nodePath : expanded)
        if (QTreeWidgetItem* node = nodeForPath(nodePath))
            node->setExpanded(true);
    if (QTreeWidgetItem* node = selectedPath.isEmpty() ? nullptr : nodeForPath(selectedPath)) {
        TreeView1->setCurrentItem(node);
        node->setSelected(true);
    }
    m_fillingTree = false;
}

// Climbs from the node to the top and puts each name in front: for B below A the names become A,
// B. It reads the role and not the text, so a node whose name is being edited still yields its
// path on disk.
QString TForm2::NodePath(const QTreeWidgetItem* node) {
    QStringList names;
    for (const QTreeWidgetItem* n = node; n; n = n->parent())
        names.prepend(n->data(0, kFolderNameRole).toString());
    return InventoryPaths::joinNodePath(names);
}

// The climb starts at the parent, so a node does not count as inside itself; moveFolder tests for
// the same node separately. A null on either side gives false.
bool TForm2::IsInSubtree(const QTreeWidgetItem* node, const QTreeWidgetItem* root) {
    if (!node || !root)
        return false;
    for (const QTreeWidgetItem* n = node->parent(); n; n = n->parent())
        if (n == root)
            return true;
    return false;
}

// Goes down one level per name: for A, B it looks for A among the top-level items, then for B
// among A's children. Names must match exactly, case included. A malformed path, a missing folder
// or an empty list of names gives null.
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
        // The path is worked out before the box is changed, so a folder that cannot be resolved
        // leaves both box and list as they were.
        folder = FolderOperations(rootPath()).folderPath(NodePath(node));
    } catch (const RudoError& e) {
        showMessage(e.message());
        return;
    }
    if (folder == Edit1->text())
        return; // the list already shows it
    // Setting the text from code releases no key, so Edit1KeyUp stays out of it and the load is
    // started here, once.
    Edit1->setText(folder);
    LoadRouterList(folder);
}

void TForm2::TreeView1MouseUp() {
    if (TreeView1->topLevelItemCount() == 0)
        return;
    // The old message goes first, because TreeView1Change may put a new one in its place.
    if (!Label1->text().isEmpty())
        Label1->clear();
    TreeView1Change();
}

// Insert and Delete are commands; any other key may have moved the selection, so the list follows
// it. Insert also works in an empty tree, where it makes the first folder.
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
        // The folder is made on disk before its node, so a failure leaves the tree unchanged. The
        // name is the one the call returns, and the node takes it for both text and role.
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
        // The path is taken before the removal because it is needed afterwards, to tell whether
        // the box names the deleted folder.
        folder = ops.folderPath(nodePath);
        ops.removeEmptyFolder(nodePath);
    } catch (const RudoError&) {
        showMessage(kDeleteFailed);
        beep();
        return;
    }
    // Read before the delete, which also takes the node out of the tree.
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
    // The added slash keeps neighbours apart: deleting "/inv/A" clears the box for "/inv/A/B" but
    // not for "/inv/AB".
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
    // The role still holds the name on disk, so equal text means the edit ended without a change
    // and no rename is tried.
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
        // The operator's text is already in the node, so a refused rename has to put the old name
        // back; the flag keeps that from being taken for a change of selection.
        m_fillingTree = true;
        node->setText(0, oldName);
        m_fillingTree = false;
        showMessage(QStringLiteral("フォルダ名を変更できませんでした: ") + e.message());
        beep();
        return;
    }
    m_fillingTree = true;
    // The role takes the new name only after the rename on disk, and from then on NodePath gives
    // the new path for this node and the folders below it.
    node->setData(0, kFolderNameRole, newText);
    node->setText(0, newText);
    m_fillingTree = false;
    shownFolderMoved(oldFolder, newFolder);
}

// Keeps the list on its folder when that folder or one above it was renamed or moved. With
// "/inv/A" now "/inv/C", a shown "/inv/A/B" keeps its tail "/B" and becomes "/inv/C/B"; "/inv/AB"
// does not match and stays.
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
    // The source tells what is dragged: the tree means its selected folder, the list means its
    // selected records.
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
    // Without this a folder would be placed below itself; in the tree, that would cut the whole
    // branch off from the top.
    if (IsInSubtree(target, dragged)) {
        m_dialogs.message(this, kIntoOwnSubtree, DialogService::Icon::Information);
        return;
    }
    const FolderOperations ops(rootPath());
    QString oldFolder, newFolder;
    try {
        oldFolder = ops.folderPath(NodePath(dragged));
        // Both node paths are read while the dragged node is still in its old place, since
        // NodePath follows the parents.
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
    // Painting is held back while the node belongs to no parent, so the tree is not drawn without
    // it.
    TreeView1->setUpdatesEnabled(false);
    m_fillingTree = true;
    QTreeWidgetItem* from = dragged->parent();
    // Taking an item out does not delete it: the same node, with its children, passes to the
    // target, so pointers to it stay valid.
    if (from)
        from->removeChild(dragged);
    else
        TreeView1->takeTopLevelItem(TreeView1->indexOfTopLevelItem(dragged));
    target->addChild(dragged);
    m_fillingTree = false;
    TreeView1->setUpdatesEnabled(true);
    shownFolderMoved(oldFolder, newFolder);
}
