// Test helper: imports a CSV file into an inventory folder, then prints what the import reported and
// what the inventory holds, as one JSON document, so that a test can look at an import that ran where
// it cannot look itself (a file system of a mount namespace that ends with this process).
//   import_runner ROOT CSV
// The document: "lines", "written", "records", "folders", "stoppedAt", "error", "imported" (line
// numbers, in order), "failures" ([line, subject, reason]), "tree" (every entry below ROOT, as
// "path" or "path/" for a folder, in name order).
#include "core/store/InventoryWalker.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: import_runner ROOT CSV\n", stderr);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    QJsonArray imported;
    InventoryCallbacks cb;
    cb.lineImported = [&](qint64 line, const QString&) { imported.append(line); };
    InventoryWalker walker(cb);
    const InventorySummary s = walker.importFile(root, QString::fromLocal8Bit(argv[2]));
    QJsonArray failures;
    for (const InventoryRefusal& f : s.failures)
        failures.append(QJsonArray{f.line, f.subject, f.reason});
    QStringList tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree << QDir(root).relativeFilePath(path) +
                    (QFileInfo(path).isDir() ? QStringLiteral("/") : QString());
    }
    std::sort(tree.begin(), tree.end());
    const QJsonObject out{
        {"lines", s.lines},     {"written", s.written},     {"records", s.records},
        {"folders", s.folders}, {"stoppedAt", s.stoppedAt}, {"error", s.error},
        {"imported", imported}, {"failures", failures},     {"tree", QJsonArray::fromStringList(tree)}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
