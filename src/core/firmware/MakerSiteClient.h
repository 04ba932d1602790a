#pragma once

#include "core/firmware/FirmwareRules.h"
#include "core/net/FtpConnection.h"

#include <QList>
#include <QString>
#include <QStringList>

// The maker's firmware site as the firmware jobs read it: its models, a model's versions, the newest
// version and the image of a version. The main window's maker page, rudoctl's maker commands, the
// downloads and the bulk upgrade's lookup all read it here, so they agree on what the site offers.
//
// Names the site lists that are not plain (FirmwareRules::isPlainName: empty, "." or "..", a "/" or
// "\", a control character) are reported as listed, marked, and never used as part of a path: asking
// for the versions or the image of one throws before anything is sent, so no listed name can change
// which folder on the site (or on this PC) is addressed. Names are addressed exactly as the site lists
// them, letter case included; a name from elsewhere (a record's model key, the router's model) is
// matched to the listing ignoring case (indexOf). Blanks and other printable characters are plain.
//
// The client borrows a connection and adds no thread of its own: each call blocks on the network in
// the caller's thread (the maker page's work thread, rudoctl's main thread, the bulk upgrade's lookup
// thread). An abort of the connection (TransferAbort::Watch, FtpConnection::abort) ends a call with
// "Aborted" as it ends any other.
class MakerSiteClient {
  public:
    // One entry of a site folder as listed.
    struct Entry {
        QString name;
        qint64 size = -1; // -1 when the listing gives none
        bool plain = false;
    };
    // The image of a version folder.
    struct Image {
        QString name;     // empty when the folder offers none
        qint64 size = -1; // as listed
        // Names of the folder that are not plain, as listed: never taken, told by whoever cares.
        QStringList skipped;
        bool found() const { return !name.isEmpty(); }
    };

    explicit MakerSiteClient(FtpConnection& ftp) : m_ftp(ftp) {}

    // Applies the site's time limits and data mode, and logs in unless the connection is open.
    void connect(const MakerSite& site);

    // The model folders of the site root (folders and links to them), in listing order.
    QList<Entry> models();
    // The entries of a model's folder, in listing order. Throws RudoError for a model that is not
    // plain, before anything is sent.
    QList<Entry> versions(const QString& model);
    // The newest version among a model folder's entries: the last one as listed. Nullptr when the
    // folder is empty; an entry that is not plain is still the newest, and is then unusable: no older
    // version is taken in its place.
    static const Entry* newest(const QList<Entry>& versions);
    // The image a version folder offers, chosen among its plain entries by FirmwareRules::chooseImage.
    // Throws RudoError for a model or version that is not plain, before anything is sent.
    Image image(const QString& model, const QString& version);
    // The same for a version folder's path as FirmwareRules::versionDir built it from plain names.
    Image imageIn(const QString& versionDir);
    // Changes to the site root: tells whether the connection still holds, and leaves the next listing
    // unaffected (each changes folder first).
    void checkConnection();

    // The index of the name in `names` that equals `name` ignoring letter case; -1 when none does.
    static int indexOf(const QStringList& names, const QString& name);
    static QStringList names(const QList<Entry>& entries);
    // Throws RudoError ("Not a plain model name: ...", control characters shown as escapes) unless
    // `name` is plain; `what` names its role ("model", "version").
    static void requirePlain(const QString& what, const QString& name);

  private:
    QList<FtpListEntry> listIn(const QString& dir);
    FtpConnection& m_ftp;
};
