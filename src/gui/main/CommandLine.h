#pragma once

#include <QString>
#include <QStringList>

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

    // `args` without the program name. Throws RudoError when --config has no value.
    static CommandLine parse(const QStringList& args);

    // Positional argument n (1-based); empty when absent.
    QString arg(int n) const { return n >= 1 && n <= positional.size() ? positional.at(n - 1) : QString(); }
};
