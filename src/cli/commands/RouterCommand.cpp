#include "Command.h"
#include "Error.h"
#include "crypto/PasswordCipher.h"
#include "router/RouterOperations.h"
#include "settings/Settings.h"
#include "store/RecordStore.h"

#include <QFile>
#include <QJsonObject>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// Progress of a transfer on the terminal; everything else the operations report is for the window.
class TerminalObserver : public RouterOpObserver {
public:
    explicit TerminalObserver(Output& out, bool showProgress) : m_out(out), m_show(showProgress) {}
    void ftpTransferBegin(qint64 size) override {
        m_total = size;
        if (m_show)
            m_out.progress(0, m_total);
    }
    void ftpProgress(qint64 n) override {
        if (m_show)
            m_out.progress(n, m_total);
    }
    void ftpTransferEnd() override {
        if (m_show)
            m_out.progress(m_total > 0 ? m_total : 0, m_total, true);
    }

private:
    Output& m_out;
    bool m_show;
    qint64 m_total = -1;
};

QString promptPassword() {
    if (!isatty(fileno(stdin)))
        throw RudoError(QStringLiteral("No password: give --stored-password, --record or RUDODOVU_PASSWORD"));
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios old{};
    tcgetattr(fileno(stdin), &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(stdin), TCSANOW, &quiet);
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    tcsetattr(fileno(stdin), TCSANOW, &old);
    std::fputc('\n', stderr);
    if (!got)
        throw RudoError(QStringLiteral("No password was entered"));
    QString pw = QString::fromUtf8(line);
    while (pw.endsWith(QLatin1Char('\n')) || pw.endsWith(QLatin1Char('\r')))
        pw.chop(1);
    return pw;
}

RouterSide parseSide(const QString& s) {
    if (s.compare(QLatin1String("A"), Qt::CaseInsensitive) == 0)
        return RouterSide::A;
    if (s.compare(QLatin1String("B"), Qt::CaseInsensitive) == 0)
        return RouterSide::B;
    throw RudoError(QStringLiteral("The side must be A or B, not \"%1\"").arg(s));
}

class RouterCommand : public Command {
public:
    QString name() const override { return QStringLiteral("router"); }
    QString summary() const override { return QStringLiteral("status, configuration, firmware and reboot of one router"); }
    QString usage() const override {
        return QStringLiteral(
            "rudoctl router ACTION TARGET [ARGS]\n"
            "  firminfo TARGET                      print the firmware status report\n"
            "  confinfo TARGET                      print the configuration status report\n"
            "  get-config TARGET A|B                print a side's configuration\n"
            "  put-config TARGET A|B FILE           write FILE (text) as a side's configuration\n"
            "  put-firmware TARGET A|B FILE         write a firmware image to a side, then print the status\n"
            "  reboot TARGET [--boot-firm A|B] [--boot-conf A|B]\n"
            "TARGET is HOST [--user NAME] [--stored-password TEXT], the password otherwise from\n"
            "RUDODOVU_PASSWORD or a prompt; or --record RECORD_PATH (address, login and password of a record).\n"
            "The port is the setting router.ftp_port.");
    }

    int run(CliContext& ctx, const QStringList& argsIn) override {
        QStringList args = argsIn;
        if (args.isEmpty())
            throw RudoError(QStringLiteral("Usage: ") + usage());
        const QString action = args.takeFirst();
        QString bootFirm, bootConf;
        if (action == QLatin1String("reboot")) {
            if (CliArgs::takeOption(args, QStringLiteral("--boot-firm"), bootFirm))
                bootFirm = QStringLiteral("SIDE-%1.frm").arg(parseSide(bootFirm) == RouterSide::A ? 'A' : 'B');
            if (CliArgs::takeOption(args, QStringLiteral("--boot-conf"), bootConf))
                bootConf = QStringLiteral("SIDE-%1.cfg").arg(parseSide(bootConf) == RouterSide::A ? 'A' : 'B');
        }
        const RouterTarget target = takeTarget(ctx, args);
        const FtpTimeouts timeouts = FtpTimeouts::fromSettings(ctx.settings);
        FtpClient ftp(timeouts);
        TerminalObserver obs(ctx.out, !ctx.out.json());

        if (action == QLatin1String("firminfo") || action == QLatin1String("confinfo")) {
            CliArgs::expectCount(args, 0, usage());
            const QString report = action == QLatin1String("firminfo") ? RouterOps::getFirmInfo(ftp, target, obs)
                                                                        : RouterOps::getConfInfo(ftp, target, obs);
            printReport(ctx, target, report, action == QLatin1String("firminfo"));
        } else if (action == QLatin1String("get-config")) {
            args = CliArgs::operands(args, 1, usage());
            const QString text = RouterOps::getConfig(ftp, target, parseSide(args[0]), obs);
            ctx.out.text(text);
            ctx.out.result({{"host", target.host}, {"side", args[0].toUpper()}, {"config", text}});
        } else if (action == QLatin1String("put-config")) {
            args = CliArgs::operands(args, 2, usage());
            const RouterSide side = parseSide(args[0]);
            QFile f(args[1]);
            if (!f.open(QIODevice::ReadOnly))
                throw RudoError(QStringLiteral("Cannot open %1: %2").arg(args[1], f.errorString()));
            // The file is UTF-8 text, as an editor on this system writes it.
            const QString text = QString::fromUtf8(f.readAll());
            RouterOps::putConfig(ftp, target, side, text, obs);
            ctx.out.text(QStringLiteral("Configuration written to side %1.").arg(args[0].toUpper()));
            ctx.out.result({{"host", target.host}, {"side", args[0].toUpper()}, {"written", true}});
        } else if (action == QLatin1String("put-firmware")) {
            args = CliArgs::operands(args, 2, usage());
            return putFirmware(ctx, ftp, target, parseSide(args[0]), args[1], obs);
        } else if (action == QLatin1String("reboot")) {
            CliArgs::expectCount(args, 0, usage());
            FtpTimeouts rebootTimeouts = timeouts;
            rebootTimeouts.replyMs = ctx.settings.resetReplyTimeoutMs();
            RouterOps::reboot(target, rebootTimeouts, bootFirm, bootConf, obs);
            ctx.out.text(QStringLiteral("Router %1 is restarting.").arg(target.host));
            ctx.out.result({{"host", target.host}, {"bootFirm", bootFirm}, {"bootConf", bootConf}, {"restarting", true}});
        } else {
            throw RudoError(QStringLiteral("Unknown router action \"%1\"\nUsage: %2").arg(action, usage()));
        }
        return 0;
    }

private:
    static RouterTarget takeTarget(CliContext& ctx, QStringList& args) {
        RouterTarget t;
        t.port = ctx.settings.routerFtpPort();
        QString record, stored, user;
        const bool hasRecord = CliArgs::takeOption(args, QStringLiteral("--record"), record);
        const bool hasStored = CliArgs::takeOption(args, QStringLiteral("--stored-password"), stored);
        const bool hasUser = CliArgs::takeOption(args, QStringLiteral("--user"), user);
        if (hasRecord) {
            if (hasStored || hasUser)
                throw RudoError(QStringLiteral("--record takes address, login and password from the record; "
                                               "do not combine it with --user or --stored-password"));
            t.host = ReadRecordValue(record, QStringLiteral("connect"), QStringLiteral("IP"), QString());
            t.user = ReadRecordValue(record, QStringLiteral("connect"), QStringLiteral("ID"), QStringLiteral("root"));
            stored = ReadRecordValue(record, QStringLiteral("connect"), QStringLiteral("PASS"), QString());
            if (t.host.isEmpty())
                throw RudoError(QStringLiteral("The record %1 holds no address (connect/IP)").arg(record));
            t.password = DecipherPassword(stored, ctx.settings.passPhrase([&](const QString& n) { ctx.out.note(n); }));
        } else {
            if (args.isEmpty() || args.first().startsWith(QLatin1String("--")))
                throw RudoError(QStringLiteral("No router given\nUsage: rudoctl router ACTION HOST ... or --record PATH"));
            t.host = args.takeFirst();
            if (hasUser)
                t.user = user;
            if (hasStored)
                t.password = DecipherPassword(stored, ctx.settings.passPhrase([&](const QString& n) { ctx.out.note(n); }));
            else if (qEnvironmentVariableIsSet("RUDODOVU_PASSWORD"))
                t.password = qEnvironmentVariable("RUDODOVU_PASSWORD");
            else
                t.password = promptPassword();
        }
        if (t.password.isEmpty())
            throw RudoError(QStringLiteral("パスワードを入力してください。"));
        return t;
    }

    static QJsonObject firmInfoJson(const QString& report) {
        QJsonObject o;
        const char* keys[2] = {"sideA", "sideB"};
        for (int i = 0; i < 2; ++i) {
            const QString line = RouterOps::reportLine(report, i);
            const bool invalid = RouterOps::lineIsInvalid(line);
            o.insert(QLatin1String(keys[i]),
                     QJsonObject{{"line", line}, {"invalid", invalid},
                                 {"version", invalid ? QString() : RouterOps::versionText(line)}});
        }
        return o;
    }

    static void printReport(CliContext& ctx, const RouterTarget& t, const QString& report, bool firmInfo) {
        ctx.out.text(report);
        QJsonObject o{{"host", t.host}, {"report", report}};
        if (firmInfo)
            o.insert(QStringLiteral("firminfo"), firmInfoJson(report));
        ctx.out.result(o);
    }

    static int putFirmware(CliContext& ctx, FtpClient& ftp, const RouterTarget& t, RouterSide side,
                           const QString& path, RouterOpObserver& obs) {
        bool reReadDue = false;
        std::exception_ptr failure;
        try {
            RouterOps::putFirmware(ftp, t, side, path, obs, reReadDue);
        } catch (...) {
            failure = std::current_exception();
        }
        QString report;
        if (reReadDue) {
            // The write's own error is reported after the status re-read, whose own failure replaces it.
            RouterOpObserver quiet;
            try {
                report = RouterOps::getFirmInfo(ftp, t, quiet);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        ctx.out.text(report);
        QJsonObject o{{"host", t.host}, {"side", side == RouterSide::A ? "A" : "B"}, {"report", report},
                      {"firminfo", firmInfoJson(report)}};
        ctx.out.result(o);
        const bool invalid[2] = {RouterOps::lineIsInvalid(RouterOps::reportLine(report, 0)),
                                 RouterOps::lineIsInvalid(RouterOps::reportLine(report, 1))};
        for (int i = 0; i < 2; ++i)
            if (invalid[i])
                ctx.out.note(QStringLiteral("SIDE-%1のファームが正常ではありません").arg(i == 0 ? 'A' : 'B'));
        // The image just written must have come out valid; anything else fails the command.
        return invalid[side == RouterSide::A ? 0 : 1] ? 1 : 0;
    }
};

} // namespace

RUDO_REGISTER_COMMAND(RouterCommand)
