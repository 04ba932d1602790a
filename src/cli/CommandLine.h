#pragma once

#include "cli/Output.h"

#include "cli/Command.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace CLI {
class App;
}

// rudoctl's command line on the declarations of its commands: global options, the command, its action,
// options and operands. Help at every level, and a parse error names the problem with the nearest
// declared name when one is close ("did you mean --passive?").
class CommandLine {
  public:
    struct Parsed {
        // Help or the version was printed: the program ends with `exitCode`.
        bool done = false;
        int exitCode = 0;
        Command* command = nullptr;
        QStringList args;   // for Command::run
        QString configPath; // --config, when given
        bool hasConfig = false;
        Output::Colour colour = Output::Colour::Auto;            // --color
        Output::Verbosity verbosity = Output::Verbosity::Normal; // --quiet, --verbose
    };

    CommandLine();
    ~CommandLine();

    // Throws UsageError (the usage being the command's, when one was named) or RudoError.
    Parsed parse(const QStringList& arguments);

    // The command list and global options, for "rudoctl --help".
    QString generalHelp() const;
    // Every declared command, action and option, one "COMMAND [ACTION] [--OPTION]" a line: what the
    // man page and the completion are checked against.
    QString declared() const;

  private:
    struct Tree;
    // Throws when `app`, the program or a command, was given a word that names none of its commands
    // or actions.
    void refuseUnknownName(const CLI::App& app) const;
    std::vector<std::unique_ptr<Command>> m_commands;
    std::unique_ptr<Tree> m_tree;
};

// The name among `candidates` nearest to `given` by edit distance, when it is near enough to be meant;
// else empty.
QString nearestName(const QString& given, const QStringList& candidates);
