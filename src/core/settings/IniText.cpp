/*
 * Converts the raw bytes of a settings file into lines for IniLines and back. parse() takes off
 * the byte order mark and the line ends and remembers both as flags, and toBytes() puts them back
 * around whatever lines IniLines then holds. The flags apply to the file as a whole, so line ends
 * that were mixed come out uniform.
 */
#include "core/settings/IniText.h"

#include "core/Error.h"

#include <QStringDecoder>

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

} // namespace

IniText IniText::parse(const QByteArray& bytesIn, const QString& fileName) {
    IniText ini;
    QByteArray bytes = bytesIn;
    if (bytes.startsWith(kBom)) {
        ini.m_bom = true;
        bytes.remove(0, kBom.size());
    }
    // The byte 0x0A never occurs inside a multi-byte UTF-8 character, so splitting before decoding
    // cuts none apart. "a\nb\n" gives "a", "b" and an empty piece.
    QList<QByteArray> rawLines = bytes.split('\n');
    if (!rawLines.isEmpty() && rawLines.last().isEmpty())
        rawLines.removeLast(); // the line end of the last line, not an empty line
    // Guessing what a line of unknown form meant could hide a key (a pass phrase taken as absent would
    // be replaced), so the file is refused until it is mended.
    const auto refuse = [&fileName](qsizetype number) {
        throw RudoError(QStringLiteral("The settings file %1 has a line %2 that is neither \"[section]\", "
                                       "\"key=value\" nor a comment (\";\" or \"#\"); mend it first. Nothing "
                                       "was read or changed.")
                            .arg(fileName)
                            .arg(number));
    };
    QStringList lines;
    lines.reserve(rawLines.size());
    for (qsizetype i = 0; i < rawLines.size(); ++i) {
        QByteArray raw = rawLines[i];
        if (raw.endsWith('\r')) {
            raw.chop(1);
            // The first line alone decides the style: a file that starts with CR LF and goes on
            // with LF is written back with CR LF throughout.
            if (i == 0)
                ini.m_crlf = true;
        }
        // Stateless makes a character cut short at the end of a line an error of that line;
        // otherwise the decoder would wait for more bytes and report nothing. The decoding runs on
        // conversion to QString, so hasError() is asked only afterwards.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = decoder(raw);
        if (decoder.hasError()) {
            (void)IniLines::parse(lines, kDialect, refuse); // an earlier bad line is named first
            throw RudoError(
                QStringLiteral("The settings file %1 is not UTF-8 text: line %2 holds bytes that are "
                               "not UTF-8. Save it as UTF-8; nothing was read or changed.")
                    .arg(fileName)
                    .arg(i + 1));
        }
        lines.append(line);
    }
    ini.m_lines = IniLines::parse(lines, kDialect, refuse);
    return ini;
}

QByteArray IniText::toBytes() const {
    const QByteArray eol = m_crlf ? QByteArray("\r\n") : QByteArray("\n");
    QByteArray out = m_bom ? kBom : QByteArray();
    // Every line gets a line end, so a file that ended in "a=1" without one gains it on the first
    // rewrite.
    for (const QString& line : m_lines.lines())
        out += line.toUtf8() + eol;
    return out;
}

void IniText::setValue(const QString& section, const QString& key, const QString& value,
                       const QString& fileName) {
    // Checked before m_lines is touched, so a throw leaves the text as it was.
    if (values(section, key).size() > 1)
        throw RudoError(QStringLiteral("The settings file %1 has %2.%3 more than once; delete all but one "
                                       "of them first. Nothing was changed.")
                            .arg(fileName, section, key));
    m_lines.setValue(section, key, value);
}
