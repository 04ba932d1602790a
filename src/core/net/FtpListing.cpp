/*
 * Turns the text of a directory listing into entries with a name, a size and flags for directories
 * and links. parse() cuts the answer into lines and decodes them; parseLine() splits a line into
 * blank-separated tokens and tries the Unix form before the DOS form. The small predicates
 * recognise a form by the shape of its tokens. Tokens only locate the fields: the name is cut from
 * the line itself, from its first token to the end, so blanks inside it survive. Dates are checked
 * but not kept.
 */
#include "core/net/FtpListing.h"

#include "core/text/Cp932.h"

#include <QByteArray>
#include <QList>
#include <QStringView>

namespace {

// The text is a view into the tokenized line, so a token is valid only while that string lives
// unchanged. The start offset serves to cut the rest of the line from there.
struct Token {
    qsizetype start;
    QStringView text;
};

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QList<Token> tokenize(const QString& line) {
    QList<Token> out;
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && isBlank(line[i]))
            ++i;
        if (i == n)
            break;
        const qsizetype start = i;
        while (i < n && !isBlank(line[i]))
            ++i;
        out.append({start, QStringView(line).mid(start, i - start)});
    }
    return out;
}

bool allDigits(QStringView s) {
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// A number between lo and hi written with 1 to `maxDigits` digits.
bool isNumberIn(QStringView s, int maxDigits, int lo, int hi) {
    // The length test comes first and keeps toInt() within range. Leading zeros pass, as in "01".
    if (s.size() > maxDigits || !allDigits(s))
        return false;
    const int v = s.toInt();
    return v >= lo && v <= hi;
}

// A number too large for 64 bits yields -1, the same value as for a line that gives no size.
qint64 sizeOf(QStringView s) {
    bool ok = false;
    const qint64 v = s.toLongLong(&ok);
    return ok ? v : -1;
}

// "drwxr-xr-x", "-rw-r--r--+", "lrwxrwxrwx" and the like.
bool isPermissions(QStringView s) {
    // Ten characters are the type and nine mode flags; an eleventh can only be one of the markers
    // tested at the end.
    if (s.size() != 10 && s.size() != 11)
        return false;
    if (!QStringLiteral("-dlbcpsD").contains(s[0]))
        return false;
    for (int i = 1; i < 10; ++i)
        if (!QStringLiteral("rwxsStTlL-").contains(s[i]))
            return false;
    return s.size() == 10 || QStringLiteral("+@.").contains(s[10]);
}

bool isMonth(QStringView s) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3)
        return false;
    for (const char* m : months)
        if (s.compare(QLatin1String(m), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// "HH:MM" or "HH:MM:SS" (hours of one or two digits).
bool isClock(QStringView s) {
    const auto parts = s.split(QLatin1Char(':'));
    // Only the hour may have a single digit: "7:05" passes, "7:5" does not.
    if (parts.size() < 2 || parts.size() > 3 || !isNumberIn(parts[0], 2, 0, 23))
        return false;
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (parts[i].size() != 2 || !isNumberIn(parts[i], 2, 0, 59))
            return false;
    return true;
}

bool isYear(QStringView s) {
    return s.size() == 4 && allDigits(s);
}

// "2020-01-31", as "ls --time-style=long-iso" writes.
bool isIsoDate(QStringView s) {
    return s.size() == 10 && s[4] == QLatin1Char('-') && s[7] == QLatin1Char('-') && isYear(s.left(4)) &&
           isNumberIn(s.mid(5, 2), 2, 1, 12) && isNumberIn(s.mid(8, 2), 2, 1, 31);
}

bool parseUnix(const QString& line, const QList<Token>& t, FtpListEntry& out) {
    if (t.size() < 5 || !isPermissions(t[0].text))
        return false;
    // Owner, group and even the link count vary between servers; the date is what can be found
    // reliably, and the size is the number just before it.
    for (qsizetype i = 2; i + 1 < t.size(); ++i) {
        // In "-rw-r--r-- 1 u g 120 Jan 31 10:00 a b.txt" the date is found at i = 5, the size is
        // token 4 (120) and the name starts at token 8, giving "a b.txt". The first match from the
        // left wins, so a date inside the file name is not reached.
        if (!allDigits(t[i - 1].text))
            continue;
        qsizetype nameToken = -1;
        if (i + 3 < t.size() && isMonth(t[i].text) && isNumberIn(t[i + 1].text, 2, 1, 31) &&
            (isClock(t[i + 2].text) || isYear(t[i + 2].text)))
            nameToken = i + 3;
        else if (i + 2 < t.size() && isIsoDate(t[i].text) && isClock(t[i + 1].text))
            nameToken = i + 2;
        if (nameToken < 0)
            continue;

        const QChar kind = t[0].text[0];
        QString name = line.mid(t[nameToken].start);
        out.isDir = kind == QLatin1Char('d');
        out.isLink = kind == QLatin1Char('l');
        if (out.isLink) {
            const qsizetype arrow = name.indexOf(QLatin1String(" -> "));
            if (arrow >= 0)
                name.truncate(arrow);
        }
        if (name.isEmpty())
            return false;
        out.name = name;
        out.size = sizeOf(t[i - 1].text);
        return true;
    }
    return false;
}

// "01-02-20" or "01-02-2020" (month first), also with "/".
bool isDosDate(QStringView s) {
    if (s.size() != 8 && s.size() != 10)
        return false;
    const QChar sep = s[2];
    if ((sep != QLatin1Char('-') && sep != QLatin1Char('/')) || s[5] != sep)
        return false;
    // The length test above leaves two or four digits for the year.
    return isNumberIn(s.left(2), 2, 1, 12) && isNumberIn(s.mid(3, 2), 2, 1, 31) && allDigits(s.mid(6));
}

// "10:00AM", "10:00PM" or "22:00".
bool isDosTime(QStringView s) {
    // The time only helps to recognise the line and is not stored, so the half of the day can be
    // dropped.
    if (s.endsWith(QLatin1String("AM"), Qt::CaseInsensitive) ||
        s.endsWith(QLatin1String("PM"), Qt::CaseInsensitive))
        s.chop(2);
    return isClock(s);
}

bool parseDos(const QString& line, const QList<Token>& t, FtpListEntry& out) {
    if (t.size() < 4 || !isDosDate(t[0].text) || !isDosTime(t[1].text))
        return false;
    const QStringView what = t[2].text;
    if (what.compare(QLatin1String("<DIR>"), Qt::CaseInsensitive) == 0) {
        out.isDir = true;
        out.size = -1;
    } else {
        QString digits = what.toString();
        // Thousands separators go: "1,234,567" becomes 1234567. A field of commas alone ends up
        // empty and is refused.
        digits.remove(QLatin1Char(','));
        if (!allDigits(digits))
            return false;
        out.isDir = false;
        out.size = sizeOf(digits);
    }
    out.isLink = false;
    out.name = line.mid(t[3].start);
    return true;
}

} // namespace

namespace FtpListing {

bool parseLine(const QString& lineIn, FtpListEntry& out) {
    QString line = lineIn;
    while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    // Tokenizing has to follow the cutting of line ends, because the tokens point into this
    // string.
    const QList<Token> tokens = tokenize(line);
    // Parsed into a local entry, so that out keeps its old value when the line is refused.
    FtpListEntry e;
    if (!parseUnix(line, tokens, e) && !parseDos(line, tokens, e))
        return false;
    e.raw = line;
    out = std::move(e);
    return true;
}

QList<FtpListEntry> parse(const QByteArray& listing) {
    QList<FtpListEntry> out;
    qsizetype pos = 0;
    while (pos < listing.size()) {
        qsizetype nl = listing.indexOf('\n', pos);
        // A last line without LF still counts; pos then passes the end and stops the loop.
        if (nl < 0)
            nl = listing.size();
        // Splitting before decoding works because no double-byte character of CP932 contains the
        // LF byte.
        QByteArray bytes = listing.mid(pos, nl - pos);
        pos = nl + 1;
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        FtpListEntry e;
        if (bytes.isEmpty() || !parseLine(Cp932::decode(bytes), e))
            continue;
        if (e.name == QLatin1String(".") || e.name == QLatin1String(".."))
            continue;
        out.append(std::move(e));
    }
    return out;
}

} // namespace FtpListing
