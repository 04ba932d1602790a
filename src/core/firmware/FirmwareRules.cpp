#include "core/firmware/FirmwareRules.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/settings/Settings.h"
#include "core/text/Regex.h"

#include <QDir>
#include <QFile>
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
        // The backslash is refused too because it separates folders on Windows. The category test
        // adds the control characters from 0x80 to 0x9F, which the two numeric tests let through.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F ||
            c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool isPseudoFileName(const QString& name) {
    static const QStringList names{QStringLiteral("FIRMINFO"),  QStringLiteral("CONFINFO"),
                                   QStringLiteral("BOOTFIRM"),  QStringLiteral("BOOTCONF"),
                                   QStringLiteral("RESET"),     QStringLiteral("SIDE-A.cfg"),
                                   QStringLiteral("SIDE-B.cfg")};
    return names.contains(name, Qt::CaseInsensitive);
}

int chooseImage(const QList<FtpListEntry>& entries) {
    int chosen = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const QString& n = entries[i].name;
        // This must come before the patterns, since "FIRMINFO" itself matches "FIRM". With a.frm,
        // b.frm, FIRMINFO the result is 1, not 2.
        if (isPseudoFileName(n))
            continue;
        if (RegexMatch(QStringLiteral(".frm"), n) || RegexMatch(QStringLiteral("FIRM"), n))
            chosen = i;
    }
    return chosen;
}

bool isSingleImageModel(const QString& modelKey) {
    return RegexMatch(QStringLiteral("j4|j6|k3"), modelKey);
}

QString cacheDir(const QString& startDir, const QString& model, const QString& version) {
    return startDir + QStringLiteral("/tmp/") + model + QLatin1Char('/') + version;
}

QString imageMarkerName() {
    return QStringLiteral(".image-name");
}

void writeImageMarker(const QString& dir, const QString& imageName, qint64 size) {
    const QString path = QDir(dir).filePath(imageMarkerName());
    const QString failure =
        AtomicFile::replace(path, imageName.toUtf8() + '\n' + QByteArray::number(size) + '\n');
    if (!failure.isEmpty())
        throw RudoError(QStringLiteral("Cannot write %1: %2").arg(path, failure));
}

QString completeImage(const QString& dir, const QString& siteName, qint64 siteSize) {
    const QDir d(dir);
    QFile marker(d.filePath(imageMarkerName()));
    if (!marker.open(QIODevice::ReadOnly))
        return {};
    // A marker is a name and a number; anything longer is not one of ours.
    const QList<QByteArray> lines = marker.read(4096).split('\n');
    const QString name = QString::fromUtf8(lines.value(0)).trimmed();
    if (!isPlainName(name) || isPseudoFileName(name))
        return {};
    qint64 recorded = -1;
    const QByteArray sizeLine = lines.value(1).trimmed();
    if (!sizeLine.isEmpty()) {
        bool ok = false;
        recorded = sizeLine.toLongLong(&ok);
        if (!ok || recorded <= 0)
            return {};
    }
    const QFileInfo image(d.filePath(name));
    if (!image.isFile() || image.isSymLink())
        return {};
    if (recorded > 0 && image.size() != recorded)
        return {};
    if (!siteName.isEmpty() && (name != siteName || (siteSize > 0 && image.size() != siteSize)))
        return {};
    return image.filePath();
}

QString routerImageName(const QString& modelKey, const QString& imageName, bool sideB) {
    // Two-sided models ignore imageName; single-image models ignore sideB.
    if (!isSingleImageModel(modelKey))
        return sideB ? QStringLiteral("SIDE-B.frm") : QStringLiteral("SIDE-A.frm");
    if (!isPlainName(imageName) || isPseudoFileName(imageName))
        return {};
    return imageName;
}

QString installedVersion(const QString& storedVersion) {
    // The first group is greedy, so only the last part is cut: "A B C" becomes "A B".
    return RegexReplace(storedVersion, QStringLiteral("^(.*) .+"), QStringLiteral("$1"));
}

} // namespace FirmwareRules
