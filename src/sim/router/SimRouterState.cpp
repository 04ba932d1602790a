/*
 * Turns a router's fixed description into its changeable state and renders that state in two
 * forms: the pseudo-file texts for FTP clients and the JSON object for the state file. The JSON
 * includes the same FIRMINFO and CONFINFO texts that clients read. parseBootSelection() goes the
 * other way and turns an uploaded boot selection back into a side index. Throughout, 0 stands for
 * side A and 1 for side B.
 */
#include "sim/router/SimRouterState.h"

#include "core/Error.h"
#include "core/text/Cp932.h"

#include <QJsonArray>

// Copies the starting values, so later uploads change the state and leave the configuration as
// loaded. Fields not set here, such as up, resets and lastImage, keep the initial values of
// SimRouterState.
SimRouterState SimRouterState::fromConfig(const SimRouterConfig& config) {
    SimRouterState s;
    for (int i = 0; i < 2; ++i) {
        s.sides[i].version = config.sides[i].version;
        s.sides[i].invalid = config.sides[i].invalid;
        if (s.sides[i].invalid)
            s.sides[i].invalidReason = QStringLiteral("invalid in the fleet file");
        s.sides[i].config = config.sides[i].config;
    }
    s.bootFirmware = config.bootFirmware;
    s.bootConfig = config.bootConfig;
    s.firminfo = config.firminfo;
    s.confinfo = config.confinfo;
    return s;
}

namespace SimRouterTexts {

QString sideName(int side) {
    return side == 0 ? QStringLiteral("A") : QStringLiteral("B");
}

namespace {
// The ending is appended as it stands, so callers may pass more than an extension: (1, ".frm\r\n")
// gives a finished line end, and an empty one gives the bare "SIDE-B".
QByteArray sideFile(int side, const char* ext) {
    return QByteArray(side == 0 ? "SIDE-A" : "SIDE-B") + ext;
}
} // namespace

QByteArray firmInfo(const SimRouterState& s, bool singleImage) {
    // A fixed text hides the real sides until FirmwareUpload::finish() resets it.
    if (s.firminfo)
        return *s.firminfo;
    QByteArray out;
    const int count = singleImage ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        const QByteArray label = singleImage ? QByteArray("IMAGE") : sideFile(i, "");
        if (s.sides[i].invalid)
            out += label + " INVALID\r\n";
        else
            out += label + " FIRM VER:" + Cp932::encode(s.sides[i].version) + "\r\n";
    }
    return out;
}

QByteArray confInfo(const SimRouterState& s) {
    // A fixed text stays in force even after configuration or BOOTCONF uploads, as none of them
    // resets it.
    if (s.confinfo)
        return *s.confinfo;
    QByteArray out;
    // With 120 bytes on side A and none on side B, the lines read "SIDE-A.cfg 120 bytes" and
    // "SIDE-B.cfg 0 bytes".
    for (int i = 0; i < 2; ++i)
        out += sideFile(i, ".cfg ") + QByteArray::number(s.sides[i].config.size()) + " bytes\r\n";
    out += "boot configuration " + sideFile(s.bootConfig, ".cfg\r\n");
    return out;
}

// The wording must match the prefix and suffix that BootUpload passes to parseBootSelection(), so
// that a client can store back what it has read.
QByteArray bootFirm(const SimRouterState& s) {
    return "boot firmware " + sideFile(s.bootFirmware, ".frm\r\n");
}

QByteArray bootConf(const SimRouterState& s) {
    return "boot configuration " + sideFile(s.bootConfig, ".cfg\r\n");
}

// One unknown line rejects the whole content, while blank lines are skipped. If several valid
// lines follow each other the last one wins: SIDE-A then SIDE-B gives 1. Content without a
// selection gives nullopt.
std::optional<int> parseBootSelection(const QByteArray& content, const QByteArray& prefix,
                                      const QByteArray& suffix) {
    std::optional<int> side;
    for (QByteArray line : content.split('\n')) {
        // Splitting at '\n' leaves the '\r' of a CRLF ending on the line; removing it lets both
        // line endings match.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line == prefix + "SIDE-A" + suffix)
            side = 0;
        else if (line == prefix + "SIDE-B" + suffix)
            side = 1;
        else
            return std::nullopt;
    }
    return side;
}

} // namespace SimRouterTexts

namespace {

// Configuration texts are CP932; the state file shows them as text, and adds base64 when the bytes
// are not valid CP932 so nothing is lost.
void putText(QJsonObject& o, const QString& key, const QByteArray& bytes) {
    try {
        o.insert(key, Cp932::decodeStrict(bytes));
    } catch (const RudoError&) {
        // The strict decoding throws before anything is inserted. This readable form may lose
        // bytes, so the exact ones go beside it, for key "A" under "ABase64".
        o.insert(key, Cp932::decode(bytes));
        o.insert(key + QStringLiteral("Base64"), QString::fromLatin1(bytes.toBase64()));
    }
}

} // namespace

// SimRouter caches this result as text, so a change to the state shows only after that cache has
// been cleared, which its stateChanged() does.
QJsonObject simRouterStateJson(const SimRouterConfig& config, const SimRouterState& state, quint16 port) {
    const bool single = SimModels::isSingleImage(config.model);
    QJsonObject sides;
    for (int i = 0; i < (single ? 1 : 2); ++i) {
        const SimSideState& side = state.sides[i];
        QJsonObject o{{"version", side.version}, {"invalid", side.invalid}};
        if (side.invalid)
            o.insert(QStringLiteral("invalidReason"), side.invalidReason);
        if (side.lastImage) {
            // Present only once an image has been uploaded. The checksum is padded to eight hex
            // digits, so 0x1a2b appears as "00001a2b".
            o.insert(QStringLiteral("image"),
                     QJsonObject{
                         {"name", side.lastImage->name},
                         {"size", side.lastImage->size},
                         {"crc32", QStringLiteral("%1").arg(side.lastImage->crc32, 8, 16, QLatin1Char('0'))},
                         {"complete", side.lastImage->complete}});
        }
        sides.insert(SimRouterTexts::sideName(i), o);
    }
    QJsonObject configs;
    for (int i = 0; i < 2; ++i)
        putText(configs, SimRouterTexts::sideName(i), state.sides[i].config);
    QJsonObject o{{"address", config.address.toString()},
                  {"port", int(port)},
                  {"model", config.model},
                  {"up", state.up},
                  {"resets", state.resets},
                  {"firmware", sides},
                  {"config", configs},
                  {"bootConfig", SimRouterTexts::sideName(state.bootConfig)}};
    if (!single)
        o.insert(QStringLiteral("bootFirmware"), SimRouterTexts::sideName(state.bootFirmware));
    putText(o, QStringLiteral("firminfo"), SimRouterTexts::firmInfo(state, single));
    putText(o, QStringLiteral("confinfo"), SimRouterTexts::confInfo(state));
    return o;
}
