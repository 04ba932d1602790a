#include "cli/Command.h"
#include "cli/Interrupt.h"
#include "core/Error.h"
#include "core/settings/Settings.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

std::vector<CommandFactory>& registry() {
    static std::vector<CommandFactory> r;
    return r;
}

QString generalHelp() {
    QString s = QStringLiteral("Usage: rudoctl [--config FILE] [--json] COMMAND [ARGS...]\n"
                               "       rudoctl --help | --version | help COMMAND\n\n"
                               "Maintains KORVAnet routers from the command line.\n\nCommands:\n");
    for (const auto& c : allCommands())
        s += QStringLiteral("  %1  %2\n").arg(c->name().leftJustified(10), c->summary());
    s += QStringLiteral("\nOptions:\n"
                        "  --config FILE  settings file (default: $RUDODOVU_CONFIG, else "
                        "$XDG_CONFIG_HOME/rudodovu/rudodovu.ini)\n"
                        "  --json         print the result as JSON\n"
                        "Exit status: 0 on success, 1 on failure (the reason on stderr), 3 when a reboot\n"
                        "was requested but not confirmed, 130 when interrupted by Ctrl-C (143 by SIGTERM,\n"
                        "129 by SIGHUP). Control\n"
                        "characters in text from routers and servers show as escapes on a terminal.\n");
    return s;
}

// Some commands put their usage after the reason as "...\nUsage: ..."; the usage is our own text and
// keeps its lines, the reason is escaped like every error.
void printError(const RudoError& e) {
    if (const auto* usage = dynamic_cast<const UsageError*>(&e)) {
        Output::error(usage->message(), usage->usage());
        return;
    }
    const QString marker = QStringLiteral("\nUsage: rudoctl ");
    const qsizetype at = e.message().indexOf(marker);
    if (at >= 0)
        Output::error(e.message().left(at), e.message().mid(at + 8));
    else
        Output::error(e.message());
}

} // namespace

bool registerCommand(CommandFactory factory) {
    registry().push_back(std::move(factory));
    return true;
}

std::vector<std::unique_ptr<Command>> allCommands() {
    std::vector<std::unique_ptr<Command>> out;
    for (const auto& f : registry())
        out.push_back(f());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
    return out;
}

namespace CliArgs {

bool takeOption(QStringList& args, const QString& name, QString& value) {
    const QString eq = name + QLatin1Char('=');
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            return false;
        if (args[i] == name) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option %1 needs a value").arg(name));
            value = args[i + 1];
            args.remove(i, 2);
            return true;
        }
        if (args[i].startsWith(eq)) {
            value = args[i].mid(eq.size());
            args.removeAt(i);
            return true;
        }
    }
    return false;
}

bool takeFlag(QStringList& args, const QString& name) {
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            return false;
        if (args[i] == name) {
            args.removeAt(i);
            return true;
        }
    }
    return false;
}

QStringList operands(const QStringList& args, int n, const QString& usage) {
    const QStringList rest = allOperands(args, usage);
    if (rest.size() != n)
        throw UsageError(QStringLiteral("Wrong number of arguments"), usage);
    return rest;
}

QStringList allOperands(const QStringList& args, const QString& usage) {
    QStringList rest;
    bool operandsOnly = false;
    for (const QString& a : args) {
        if (!operandsOnly && a == QLatin1String("--")) {
            operandsOnly = true;
            continue;
        }
        if (!operandsOnly && a.startsWith(QLatin1String("--")))
            throw UsageError(QStringLiteral("Unknown option %1").arg(a), usage);
        rest << a;
    }
    return rest;
}

} // namespace CliArgs

int main(int argc, char** argv) {
    // A peer that resets a connection we are writing to must end in an error we report and record, not
    // in a silent death: sendfile(2) has no MSG_NOSIGNAL, so the signal itself is ignored.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rudoctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RUDO_VERSION));
    QStringList args = app.arguments().mid(1);
    // Made before anything can fail, so that with --json every failure is a document too.
    const bool json = CliArgs::takeFlag(args, QStringLiteral("--json"));
    Output out(json);
    try {
        QString configPath;
        if (CliArgs::takeOption(args, QStringLiteral("--config"), configPath))
            Settings::setPathOverride(configPath);
        if (args.isEmpty() || args.first() == QLatin1String("--help") ||
            args.first() == QLatin1String("-h")) {
            std::fputs(generalHelp().toUtf8().constData(), stdout);
            return args.isEmpty() ? 1 : 0;
        }
        if (args.first() == QLatin1String("--version")) {
            std::printf("rudoctl %s\n", RUDO_VERSION);
            return 0;
        }
        QString name = args.takeFirst();
        bool wantHelp = false;
        if (name == QLatin1String("help")) {
            if (args.isEmpty()) {
                std::fputs(generalHelp().toUtf8().constData(), stdout);
                return 0;
            }
            name = args.takeFirst();
            wantHelp = true;
        }
        for (auto& cmd : allCommands()) {
            if (cmd->name() != name)
                continue;
            if (wantHelp || CliArgs::takeFlag(args, QStringLiteral("--help"))) {
                std::fputs(
                    (QStringLiteral("Usage: ") + cmd->usage() + QLatin1Char('\n')).toUtf8().constData(),
                    stdout);
                return 0;
            }
            Settings settings;
            CliContext ctx{out, settings};
            return cmd->run(ctx, args);
        }
        throw RudoError(QStringLiteral("Unknown command \"%1\"; see rudoctl --help").arg(name));
    } catch (const Interrupted& e) {
        if (!e.message().isEmpty())
            Output::error(e.message());
        out.failure(e.message().isEmpty() ? QStringLiteral("Interrupted") : e.message(), true);
        return InterruptGuard::exitStatus();
    } catch (const RudoError& e) {
        printError(e);
        out.failure(e.message());
        return 1;
    } catch (const std::exception& e) {
        Output::error(QString::fromLocal8Bit(e.what()));
        out.failure(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
