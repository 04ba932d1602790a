#include "settings/Settings.h"

#include "Error.h"
#include "text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>

namespace {

struct KeyInfo {
    const char* key;
    const char* defaultValue;
};

// Time limits are in seconds. They bound every wait on a peer so a dead router or server ends in an
// error instead of a hang.
constexpr KeyInfo kKeys[] = {
    {"cipher.pass_phrase", ""},
    {"maker.host", "ftp.korvanet.example"},
    {"maker.port", "21"},
    {"maker.user", "anonymous"},
    {"maker.password", "rudodovu@example.com"},
    {"router.ftp_port", "21"},
    {"router.telnet_port", "23"},
    {"router.snmp_port", "161"},
    {"timeouts.connect", "10"},
    {"timeouts.reply", "30"},
    {"timeouts.data_idle", "60"},
    {"timeouts.reset_reply", "30"},
    // A transfer that averages fewer bytes per second than this (after its first data-idle period)
    // is given up: a trickle would otherwise never end.
    {"timeouts.min_rate", "1024"},
    // The most bytes a status report or configuration read into memory may have.
    {"limits.pseudo_file_max", "16777216"},
};

const KeyInfo* findKey(const QString& dottedKey) {
    for (const KeyInfo& k : kKeys)
        if (dottedKey == QLatin1String(k.key))
            return &k;
    return nullptr;
}

QString& pathOverride() {
    static QString p;
    return p;
}

QString toQSettingsKey(const QString& dottedKey) {
    QString k = dottedKey;
    k.replace(QLatin1Char('.'), QLatin1Char('/'));
    return k;
}

const KeyInfo& requireKey(const QString& dottedKey) {
    const KeyInfo* k = findKey(dottedKey);
    if (!k)
        throw RudoError(QStringLiteral("Unknown setting \"%1\"; known settings: %2")
                            .arg(dottedKey, Settings::knownKeys().join(QStringLiteral(", "))));
    return *k;
}

} // namespace

QString Settings::defaultPath() {
    if (!pathOverride().isEmpty())
        return pathOverride();
    const QString env = qEnvironmentVariable("RUDODOVU_CONFIG");
    if (!env.isEmpty())
        return env;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/rudodovu/rudodovu.ini");
}

void Settings::setPathOverride(const QString& path) { pathOverride() = path; }

Settings::Settings() : m_path(defaultPath()) {}
Settings::Settings(const QString& path) : m_path(path) {}

QStringList Settings::knownKeys() {
    QStringList out;
    for (const KeyInfo& k : kKeys)
        out << QLatin1String(k.key);
    return out;
}

bool Settings::isKnownKey(const QString& dottedKey) { return findKey(dottedKey) != nullptr; }

QString Settings::get(const QString& dottedKey) const {
    const KeyInfo& info = requireKey(dottedKey);
    if (!QFileInfo::exists(m_path))
        return QLatin1String(info.defaultValue);
    QSettings s(m_path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw RudoError(QStringLiteral("Cannot read the settings file %1").arg(m_path));
    return s.value(toQSettingsKey(dottedKey), QLatin1String(info.defaultValue)).toString();
}

bool Settings::isSet(const QString& dottedKey) const {
    requireKey(dottedKey);
    if (!QFileInfo::exists(m_path))
        return false;
    QSettings s(m_path, QSettings::IniFormat);
    return s.contains(toQSettingsKey(dottedKey));
}

void Settings::set(const QString& dottedKey, const QString& value) {
    requireKey(dottedKey);
    const QFileInfo fi(m_path);
    if (!QDir().mkpath(fi.absolutePath()))
        throw RudoError(QStringLiteral("Cannot create the folder %1").arg(fi.absolutePath()));
    if (!fi.exists()) {
        // Created private before anything is written: the file may hold the cipher's pass phrase.
        QFile f(m_path);
        if (!f.open(QIODevice::WriteOnly))
            throw RudoError(QStringLiteral("Cannot create the settings file %1: %2").arg(m_path, f.errorString()));
        f.close();
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    QSettings s(m_path, QSettings::IniFormat);
    s.setValue(toQSettingsKey(dottedKey), value);
    s.sync();
    if (s.status() != QSettings::NoError)
        throw RudoError(QStringLiteral("Cannot write the settings file %1").arg(m_path));
}

QByteArray Settings::passPhrase(const std::function<void(const QString&)>& notice) {
    QString phrase = get(QStringLiteral("cipher.pass_phrase"));
    if (phrase.isEmpty()) {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 0; i < 24; ++i)
            phrase += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]);
        set(QStringLiteral("cipher.pass_phrase"), phrase);
        if (notice)
            notice(QStringLiteral("No cipher pass phrase was configured; a new random one was stored in %1. "
                                  "Records written from now on read back only with this pass phrase.")
                       .arg(m_path));
    }
    return Cp932::encode(phrase);
}

quint16 Settings::port(const char* key) const {
    const QString k = QLatin1String(key);
    bool ok = false;
    const uint v = get(k).toUInt(&ok);
    if (!ok || v == 0 || v > 65535)
        throw RudoError(QStringLiteral("The setting %1 is not a port number: \"%2\"").arg(k, get(k)));
    return static_cast<quint16>(v);
}

qint64 Settings::positiveInteger(const char* key) const {
    const QString k = QLatin1String(key);
    bool ok = false;
    const qint64 v = get(k).toLongLong(&ok);
    if (!ok || v <= 0)
        throw RudoError(QStringLiteral("The setting %1 is not a positive whole number: \"%2\"").arg(k, get(k)));
    return v;
}

int Settings::seconds(const char* key) const {
    const QString k = QLatin1String(key);
    bool ok = false;
    const double v = get(k).toDouble(&ok);
    if (!ok || v <= 0 || v > 86400)
        throw RudoError(QStringLiteral("The setting %1 is not a time limit in seconds: \"%2\"").arg(k, get(k)));
    return static_cast<int>(v * 1000);
}
