/*
 * Implements the "routers" subcommand: it reads the options into SimFleetOptions, loads the fleet
 * file, and runs the simulated routers until told to stop. Recognised options are taken out of a
 * copy of the arguments, and anything left over is refused before the fleet file is opened. The
 * shared serve loop then starts the fleet and prints its ready line.
 */
#include "core/Error.h"
#include "sim/commands/SimCommand.h"
#include "sim/commands/SimCommandArgs.h"
#include "sim/router/SimFleet.h"
#include "sim/router/SimFleetFile.h"

namespace {

class RoutersCommand : public SimCommand {
  public:
    QString name() const override { return QStringLiteral("routers"); }
    QString summary() const override { return QStringLiteral("KORVAnet routers' maintenance FTP services"); }
    QString usage() const override {
        return QStringLiteral(
            "rudosim routers --fleet FILE [--port N] [--log FILE] [--quiet] [--state FILE] [--stdin-eof]\n"
            "                [--snmp-port N] [--telnet-port N] [--no-ftp]\n\n"
            "Starts every router of the fleet file (JSON, see docs/rudosim.md) on its own loopback address,\n"
            "prints \"READY address:port ... [snmp=N] [telnet=N]\" once all listen, and runs until SIGTERM\n"
            "or SIGINT.\n\n"
            "  --fleet FILE   the routers to simulate\n"
            "  --port N       port for routers without one of their own (default 21, which needs root;\n"
            "                 0 takes a free port per router, shown in the READY line)\n"
            "  --log FILE     append every command received, \"<address> <command>\", PASS masked\n"
            "  --quiet        do not also write the command log to stderr\n"
            "  --state FILE   write the routers' state as JSON, rewritten after every change\n"
            "  --stdin-eof    also stop when stdin reaches end of file\n"
            "  --snmp-port N  answer SNMP sysDescr requests to every router on this UDP port (one socket;\n"
            "                 0 takes a free one, shown as snmp=N in the READY line)\n"
            "  --telnet-port N  run every router's Telnet service on this port (0: a free one, shown as\n"
            "                 telnet=N)\n"
            "  --no-ftp       do not start the routers' FTP services (SNMP or Telnet alone)");
    }

    int run(const QStringList& argsIn) override {
        QStringList args = argsIn;
        QString fleetPath;
        QString portText;
        SimFleetOptions options;
        // Checked first, so a missing fleet file is reported ahead of any other mistake in the
        // arguments.
        if (!takeOption(args, QStringLiteral("--fleet"), fleetPath))
            throw RudoError(QStringLiteral("routers needs --fleet FILE\nUsage: ") + usage());
        // The three port options share one rule, so each name is paired with a pointer to the
        // field it fills. The pairs are const here but the fields they point to are not, which is
        // why the assignment through port works.
        for (const auto& [name, port] : {std::pair{QStringLiteral("--port"), &options.port},
                                         std::pair{QStringLiteral("--snmp-port"), &options.snmpPort},
                                         std::pair{QStringLiteral("--telnet-port"), &options.telnetPort}}) {
            // An absent option leaves its field at the default from SimFleetOptions. Zero is
            // accepted, and values above 65535 are refused before the cast could cut them.
            if (takeOption(args, name, portText))
                *port = quint16(numberOption(name, portText, 0, 65535));
        }
        // The flag is negative and the field positive, so the result is inverted; the same goes
        // for --quiet below.
        options.ftp = !takeFlag(args, QStringLiteral("--no-ftp"));
        takeOption(args, QStringLiteral("--log"), options.logPath);
        takeOption(args, QStringLiteral("--state"), options.statePath);
        options.logToStderr = !takeFlag(args, QStringLiteral("--quiet"));
        const bool stdinEof = takeFlag(args, QStringLiteral("--stdin-eof"));
        // Must come after every take call, or valid options would be reported as unexpected.
        rejectLeftoverArgs(args, usage());

        // The fleet lives on this stack frame, and the callback's reference to it stays valid
        // because serveUntilStopped() returns only when the event loop has ended.
        SimFleet fleet(SimFleetFile::load(fleetPath), options);
        return serveUntilStopped(stdinEof, [&fleet] {
            fleet.start();
            return fleet.readyLine();
        });
    }
};

} // namespace

// Runs during static initialisation, so the command is registered before main() begins.
RUDOSIM_REGISTER_COMMAND(RoutersCommand)
