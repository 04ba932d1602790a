// Comma-text lines: splitting never crashes, and joining what was split gives a line that splits to
// the same fields. Line splitting loses nothing but the line ends.
#include "core/text/CommaText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const QStringList fields = CommaText::split(text);
    require(CommaText::split(CommaText::join(fields)) == fields);

    const QStringList lines = CommaText::splitLines(text);
    qsizetype kept = 0;
    for (const QString& line : lines) {
        require(!line.contains(u'\r') && !line.contains(u'\n'));
        kept += line.size();
        const QStringList lineFields = CommaText::split(line);
        require(CommaText::split(CommaText::join(lineFields)) == lineFields);
    }
    qsizetype breaks = text.count(u'\r') + text.count(u'\n');
    require(kept + breaks == text.size());
    if (!lines.isEmpty())
        require(CommaText::splitLines(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")) == lines);
    return 0;
}
