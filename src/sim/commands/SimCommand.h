#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// One subcommand of rudosim ("routers", later the maker's site, SNMP, Telnet). A subcommand throws
// RudoError on bad arguments or when it cannot start; main prints the message and exits 1.
class SimCommand {
  public:
    virtual ~SimCommand() = default;
    virtual QString name() const = 0;
    virtual QString summary() const = 0; // one line for rudosim --help
    virtual QString usage() const = 0;   // full text for rudosim NAME --help
    // args: everything after the subcommand's name. Runs until stopped; returns the exit code.
    virtual int run(const QStringList& args) = 0;
};

using SimCommandFactory = std::function<std::unique_ptr<SimCommand>()>;
bool registerSimCommand(SimCommandFactory factory);
std::vector<std::unique_ptr<SimCommand>> allSimCommands();

#define RUDOSIM_REGISTER_COMMAND(Class)                                                                      \
    namespace {                                                                                              \
    const bool registered_##Class = registerSimCommand([] { return std::make_unique<Class>(); });            \
    }
