/*
 * Keeps routers' configurations in a git-backed history, reads that history back, and writes a
 * kept configuration to a router again. run() takes the action word and --repo off the arguments
 * and hands the rest to one handler per action, which removes its own options first and leaves
 * what remains to RouterSelection::take. Every handler then settles on one repository path, from
 * --repo or else from the settings and the inventory's place. The backup action passes control to
 * BackupRun::run, which calls back into a reporter for progress and the summary. The handlers
 * otherwise share no state but the repository on disk, and failures leave them as exceptions.
 */
#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/Interrupt.h"
#include "cli/ProgressLine.h"
#include "cli/RouterSelection.h"
#include "core/Error.h"
#include "core/history/BackupRun.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/history/ConfigRestore.h"
#include "core/history/WriteAudit.h"
#include "core/net/FtpConnection.h"
#include "core/settings/Settings.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Applied where text from records, commits or the command line is put into tables, log lines and
// prompts, so that control characters in it show as text. The JSON documents take the same values
// unescaped.
QString esc(const QString& text) {
    return VisibleText::escaped(text);
}

// The history a reading command opens: one that exists. Reading never creates a repository (a mistyped
// --repo would otherwise leave one behind).
QString readable(const QString& repo) {
    // Returns the path it was given, so a caller can wrap the argument of a constructor in it. The
    // check then runs before the ConfigHistory or WriteAudit object exists, and a missing history
    // ends the command there.
    if (!ConfigHistory::started(repo))
        throw RudoError(QStringLiteral("No backup history at %1 yet: \"rudoctl backup run\" makes it")
                            .arg(QDir::toNativeSeparators(QFileInfo(repo).absoluteFilePath())));
    return repo;
}

using ConfigBackup::routerPathOf;
using ConfigBackup::Target;

// Each router and what became of it; without a run's result (the commit failed) a router read well
// shows as "read".
QJsonArray routerRows(const QList<Target>& targets, const ConfigHistory::RunResult* result) {
    QJsonArray rows;
    for (const Target& t : targets) {
        // The order of the tests matters. An error wins over everything else, and the null test
        // comes before result is dereferenced. With a result, a router without an error is
        // "changed" only when its path is in the changed list. For example, of three routers where
        // one failed and one is in that list, the rows read failed, changed and unchanged.
        const QString state = !t.error.isEmpty()                       ? QStringLiteral("failed")
                              : !result                                ? QStringLiteral("read")
                              : result->changed.contains(t.routerPath) ? QStringLiteral("changed")
                                                                       : QStringLiteral("unchanged");
        QJsonObject row{{QStringLiteral("record"), t.shown},
                        {QStringLiteral("path"), t.routerPath},
                        {QStringLiteral("address"), t.endpoint.host},
                        {QStringLiteral("result"), state}};
        // The "error" key is present only in failed rows, so a reader of the document can test for
        // the key itself.
        if (!t.error.isEmpty())
            row[QStringLiteral("error")] = t.error;
        rows.append(row);
    }
    return rows;
}

// The run's table and its last line; the document of its result.
QJsonObject summarize(Output& out, const QList<Target>& targets, const ConfigHistory::RunResult& result,
                      const ConfigHistory& history) {
    const auto failed =
        std::count_if(targets.cbegin(), targets.cend(), [](const Target& t) { return !t.error.isEmpty(); });
    // The rows are built once and used twice, for the table below and for the returned document,
    // so the two cannot disagree about a router's state.
    const QJsonArray rows = routerRows(targets, &result);
    QString table = QStringLiteral("%1  %2  %3\n")
                        .arg(Output::padded(QStringLiteral("router"), 30),
                             Output::padded(QStringLiteral("address"), 15), QStringLiteral("result"));
    // Index i serves both lists: routerRows() appends exactly one row per target, in the targets'
    // order. Skipping or sorting rows there would put states beside the wrong routers here.
    for (int i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const QString state = rows[i].toObject().value(QStringLiteral("result")).toString();
        // All three values go in through one arg() call, which replaces the markers in a single
        // pass. With chained calls, a "%2" inside a router's name or error text would be taken for
        // a marker.
        table += QStringLiteral("%1  %2  %3\n")
                     .arg(Output::padded(esc(ConfigBackup::shownName(t)), 30),
                          Output::padded(esc(t.endpoint.host), 15),
                          t.error.isEmpty() ? state : state + QStringLiteral(": ") + esc(t.error));
    }
    out.text(table);
    // An empty commit id is how a run that found nothing new is recognised; failed routers are
    // still counted in that line. With 5 routers, 2 changed and 1 failed, the other line reads "5
    // routers, 2 changed, 1 failed", and the remaining 2 are the unchanged ones.
    out.text(result.commitId.isEmpty() ? QStringLiteral("Nothing changed; no commit (%1 routers, %2 failed)")
                                             .arg(targets.size())
                                             .arg(failed)
                                       : QStringLiteral("Committed %1: %2 routers, %3 changed, %4 failed")
                                             .arg(result.commitId.left(12))
                                             .arg(targets.size())
                                             .arg(result.changed.size())
                                             .arg(failed));
    return {{QStringLiteral("repository"), history.path()},
            {QStringLiteral("commit"), result.commitId},
            {QStringLiteral("routers"), rows},
            {QStringLiteral("changed"), int(result.changed.size())},
            {QStringLiteral("failed"), int(failed)}};
}

// The run on the terminal: a progress line while the routers are read, which Ctrl-C ends (the routers
// not read by then fail as not read), notes on stderr, the table and its last line once committed.
class TerminalBackupReporter : public BackupRun::Reporter {
  public:
    // Both arguments are kept as references, so the context and the history must outlive the
    // reporter. runBackup() creates the history before the reporter for this reason.
    TerminalBackupReporter(CliContext& ctx, const ConfigHistory& history) : m_ctx(ctx), m_history(history) {}

    // The run's document, as committed() summarized it.
    QJsonObject document;

    // The notes that come up while the pass phrase is obtained go through the context's output,
    // like the run's other notes.
    QByteArray passPhrase() override {
        return m_ctx.settings.passPhrase([this](const QString& n) { m_ctx.out.note(n); });
    }
    // Reads the interrupt state that the guard made in fetchBegins() watches for. It only answers
    // the question: the run itself decides when to ask and when to stop.
    bool stopRequested() override { return InterruptGuard::interrupted(); }
    // Opens the reading phase by creating the progress line and the interrupt guard, which exist
    // only until fetchEnds(). Both are created for JSON output as well, so Ctrl-C behaves the same
    // there; just the drawing is skipped.
    void fetchBegins(int routers) override {
        m_progress.emplace(m_ctx.out);
        m_interrupt.emplace();
        if (!m_ctx.out.json())
            m_progress->routers(0, routers); // a wait for the first router shows as one
    }
    // Dereferences m_progress without a test, so it may be called only between fetchBegins() and
    // fetchEnds(). The counts are numbers of routers, which is why narrowing them to int loses
    // nothing.
    void progress(qint64 ended, qint64 total) override {
        if (!m_ctx.out.json())
            m_progress->routers(int(ended), int(total));
    }
    void fetchEnds() override {
        // The progress line is finished while the guard still holds, so an interrupt at this
        // moment cannot end the program with the line half drawn.
        m_progress->end();
        // Past the reading Ctrl-C ends the program again: a slow remote can be left at once.
        m_interrupt.reset();
        m_progress.reset();
    }
    void log(const QString& line) override {
        m_ctx.out.note(line); // above the progress line, which stays
    }
    // Prints the summary as soon as the commit is made and keeps its document for runBackup(),
    // which adds the push's outcome to it later. When the run was cut short, runBackup() throws
    // instead of delivering the document, so its entries are attached here as details of the
    // failure and the per-router results are not lost.
    void committed(const BackupRun::Outcome& o) override {
        document = summarize(m_ctx.out, o.targets, o.result, m_history);
        if (o.complete)
            return;
        for (auto it = document.begin(); it != document.end(); ++it)
            m_ctx.out.failureDetail(it.key(), it.value());
    }
    // There is no run result to compare with, so routerRows() gets null and the routers show as
    // "read" or "failed". The explicit "committed": false tells a script that even the routers
    // read well were not stored.
    void commitFailed(const QList<Target>& targets, const QString&) override {
        m_ctx.out.failureDetail(QStringLiteral("repository"), m_history.path());
        m_ctx.out.failureDetail(QStringLiteral("routers"), routerRows(targets, nullptr));
        m_ctx.out.failureDetail(QStringLiteral("committed"), false);
    }

  private:
    CliContext& m_ctx;
    const ConfigHistory& m_history;
    // Both are empty outside the reading phase. They are optionals so that their lifetime can
    // follow fetchBegins() and fetchEnds() rather than the reporter's own.
    std::optional<ProgressLine> m_progress;
    std::optional<InterruptGuard> m_interrupt;
};

// An action is spelled out in several places that must be kept in step: the help text in usage(),
// the table in declare(), and the dispatch in run() with its handler. An option likewise has to be
// declared in declare() and taken out of the arguments by the handler, since the handlers parse
// the list themselves. The class has no data members, so nothing carries over from one call to the
// next.
class BackupCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("backup"); }
    QString summary() const override {
        return QStringLiteral(
            "keep the routers' configurations in a git repository: run, log, diff, show, restore");
    }
    // This text is also handed to each UsageError thrown below and to RouterSelection::take, so a
    // malformed command line is answered with the same help.
    QString usage() const override {
        return QStringLiteral(
                   "rudoctl backup run [--repo PATH] [RECORD_OR_FOLDER...] [--folder NODE_PATH]... "
                   "[--recursive]\n"
                   "                   [--dir DIR | --db DB]\n"
                   "rudoctl backup log [RECORD] [--repo PATH] [--dir DIR | --db DB]\n"
                   "rudoctl backup diff RECORD [--from REV] [--to REV] [--repo PATH] [--dir DIR | --db DB]\n"
                   "rudoctl backup show RECORD FILE [--rev REV] [--repo PATH] [--dir DIR | --db DB]\n"
                   "rudoctl backup restore RECORD A|B --rev REV [--yes] [--passive] [--repo PATH]\n"
                   "                   [--dir DIR | --db DB]\n"
                   "\n"
                   "  run    reads SIDE-A.cfg, SIDE-B.cfg, FIRMINFO and CONFINFO of every selected router\n"
                   "         (address, login and deciphered password from its record) and keeps them as\n"
                   "         NODE_PATH/RECORD.ini/FILE in the repository, exactly as sent; one commit when\n"
                   "         anything changed. A router that fails keeps its previous files. With the\n"
                   "         setting backup.remote, the remote's branch is merged and the branch pushed\n"
                   "         there after the summary. Each file\n"
                   "         must be read within limits.pseudo_file_seconds. Ctrl-C commits the routers\n"
                   "         read by then and names the others as not read (exit status 130, no push).\n"
                   "         Exit status 1 when a router or the push failed.\n"
                   "  log    the commits that changed the router's files, its backups and the writes to it\n"
                   "         (all commits without RECORD)\n"
                   "  diff   the router's changes between two revisions; by default its last change\n"
                   "  show   a file (SIDE-A.cfg, SIDE-B.cfg, FIRMINFO, CONFINFO) as kept at --rev (default\n"
                   "         HEAD), its exact bytes on stdout\n"
                   "  restore  commits what the side holds now, writes the side's configuration kept at\n"
                   "         --rev to it (the exact bytes, as put-config writes), reads it back and\n"
                   "         commits that with the record of the restore. Asks on the terminal first;\n"
                   "         --yes does not ask (without a terminal --yes is needed). --passive uses\n"
                   "         passive data connections. Exit status 1 on any failure\n"
                   "  --repo PATH  the repository; default the setting backup.repo, else \"backup\" beside\n"
                   "         the inventory (DIR/backup with --dir DIR). Made with mode 0700 when missing;\n"
                   "         a file, a folder that is neither a repository nor empty, or a repository this\n"
                   "         program did not make (e.g. one with a working tree) is refused\n"
                   "  REV    anything git takes: a commit id, HEAD~1, main\n"
                   "Commits are by backup.author_name <backup.author_email>, by default the user and\n"
                   "user@host. Writers of one repository wait for each other (at most 10 s per holder).\n"
                   "Every write to a router by rudoctl (router put-config, put-firmware, reboot, maker "
                   "write,\n"
                   "upgrade, backup restore) is recorded in the same repository: a configuration write "
                   "first\n"
                   "commits the side as the router holds it (and is refused when that cannot be done), and\n"
                   "each write appends a line to NODE_PATH/RECORD.ini/OPERATIONS (time, user, program,\n"
                   "operation, side, outcome) in a commit of its own. Routers given by address only are\n"
                   "kept under .hosts/ADDRESS.\n"
                   "\n") +
               RouterSelection::usageText();
    }

    void declare(CLI::App& app) const override {
        Declare::option(app, "--repo", "PATH", "the repository (default: the setting backup.repo)");
        struct Action {
            const char* name;
            const char* description;
            const char* operands;
        };
        static const Action actions[] = {
            {"run", "read and keep the selected routers' configurations", "RECORD_OR_FOLDER..."},
            {"log", "the commits of a router, or all", "RECORD..."},
            {"diff", "a router's changes between two revisions", "RECORD..."},
            {"show", "a file as kept at a revision, its exact bytes", "RECORD FILE..."},
            {"restore", "write a side's configuration kept at --rev back to the router", "RECORD SIDE..."},
        };
        for (const Action& a : actions) {
            CLI::App& action = Declare::action(app, a.name, a.description, a.operands);
            // Hosts are left out to match the refusal texts that runBackup() and oneRecord() give
            // to RouterSelection::take: the history is filed by record, and a bare address has
            // none.
            Declare::routerSelection(action, /*hosts=*/false);
            // A string_view compares characters. Comparing the const char pointer with a literal
            // directly would compare addresses.
            const std::string_view name(a.name);
            if (name == "diff") {
                Declare::option(action, "--from", "REV", "the older revision");
                Declare::option(action, "--to", "REV", "the newer revision (default HEAD)");
            } else if (name == "show") {
                Declare::option(action, "--rev", "REV", "the revision (default HEAD)");
            } else if (name == "restore") {
                Declare::option(action, "--rev", "REV", "the revision whose configuration to write");
                Declare::flag(action, "--yes", "do not ask first");
                Declare::flag(action, "--passive", "passive data connections (PASV) instead of PORT");
            }
        }
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("Give run, log, diff, show or restore"), usage());
        const QString action = args.takeFirst();
        QString repo;
        const bool hasRepo = CliArgs::takeOption(args, QStringLiteral("--repo"), repo);
        // An empty path is refused here because further on an empty string means that --repo was
        // not given. Without this test, --repo "" would silently work on the default repository.
        if (hasRepo && repo.isEmpty())
            throw UsageError(QStringLiteral("--repo needs a path"), usage());
        if (action == QLatin1String("run"))
            return runBackup(ctx, args, repo);
        if (action == QLatin1String("log"))
            return showLog(ctx, args, repo);
        if (action == QLatin1String("diff"))
            return showDiff(ctx, args, repo);
        if (action == QLatin1String("show"))
            return showFile(ctx, args, repo);
        if (action == QLatin1String("restore"))
            return restore(ctx, args, repo);
        throw UsageError(QStringLiteral("Unknown action \"%1\"").arg(esc(action)), usage());
    }

  private:
    // A path given with --repo is used as it stands and startDir is then ignored. Otherwise
    // WriteAudit works the path out from the setting and startDir, the folder that holds the
    // inventory.
    QString repoPath(CliContext& ctx, const QString& option, const QString& startDir) const {
        return option.isEmpty() ? WriteAudit::repositoryPath(ctx.settings.backupRepo(), startDir) : option;
    }

    // The one record named, with the repository it belongs to.
    struct OneRecord {
        QString repo;
        QString routerPath;
        QString root;
        QString record;
    };
    // Call this only after the action's own options and operands (FILE, the side) are out of args:
    // what is left is read as records and folders, and a leftover option is a usage error.
    OneRecord oneRecord(CliContext& ctx, QStringList& args, const QString& repo) const {
        const RouterSelection sel = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); },
            QStringLiteral("the history is kept by record"));
        // The count is taken after folders are expanded and duplicates dropped. A folder holding a
        // single record is therefore accepted, and so is the same record named twice, while two
        // different records are refused.
        if (sel.records.size() != 1)
            throw UsageError(QStringLiteral("Name one record"), usage());
        // The values fill OneRecord by position. All four fields are QString, so a change in their
        // order would still compile and mix up the paths.
        return {repoPath(ctx, repo, sel.startDirectory()), routerPathOf(sel.root, sel.records.first()),
                sel.root, sel.records.first()};
    }

    int runBackup(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        const RouterSelection sel = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); },
            QStringLiteral("the history is kept by record; --host cannot be backed up"));
        // The repository is checked before any router is asked.
        ConfigHistory history(repoPath(ctx, repoOption, sel.startDirectory()));

        const BackupRun::Options options =
            BackupRun::Options::fromSettings(ctx.settings, sel.root, sel.records);
        TerminalBackupReporter reporter(ctx, history);
        const BackupRun::Outcome o = BackupRun::run(history, options, reporter);
        // The reporter has already printed the table and attached the details, so only the closing
        // message is left. "Nothing to commit" also covers the case where routers were read before
        // the interrupt but none of them had changed.
        if (!o.complete)
            throw Interrupted(
                QStringLiteral("Interrupted: %1 routers not read; %2")
                    .arg(o.notRead())
                    .arg(o.result.commitId.isEmpty()
                             ? QStringLiteral("nothing to commit")
                             : QStringLiteral("the others committed as %1").arg(o.result.commitId.left(12))));
        // The summary was out before the remote was asked; the local commit stands whatever the push did.
        QJsonObject doc = reporter.document;
        // The key appears only when a remote is configured, and is empty when the push went well.
        // A reader can thus tell "not pushed by configuration" from "pushed without error".
        if (!options.remote.isEmpty())
            doc[QStringLiteral("pushError")] = o.pushError;
        ctx.out.result(doc);
        // A partial success still counts as a failure for the exit status: with 9 of 10 routers
        // kept, or all 10 kept but the push refused, the result is 1 although the commit stands.
        return o.failed() == 0 && o.pushError.isEmpty() ? 0 : 1;
    }

    int showLog(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        QString repo, routerPath;
        // The options are taken out of a copy, just to see whether anything else was given. The
        // untouched args go to oneRecord() in the other branch, because RouterSelection needs
        // --dir and --db itself to find the inventory.
        QStringList rest = args;
        QString dir, db;
        const bool hasDir = CliArgs::takeOption(rest, QStringLiteral("--dir"), dir);
        const bool hasDb = CliArgs::takeOption(rest, QStringLiteral("--db"), db);
        if (rest.isEmpty()) {
            // No record: the whole history of the inventory's repository.
            if (hasDir && hasDb)
                throw UsageError(QStringLiteral("Give --dir or --db, not both"), usage());
            // For --db the start is the folder holding DB, as in
            // RouterSelection::startDirectory(): "/srv/inv/DB" gives "/srv/inv", and a plain "DB"
            // gives ".". RouterSelection is not asked here, which is why the clash of --dir and
            // --db is tested by hand above.
            const QString start = hasDir ? dir : hasDb ? QFileInfo(db).path() : QStringLiteral(".");
            repo = repoPath(ctx, repoOption, start);
        } else {
            const OneRecord one = oneRecord(ctx, args, repoOption);
            repo = one.repo;
            routerPath = one.routerPath;
        }
        const ConfigHistory history(readable(repo));
        QJsonArray entries;
        // routerPath is still empty when no record was named, and this stands for all commits. The
        // text shows the first line of each message; the document carries the message whole.
        for (const ConfigHistory::LogEntry& e : history.log(routerPath)) {
            const QString date = e.date.toString(Qt::ISODate);
            ctx.out.text(
                QStringLiteral("%1  %2  %3").arg(e.id.left(12), date, esc(e.message.section('\n', 0, 0))));
            entries.append(QJsonObject{{QStringLiteral("id"), e.id},
                                       {QStringLiteral("date"), date},
                                       {QStringLiteral("message"), e.message}});
        }
        ctx.out.result({{QStringLiteral("path"), routerPath}, {QStringLiteral("commits"), entries}});
        return 0;
    }

    int showDiff(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        QString from, to;
        const bool hasFrom = CliArgs::takeOption(args, QStringLiteral("--from"), from);
        const bool hasTo = CliArgs::takeOption(args, QStringLiteral("--to"), to);
        const OneRecord one = oneRecord(ctx, args, repoOption);
        const ConfigHistory history(readable(one.repo));
        // Four cases follow. With neither option, the router's latest commit is compared with its
        // parent. With --from alone, the end is HEAD. With --to alone, the start is the parent of
        // that commit, whether or not the commit touched this router. With both, they are used as
        // given.
        if (!hasFrom && !hasTo) {
            // The router's last change.
            const QList<ConfigHistory::LogEntry> log = history.log(one.routerPath);
            if (log.isEmpty())
                throw RudoError(QStringLiteral("No backup of %1 in %2").arg(one.routerPath, history.path()));
            // The first log entry is taken as the latest one. The log was limited to this router's
            // path, so newer commits that concern other routers are passed over.
            to = log.first().id;
            from = history.parentOf(to);
        } else {
            if (!hasTo)
                to = QStringLiteral("HEAD");
            if (!hasFrom)
                from = history.parentOf(history.resolve(to));
            else
                history.resolve(from); // a clear error for a revision that does not exist
        }
        const QString diff = history.diff(one.routerPath, from, to);
        if (!ctx.out.json()) {
            const bool colour = ctx.out.colour();
            for (const QString& line : diff.split(QLatin1Char('\n'))) {
                // Configurations end their lines with CR LF: the CR is the line's end, not a character to
                // show escaped.
                const QString shown = esc(line.endsWith(QLatin1Char('\r')) ? line.chopped(1) : line);
                const auto put = [](const QString& l) {
                    std::fputs((l + QLatin1Char('\n')).toUtf8().constData(), stdout);
                };
                // The longer prefixes have to be tested before the single characters, or the file
                // header lines "+++" and "---" would be painted as added and removed lines. The
                // painted text is the escaped one: escaping after painting would turn the colour
                // codes into visible text too.
                if (!colour || line.isEmpty())
                    put(line);
                else if (line.startsWith(QLatin1String("+++")) || line.startsWith(QLatin1String("---")) ||
                         line.startsWith(QLatin1String("diff ")))
                    put(ctx.out.painted(shown, "1"));
                else if (line.startsWith(QLatin1Char('+')))
                    put(ctx.out.painted(shown, "32"));
                else if (line.startsWith(QLatin1Char('-')))
                    put(ctx.out.painted(shown, "31"));
                else if (line.startsWith(QLatin1String("@@")))
                    put(ctx.out.painted(shown, "36"));
                else
                    put(shown);
            }
            // The lines went through C stdio's buffer. Flushing it here keeps them ahead of
            // whatever is written next by another way.
            std::fflush(stdout);
        }
        // "to" is resolved, so the document names a fixed commit even when the command used a
        // moving name such as HEAD.
        ctx.out.result({{QStringLiteral("path"), one.routerPath},
                        {QStringLiteral("from"), from},
                        {QStringLiteral("to"), history.resolve(to)},
                        {QStringLiteral("diff"), diff}});
        return 0;
    }

    int showFile(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        QString rev = QStringLiteral("HEAD");
        CliArgs::takeOption(args, QStringLiteral("--rev"), rev);
        QString file;
        // FILE is recognised by its exact name, wherever it stands, and is removed so that
        // oneRecord() does not take it for a record. The search runs from the end because FILE is
        // written last: in "show CONFINFO CONFINFO" the second is the file and the first stays as
        // the record.
        for (int i = int(args.size()) - 1; i >= 0; --i)
            if (ConfigHistory::fileNames().contains(args[i])) {
                file = args.takeAt(i);
                break;
            }
        if (file.isEmpty())
            throw UsageError(
                QStringLiteral("Give FILE: one of %1").arg(ConfigHistory::fileNames().join(", ")), usage());
        const OneRecord one = oneRecord(ctx, args, repoOption);
        const ConfigHistory history(readable(one.repo));
        // Files are kept in a folder named after the record, so the path inside the repository
        // looks like "office/r1.ini/SIDE-A.cfg".
        const QByteArray bytes = history.fileAt(rev, one.routerPath + QLatin1Char('/') + file);
        if (ctx.out.json()) {
            ctx.out.result({{QStringLiteral("path"), one.routerPath},
                            {QStringLiteral("file"), file},
                            {QStringLiteral("rev"), history.resolve(rev)},
                            {QStringLiteral("text"), Cp932::decode(bytes)}});
        } else {
            // The exact bytes into a file or a pipe (put-config takes them back as they are); a
            // terminal sees the text, each byte that is not CP932 escaped.
            ctx.out.routerBytes(bytes);
        }
        return 0;
    }

    int restore(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        QString rev;
        // Unlike in showFile(), there is no default revision: this action overwrites a router, so
        // the source has to be named.
        if (!CliArgs::takeOption(args, QStringLiteral("--rev"), rev) || rev.isEmpty())
            throw UsageError(QStringLiteral("Give --rev REV: the revision whose configuration to write"),
                             usage());
        const bool yes = CliArgs::takeFlag(args, QStringLiteral("--yes"));
        const bool passive = CliArgs::takeFlag(args, QStringLiteral("--passive"));
        QString side;
        // As with FILE in showFile(), the last match wins and is removed before the record is
        // looked for. "restore office/r1.ini b" yields side "B" and leaves the record; in "restore
        // a B" the "a" stays as the record's name.
        for (int i = int(args.size()) - 1; i >= 0; --i)
            if (args[i].compare(QLatin1String("A"), Qt::CaseInsensitive) == 0 ||
                args[i].compare(QLatin1String("B"), Qt::CaseInsensitive) == 0) {
                side = args.takeAt(i).toUpper();
                break;
            }
        if (side.isEmpty())
            throw UsageError(QStringLiteral("Give the side: A or B"), usage());
        const OneRecord one = oneRecord(ctx, args, repoOption);

        // Everything that can be checked is checked before the router is asked anything.
        WriteAudit audit(readable(one.repo), QStringLiteral("rudoctl"),
                         {ctx.settings.backupAuthorName(), ctx.settings.backupAuthorEmail()});
        // Fetches the kept configuration first, so that a wrong revision or a side that was not
        // kept ends the command before the question is asked. It also supplies the commit id and
        // byte count shown in that question.
        const ConfigRestore::Kept kept = ConfigRestore::kept(audit.history(), one.routerPath, side, rev);
        QList<Target> targets =
            ConfigBackup::targetsFor(one.root, {one.record}, ctx.settings.routerFtpPort(), [&ctx] {
                return ctx.settings.passPhrase([&ctx](const QString& n) { ctx.out.note(n); });
            });
        // A reference into targets, used until the end of the method, so the list must not be
        // changed after this. One record was passed in, hence the first target is the one meant.
        const Target& t = targets.first();
        if (!t.error.isEmpty())
            throw RudoError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(one.record), t.error));
        const QString file = ConfigRestore::configFile(side);
        // The terminal test is on stdin, where the answer comes from, so a piped command fails
        // with advice instead of reading its input as consent. The question goes to stderr to keep
        // stdout for the result.
        if (!yes) {
            if (isatty(STDIN_FILENO) == 0)
                throw RudoError(QStringLiteral("Restoring overwrites %1 of %2; give --yes to do it without a "
                                               "terminal to ask on")
                                    .arg(file, one.routerPath));
            std::fputs(QStringLiteral("Write %1 of %2 as kept at %3 (%4 bytes) to the router %5, side %6? "
                                      "[y/N] ")
                           .arg(file, esc(one.routerPath), kept.commitId.left(12))
                           .arg(kept.bytes.size())
                           .arg(esc(t.endpoint.host), side)
                           .toUtf8()
                           .constData(),
                       stderr);
            std::fflush(stderr);
            std::string answer;
            // At end of input the answer stays empty, which counts as no. Only "y", "Y" and "yes"
            // go on; a refusal is thrown as an error, so the command does not report success when
            // nothing was written.
            std::getline(std::cin, answer);
            if (answer != "y" && answer != "Y" && answer != "yes")
                throw RudoError(QStringLiteral("Not restored: nothing was written"));
        }

        FtpConnection ftp(FtpTimeouts::fromSettings(ctx.settings));
        if (passive)
            ftp.setDataMode(FtpDataMode::Passive);
        // Passes the commit id found earlier, not the text of --rev. The restore first commits
        // what the side holds now, which moves HEAD, so a name such as "HEAD" or "main" could mean
        // another commit by then. The id also guarantees that what is written is what the question
        // showed.
        const ConfigRestore::Result r =
            ConfigRestore::restore(audit, ftp, t.endpoint, one.routerPath, side, kept.commitId);
        ctx.out.text(QStringLiteral("Restored %1 of %2 from %3 (%4 bytes); recorded as %5")
                         .arg(file, esc(one.routerPath), r.revision.left(12))
                         .arg(r.bytes.size())
                         .arg(r.recordId.left(12)));
        ctx.out.result({{QStringLiteral("path"), one.routerPath},
                        {QStringLiteral("side"), side},
                        {QStringLiteral("revision"), r.revision},
                        {QStringLiteral("keptBefore"), r.keptBefore},
                        {QStringLiteral("commit"), r.recordId},
                        {QStringLiteral("bytes"), int(r.bytes.size())}});
        return 0;
    }
};

} // namespace

// BackupCommand sits in an unnamed namespace and cannot be named from other source files, so this
// line is its only link to the rest of the program.
RUDO_REGISTER_COMMAND(BackupCommand)
