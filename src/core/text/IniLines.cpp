#include "core/text/IniLines.h"

#include "core/Error.h"

#include <algorithm>

namespace {

bool isBlank(QChar c, IniDialect::Blanks blanks) {
    if (blanks == IniDialect::Blanks::ControlsAndSpace)
        return c.unicode() <= 0x20;
    return c == u' ' || c == u'\t';
}

} // namespace

QString IniLines::trim(QStringView s, IniDialect::Blanks blanks) {
    qsizetype b = 0;
    qsizetype e = s.size();
    // Text made only of blanks ends with b == e, so the second loop does not run and the result is
    // empty.
    while (b < e && isBlank(s[b], blanks))
        ++b;
    while (e > b && isBlank(s[e - 1], blanks))
        --e;
    return s.mid(b, e - b).toString();
}

bool IniLines::hasBlankEnds(QStringView s, IniDialect::Blanks blanks) {
    return !s.isEmpty() && (isBlank(s.front(), blanks) || isBlank(s.back(), blanks));
}

IniLines IniLines::parse(const QStringList& lines, const IniDialect& dialect, const RefuseLine& refuse) {
    IniLines ini(dialect);
    ini.m_lines.reserve(lines.size());
    qsizetype block = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        Line line;
        line.text = lines[i];
        const QString t = trim(line.text, dialect.blanks);
        const qsizetype eq = t.indexOf(u'=');
        // Comment marks are tested before the other forms, so a commented-out "key=value" never
        // becomes an entry.
        if (t.isEmpty() || dialect.commentMarks.contains(t.front())) {
            line.kind = Kind::Nothing;
        } else if (t.size() >= 2 && t.startsWith(u'[') && t.endsWith(u']')) {
            line.kind = Kind::Header;
            line.name = trim(QStringView(t).mid(1, t.size() - 2), dialect.blanks);
            ++block;
        } else if (eq >= 0 && (!dialect.strict || (eq > 0 && !t.startsWith(u'[')))) {
            // "k = a=b" gives the name "k" and the value "a=b". "=x" and "[a=b" get here only in a
            // lenient dialect, with the names "" and "[a".
            line.kind = Kind::Entry;
            line.name = trim(QStringView(t).left(eq), dialect.blanks);
            line.value = trim(QStringView(t).mid(eq + 1), dialect.blanks);
        } else if (dialect.strict) {
            if (refuse)
                refuse(i + 1);
            throw RudoError(
                QStringLiteral("Line %1 is neither \"[section]\", \"key=value\" nor a comment").arg(i + 1));
        } else {
            line.kind = Kind::Keyless;
        }
        // A header has already raised the count, so it carries the same number as the lines below
        // it; lines above the first header keep -1.
        line.block = block;
        ini.m_lines.append(line);
    }
    return ini;
}

bool IniLines::sameName(const QString& a, const QString& b) const {
    return a.compare(b, m_dialect->names) == 0;
}

QList<qsizetype> IniLines::blocksOf(const QString& section) const {
    QList<qsizetype> blocks;
    for (const Line& l : m_lines) {
        if (l.kind != Kind::Header || !sameName(l.name, section))
            continue;
        blocks.append(l.block);
        if (m_dialect->firstBlockOnly)
            break;
    }
    return blocks;
}

QStringList IniLines::values(const QString& section, const QString& key) const {
    const QList<qsizetype> blocks = blocksOf(section);
    QStringList out;
    for (const Line& l : m_lines) {
        if (l.kind == Kind::Entry && blocks.contains(l.block) && sameName(l.name, key)) {
            out.append(l.value);
            if (m_dialect->firstBlockOnly)
                break;
        }
    }
    return out;
}

std::optional<QString> IniLines::value(const QString& section, const QString& key) const {
    const QStringList all = values(section, key);
    if (all.isEmpty())
        return std::nullopt;
    return all.first();
}

void IniLines::setValue(const QString& section, const QString& key, const QString& value) {
    Line entry;
    entry.text = key + u'=' + value;
    entry.kind = Kind::Entry;
    entry.name = key;
    entry.value = value;

    const QList<qsizetype> blocks = blocksOf(section);
    qsizetype last = -1; // the last line of the section's last block that means something
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        Line& l = m_lines[i];
        // Comments and blank lines do not move `last`, so a new key goes above those that trail
        // the section: with "[A]", "x=1", "", "[B]", setting y in A leaves last at 1 and inserts
        // at index 2. The header itself counts, so a section without entries works too.
        if (!blocks.contains(l.block) || l.kind == Kind::Nothing)
            continue;
        if (l.kind == Kind::Entry && sameName(l.name, key)) {
            // The new line takes over the old one's number; with the default -1, later lookups
            // would miss it.
            entry.block = l.block;
            l = entry;
            return;
        }
        last = i;
    }
    if (last >= 0) {
        entry.block = m_lines[last].block;
        m_lines.insert(last + 1, entry);
        return;
    }
    // One past the highest number in use, or 0 when there is no section yet.
    qsizetype block = 0;
    for (const Line& l : m_lines)
        block = std::max(block, l.block + 1);
    // The text is tested, not the kind, because a comment is also Nothing yet still needs an empty
    // line after it.
    if (!m_lines.isEmpty() && !std::all_of(m_lines.last().text.cbegin(), m_lines.last().text.cend(),
                                           [this](QChar c) { return isBlank(c, m_dialect->blanks); }))
        m_lines.append(Line{{}, Kind::Nothing, m_lines.last().block, {}, {}});
    m_lines.append(Line{u'[' + section + u']', Kind::Header, block, section, {}});
    entry.block = block;
    m_lines.append(entry);
}

QStringList IniLines::lines() const {
    QStringList out;
    out.reserve(m_lines.size() + 1);
    if (!m_dialect->normalize) {
        for (const Line& l : m_lines)
            out.append(l.text);
        return out;
    }
    bool inSection = false;
    for (const Line& l : m_lines) {
        if (l.kind == Kind::Header) {
            // "[A]", "x=1", "[B]" comes out as "[A]", "x=1", "", "[B]", "": the empty line is
            // added before the next header or after the loop.
            if (inSection)
                out.append(QString());
            out.append(u'[' + l.name + u']');
            inSection = true;
        } else if (l.kind != Kind::Nothing && l.block >= 0) {
            out.append(trim(l.text, m_dialect->blanks));
        }
    }
    if (inSection)
        out.append(QString());
    return out;
}

QList<IniLines::Section> IniLines::sections() const {
    QList<Section> out;
    // A block number of 0 or more means a header came earlier, so out.last() exists. Repeated
    // sections stay separate here.
    for (const Line& l : m_lines) {
        if (l.kind == Kind::Header)
            out.append(Section{l.name, {}});
        else if (l.kind != Kind::Nothing && l.block >= 0)
            out.last().lines.append(trim(l.text, m_dialect->blanks));
    }
    return out;
}
