#pragma once

#include "sim/router/SimRouterConfig.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

// What a simulated router holds while the simulator runs: both sides' firmware and configuration,
// the boot selections and how often it was restarted. Starts from the fleet file; lives in memory.

struct SimStoredImage {
    QString name;      // the name it was stored under
    qint64 size = 0;   // bytes received
    quint32 crc32 = 0; // of the bytes received
    bool complete = false;
};

struct SimSideState {
    QString version;
    bool invalid = false;
    QString invalidReason;
    QByteArray config;
    std::optional<SimStoredImage> lastImage;
};

struct SimRouterState {
    std::array<SimSideState, 2> sides;
    int bootFirmware = 0;
    int bootConfig = 0;
    std::optional<QByteArray> firminfo; // fixed report from the fleet file, until a firmware write
    std::optional<QByteArray> confinfo;
    bool up = true;
    int resets = 0;

    static SimRouterState fromConfig(const SimRouterConfig& config);
};

namespace SimRouterTexts {

// "SIDE-A FIRM VER:02.01(00)" / "SIDE-B INVALID", one line per side, CR LF; single-image models have
// one line "IMAGE FIRM VER:..." or "IMAGE INVALID".
QByteArray firmInfo(const SimRouterState& s, bool singleImage);
QByteArray confInfo(const SimRouterState& s);
QByteArray bootFirm(const SimRouterState& s); // "boot firmware SIDE-A.frm\r\n"
QByteArray bootConf(const SimRouterState& s); // "boot configuration SIDE-A.cfg\r\n"

// Reads the lines of a BOOTFIRM/BOOTCONF upload: every non-empty line must be `prefix` + "SIDE-A" or
// "SIDE-B" + `suffix` (CR LF or LF ends a line); the last one wins. nullopt when a line is malformed or
// there is none.
std::optional<int> parseBootSelection(const QByteArray& content, const QByteArray& prefix,
                                      const QByteArray& suffix);

QString sideName(int side); // "A" / "B"

} // namespace SimRouterTexts

// The state as the --state file shows it (documented in docs/rudosim.md).
QJsonObject simRouterStateJson(const SimRouterConfig& config, const SimRouterState& state, quint16 port);
