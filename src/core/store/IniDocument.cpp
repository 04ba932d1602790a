#include "store/IniDocument.h"

#include "Error.h"
#include "text/CommaText.h"
#include "text/ControlCharacter.h"

namespace {

bool sameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// CR and LF would break the line; the other control characters are trimmed at the ends of a line,
// and inside it they are nothing a record should hold.
qsizetype controlCharacter(const QString& s) {
    return FirstControlCharacter(s);
}

QString describeControl(const QString& s, qsizetype at) {
    return QStringLiteral("control character U+%1")
        .arg(QString::number(s[at].unicode(), 16).toUpper().rightJustified(4, u'0'));
}

// The key of a stored line, or an empty view when the line has no "=".
bool lineKey(const QString& line, QStringView& key) {
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return false;
    key = QStringView(line).left(eq);
    while (!key.isEmpty() && key.front().unicode() <= 0x20)
        key = key.mid(1);
    while (!key.isEmpty() && key.back().unicode() <= 0x20)
        key.chop(1);
    return true;
}

} // namespace

QString IniDocument::trim(QStringView s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s[b].unicode() <= 0x20)
        ++b;
    while (e > b && s[e - 1].unicode() <= 0x20)
        --e;
    return s.mid(b, e - b).toString();
}

bool IniDocument::splitLine(const QString& line, QString& key, QString& value) {
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return false;
    key = trim(QStringView(line).left(eq));
    value = trim(QStringView(line).mid(eq + 1));
    return true;
}

IniDocument IniDocument::parse(const QString& text) {
    IniDocument doc;
    Section* current = nullptr;
    for (const QString& raw : CommaText::splitLines(text)) {
        const QString line = trim(raw);
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.size() >= 2 && line.startsWith(u'[') && line.endsWith(u']')) {
            doc.m_sections.append(Section{trim(QStringView(line).mid(1, line.size() - 2)), {}});
            current = &doc.m_sections.last();
            continue;
        }
        if (current)
            current->lines.append(line);
    }
    return doc;
}

const IniDocument::Section* IniDocument::findSection(const QString& name) const {
    for (const Section& s : m_sections)
        if (sameName(s.name, name))
            return &s;
    return nullptr;
}

IniDocument::Section* IniDocument::findSection(const QString& name) {
    return const_cast<Section*>(std::as_const(*this).findSection(name));
}

std::optional<QString> IniDocument::value(const QString& section, const QString& key) const {
    const Section* s = findSection(section);
    if (!s)
        return std::nullopt;
    for (const QString& line : s->lines) {
        QStringView k;
        if (lineKey(line, k) && sameName(k, key))
            return trim(QStringView(line).mid(line.indexOf(u'=') + 1));
    }
    return std::nullopt;
}

void IniDocument::checkEntry(const QString& section, const QString& key, const QString& value) {
    auto checkName = [](const QString& name, const char* what) {
        if (name.isEmpty())
            throw RudoError(QStringLiteral("The %1 name is empty").arg(QLatin1String(what)));
        if (const qsizetype at = controlCharacter(name); at >= 0)
            throw RudoError(QStringLiteral("The %1 name cannot hold the %2")
                                .arg(QLatin1String(what), describeControl(name, at)));
        if (trim(name) != name)
            throw RudoError(
                QStringLiteral("The %1 name \"%2\" has surrounding blanks").arg(QLatin1String(what), name));
    };
    checkName(section, "section");
    checkName(key, "key");
    if (key.contains(u'=') || key.startsWith(u';') || key.startsWith(u'['))
        throw RudoError(
            QStringLiteral("The key name \"%1\" cannot hold \"=\" or start with \";\" or \"[\"").arg(key));
    if (const qsizetype at = controlCharacter(value); at >= 0) {
        const char16_t c = value[at].unicode();
        if (c == u'\r' || c == u'\n')
            throw RudoError(QStringLiteral("The value of %1 cannot hold line breaks").arg(key));
        throw RudoError(
            QStringLiteral("The value of %1 cannot hold the %2").arg(key, describeControl(value, at)));
    }
    if (trim(value) != value)
        throw RudoError(QStringLiteral("The value of %1 cannot start or end with a blank: it would read back "
                                       "without it")
                            .arg(key));
}

void IniDocument::setValue(const QString& section, const QString& key, const QString& value) {
    checkEntry(section, key, value);
    const QString entry = key + u'=' + value;
    Section* s = findSection(section);
    if (!s) {
        m_sections.append(Section{section, {entry}});
        return;
    }
    for (QString& line : s->lines) {
        QStringView k;
        if (lineKey(line, k) && sameName(k, key)) {
            line = entry;
            return;
        }
    }
    s->lines.append(entry);
}

QString IniDocument::serialize() const {
    static const QLatin1String crlf("\r\n");
    QString out;
    for (const Section& s : m_sections) {
        out += u'[' + s.name + u']' + crlf;
        for (const QString& line : s.lines)
            out += line + crlf;
        out += crlf;
    }
    return out;
}
