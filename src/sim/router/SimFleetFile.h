#pragma once

#include "sim/router/SimRouterConfig.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Reads the fleet file (JSON; format in docs/rudosim.md) into router descriptions. Every mistake is a
// RudoError naming the file, the router and the key, so a typo never silently becomes a default.
namespace SimFleetFile {

QList<SimRouterConfig> load(const QString& path);
// `source` names the text in error messages.
QList<SimRouterConfig> parse(const QByteArray& json, const QString& source);

} // namespace SimFleetFile
