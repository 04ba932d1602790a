#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/FirmwareTerminal.h"
#include "cli/Interrupt.h"
#include "cli/NetworkReason.h"
#include "cli/RouterLogin.h"
#include "core/Error.h"
#include "core/firmware/FirmwareImageModel.h"
#include "core/firmware/FirmwareTransfer.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/history/RouterWriteLock.h"
#include "core/history/WriteAudit.h"
#include "core/history/WriteRecord.h"
#include "core/net/FtpConnection.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

// Reads the site on a connection of its own, closed again whatever happens; the names that are not
// plain are named on stderr and left out.
QStringList plainNames(CliContext& ctx, const MakerSite& site,
                       const std::function<QList<MakerSiteClient::Entry>(MakerSiteClient&)>& read,
                       QString* newest = nullptr) {
    FtpConnection ftp(site.timeouts);
    MakerSiteClient client(ftp);
    QList<MakerSiteClient::Entry> entries;
    try {
        client.connect(site);
        entries = read(client);
        ftp.close();
    } catch (const Interrupted&) {
        ftp.close();
        throw;
    } catch (const RudoError& e) {
        ftp.close();
        throw RudoError(NetworkReason::withTarget(site.endpoint.host, site.endpoint.port, e.message()));
    } catch (...) {
        ftp.close();
        throw;
    }
    if (newest) {
        const MakerSiteClient::Entry* last = MakerSiteClient::newest(entries);
        *newest = last && last->plain ? last->name : QString();
    }
    QStringList names;
    for (const MakerSiteClient::Entry& e : entries) {
        if (!e.plain) {
            ctx.out.note(QStringLiteral("Skipped a name that cannot be a folder or file name: ") +
                         VisibleText::escaped(e.name));
            continue;
        }
        names << e.name;
    }
    return names;
}

class MakerCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("maker"); }
    QString summary() const override {
        return QStringLiteral("the maker's firmware site: models, versions, download, write");
    }
    QString usage() const override {
        return QStringLiteral(
            "rudoctl maker ACTION [--passive] ...\n"
            "  models                               the model folders on the site, newest listing order\n"
            "                                       reversed as the firmware page shows them\n"
            "  versions MODEL                       the version folders of a model, as listed (the last\n"
            "                                       is the one the bulk upgrade takes as newest)\n"
            "  download MODEL VERSION DIR [--overwrite]\n"
            "                                       the version's image into DIR/MODEL/VERSION; the folder\n"
            "                                       appears only once the image arrived whole\n"
            "  write MODEL VERSION A|B|AB (--record RECORD_PATH | HOST [--user NAME] [PASSWORD])\n"
            "        [--dir DIR]                    fetch the image into the firmware cache DIR/tmp/MODEL/\n"
            "                                       VERSION (DIR defaults to the current directory) and\n"
            "                                       write it from there to a router's side(s), then print\n"
            "                                       its FIRMINFO; fails unless the written sides show "
            "valid.\n"
            "        [--model ROUTER_MODEL] [--force]\n"
            "                                       MODEL other than the router's (--model, else the\n"
            "                                       record's) is refused unless --force\n"
            "PASSWORD: --password-file FILE (- for stdin), --stored-password-file FILE or --stored-password\n"
            "TEXT (a stored password text), else RUDODOVU_PASSWORD or RUDODOVU_STORED_PASSWORD, else a\n"
            "prompt. The site is the maker.* settings; --passive uses PASV for the site's data connections.");
    }

    void declare(CLI::App& app) const override {
        Declare::flag(app, "--passive", "passive data connections (PASV) to the site");
        Declare::action(app, "models", "the model folders on the site");
        Declare::action(app, "versions", "the version folders of a model", "MODEL");
        Declare::flag(
            Declare::action(app, "download", "a version's image into DIR/MODEL/VERSION", "MODEL VERSION DIR"),
            "--overwrite", "replace an image already there");
        CLI::App& write = Declare::action(app, "write", "fetch an image and write it to a router's sides",
                                          "MODEL VERSION SIDES HOST");
        Declare::option(write, "--dir", "DIR", "the firmware cache is DIR/tmp (default: here)");
        Declare::routerLogin(write, /*stored=*/true, /*record=*/true);
        Declare::option(write, "--model", "ROUTER_MODEL", "the router's model, against MODEL");
        Declare::flag(write, "--force", "write another model's image all the same");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No maker action given"), usage());
        const QString action = args.takeFirst();
        const bool passive = CliArgs::takeFlag(args, QStringLiteral("--passive"));
        const MakerSite site = makerSiteOf(ctx, passive);
        if (action == QLatin1String("models")) {
            QStringList models = plainNames(ctx, site, [](MakerSiteClient& c) { return c.models(); });
            std::reverse(models.begin(), models.end());
            CliArgs::expectCount(args, 0, usage());
            ctx.out.text(models.join(QLatin1Char('\n')));
            ctx.out.result({{QStringLiteral("models"), QJsonArray::fromStringList(models)}});
            return 0;
        }
        if (action == QLatin1String("versions")) {
            const QStringList ops = CliArgs::operands(args, 1, usage());
            MakerSiteClient::requirePlain(QStringLiteral("model"), ops[0]);
            // The newest is the last entry as listed, as the bulk upgrade takes it: none when that
            // one is not plain, never an older version in its place.
            QString newest;
            const QStringList versions = plainNames(
                ctx, site, [&](MakerSiteClient& c) { return c.versions(ops[0]); }, &newest);
            ctx.out.text(versions.join(QLatin1Char('\n')));
            ctx.out.result({{QStringLiteral("model"), ops[0]},
                            {QStringLiteral("versions"), QJsonArray::fromStringList(versions)},
                            {QStringLiteral("newest"), newest}});
            return 0;
        }
        if (action == QLatin1String("download")) {
            const bool overwrite = CliArgs::takeFlag(args, QStringLiteral("--overwrite"));
            const QStringList ops = CliArgs::operands(args, 3, usage());
            MakerSiteClient::requirePlain(QStringLiteral("model"), ops[0]);
            MakerSiteClient::requirePlain(QStringLiteral("version"), ops[1]);
            TerminalReporter r(ctx.out);
            DownloadJob job{QDir(ops[2]).filePath(ops[0] + QLatin1Char('/') + ops[1]),
                            FirmwareRules::versionDir(ops[0], ops[1]), !overwrite};
            // Ctrl-C, SIGTERM or SIGHUP breaks the transfer off: the download removes what had arrived,
            // and the command says so before it ends.
            TransferAbort abort;
            DownloadResult res;
            {
                InterruptGuard interrupt([&abort] { abort.abort(); });
                res = FirmwareTransfer::download(site, job, r, &abort);
            }
            if (InterruptGuard::interrupted() && res.outcome != TransferOutcome::Done) {
                ctx.out.failureDetail(QStringLiteral("outcome"), outcomeName(res.outcome));
                ctx.out.failureDetail(QStringLiteral("log"), QJsonArray::fromStringList(r.logLines));
                throw Interrupted(QStringLiteral("Interrupted: the download of %1 %2 broke off; nothing "
                                                 "was saved and what had arrived was removed")
                                      .arg(VisibleText::escaped(ops[0]), VisibleText::escaped(ops[1])));
            }
            ctx.out.result({{QStringLiteral("outcome"), outcomeName(res.outcome)},
                            {QStringLiteral("image"), res.imagePath},
                            {QStringLiteral("reason"), res.error},
                            {QStringLiteral("log"), QJsonArray::fromStringList(r.logLines)}});
            if (res.outcome == TransferOutcome::Done) {
                ctx.out.text(QStringLiteral("Saved ") + res.imagePath);
                return 0;
            }
            if (res.outcome == TransferOutcome::Failed)
                throw RudoError(res.error);
            if (!res.error.isEmpty())
                throw RudoError(res.error);
            return 1; // kept the image that was there
        }
        if (action == QLatin1String("write"))
            return write(ctx, site, args);
        throw UsageError(QStringLiteral("Unknown maker action \"%1\"").arg(action), usage());
    }

  private:
    static QString outcomeName(TransferOutcome o) {
        switch (o) {
        case TransferOutcome::Done:
            return QStringLiteral("ok");
        case TransferOutcome::Failed:
            return QStringLiteral("failed");
        case TransferOutcome::NothingDone:
            break;
        }
        return QStringLiteral("nothingDone");
    }

    int write(CliContext& ctx, const MakerSite& site, QStringList args) const {
        QString cacheStart;
        const bool hasDir = CliArgs::takeOption(args, QStringLiteral("--dir"), cacheStart);
        const RouterLogin login =
            RouterLogin::take(args, usage(), RouterLogin::Sources::PlainAndStored, /*withRecord=*/true);
        const bool hasRecord = login.hasRecord();
        // Without --dir the cache lies beside the inventory in play: the record's, else the one of the
        // installation run from; with neither, the history and the cache of a write by address go to
        // the user's data folder rather than into whatever folder this runs in.
        const QString defaultRoot =
            QDir(hasDir ? cacheStart : QDir::currentPath()).filePath(QStringLiteral("DB"));
        const QString inventory = hasDir      ? defaultRoot
                                  : hasRecord ? WriteAudit::inventoryOf(login.record(), defaultRoot)
                                              : WriteAudit::inventoryBeside(QDir::currentPath());
        if (!hasDir)
            cacheStart = inventory.isEmpty() ? WriteAudit::userDataFolder() : QFileInfo(inventory).path();
        QString routerModel;
        CliArgs::takeOption(args, QStringLiteral("--model"), routerModel);
        const bool force = CliArgs::takeFlag(args, QStringLiteral("--force"));
        QStringList ops = CliArgs::allOperands(args, usage());
        if (ops.size() != (hasRecord ? 3 : 4))
            throw UsageError(QStringLiteral("Wrong number of arguments"), usage());
        // Another model's image leaves the router's side without valid firmware: refused unless forced,
        // before any password is asked for.
        QString modelFrom = QStringLiteral("--model");
        if (routerModel.isEmpty() && hasRecord) {
            routerModel =
                ReadRecordValue(login.record(), QStringLiteral("connect"), QStringLiteral("MODEL"), {});
            modelFrom = QStringLiteral("the record's connect/MODEL");
        }
        if (!force && FirmwareImageModel::differs(ops[0], routerModel))
            throw RudoError(
                QStringLiteral("The firmware of the model %1 is not for this router, a %2 (%3); "
                               "it would hold no valid firmware on the side written. Nothing "
                               "was written; give --force to write it anyway")
                    .arg(VisibleText::escaped(ops[0]), VisibleText::escaped(routerModel), modelFrom));
        const QString sides = ops[2].toUpper();
        const TransferMode mode = sides == QLatin1String("A")   ? TransferMode::WriteA
                                  : sides == QLatin1String("B") ? TransferMode::WriteB
                                  : sides == QLatin1String("AB")
                                      ? TransferMode::WriteAB
                                      : throw UsageError(QStringLiteral("Sides are A, B or AB"), usage());
        WriteTarget job;
        job.choice = MakerChoice{ops[0], ops[1]};
        RouterInHand& target = job.router;
        target.port = ctx.settings.routerFtpPort();
        if (hasRecord) {
            const RouterLogin::FromRecord rec = login.readRecord(ctx);
            target.address = rec.host;
            target.login = rec.user;
            target.password = rec.password;
        } else {
            target.address = ops[3];
            target.login = login.user(QStringLiteral("root"));
            target.password = login.password(
                ctx, RouterLogin::IfNone::Prompt,
                QStringLiteral("give --password-file, --stored-password-file, RUDODOVU_PASSWORD or "
                               "RUDODOVU_STORED_PASSWORD"),
                target.address);
        }
        if (target.address.isEmpty())
            throw RudoError(QStringLiteral("IPアドレスを入力してください。"));
        if (target.password.isEmpty())
            throw RudoError(QStringLiteral("パスワードを入力してください。"));
        job.ready = true; // the checks above passed
        // The write is recorded in the history, which must be usable before the router is touched.
        const WriteAudit::Place place =
            hasRecord ? WriteAudit::placeOfRecord(login.record(), ctx.settings.backupRepo(), defaultRoot)
                      : WriteAudit::placeOfHost(target.address, ctx.settings.backupRepo(), inventory);
        WriteAudit audit(place.repo, QStringLiteral("rudoctl"),
                         {ctx.settings.backupAuthorName(), ctx.settings.backupAuthorEmail()});
        WriteAudit::Operation op{place.routerPath,
                                 QStringLiteral("maker-write"),
                                 sides,
                                 {},
                                 QStringLiteral("Firmware: %1 %2").arg(ops[0], ops[1])};
        // One write at a time reaches the router; this one holds it until its record is made.
        RouterWriteLock lock;
        audit.lockRouter(lock, target.address, target.port, op.operation);
        TerminalReporter r(ctx.out);
        TransferOutcome o = TransferOutcome::NothingDone;
        // Ctrl-C, SIGTERM or SIGHUP breaks the download or the write off; the history records how the
        // write ended before the command says so.
        TransferAbort abort;
        std::optional<InterruptGuard> interrupt(std::in_place, [&abort] { abort.abort(); });
        const QString notRecorded = WriteRecord::recordedOrWhy(
            audit, op,
            [&] {
                o = FirmwareTransfer::downloadAndWrite(site, mode, job, r,
                                                       FtpTimeouts::fromSettings(ctx.settings),
                                                       QDir(cacheStart).absolutePath(), &abort);
                if (o == TransferOutcome::Done)
                    return WriteAudit::ok();
                if (o == TransferOutcome::NothingDone)
                    return WriteAudit::failed(QStringLiteral("no firmware image; nothing was written"));
                return WriteAudit::failed(r.logLines.isEmpty() ? QStringLiteral("the write failed")
                                                               : r.logLines.last());
            },
            [&](const QString& why) {
                ctx.out.note(QStringLiteral("The history could not record this write: ") + why);
            });
        if (!notRecorded.isEmpty())
            Output::error(QStringLiteral("The history could not record this write: ") + notRecorded);
        interrupt.reset();
        if (InterruptGuard::interrupted() && o != TransferOutcome::Done) {
            ctx.out.failureDetail(QStringLiteral("outcome"), outcomeName(o));
            ctx.out.failureDetail(QStringLiteral("log"), QJsonArray::fromStringList(r.logLines));
            throw Interrupted(
                o == TransferOutcome::NothingDone
                    ? QStringLiteral("Interrupted before anything was written to the router")
                    : QStringLiteral(
                          "Interrupted: the firmware write of %1 %2 broke off; a side whose upload "
                          "had begun holds no valid firmware until a whole image is written to "
                          "it (the log says how far it came)")
                          .arg(VisibleText::escaped(ops[0]), VisibleText::escaped(ops[1])));
        }
        ctx.out.result({{QStringLiteral("host"), target.address},
                        {QStringLiteral("model"), ops[0]},
                        {QStringLiteral("version"), ops[1]},
                        {QStringLiteral("sides"), sides},
                        {QStringLiteral("outcome"), outcomeName(o)},
                        {QStringLiteral("log"), QJsonArray::fromStringList(r.logLines)}});
        if (o == TransferOutcome::NothingDone)
            throw RudoError(QStringLiteral("%1 holds no firmware image; nothing was written")
                                .arg(FirmwareRules::versionDir(ops[0], ops[1])));
        return o == TransferOutcome::Done && notRecorded.isEmpty() ? 0 : 1;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(MakerCommand)
