#pragma once

#include "core/net/FtpTypes.h"

#include <QList>
#include <QString>

class Settings;

// The maker's firmware site and the rules the firmware jobs apply to its listings and to the local
// firmware cache.

// Where the maker's site is and how the jobs log in to it.
struct MakerSite {
    FtpEndpoint endpoint; // anonymous login by default (maker.* settings)
    FtpTimeouts timeouts;
    FtpDataMode dataMode = FtpDataMode::Active; // the jobs use active data connections
    static MakerSite fromSettings(const Settings& s);
};

namespace FirmwareRules {

// "/pub/firm/korvanet/", its model folders and version folders (with the closing "/").
QString siteRoot();
QString modelDir(const QString& model);
QString versionDir(const QString& model, const QString& version);

// A name from a listing may become part of a local path only when it is a plain name: not empty, not
// "." or "..", no "/" or "\", no NUL or other control character. Anything else is skipped.
bool isPlainName(const QString& name);

// The names the router gives a meaning of its own (status reports, boot selections, RESET, the
// sides' configurations), compared ignoring case: a file from the site must never be stored under
// one of them.
bool isPseudoFileName(const QString& name);

// The image of a version folder's listing: entries in listing order; a name matching ".frm" (the
// letters frm after at least one character) is taken, else a name matching "FIRM"; each entry taken
// replaces the previous one, so the last matching entry wins. Names of router pseudo-files are never
// taken. Returns the index, -1 for none. The download, the writes and the bulk upgrade all decide by
// this one rule.
int chooseImage(const QList<FtpListEntry>& entries);

// Models "j4", "j6", "k3" (matched anywhere in the key) keep one image, stored under its own name.
bool isSingleImageModel(const QString& modelKey);

// The firmware cache folder: startDir/tmp/<model>/<version>.
QString cacheDir(const QString& startDir, const QString& model, const QString& version);

// The file of a version folder that names the image the download stored there, and its size.
QString imageMarkerName();
// Records `imageName` (of `size` bytes) as the image of the folder `dir`: the marker is replaced in one
// step and made durable. Throws RudoError.
void writeImageMarker(const QString& dir, const QString& imageName, qint64 size);

// The one test of "this version is already on the PC", for the bulk upgrade's lookup and for the
// downloads (the maker page's and rudoctl's): the folder's marker names a plain file that is there,
// of the size the marker records (markers of earlier versions record none), and, when the site's
// listing told us which image it offers (`siteName` not empty), that is the image named, with the
// listed `siteSize` where that is known (> 0). Returns the image's path; empty when the folder holds
// no whole image: missing, without a marker (a download that never finished writes none), or with
// an image cut short or replaced since.
QString completeImage(const QString& dir, const QString& siteName = {}, qint64 siteSize = -1);

// The name under which an image goes to a router: its own name for the single-image models, else
// the side's "SIDE-A.frm" / "SIDE-B.frm" (sideB false / true). Empty when the image's own name is a
// pseudo-file name (it is not written at all).
QString routerImageName(const QString& modelKey, const QString& imageName, bool sideB);

// The installed version as the upgrade compares it: the stored VERSION with "^(.*) .+" replaced by
// "$1" (the text before the last blank that has something after it).
QString installedVersion(const QString& storedVersion);

} // namespace FirmwareRules
