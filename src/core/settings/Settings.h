#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// The installation's settings: one ini file. Its path comes from --config, else RUDODOVU_CONFIG,
// else $XDG_CONFIG_HOME/rudodovu/rudodovu.ini. Keys are written "section.key"; every key is optional
// and has a default (see knownKeys()).
class Settings {
public:
    // Path used by Settings() when none is given: the --config override, else the environment.
    static QString defaultPath();
    // Set by the programs' --config option; an empty text clears the override.
    static void setPathOverride(const QString& path);

    Settings();
    explicit Settings(const QString& path);

    const QString& path() const { return m_path; }

    // The value stored in the file, else the key's default. Unknown keys are an error.
    QString get(const QString& dottedKey) const;
    // Stores a value; creates the file (mode 0600) and its folder when needed. Throws RudoError.
    void set(const QString& dottedKey, const QString& value);
    bool isSet(const QString& dottedKey) const;

    static QStringList knownKeys();
    static bool isKnownKey(const QString& dottedKey);

    // Pass phrase of the stored-password cipher as CP932 bytes. When none is configured a random one
    // is generated and stored; `notice` is then called once with a message for the user.
    QByteArray passPhrase(const std::function<void(const QString&)>& notice = {});

    QString makerHost() const { return get("maker.host"); }
    quint16 makerPort() const { return port("maker.port"); }
    QString makerUser() const { return get("maker.user"); }
    QString makerPassword() const { return get("maker.password"); }
    quint16 routerFtpPort() const { return port("router.ftp_port"); }
    quint16 routerTelnetPort() const { return port("router.telnet_port"); }
    quint16 routerSnmpPort() const { return port("router.snmp_port"); }

    // Time limits in milliseconds.
    int connectTimeoutMs() const { return seconds("timeouts.connect"); }
    int replyTimeoutMs() const { return seconds("timeouts.reply"); }
    int dataIdleTimeoutMs() const { return seconds("timeouts.data_idle"); }
    int resetReplyTimeoutMs() const { return seconds("timeouts.reset_reply"); }
    // Lowest average rate of a transfer, bytes per second.
    qint64 minTransferRate() const { return positiveInteger("timeouts.min_rate"); }
    // Size limit of a pseudo-file read into memory, bytes.
    qint64 pseudoFileMaxBytes() const { return positiveInteger("limits.pseudo_file_max"); }

private:
    quint16 port(const char* key) const;
    int seconds(const char* key) const;
    qint64 positiveInteger(const char* key) const;

    QString m_path;
};
