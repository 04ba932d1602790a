#include "core/firmware/MakerSiteClient.h"

#include "core/Error.h"
#include "core/text/VisibleText.h"

namespace {

MakerSiteClient::Entry entryOf(const FtpListEntry& e) {
    return {e.name, e.size, FirmwareRules::isPlainName(e.name)};
}

} // namespace

void MakerSiteClient::connect(const MakerSite& site) {
    m_ftp.setTimeouts(site.timeouts);
    m_ftp.setDataMode(site.dataMode);
    if (!m_ftp.isConnected())
        m_ftp.connectToHost(site.endpoint);
}

QList<FtpListEntry> MakerSiteClient::listIn(const QString& dir) {
    m_ftp.cwd(dir);
    return m_ftp.list();
}

QList<MakerSiteClient::Entry> MakerSiteClient::models() {
    QList<Entry> out;
    for (const FtpListEntry& e : listIn(FirmwareRules::siteRoot()))
        if (e.isDir || e.isLink)
            out << entryOf(e);
    return out;
}

QList<MakerSiteClient::Entry> MakerSiteClient::versions(const QString& model) {
    requirePlain(QStringLiteral("model"), model);
    QList<Entry> out;
    for (const FtpListEntry& e : listIn(FirmwareRules::modelDir(model)))
        out << entryOf(e);
    return out;
}

const MakerSiteClient::Entry* MakerSiteClient::newest(const QList<Entry>& versions) {
    return versions.isEmpty() ? nullptr : &versions.last();
}

MakerSiteClient::Image MakerSiteClient::image(const QString& model, const QString& version) {
    requirePlain(QStringLiteral("model"), model);
    requirePlain(QStringLiteral("version"), version);
    return imageIn(FirmwareRules::versionDir(model, version));
}

MakerSiteClient::Image MakerSiteClient::imageIn(const QString& versionDir) {
    Image out;
    QList<FtpListEntry> plain;
    for (const FtpListEntry& e : listIn(versionDir)) {
        if (FirmwareRules::isPlainName(e.name))
            plain << e;
        else
            out.skipped << e.name;
    }
    if (const int i = FirmwareRules::chooseImage(plain); i >= 0) {
        out.name = plain[i].name;
        out.size = plain[i].size;
    }
    return out;
}

void MakerSiteClient::checkConnection() {
    m_ftp.cwd(FirmwareRules::siteRoot());
}

int MakerSiteClient::indexOf(const QStringList& names, const QString& name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QStringList MakerSiteClient::names(const QList<Entry>& entries) {
    QStringList out;
    for (const Entry& e : entries)
        out << e.name;
    return out;
}

void MakerSiteClient::requirePlain(const QString& what, const QString& name) {
    if (!FirmwareRules::isPlainName(name))
        throw RudoError(QStringLiteral("Not a plain %1 name: \"%2\"").arg(what, VisibleText::escaped(name)));
}
