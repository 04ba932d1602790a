/*
 * Parses subcommand arguments by removing recognised ones from a list, and runs the event loop for
 * a started service. Callers take their options first and then call rejectLeftoverArgs(), which
 * catches unknown and repeated ones.
 */
#include "sim/commands/SimCommandArgs.h"

#include "core/Error.h"
#include "sim/SimStopSignals.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

bool takeOption(QStringList& args, const QString& name, QString& value) {
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option %1 needs a value").arg(name));
            value = args[i + 1];
            // Only the first occurrence is taken; a second one stays in args as a leftover.
            args.remove(i, 2);
            return true;
        }
        // The "=" belongs to the prefix, so "--port" does not match "--port-x=1". For "--port=21"
        // the value starts at index 7.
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

qint64 numberOption(const QString& option, const QString& text, qint64 min, qint64 max) {
    // Digits only (a minus sign first where negatives are allowed): "-0", "+5" and " 5" are not numbers
    // an operator means.
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]+$"));
    bool ok = digits.match(text).hasMatch() && (min < 0 || !text.startsWith(QLatin1Char('-')));
    // toLongLong() clears ok when the digits overflow 64 bits, so that case gets the same error.
    const qint64 n = ok ? text.toLongLong(&ok) : 0;
    if (!ok || n < min || n > max)
        throw RudoError(QStringLiteral("%1 needs a number from %2 to %3, not \"%4\"")
                            .arg(option)
                            .arg(min)
                            .arg(max)
                            .arg(text));
    return n;
}

void rejectLeftoverArgs(const QStringList& args, const QString& usage) {
    if (!args.isEmpty())
        throw RudoError(QStringLiteral("Unexpected argument \"%1\"\nUsage: ").arg(args.first()) + usage);
}

int serveUntilStopped(bool stdinEof, const std::function<QString()>& start) {
    // Watching begins before start(), so a signal during startup waits in the socket pair until
    // the loop runs.
    SimStopSignals stop(stdinEof);
    QObject::connect(&stop, &SimStopSignals::stopRequested, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    const QString readyLine = start();
    std::printf("%s\n", readyLine.toUtf8().constData());
    // A piped stdout is normally buffered, and a parent waiting for this line would not see it
    // otherwise.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
