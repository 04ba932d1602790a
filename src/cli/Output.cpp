#include "cli/Output.h"

#include "core/text/VisibleText.h"

#include <QDir>
#include <QJsonArray>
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

QString Output::forTerminal(const QString& s) {
    QString shown = VisibleText::escaped(s, true);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (!shown.endsWith(QLatin1Char('\n')))
        shown += QLatin1Char('\n');
    return shown;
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
