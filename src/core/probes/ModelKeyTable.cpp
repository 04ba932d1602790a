#include "core/probes/ModelKeyTable.h"

#include "core/text/Regex.h"

#include <initializer_list>

namespace {

struct Entry {
    const char* found; // pattern searched in the device text
    const char* key;
    const char* keyV2; // with the version-2 marker; nullptr where the entry has none
};

// Indexed by entry number - 1.
constexpr Entry kEntries[] = {
    {"K70", "k70", "k70v2"}, {"K7", "k7", "k7v2"},  {"K9", "k9", "k9v2"},  {"K5", "k5", nullptr},
    {"J4", "j4", nullptr},   {"J6", "j6", nullptr}, {"K3", "k3", nullptr},
};

// Numbers must lie between 1 and the table's length. With "K70 V02.1", entries from 1 and marker
// "V02\\.", entry 1 matches and gives "k70v2"; "K70 V01.1" gives "k70".
QString lookUp(const QString& text, std::initializer_list<int> entries, const char* marker) {
    for (const int number : entries) {
        const Entry& e = kEntries[number - 1];
        if (!RegexMatch(QLatin1String(e.found), text))
            continue;
        if (e.keyV2 && marker && RegexMatch(QLatin1String(marker), text))
            return QLatin1String(e.keyV2);
        return QLatin1String(e.key);
    }
    return {};
}

} // namespace

namespace ModelKeyTable {

QString fromSysDescr(const QString& sysDescr) {
    return lookUp(sysDescr, {1, 2, 3, 4, 5, 6, 7}, "V02\\.");
}

QString fromShowVersion(const QString& chunk) {
    return lookUp(chunk, {1, 2, 3, 4}, "V02");
}

QString fromDescription(const QString& description) {
    return lookUp(description, {7, 5, 6}, nullptr);
}

bool isSingleImage(const QString& modelKey) {
    return RegexMatch(QStringLiteral("j4|j6|k3"), modelKey);
}

QString sysDescrVersion(const QString& sysDescr, const QString& modelKey) {
    QString version = RegexReplace(sysDescr, QStringLiteral(".*Ver.* V(.*)"), QStringLiteral("V$1"));
    // Catches text the first cut left alone: "J4 A V01.02" has no "Ver", so this step yields
    // "V01.02".
    if (isSingleImage(modelKey))
        version = RegexReplace(version, QStringLiteral(".* A V(.*)"), QStringLiteral("V$1"));
    return version;
}

QString showVersionVersion(const QString& chunk) {
    return RegexReplace(chunk, QStringLiteral(".*Firmware version: (.+?)\\n.*"), QStringLiteral("$1"));
}

// The greedy group runs to the last bracket that has text after it: "description: K3 A V01.02 (x)"
// gives "K3 A V01.02 ", trailing blank included.
QString hereisDescription(const QString& chunk) {
    return RegexReplace(chunk, QStringLiteral(".*description: (.+)\\(.+"), QStringLiteral("$1"));
}

QString descriptionVersion(const QString& description) {
    return RegexReplace(description, QStringLiteral(".*A V(.+)"), QStringLiteral("V$1"));
}

} // namespace ModelKeyTable
