#include "core/settings/Settings.h"

#include "core/Error.h"
#include "core/settings/IniText.h"
#include "core/settings/SettingsFile.h"
#include "core/text/ControlCharacter.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace {

enum class Kind {
    Text,
    Host,       // not empty
    PassPhrase, // not empty, representable in CP932
    Port,       // 1-65535
    Seconds,    // a time limit: more than 0 (at least 1 ms once rounded) and at most one day
    Count,      // a whole number above 0
    Limit,      // a whole number from 0 (no limit) to kMaxLimit
};

struct KeyInfo {
    const char* key;
    const char* defaultValue;
    Kind kind;
};

constexpr const char* kPassPhraseKey = "cipher.pass_phrase";

// Time limits are in seconds. They bound every wait on a peer so a dead router or server ends in an
// error instead of a hang.
constexpr KeyInfo kKeys[] = {
    {kPassPhraseKey, "", Kind::PassPhrase},
    {"maker.host", "ftp.korvanet.example", Kind::Host},
    {"maker.port", "21", Kind::Port},
    {"maker.user", "anonymous", Kind::Text},
    {"maker.password", "rudodovu@example.com", Kind::Text},
    {"router.ftp_port", "21", Kind::Port},
    {"router.telnet_port", "23", Kind::Port},
    {"router.snmp_port", "161", Kind::Port},
    {"timeouts.connect", "10", Kind::Seconds},
    {"timeouts.reply", "30", Kind::Seconds},
    {"timeouts.data_idle", "60", Kind::Seconds},
    {"timeouts.reset_reply", "30", Kind::Seconds},
    // Device probes: an SNMP answer, a Telnet connection attempt and a whole Telnet dialogue.
    {"timeouts.snmp_answer", "5", Kind::Seconds},
    {"timeouts.telnet_connect", "10", Kind::Seconds},
    {"timeouts.telnet_dialogue", "60", Kind::Seconds},
    // A transfer that averages fewer bytes per second than this (after its first data-idle period)
    // is given up: a trickle would otherwise never end.
    {"timeouts.min_rate", "1024", Kind::Count},
    // The most bytes a status report or configuration read into memory may have.
    {"limits.pseudo_file_max", "16777216", Kind::Count},
    // The longest a whole status report or configuration read may take: a router that sends just
    // fast enough for timeouts.min_rate would otherwise hold a backup run for hours.
    {"limits.pseudo_file_seconds", "120", Kind::Seconds},
    // Firmware distribution: the most routers a bulk upgrade writes to at the same time, 1 to 256; 0 sets
    // no limit of the operator's, and the upgrade's own bound (64 at once) applies.
    {"firmware.max_transfers", "0", Kind::Limit},
    {"firmware.max_failures", "0", Kind::Limit},
    // Configuration backups: the git repository (empty: "backup" beside the inventory), the commits'
    // author (empty: the user's name and user@host), a remote the branch is merged with and pushed to
    // after a run (empty: none), and the longest wait on that remote without progress.
    {"backup.repo", "", Kind::Text},
    {"backup.author_name", "", Kind::Text},
    {"backup.author_email", "", Kind::Text},
    {"backup.remote", "", Kind::Text},
    {"backup.remote_timeout", "60", Kind::Seconds},
};

constexpr double kMaxSeconds = 86400;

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

const KeyInfo& requireKey(const QString& dottedKey) {
    const KeyInfo* k = findKey(dottedKey);
    if (!k)
        throw RudoError(
            QStringLiteral("Unknown setting \"%1\"; known settings: %2")
                .arg(VisibleText::escaped(dottedKey), Settings::knownKeys().join(QStringLiteral(", "))));
    return *k;
}

QString sectionOf(const QString& dottedKey) {
    return dottedKey.section(QLatin1Char('.'), 0, 0);
}
QString nameOf(const QString& dottedKey) {
    return dottedKey.section(QLatin1Char('.'), 1);
}

bool isDigits(const QString& v) {
    if (v.isEmpty())
        return false;
    for (QChar c : v)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

std::optional<quint16> parsePort(const QString& v) {
    bool ok = false;
    const uint n = v.toUInt(&ok);
    if (!isDigits(v) || !ok || n == 0 || n > 65535)
        return std::nullopt;
    return static_cast<quint16>(n);
}

std::optional<qint64> parseCount(const QString& v) {
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!isDigits(v) || !ok || n <= 0)
        return std::nullopt;
    return n;
}

// The most routers written at once that a limit may name: every one is a thread of its own.
constexpr int kMaxLimit = 65535;

// A count that may be 0 (no limit), at most kMaxLimit.
std::optional<int> parseLimit(const QString& v) {
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!isDigits(v) || !ok || n < 0 || n > kMaxLimit)
        return std::nullopt;
    return n;
}

// Milliseconds. Plain decimal notation only (an exponent is allowed): no sign, nan or inf.
std::optional<int> parseSeconds(const QString& v) {
    static const QRegularExpression form(
        QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    bool ok = false;
    const double s = v.toDouble(&ok);
    if (!form.match(v).hasMatch() || !ok || !std::isfinite(s) || s <= 0 || s > kMaxSeconds)
        return std::nullopt;
    const qint64 ms = std::llround(s * 1000);
    if (ms < 1)
        return std::nullopt;
    return static_cast<int>(ms);
}

// What is wrong with `value` for the key, or an empty text when nothing is.
QString problemWith(const KeyInfo& info, const QString& value) {
    switch (info.kind) {
    case Kind::Text:
        return {};
    case Kind::Host:
        return value.isEmpty() ? QStringLiteral("a host name or address is needed") : QString();
    case Kind::PassPhrase: {
        QByteArray bytes;
        if (value.isEmpty())
            return QStringLiteral("the cipher's pass phrase cannot be empty");
        if (!Cp932::tryEncode(value, bytes))
            return QStringLiteral(
                "the cipher's pass phrase holds a character that code page 932 cannot represent");
        return {};
    }
    case Kind::Port:
        return parsePort(value) ? QString() : QStringLiteral("a port is a whole number from 1 to 65535");
    case Kind::Seconds:
        return parseSeconds(value)
                   ? QString()
                   : QStringLiteral("a time limit is a number of seconds above 0 (at least 0.001) "
                                    "and at most 86400, such as 30 or 2.5");
    case Kind::Count:
        return parseCount(value) ? QString() : QStringLiteral("a whole number above 0 is needed");
    case Kind::Limit:
        return parseLimit(value) ? QString() : QStringLiteral("a whole number is needed, 0 meaning no limit");
    }
    return {};
}

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString quoted(const QString& value) {
    return QLatin1Char('"') + VisibleText::escaped(value) + QLatin1Char('"');
}

QString generatedPhrase() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString phrase;
    for (int i = 0; i < 24; ++i)
        phrase += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]);
    return phrase;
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

void Settings::setPathOverride(const QString& path) {
    pathOverride() = path;
}

Settings::Settings() : Settings(defaultPath()) {}
Settings::Settings(const QString& path) : m_path(path), m_parsed(std::make_shared<Parsed>()) {}

QStringList Settings::knownKeys() {
    QStringList out;
    for (const KeyInfo& k : kKeys)
        out << QLatin1String(k.key);
    return out;
}

void Settings::validate(const QString& dottedKey, const QString& value) {
    const KeyInfo& info = requireKey(dottedKey);
    if (!value.isEmpty() && (isBlank(value.front()) || isBlank(value.back())))
        throw RudoError(QStringLiteral("Refused %1 = %2: blanks at the start or end of a value are not kept.")
                            .arg(dottedKey, quoted(value)));
    if (FirstControlCharacter(value) >= 0 || !value.isValidUtf16())
        throw RudoError(
            QStringLiteral("Refused %1 = %2: a value cannot hold line breaks, tabs or other control "
                           "characters.")
                .arg(dottedKey, quoted(value)));
    const QString problem = problemWith(info, value);
    if (!problem.isEmpty())
        throw RudoError(QStringLiteral("Refused %1 = %2: %3.").arg(dottedKey, quoted(value), problem));
}

namespace {

// What stat says of the file, to tell whether it has changed since it was read.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileStamp(const struct stat& st)
        : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim), changed(st.st_ctim) {}

    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
               same(changed, o.changed);
    }

    // Changed so shortly before `now` that another change could follow with the same stamp: file
    // times are taken from a clock that ticks coarsely, on some file systems in whole seconds.
    bool tooRecent(const timespec& now) const {
        constexpr time_t kMargin = 2;
        return changed.tv_sec >= now.tv_sec - kMargin;
    }

  private:
    static bool same(const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
};

} // namespace

struct Settings::Parsed {
    std::mutex mutex;
    bool known = false;                  // the fields below describe the file as last read
    std::optional<FileStamp> stamp;      // nothing when the stamp cannot vouch for the content
    QByteArray bytes;                    // what was parsed
    std::shared_ptr<const IniText> text; // null when no file was there
};

std::optional<QString> Settings::storedValue(const QString& dottedKey) const {
    std::shared_ptr<const IniText> text;
    {
        const std::lock_guard<std::mutex> guard(m_parsed->mutex);
        Parsed& p = *m_parsed;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct stat st {};
        const bool statted = ::stat(QFile::encodeName(m_path).constData(), &st) == 0 && S_ISREG(st.st_mode);
        const std::optional<FileStamp> stamp = statted ? std::optional<FileStamp>(st) : std::nullopt;
        if (p.known && p.text && stamp && p.stamp == stamp) {
            text = p.text;
        } else {
            // Read (this also says why a file that is not a regular one cannot be used) and parse
            // again only when the bytes differ from those parsed last.
            p.known = false;
            const std::optional<QByteArray> bytes = SettingsFile::read(m_path);
            if (bytes && !(p.text && p.bytes == *bytes)) {
                p.text = std::make_shared<const IniText>(IniText::parse(*bytes, m_path));
                p.bytes = *bytes;
            } else if (!bytes) {
                p.text.reset();
                p.bytes.clear();
            }
            p.stamp = stamp && !stamp->tooRecent(now) ? stamp : std::nullopt;
            p.known = true;
            text = p.text;
        }
    }
    if (!text)
        return std::nullopt;
    const QStringList values = text->values(sectionOf(dottedKey), nameOf(dottedKey));
    if (values.size() > 1)
        throw RudoError(
            QStringLiteral("The settings file %1 has %2 more than once; delete all but one of them.")
                .arg(m_path, dottedKey));
    if (values.isEmpty())
        return std::nullopt;
    return values.first();
}

QString Settings::get(const QString& dottedKey) const {
    const KeyInfo& info = requireKey(dottedKey);
    return storedValue(dottedKey).value_or(QLatin1String(info.defaultValue));
}

bool Settings::isSet(const QString& dottedKey) const {
    requireKey(dottedKey);
    return storedValue(dottedKey).has_value();
}

void Settings::set(const QString& dottedKey, const QString& value, const Notice& notice) {
    validate(dottedKey, value);
    const QString path = m_path;
    SettingsFile::update(
        path,
        [&](const std::optional<QByteArray>& current) -> std::optional<SettingsFile::Content> {
            IniText ini = current ? IniText::parse(*current, path) : IniText();
            ini.setValue(sectionOf(dottedKey), nameOf(dottedKey), value, path);
            const QString phraseKey = QLatin1String(kPassPhraseKey);
            const bool secret = !ini.values(sectionOf(phraseKey), nameOf(phraseKey)).isEmpty();
            return SettingsFile::Content{ini.toBytes(), secret};
        },
        notice);
}

QByteArray Settings::passPhrase(const Notice& notice) {
    const QString key = QLatin1String(kPassPhraseKey);
    const auto usable = [&](const QString& phrase) {
        QByteArray bytes;
        if (phrase.isEmpty())
            throw RudoError(
                QStringLiteral("The settings file %1 has an empty %2. Set the installation's pass phrase "
                               "(rudoctl config set %2 PHRASE), or delete the line to have a new one "
                               "generated; records read back only under the phrase they were written "
                               "with.")
                    .arg(m_path, key));
        if (!Cp932::tryEncode(phrase, bytes))
            throw RudoError(
                QStringLiteral("The setting %2 in the settings file %1 holds a character that code page "
                               "932 cannot represent, so it cannot be the cipher's pass phrase. Nothing "
                               "was changed.")
                    .arg(m_path, key));
        return bytes;
    };
    if (const std::optional<QString> stored = storedValue(key))
        return usable(*stored);

    // Absent: generate one, unless another program stored one meanwhile (checked under the lock).
    const QString phrase = generatedPhrase();
    const bool written = SettingsFile::update(
        m_path,
        [&](const std::optional<QByteArray>& current) -> std::optional<SettingsFile::Content> {
            IniText ini = current ? IniText::parse(*current, m_path) : IniText();
            const QStringList present = ini.values(sectionOf(key), nameOf(key));
            if (!present.isEmpty())
                return std::nullopt;
            ini.setValue(sectionOf(key), nameOf(key), phrase, m_path);
            return SettingsFile::Content{ini.toBytes(), true};
        },
        notice);
    if (!written)
        return usable(storedValue(key).value_or(QString()));
    if (notice)
        notice(QStringLiteral("No cipher pass phrase was configured; a new random one was stored in %1. "
                              "Records written from now on read back only with this pass phrase.")
                   .arg(m_path));
    return usable(phrase);
}

quint16 Settings::port(const char* key) const {
    const QString k = QLatin1String(key);
    const QString v = get(k);
    if (const std::optional<quint16> p = parsePort(v))
        return *p;
    throw RudoError(
        QStringLiteral("The setting %1 in %2 is not a port number (1-65535): %3").arg(k, m_path, quoted(v)));
}

qint64 Settings::positiveInteger(const char* key) const {
    const QString k = QLatin1String(key);
    const QString v = get(k);
    if (const std::optional<qint64> n = parseCount(v))
        return *n;
    throw RudoError(
        QStringLiteral("The setting %1 in %2 is not a whole number above 0: %3").arg(k, m_path, quoted(v)));
}

int Settings::seconds(const char* key) const {
    const QString k = QLatin1String(key);
    const QString v = get(k);
    if (const std::optional<int> ms = parseSeconds(v))
        return *ms;
    throw RudoError(
        QStringLiteral("The setting %1 in %2 is not a time limit in seconds (above 0, at most 86400): %3")
            .arg(k, m_path, quoted(v)));
}

int Settings::firmwareMaxTransfers() const {
    return limit("firmware.max_transfers");
}

int Settings::firmwareMaxFailures() const {
    return limit("firmware.max_failures");
}

QString Settings::backupRepo() const {
    return get("backup.repo");
}

QString Settings::backupAuthorName() const {
    return get("backup.author_name");
}

QString Settings::backupAuthorEmail() const {
    return get("backup.author_email");
}

QString Settings::backupRemote() const {
    return get("backup.remote");
}

int Settings::limit(const char* key) const {
    const QString k = QLatin1String(key);
    const QString v = get(k);
    if (const std::optional<int> n = parseLimit(v))
        return *n;
    throw RudoError(QStringLiteral("The setting %1 in %2 is not a whole number from 0 (no limit) to %3: %4")
                        .arg(k, m_path)
                        .arg(kMaxLimit)
                        .arg(quoted(v)));
}
