/*
 * Walks the folders below a root depth first and returns them as nested nodes, one recursive call
 * per folder, looking at the stop flag before each name.
 */
#include "gui/inventory/FolderTree.h"

#include "core/store/InventoryPaths.h"

#include <QDir>

namespace {

void scanInto(const QString& folderPath, std::vector<FolderScanNode>& out, const std::atomic<bool>* stop) {
    const QStringList names =
        QDir(folderPath)
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::LocaleAware);
    for (const QString& name : names) {
        if (stop && stop->load())
            return;
        // A skipped name takes its whole subtree with it, since the recursion comes after this
        // check.
        if (!InventoryPaths::folderNameProblem(name).isEmpty())
            continue;
        FolderScanNode node;
        node.name = name;
        scanInto(folderPath + u'/' + name, node.children, stop);
        out.push_back(std::move(node));
    }
}

} // namespace

std::vector<FolderScanNode> scanFolderTree(const QString& rootPath, const std::atomic<bool>* stop) {
    std::vector<FolderScanNode> top;
    scanInto(rootPath, top, stop);
    return top;
}
