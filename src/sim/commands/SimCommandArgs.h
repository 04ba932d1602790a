#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Argument handling and the serve-until-stopped loop that every rudosim subcommand shares. All of
// them throw RudoError on bad input.

// Takes "--name VALUE" or "--name=VALUE" out of args; false when the option is not there.
bool takeOption(QStringList& args, const QString& name, QString& value);

// Takes every "--name" out of args; true when there was one.
bool takeFlag(QStringList& args, const QString& name);

// text as a whole number from min to max; option names it in the error.
qint64 numberOption(const QString& option, const QString& text, qint64 min, qint64 max);

// Throws when args still holds anything, naming the first leftover and showing usage.
void rejectLeftoverArgs(const QStringList& args, const QString& usage);

// Watches SIGTERM, SIGINT and (with stdinEof) the end of stdin, calls start, prints the line it
// returns on stdout and runs the event loop until told to stop. Returns the loop's exit code.
int serveUntilStopped(bool stdinEof, const std::function<QString()>& start);
