/*
 * Drives a firmware upgrade of the chosen routers and reports how it went. UpgradeCommand::run
 * parses the options, builds one UpgradeRow per record and fills an UpgradeSettings; a dry run
 * hands both to report, which plans and prints, while a real run hands them to BulkUpgrade inside
 * a local event loop. UpgradeRunReporter gathers what happens to each router during the loop, and
 * run reads it afterwards for the table, the JSON document and the exit status. Reporter,
 * decisions and versions are all looked up by record path, which ties a row to its result.
 */
#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/FirmwareTerminal.h"
#include "cli/Interrupt.h"
#include "cli/ProgressLine.h"
#include "cli/RouterSelection.h"
#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/firmware/BulkUpgrade.h"
#include "core/history/RunJournal.h"
#include "core/history/WriteAudit.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/text/CommaText.h"
#include "core/text/Cp932.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {

// A plan's decision (RowPlan::name()) as the documents name it.
QString actionWord(const QString& decision) {
    // Built once, on the first call. Decisions without an entry pass through unchanged, so
    // "upgrade" stays "upgrade" while "download+upgrade" becomes "downloadAndUpgrade"; a new
    // decision whose name is not a plain word needs an entry here.
    static const QHash<QString, QString> words{
        {QStringLiteral("no-model"), QStringLiteral("noModel")},
        {QStringLiteral("not-on-site"), QStringLiteral("notOnSite")},
        {QStringLiteral("no-image"), QStringLiteral("noImage")},
        {QStringLiteral("up-to-date"), QStringLiteral("upToDate")},
        {QStringLiteral("download+upgrade"), QStringLiteral("downloadAndUpgrade")}};
    return words.value(decision, decision);
}

// The terminal's reporter, also keeping how each router's write went, so that the document says it in
// a word rather than in the row's wording.
class UpgradeRunReporter : public TerminalReporter {
  public:
    using TerminalReporter::TerminalReporter;
    // Keyed by record path, the same key outcome() is asked with. The path stays in this set after
    // the write ends, so membership alone does not mean that a write is still going on.
    void writeBegan(const QString& recordPath) override { began.insert(recordPath); }
    void writeEnded(const QString& recordPath, bool ok, const QString&, const QString& reason) override {
        ended[recordPath] = ok;
        // The reason is stored just when there is one, so that run() can leave the "reason" key
        // out of the document for routers that have none.
        if (!reason.isEmpty())
            reasons[recordPath] = reason;
    }

    // A row's outcome in the run: a router written ends "ok" or "failed", one whose write began and
    // never ended "interrupted"; a router never written says why from its decision.
    QString outcome(const QString& recordPath, const QString& decision) const {
        // The order of the tests matters: a finished write is in both began and ended, so asking
        // began first would call every finished write "interrupted".
        if (ended.contains(recordPath))
            return ended.value(recordPath) ? QStringLiteral("ok") : QStringLiteral("failed");
        if (began.contains(recordPath))
            return QStringLiteral("interrupted");
        // No write began, so the decision explains the row: "up-to-date" gives "upToDate",
        // "no-image" gives "noImage".
        if (decision == QLatin1String("up-to-date") || decision == QLatin1String("no-model") ||
            decision == QLatin1String("not-on-site") || decision == QLatin1String("no-image"))
            return actionWord(decision);
        // These two decisions count as failures although no write began, so a router can be
        // "failed" without an entry in ended or reasons.
        if (decision == QLatin1String("unreadable") || decision == QLatin1String("unrecordable"))
            return QStringLiteral("failed");
        // What is left was due for a write that never came, such as "upgrade" after an abort, or
        // has an empty decision because the run reached none for it.
        return QStringLiteral("notStarted");
    }

    // began and ended together tell three states apart: in neither, not written; in began alone,
    // broken off; in ended, finished with the stored result.
    QSet<QString> began;
    QHash<QString, bool> ended;
    QHash<QString, QString> reasons; // what the router or the network said of a failed write
};

class UpgradeCommand : public Command {
    // The dry run. Its body stands further down because it uses csvLine and QuietReporter, which
    // are defined after this class.
    int report(CliContext& ctx, const QList<UpgradeRow>& rows, const UpgradeSettings& s,
               const QString& csvPath, bool utf8, const QString& repo, const QString& root) const;

  public:
    QString name() const override { return QStringLiteral("upgrade"); }
    QString summary() const override {
        return QStringLiteral("bring routers to the newest firmware on the maker's site");
    }
    // Also passed to each UsageError that run() throws, so a wrong option shows this whole text,
    // with the part on choosing routers appended from RouterSelection.
    QString usage() const override {
        const QString own = QStringLiteral(
            "rudoctl upgrade [--dir DIR | --db DB] [--folder NODE_PATH]... [--recursive] [--overwrite]\n"
            "                [--max-transfers N] [--max-failures N] [--passive]\n"
            "                [--dry-run [--csv FILE [--csv-encoding sjis|utf8]]] [RECORD_OR_FOLDER...]\n"
            "Upgrades each router chosen (see below): the newest version per model is the last\n"
            "entry of the model's folder on the site; images are cached under DIR/tmp/MODEL/VERSION;\n"
            "each router gets the image on the side it boots from. A router whose record holds the\n"
            "newest version already is left alone unless --overwrite. Every router is written at once\n"
            "unless --max-transfers N (the setting firmware.max_transfers; 0: no limit) bounds it.\n"
            "--max-failures N (the setting firmware.max_failures; 0: none): once N routers have failed,\n"
            "no further write starts and the rest are reported as not started (exit status 1); with a\n"
            "budget and no limit the writes go in growing waves (N+1 routers, then twice as many), so a\n"
            "bad image stops after a handful. Each router's write is recorded in the history (backup\n"
            "beside DB) before it starts and again when it ends. Ctrl-C, SIGTERM or SIGHUP starts no\n"
            "further write and waits for those in progress; a second one breaks them off, which leaves\n"
            "each such router's boot side INVALID (named with the way back; exit 130, 143, 129). DIR is\n"
            "the folder holding the inventory: --dir DIR, the parent of --db DB, or the current\n"
            "directory. Exit status 1 when a router failed or the site could not be read. Routers are\n"
            "chosen by record only: the upgrade takes each one's model, login and password from it.\n"
            "--dry-run touches no router and downloads nothing: it reads the site's newest versions and\n"
            "prints, per router, record, address, model, stored version, newest version and the action\n"
            "a run would take (up-to-date, upgrade, download+upgrade, not-on-site, no-model); --csv\n"
            "also writes that table with a header line, comma-text quoted, CR LF, in Shift_JIS (CP932,\n"
            "the default) or UTF-8; --csv - writes it to standard output in place of the table.\n\n");
        return own + RouterSelection::usageText();
    }

    // Names the options that run() takes itself. The names stand in usage(), here and in run() as
    // separate strings, so a change to an option has to be made in all three.
    void declare(CLI::App& app) const override {
        Declare::operands(app, "RECORD_OR_FOLDER...");
        Declare::flag(app, "--overwrite", "write also routers that hold the newest version");
        Declare::flag(app, "--passive", "passive data connections (PASV) instead of PORT");
        Declare::option(app, "--max-transfers", "N", "routers written at one time (0: no limit)");
        Declare::option(app, "--max-failures", "N", "failures after which no further write starts");
        Declare::flag(app, "--dry-run", "print what a run would do; touch no router");
        Declare::option(app, "--csv", "FILE", "with --dry-run: also write the table to FILE");
        Declare::option(app, "--csv-encoding", "sjis|utf8", "the CSV file's encoding (default sjis)");
        Declare::routerSelection(app, /*hosts=*/false);
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        QString maxText;
        // The command's own options come out of a copy of argsIn first; RouterSelection::take then
        // gets that copy to work out which routers are meant.
        const bool overwrite = CliArgs::takeFlag(args, QStringLiteral("--overwrite"));
        const bool passive = CliArgs::takeFlag(args, QStringLiteral("--passive"));
        const bool hasMax = CliArgs::takeOption(args, QStringLiteral("--max-transfers"), maxText);
        QString failuresText;
        const bool hasFailures = CliArgs::takeOption(args, QStringLiteral("--max-failures"), failuresText);
        const bool dryRun = CliArgs::takeFlag(args, QStringLiteral("--dry-run"));
        // The encoding is preset, so the check on its value below passes when the option is not
        // given.
        QString csvPath, csvEncoding = QStringLiteral("sjis");
        const bool hasCsv = CliArgs::takeOption(args, QStringLiteral("--csv"), csvPath);
        const bool hasEncoding = CliArgs::takeOption(args, QStringLiteral("--csv-encoding"), csvEncoding);
        // An encoding given without --dry-run is refused as well, even when there is no --csv,
        // rather than silently ignored in a run that writes to routers.
        if ((hasCsv || hasEncoding) && !dryRun)
            throw UsageError(QStringLiteral("--csv belongs to --dry-run"), usage());
        // The comparison is exact: "SJIS" or "utf-8" is refused.
        if (csvEncoding != QLatin1String("sjis") && csvEncoding != QLatin1String("utf8"))
            throw UsageError(QStringLiteral("--csv-encoding is sjis or utf8"), usage());
        // Only "-" collides with JSON output, since both would be mixed into one stream; --json
        // together with a named CSV file is allowed.
        if (hasCsv && csvPath == QLatin1String("-") && ctx.out.json())
            throw UsageError(QStringLiteral("--json and --csv - (standard output) both need stdout; give "
                                            "--csv a file name"),
                             usage());
        const RouterSelection selection = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); },
            QStringLiteral(
                "upgrade needs a record for each router (model, login, password, and the place for "
                "the new version); --host cannot be upgraded"));
        const QString startDir = selection.startDirectory();
        const QStringList& records = selection.records;

        UpgradeSettings s;
        s.startDir = startDir;
        s.maker = makerSiteOf(ctx, passive);
        s.routerPort = ctx.settings.routerFtpPort();
        s.routerTimeouts = FtpTimeouts::fromSettings(ctx.settings);
        s.overwrite = overwrite;
        // The setting is the starting value, and --max-transfers replaces it below when given. The
        // failure budget follows the same precedence.
        s.maxTransfers = ctx.settings.firmwareMaxTransfers();
        // Shared by both numeric options, so they have the same range, with both ends included.
        // toInt clears ok for empty text, for text such as "3x" and for a number too large for
        // int, so all of these end in the usage error along with negative ones.
        const auto count = [this](const QString& option, const QString& text) {
            bool ok = false;
            const int n = text.toInt(&ok);
            if (!ok || n < 0 || n > BulkUpgrade::kMaxTransfers)
                throw UsageError(QStringLiteral("%1 needs a whole number from 0 to %2")
                                     .arg(option)
                                     .arg(BulkUpgrade::kMaxTransfers),
                                 usage());
            return n;
        };
        if (hasMax)
            s.maxTransfers = count(QStringLiteral("--max-transfers"), maxText);
        s.maxFailures = hasFailures ? count(QStringLiteral("--max-failures"), failuresText)
                                    : ctx.settings.firmwareMaxFailures();
        // The phrase is fetched once, and the decipher function keeps its own copy, so it does not
        // depend on this local variable when BulkUpgrade calls it for a stored password.
        const QByteArray phrase = ctx.settings.passPhrase([&](const QString& n) { ctx.out.note(n); });
        s.decipher = [phrase](const QString& stored) { return DecipherPassword(stored, phrase); };

        // All rows are built before anything is contacted, so one missing record ends the command
        // with no router touched, rather than part of the way through a fleet.
        QList<UpgradeRow> rows;
        for (const QString& path : records) {
            // Captures path by reference and is therefore meant for use inside this iteration
            // only.
            const auto value = [&](const char* key) {
                return ReadRecordValue(path, QStringLiteral("connect"), QLatin1String(key), QString());
            };
            if (!QFileInfo(path).isFile())
                throw RudoError(QStringLiteral("No such record: %1").arg(path));
            // The initialiser goes by position, so its order has to follow the fields of
            // UpgradeRow: path, caption, model, address, login, password. The caption drops just
            // the last suffix: "tokyo.main.rec" becomes "tokyo.main". A record with an empty MODEL
            // is kept as a row, so that it shows up in the results as having no model.
            rows << UpgradeRow{path,           QFileInfo(path).completeBaseName(),
                               value("MODEL"), value("IP"),
                               value("ID"),    value("PASS")};
        }

        const QString repo = WriteAudit::repositoryPath(ctx.settings.backupRepo(), startDir);
        // The dry run leaves here, before the RunJournal and the BulkUpgrade object exist. An
        // empty csvPath tells report() that no CSV was asked for.
        if (dryRun)
            return report(ctx, rows, s, hasCsv ? csvPath : QString(), csvEncoding == QLatin1String("utf8"),
                          repo, selection.root);

        // Each write is recorded in the history as it happens, which must be usable before any router
        // is touched.
        s.journal = std::make_shared<RunJournal>(
            repo, selection.root, QStringLiteral("rudoctl"),
            ConfigHistory::Author{ctx.settings.backupAuthorName(), ctx.settings.backupAuthorEmail()});

        // "N / M routers" on a terminal while the routers are written; nothing on a pipe or a file.
        ProgressLine routers(ctx.out);
        // Declared before upgrade, which reports to it, so that it is destroyed after upgrade.
        UpgradeRunReporter r(ctx.out);
        BulkUpgrade upgrade(r);
        QEventLoop loop;
        // Connected before start() so that a run that ends quickly cannot finish unnoticed.
        QObject::connect(&upgrade, &BulkUpgrade::finished, &loop, &QEventLoop::quit);
        // Ctrl-C, SIGTERM or SIGHUP aborts the run: no further write starts, the ones in progress go on
        // to their end; a second one breaks them off. The summary still says where every router
        // stands, and the history has every write that began.
        InterruptGuard interrupt;
        // Both sides over the rows the run counts: those without a model take no part.
        const auto showRouters = [&upgrade, &routers](bool last) {
            const BulkUpgrade::RowCounts c = upgrade.rowCounts();
            // A router that failed or was never started counts as ended, so the line can reach its
            // total in an aborted run too. With 3 done, 1 failed, 0 not started, 2 running and 4
            // waiting it shows 4 of 10.
            const int ended = c.done + c.failed + c.notStarted;
            routers.routers(ended, ended + c.running + c.waiting, last);
        };
        // Polls for interrupts and redraws the progress line. Its ticks are delivered by the event
        // loop, so they come while loop.exec() runs, on the same thread as the upgrade's own
        // events.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &upgrade, [&upgrade, &showRouters, &ctx] {
            // The second interrupt is tested first: if two arrive between ticks, the writes are
            // broken off at once instead of being given a tick of orderly stopping. The
            // brokenOff() and aborted() tests keep later ticks from repeating a step, because the
            // interrupt count does not go back down.
            if (InterruptGuard::count() >= 2 && !upgrade.brokenOff()) {
                upgrade.breakOff();
            } else if (InterruptGuard::interrupted() && !upgrade.aborted()) {
                // Read before abort(), so the note gives the number of writes going on when the
                // interrupt was noticed. With none in progress there is nothing to wait for and no
                // note.
                const int writing = upgrade.writesInProgress();
                upgrade.abort();
                if (writing > 0)
                    ctx.out.note(
                        QStringLiteral("Stopping: no further write starts; the %1 writes in progress "
                                       "go on to their end. Interrupt again to break them off (that "
                                       "leaves their boot side INVALID).")
                            .arg(writing));
            }
            // Outside the Transferring state, such as while the maker's site is being looked up,
            // no count is drawn.
            if (upgrade.state() == BulkUpgrade::State::Transferring)
                showRouters(false);
        });
        // Ten ticks a second: an interrupt is noticed within about 100 ms while the event loop is
        // free to run.
        watch.start(100);
        upgrade.start(rows, s);
        // A run can be over by the time start() returns. Entering the loop then would hang, since
        // a quit() that comes before exec() has no effect and no further finished signal would end
        // it.
        if (upgrade.isRunning())
            loop.exec();
        watch.stop();
        // The last count is drawn before the line goes, however short the run was.
        showRouters(true);
        // The progress line is closed before any error or table is printed, so that they do not
        // land on the same terminal line.
        routers.end();

        const UpgradeSummary& sum = upgrade.summary();
        // What the operator must act on goes to stderr too, where a script's log keeps it: the first
        // few routers by name, then how many more the summary on stdout names. A line per router of a
        // fleet broken off would fill a stderr that nobody reads and keep rudoctl from ever exiting.
        const auto toStderr = [](const QString& lead, const QStringList& lines) {
            // With 23 routers in the list, 20 are named and one closing line says "3 more
            // routers". With exactly 20 there is no closing line.
            constexpr qsizetype kNamed = 20;
            for (qsizetype i = 0; i < std::min(lines.size(), kNamed); ++i)
                Output::error(lead + QStringLiteral(": ") + lines[i]);
            if (lines.size() > kNamed)
                Output::error(QStringLiteral("%1: %2 more routers, named in the summary on stdout")
                                  .arg(lead)
                                  .arg(lines.size() - kNamed));
        };
        toStderr(QStringLiteral("Boot side left INVALID"), sum.invalidSides);
        toStderr(QStringLiteral("Upgraded, but the record was not written"), sum.recordsNotWritten);
        if (!sum.historyError.isEmpty())
            Output::error(QStringLiteral("The history could not record the upgrade: ") + sum.historyError);

        QJsonArray jrows;
        QList<QStringList> table{{QStringLiteral("record"), QStringLiteral("address"),
                                  QStringLiteral("model"), QStringLiteral("version"),
                                  QStringLiteral("status")}};
        // Done: every router now runs the newest version, or already did.
        int current = 0;
        // One pass fills both the text table and the JSON rows, in the order in which the records
        // were chosen.
        for (const UpgradeRow& row : rows) {
            const QString st = r.status.value(row.recordPath);
            // A row the run holds no decision for falls back to "no-model" if its model is empty,
            // and otherwise to an empty string, which outcome() turns into "notStarted" unless a
            // write began.
            const QString action = upgrade.decisions().value(
                row.recordPath, row.modelKey.isEmpty() ? QStringLiteral("no-model") : QString());
            // Empty unless the run has a version to give for this router; the count below takes a
            // non-empty value as success. A router already up to date is counted through its
            // decision instead.
            const QString now = upgrade.versions().value(row.recordPath);
            if (!now.isEmpty() || action == QLatin1String("up-to-date"))
                ++current;
            table << QStringList{row.caption, row.address, row.modelKey, now, st};
            QJsonObject jrow{
                {QStringLiteral("record"), Output::inventoryPath(selection.root, row.recordPath)},
                {QStringLiteral("name"), row.caption},
                {QStringLiteral("address"), row.address},
                {QStringLiteral("model"), row.modelKey},
                {QStringLiteral("action"), actionWord(action)},
                {QStringLiteral("version"), now},
                {QStringLiteral("outcome"), r.outcome(row.recordPath, action)},
                {QStringLiteral("statusText"), st}};
            if (const QString why = r.reasons.value(row.recordPath); !why.isEmpty())
                jrow.insert(QStringLiteral("reason"), why);
            jrows.append(jrow);
        }
        ctx.out.text(Output::table(table));
        ctx.out.text(sum.text()); // the log's last line, where the result is
        // A copy, because the summary is const and the rows without a model, which the run does
        // not count, are added to the list here. The same extended list goes into the document as
        // "notUpgraded".
        QStringList notDone = sum.notDone;
        for (const UpgradeRow& row : rows)
            if (row.modelKey.isEmpty())
                notDone << row.caption + QStringLiteral(": no model");
        if (!notDone.isEmpty())
            ctx.out.text(QStringLiteral("Not upgraded: ") + notDone.join(QStringLiteral(", ")));
        if (!sum.invalidSides.isEmpty())
            ctx.out.text(QStringLiteral("Boot side INVALID: ") + sum.invalidSides.join(QStringLiteral(", ")));
        QJsonArray newest;
        // The models and their versions are two lists matched by index. value(i) gives an empty
        // string where the versions list is shorter, whereas operator[] would be out of range.
        for (int i = 0; i < upgrade.siteModels().size(); ++i)
            newest.append(QJsonObject{{QStringLiteral("model"), upgrade.siteModels()[i]},
                                      {QStringLiteral("version"), upgrade.newestVersions().value(i)}});
        // Written before the interrupt is raised below, so that an interrupted run still delivers
        // its full document.
        ctx.out.result(
            {{QStringLiteral("rows"), jrows},
             {QStringLiteral("newest"), newest},
             {QStringLiteral("upgraded"), sum.upgraded},
             {QStringLiteral("failed"), sum.failed},
             {QStringLiteral("alreadyNewest"), sum.alreadyNewest},
             {QStringLiteral("noImage"), sum.noImage},
             {QStringLiteral("notStarted"), sum.notStarted},
             {QStringLiteral("notUpgraded"), QJsonArray::fromStringList(notDone)},
             {QStringLiteral("recordsNotWritten"), QJsonArray::fromStringList(sum.recordsNotWritten)},
             {QStringLiteral("invalidSides"), QJsonArray::fromStringList(sum.invalidSides)},
             {QStringLiteral("historyError"), sum.historyError},
             {QStringLiteral("aborted"), sum.aborted},
             {QStringLiteral("brokenOff"), sum.brokenOff},
             {QStringLiteral("lookupError"), r.lookupError},
             {QStringLiteral("peakTransfers"), upgrade.peakTransfers()},
             {QStringLiteral("log"), QJsonArray::fromStringList(r.logLines)}});
        if (InterruptGuard::interrupted())
            throw Interrupted(QStringLiteral("Interrupted: the upgrade was aborted"));
        // Success needs every chosen row to be current, not merely the absence of failures. Of 5
        // rows, 3 upgraded and 2 already up to date give 5 == 5 and status 0; if one of them has
        // no model, the count is 4 and the status 1.
        return current == rows.size() && r.lookupError.isEmpty() && sum.historyError.isEmpty() ? 0 : 1;
    }
};

// A comma-text line whose cells cannot act as spreadsheet formulas: a cell that a spreadsheet would
// take for one (beginning with "=", "+", "-", "@", a tab or a carriage return) gets a leading "'" and
// is quoted, so it is shown as the text it is.
QString csvLine(const QStringList& cells) {
    // For example, the cells =A"B and an empty one give "'=A""B", with nothing after the comma:
    // the apostrophe goes in front, the inner quote is doubled, then the whole cell is quoted.
    QStringList out;
    for (const QString& cell : cells) {
        // front() must not be called on an empty string, so an empty cell gets a null character
        // here, which matches none of the tests below.
        const QChar first = cell.isEmpty() ? QChar() : cell.front();
        // Only the first character counts: "-5" is guarded, while "10-5" goes the ordinary way.
        if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
            first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r')) {
            QString text = QLatin1Char('\'') + cell;
            text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            out << QLatin1Char('"') + text + QLatin1Char('"');
        } else {
            // join() gets one cell at a time and so does just that cell's quoting; the commas
            // between cells come from the join at the end. An empty cell stays empty, without
            // quotes.
            out << (cell.isEmpty() ? QString() : CommaText::join({cell}));
        }
    }
    return out.join(QLatin1Char(','));
}

// Collects the lookup's log lines without showing them.
class QuietReporter : public TransferReporter {
  public:
    // Kept in memory instead of being printed, so the lookup's messages cannot mix with the table
    // or with a CSV on standard output.
    void log(const QString& line) override { lines << line; }
    QStringList lines;
};

int UpgradeCommand::report(CliContext& ctx, const QList<UpgradeRow>& rows, const UpgradeSettings& s,
                           const QString& csvPath, bool utf8, const QString& repo,
                           const QString& root) const {
    // Each model is looked up once, however many routers share it. Case is ignored and the first
    // spelling is kept: "AB1" followed by "ab1" leaves just "AB1". Rows without a model ask
    // nothing of the site.
    QStringList targets;
    for (const UpgradeRow& row : rows)
        if (!row.modelKey.isEmpty() && !targets.contains(row.modelKey, Qt::CaseInsensitive))
            targets << row.modelKey;
    QuietReporter quiet;
    BulkUpgrade::Lookup site = BulkUpgrade::lookupSite(s.maker, targets, s.startDir, quiet);
    // Without the site's versions no row can be planned, so the dry run ends here. A real run
    // instead carries its lookup error into the document and ends with status 1.
    if (!site.error.isEmpty())
        throw RudoError(QStringLiteral("The maker's site could not be read: ") + site.error);
    // As the run does: a router whose last write did not end well is not up to date. Read only, so a
    // dry run never creates the history.
    QStringList paths;
    for (const UpgradeRow& row : rows)
        paths << row.recordPath;
    // Has to be filled in before the loop below, because plan() takes the previous outcomes from
    // site.
    site.lastOutcomes = RunJournal::lastOutcomesIn(repo, root, paths);

    // The cells of each line below have to keep this order; nothing else ties them to the
    // headings.
    const QStringList header{"record", "address", "model", "stored version", "newest version", "action"};
    QList<QStringList> table;
    QJsonArray jrows;
    for (const UpgradeRow& row : rows) {
        // The same decision the run takes.
        const BulkUpgrade::RowPlan plan = BulkUpgrade::plan(row, site, s.overwrite);
        // One unreadable record ends the whole dry run before any table, document or CSV is
        // written, so no partial plan is shown as if it were complete.
        if (plan.action == BulkUpgrade::RowPlan::Action::Unreadable)
            throw RudoError(plan.error);
        // The table and the CSV carry the plan's own word, such as "no-model"; the JSON row
        // carries the form from actionWord(), "noModel".
        const QStringList line{row.caption,        row.address, row.modelKey,
                               plan.storedVersion, plan.newest, plan.name()};
        table << line;
        jrows.append(QJsonObject{{QStringLiteral("record"), Output::inventoryPath(root, row.recordPath)},
                                 {QStringLiteral("name"), row.caption},
                                 {QStringLiteral("address"), row.address},
                                 {QStringLiteral("model"), row.modelKey},
                                 {QStringLiteral("storedVersion"), plan.storedVersion},
                                 {QStringLiteral("newestVersion"), plan.newest},
                                 {QStringLiteral("action"), actionWord(plan.name())}});
    }

    const QString text = Output::table(QList<QStringList>{header} + table);
    // With --csv -, standard output is the CSV's alone.
    const bool csvToStdout = csvPath == QLatin1String("-");
    // The table is still shown when the CSV goes to a named file. JSON output cannot meet the CSV
    // on standard output, because run() refuses that pairing.
    if (!csvToStdout)
        ctx.out.text(text);
    ctx.out.result({{QStringLiteral("rows"), jrows}});

    if (!csvPath.isEmpty()) {
        // The whole CSV is encoded in memory before the target is opened. A character that
        // Shift_JIS cannot hold therefore ends the command while an existing file of that name
        // still has its old content.
        QByteArray bytes;
        for (const QStringList& line : QList<QStringList>{header} + table) {
            const QString joined = csvLine(line);
            QByteArray encoded;
            if (utf8)
                encoded = joined.toUtf8();
            else if (!Cp932::tryEncode(joined, encoded))
                throw RudoError(
                    QStringLiteral("Shift_JIS cannot hold a character of this line; use --csv-encoding "
                                   "utf8: %1")
                        .arg(joined));
            // The line end is added after encoding, as plain bytes, and follows the last line too.
            bytes += encoded + "\r\n";
        }
        QFile f;
        // The comma operator sets the file name first and then yields the result of open().
        // Truncate drops the old content, so a shorter CSV leaves no tail of an earlier one.
        const bool opened =
            csvToStdout ? f.open(stdout, QIODevice::WriteOnly)
                        : (f.setFileName(csvPath), f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // QFile buffers what it is given, so a full disk may not show until flush(). Checking the
        // count and the flush here turns that into an error instead of a cut-off file with status
        // 0.
        if (!opened || f.write(bytes) != bytes.size() || !f.flush())
            throw RudoError(
                QStringLiteral("Cannot write %1: %2")
                    .arg(csvToStdout ? QStringLiteral("standard output") : csvPath, f.errorString()));
    }
    return 0;
}

} // namespace

// UpgradeCommand lives in an unnamed namespace, so no other source file can name it; the program
// comes to know it through this registration.
RUDO_REGISTER_COMMAND(UpgradeCommand)
