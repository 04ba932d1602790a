#include "core/store/FolderOperations.h"

#include "core/store/InventoryPaths.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

using Kind = FolderOperationError::Kind;

QString shown(const QString& path) {
    return QStringLiteral("\"%1\"").arg(VisibleText::escaped(QDir::toNativeSeparators(path)));
}

[[noreturn]] void fail(Kind kind, const QString& message) {
    throw FolderOperationError(kind, message);
}

// Runs a path-safety check, turning its refusal into a FolderOperationError.
template <typename F> auto checked(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const FolderOperationError&) {
        // This handler must come first: FolderOperationError is itself a RudoError, so the handler
        // below would otherwise catch it and flatten its kind to Refused.
        throw;
    } catch (const RudoError& e) {
        fail(Kind::Refused, e.message());
    }
}

bool entryExists(const QString& path) {
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, yet the link still occupies the
    // name; isSymLink() makes it count as taken.
    return info.exists() || info.isSymLink();
}

// rename(2) that never replaces an existing entry: the check and the rename are one step, so a name
// taken in the meantime is not overwritten either. Returns 0 or an errno value.
int renameNoReplace(const QString& from, const QString& to) {
    const QByteArray f = QFile::encodeName(from);
    const QByteArray t = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean that the flag or the call is not supported here. Any other error,
    // EEXIST included, is the final answer and must not reach the plain rename below, which could
    // replace the target.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // The file system cannot do it in one step: check, then rename.
    if (entryExists(to))
        return EEXIST;
    return ::rename(f.constData(), t.constData()) == 0 ? 0 : errno;
}

int renameReplacing(const QString& from, const QString& to) {
    // rename(2) puts the source in place of an existing target file in one step, so the target
    // name is never absent in between.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

QString reasonOf(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool within(const QString& root, const QString& path) {
    // The added slash keeps siblings apart: "/DB/Tokyo2" is not within "/DB/Tokyo", though it
    // starts with the same text.
    return path == root || path.startsWith(root + u'/');
}

} // namespace

FolderOperations::FolderOperations(const QString& root) : m_root(QDir::cleanPath(root)) {}

QString FolderOperations::folderPath(const QString& nodePath) const {
    // An empty node path splits into no names, so the result is the root itself. Only the text is
    // checked here; links and existence are left to existingFolder.
    return InventoryPaths::childPath(m_root,
                                     checked([&] { return InventoryPaths::splitNodePath(nodePath); }));
}

QString FolderOperations::nodePathOf(const QString& folderPathIn) const {
    const QString path = QDir::cleanPath(QDir(folderPathIn).absolutePath());
    const QString root = QDir::cleanPath(QDir(m_root).absolutePath());
    // The emptiness test is needed because QDir takes an empty path as the current directory,
    // which could happen to lie inside the root.
    if (folderPathIn.isEmpty() || !InventoryPaths::isLexicallyInside(root, path))
        fail(Kind::Refused, QStringLiteral("%1 does not lie in the inventory folder %2")
                                .arg(shown(folderPathIn), shown(m_root)));
    // Both sides are absolute and cleaned, so the relative path has no ".." in it: root "/x/DB"
    // and path "/x/DB/Tokyo/Shop12" give "Tokyo\Shop12".
    const QString nodePath =
        InventoryPaths::joinNodePath(QDir(root).relativeFilePath(path).split(u'/', Qt::SkipEmptyParts));
    // relativeFilePath() gives "." for the root itself, whose node path is the empty text.
    return nodePath == QLatin1String(".") ? QString() : nodePath;
}

QString FolderOperations::existingFolder(const QString& nodePath, const char* what) const {
    const QString path = folderPath(nodePath);
    // Runs before the directory test, so a path that leads out through a link is reported as
    // Refused and not as Missing.
    checked([&] { InventoryPaths::checkResolvedInside(m_root, path); });
    if (!QFileInfo(path).isDir())
        fail(Kind::Missing,
             QStringLiteral("The %1 folder %2 does not exist").arg(QLatin1String(what), shown(path)));
    return path;
}

bool FolderOperations::isEmptyFolder(const QString& path) {
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries)
        if (!IsStoreInternalFile(name))
            return false;
    return true;
}

QString FolderOperations::createFolder(const QString& parentNodePath) const {
    // The root has to be there before existingFolder is called, since checkResolvedInside refuses
    // a root that does not resolve.
    if (!QFileInfo(m_root).isDir() && !QDir().mkpath(m_root))
        fail(Kind::FileSystem, QStringLiteral("Cannot create the inventory folder %1").arg(shown(m_root)));
    const QString parent = existingFolder(parentNodePath, "parent");
    for (int n = 1;; ++n) {
        const QString name = QStringLiteral("新しいフォルダ%1").arg(n);
        const QString path = InventoryPaths::childPath(parent, {name});
        // A file or link of that name counts as taken too. With 1 and 2 in use, the loop goes on
        // to 3.
        if (entryExists(path))
            continue;
        if (QDir().mkdir(path))
            return name;
        // When mkdir fails although the name was free a moment ago, either somebody else took it,
        // and the next number is tried, or creation is impossible. Without this test the second
        // case would loop on through ever higher numbers.
        if (!entryExists(path)) // not taken in the meantime: the file system refuses
            fail(Kind::FileSystem, QStringLiteral("Cannot create the folder %1").arg(shown(path)));
    }
}

void FolderOperations::removeEmptyFolder(const QString& nodePath) const {
    if (nodePath.isEmpty())
        fail(Kind::Refused, QStringLiteral("The inventory folder itself is not deleted"));
    const QString path = existingFolder(nodePath, "");
    if (!isEmptyFolder(path))
        fail(Kind::NotEmpty,
             QStringLiteral("The folder %1 is not empty: only empty folders are deleted").arg(shown(path)));
    try {
        // The folder goes to the recycler whole, together with any store-internal file that
        // isEmptyFolder overlooked.
        RecycleFiles({path});
    } catch (const RudoError& e) {
        fail(Kind::FileSystem, e.message());
    }
}

QString FolderOperations::renameFolder(const QString& nodePath, const QString& newName) const {
    if (nodePath.isEmpty())
        fail(Kind::Refused, QStringLiteral("The inventory folder itself is not renamed"));
    checked([&] { InventoryPaths::checkFolderName(newName); });
    const QString path = existingFolder(nodePath, "");
    QStringList names = InventoryPaths::splitNodePath(nodePath);
    // last() is valid because a non-empty node path splits into at least one name. Replacing only
    // that name keeps the folder in its parent: "Tokyo\Shop12" renamed to "Shop13" becomes
    // "Tokyo\Shop13".
    names.last() = newName;
    const QString target = InventoryPaths::childPath(m_root, names);
    // An unchanged name counts as success. Passed on, it would come back as EEXIST, because the
    // folder would collide with itself.
    if (target == path)
        return InventoryPaths::joinNodePath(names);
    checked([&] { InventoryPaths::checkResolvedInside(m_root, target); });
    const int error = renameNoReplace(path, target);
    // For a directory in the way, rename(2) may report ENOTEMPTY instead of EEXIST; both mean that
    // the name is taken.
    if (error == EEXIST || error == ENOTEMPTY)
        fail(Kind::Exists, QStringLiteral("Cannot rename %1: %2 exists").arg(shown(path), shown(target)));
    if (error != 0)
        fail(Kind::FileSystem,
             QStringLiteral("Cannot rename %1 to %2: %3").arg(shown(path), shown(target), reasonOf(error)));
    return InventoryPaths::joinNodePath(names);
}

void FolderOperations::renameRecord(const QString& folderNodePath, const QString& oldName,
                                    const QString& newName) const {
    // Both names are checked before they become part of a path, so a separator in either cannot
    // lead into another folder.
    checked([&] {
        InventoryPaths::checkRecordName(oldName);
        InventoryPaths::checkRecordName(newName);
    });
    const QString folder = existingFolder(folderNodePath, "record's");
    const QString from = InventoryPaths::childPath(folder, {oldName + QStringLiteral(".ini")});
    const QString to = InventoryPaths::childPath(folder, {newName + QStringLiteral(".ini")});
    if (!entryExists(from))
        fail(Kind::Missing, QStringLiteral("The record %1 does not exist").arg(shown(from)));
    // Comes after the existence test, so renaming an absent record to its own name still reports
    // Missing.
    if (from == to)
        return;
    const int error = renameNoReplace(from, to);
    if (error == EEXIST)
        fail(Kind::Exists,
             QStringLiteral("Cannot rename %1: a record %2 exists").arg(shown(from), shown(to)));
    if (error != 0)
        fail(Kind::FileSystem,
             QStringLiteral("Cannot rename %1 to %2: %3").arg(shown(from), shown(to), reasonOf(error)));
}

QString FolderOperations::moveFolder(const QString& nodePath, const QString& targetNodePath) const {
    if (nodePath.isEmpty())
        fail(Kind::Refused, QStringLiteral("The inventory folder itself is not moved"));
    const QString path = existingFolder(nodePath, "");
    const QString target = existingFolder(targetNodePath, "target");
    // Canonical paths are compared so that two spellings of one folder, for instance through a
    // link inside the inventory, are recognised as the same place.
    const QString realPath = QFileInfo(path).canonicalFilePath();
    const QString realTarget = QFileInfo(target).canonicalFilePath();
    // Must precede the subtree test: within() is also true for equal paths and would report
    // IntoOwnSubtree instead of SamePlace.
    if (realTarget == realPath)
        fail(Kind::SamePlace, QStringLiteral("A folder cannot be moved onto itself"));
    if (within(realPath, realTarget))
        fail(Kind::IntoOwnSubtree, QStringLiteral("A folder cannot be moved into one of its own folders"));
    QStringList names = InventoryPaths::splitNodePath(targetNodePath);
    // The folder keeps its own last name: "Tokyo\Shop12" moved to "Osaka" becomes "Osaka\Shop12",
    // and moved to the empty target it becomes "Shop12".
    names.append(InventoryPaths::splitNodePath(nodePath).last());
    const QString destination = InventoryPaths::childPath(m_root, names);
    checked([&] { InventoryPaths::checkResolvedInside(m_root, destination); });
    // Moving a folder into the parent it already has makes destination equal to path, which ends
    // as Exists.
    const int error = renameNoReplace(path, destination);
    if (error == EEXIST || error == ENOTEMPTY)
        fail(Kind::Exists, QStringLiteral("Cannot move %1: %2 exists").arg(shown(path), shown(destination)));
    if (error != 0)
        fail(
            Kind::FileSystem,
            QStringLiteral("Cannot move %1 to %2: %3").arg(shown(path), shown(destination), reasonOf(error)));
    return InventoryPaths::joinNodePath(names);
}

QList<FolderOperations::RecordMove> FolderOperations::moveRecords(const QString& fromNodePath,
                                                                  const QStringList& names,
                                                                  const QString& targetNodePath,
                                                                  ExistingRecord existing) const {
    const QString from = existingFolder(fromNodePath, "source");
    const QString target = existingFolder(targetNodePath, "target");
    QList<RecordMove> results;
    if (QFileInfo(from).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return results;
    for (const QString& name : names) {
        RecordMove r;
        r.name = name;
        const QString problem = InventoryPaths::nameProblem(name);
        // Both paths are only text at this point; a name with a problem is turned away below
        // before either is used on disk.
        const QString source = InventoryPaths::childPath(from, {name + QStringLiteral(".ini")});
        const QString destination = InventoryPaths::childPath(target, {name + QStringLiteral(".ini")});
        if (!problem.isEmpty()) {
            r.reason = QStringLiteral("the record name \"%1\" is refused: %2")
                           .arg(VisibleText::escaped(name), problem);
        } else if (!entryExists(source)) {
            // A name listed twice ends here the second time, since its first move has already
            // taken the source away.
            r.reason = QStringLiteral("the record %1 does not exist").arg(shown(source));
        } else if (QFileInfo(source).isDir()) {
            r.reason = QStringLiteral("%1 is a folder, not a record").arg(shown(source));
        } else {
            // EEXIST has its own message for the Keep case. With Replace, a record already in the
            // target is overwritten, while a folder of that name makes the rename fail with the
            // system's reason.
            const int error = existing == ExistingRecord::Replace ? renameReplacing(source, destination)
                                                                  : renameNoReplace(source, destination);
            if (error == EEXIST)
                r.reason = QStringLiteral("a record %1 exists").arg(shown(destination));
            else if (error != 0)
                r.reason = reasonOf(error);
            else
                r.moved = true;
        }
        // Appended for failures too, so results match names one to one and in order.
        results.append(r);
    }
    return results;
}
