/*
 * Judges a firmware image that arrives in chunks, without storing it. add() collects the start of
 * the stream until the first LF or the header limit, and counts every byte into the size and the
 * CRC. finish() cuts out the first line and has checkHeader() compare it with the router's model
 * and the received size; its verdict covers only what was added before the call.
 */
#include "sim/router/SimFirmwareImage.h"

#include "core/text/Cp932.h"

#include <QList>

#include <algorithm>

SimFirmwareImage::SimFirmwareImage(QString routerModel) : m_model(std::move(routerModel)) {}

void SimFirmwareImage::add(const char* data, qint64 size) {
    if (!m_headDone) {
        // Never goes past the limit, even across chunks: with 250 bytes held, a chunk of 100 adds
        // at most 6.
        const qint64 take = std::min<qint64>(size, kMaxHeader - m_head.size());
        const QByteArrayView part(data, take);
        const qsizetype lf = part.indexOf('\n');
        if (lf >= 0) {
            m_head.append(data, lf + 1);
            m_headDone = true;
        } else {
            m_head.append(data, take);
            m_headDone = m_head.size() >= kMaxHeader;
        }
    }
    m_crc.add(data, size);
    m_size += size;
}

SimFirmwareImage::Verdict SimFirmwareImage::checkHeader(const QByteArray& line, const QString& routerModel,
                                                        qint64 size) {
    Verdict v;
    v.size = size;
    QByteArray head = line;
    if (head.endsWith('\r'))
        head.chop(1);
    // Each single blank separates, so a doubled blank makes an empty field: "KORVA-FIRM k70  1"
    // has four fields and fails on its empty version.
    const QList<QByteArray> f = head.split(' ');
    if (f.size() < 3 || f.size() > 4 || f[0] != "KORVA-FIRM") {
        v.reason = QStringLiteral("no KORVA-FIRM header");
        return v;
    }
    const QString model = Cp932::decode(f[1]);
    if (model != routerModel) {
        v.reason = QStringLiteral("image for model %1, router is %2").arg(model.left(32), routerModel);
        return v;
    }
    const QByteArray& version = f[2];
    const bool printable =
        std::all_of(version.begin(), version.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (version.isEmpty() || version.size() > 64 || !printable) {
        v.reason = QStringLiteral("bad version in header");
        return v;
    }
    if (f.size() == 4) {
        bool ok = false;
        const qint64 declared = f[3].toLongLong(&ok);
        if (!ok || declared < 0) {
            v.reason = QStringLiteral("bad size in header");
            return v;
        }
        if (declared != size) {
            v.reason = QStringLiteral("header says %1 bytes, received %2").arg(declared).arg(size);
            return v;
        }
    }
    v.valid = true;
    v.version = Cp932::decode(version);
    return v;
}

SimFirmwareImage::Verdict SimFirmwareImage::finish(bool complete) const {
    Verdict v;
    const qsizetype lf = m_head.indexOf('\n');
    if (lf < 0) {
        v.size = m_size;
        v.reason = m_size == 0 ? QStringLiteral("empty image") : QStringLiteral("no KORVA-FIRM header");
    } else {
        v = checkHeader(m_head.left(lf), m_model, m_size);
    }
    v.crc32 = m_crc.value();
    // A broken transfer overrides whatever the header said, but the size and CRC of the received
    // part stay in the verdict.
    if (!complete) {
        v.valid = false;
        v.version.clear();
        v.reason = QStringLiteral("transfer broken off after %1 bytes").arg(m_size);
    }
    return v;
}
