#pragma once

#include <QString>
#include <QStringList>

// A launcher on the operator's desktop that starts the program again on one router: a freedesktop
// desktop entry "<address>.desktop" whose Exec line passes address, stored password text, model key
// and login name in the command-line format of CommandLine.
namespace DesktopShortcut {

struct Fields {
    QString programPath; // the program's full path
    QString address;
    QString storedPassword;
    QString model;
    QString login;
};

// One argument of an Exec line: double-quoted with ", `, $ and \ escaped by a backslash, and every
// "%" doubled so no field code can appear.
QString quoteExecArgument(const QString& arg);

// The entry's text. Throws RudoError when a field holds a control character or a line break, which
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
