#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The program's command line: "rudodovu [--config FILE] [ADDRESS [STORED-PASSWORD [MODEL [LOGIN]]]]".
// Qt's own options (-platform, -style, ...) are removed by QApplication before this sees them.
struct CommandLine {
    QString configPath;     // --config FILE or --config=FILE; empty when absent
    QStringList positional; // everything else, in order; further arguments are ignored by the window

    // The settings file this run was given, as an absolute path (relative names are taken from the
    // current directory): --config, else `environmentValue` (RUDODOVU_CONFIG); empty when neither.
    QString settingsFile(const QString& environmentValue) const;

    // Makes settingsFile(RUDODOVU_CONFIG) the file every part of the program reads, whatever the
    // current directory later is, and the one desktop shortcuts pass on (a program started from a
    // shortcut must decipher its stored password with the same pass phrase). Returns it; empty when
    // the program reads the default settings.
    QString useSettingsFile() const;

    // `args` without the program name (and without Qt's own options). "--" ends the options: what
    // follows is positional even when it starts with "-". Throws RudoError when --config has no
    // value or an option is not one of the program's.
    static CommandLine parse(const QStringList& args);

    // The usage text, for --help and after a refused command line.
    static QString usage();
    // What --help, -h or --version (before any "--") asks to be printed, read from the raw arguments
    // before any window system is needed: such a run prints it and ends, touching nothing. Empty when
    // the arguments ask for neither.
    static std::optional<QString> answerWithoutWindow(int argc, const char* const* argv);

    // Positional argument n (1-based); empty when absent.
    QString arg(int n) const { return n >= 1 && n <= positional.size() ? positional.at(n - 1) : QString(); }
};
