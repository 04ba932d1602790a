#pragma once

#include "sim/router/SimRouterConfig.h"
#include "sim/router/SimRouterState.h"

#include <QString>

// What a simulated router tells the device probes: its sysDescr over SNMP and its answers to the
// Telnet commands "show version" and "hereis". Each is the fleet file's template or the model's
// default, with "{version}" and "{name}" filled in.
//
// Defaults, by model (version = the booted side's firmware version):
//   v2 models (k7v2, k9v2, k70v2)  "KORVAnet K70 Hardware V02.0 Ver 2 V{version}"
//   single-image (j4, j6, k3)      "KORVAnet K3 Ver 1 A V{version}"
//   the others                     "KORVAnet K70 Ver 1 V{version}"
// "show version": "KORVAnet K70[ Hardware V02]\r\nFirmware version: V{version}\r\n"
// "hereis":       "description: KORVAnet K3 A V{version} (build 1)\r\n"
namespace SimProbeTexts {

// "K70" for k70 and k70v2.
QString modelName(const QString& modelKey);
// The firmware version of the side the router boots from (single-image models: their one image).
QString bootedVersion(const SimRouterConfig& config, const SimRouterState& state);

QString sysDescr(const SimRouterConfig& config, const SimRouterState& state);
QString versionAnswer(const SimRouterConfig& config, const SimRouterState& state);
QString hereisAnswer(const SimRouterConfig& config, const SimRouterState& state);
// ">" or "#".
QString promptStyle(const SimRouterConfig& config);

} // namespace SimProbeTexts
