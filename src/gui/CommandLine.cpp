/*
 * Separates --config from the positional arguments, which keep their order; a repeated option
 * overrides the earlier one.
 */
#include "CommandLine.h"

#include "Error.h"

CommandLine CommandLine::parse(const QStringList& args) {
    CommandLine out;
    const QString opt = QStringLiteral("--config");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == opt) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option --config needs a file name"));
            // The next argument is taken whatever it looks like, and stepping over it keeps it out
            // of positional.
            out.configPath = args.at(++i);
        } else if (a.startsWith(opt + QLatin1Char('='))) {
            out.configPath = a.mid(opt.size() + 1);
        } else {
            out.positional << a;
        }
    }
    return out;
}
