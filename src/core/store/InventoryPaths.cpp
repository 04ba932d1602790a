/*
 * Turns names into paths below a root folder and refuses with RudoError what breaks the rules.
 * Text tests on names and node paths need no disk access; a second group resolves symbolic links
 * and compares canonical paths with the root's. The throwing name checks and splitNodePath build
 * on two functions that return a reason, or an empty text for a good name. Callers split and check
 * names first, join them with childPath, which tests nothing itself, and then resolve the result.
 * No state is kept between calls, so an answer about the disk holds only for the moment it was
 * given.
 */
#include "core/store/InventoryPaths.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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

// The separator is added before comparing so that a sibling sharing the prefix does not count:
// "/srv/DB2" is not within "/srv/DB", while "/srv/DB/a" is. A root of "/" already ends with one.
// Both arguments must be in the same form, both cleaned or both canonical.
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
        // Tested ahead of the control characters, whose range includes zero, so that NUL gets its
        // own message.
        if (c.unicode() == 0)
            return QStringLiteral("the name holds a NUL character");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("the name holds a control character");
        if (isSeparator(c))
            return QStringLiteral("the name holds the path separator \"%1\"").arg(c);
    }
    // A prefix test, so a longer name that merely starts with a reserved text is refused too. The
    // comparison is case-sensitive.
    for (const QLatin1String reserved :
         {QLatin1String(kRecordLockFileName), QLatin1String(AtomicFile::kTempPrefix)})
        if (name.startsWith(reserved))
            return QStringLiteral("names beginning with \"%1\" are kept for the store's own files")
                .arg(reserved);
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

NameLimits nameLimits(const QString& folder) {
    NameLimits limits;
    const QByteArray path = QFile::encodeName(folder);
    // pathconf gives -1 both on failure, as for a folder that does not exist, and when there is no
    // fixed limit; the defaults of NameLimits then stay in force.
    const long name = ::pathconf(path.constData(), _PC_NAME_MAX);
    if (name > 0)
        limits.name = name;
    const long whole = ::pathconf(path.constData(), _PC_PATH_MAX);
    if (whole > 0)
        limits.path = whole;
    return limits;
}

void checkLengths(const QString& root, const QStringList& names, const NameLimits& limits) {
    for (const QString& name : names) {
        // Measured after encoding, as one character may take several bytes: in UTF-8, 100
        // characters of three bytes make 300 and exceed a limit of 255.
        const qsizetype bytes = QFile::encodeName(name).size();
        if (bytes > limits.name)
            throw RudoError(
                QStringLiteral("The name %1 is too long: %2 bytes as a file name, the file system takes %3")
                    .arg(shown(name.size() > 40 ? name.left(40) + QStringLiteral("...") : name))
                    .arg(bytes)
                    .arg(limits.name));
    }
    const qsizetype bytes = QFile::encodeName(childPath(QDir(root).absolutePath(), names)).size();
    // The limit counts the closing NUL, so with 4096 a path of 4095 bytes passes and one of 4096
    // is refused; the message therefore names the limit less one.
    if (bytes >= limits.path)
        throw RudoError(QStringLiteral("The path would be %1 bytes long, the file system takes %2")
                            .arg(bytes)
                            .arg(limits.path - 1));
}

QStringList splitNodePath(const QString& nodePath) {
    if (nodePath.isEmpty())
        return {};
    // Always throws; the return type only lets callers write "return refuse(...)" in a function
    // that returns a list.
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
    // The last name has no separator after it and is added here. For "a\b" the list is "a", "b";
    // for "a\" it is "a" and an empty name, which the loop below refuses.
    names.append(current);
    for (const QString& name : std::as_const(names)) {
        if (name.isEmpty())
            return refuse(
                QStringLiteral("it has an empty folder name (two separators in a row, or one at the end)"));
        // Comes before folderNameProblem, which would refuse ".." as well, to give the clearer
        // reason.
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
    // Cleaning folds ".." away before the comparison, so "/srv/DB/../x" is compared as "/srv/x"
    // and falls outside "/srv/DB".
    return within(QDir::cleanPath(QDir(root).absolutePath()), QDir::cleanPath(QDir(path).absolutePath()));
}

bool isResolvedWithin(const QString& realRoot, const QString& real) {
    return within(realRoot, real);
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
        // exists() follows links and is false for a dangling one, so isSymLink() is needed to stop
        // there instead of climbing past it to the parent.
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
        // Drops the last component and tries the parent: with only "/srv/DB/a" on disk,
        // "/srv/DB/a/b/c" is probed at c, then b, then a, and a is the part resolved.
        probe.truncate(slash);
    }
}

QString resolvedOutsideProblem(const QString& realRoot, const QString& path) {
    const QString real = resolved(path);
    if (real.isEmpty() || within(realRoot, real))
        return {};
    return QStringLiteral("it is a link that leads outside the inventory folder, to %1")
        .arg(shown(QDir::toNativeSeparators(real)));
}

QString makeFolders(const QString& root, const QStringList& names, QStringList* created) {
    checkResolvedInside(root, root);
    QString path = root;
    for (const QString& name : names) {
        path = childPath(path, {name});
        // Repeated at each level, because the levels above may have been made or changed since the
        // last check.
        checkResolvedInside(root, path);
        const QFileInfo info(path);
        if (info.isDir())
            continue;
        if (info.exists())
            throw RudoError(QStringLiteral("Cannot create the folder %1: a file of that name exists")
                                .arg(shown(QDir::toNativeSeparators(path))));
        if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0) {
            if (created)
                created->append(path);
            continue;
        }
        // Saved at once, since the QFileInfo lookup below may overwrite errno. If another process
        // made the folder in the meantime, mkdir fails but the folder is accepted; it is not added
        // to `created`, as this call did not make it.
        const int error = errno;
        if (!QFileInfo(path).isDir())
            throw RudoError(QStringLiteral("Cannot create the folder %1: %2")
                                .arg(shown(QDir::toNativeSeparators(path)),
                                     QString::fromLocal8Bit(std::strerror(error))));
    }
    return path;
}

QString recordPathIn(const QString& root, const QString& folderPath, const QString& recordName) {
    if (folderPath.isEmpty())
        throw RudoError(QStringLiteral("No folder is shown: choose a folder first"));
    checkRecordName(recordName);
    // The suffix is added after the name check, so the check sees the bare name. The full path is
    // then resolved, which also refuses an existing record that is a link leading outside.
    const QString path = childPath(folderPath, {recordName + QStringLiteral(".ini")});
    checkResolvedInside(root, path);
    return path;
}

} // namespace InventoryPaths
