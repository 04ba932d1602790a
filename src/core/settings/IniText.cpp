#include "settings/IniText.h"

#include "Error.h"

#include <QStringDecoder>

namespace {

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

const QByteArray kBom("\xEF\xBB\xBF");

} // namespace

QString IniText::trimBlanks(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

IniText IniText::parse(const QByteArray& bytesIn, const QString& fileName) {
    IniText ini;
    QByteArray bytes = bytesIn;
    if (bytes.startsWith(kBom)) {
        ini.m_bom = true;
        bytes.remove(0, kBom.size());
    }
    QList<QByteArray> rawLines = bytes.split('\n');
    if (!rawLines.isEmpty() && rawLines.last().isEmpty())
        rawLines.removeLast(); // the line end of the last line, not an empty line
    QString section;
    for (qsizetype i = 0; i < rawLines.size(); ++i) {
        QByteArray raw = rawLines[i];
        if (raw.endsWith('\r')) {
            raw.chop(1);
            if (i == 0)
                ini.m_crlf = true;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        Line line;
        line.text = decoder(raw);
        if (decoder.hasError())
            throw RudoError(
                QStringLiteral("The settings file %1 is not UTF-8 text: line %2 holds bytes that are "
                               "not UTF-8. Save it as UTF-8; nothing was read or changed.")
                    .arg(fileName)
                    .arg(i + 1));
        const QString t = trimBlanks(line.text);
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'))) {
            // blank or a comment
        } else if (t.size() >= 2 && t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            section = trimBlanks(t.mid(1, t.size() - 2));
            line.header = true;
        } else if (const qsizetype eq = t.indexOf(QLatin1Char('='));
                   eq > 0 && !t.startsWith(QLatin1Char('['))) {
            line.key = trimBlanks(t.left(eq));
            line.value = trimBlanks(t.mid(eq + 1));
        } else {
            // Guessing what such a line meant could hide a key (a pass phrase taken as absent would be
            // replaced), so the file is refused until it is mended.
            throw RudoError(
                QStringLiteral("The settings file %1 has a line %2 that is neither \"[section]\", "
                               "\"key=value\" nor a comment (\";\" or \"#\"); mend it first. Nothing "
                               "was read or changed.")
                    .arg(fileName)
                    .arg(i + 1));
        }
        line.section = section;
        ini.m_lines.append(line);
    }
    return ini;
}

QByteArray IniText::toBytes() const {
    const QByteArray eol = m_crlf ? QByteArray("\r\n") : QByteArray("\n");
    QByteArray out = m_bom ? kBom : QByteArray();
    for (const Line& l : m_lines)
        out += l.text.toUtf8() + eol;
    return out;
}

QStringList IniText::values(const QString& section, const QString& key) const {
    QStringList out;
    for (const Line& l : m_lines)
        if (!l.key.isEmpty() && l.section == section && l.key == key)
            out << l.value;
    return out;
}

void IniText::setValue(const QString& section, const QString& key, const QString& value,
                       const QString& fileName) {
    Line line;
    line.text = key + QLatin1Char('=') + value;
    line.section = section;
    line.key = key;
    line.value = value;

    qsizetype found = -1;
    qsizetype lastOfSection = -1; // the last key line (or header) of the section's last block
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Line& l = m_lines[i];
        if (l.section != section || (!l.header && l.key.isEmpty()))
            continue;
        lastOfSection = i;
        if (l.key == key) {
            if (found >= 0)
                throw RudoError(
                    QStringLiteral("The settings file %1 has %2.%3 more than once; delete all but one "
                                   "of them first. Nothing was changed.")
                        .arg(fileName, section, key));
            found = i;
        }
    }
    if (found >= 0) {
        m_lines[found] = line;
    } else if (lastOfSection >= 0) {
        m_lines.insert(lastOfSection + 1, line);
    } else {
        if (!m_lines.isEmpty() && !trimBlanks(m_lines.last().text).isEmpty())
            m_lines.append(Line{{}, m_lines.last().section, {}, {}, false});
        Line header;
        header.text = QLatin1Char('[') + section + QLatin1Char(']');
        header.section = section;
        header.header = true;
        m_lines.append(header);
        m_lines.append(line);
    }
}
