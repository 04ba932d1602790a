/*
 * Turns the arguments of a fleet command into either a list of hosts or a list of record paths
 * inside the inventory. take() removes the options, settles the inventory root and resolves each
 * argument; the Collector then gathers records, named ones first and folders' after them, each
 * only once. Paths are checked twice: by their text, against "..", and by their place on disk,
 * against links. A bad argument ends the command, while an unusable record found in a folder is
 * only left out with a note.
 */
#include "cli/RouterSelection.h"

#include "cli/Command.h"
#include "core/Error.h"
#include "core/store/InventoryPaths.h"
#include "core/store/InventoryWalker.h"
#include "core/store/RouterListLoader.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace {

QString esc(const QString& text) {
    return VisibleText::escaped(text);
}

// Relative paths count from the current directory. cleanPath() works on the text alone: it removes
// "." and ".." but follows no link, so the result still needs checkResolvedInside().
QString cleanAbsolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

[[noreturn]] void outside(const QString& given) {
    throw RudoError(QStringLiteral("not inside the inventory DB: %1").arg(esc(given)));
}

// The inventory entry an argument names; see the header for the rule.
QString resolveOperand(const QString& root, const QString& given) {
    const QFileInfo asGiven(given);
    const QString givenPath = cleanAbsolute(given);
    QString path;
    // With the root /w/DB and the current directory /w, "DB/office/r1.ini" exists as given and is
    // taken here, while "office/r1.ini" does not and is looked up under the root below.
    if (asGiven.exists() && InventoryPaths::isLexicallyInside(root, givenPath)) {
        path = givenPath;
    } else if (asGiven.isAbsolute()) {
        if (!InventoryPaths::isLexicallyInside(root, givenPath))
            outside(given);
        throw RudoError(QStringLiteral("no such record or folder: %1").arg(esc(given)));
    } else {
        path = QDir::cleanPath(root + u'/' + given);
        // "../x.ini" under the inventory climbs out of it.
        if (!InventoryPaths::isLexicallyInside(root, path))
            outside(given);
        if (!QFileInfo::exists(path)) {
            // The path is missing under the inventory but exists from the current directory: the
            // user most likely meant that one, so the message says "outside" instead of "no such
            // record".
            if (asGiven.exists())
                outside(given);
            throw RudoError(QStringLiteral("no such record or folder: %1").arg(esc(given)));
        }
    }
    try {
        // The checks above compared text only; a link below the root can still lead elsewhere,
        // which shows once the path is resolved.
        InventoryPaths::checkResolvedInside(root, path);
    } catch (const RudoError& e) {
        throw RudoError(QStringLiteral("not inside the inventory DB: %1 (%2)").arg(esc(given), e.message()));
    }
    return path;
}

// Gathers record paths in the order they are added, without duplicates. `note` and `onRow` are
// kept as references, so the caller's functions must outlive the collector.
class Collector {
  public:
    Collector(QString root, const std::function<void(const QString&)>& note,
              const std::function<void(const RouterRow&)>& onRow)
        : m_root(std::move(root)), m_note(note), m_onRow(onRow) {}

    // A record named by the user gives no onRow call; its canonical path is the key that keeps a
    // folder from adding it again.
    void addRecord(const QString& path) { addRecord(path, QFileInfo(path).canonicalFilePath()); }

    void addFolder(const QString& folder, bool recursive) {
        // The folder itself comes first and is loaded even if the walk reports no record in it;
        // `known` keeps it from being listed twice.
        QStringList folders{folder};
        if (recursive) {
            // The walker reports the folder of every record it counts, in its walk order; the folders
            // holding records are the ones whose rows are wanted.
            QSet<QString> known{folder};
            InventoryCallbacks callbacks;
            callbacks.progress = [&](const InventoryProgress& p) {
                if (!known.contains(p.folder)) {
                    known.insert(p.folder);
                    folders << p.folder;
                }
            };
            // Run for its progress callbacks alone; the statistics are not used.
            InventoryWalker(callbacks).statistics(folder);
        }
        for (const QString& f : folders) {
            // The folder resolved once for its records: a plain file in a folder that lies inside the
            // inventory on disk lies inside too, and its real path is the folder's and its name.
            m_realFolder = QFileInfo(f).canonicalFilePath();
            if (m_realRoot.isEmpty())
                m_realRoot = QFileInfo(m_root).canonicalFilePath();
            // canonicalFilePath() is empty for a path that does not exist. Any doubt about the
            // folder clears m_realFolder, which sends its records through the full check instead
            // of refusing them.
            if (m_realFolder.isEmpty() || m_realRoot.isEmpty() ||
                !InventoryPaths::isResolvedWithin(m_realRoot, m_realFolder) ||
                !InventoryPaths::isLexicallyInside(m_root, f))
                m_realFolder.clear();
            RouterListLoader loader(f, m_root);
            // onRow runs during loading and only for records newly taken, so a record named
            // before, or met in an overlapping folder, gives no row.
            loader.load(
                [&](const RouterRow& row) {
                    if (addFolderRecord(row.recordPath) && m_onRow)
                        m_onRow(row);
                },
                [&](const QString& path, const QString& reason) { leaveOut(path, reason); });
        }
    }

    QStringList records() const { return m_records; }

  private:
    // `key` is the real path on disk, `path` the one reported. Two names leading to the same file
    // give one record, under the name that came first.
    bool addRecord(const QString& path, const QString& key) {
        if (m_seen.contains(key))
            return false;
        m_seen.insert(key);
        m_records << path;
        return true;
    }

    // True when the record was taken (not left out, not chosen before).
    bool addFolderRecord(const QString& path) {
        // Each record is still looked at itself: one that is (or was replaced by) a link takes the
        // full check below.
        struct stat st {};
        // lstat() does not follow links, so a link is not a regular file here and falls through to
        // the full check.
        if (!m_realFolder.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            // With m_realFolder "/data/DB/office" and the record "/w/DB/office/r1.ini" the key is
            // "/data/DB/office/r1.ini", the same that canonicalFilePath() gives, so both ways of
            // adding a record recognise each other's.
            return addRecord(path, m_realFolder + path.mid(path.lastIndexOf(u'/')));
        }
        // "R1.INI" shows as a row of defaults whose record would be "R1.INI.ini": no router to work on.
        if (!QFileInfo(path).isFile()) {
            leaveOut(path, QStringLiteral("no such record file (the router list only reads names ending in "
                                          "lower-case .ini)"));
            return false;
        }
        try {
            InventoryPaths::checkResolvedInside(m_root, path);
        } catch (const RudoError& e) {
            // One stray link must not stop work on a whole folder, so it is noted and passed over;
            // resolveOperand() throws for the same thing when the user named it.
            leaveOut(path, QStringLiteral("it leads out of the inventory: %1").arg(e.message()));
            return false;
        }
        return addRecord(path, QFileInfo(path).canonicalFilePath());
    }
    void leaveOut(const QString& path, const QString& reason) {
        if (m_note)
            m_note(QStringLiteral("left out %1: %2").arg(esc(QDir::toNativeSeparators(path)), esc(reason)));
    }

    QString m_root;
    QString m_realRoot;
    QString m_realFolder; // of the folder being added; empty: every record takes the full check
    const std::function<void(const QString&)>& m_note;
    const std::function<void(const RouterRow&)>& m_onRow;
    QStringList m_records;
    QSet<QString> m_seen;
};

} // namespace

// The folder that holds the inventory: "/w" for the root "/w/DB".
QString RouterSelection::startDirectory() const {
    return QFileInfo(root).path();
}

QString RouterSelection::usageText() {
    return QStringLiteral(
        "Routers (the same for every fleet command):\n"
        "  RECORD_OR_FOLDER...  records, or folders standing for the records the router list shows\n"
        "                 in them. An argument naming an existing entry inside the inventory is taken\n"
        "                 as it is; otherwise it is a path under the inventory, such as office/r1.ini.\n"
        "                 Anything outside the inventory (also through a link) is refused.\n"
        "  --folder NODE_PATH  (repeatable) the records of that inventory folder, folder names\n"
        "                 separated by \\ or /; --folder= is the inventory folder itself\n"
        "  --recursive    named folders with all their sub-folders; alone: the whole inventory.\n"
        "                 Folders whose names begin with \".\" and links to folders are not walked\n"
        "  --dir DIR | --db DB  the inventory is DB (default ./DB), or DIR/DB with --dir\n"
        "No routers selected, or a record or folder that does not exist: exit status 1.");
}

// The order of the checks matters: options are taken out before allOperands() sees the rest, and
// hosts are dealt with before the inventory is touched. Throws UsageError for options that exclude
// each other, RudoError when nothing usable is selected.
RouterSelection RouterSelection::take(QStringList& args, const QString& usage,
                                      const std::function<void(const QString&)>& note,
                                      const QString& hostsRefusal,
                                      const std::function<void(const RouterRow&)>& onRow) {
    QString dir, db;
    const bool hasDir = CliArgs::takeOption(args, QStringLiteral("--dir"), dir);
    const bool hasDb = CliArgs::takeOption(args, QStringLiteral("--db"), db);
    if (hasDir && hasDb)
        throw UsageError(QStringLiteral("Give --dir or --db, not both"), usage);
    QStringList folders;
    // Each call takes one occurrence out of `args`, so the loop ends when none is left and keeps
    // their order.
    for (QString f; CliArgs::takeOption(args, QStringLiteral("--folder"), f);)
        folders << f;
    const bool recursive = CliArgs::takeFlag(args, QStringLiteral("--recursive"));
    RouterSelection s;
    for (QString h; CliArgs::takeOption(args, QStringLiteral("--host"), h);)
        s.hosts << h;
    const QStringList operands = CliArgs::allOperands(args, usage);

    s.root =
        cleanAbsolute(hasDb ? db : QDir(hasDir ? dir : QDir::currentPath()).filePath(QStringLiteral("DB")));
    // "--folder=" counts as named too: it puts an empty text in the list, and the list is then not
    // empty.
    const bool named = !operands.isEmpty() || !folders.isEmpty() || recursive;
    if (!s.hosts.isEmpty()) {
        if (!hostsRefusal.isEmpty())
            throw UsageError(hostsRefusal, usage);
        if (named)
            throw UsageError(QStringLiteral("--host names routers without records; give it without records "
                                            "or folders"),
                             usage);
        // Returns before the root is looked at, so --host works where no inventory folder exists;
        // `records` stays empty.
        return s;
    }
    if (!named)
        throw RudoError(QStringLiteral("no routers selected"));
    if (!QFileInfo(s.root).isDir())
        throw RudoError(QStringLiteral("The inventory folder %1 does not exist; give --dir DIR or --db DB")
                            .arg(esc(QDir::toNativeSeparators(s.root))));

    Collector collector(s.root, note, onRow);
    // Folders are only gathered at first. A mistake in any argument thus throws before a folder is
    // walked or onRow is called.
    QStringList namedFolders;
    for (const QString& op : operands) {
        const QString path = resolveOperand(s.root, op);
        const QFileInfo info(path);
        if (info.isDir()) {
            namedFolders << path;
        } else if (!info.isFile()) {
            throw RudoError(QStringLiteral("%1 is neither a record nor a folder").arg(esc(op)));
        } else if (!info.fileName().endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) {
            // Case does not matter for a record named directly: "R1.INI" is accepted here,
            // although it is left out when met in a folder.
            throw RudoError(
                QStringLiteral("%1 is not a record: a record's name ends with .ini").arg(esc(op)));
        } else {
            // Folders' records follow the records named, whatever the order of the arguments.
            collector.addRecord(path);
        }
    }
    for (const QString& nodePath : folders) {
        const QString path = InventoryPaths::childPath(s.root, InventoryPaths::splitNodePath(nodePath));
        if (!QFileInfo(path).isDir())
            throw RudoError(QStringLiteral("no such inventory folder: %1").arg(esc(nodePath)));
        try {
            InventoryPaths::checkResolvedInside(s.root, path);
        } catch (const RudoError& e) {
            throw RudoError(
                QStringLiteral("not inside the inventory DB: %1 (%2)").arg(esc(nodePath), e.message()));
        }
        namedFolders << path;
    }
    if (recursive && namedFolders.isEmpty())
        namedFolders << s.root;
    // Overlapping folders, such as one and its own sub-folder with --recursive, do no harm: the
    // collector drops what it has seen.
    for (const QString& f : namedFolders)
        collector.addFolder(f, recursive);
    s.records = collector.records();
    // Reached when folders were named but held no record that could be taken; the notes have told
    // which were left out.
    if (s.records.isEmpty())
        throw RudoError(QStringLiteral("no routers selected"));
    return s;
}
