#include "cli/Command.h"
#include "cli/Declare.h"
#include "cli/Interrupt.h"
#include "cli/NetworkReason.h"
#include "cli/RestartMemory.h"
#include "cli/RouterLogin.h"
#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/firmware/FirmwareImageModel.h"
#include "core/history/RouterWriteLock.h"
#include "core/history/WriteAudit.h"
#include "core/history/WriteRecord.h"
#include "core/net/FtpConnection.h"
#include "core/router/FirmwareWrite.h"
#include "core/router/RouterOperations.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStringDecoder>

#include <optional>
#include <string_view>

namespace {

// Exit status of a reboot whose RESET went out but was never confirmed.
constexpr int ExitRestartUnconfirmed = 3;
// Transfers smaller than this (status reports, boot lines) end before a progress line could help.
constexpr qint64 ProgressFromBytes = 64 * 1024;
// No configuration comes near this; a larger file is not one.
constexpr qint64 MaxConfigBytes = 16 * 1024 * 1024;
// How long after a restart request a refused connection is put down to the restart.
constexpr qint64 RestartHintSeconds = 600;

// Progress of a transfer on the terminal; everything else the operations report is for the window.
// Also keeps what the interrupt message needs: whether the STOR went out and how far the data got.
class TerminalObserver : public RouterOpObserver {
  public:
    TerminalObserver(Output& out, bool showProgress) : m_out(out), m_show(showProgress) {}
    void ftpWire(bool sent, const QString& line) override {
        // Only lines sent to the router count, not its replies. The flag is never reset, so it
        // tells whether a write was requested at any time in this observer's life.
        if (sent && line.startsWith(QLatin1String("STOR ")))
            storSent = true;
    }
    void ftpTransferBegin(qint64 size) override {
        // A negative size means that the total is not known; the interrupt message then prints "?"
        // for it.
        total = size;
        bytes = 0;
        m_shown = false;
        update(false);
    }
    void ftpProgress(qint64 n) override {
        bytes = n;
        update(false);
    }
    void ftpTransferEnd() override { update(true); }

    bool storSent = false;
    qint64 total = -1;
    qint64 bytes = 0;

  private:
    // The threshold looks at the larger of total and bytes. A transfer announced as 1 MiB shows at
    // once with 0 bytes, one of 10 KiB never shows, and one of unknown size (-1) shows once 65536
    // bytes have passed. A finished transfer that was never shown therefore needs no closing line.
    void update(bool finished) {
        if (!m_show)
            return;
        if (!m_shown && std::max(total, bytes) < ProgressFromBytes)
            return;
        m_shown = !finished;
        m_out.progress(bytes, total, finished);
    }

    Output& m_out;
    bool m_show;
    bool m_shown = false;
};

// The firmware write on the terminal: progress of the upload only, under a guard that turns Ctrl-C
// into the connection's abort and a message saying what the side was left with. The re-read after it
// shows no progress.
class TerminalWriteReporter : public FirmwareWriteReporter {
  public:
    TerminalWriteReporter(FtpConnection& ftp, TerminalObserver& obs) : m_ftp(ftp), m_obs(obs) {}

    void uploadStarting(const QString& side) override {
        m_side = side;
        m_guard.emplace([ftp = &m_ftp] { ftp->abort(); });
    }
    void uploadEnded(const FirmwareUpload& upload) override {
        const bool interrupted = InterruptGuard::interrupted();
        m_guard.reset();
        if (interrupted && !upload.complete) {
            if (!m_obs.storSent)
                throw Interrupted(
                    QStringLiteral("Interrupted before the image was sent; %1 was not changed").arg(m_side));
            throw Interrupted(
                QStringLiteral("Interrupted: the firmware write to %1 broke off after %2 of %3 bytes; "
                               "%1 is left incomplete and holds no valid firmware until a whole "
                               "image is written to it")
                    .arg(m_side)
                    .arg(m_obs.bytes)
                    .arg(m_obs.total >= 0 ? QString::number(m_obs.total) : QStringLiteral("?")));
        }
        m_ftp.clearAbort(); // a Ctrl-C just after the write ended stops nothing
    }
    RouterOpObserver& uploadObserver() override { return m_obs; }
    RouterOpObserver& reReadObserver() override { return m_quiet; }

  private:
    FtpConnection& m_ftp;
    TerminalObserver& m_obs;
    QString m_side; // "SIDE-A" or "SIDE-B"
    std::optional<InterruptGuard> m_guard;
    RouterOpObserver m_quiet;
};

// Remembers the restart request once the RESET data has started, for the hint after a reboot.
class RebootObserver : public RouterOpObserver {
  public:
    // Keeps a reference, so the target must outlive the observer.
    explicit RebootObserver(const RouterTarget& t) : m_target(t) {}
    // Noted when the request starts and not when it is confirmed, so the hint also works after a
    // restart that was never confirmed. Host and port are the key that run() looks it up by.
    void resetStarted() override { RestartMemory::remember(m_target.host, m_target.port); }

  private:
    const RouterTarget& m_target;
};

// Takes the letter in either case: "b" gives side B, while "AB" or an empty text gives nothing.
std::optional<RouterSide> sideOf(const QString& s) {
    if (s.compare(QLatin1String("A"), Qt::CaseInsensitive) == 0)
        return RouterSide::A;
    if (s.compare(QLatin1String("B"), Qt::CaseInsensitive) == 0)
        return RouterSide::B;
    return std::nullopt;
}

RouterSide parseSide(const QString& s) {
    if (const auto side = sideOf(s))
        return *side;
    throw RudoError(QStringLiteral("The side must be A or B, not \"%1\"").arg(s));
}

QChar letter(RouterSide side) {
    return side == RouterSide::A ? QLatin1Char('A') : QLatin1Char('B');
}

QString sideLabel(RouterSide side) {
    return QStringLiteral("SIDE-%1").arg(letter(side));
}

// Relies on the parsed report holding side A at index 0 and side B at index 1, as
// warnInvalidSides() does.
QJsonObject firmInfoJson(const QString& report) {
    const auto sides = RouterOps::parseFirmInfo(report);
    QJsonObject o;
    const char* keys[2] = {"sideA", "sideB"};
    for (int i = 0; i < 2; ++i)
        o.insert(QLatin1String(keys[i]), QJsonObject{{"line", sides[i].line},
                                                     {"present", sides[i].present},
                                                     {"valid", sides[i].valid},
                                                     {"version", sides[i].version}});
    return o;
}

// The warning of the window's status query, for every side the report shows INVALID.
void warnInvalidSides(Output& out, const QString& report, std::optional<RouterSide> except = {}) {
    const auto sides = RouterOps::parseFirmInfo(report);
    // Without an exception the comparison with the empty optional is true for both sides, so both
    // are looked at. A side the report does not mention gets no warning.
    for (RouterSide side : {RouterSide::A, RouterSide::B})
        if (side != except && sides[side == RouterSide::A ? 0 : 1].present &&
            !sides[side == RouterSide::A ? 0 : 1].valid)
            out.note(QStringLiteral("%1のファームが正常ではありません").arg(sideLabel(side)));
}

// Runs a write to the router and records how it ended in the history, also when it failed. A record
// that cannot be made is told and fails the command, but never hides the write's own error.
int recorded(CliContext& ctx, WriteAudit& audit, const WriteAudit::Operation& op,
             const std::function<int()>& write) {
    int rc = 0;
    const QString why = WriteRecord::recordedOrWhy(
        audit, op,
        [&] {
            rc = write();
            return rc == 0 ? WriteAudit::ok()
                           : WriteAudit::failed(QStringLiteral("the router did not confirm the restart"));
        },
        [&](const QString& failedWhy) {
            ctx.out.note(QStringLiteral("The history could not record this write: ") + failedWhy);
        });
    if (!why.isEmpty()) {
        Output::error(QStringLiteral("The write was done, but the history could not record it: ") + why);
        return rc == 0 ? 1 : rc;
    }
    return rc;
}

// How a configuration file was read: the router's own bytes (what get-config and backup show leave in
// a file), or UTF-8 text as an editor on this system writes it.
struct ConfigFile {
    QByteArray bytes; // what goes to the router
    QString encoding; // told on stderr
};

// A file that is valid UTF-8 and holds more than ASCII is UTF-8 text (CP932 Japanese is hardly ever
// valid UTF-8); so is ASCII with bare LF line ends, which only an editor leaves. Both are sent as text,
// each line ending in CR LF, and a character CP932 lacks is refused. Anything else is the router's
// bytes and goes back exactly as it is, bytes that are not CP932 included, so that what was read
// from the router can be written back unchanged.
ConfigFile configFileOf(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    const bool validUtf8 = !utf8.hasError();
    bool ascii = true;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    bool bareLf = false;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            bareLf = true;
            break;
        }
    if (validUtf8 && (!ascii || bareLf))
        return {RouterOps::configBytes(text), ascii ? QStringLiteral("ASCII text") : QStringLiteral("UTF-8")};
    // Bytes that are CP932 come back from their text unchanged.
    QByteArray again;
    const bool cp932 = Cp932::tryEncode(Cp932::decode(bytes), again) && again == bytes;
    const QString why = cp932 ? QString() : QStringLiteral(", bytes that are not CP932 kept as they are");
    return {bytes, (ascii ? QStringLiteral("ASCII") : QStringLiteral("CP932")) + why};
}

// True when the command line reads the password from standard input.
bool passwordFromStdin(const QStringList& args) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        for (const QLatin1String opt :
             {QLatin1String("--password-file"), QLatin1String("--stored-password-file")})
            if ((a == opt && args.value(i + 1) == QLatin1String("-")) || a == opt + QLatin1String("=-"))
                return true;
    }
    return false;
}

// Everything on the command line, checked before any password is asked for.
struct Request {
    QString action;
    RouterLogin login;
    QString host;
    bool passive = false;
    QStringList operands; // after the host
    std::optional<RouterSide> side;
    ConfigFile config;  // put-config
    QString configName; // the file, or "standard input"
    QString imagePath;  // put-firmware
    QString model;      // put-firmware: the router's model as --model gives it
    // Empty means the option was not given, and the reboot then gets an empty file name for it.
    std::optional<RouterSide> bootFirm, bootConf;
    bool force = false;
};

// An image for another model than the router's leaves the side without valid firmware: refused
// unless forced, whenever both models are known (the image's header; --model, else the record's).
void refuseAnotherModelsImage(const Request& r) {
    if (r.action != QLatin1String("put-firmware") || r.force)
        return;
    QString routerModel = r.model;
    QString from = QStringLiteral("--model");
    if (routerModel.isEmpty() && r.login.hasRecord()) {
        routerModel =
            ReadRecordValue(r.login.record(), QStringLiteral("connect"), QStringLiteral("MODEL"), {});
        from = QStringLiteral("the record's connect/MODEL");
    }
    const QString imageModel = FirmwareImageModel::ofFile(r.imagePath);
    if (!FirmwareImageModel::differs(imageModel, routerModel))
        return;
    throw RudoError(QStringLiteral("The image %1 is for the model %2, but the router is a %3 (%4); a %3 "
                                   "would hold no valid firmware on that side. Nothing was written; give "
                                   "--force to write it anyway")
                        .arg(QDir::toNativeSeparators(r.imagePath), VisibleText::escaped(imageModel),
                             VisibleText::escaped(routerModel), from));
}

class RouterCommand : public Command {
  public:
    QString name() const override { return QStringLiteral("router"); }
    QString summary() const override {
        return QStringLiteral("status, configuration, firmware and reboot of one router");
    }
    QString usage() const override {
        return QStringLiteral(
            "rudoctl router ACTION TARGET [ARGS] [--passive]\n"
            "  firminfo TARGET                      print the firmware status report (a warning on\n"
            "                                       stderr for an INVALID side)\n"
            "  confinfo TARGET                      print the configuration status report\n"
            "  get-config TARGET A|B                print a side's configuration (the router's bytes\n"
            "                                       into a file or a pipe)\n"
            "  put-config TARGET A|B FILE           write FILE (- for stdin) as a side's configuration:\n"
            "                                       UTF-8 text, or the router's bytes as get-config and\n"
            "                                       backup show leave them, sent unchanged\n"
            "  put-firmware TARGET A|B FILE [--model MODEL] [--force]\n"
            "                                       write a firmware image to a side, then print the\n"
            "                                       status; fails unless the status shows the side valid.\n"
            "                                       An image whose header names another model than the\n"
            "                                       router's (--model, else the record's) is refused\n"
            "                                       unless --force\n"
            "  reboot TARGET [--boot-firm A|B] [--boot-conf A|B] [--force]\n"
            "                                       restart; with --boot-firm the side's status is read\n"
            "                                       first and an INVALID side is refused unless --force\n"
            "TARGET is --record RECORD_PATH (address, login and stored password of a record), or\n"
            "HOST [--user NAME] with the password from one of:\n"
            "  --password-file FILE                 the password, alone on the one line of FILE (- for "
            "stdin)\n"
            "  --stored-password-file FILE          a stored password text (rudoctl cipher) read from FILE\n"
            "  --stored-password TEXT               a stored password text (visible to other users in ps)\n"
            "  RUDODOVU_PASSWORD                    environment: the password\n"
            "  RUDODOVU_STORED_PASSWORD             environment: a stored password text\n"
            "  otherwise a prompt on the terminal.\n"
            "--passive uses passive data connections (PASV) instead of PORT, for IPv6 and firewalls.\n"
            "The port is the setting router.ftp_port. Exit status 3: the reboot was requested but the\n"
            "router did not confirm it (it may be restarting); 130: interrupted by Ctrl-C.");
    }

    void declare(CLI::App& app) const override {
        struct Action {
            const char* name;
            const char* description;
            const char* operands;
        };
        static const Action actions[] = {
            {"firminfo", "print the firmware status report", "HOST"},
            {"confinfo", "print the configuration status report", "HOST"},
            {"get-config", "print a side's configuration (SIDE: A or B)", "HOST SIDE"},
            {"put-config", "write FILE as a side's configuration", "HOST SIDE FILE"},
            {"put-firmware", "write a firmware image to a side, then print the status", "HOST SIDE FILE"},
            {"reboot", "restart the router", "HOST"},
        };
        for (const Action& a : actions) {
            CLI::App& action = Declare::action(app, a.name, a.description, a.operands);
            Declare::routerLogin(action, /*stored=*/true, /*record=*/true);
            Declare::flag(action, "--passive", "passive data connections (PASV) instead of PORT");
            if (std::string_view(a.name) == "put-firmware") {
                Declare::option(action, "--model", "MODEL", "the router's model, against the image's");
                Declare::flag(action, "--force", "write an image for another model all the same");
            } else if (std::string_view(a.name) == "reboot") {
                Declare::option(action, "--boot-firm", "SIDE", "start from this side's firmware (A or B)");
                Declare::option(action, "--boot-conf", "SIDE",
                                "start with this side's configuration (A or B)");
                Declare::flag(action, "--force", "reboot onto a side whose firmware is not valid");
            }
        }
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        const Request req = parse(argsIn);
        refuseAnotherModelsImage(req);
        const RouterTarget target = targetOf(ctx, req);
        // Every write is recorded in the history, which must be usable before the router is touched.
        std::unique_ptr<WriteAudit> audit;
        QString routerPath;
        if (req.action.startsWith(QLatin1String("put-")) || req.action == QLatin1String("reboot")) {
            // A router given by address keeps its history beside the installation run from, else in
            // the user's data folder: never a repository made in whatever folder this runs in.
            const QString here = QDir::currentPath();
            const WriteAudit::Place place =
                req.login.hasRecord()
                    ? WriteAudit::placeOfRecord(req.login.record(), ctx.settings.backupRepo(),
                                                QDir(here).filePath(QStringLiteral("DB")))
                    : WriteAudit::placeOfHost(target.host, ctx.settings.backupRepo(),
                                              WriteAudit::inventoryBeside(here));
            audit = std::make_unique<WriteAudit>(
                place.repo, QStringLiteral("rudoctl"),
                ConfigHistory::Author{ctx.settings.backupAuthorName(), ctx.settings.backupAuthorEmail()});
            routerPath = place.routerPath;
        }
        try {
            if (!audit)
                return execute(ctx, req, target);
            // One write at a time reaches the router, from the read of what it replaces to the commit
            // of its record, so that no other program's write slips in between.
            RouterWriteLock lock;
            audit->lockRouter(lock, target.host, target.port, req.action);
            WriteAudit::Operation op{
                routerPath, req.action, req.side ? QString(letter(*req.side)) : QString(), {}, {}};
            if (req.action == QLatin1String("reboot")) {
                QStringList boot;
                if (req.bootFirm)
                    boot << QStringLiteral("firmware %1").arg(letter(*req.bootFirm));
                if (req.bootConf)
                    boot << QStringLiteral("configuration %1").arg(letter(*req.bootConf));
                op.side = boot.join(QStringLiteral(", "));
            }
            if (req.action == QLatin1String("put-config")) {
                // The side's configuration is kept before it is overwritten; without that, no write.
                FtpConnection ftp(FtpTimeouts::fromSettings(ctx.settings));
                ftp.setDataMode(req.passive ? FtpDataMode::Passive : FtpDataMode::Active);
                audit->keepCurrentConfig(ftp, {target.host, target.port, target.user, target.password},
                                         routerPath, op.side, op.operation);
            }
            return recorded(ctx, *audit, op, [&] { return execute(ctx, req, target); });
        } catch (const Interrupted&) {
            throw;
        } catch (const RudoError& e) {
            const QString message = NetworkReason::withTarget(target.host, target.port, e.message());
            // "Connection refused" soon after this user asked the same router to restart is most
            // likely the restart itself.
            const auto when = e.message().contains(QLatin1String("Connection refused"))
                                  ? RestartMemory::recentRestart(target.host, target.port, RestartHintSeconds)
                                  : std::nullopt;
            if (!when)
                throw RudoError(message);
            throw RudoError(
                QStringLiteral("%1; the router was asked to restart at %2 and may still be restarting")
                    .arg(message, when->toString(QStringLiteral("HH:mm:ss"))));
        }
    }

  private:
    // Checks the whole command line, the sides and the files named, without asking for a password.
    Request parse(const QStringList& argsIn) const {
        QStringList args = argsIn;
        Request r;
        if (args.isEmpty())
            throw UsageError(QStringLiteral("No router action given"), usage());
        r.action = args.takeFirst();
        static const QStringList actions{"firminfo",   "confinfo",     "get-config",
                                         "put-config", "put-firmware", "reboot"};
        if (!actions.contains(r.action))
            throw UsageError(QStringLiteral("Unknown router action \"%1\"").arg(r.action), usage());

        r.login = RouterLogin::take(args, usage(), RouterLogin::Sources::PlainAndStored, /*withRecord=*/true);
        const bool hasRecord = r.login.hasRecord();
        r.passive = CliArgs::takeFlag(args, QStringLiteral("--passive"));
        if (r.action == QLatin1String("reboot")) {
            QString firm, conf;
            if (CliArgs::takeOption(args, QStringLiteral("--boot-firm"), firm))
                r.bootFirm = parseSide(firm);
            if (CliArgs::takeOption(args, QStringLiteral("--boot-conf"), conf))
                r.bootConf = parseSide(conf);
            r.force = CliArgs::takeFlag(args, QStringLiteral("--force"));
        } else if (r.action == QLatin1String("put-firmware")) {
            CliArgs::takeOption(args, QStringLiteral("--model"), r.model);
            r.force = CliArgs::takeFlag(args, QStringLiteral("--force"));
        }
        QStringList rest = CliArgs::allOperands(args, usage());
        if (!hasRecord) {
            if (rest.isEmpty())
                throw UsageError(QStringLiteral("No router given"), usage());
            r.host = rest.takeFirst();
        }
        const int wanted =
            r.action == QLatin1String("get-config")                                                ? 1
            : r.action == QLatin1String("put-config") || r.action == QLatin1String("put-firmware") ? 2
                                                                                                   : 0;
        if (rest.size() != wanted)
            throw UsageError(QStringLiteral("Wrong number of arguments"), usage());
        r.operands = rest;
        if (wanted > 0)
            r.side = parseSide(rest[0]);
        if (r.action == QLatin1String("put-config")) {
            const bool fromStdin = rest[1] == QLatin1String("-");
            const QString name = fromStdin ? QStringLiteral("standard input") : rest[1];
            if (fromStdin && passwordFromStdin(argsIn))
                throw UsageError(QStringLiteral("Standard input cannot give both the configuration and "
                                                "the password"),
                                 usage());
            QFile f;
            const bool opened = fromStdin ? f.open(stdin, QIODevice::ReadOnly)
                                          : (f.setFileName(rest[1]), f.open(QIODevice::ReadOnly));
            if (!opened)
                throw RudoError(QStringLiteral("Cannot open %1: %2").arg(name, f.errorString()));
            // A configuration is a few kilobytes, so a source that never ends is cut short.
            QByteArray bytes;
            while (bytes.size() <= MaxConfigBytes) {
                const QByteArray piece = f.read(MaxConfigBytes + 1 - bytes.size());
                if (piece.isEmpty())
                    break; // the end, or a read error
                bytes += piece;
            }
            if (bytes.size() > MaxConfigBytes)
                throw RudoError(
                    QStringLiteral("%1 is larger than 16 MiB, which no configuration is").arg(name));
            r.config = configFileOf(bytes); // refuses what would not reach the router as written
            r.configName = name;
        } else if (r.action == QLatin1String("put-firmware")) {
            // An image is a file of known size: a device or a pipe could stream forever.
            r.imagePath = rest[1];
            const QFileInfo info(r.imagePath);
            QFile f(r.imagePath);
            if (!f.open(QIODevice::ReadOnly))
                throw RudoError(
                    QStringLiteral("Cannot open the firmware file %1: %2").arg(r.imagePath, f.errorString()));
            if (!info.isFile())
                throw RudoError(
                    QStringLiteral("The firmware file %1 is not a regular file").arg(r.imagePath));
        }
        return r;
    }

    static RouterTarget targetOf(CliContext& ctx, const Request& r) {
        RouterTarget t;
        t.port = ctx.settings.routerFtpPort();
        if (r.login.hasRecord()) {
            const RouterLogin::FromRecord rec = r.login.readRecord(ctx);
            t.host = rec.host;
            t.user = rec.user;
            t.password = rec.password;
        } else {
            t.host = r.host;
            t.user = r.login.user(t.user);
            t.password =
                r.login.password(ctx, RouterLogin::IfNone::Prompt,
                                 QStringLiteral("give --password-file, --stored-password-file, --record, "
                                                "RUDODOVU_PASSWORD or RUDODOVU_STORED_PASSWORD (see "
                                                "rudoctl help router)"),
                                 t.host);
        }
        if (t.password.isEmpty())
            throw RudoError(QStringLiteral("パスワードを入力してください。"));
        return t;
    }

    int execute(CliContext& ctx, const Request& r, const RouterTarget& target) const {
        const FtpTimeouts timeouts = FtpTimeouts::fromSettings(ctx.settings);
        FtpConnection ftp(timeouts);
        if (r.passive)
            ftp.setDataMode(FtpDataMode::Passive);
        TerminalObserver obs(ctx.out, !ctx.out.json());

        if (r.action == QLatin1String("firminfo")) {
            const QString report = RouterOps::getFirmInfo(ftp, target, obs);
            ctx.out.report(report);
            ctx.out.result({{"host", target.host}, {"report", report}, {"firminfo", firmInfoJson(report)}});
            warnInvalidSides(ctx.out, report); // the read worked: exit status 0 all the same
        } else if (r.action == QLatin1String("confinfo")) {
            const QString report = RouterOps::getConfInfo(ftp, target, obs);
            ctx.out.report(report);
            ctx.out.result({{"host", target.host}, {"report", report}});
        } else if (r.action == QLatin1String("get-config")) {
            const QByteArray bytes = RouterOps::getConfigBytes(ftp, target, *r.side, obs);
            const QString text = Cp932::decode(bytes);
            // A file or a pipe gets the router's exact bytes, so that put-config writes them back
            // unchanged; a terminal shows the text with what is not CP932 escaped.
            ctx.out.routerBytes(bytes);
            ctx.out.result({{"host", target.host}, {"side", QString(letter(*r.side))}, {"config", text}});
        } else if (r.action == QLatin1String("put-config")) {
            ctx.out.note(QStringLiteral("%1: read as %2").arg(r.configName, r.config.encoding));
            RouterOps::putConfigBytes(ftp, target, *r.side, r.config.bytes, obs);
            ctx.out.text(QStringLiteral("Configuration written to side %1.").arg(letter(*r.side)));
            ctx.out.result({{"host", target.host}, {"side", QString(letter(*r.side))}, {"written", true}});
        } else if (r.action == QLatin1String("put-firmware")) {
            putFirmware(ctx, ftp, target, *r.side, r.imagePath, obs);
        } else {
            return reboot(ctx, ftp, r, target, timeouts);
        }
        return 0;
    }

    static void putFirmware(CliContext& ctx, FtpConnection& ftp, const RouterTarget& t, RouterSide side,
                            const QString& path, TerminalObserver& obs) {
        TerminalWriteReporter reporter(ftp, obs);
        const FirmwareWriteRun run =
            RouterOps::writeFirmware(ftp, t, side, path, reporter, FirmwareReRead::WhenConnected);
        const QString& report = run.report;
        ctx.out.report(report);
        ctx.out.result({{"host", t.host},
                        {"side", QString(letter(side))},
                        {"report", report},
                        {"firminfo", firmInfoJson(report)}});
        warnInvalidSides(ctx.out, report, side);
        // The image just written must show as valid; anything else fails the command.
        switch (run.verdict.reason) {
        case RouterOps::WrittenSideVerdict::Reason::Valid:
            return;
        case RouterOps::WrittenSideVerdict::Reason::EmptyReport:
            throw RudoError(
                QStringLiteral("The status read after the write (FIRMINFO) was empty, so whether %1 "
                               "took the image is unknown")
                    .arg(sideLabel(side)));
        case RouterOps::WrittenSideVerdict::Reason::NoLine:
            throw RudoError(
                QStringLiteral("The status read after the write (FIRMINFO) has no line for %1, so "
                               "whether it took the image is unknown")
                    .arg(sideLabel(side)));
        case RouterOps::WrittenSideVerdict::Reason::Invalid:
            throw RudoError(
                QStringLiteral("%1のファームが正常ではありません: the router reports the side INVALID "
                               "after the write")
                    .arg(sideLabel(side)));
        }
    }

    static int reboot(CliContext& ctx, FtpConnection& ftp, const Request& r, const RouterTarget& t,
                      const FtpTimeouts& timeouts) {
        // The check is for the firmware side alone. Without --boot-firm, or with --force, no
        // status is read, and --boot-conf is passed on unchecked.
        if (r.bootFirm && !r.force) {
            // Starting from a side that holds no valid firmware can leave the router unable to start.
            RouterOpObserver quiet;
            const QString report = RouterOps::getFirmInfo(ftp, t, quiet);
            const RouterOps::FirmInfoSide s = RouterOps::firmInfoSide(report, *r.bootFirm);
            // A missing line and an INVALID one both stop the reboot, but with different words,
            // because the first leaves the state unknown and the second states it.
            if (!s.present)
                throw RudoError(
                    QStringLiteral("The router's status (FIRMINFO) has no line for %1, so it is unknown "
                                   "whether the router can start from it; nothing was changed. Give "
                                   "--force to reboot onto it anyway")
                        .arg(sideLabel(*r.bootFirm)));
            if (!s.valid)
                throw RudoError(
                    QStringLiteral("%1 holds no valid firmware (FIRMINFO: \"%2\"); the router would not "
                                   "start from it. Nothing was changed; give --force to reboot onto it "
                                   "anyway")
                        .arg(sideLabel(*r.bootFirm), s.line));
        }
        const QString bootFirm = r.bootFirm ? RouterOps::firmwareFileName(*r.bootFirm) : QString();
        const QString bootConf = r.bootConf ? RouterOps::configFileName(*r.bootConf) : QString();
        // A copy, so that only the wait for a reply differs from the other timeouts. The restart
        // needs its own connection because the timeouts are given when one is made.
        FtpTimeouts rebootTimeouts = timeouts;
        rebootTimeouts.replyMs = ctx.settings.resetReplyTimeoutMs();
        FtpConnection rebootFtp(rebootTimeouts);
        // Carries --passive over, as the new connection knows nothing of the mode chosen for the
        // first.
        rebootFtp.setDataMode(ftp.dataMode());
        RebootObserver obs(t);
        QJsonObject result{{"host", t.host}, {"bootFirm", bootFirm}, {"bootConf", bootConf}};
        try {
            RouterOps::reboot(rebootFtp, t, bootFirm, bootConf, obs);
        } catch (const RouterRestartUnconfirmed& e) {
            result.insert(QStringLiteral("confirmed"), false);
            ctx.out.result(result);
            Output::error(e.message());
            return ExitRestartUnconfirmed;
        }
        result.insert(QStringLiteral("confirmed"), true);
        result.insert(QStringLiteral("restarting"), true);
        ctx.out.text(QStringLiteral("Router %1 is restarting.").arg(t.host));
        ctx.out.result(result);
        return 0;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(RouterCommand)
