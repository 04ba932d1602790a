#include "gui/main/CommandLine.h"

#include "core/Error.h"
#include "core/settings/Settings.h"
#include "gui/shared/DesktopShortcut.h"

#include <QFileInfo>

CommandLine CommandLine::parse(const QStringList& args) {
    CommandLine out;
    const QString opt = QStringLiteral("--config");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == opt) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option --config needs a file name"));
            out.configPath = args.at(++i);
        } else if (a.startsWith(opt + QLatin1Char('='))) {
            out.configPath = a.mid(opt.size() + 1);
        } else {
            out.positional << a;
        }
    }
    return out;
}

QString CommandLine::settingsFile(const QString& environmentValue) const {
    const QString given = configPath.isEmpty() ? environmentValue : configPath;
    return given.isEmpty() ? QString() : QFileInfo(given).absoluteFilePath();
}

QString CommandLine::useSettingsFile() const {
    const QString file = settingsFile(qEnvironmentVariable("RUDODOVU_CONFIG"));
    Settings::setPathOverride(file);
    DesktopShortcut::setSettingsFile(file);
    return file;
}
