#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The installation's settings: one ini file. Its path comes from --config, else RUDODOVU_CONFIG,
// else $XDG_CONFIG_HOME/rudodovu/rudodovu.ini. Keys are written "section.key"; every key is optional
// and has a default (see knownKeys()). Values are read exactly as written (see IniText) and the file
// is written with the care described in SettingsFile.
//
// The file is parsed once and the parsed text kept; every read still looks whether the file has
// changed on disk since (another program may have set a key meanwhile) and parses it again only then.
// Copies of a Settings share what they have read; one object may be used from several threads.
class Settings {
  public:
    // Receives a message for the user (the programs show it on stderr or in the log).
    using Notice = std::function<void(const QString&)>;

    // Path used by Settings() when none is given: the --config override, else the environment.
    static QString defaultPath();
    // Set by the programs' --config option; an empty text clears the override.
    static void setPathOverride(const QString& path);

    Settings();
    explicit Settings(const QString& path);

    const QString& path() const { return m_path; }

    // The value stored in the file, else the key's default. Unknown keys, a key written more than
    // once and a file that cannot be read (not UTF-8, not a regular file) are errors.
    QString get(const QString& dottedKey) const;
    // Stores a value after checking it (validate()); creates the file (mode 0600) and its folder when
    // needed, keeping every other line of an existing file. When the file holds the pass phrase it is
    // left 0600, and `notice` hears when that took permissions away. Throws RudoError.
    void set(const QString& dottedKey, const QString& value, const Notice& notice = {});
    bool isSet(const QString& dottedKey) const;

    static QStringList knownKeys();
    // Throws RudoError naming the key and the value when set() would refuse it: unknown keys, values
    // that would not read back as given (blanks at either end, control characters) and values the
    // key's accessor would reject.
    static void validate(const QString& dottedKey, const QString& value);

    // Pass phrase of the stored-password cipher as CP932 bytes. Only when the key is absent is a
    // random one generated and stored; `notice` is then told so. A key that is present is never
    // replaced: when its value cannot be used (empty, not CP932) this throws and writes nothing.
    QByteArray passPhrase(const Notice& notice = {});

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
    int snmpAnswerTimeoutMs() const { return seconds("timeouts.snmp_answer"); }
    int telnetConnectTimeoutMs() const { return seconds("timeouts.telnet_connect"); }
    int telnetDialogueTimeoutMs() const { return seconds("timeouts.telnet_dialogue"); }
    int backupRemoteTimeoutMs() const { return seconds("backup.remote_timeout"); }
    // Lowest average rate of a transfer, bytes per second.
    qint64 minTransferRate() const { return positiveInteger("timeouts.min_rate"); }
    // Size limit of a pseudo-file read into memory, bytes.
    qint64 pseudoFileMaxBytes() const { return positiveInteger("limits.pseudo_file_max"); }
    // The longest one pseudo-file read of a backup run may take, milliseconds.
    int pseudoFileTimeoutMs() const { return seconds("limits.pseudo_file_seconds"); }
    // The most routers a bulk firmware upgrade writes to at once (1-256); 0 sets no limit of the
    // operator's, and the upgrade keeps to its own bound.
    int firmwareMaxTransfers() const;
    // Routers of a bulk upgrade that may fail before no further write starts; 0: no budget.
    int firmwareMaxFailures() const;
    // Configuration backups; each is empty when not set (see the table of keys for what that means).
    QString backupRepo() const;
    QString backupAuthorName() const;
    QString backupAuthorEmail() const;
    QString backupRemote() const;

  private:
    quint16 port(const char* key) const;
    int seconds(const char* key) const;
    int limit(const char* key) const; // a Kind::Limit setting
    qint64 positiveInteger(const char* key) const;

    // The value as it stands in the file, or nothing when the key is absent.
    std::optional<QString> storedValue(const QString& dottedKey) const;

    QString m_path;
    struct Parsed;
    std::shared_ptr<Parsed> m_parsed;
};
