#include "core/text/VisibleText.h"

#include "core/text/ControlCharacter.h"

namespace {

bool isBidiControl(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Shown text also escapes the bidirectional overrides, which reorder what a reader sees.
bool isControl(char16_t c) {
    return IsControlCharacter(c) || isBidiControl(c);
}

// Whether text[i] passes unchanged as part of a line break (LF, the CR of CR LF) or a tab.
bool keptBreak(const QString& text, qsizetype i) {
    const char16_t c = text.at(i).unicode();
    if (c == u'\n' || c == u'\t')
        return true;
    // In CR CR LF the first CR is escaped and the second kept; a CR at the end of the text is
    // escaped too.
    return c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n');
}

QString escapeOf(char16_t c) {
    switch (c) {
    case u'\t':
        return QStringLiteral("\\t");
    case u'\r':
        return QStringLiteral("\\r");
    case u'\n':
        return QStringLiteral("\\n");
    case 0x1B:
        return QStringLiteral("\\e");
    default:
        break;
    }
    const QString hex = QString::number(static_cast<uint>(c), 16).toUpper();
    if (c <= 0xFF)
        return QStringLiteral("\\x") + hex.rightJustified(2, QLatin1Char('0'));
    return QStringLiteral("\\u{") + hex.rightJustified(4, QLatin1Char('0')) + QLatin1Char('}');
}

} // namespace

namespace VisibleText {

QString escaped(const QString& text, bool keepLineBreaks) {
    if (!hasControls(text, keepLineBreaks))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (isControl(c) && !(keepLineBreaks && keptBreak(text, i)))
            out += escapeOf(c);
        else
            out += text.at(i);
    }
    return out;
}

bool hasControls(const QString& text, bool keepLineBreaks) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (isControl(text.at(i).unicode()) && !(keepLineBreaks && keptBreak(text, i)))
            return true;
    return false;
}

} // namespace VisibleText
