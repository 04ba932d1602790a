#pragma once

#include <QString>
#include <QStringList>

// A launcher on the operator's desktop that starts the program again on one router: a freedesktop
// desktop entry "<address>.desktop" whose Exec line passes address, stored password text, model key
// and login name in the command-line format of CommandLine, preceded by "--config FILE" when the
// running program was given its settings file. Stored passwords only decipher under the pass phrase
// of those settings, so a program started from the entry must read the same file.
namespace DesktopShortcut {

// The settings file the running program was given (--config or RUDODOVU_CONFIG) as an absolute
// path, or empty when it reads the default one. Set once at start-up; new Fields take it.
void setSettingsFile(const QString& absolutePath);
QString settingsFile();

struct Fields {
    QString programPath; // the program's full path
    QString address;
    QString storedPassword;
    QString model;
    QString login;
    // Passed as "--config FILE" before the four arguments; none when empty.
    QString configFile = DesktopShortcut::settingsFile();
    // The folder the program starts in (its record store lies there); the program's folder when empty.
    QString workingDir;
};

// One argument of an Exec line: double-quoted with ", `, $ and \ escaped by a backslash, and every
// "%" doubled so no field code can appear.
QString quoteExecArgument(const QString& arg);

// The program's icon for an entry of the program at `programPath`: the installed scalable icon when
// the program lies in an installation (<prefix>/bin/rudodovu ->
// <prefix>/share/icons/hicolor/scalable/apps/rudodovu.svg), else the copy beside the program in the
// build tree. An absolute path; empty when neither file exists.
QString iconFileFor(const QString& programPath);

// The entry's text. Its Icon is iconFileFor(programPath), or the theme icon name "rudodovu" when that
// finds no file. Throws RudoError when a field holds a control character or a line break, which
// a desktop entry cannot carry.
QString entryText(const Fields& fields);

// The file name for an address: "<address>.desktop". Throws RudoError for an empty address, one that
// holds "/" or starts with "." (it must name a file inside the desktop folder, never a path).
QString fileNameFor(const QString& address);

// The operator's desktop folder: XDG user-dirs DESKTOP, else ~/Desktop.
QString desktopFolder();

// Writes the entry into `folder` (created when missing), replacing an existing file of that name,
// and makes it executable (0755). Returns the file's path. Throws RudoError on any failure.
QString write(const Fields& fields, const QString& folder);

} // namespace DesktopShortcut
