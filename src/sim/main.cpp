// rudosim: stand-ins for the things RUDODovu talks to (routers, the maker's site, ...), one
// subcommand each, all on loopback addresses.
#include "core/Error.h"
#include "sim/SimEventDispatcher.h"
#include "sim/commands/SimCommand.h"

#include <QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

// The list is a static inside the function, so it is built on the first call. A command that
// registers from the initialiser of a static in another source file therefore finds a usable list,
// whatever order the files are initialised in.
std::vector<SimCommandFactory>& registry() {
    static std::vector<SimCommandFactory> r;
    return r;
}

QString generalHelp() {
    QString s =
        QStringLiteral("Usage: rudosim COMMAND [OPTIONS...]\n"
                       "       rudosim --help | --version | COMMAND --help\n\n"
                       "Simulates the peers of RUDODovu on loopback addresses, for tests and demos.\n\n"
                       "Commands:\n");
    for (const auto& c : allSimCommands())
        s += QStringLiteral("  %1  %2\n").arg(c->name().leftJustified(10), c->summary());
    return s;
}

void print(FILE* f, const QString& s) {
    std::fputs(s.toUtf8().constData(), f);
}

} // namespace

// The constant result gives a caller something to initialise a static variable with, so a command
// can register before main() runs.
bool registerSimCommand(SimCommandFactory factory) {
    registry().push_back(std::move(factory));
    return true;
}

std::vector<std::unique_ptr<SimCommand>> allSimCommands() {
    std::vector<std::unique_ptr<SimCommand>> out;
    for (const auto& f : registry())
        out.push_back(f());
    // Registration order can depend on the order in which source files are initialised, so sorting
    // by name keeps the help text stable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
    return out;
}

int main(int argc, char** argv) {
    // A client that goes away while a simulated router or the maker's site still writes to it is an
    // ordinary event for that one connection, never the end of every simulated peer.
    std::signal(SIGPIPE, SIG_IGN);
    // Thousands of routers in one process: an event loop whose cost does not grow with the open
    // connections. RUDOSIM_QT_EVENT_LOOP=1 keeps Qt's own, to compare the two in one benchmark run.
    if (qEnvironmentVariableIntValue("RUDOSIM_QT_EVENT_LOOP") == 0)
        QCoreApplication::setEventDispatcher(new SimEventDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rudosim"));
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        print(args.isEmpty() ? stderr : stdout, generalHelp());
        return args.isEmpty() ? 1 : 0;
    }
    if (args.first() == QLatin1String("--version")) {
        std::printf("rudosim %s\n", RUDO_VERSION);
        return 0;
    }
    const QString name = args.takeFirst();
    try {
        for (auto& cmd : allSimCommands()) {
            if (cmd->name() != name)
                continue;
            if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
                print(stdout, QStringLiteral("Usage: ") + cmd->usage() + QLatin1Char('\n'));
                return 0;
            }
            return cmd->run(args);
        }
        throw RudoError(QStringLiteral("Unknown command \"%1\"; see rudosim --help").arg(name));
    } catch (const RudoError& e) {
        print(stderr, QStringLiteral("rudosim: ") + e.message() + QLatin1Char('\n'));
        return 1;
    }
}
