#pragma once

#include "cli/Output.h"
#include "core/Error.h"

#include <QStringList>

#include <functional>
#include <memory>

class Settings;
namespace CLI {
class App;
}

// What every command gets: the output layer and the settings named by --config.
struct CliContext {
    Output& out;
    Settings& settings;
};

// One command group of rudoctl ("config", "cipher", "record", "router", ...). A command throws
// RudoError on failure; main prints the message on stderr and exits 1.
class Command {
  public:
    virtual ~Command() = default;
    virtual QString name() const = 0;
    // One line for the command list of --help.
    virtual QString summary() const = 0;
    // The usage text: after the actions and options in "rudoctl help NAME" and "rudoctl NAME --help",
    // and after the reason when the command line cannot be run.
    virtual QString usage() const = 0;
    // Declares the command's actions, options and operands (cli/Declare.h) on its own `app`; the parser
    // refuses what is not declared before run() is called.
    virtual void declare(CLI::App& app) const = 0;
    // args: the action, then the options given as "--name=VALUE" or "--name", then the operands in
    // their order ("--" before them when one begins with "--"); global options removed. Returns the
    // exit code.
    virtual int run(CliContext& ctx, const QStringList& args) = 0;
};

// A command line that cannot be run as given: main prints the reason, then the usage text.
class UsageError : public RudoError {
  public:
    UsageError(const QString& message, QString usage) : RudoError(message), m_usage(std::move(usage)) {}
    const QString& usage() const noexcept { return m_usage; }

  private:
    QString m_usage;
};

// The user stopped the command with Ctrl-C: main prints the message, if any, and exits 130.
class Interrupted : public RudoError {
  public:
    using RudoError::RudoError;
};

using CommandFactory = std::function<std::unique_ptr<Command>()>;
bool registerCommand(CommandFactory factory);
std::vector<std::unique_ptr<Command>> allCommands();

// Registers a command class at start-up; put it once in the command's .cpp file.
#define RUDO_REGISTER_COMMAND(Class)                                                                         \
    namespace {                                                                                              \
    const bool registered_##Class = registerCommand([] { return std::make_unique<Class>(); });               \
    }

// Reading the arguments run() gets. The parser has checked them against the command's declarations
// and gives options as "--name=VALUE" or "--name" and the operands after them, so these take an
// option or flag wherever it stands; what the declarations cannot say (how many operands, which
// options go together) is for the command to check.
namespace CliArgs {
// Removes "--name VALUE" or "--name=VALUE" from args; returns true and sets value when present.
bool takeOption(QStringList& args, const QString& name, QString& value);
// Removes a flag "--name"; returns whether it was present.
bool takeFlag(QStringList& args, const QString& name);
// The operands left after the options were taken: "--" itself is dropped and everything after it is an
// operand even when it begins with "--". Throws UsageError for a leftover option or unless exactly n
// operands remain.
QStringList operands(const QStringList& args, int n, const QString& usage);
// The same without the count check.
QStringList allOperands(const QStringList& args, const QString& usage);
inline void expectCount(const QStringList& args, int n, const QString& usage) {
    operands(args, n, usage);
}
} // namespace CliArgs
