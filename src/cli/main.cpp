#include "cli/Command.h"
#include "cli/CommandLine.h"
#include "cli/Interrupt.h"
#include "core/Error.h"
#include "core/settings/Settings.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

// The function-local static is constructed on first use, so a registration made while another
// source file's globals initialise still finds a live vector.
std::vector<CommandFactory>& registry() {
    static std::vector<CommandFactory> r;
    return r;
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
    // The 8 skipped characters are the newline and "Usage: ", so the second part begins at
    // "rudoctl".
    if (at >= 0)
        Output::error(e.message().left(at), e.message().mid(at + 8));
    else
        Output::error(e.message());
}

} // namespace

// The constant result lets a call initialise a namespace-scope variable, which runs it before
// main.
bool registerCommand(CommandFactory factory) {
    registry().push_back(std::move(factory));
    return true;
}

std::vector<std::unique_ptr<Command>> allCommands() {
    std::vector<std::unique_ptr<Command>> out;
    for (const auto& f : registry())
        out.push_back(f());
    // Sorting makes the order independent of registration order. Duplicate names both stay, in
    // unspecified order, and main runs whichever comes first.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
    return out;
}

namespace CliArgs {

// Removes the first match, written as "--config x" or "--config=x", and stops at "--" because what
// follows is operands. When it returns false, value and args are unchanged.
bool takeOption(QStringList& args, const QString& name, QString& value) {
    const QString eq = name + QLatin1Char('=');
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            return false;
        if (args[i] == name) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option %1 needs a value").arg(name));
            // The next argument is the value whatever it looks like, even if it begins with
            // dashes.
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

// Call this after the known options have been taken out, since a remaining "--x" throws.
// Single-dash words pass as operands.
QStringList allOperands(const QStringList& args, const QString& usage) {
    QStringList rest;
    bool operandsOnly = false;
    for (const QString& a : args) {
        // Only the first "--" is dropped: "a -- --b --" yields "a", "--b" and "--".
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
    const QStringList args = app.arguments().mid(1);
    // Made before anything can fail, so that with --json every failure is a document too; the parser
    // takes --json where it takes it here, anywhere before "--".
    const bool json = args.mid(0, args.indexOf(QStringLiteral("--"))).contains(QStringLiteral("--json"));
    Output out(json);
    try {
        CommandLine commandLine;
        const CommandLine::Parsed parsed = commandLine.parse(args);
        if (parsed.done)
            return parsed.exitCode;
        out.setColour(parsed.colour);
        out.setVerbosity(parsed.verbosity);
        if (parsed.hasConfig)
            Settings::setPathOverride(parsed.configPath);
        Settings settings;
        CliContext ctx{out, settings};
        return parsed.command->run(ctx, parsed.args);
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
