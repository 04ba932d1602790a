/*
 * Builds a freedesktop desktop entry that starts the program on one router and stores it as an
 * executable file. write() is the full path: it gets the file name and the complete text first, so
 * a refused field throws before the disk is touched. Exec arguments pass two layers,
 * quoteExecArgument() for the command line and then escapeValue() for the entry's string value.
 * The settings file path is the one piece of shared state, and Fields copies it when constructed,
 * so it has to be set earlier.
 */
#include "gui/shared/DesktopShortcut.h"

#include "core/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace DesktopShortcut {

namespace {

QString& settingsFileOfThisRun() {
    static QString path;
    return path;
}

// A line feed inside a value would end its line and let the rest be read as another key. Tabs are
// refused too, being below 0x20. The error names the field but not its value, so a stored password
// does not appear in the message.
void refuseControlCharacters(const QString& what, const QString& value) {
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029)
            throw RudoError(QStringLiteral("The %1 contains a line break or control character and cannot be "
                                           "written into a shortcut")
                                .arg(what));
    }
}

// Escapes of the string value type: only the backslash can occur here, control characters having
// been refused.
QString escapeValue(const QString& value) {
    // Backslashes are doubled before the blank becomes "\s"; in the other order that new backslash
    // would be doubled as well. One replacement is enough, since the value then no longer starts
    // with a blank.
    QString out = value;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Leading blanks would be stripped by readers.
    if (out.startsWith(QLatin1Char(' ')))
        out.replace(0, 1, QStringLiteral("\\s"));
    return out;
}

} // namespace

void setSettingsFile(const QString& absolutePath) {
    settingsFileOfThisRun() = absolutePath;
}

QString settingsFile() {
    return settingsFileOfThisRun();
}

QString iconFileFor(const QString& programPath) {
    const QDir programFolder = QFileInfo(programPath).absoluteDir();
    // The list order is the preference: the first candidate that is an existing file wins.
    for (const QString& candidate : {programFolder.filePath(QStringLiteral(RUDO_ICON_FROM_BINDIR)),
                                     programFolder.filePath(QStringLiteral("rudodovu.svg"))}) {
        const QFileInfo info(candidate);
        if (info.isFile())
            return info.absoluteFilePath();
    }
    return {};
}

QString quoteExecArgument(const QString& arg) {
    // For example, a$5% becomes "a\$5%%", and escapeValue() later turns that into "a\\$5%%" in the
    // file. An empty argument still yields a pair of quotes, so it keeps its place on the command
    // line.
    QString out = QStringLiteral("\"");
    for (QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

QString entryText(const Fields& f) {
    refuseControlCharacters(QStringLiteral("program path"), f.programPath);
    refuseControlCharacters(QStringLiteral("address"), f.address);
    refuseControlCharacters(QStringLiteral("stored password"), f.storedPassword);
    refuseControlCharacters(QStringLiteral("model"), f.model);
    refuseControlCharacters(QStringLiteral("login name"), f.login);
    refuseControlCharacters(QStringLiteral("settings file name"), f.configFile);
    QString icon = iconFileFor(f.programPath);
    refuseControlCharacters(QStringLiteral("icon file name"), icon);
    if (icon.isEmpty())
        icon = QStringLiteral("rudodovu");

    QStringList exec{quoteExecArgument(f.programPath)};
    if (!f.configFile.isEmpty())
        exec << QStringLiteral("--config") << quoteExecArgument(f.configFile);
    // These four are positional: an empty one is still written, or those after it would move up.
    exec << quoteExecArgument(f.address) << quoteExecArgument(f.storedPassword) << quoteExecArgument(f.model)
         << quoteExecArgument(f.login);
    refuseControlCharacters(QStringLiteral("working folder"), f.workingDir);
    const QString folder = f.workingDir.isEmpty() ? QFileInfo(f.programPath).absolutePath()
                                                  : QFileInfo(f.workingDir).absoluteFilePath();
    // The four values go into a single arg() call, which replaces all markers in one pass. With
    // chained calls, a "%2" inside an address would itself be taken for a marker.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Exec=%2\n"
                          "Path=%3\n"
                          "Icon=%4\n"
                          "Terminal=false\n")
        .arg(escapeValue(f.address), escapeValue(exec.join(QLatin1Char(' '))), escapeValue(folder),
             escapeValue(icon));
}

QString fileNameFor(const QString& address) {
    if (address.isEmpty())
        throw RudoError(QStringLiteral("A shortcut needs the router's address"));
    if (address.contains(QLatin1Char('/')) || address.startsWith(QLatin1Char('.')))
        throw RudoError(QStringLiteral("The address \"%1\" cannot be used as the shortcut's file name "
                                       "(it must not contain \"/\" or start with \".\")")
                            .arg(address));
    refuseControlCharacters(QStringLiteral("address"), address);
    // The name depends on the address alone, so a second entry for the same address replaces the
    // first even if its model or login differs.
    return address + QStringLiteral(".desktop");
}

QString desktopFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty())
        throw RudoError(QStringLiteral("The desktop folder is not known"));
    return folder;
}

QString write(const Fields& fields, const QString& folder) {
    const QString name = fileNameFor(fields.address);
    const QByteArray content = entryText(fields).toUtf8();
    if (!QDir().mkpath(folder))
        throw RudoError(QStringLiteral("Cannot create the desktop folder %1").arg(folder));
    const QString path = QDir(folder).filePath(name);
    // QSaveFile follows symbolic links; a link of that name is replaced itself, never written through.
    if (QFileInfo(path).isSymLink() && !QFile::remove(path))
        throw RudoError(QStringLiteral("Cannot replace the link %1").arg(path));
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure before
    // that leaves an existing shortcut as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw RudoError(QStringLiteral("Cannot write the shortcut %1: %2").arg(path, file.errorString()));
    // A failed write is remembered by QSaveFile and makes commit() return false, so the check
    // below covers it.
    file.write(content);
    if (!file.commit())
        throw RudoError(QStringLiteral("Cannot write the shortcut %1: %2").arg(path, file.errorString()));
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                      QFileDevice::ExeOther;
    // Done after commit(), since only then does the path name the new file. If this throws, the
    // shortcut has already been written and stays.
    if (!QFile::setPermissions(path, mode))
        throw RudoError(QStringLiteral("Cannot make the shortcut %1 executable").arg(path));
    return path;
}

} // namespace DesktopShortcut
