#include "Output.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {
void writeUtf8(FILE* f, const QString& s) {
    const QByteArray b = s.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
    if (!s.endsWith(QLatin1Char('\n')))
        std::fputc('\n', f);
    std::fflush(f);
}
} // namespace

void Output::text(const QString& s) {
    if (!m_json)
        writeUtf8(stdout, s);
}

void Output::result(const QJsonObject& obj) {
    if (m_json)
        writeUtf8(stdout, QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
}

void Output::note(const QString& s) { writeUtf8(stderr, s); }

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
