#include "Command.h"
#include "Error.h"
#include "Interrupt.h"
#include "RouterProgressLine.h"
#include "RouterSelection.h"
#include "history/ConfigBackup.h"
#include "history/ConfigHistory.h"
#include "settings/Settings.h"
#include "text/Cp932.h"
#include "text/VisibleText.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

QString esc(const QString& text) {
    return VisibleText::escaped(text);
}

using ConfigBackup::routerPathOf;
using ConfigBackup::Target;

// Reads every target at once, with a progress line on a terminal; Ctrl-C aborts and commits nothing.
void fetchAll(QList<Target>& targets, const FtpTimeouts& timeouts, Output& out) {
    RouterProgressLine progress;
    InterruptGuard interrupt;
    const bool done = ConfigBackup::fetchAll(targets, timeouts, [&](int ended, int total) {
        if (InterruptGuard::interrupted())
            return false;
        if (!out.json())
            progress.show(ended, total);
        return true;
    });
    progress.end();
    if (!done)
        throw Interrupted(QStringLiteral("Interrupted: nothing was committed"));
}

class BackupCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("backup"); }
    QString summary() const override {
        return QStringLiteral("keep the routers' configurations in a git repository: run, log, diff, show");
    }
    QString usage() const override {
        return QStringLiteral(
                   "rudoctl backup run [--repo PATH] [RECORD_OR_FOLDER...] [--folder NODE_PATH]... "
                   "[--recursive]\n"
                   "                   [--dir DIR | --db DB]\n"
                   "rudoctl backup log [RECORD] [--repo PATH] [--dir DIR | --db DB]\n"
                   "rudoctl backup diff RECORD [--from REV] [--to REV] [--repo PATH] [--dir DIR | --db DB]\n"
                   "rudoctl backup show RECORD FILE [--rev REV] [--repo PATH] [--dir DIR | --db DB]\n"
                   "\n"
                   "  run    reads SIDE-A.cfg, SIDE-B.cfg, FIRMINFO and CONFINFO of every selected router\n"
                   "         (address, login and deciphered password from its record) and keeps them as\n"
                   "         NODE_PATH/RECORD/FILE in the repository, exactly as sent; one commit when\n"
                   "         anything changed. A router that fails keeps its previous files. With the\n"
                   "         setting backup.remote, the branch is pushed there afterwards.\n"
                   "         Exit status 1 when a router or the push failed.\n"
                   "  log    the commits that changed the router's files (all commits without RECORD)\n"
                   "  diff   the router's changes between two revisions; by default its last change\n"
                   "  show   a file (SIDE-A.cfg, SIDE-B.cfg, FIRMINFO, CONFINFO) as kept at --rev (default\n"
                   "         HEAD), its exact bytes on stdout\n"
                   "  --repo PATH  the repository; default the setting backup.repo, else \"backup\" beside\n"
                   "         the inventory (DIR/backup with --dir DIR). Made with mode 0700 when missing;\n"
                   "         a file, or a folder that is neither a repository nor empty, is refused\n"
                   "  REV    anything git takes: a commit id, HEAD~1, main\n"
                   "Commits are by backup.author_name <backup.author_email>, by default the user and\n"
                   "user@host. Writers of one repository wait for each other (at most 10 s per holder).\n"
                   "\n") +
               RouterSelection::usageText();
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("Give run, log, diff or show"), usage());
        const QString action = args.takeFirst();
        QString repo;
        const bool hasRepo = CliArgs::takeOption(args, QStringLiteral("--repo"), repo);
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
        throw UsageError(QStringLiteral("Unknown action \"%1\"").arg(esc(action)), usage());
    }

  private:
    QString repoPath(CliContext& ctx, const QString& option, const QString& startDir) const {
        if (!option.isEmpty())
            return option;
        const QString setting = ctx.settings.backupRepo();
        return setting.isEmpty() ? QDir(startDir).filePath(QStringLiteral("backup")) : setting;
    }

    // The one record named, with the repository it belongs to.
    struct OneRecord {
        QString repo;
        QString routerPath;
    };
    OneRecord oneRecord(CliContext& ctx, QStringList& args, const QString& repo) const {
        const RouterSelection sel = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); },
            QStringLiteral("the history is kept by record"));
        if (sel.records.size() != 1)
            throw UsageError(QStringLiteral("Name one record"), usage());
        return {repoPath(ctx, repo, sel.startDirectory()), routerPathOf(sel.root, sel.records.first())};
    }

    int runBackup(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        const RouterSelection sel = RouterSelection::take(
            args, usage(), [&ctx](const QString& n) { ctx.out.note(n); },
            QStringLiteral("the history is kept by record; --host cannot be backed up"));
        // The repository is checked before any router is asked.
        ConfigHistory history(repoPath(ctx, repoOption, sel.startDirectory()));

        QList<Target> targets =
            ConfigBackup::targetsFor(sel.root, sel.records, ctx.settings.routerFtpPort(), [&ctx] {
                return ctx.settings.passPhrase([&ctx](const QString& n) { ctx.out.note(n); });
            });

        fetchAll(targets, FtpTimeouts::fromSettings(ctx.settings), ctx.out);
        const ConfigHistory::RunResult result = ConfigBackup::commit(
            history, targets, {ctx.settings.backupAuthorName(), ctx.settings.backupAuthorEmail()});
        const auto failed = std::count_if(targets.cbegin(), targets.cend(),
                                          [](const Target& t) { return !t.error.isEmpty(); });

        QString pushError;
        const QString remote = ctx.settings.backupRemote();
        if (!remote.isEmpty() && !history.log().isEmpty())
            pushError = history.push(remote);

        // The summary.
        QJsonArray rows;
        QString table = QStringLiteral("%1  %2  %3\n")
                            .arg(QStringLiteral("router").leftJustified(30),
                                 QStringLiteral("address").leftJustified(15), QStringLiteral("result"));
        for (const Target& t : targets) {
            const QString shown = ConfigBackup::shownName(t);
            QString state = !t.error.isEmpty()                      ? QStringLiteral("failed")
                            : result.changed.contains(t.routerPath) ? QStringLiteral("changed")
                                                                    : QStringLiteral("unchanged");
            table += QStringLiteral("%1  %2  %3\n")
                         .arg(esc(shown).leftJustified(30), esc(t.endpoint.host).leftJustified(15),
                              t.error.isEmpty() ? state : state + QStringLiteral(": ") + esc(t.error));
            QJsonObject row{{QStringLiteral("record"), t.record},
                            {QStringLiteral("path"), t.routerPath},
                            {QStringLiteral("address"), t.endpoint.host},
                            {QStringLiteral("result"), state}};
            if (!t.error.isEmpty())
                row[QStringLiteral("error")] = t.error;
            rows.append(row);
        }
        ctx.out.text(table);
        ctx.out.text(result.commitId.isEmpty()
                         ? QStringLiteral("Nothing changed; no commit (%1 routers, %2 failed)")
                               .arg(targets.size())
                               .arg(failed)
                         : QStringLiteral("Committed %1: %2 routers, %3 changed, %4 failed")
                               .arg(result.commitId.left(12))
                               .arg(targets.size())
                               .arg(result.changed.size())
                               .arg(failed));
        if (!pushError.isEmpty())
            ctx.out.note(pushError);
        QJsonObject doc{{QStringLiteral("repository"), history.path()},
                        {QStringLiteral("commit"), result.commitId},
                        {QStringLiteral("routers"), rows},
                        {QStringLiteral("changed"), int(result.changed.size())},
                        {QStringLiteral("failed"), int(failed)}};
        if (!remote.isEmpty())
            doc[QStringLiteral("pushError")] = pushError;
        ctx.out.result(doc);
        return failed == 0 && pushError.isEmpty() ? 0 : 1;
    }

    int showLog(CliContext& ctx, QStringList& args, const QString& repoOption) const {
        QString repo, routerPath;
        QStringList rest = args;
        QString dir, db;
        const bool hasDir = CliArgs::takeOption(rest, QStringLiteral("--dir"), dir);
        const bool hasDb = CliArgs::takeOption(rest, QStringLiteral("--db"), db);
        if (rest.isEmpty()) {
            // No record: the whole history of the inventory's repository.
            if (hasDir && hasDb)
                throw UsageError(QStringLiteral("Give --dir or --db, not both"), usage());
            const QString start = hasDir ? dir : hasDb ? QFileInfo(db).path() : QStringLiteral(".");
            repo = repoPath(ctx, repoOption, start);
        } else {
            const OneRecord one = oneRecord(ctx, args, repoOption);
            repo = one.repo;
            routerPath = one.routerPath;
        }
        ConfigHistory history(repo);
        QJsonArray entries;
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
        ConfigHistory history(one.repo);
        if (!hasFrom && !hasTo) {
            // The router's last change.
            const QList<ConfigHistory::LogEntry> log = history.log(one.routerPath);
            if (log.isEmpty())
                throw RudoError(QStringLiteral("No backup of %1 in %2").arg(one.routerPath, history.path()));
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
            const bool colour = isatty(fileno(stdout)) != 0;
            for (const QString& line : diff.split(QLatin1Char('\n'))) {
                const QString shown = esc(line);
                if (!colour || line.isEmpty())
                    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
                else if (line.startsWith(QLatin1String("+++")) || line.startsWith(QLatin1String("---")) ||
                         line.startsWith(QLatin1String("diff ")))
                    std::fputs(("\x1b[1m" + shown + "\x1b[0m\n").toUtf8().constData(), stdout);
                else if (line.startsWith(QLatin1Char('+')))
                    std::fputs(("\x1b[32m" + shown + "\x1b[0m\n").toUtf8().constData(), stdout);
                else if (line.startsWith(QLatin1Char('-')))
                    std::fputs(("\x1b[31m" + shown + "\x1b[0m\n").toUtf8().constData(), stdout);
                else if (line.startsWith(QLatin1String("@@")))
                    std::fputs(("\x1b[36m" + shown + "\x1b[0m\n").toUtf8().constData(), stdout);
                else
                    std::fputs((shown + QLatin1Char('\n')).toUtf8().constData(), stdout);
            }
            std::fflush(stdout);
        }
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
        for (int i = int(args.size()) - 1; i >= 0; --i)
            if (ConfigHistory::fileNames().contains(args[i])) {
                file = args.takeAt(i);
                break;
            }
        if (file.isEmpty())
            throw UsageError(
                QStringLiteral("Give FILE: one of %1").arg(ConfigHistory::fileNames().join(", ")), usage());
        const OneRecord one = oneRecord(ctx, args, repoOption);
        ConfigHistory history(one.repo);
        const QByteArray bytes = history.fileAt(rev, one.routerPath + QLatin1Char('/') + file);
        if (ctx.out.json()) {
            ctx.out.result({{QStringLiteral("path"), one.routerPath},
                            {QStringLiteral("file"), file},
                            {QStringLiteral("rev"), history.resolve(rev)},
                            {QStringLiteral("text"), Cp932::decode(bytes)}});
        } else {
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
            std::fflush(stdout);
        }
        return 0;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(BackupCommand)
