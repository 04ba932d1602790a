#include "firmware/FirmwareRules.h"

#include "settings/Settings.h"
#include "text/Regex.h"

#include <QDir>
#include <QFileInfo>

MakerSite MakerSite::fromSettings(const Settings& s) {
    MakerSite m;
    m.endpoint = FtpEndpoint{s.makerHost(), s.makerPort(), s.makerUser(), s.makerPassword()};
    m.timeouts = FtpTimeouts::fromSettings(s);
    return m;
}

namespace FirmwareRules {

QString siteRoot() {
    return QStringLiteral("/pub/firm/korvanet/");
}
QString modelDir(const QString& model) {
    return siteRoot() + model + QLatin1Char('/');
}
QString versionDir(const QString& model, const QString& version) {
    return modelDir(model) + version + QLatin1Char('/');
}

bool isPlainName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F ||
            c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

int chooseImage(const QList<FtpListEntry>& entries) {
    int chosen = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const QString& n = entries[i].name;
        if (RegexMatch(QStringLiteral(".frm"), n) || RegexMatch(QStringLiteral("FIRM"), n))
            chosen = i;
    }
    return chosen;
}

QString newestVersion(const QList<FtpListEntry>& entries) {
    return entries.isEmpty() ? QString() : entries.last().name;
}

bool isSingleImageModel(const QString& modelKey) {
    return RegexMatch(QStringLiteral("j4|j6|k3"), modelKey);
}

QString cacheDir(const QString& startDir, const QString& model, const QString& version) {
    return startDir + QStringLiteral("/tmp/") + model + QLatin1Char('/') + version;
}

QString findCachedImage(const QString& dir) {
    const QDir d(dir);
    if (!d.exists())
        return {};
    for (const QString& pattern : {QStringLiteral("*.frm"), QStringLiteral("*FIRM")}) {
        const QStringList files = d.entryList({pattern}, QDir::Files | QDir::Readable | QDir::NoDotAndDotDot,
                                              QDir::Name | QDir::IgnoreCase);
        if (!files.isEmpty())
            return d.filePath(files.first());
    }
    return {};
}

QString installedVersion(const QString& storedVersion) {
    return RegexReplace(storedVersion, QStringLiteral("^(.*) .+"), QStringLiteral("$1"));
}

} // namespace FirmwareRules
