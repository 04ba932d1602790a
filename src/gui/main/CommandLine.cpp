#include "gui/main/CommandLine.h"

#include "core/Error.h"
#include "core/settings/Settings.h"
#include "gui/shared/DesktopShortcut.h"

#include <QFileInfo>

CommandLine CommandLine::parse(const QStringList& args) {
    CommandLine out;
    const QString opt = QStringLiteral("--config");
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (optionsEnded) {
            out.positional << a;
        } else if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == opt) {
            if (i + 1 >= args.size())
                throw RudoError(QStringLiteral("The option --config needs a file name"));
            out.configPath = args.at(++i);
        } else if (a.startsWith(opt + QLatin1Char('='))) {
            out.configPath = a.mid(opt.size() + 1);
        } else if (a.size() > 1 && a.startsWith(QLatin1Char('-'))) {
            // Addresses, stored password texts (Base64), model keys and login names never start with
            // "-": a word that does is a mistyped option, not a router to open.
            throw RudoError(QStringLiteral("Unknown option: %1").arg(a));
        } else {
            out.positional << a;
        }
    }
    return out;
}

QString CommandLine::usage() {
    return QStringLiteral(
        "Usage: rudodovu [--config FILE] [--] [ADDRESS [STORED_PASSWORD [MODEL [LOGIN]]]]\n"
        "       rudodovu --help | --version\n"
        "\n"
        "Opens the main window on the router at ADDRESS (its privileged password given as the\n"
        "stored password text, its model key and login name), as a desktop shortcut starts it.\n"
        "The start-up directory is the current directory: the inventory is its folder DB.\n"
        "\n"
        "  --config FILE   read and write the settings in FILE (also RUDODOVU_CONFIG)\n"
        "  -h, --help      print this text and end\n"
        "  --version       print the version and end\n"
        "\n"
        "Qt's own options (-platform NAME, -style NAME, ...) are taken too. See rudodovu(1).\n");
}

std::optional<QString> CommandLine::answerWithoutWindow(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--")
            break;
        if (a == "--config") {
            ++i; // its value is a file name, whatever it looks like
            continue;
        }
        if (a == "--help" || a == "-h")
            return usage();
        if (a == "--version")
            return QStringLiteral("rudodovu %1\n").arg(QStringLiteral(RUDO_VERSION));
    }
    return std::nullopt;
}

QString CommandLine::settingsFile(const QString& environmentValue) const {
    // An empty value, as in "--config=", counts as not given and lets the environment's value
    // through.
    const QString given = configPath.isEmpty() ? environmentValue : configPath;
    return given.isEmpty() ? QString() : QFileInfo(given).absoluteFilePath();
}

QString CommandLine::useSettingsFile() const {
    const QString file = settingsFile(qEnvironmentVariable("RUDODOVU_CONFIG"));
    Settings::setPathOverride(file);
    DesktopShortcut::setSettingsFile(file);
    return file;
}
