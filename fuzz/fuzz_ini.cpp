// The record ini reader: any bytes parse without a crash; what parsed serialises and re-parses to the
// same values; setting one value changes that value and no other.
#include "core/Error.h"
#include "core/store/IniDocument.h"
#include "core/text/Cp932.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Every (section, key) the document mentions, with the value a reader gets for it.
void requireSameValues(const IniDocument& expected, const IniDocument& actual,
                       const QString& changedSection = {}, const QString& changedKey = {}) {
    for (const IniDocument::Section& s : expected.sections()) {
        for (const QString& line : s.lines) {
            QString key, value;
            if (!IniDocument::splitLine(line, key, value))
                continue;
            if (!changedKey.isNull() && sameName(s.name, changedSection) && sameName(key, changedKey))
                continue;
            require(actual.value(s.name, key) == expected.value(s.name, key));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString input = Cp932::decode(bytes);
    const IniDocument doc = IniDocument::parse(input);

    const QString text = doc.serialize();
    const IniDocument again = IniDocument::parse(text);
    require(again.serialize() == text);
    requireSameValues(doc, again);

    // Set a value whose section, key and value come from the input's first three lines.
    const QStringList parts = input.split(u'\n');
    const QString section = parts.value(0).trimmed().isEmpty() ? QStringLiteral("connect") : parts.value(0);
    const QString key = parts.value(1, QStringLiteral("IP"));
    const QString value = parts.value(2);
    IniDocument changed = doc;
    try {
        changed.setValue(section, key, value);
    } catch (const RudoError&) {
        require(changed.serialize() == text); // refused: nothing changed
        return 0;
    }
    const IniDocument reread = IniDocument::parse(changed.serialize());
    require(reread.value(section, key) == IniDocument::trim(value));
    requireSameValues(doc, reread, section, key);
    return 0;
}
