// Reply parser: any bytes, fed whole or in pieces, give the same replies up to the first error,
// and never crash, hang or grow without bound.

#include "core/Error.h"
#include "core/net/FtpReplyParser.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Replies up to the first error; `failed` tells whether there was one.
QList<FtpReply> run(const QByteArray& bytes, qsizetype step, bool& failed) {
    FtpReplyParser p;
    QList<FtpReply> out;
    failed = false;
    for (qsizetype i = 0; i < bytes.size() && !failed; i += step) {
        p.feed(bytes.constData() + i, std::min(step, bytes.size() - i));
        try {
            FtpReply r;
            while (p.next(r)) {
                if (r.code < 100 || r.code > 599 || r.lines.isEmpty())
                    std::abort();
                out.append(r);
            }
        } catch (const RudoError&) {
            failed = true;
        }
    }
    return out;
}

bool same(const QList<FtpReply>& a, const QList<FtpReply>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].code != b[i].code || a[i].text != b[i].text || a[i].lines != b[i].lines)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the piece size of the second run.
    const qsizetype step = 1 + data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    bool wholeFailed = false;
    bool piecesFailed = false;
    const QList<FtpReply> whole = run(bytes, std::max<qsizetype>(1, bytes.size()), wholeFailed);
    const QList<FtpReply> pieces = run(bytes, step, piecesFailed);
    if (!same(whole, pieces) || wholeFailed != piecesFailed)
        std::abort();
    return 0;
}
