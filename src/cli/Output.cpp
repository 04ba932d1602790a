#include "cli/Output.h"

#include "cli/ProgressLine.h"

#include "core/Error.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {

// An empty string with addNewline still gives a blank line. The flush keeps stdout and stderr text
// in the order of the calls.
void writeUtf8(FILE* f, const QString& s, bool addNewline = true) {
    const QByteArray b = s.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
    if (addNewline && !s.endsWith(QLatin1Char('\n')))
        std::fputc('\n', f);
    std::fflush(f);
}

// JSON already escapes C0 controls; C1 controls and bidirectional overrides are legal in JSON strings
// but act on some terminals and reorder text, so they go out as \u escapes too (the same document).
QString jsonSafe(const QString& json) {
    QString out;
    out.reserve(json.size());
    for (const QChar c : json) {
        const char16_t u = c.unicode();
        if ((u >= 0x7F && u <= 0x9F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Absent rather than empty: keys holding "" or null go, in nested objects too, and so do the empty
// strings of an array (a log's blank lines).
QJsonObject withoutEmpty(const QJsonObject& obj);

QJsonValue withoutEmpty(const QJsonValue& v) {
    if (v.isObject())
        return withoutEmpty(v.toObject());
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue& e : v.toArray())
            if (!(e.isString() && e.toString().isEmpty()) && !e.isNull())
                out.append(withoutEmpty(e));
        return out;
    }
    return v;
}

QJsonObject withoutEmpty(const QJsonObject& obj) {
    QJsonObject out;
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if (v.isNull() || v.isUndefined() || (v.isString() && v.toString().isEmpty()))
            continue;
        out.insert(it.key(), withoutEmpty(v));
    }
    return out;
}

constexpr int kSchema = 1;

} // namespace

QString Output::nodePath(const QString& path) {
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p;
}

QString Output::inventoryPath(const QString& root, const QString& path) {
    const QString p = path;
    if (root.isEmpty() || p.isEmpty())
        return p;
    const QString r = QDir::cleanPath(root);
    const QString abs = QDir::cleanPath(QDir(r).absoluteFilePath(p));
    if (abs == r)
        return QStringLiteral(".");
    if (abs.startsWith(r + QLatin1Char('/')))
        return abs.mid(r.size() + 1);
    return p;
}

Output::Output(bool json) : m_json(json), m_stdoutIsTerminal(isatty(fileno(stdout)) != 0) {}

Output::~Output() = default;

bool Output::colourFor(Colour c, bool stdoutIsTerminal, const QByteArray& noColor, const QByteArray& term) {
    if (c != Colour::Auto)
        return c == Colour::Always;
    return stdoutIsTerminal && noColor.isEmpty() && term != "dumb";
}

bool Output::colour() const {
    return colourFor(m_colour, m_stdoutIsTerminal, qgetenv("NO_COLOR"), qgetenv("TERM"));
}

QString Output::painted(const QString& s, const char* sgr) const {
    if (!colour())
        return s;
    return QStringLiteral("\x1b[%1m").arg(QLatin1String(sgr)) + s + QStringLiteral("\x1b[0m");
}

int Output::displayWidth(const QString& text) {
    int width = 0;
    for (const char32_t c : text.toUcs4()) {
        const bool none = (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
                          (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                          (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
        width += none ? 0 : wide ? 2 : 1;
    }
    return width;
}

QString Output::padded(const QString& text, int width) {
    return text + QString(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
}

QString Output::table(const QList<QStringList>& rows) {
    QList<int> widths;
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (c >= widths.size())
                widths << 0;
            widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    QString text;
    for (const QStringList& row : rows) {
        QStringList cells;
        for (qsizetype c = 0; c < row.size(); ++c)
            cells << (c + 1 < row.size() ? padded(row[c], widths[c]) : row[c]);
        text += cells.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    return text;
}

void Output::toTerminal(FILE* f, const QString& s, bool addNewline) {
    if (m_line)
        m_line->above([&] { writeUtf8(f, s, addNewline); });
    else
        writeUtf8(f, s, addNewline);
}

bool Output::progressShown() const {
    return m_verbosity != Verbosity::Quiet && isatty(fileno(stderr)) != 0;
}

void Output::attach(ProgressLine* line) {
    if (!m_line)
        m_line = line;
}

void Output::detach(ProgressLine* line) {
    if (m_line == line)
        m_line = nullptr;
}

QString Output::forTerminal(const QString& s) {
    QString shown = VisibleText::escaped(s, true);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (!shown.endsWith(QLatin1Char('\n')))
        shown += QLatin1Char('\n');
    return shown;
}

QString Output::bytesForTerminal(const QByteArray& bytes) {
    QString shown;
    QByteArray run; // bytes known to be CP932, shown through the usual escapes
    auto flush = [&] {
        shown += VisibleText::escaped(Cp932::decode(run), true);
        run.clear();
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
            run += char(b);
            continue;
        }
        // A lead byte and its trail byte make one character when CP932 maps the pair.
        if (i + 1 < bytes.size()) {
            const QByteArray pair = bytes.mid(i, 2);
            QByteArray ignored;
            try {
                const QString c = Cp932::decodeStrict(pair);
                if (c.size() >= 1 && Cp932::tryEncode(c, ignored) && ignored == pair) {
                    run += pair;
                    ++i;
                    continue;
                }
            } catch (const RudoError&) {
            }
        }
        flush();
        shown += QStringLiteral("\\x%1").arg(uint(b), 2, 16, QLatin1Char('0'));
    }
    flush();
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (!shown.endsWith(QLatin1Char('\n')))
        shown += QLatin1Char('\n');
    return shown;
}

void Output::routerBytes(const QByteArray& bytes) {
    if (m_json)
        return;
    if (m_stdoutIsTerminal) {
        writeUtf8(stdout, bytesForTerminal(bytes));
    } else {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
}

void Output::text(const QString& s) {
    if (!m_json)
        toTerminal(stdout, m_stdoutIsTerminal ? forTerminal(s) : s);
}

void Output::report(const QString& s) {
    if (m_json)
        return;
    if (m_stdoutIsTerminal)
        toTerminal(stdout, forTerminal(s));
    else
        toTerminal(stdout, s, false);
}

void Output::writeDocument(const QJsonObject& obj) {
    m_documentWritten = true;
    QJsonObject doc = withoutEmpty(obj);
    doc[QStringLiteral("schema")] = kSchema;
    writeUtf8(stdout, jsonSafe(QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact))));
}

void Output::result(const QJsonObject& obj) {
    if (m_json)
        writeDocument(obj);
}

void Output::failureDetail(const QString& key, const QJsonValue& value) {
    m_failure[key] = value;
}

void Output::failure(const QString& message, bool interrupted) {
    if (!m_json || m_documentWritten)
        return;
    QJsonObject doc{{QStringLiteral("error"), message}};
    if (!m_failure.isEmpty())
        doc[QStringLiteral("done")] = m_failure;
    if (interrupted)
        doc[QStringLiteral("interrupted")] = true;
    writeDocument(doc);
}

void Output::note(const QString& s) {
    toTerminal(stderr, forTerminal(s));
}

void Output::log(const QString& s) {
    if (m_verbosity != Verbosity::Quiet)
        toTerminal(stderr, forTerminal(s));
}

void Output::detail(const QString& s) {
    if (m_verbosity == Verbosity::Verbose)
        toTerminal(stderr, forTerminal(s));
}

void Output::progress(qint64 done, qint64 total, bool finished) {
    if (m_line && m_line != m_bytes.get())
        return;
    if (finished) {
        m_bytes.reset();
        return;
    }
    // Nothing has moved yet: no line that would only say so.
    if (!progressShown() || (done == 0 && !m_bytes))
        return;
    if (!m_bytes)
        m_bytes = std::make_unique<ProgressLine>(*this);
    m_bytes->bytes(done, total);
}

void Output::error(const QString& message, const QString& usage) {
    QString line = QStringLiteral("rudoctl: ") + VisibleText::escaped(message) + QLatin1Char('\n');
    if (!usage.isEmpty())
        line += QStringLiteral("Usage: ") + VisibleText::escaped(usage, true) + QLatin1Char('\n');
    writeUtf8(stderr, line);
}
