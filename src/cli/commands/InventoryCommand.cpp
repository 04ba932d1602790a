#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/ProgressLine.h"
#include "core/Error.h"
#include "core/store/FolderOperations.h"
#include "core/store/InventoryPaths.h"
#include "core/store/InventoryWalker.h"
#include "core/store/RecordStore.h"
#include "core/store/RouterListLoader.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Names and paths taken from disk or from the user pass through here on their way to text output.
// The JSON objects built in this file take the raw strings instead, so a script gets the real
// name.
QString esc(const QString& text) {
    return VisibleText::escaped(text);
}

// The progress line's text: how far the walk is, and in which folder.
QString progressText(const InventoryProgress& p, const QString& root) {
    QString folder = QDir(root).relativeFilePath(p.folder);
    if (folder == QLatin1String("."))
        folder.clear();
    const QString count = p.total > 0 ? QStringLiteral("line %1 of %2").arg(p.done).arg(p.total)
                                      : QStringLiteral("%1 records").arg(p.done);
    return QStringLiteral("%1  %2").arg(count, esc(QDir::toNativeSeparators(folder)));
}

QJsonObject refusalJson(const QString& root, const InventoryRefusal& r) {
    QJsonObject o{{"reason", r.reason}};
    if (r.line > 0) {
        o.insert("line", r.line);
        o.insert("text", r.subject);
    } else {
        o.insert("record", Output::inventoryPath(root, r.subject));
    }
    return o;
}

QString refusalText(const InventoryRefusal& r) {
    // Reason and subject go in through one arg() call, so a "%3" inside the reason stays as it is
    // and is not replaced by the subject.
    if (r.line > 0)
        return QStringLiteral("line %1 refused: %2 (%3)").arg(r.line).arg(esc(r.reason), esc(r.subject));
    return QStringLiteral("left out %1: %2").arg(esc(QDir::toNativeSeparators(r.subject)), esc(r.reason));
}

// Folders as the tree shows them: real folders whose names do not begin with ".", in name order.
QJsonArray scanTree(const QString& path, QStringList& lines, int depth) {
    QJsonArray nodes;
    const QStringList names = QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString child = path + u'/' + name;
        // Skipping links keeps the recursion from leaving the inventory or circling through a link
        // that points back to a parent.
        if (name.startsWith(u'.') || QFileInfo(child).isSymLink())
            continue;
        // The parent's line has to be appended before the recursive call so that it stands above
        // its children: Tokyo at depth 0, then Shop12 at depth 1 with two spaces before it.
        lines.append(QString(depth * 2, u' ') + esc(name));
        nodes.append(QJsonObject{{"name", name}, {"children", scanTree(child, lines, depth + 1)}});
    }
    return nodes;
}

class InventoryCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("inventory"); }
    QString summary() const override {
        return QStringLiteral("the router inventory: statistics, CSV export and import, folders and records");
    }
    QString usage() const override {
        return QStringLiteral(
            "rudoctl inventory ACTION [--dir DIR | --db DB] ...\n"
            "  stats                          number of records and the bytes they occupy\n"
            "  tree                           the folder tree\n"
            "  list NODE_PATH                 the router list of a folder (Tokyo\\Shop12 or Tokyo/Shop12)\n"
            "  export FILE                    every record into FILE (\".csv\" added unless the name "
            "matches .+\\.csv;\n"
            "                                 - for standard output)\n"
            "  import FILE [--replace]        the CSV file (- for standard input) into the inventory; "
            "--replace (or\n"
            "                                 --delete-db) first moves the existing inventory to the trash\n"
            "  mkdir [PARENT_NODE_PATH]       a new folder \"新しいフォルダ\" + n\n"
            "  rmdir NODE_PATH                an empty folder, to the trash\n"
            "  rename NODE_PATH NEW_NAME      rename a folder\n"
            "  rename-record NODE_PATH OLD NEW  rename a record (OLD.ini to NEW.ini)\n"
            "  move NODE_PATH TARGET          move a folder into the folder TARGET (\"\" for the top level)\n"
            "  move-records NODE_PATH TARGET NAME...  move records into the folder TARGET; a record of "
            "the same\n"
            "                                 name there is kept and the move refused\n"
            "The inventory is DIR/DB, DIR being the start-up directory (the current directory unless "
            "--dir);\n"
            "--db names the inventory folder itself. CSV files are CP932 text with CR LF, nine columns, "
            "comma-text.\n"
            "Exits 1 on failure; an import line refused (an unsafe folder or record name, a name too long "
            "for the\n"
            "file system, a line longer than 64 KiB) is reported and the import goes on; a line that cannot "
            "be\n"
            "written (a full disk) stops it, with every line not written and the number of the first.");
    }

    void declare(CLI::App& app) const override {
        Declare::option(app, "--dir", "DIR", "the inventory is DIR/DB");
        Declare::option(app, "--db", "DB", "the inventory folder itself");
        Declare::action(app, "stats", "number of records and the bytes they occupy");
        Declare::action(app, "tree", "the folder tree");
        Declare::action(app, "list", "the router list of a folder", "NODE_PATH");
        Declare::action(app, "export", "every record into a CSV file", "FILE");
        CLI::App& import = Declare::action(app, "import", "a CSV file into the inventory", "FILE");
        Declare::flag(import, "--replace", "first move the existing inventory to the trash");
        Declare::flag(import, "--delete-db", "the same as --replace");
        Declare::action(app, "mkdir", "a new folder", "PARENT_NODE_PATH");
        Declare::action(app, "rmdir", "an empty folder, to the trash", "NODE_PATH");
        Declare::action(app, "rename", "rename a folder", "NODE_PATH NEW_NAME");
        Declare::action(app, "rename-record", "rename a record", "NODE_PATH OLD NEW");
        Declare::action(app, "move", "move a folder into the folder TARGET", "NODE_PATH TARGET");
        Declare::action(app, "move-records", "move records into the folder TARGET",
                        "NODE_PATH TARGET NAME...");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        QString dir;
        QString db;
        const bool hasDir = CliArgs::takeOption(args, QStringLiteral("--dir"), dir);
        const bool hasDb = CliArgs::takeOption(args, QStringLiteral("--db"), db);
        if (hasDir && hasDb)
            throw RudoError(QStringLiteral("Give --dir or --db, not both"));
        if (!hasDb)
            db = QDir(hasDir ? dir : QDir::currentPath()).filePath(QStringLiteral("DB"));
        m_root = QDir::cleanPath(QDir(db).absolutePath());
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No inventory action given"), usage());
        const QString verb = args.takeFirst();
        static const QStringList reads{"stats", "tree", "list", "export"};
        if (reads.contains(verb))
            requireInventory();
        if (verb == QLatin1String("stats"))
            return stats(ctx, args);
        if (verb == QLatin1String("tree"))
            return tree(ctx, args);
        if (verb == QLatin1String("list"))
            return list(ctx, args);
        if (verb == QLatin1String("export"))
            return exportCsv(ctx, args);
        if (verb == QLatin1String("import"))
            return importCsv(ctx, args);
        if (verb == QLatin1String("mkdir") || verb == QLatin1String("rmdir") ||
            verb == QLatin1String("rename") || verb == QLatin1String("rename-record") ||
            verb == QLatin1String("move") || verb == QLatin1String("move-records"))
            return folders(ctx, verb, args);
        throw RudoError(QStringLiteral("Unknown inventory action \"%1\"\nUsage: %2").arg(esc(verb), usage()));
    }

  private:
    // A read of a folder that is not there would report an empty inventory, and a mistyped --dir would
    // pass for a fleet with no routers.
    void requireInventory() const {
        const QFileInfo info(m_root);
        if (!info.exists())
            throw RudoError(QStringLiteral("No inventory at %1: the folder does not exist").arg(esc(m_root)));
        if (!info.isDir())
            throw RudoError(QStringLiteral("No inventory at %1: not a folder").arg(esc(m_root)));
    }

    InventoryCallbacks progressCallbacks(ProgressLine& line) const {
        InventoryCallbacks cb;
        cb.progress = [this, &line](const InventoryProgress& p) { line.show(progressText(p, m_root)); };
        return cb;
    }

    // Progress as above; every refused line or record is collected for the JSON result and, in text
    // mode, noted on stderr at once.
    InventoryCallbacks progressAndRefusalCallbacks(CliContext& ctx, ProgressLine& line,
                                                   QJsonArray& refusals) const {
        InventoryCallbacks cb = progressCallbacks(line);
        cb.refused = [this, &ctx, &refusals](const InventoryRefusal& r) {
            refusals.append(refusalJson(m_root, r));
            if (!ctx.out.json())
                ctx.out.note(refusalText(r));
        };
        return cb;
    }

    int stats(CliContext& ctx, const QStringList& args) {
        CliArgs::operands(args, 0, usage());
        ProgressLine line(ctx.out);
        InventoryWalker walker(progressCallbacks(line));
        const InventorySummary s = walker.statistics(m_root);
        line.end();
        ctx.out.text(
            QStringLiteral("%1 records, %2 bytes, %3 folders").arg(s.records).arg(s.bytes).arg(s.folders));
        ctx.out.result(
            {{"root", m_root}, {"records", s.records}, {"bytes", s.bytes}, {"folders", s.folders}});
        return 0;
    }

    int tree(CliContext& ctx, const QStringList& args) {
        CliArgs::operands(args, 0, usage());
        QStringList lines;
        const QJsonArray nodes = scanTree(m_root, lines, 0);
        // An empty tree prints no blank line, while the JSON result still carries an empty folder
        // array.
        if (!lines.isEmpty())
            ctx.out.text(lines.join(u'\n'));
        ctx.out.result({{"root", m_root}, {"folders", nodes}});
        return 0;
    }

    int list(CliContext& ctx, const QStringList& args) {
        const QStringList pos = CliArgs::operands(args, 1, usage());
        FolderOperations ops(m_root);
        const QString folder = ops.folderPath(pos[0]);
        InventoryPaths::checkResolvedInside(m_root, folder);
        if (!QFileInfo(folder).isDir())
            throw RudoError(
                QStringLiteral("The folder %1 does not exist").arg(esc(QDir::toNativeSeparators(folder))));
        RouterListLoader loader(folder, m_root);
        QList<RouterRow> rows;
        loader.load([&](const RouterRow& row) { rows.append(row); },
                    [&](const QString& path, const QString& reason) {
                        ctx.out.note(QStringLiteral("left out %1: %2").arg(esc(path), esc(reason)));
                    });
        const QStringList headers{"名前",          "機種",       "IPアドレス", "ID",
                                  "ﾊﾟｽﾜｰﾄﾞ(暗号)", "バージョン", "ｺﾐｭﾆﾃｨ",     "LoginPASS"};
        QStringList text{headers.join(u'\t')};
        QJsonArray json;
        for (const RouterRow& row : std::as_const(rows)) {
            QStringList cells{esc(row.name)};
            for (const QString& c : row.columns())
                cells.append(esc(c));
            text.append(cells.join(u'\t'));
            json.append(QJsonObject{{"name", row.name},
                                    {"record", Output::inventoryPath(m_root, row.recordPath)},
                                    {"model", row.model},
                                    {"address", row.address},
                                    {"login", row.login},
                                    {"password", row.password},
                                    {"version", row.version},
                                    {"community", row.community},
                                    {"loginPassword", row.loginPassword}});
        }
        ctx.out.text(text.join(u'\n'));
        ctx.out.result({{"folder", Output::inventoryPath(m_root, folder)}, {"rows", json}});
        return 0;
    }

    int exportCsv(CliContext& ctx, const QStringList& args) {
        const QStringList pos = CliArgs::operands(args, 1, usage());
        // "-" is standard output: the CSV alone goes there, the summary to stderr.
        const bool toStdout = pos[0] == QLatin1String("-");
        if (toStdout && ctx.out.json())
            throw UsageError(QStringLiteral("--json and export to standard output (-) both need stdout; "
                                            "give a file name"),
                             usage());
        const QString file = toStdout ? QStringLiteral("-") : InventoryWalker::exportFileName(pos[0]);
        ProgressLine line(ctx.out);
        QJsonArray refusals;
        InventoryWalker walker(progressAndRefusalCallbacks(ctx, line, refusals));
        const InventorySummary s = walker.collectRows(m_root);
        line.end();
        if (toStdout) {
            QString text;
            for (const QString& row : s.rows)
                text += row + QStringLiteral("\r\n");
            QByteArray bytes;
            try {
                bytes = Cp932::encode(text);
            } catch (const RudoError& e) {
                throw RudoError(QStringLiteral("Cannot write to standard output: ") + e.message());
            }
            if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) ||
                std::fflush(stdout) != 0)
                throw RudoError(QStringLiteral("Cannot write to standard output"));
            ctx.out.note(QStringLiteral("%1 records from %2 folders exported to standard output%3")
                             .arg(s.records)
                             .arg(s.folders)
                             .arg(s.refused ? QStringLiteral("; %1 left out").arg(s.refused) : QString()));
            return 0;
        }
        InventoryWalker::writeCsv(file, s.rows);
        ctx.out.text(QStringLiteral("%1 records from %2 folders exported to %3%4")
                         .arg(s.records)
                         .arg(s.folders)
                         .arg(esc(QDir::toNativeSeparators(file)))
                         .arg(s.refused ? QStringLiteral("; %1 left out").arg(s.refused) : QString()));
        ctx.out.result({{"file", file},
                        {"records", s.records},
                        {"folders", s.folders},
                        {"leftOut", s.refused},
                        {"refusals", refusals}});
        return 0;
    }

    int importCsv(CliContext& ctx, QStringList args) {
        const bool replace = CliArgs::takeFlag(args, QStringLiteral("--replace")) |
                             CliArgs::takeFlag(args, QStringLiteral("--delete-db"));
        const QStringList pos = CliArgs::operands(args, 1, usage());
        // Open the file before anything is moved to the trash, so an unreadable file changes nothing;
        // it stays open, and readable, even when it lay in the inventory that goes to the trash. It is
        // read a piece at a time by the import, so its size costs no memory.
        QFile file(pos[0]);
        const QFileInfo info(pos[0]);
        const bool fromStdin = pos[0] == QLatin1String("-"); // standard input, read as it comes
        const QString problem = fromStdin
                                    ? (file.open(stdin, QIODevice::ReadOnly) ? QString() : file.errorString())
                                : info.isDir()                    ? QStringLiteral("it is a folder")
                                : info.exists() && !info.isFile() ? QStringLiteral("it is not a regular file")
                                : !file.open(QIODevice::ReadOnly) ? file.errorString()
                                                                  : QString();
        if (!problem.isEmpty())
            throw RudoError(
                QStringLiteral("Cannot read %1: %2")
                    .arg(fromStdin ? QStringLiteral("standard input") : esc(QDir::toNativeSeparators(pos[0])),
                         problem));
        if (replace && (QFileInfo::exists(m_root) || QFileInfo(m_root).isSymLink())) {
            RecycleFiles({m_root});
            ctx.out.note(QStringLiteral("moved %1 to the trash").arg(esc(QDir::toNativeSeparators(m_root))));
        }
        ProgressLine line(ctx.out);
        QJsonArray refusals;
        InventoryWalker walker(progressAndRefusalCallbacks(ctx, line, refusals));
        const InventorySummary s = walker.importDevice(m_root, file);
        line.end();
        // Exactly what is in the store now: the lines written, those that failed by number, and where
        // and why the import stopped.
        QJsonArray failures;
        for (const InventoryRefusal& f : s.failures)
            failures.append(QJsonObject{{"line", f.line},
                                        {"record", Output::inventoryPath(m_root, f.subject)},
                                        {"reason", f.reason}});
        if (!ctx.out.json()) {
            // A full disk fails a whole batch of lines: the first ones tell the story.
            constexpr qsizetype shown = 20;
            for (qsizetype i = 0; i < std::min(shown, s.failures.size()); ++i)
                ctx.out.note(QStringLiteral("line %1 not written: %2")
                                 .arg(s.failures[i].line)
                                 .arg(esc(s.failures[i].reason)));
            if (s.failures.size() > shown)
                ctx.out.note(QStringLiteral("... and %1 more lines not written (--json lists every one)")
                                 .arg(s.failures.size() - shown));
        }
        ctx.out.text(QStringLiteral("%1 lines read: %2 written (%3 records), %4 folders created, %5 refused, "
                                    "%6 not written")
                         .arg(s.lines)
                         .arg(s.written)
                         .arg(s.records)
                         .arg(s.folders)
                         .arg(s.refused)
                         .arg(s.failures.size()));
        ctx.out.result({{"root", m_root},
                        {"lines", s.lines},
                        {"written", s.written},
                        {"records", s.records},
                        {"folders", s.folders},
                        {"refused", s.refused},
                        {"refusals", refusals},
                        {"failed", qint64(s.failures.size())},
                        {"failures", failures},
                        {"stoppedAt", s.stoppedAt},
                        {"stopReason", s.error}});
        if (s.stoppedAt > 0)
            throw RudoError(QStringLiteral("Import stopped at line %1: %2")
                                .arg(s.stoppedAt)
                                .arg(s.failures.isEmpty() ? s.error : s.failures.first().reason));
        if (!s.error.isEmpty())
            throw RudoError(QStringLiteral("Import stopped: %1").arg(s.error));
        return 0;
    }

    int folders(CliContext& ctx, const QString& verb, const QStringList& args) {
        FolderOperations ops(m_root);
        QJsonObject result{{"action", verb}};
        if (verb == QLatin1String("mkdir")) {
            const QStringList pos =
                args.isEmpty() ? QStringList{QString()} : CliArgs::operands(args, 1, usage());
            const QString name = ops.createFolder(pos[0]);
            const QString node =
                pos[0].isEmpty()
                    ? name
                    : InventoryPaths::joinNodePath(InventoryPaths::splitNodePath(pos[0])) + u'\\' + name;
            ctx.out.text(esc(node));
            result.insert("folder", Output::nodePath(node));
        } else if (verb == QLatin1String("rmdir")) {
            const QStringList pos = CliArgs::operands(args, 1, usage());
            ops.removeEmptyFolder(pos[0]);
            ctx.out.text(QStringLiteral("moved %1 to the trash").arg(esc(pos[0])));
            result.insert("folder", Output::nodePath(pos[0]));
        } else if (verb == QLatin1String("rename")) {
            const QStringList pos = CliArgs::operands(args, 2, usage());
            const QString node = ops.renameFolder(pos[0], pos[1]);
            ctx.out.text(esc(node));
            result.insert("folder", Output::nodePath(node));
        } else if (verb == QLatin1String("rename-record")) {
            const QStringList pos = CliArgs::operands(args, 3, usage());
            ops.renameRecord(pos[0], pos[1], pos[2]);
            ctx.out.text(esc(pos[2]));
            result.insert("folder", Output::nodePath(pos[0]));
            result.insert("name", pos[2]);
        } else if (verb == QLatin1String("move")) {
            const QStringList pos = CliArgs::operands(args, 2, usage());
            const QString node = ops.moveFolder(pos[0], pos[1]);
            ctx.out.text(esc(node));
            result.insert("folder", Output::nodePath(node));
        } else {
            if (args.size() < 3)
                throw RudoError(QStringLiteral("Wrong number of arguments\nUsage: %1").arg(usage()));
            const QStringList pos = CliArgs::operands(
                args, int(args.size() - (args.contains(QStringLiteral("--")) ? 1 : 0)), usage());
            const auto moves = ops.moveRecords(pos[0], pos.mid(2), pos[1]);
            QJsonArray json;
            int failed = 0;
            for (const auto& m : moves) {
                json.append(QJsonObject{{"name", m.name}, {"moved", m.moved}, {"reason", m.reason}});
                if (!m.moved) {
                    ++failed;
                    if (!ctx.out.json())
                        ctx.out.note(QStringLiteral("not moved %1: %2").arg(esc(m.name), esc(m.reason)));
                }
            }
            result.insert("records", json);
            ctx.out.result(result);
            ctx.out.text(QStringLiteral("%1 moved, %2 not moved").arg(moves.size() - failed).arg(failed));
            return failed ? 1 : 0;
        }
        ctx.out.result(result);
        return 0;
    }

    // Absolute, cleaned path of the inventory folder; empty until run() has set it.
    QString m_root;
};

} // namespace

// The class sits in an unnamed namespace and cannot be named from other source files, so this
// registration is what makes it reachable.
RUDO_REGISTER_COMMAND(InventoryCommand)
