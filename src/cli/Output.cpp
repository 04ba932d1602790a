#include "cli/Output.h"

#include "core/Error.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {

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

} // namespace

Output::Output(bool json) : m_json(json), m_stdoutIsTerminal(isatty(fileno(stdout)) != 0) {}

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
        writeUtf8(stdout, m_stdoutIsTerminal ? forTerminal(s) : s);
}

void Output::report(const QString& s) {
    if (m_json)
        return;
    if (m_stdoutIsTerminal)
        writeUtf8(stdout, forTerminal(s));
    else
        writeUtf8(stdout, s, false);
}

void Output::writeDocument(const QJsonObject& obj) {
    m_documentWritten = true;
    writeUtf8(stdout, jsonSafe(QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact))));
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
    QJsonObject doc = m_failure;
    doc[QStringLiteral("error")] = message;
    if (interrupted)
        doc[QStringLiteral("interrupted")] = true;
    writeDocument(doc);
}

void Output::note(const QString& s) {
    writeUtf8(stderr, forTerminal(s));
}

void Output::progress(qint64 done, qint64 total, bool finished) {
    if (!isatty(fileno(stderr)))
        return;
    if (total > 0)
        std::fprintf(stderr, "\r%lld / %lld bytes (%d%%)", static_cast<long long>(done),
                     static_cast<long long>(total), static_cast<int>(done * 100 / total));
    else
        std::fprintf(stderr, "\r%lld bytes", static_cast<long long>(done));
    if (finished)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Output::error(const QString& message, const QString& usage) {
    QString line = QStringLiteral("rudoctl: ") + VisibleText::escaped(message) + QLatin1Char('\n');
    if (!usage.isEmpty())
        line += QStringLiteral("Usage: ") + VisibleText::escaped(usage, true) + QLatin1Char('\n');
    writeUtf8(stderr, line);
}
