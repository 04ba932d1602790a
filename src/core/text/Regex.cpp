#include "core/text/Regex.h"

#include "core/Error.h"

#include <QHash>
#include <QRegularExpression>

namespace {

// Rewrites the anchors that our patterns and PCRE read differently. PCRE's "$" also matches before a
// final line feed; ours matches only at the very end, which PCRE spells "\z". "^" needs no change as
// long as the multi-line option stays off. Escapes, "\Q...\E" quotes and character classes (where
// "$" is literal) are copied untouched.
QString translate(const QString& pattern) {
    QString out;
    out.reserve(pattern.size() + 8);
    const qsizetype n = pattern.size();
    qsizetype i = 0;
    bool inClass = false;
    while (i < n) {
        const QChar c = pattern[i];
        if (c == u'\\') {
            if (i + 1 < n && pattern[i + 1] == u'Q') {
                // Literal run up to "\E" (or the end of the pattern).
                const qsizetype end = pattern.indexOf(QLatin1String("\\E"), i + 2);
                const qsizetype stop = end < 0 ? n : end + 2;
                out += QStringView(pattern).mid(i, stop - i);
                i = stop;
                continue;
            }
            // "\cX" (a control character) takes the character after it whatever it is.
            const qsizetype len = (i + 1 < n && pattern[i + 1] == u'c') ? 3 : 2;
            out += QStringView(pattern).mid(i, len);
            i += len;
            continue;
        }
        if (inClass) {
            if (c == u'[' && i + 1 < n && pattern[i + 1] == u':') {
                // POSIX class such as [:alpha:], whose "]" does not close the outer class.
                const qsizetype end = pattern.indexOf(QLatin1String(":]"), i + 2);
                if (end >= 0) {
                    out += QStringView(pattern).mid(i, end + 2 - i);
                    i = end + 2;
                    continue;
                }
            }
            if (c == u']')
                inClass = false;
            out += c;
            ++i;
            continue;
        }
        if (c == u'[') {
            inClass = true;
            out += c;
            ++i;
            // A "]" right after "[" or "[^" is a literal member, not the end of the class.
            if (i < n && pattern[i] == u'^') {
                out += pattern[i];
                ++i;
            }
            if (i < n && pattern[i] == u']') {
                out += pattern[i];
                ++i;
            }
            continue;
        }
        if (c == u'$') {
            out += QLatin1String("\\z");
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// One cache per thread: QRegularExpression objects are reentrant, not meant to be shared between
// threads, and a per-thread cache needs no lock. The bound keeps a stream of one-off patterns (typed
// by an operator, say) from growing it without end.
QRegularExpression compiled(const QString& pattern) {
    thread_local QHash<QString, QRegularExpression> cache;
    auto it = cache.constFind(pattern);
    if (it != cache.constEnd())
        return *it;
    QRegularExpression re(translate(pattern), QRegularExpression::DotMatchesEverythingOption);
    if (!re.isValid())
        throw RudoError(
            QStringLiteral("Invalid regular expression \"%1\": %2").arg(pattern, re.errorString()));
    re.optimize();
    if (cache.size() >= 256)
        cache.clear();
    return *cache.insert(pattern, re);
}

void appendExpanded(QString& out, const QString& replacement, const QRegularExpressionMatch& m) {
    const qsizetype n = replacement.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = replacement[i];
        if (c == u'$' && i + 1 < n && replacement[i + 1].isDigit() && replacement[i + 1].unicode() < 0x80) {
            const int group = replacement[i + 1].unicode() - u'0';
            if (group <= m.lastCapturedIndex())
                out += m.capturedView(group);
            ++i;
            continue;
        }
        out += c;
    }
}

} // namespace

bool RegexMatch(const QString& pattern, const QString& text) {
    return compiled(pattern).match(text).hasMatch();
}

QString RegexReplace(const QString& text, const QString& pattern, const QString& replacement) {
    const QRegularExpression re = compiled(pattern);
    // globalMatch steps past an empty match by first trying a non-empty one at the same place and
    // otherwise advancing one character, the usual rule that keeps the scan finite.
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    if (!it.hasNext())
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart(0) - last);
        appendExpanded(out, replacement, m);
        last = m.capturedEnd(0);
    }
    out += QStringView(text).mid(last);
    return out;
}
