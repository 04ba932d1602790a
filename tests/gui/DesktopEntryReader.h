#pragma once

// Reads back what a desktop launcher would do with an entry: the value unescaping of the string type,
// then the Exec line's word splitting and unquoting, then "%%" to "%". Written from the rules of the
// format, independently of the writer, so the tests catch a writer that quotes wrongly.

#include <QMap>
#include <QString>
#include <QStringList>

namespace DesktopEntryReader {

// key -> raw value of the [Desktop Entry] group; "" for a key with an empty value.
inline QMap<QString, QString> rawValues(const QString& text, bool* ok) {
    QMap<QString, QString> out;
    *ok = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.isEmpty() || lines.first() != QLatin1String("[Desktop Entry]"))
        return out;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || out.contains(line.left(eq)))
            return out;
        out.insert(line.left(eq), line.mid(eq + 1));
    }
    *ok = true;
    return out;
}

// String-type escapes: \s \n \t \r \\ ; false for any other backslash sequence.
inline bool unescapeValue(const QString& raw, QString& out) {
    out.clear();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != QLatin1Char('\\')) {
            out += raw[i];
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw[i].unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        default:
            return false;
        }
    }
    return true;
}

// Splits an unescaped Exec value into arguments. Inside double quotes only \" \` \$ \\ are allowed;
// a quoted argument must stand alone; outside quotes the reserved characters must not appear.
// "%%" becomes "%", any other field code is an error.
inline bool splitExec(const QString& exec, QStringList& args) {
    args.clear();
    qsizetype i = 0;
    const auto percent = [](QString& arg, const QString& s, qsizetype& j) {
        if (j + 1 < s.size() && s[j + 1] == QLatin1Char('%')) {
            arg += QLatin1Char('%');
            ++j;
            return true;
        }
        return false;
    };
    while (i < exec.size()) {
        if (exec[i] == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        QString arg;
        if (exec[i] == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                const QChar c = exec[i];
                if (c == QLatin1Char('"')) {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == QLatin1Char('\\')) {
                    if (i + 1 >= exec.size() || !QStringLiteral("\"`$\\").contains(exec[i + 1]))
                        return false;
                    arg += exec[i + 1];
                    i += 2;
                    continue;
                }
                if (c == QLatin1Char('`') || c == QLatin1Char('$'))
                    return false;
                if (c == QLatin1Char('%') && !percent(arg, exec, i))
                    return false;
                else if (c != QLatin1Char('%'))
                    arg += c;
                ++i;
            }
            if (!closed || (i < exec.size() && exec[i] != QLatin1Char(' ')))
                return false;
        } else {
            while (i < exec.size() && exec[i] != QLatin1Char(' ')) {
                const QChar c = exec[i];
                if (QStringLiteral("\t\n\"'\\><~|&;$*?#()`").contains(c))
                    return false;
                if (c == QLatin1Char('%') && !percent(arg, exec, i))
                    return false;
                else if (c != QLatin1Char('%'))
                    arg += c;
                ++i;
            }
        }
        args << arg;
    }
    return true;
}

} // namespace DesktopEntryReader
