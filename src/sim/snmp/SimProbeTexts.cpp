/*
 * Builds the texts a simulated router gives to probes. Each probe answer starts from the
 * configured template when there is one, else from a default chosen by model, and fill() puts in
 * the model name and the booted version. Configuration and state are read anew on each call, so a
 * change of boot side shows in the next answer.
 */
#include "sim/snmp/SimProbeTexts.h"

namespace {

bool isVersion2(const QString& modelKey) {
    return modelKey.endsWith(QLatin1String("v2"));
}

QString fill(const QString& text, const SimRouterConfig& config, const SimRouterState& state) {
    QString out = text;
    out.replace(QLatin1String("{version}"), SimProbeTexts::bootedVersion(config, state));
    out.replace(QLatin1String("{name}"), SimProbeTexts::modelName(config.model));
    return out;
}

} // namespace

namespace SimProbeTexts {

QString modelName(const QString& modelKey) {
    QString name = modelKey.toUpper();
    if (name.endsWith(QLatin1String("V2")))
        name.chop(2);
    return name;
}

QString bootedVersion(const SimRouterConfig& config, const SimRouterState& state) {
    // A single-image model keeps its image in side 0, whatever bootFirmware says. For the others
    // bootFirmware indexes a two-element array and must be 0 or 1.
    const int side = SimModels::isSingleImage(config.model) ? 0 : state.bootFirmware;
    return state.sides[side].version;
}

QString sysDescr(const SimRouterConfig& config, const SimRouterState& state) {
    if (config.snmp.sysDescr)
        return fill(*config.snmp.sysDescr, config, state);
    if (isVersion2(config.model))
        return fill(QStringLiteral("KORVAnet {name} Hardware V02.0 Ver 2 V{version}"), config, state);
    if (SimModels::isSingleImage(config.model))
        return fill(QStringLiteral("KORVAnet {name} Ver 1 A V{version}"), config, state);
    return fill(QStringLiteral("KORVAnet {name} Ver 1 V{version}"), config, state);
}

QString versionAnswer(const SimRouterConfig& config, const SimRouterState& state) {
    if (config.telnet.versionAnswer)
        return fill(*config.telnet.versionAnswer, config, state);
    const QString hardware = isVersion2(config.model) ? QStringLiteral(" Hardware V02") : QString();
    // arg() runs on the built-in text only, before fill(), so a percent sign in a configured
    // template stays as written.
    return fill(QStringLiteral("KORVAnet {name}%1\r\nFirmware version: V{version}\r\n").arg(hardware), config,
                state);
}

QString hereisAnswer(const SimRouterConfig& config, const SimRouterState& state) {
    if (config.telnet.hereisAnswer)
        return fill(*config.telnet.hereisAnswer, config, state);
    return fill(QStringLiteral("description: KORVAnet {name} A V{version} (build 1)\r\n"), config, state);
}

QString promptStyle(const SimRouterConfig& config) {
    // The configured prompt does not pass through fill(), so placeholders in it are sent as they
    // stand.
    if (!config.telnet.prompt.isEmpty())
        return config.telnet.prompt;
    return SimModels::isSingleImage(config.model) ? QStringLiteral("#") : QStringLiteral(">");
}

} // namespace SimProbeTexts
