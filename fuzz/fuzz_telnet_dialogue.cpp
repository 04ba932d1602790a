// Telnet dialogue: any text, fed whole or cut into pieces, ends at most once, never grows without
// bound, and what it decides for one chunk does not depend on how earlier unmatched text was cut.

#include "core/probes/TelnetDialogue.h"
#include "core/text/Cp932.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome {
    QStringList shown;
    int ends = 0;
};

Outcome run(const QString& text, qsizetype step) {
    TelnetDialogue d;
    Outcome o;
    for (qsizetype i = 0; i < text.size(); i += step) {
        const TelnetDialogue::Step s = d.feed(text.mid(i, step));
        if (s.statusChanged)
            o.shown << s.statusWord + QLatin1Char('/') + s.statusDetail;
        if (s.end != TelnetDialogue::End::No)
            ++o.ends;
        if (s.end == TelnetDialogue::End::Version && (s.model != s.statusWord || s.version != s.statusDetail))
            std::abort();
    }
    if (o.ends > 1 || (o.ends == 1) != d.ended())
        std::abort();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    const qsizetype step = 1 + data[0] % 23;
    const QString text =
        Cp932::decode(QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1)));
    const Outcome whole = run(text, std::max<qsizetype>(1, text.size()));
    const Outcome pieces = run(text, step);
    // Fed whole, at most one row decides.
    if (whole.shown.size() > 1)
        std::abort();
    // Cut into pieces, the first decision may come earlier (a prompt in the first pieces) but there is
    // always one when the whole text had one.
    if (!whole.shown.isEmpty() && pieces.shown.isEmpty())
        std::abort();
    return 0;
}
