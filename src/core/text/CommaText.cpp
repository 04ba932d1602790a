#include "core/text/CommaText.h"

namespace {

// U+0000 is not a blank, so it neither forces quotes nor ends a field.
bool isBlank(QChar c) {
    return c.unicode() >= 0x01 && c.unicode() <= 0x20;
}

bool needsQuotes(const QString& field) {
    for (const QChar c : field)
        if (isBlank(c) || c == u'"' || c == u',')
            return true;
    return false;
}

} // namespace

namespace CommaText {

QString join(const QStringList& fields) {
    // An empty list gives an empty line, so one empty field needs a different form.
    if (fields.size() == 1 && fields.first().isEmpty())
        return QStringLiteral("\"\"");
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += u',';
        const QString& f = fields[i];
        if (needsQuotes(f)) {
            out += u'"';
            for (const QChar c : f) {
                if (c == u'"')
                    out += u'"';
                out += c;
            }
            out += u'"';
        } else {
            out += f;
        }
    }
    return out;
}

QStringList split(const QString& line) {
    QStringList fields;
    const qsizetype n = line.size();
    qsizetype p = 0;
    while (p < n && isBlank(line[p]))
        ++p;
    while (p < n) {
        QString field;
        if (line[p] == u'"') {
            ++p;
            while (p < n) {
                if (line[p] == u'"') {
                    // A doubled quote is tested before a closing one: "a""b" in quotes yields a"b
                    // as one field.
                    if (p + 1 < n && line[p + 1] == u'"') {
                        field += u'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                field += line[p++];
            }
        } else {
            // At a comma this takes an empty field, and the comma is consumed below, so every pass
            // moves forward.
            const qsizetype start = p;
            while (p < n && !isBlank(line[p]) && line[p] != u',')
                ++p;
            field = line.mid(start, p - start);
        }
        fields.append(field);
        // Blanks alone also separate fields: a b gives two, just as a,b does.
        while (p < n && isBlank(line[p]))
            ++p;
        if (p < n && line[p] == u',') {
            // No pass would follow to add the last field, so "a," gives "a" and an empty one,
            // while "a, " gives only "a".
            if (p + 1 == n)
                fields.append(QString());
            ++p;
            while (p < n && isBlank(line[p]))
                ++p;
        }
    }
    return fields;
}

QStringList splitLines(const QString& text) {
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        // Skips the LF of a CR LF pair, which would otherwise add an empty line.
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

} // namespace CommaText
