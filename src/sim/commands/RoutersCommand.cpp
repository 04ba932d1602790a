#include "Error.h"
#include "SimStopSignals.h"
#include "commands/SimCommand.h"
#include "router/SimFleet.h"
#include "router/SimFleetFile.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Takes "--name VALUE" or "--name=VALUE" out of args.
bool takeOption(QStringList& args, const QString& name, QString& value) {
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option %1 needs a value").arg(name));
            value = args[i + 1];
            args.remove(i, 2);
            return true;
        }
        if (args[i].startsWith(name + QLatin1Char('='))) {
            value = args[i].mid(name.size() + 1);
            args.removeAt(i);
            return true;
        }
    }
    return false;
}

bool takeFlag(QStringList& args, const QString& name) {
    return args.removeAll(name) > 0;
}

class RoutersCommand : public SimCommand {
  public:
    QString name() const override { return QStringLiteral("routers"); }
    QString summary() const override { return QStringLiteral("KORVAnet routers' maintenance FTP services"); }
    QString usage() const override {
        return QStringLiteral(
            "rudosim routers --fleet FILE [--port N] [--log FILE] [--quiet] [--state FILE] [--stdin-eof]\n"
            "                [--snmp-port N] [--telnet-port N] [--no-ftp]\n\n"
            "Starts every router of the fleet file (JSON, see docs/rudosim.md) on its own loopback address,\n"
            "prints \"READY address:port ...\" once all listen, and runs until SIGTERM or SIGINT.\n\n"
            "  --fleet FILE   the routers to simulate\n"
            "  --port N       port for routers without one of their own (default 21, which needs root;\n"
            "                 0 takes a free port per router, shown in the READY line)\n"
            "  --log FILE     append every command received, \"<address> <command>\", PASS masked\n"
            "  --quiet        do not also write the command log to stderr\n"
            "  --state FILE   write the routers' state as JSON, rewritten after every change\n"
            "  --stdin-eof    also stop when stdin reaches end of file\n"
            "  --snmp-port N  answer SNMP sysDescr requests to every router on this UDP port (one socket)\n"
            "  --telnet-port N  run every router's Telnet service on this port\n"
            "  --no-ftp       do not start the routers' FTP services (SNMP or Telnet alone)");
    }

    int run(const QStringList& argsIn) override {
        QStringList args = argsIn;
        QString fleetPath;
        QString portText;
        SimFleetOptions options;
        if (!takeOption(args, QStringLiteral("--fleet"), fleetPath))
            throw RudoError(QStringLiteral("routers needs --fleet FILE\nUsage: ") + usage());
        if (takeOption(args, QStringLiteral("--port"), portText)) {
            bool ok = false;
            const uint port = portText.toUInt(&ok);
            if (!ok || port > 65535)
                throw RudoError(
                    QStringLiteral("--port needs a number from 0 to 65535, not \"%1\"").arg(portText));
            options.port = quint16(port);
        }
        for (const auto& [name, port] : {std::pair{QStringLiteral("--snmp-port"), &options.snmpPort},
                                         std::pair{QStringLiteral("--telnet-port"), &options.telnetPort}}) {
            if (!takeOption(args, name, portText))
                continue;
            bool ok = false;
            const uint n = portText.toUInt(&ok);
            if (!ok || n > 65535)
                throw RudoError(
                    QStringLiteral("%1 needs a number from 0 to 65535, not \"%2\"").arg(name, portText));
            *port = quint16(n);
        }
        options.ftp = !takeFlag(args, QStringLiteral("--no-ftp"));
        takeOption(args, QStringLiteral("--log"), options.logPath);
        takeOption(args, QStringLiteral("--state"), options.statePath);
        options.logToStderr = !takeFlag(args, QStringLiteral("--quiet"));
        const bool stdinEof = takeFlag(args, QStringLiteral("--stdin-eof"));
        if (!args.isEmpty())
            throw RudoError(QStringLiteral("Unexpected argument \"%1\"\nUsage: ").arg(args.first()) +
                            usage());

        SimFleet fleet(SimFleetFile::load(fleetPath), options);
        SimStopSignals stop(stdinEof);
        QObject::connect(&stop, &SimStopSignals::stopRequested, QCoreApplication::instance(),
                         &QCoreApplication::quit);
        fleet.start();
        std::printf("%s\n", fleet.readyLine().toUtf8().constData());
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
};

} // namespace

RUDOSIM_REGISTER_COMMAND(RoutersCommand)
