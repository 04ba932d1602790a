#include "store/InventoryPaths.h"

#include "Error.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QFileInfo>

namespace InventoryPaths {

namespace {

QString shown(const QString& text) {
    return QStringLiteral("\"%1\"").arg(VisibleText::escaped(text));
}

bool isSeparator(QChar c) {
    return c == u'/' || c == u'\\';
}

// Canonical form of an existing path; empty when it does not exist (a dangling link included).
QString resolved(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

bool within(const QString& root, const QString& path) {
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

} // namespace

QString nameProblem(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\"%1\" names a folder by its position, not a name").arg(name);
    for (const QChar c : name) {
        if (c.unicode() == 0)
            return QStringLiteral("the name holds a NUL character");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("the name holds a control character");
        if (isSeparator(c))
            return QStringLiteral("the name holds the path separator \"%1\"").arg(c);
    }
    return {};
}

QString folderNameProblem(const QString& name) {
    const QString problem = nameProblem(name);
    if (!problem.isEmpty())
        return problem;
    if (name.startsWith(u'.'))
        return QStringLiteral("a folder name beginning with \".\" is hidden and never listed");
    return {};
}

void checkRecordName(const QString& name) {
    const QString problem = nameProblem(name);
    if (!problem.isEmpty())
        throw RudoError(QStringLiteral("The record name %1 is refused: %2").arg(shown(name), problem));
}

void checkFolderName(const QString& name) {
    const QString problem = folderNameProblem(name);
    if (!problem.isEmpty())
        throw RudoError(QStringLiteral("The folder name %1 is refused: %2").arg(shown(name), problem));
}

QStringList splitNodePath(const QString& nodePath) {
    if (nodePath.isEmpty())
        return {};
    const auto refuse = [&](const QString& reason) -> QStringList {
        throw RudoError(QStringLiteral("The folder %1 is refused: %2").arg(shown(nodePath), reason));
    };
    if (isSeparator(nodePath.front()))
        return refuse(QStringLiteral("it is an absolute path"));
    if (nodePath.size() >= 2 && nodePath[1] == u':' && nodePath[0].unicode() < 0x80 && nodePath[0].isLetter())
        return refuse(QStringLiteral("it names a drive"));
    QStringList names;
    QString current;
    for (const QChar c : nodePath) {
        if (isSeparator(c)) {
            names.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    names.append(current);
    for (const QString& name : std::as_const(names)) {
        if (name.isEmpty())
            return refuse(
                QStringLiteral("it has an empty folder name (two separators in a row, or one at the end)"));
        if (name == QLatin1String(".."))
            return refuse(QStringLiteral("it climbs out with \"..\""));
        const QString problem = folderNameProblem(name);
        if (!problem.isEmpty())
            return refuse(QStringLiteral("the folder name %1: %2").arg(shown(name), problem));
    }
    return names;
}

QString joinNodePath(const QStringList& folders) {
    return folders.join(u'\\');
}

QString childPath(const QString& root, const QStringList& names) {
    QString path = root;
    for (const QString& name : names) {
        if (!path.endsWith(u'/'))
            path += u'/';
        path += name;
    }
    return path;
}

bool isLexicallyInside(const QString& root, const QString& path) {
    if (root.isEmpty() || path.isEmpty())
        return false;
    return within(QDir::cleanPath(QDir(root).absolutePath()), QDir::cleanPath(QDir(path).absolutePath()));
}

void checkResolvedInside(const QString& root, const QString& path) {
    const QString realRoot = resolved(root);
    if (realRoot.isEmpty())
        throw RudoError(QStringLiteral("The inventory folder %1 does not exist")
                            .arg(shown(QDir::toNativeSeparators(root))));
    if (!isLexicallyInside(root, path))
        throw RudoError(
            QStringLiteral("%1 lies outside the inventory folder %2")
                .arg(shown(QDir::toNativeSeparators(path)), shown(QDir::toNativeSeparators(root))));
    // Resolve the longest existing part; a dangling link counts as existing and is refused, since
    // writing through it would create its target wherever that is.
    QString probe = QDir::cleanPath(QDir(path).absolutePath());
    while (true) {
        const QFileInfo info(probe);
        if (info.exists() || info.isSymLink()) {
            const QString real = resolved(probe);
            if (real.isEmpty() || !within(realRoot, real))
                throw RudoError(QStringLiteral("%1 leads outside the inventory folder through a link")
                                    .arg(shown(QDir::toNativeSeparators(path))));
            return;
        }
        const qsizetype slash = probe.lastIndexOf(u'/');
        if (slash <= 0)
            throw RudoError(QStringLiteral("The inventory folder %1 does not exist")
                                .arg(shown(QDir::toNativeSeparators(root))));
        probe.truncate(slash);
    }
}

QString makeFolders(const QString& root, const QStringList& names) {
    checkResolvedInside(root, root);
    QString path = root;
    for (const QString& name : names) {
        path = childPath(path, {name});
        checkResolvedInside(root, path);
        const QFileInfo info(path);
        if (info.isDir())
            continue;
        if (info.exists())
            throw RudoError(QStringLiteral("Cannot create the folder %1: a file of that name exists")
                                .arg(shown(QDir::toNativeSeparators(path))));
        if (!QDir().mkdir(path) && !QFileInfo(path).isDir())
            throw RudoError(
                QStringLiteral("Cannot create the folder %1").arg(shown(QDir::toNativeSeparators(path))));
    }
    return path;
}

QString recordPathIn(const QString& root, const QString& folderPath, const QString& recordName) {
    if (folderPath.isEmpty())
        throw RudoError(QStringLiteral("No folder is shown: choose a folder first"));
    checkRecordName(recordName);
    const QString path = childPath(folderPath, {recordName + QStringLiteral(".ini")});
    checkResolvedInside(root, path);
    return path;
}

} // namespace InventoryPaths
