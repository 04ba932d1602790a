#include "core/store/IniDocument.h"

#include "core/Error.h"
#include "core/text/CommaText.h"
#include "core/text/ControlCharacter.h"

namespace {

// CR and LF would break the line; the other control characters are trimmed at the ends of a line,
// and inside it they are nothing a record should hold.
QString describeControl(const QString& s, qsizetype at) {
    // The hexadecimal code is padded to four digits: a TAB is 9 and becomes "U+0009", DEL becomes
    // "U+007F".
    return QStringLiteral("control character U+%1")
        .arg(QString::number(s[at].unicode(), 16).toUpper().rightJustified(4, u'0'));
}

} // namespace

IniDocument IniDocument::parse(const QString& text) {
    return IniDocument(IniLines::parse(CommaText::splitLines(text), kDialect));
}

void IniDocument::checkEntry(const QString& section, const QString& key, const QString& value) {
    auto checkName = [](const QString& name, const char* what) {
        if (name.isEmpty())
            throw RudoError(QStringLiteral("The %1 name is empty").arg(QLatin1String(what)));
        if (const qsizetype at = FirstControlCharacter(name); at >= 0)
            throw RudoError(QStringLiteral("The %1 name cannot hold the %2")
                                .arg(QLatin1String(what), describeControl(name, at)));
        // Comes after the control character test, so what is left to find at the ends is the
        // space.
        if (IniLines::hasBlankEnds(name, kDialect.blanks))
            throw RudoError(
                QStringLiteral("The %1 name \"%2\" has surrounding blanks").arg(QLatin1String(what), name));
    };
    checkName(section, "section");
    checkName(key, "key");
    // Such a key would read back differently: "a=b" with value "c" gives the line "a=b=c", which
    // splits at the first "=" into "a" and "b=c". A leading ";" would turn the line into a dropped
    // comment.
    if (key.contains(u'=') || key.startsWith(u';') || key.startsWith(u'['))
        throw RudoError(
            QStringLiteral("The key name \"%1\" cannot hold \"=\" or start with \";\" or \"[\"").arg(key));
    if (const qsizetype at = FirstControlCharacter(value); at >= 0) {
        const char16_t c = value[at].unicode();
        if (c == u'\r' || c == u'\n')
            throw RudoError(QStringLiteral("The value of %1 cannot hold line breaks").arg(key));
        throw RudoError(
            QStringLiteral("The value of %1 cannot hold the %2").arg(key, describeControl(value, at)));
    }
    // An empty value is allowed; only names must hold something.
    if (IniLines::hasBlankEnds(value, kDialect.blanks))
        throw RudoError(QStringLiteral("The value of %1 cannot start or end with a blank: it would read back "
                                       "without it")
                            .arg(key));
}

void IniDocument::setValue(const QString& section, const QString& key, const QString& value) {
    checkEntry(section, key, value);
    m_lines.setValue(section, key, value);
}

QString IniDocument::serialize() const {
    static const QLatin1String crlf("\r\n");
    const QStringList lines = m_lines.lines();
    qsizetype size = 0;
    for (const QString& line : lines)
        size += line.size() + 2;
    QString out;
    out.reserve(size);
    for (const QString& line : lines) {
        out += line;
        out += crlf;
    }
    return out;
}
