/*
 * Checks the firmware rules for which names a site may supply, which listed entry is the image or
 * newest version, where files go, and when a cached image counts as whole. Most tests run a table
 * of cases through one function and print the failing input. The name and version rules work on
 * values in memory, while the settings and cache tests use temporary folders. The cache test joins
 * two functions through the file .image-name: writeImageMarker records a name and size, and
 * completeImage compares them with the file on disk.
 */
#include "core/Error.h"
#include "core/firmware/FirmwareRules.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/settings/Settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// True only if the file opened and took every byte, so callers can assert on it. The folder must
// exist already, since QFile creates none. The file is closed when f goes out of scope, before the
// caller reads it.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Keeps the order of the names, because the choice under test depends on position. The other
// fields are the same for each entry, so only name and order can decide.
QList<FtpListEntry> entries(const QStringList& names) {
    QList<FtpListEntry> out;
    for (const QString& n : names)
        out << FtpListEntry{n, 100, false, false, n};
    return out;
}

QString chosen(const QStringList& names) {
    const auto e = entries(names);
    const int i = FirmwareRules::chooseImage(e);
    return i < 0 ? QStringLiteral("<none>") : e[i].name;
}

} // namespace

// Blanks and non-ASCII letters are allowed; empty names, dot names, both kinds of slash and
// control characters are not, up to DEL (0x7f) and 0x85. The NUL case is joined from parts because
// a plain literal would end at the NUL.
TEST(FirmwareRules, PlainNames) {
    struct Case {
        QString name;
        bool plain;
    } cases[] = {
        {"k70", true},
        {"03.00(01)", true},
        {"image file.frm", true},
        {"ファーム.frm", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../k70", false},
        {"a/b", false},
        {"a\\b", false},
        {"..\\..\\x.frm", false},
        {QString("a") + QChar(0) + "b", false},
        {"a\nb.frm", false},
        {"a\rb", false},
        {"a\x1b[2Jb", false},
        {QString("a") + QChar(0x7f), false},
        {QString("a") + QChar(0x85), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareRules::isPlainName(c.name), c.plain) << c.name.toStdString();
}

// The first two cases hold the same names in opposite order: both match, and the one at index 1
// wins each time.
TEST(FirmwareRules, ImageChoiceTakesTheLastMatchingEntry) {
    struct Case {
        QStringList names;
        QString expected;
    } cases[] = {
        {{"image.frm", "IMGFIRM"}, "IMGFIRM"},
        {{"IMGFIRM", "image.frm"}, "image.frm"},
        {{"a.frm", "readme.txt"}, "a.frm"},
        {{"readme.txt"}, "<none>"},
        {{}, "<none>"},
        {{"frm"}, "<none>"},      // "frm" needs a character before it
        {{"xfrm"}, "xfrm"},       // "." is any character
        {{"firm.bin"}, "<none>"}, // case-sensitive
        {{"J4FIRM", "notes"}, "J4FIRM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chosen(c.names), c.expected) << c.names.join(',').toStdString();
}

// Position alone decides, so even readme.txt is returned when it is listed last.
TEST(FirmwareRules, NewestVersionIsTheLastEntryAsListed) {
    struct Case {
        QStringList names;
        QString newest;
    } cases[] = {
        {{"02.00(00)", "02.01(00)", "03.00(01)"}, "03.00(01)"},
        {{"03.00(01)", "02.00(00)"}, "02.00(00)"}, // no sorting
        {{"1.9", "1.10"}, "1.10"},
        {{"02.00(00)", "readme.txt"}, "readme.txt"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        QList<MakerSiteClient::Entry> versions;
        for (const QString& n : c.names)
            versions.append({n, 100, true});
        const MakerSiteClient::Entry* newest = MakerSiteClient::newest(versions);
        // A null result becomes a null QString, which compares equal to the "" expected for an
        // empty list.
        EXPECT_EQ(newest ? newest->name : QString(), c.newest) << c.names.join(',').toStdString();
    }
}

// Only the last blank counts: "03.00(01) 2026/01/01 12:00" loses just "12:00" and keeps the date.
TEST(FirmwareRules, InstalledVersionDropsTheLastBlankAndWhatFollows) {
    struct Case {
        QString stored;
        QString installed;
    } cases[] = {
        {"03.00(01)", "03.00(01)"},
        {"03.00(01) 2026/01/01", "03.00(01)"},
        {"03.00(01) 2026/01/01 12:00", "03.00(01) 2026/01/01"},
        {"03.00(01) ", "03.00(01) "}, // a blank with nothing after it stays
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareRules::installedVersion(c.stored), c.installed) << c.stored.toStdString();
}

TEST(FirmwareRules, SingleImageModelsAndSiteLayout) {
    for (const char* m : {"j4", "j6", "k3", "xj4"})
        EXPECT_TRUE(FirmwareRules::isSingleImageModel(QLatin1String(m))) << m;
    for (const char* m : {"k5", "k7", "k70v2", "J4", ""})
        EXPECT_FALSE(FirmwareRules::isSingleImageModel(QLatin1String(m))) << m;
    // The site folder ends in a slash and the cache folder does not, so a file name is appended
    // differently to each.
    EXPECT_EQ(FirmwareRules::versionDir("k70", "03.00(01)"), "/pub/firm/korvanet/k70/03.00(01)/");
    EXPECT_EQ(FirmwareRules::cacheDir("/s", "k70", "1"), "/s/tmp/k70/1");
}

// The range is 0 to 65535, and 0 is also what an unset value reads as.
TEST(FirmwareRules, MaxTransfersSetting) {
    QTemporaryDir dir;
    Settings s(dir.filePath("s.ini"));
    EXPECT_EQ(s.firmwareMaxTransfers(), 0);
    s.set("firmware.max_transfers", "8");
    EXPECT_EQ(s.firmwareMaxTransfers(), 8);
    s.set("firmware.max_transfers", "65535");
    EXPECT_EQ(s.firmwareMaxTransfers(), 65535);
    s.set("firmware.max_transfers", "0");
    EXPECT_EQ(s.firmwareMaxTransfers(), 0);
    // Covers one below the range, one above it, and a number too large for 32 bits, besides text
    // that is no whole number.
    for (const char* bad : {"-1", "x", "1.5", "", "65536", "99999999999"})
        EXPECT_THROW(s.set("firmware.max_transfers", bad), RudoError) << bad;
    EXPECT_EQ(s.firmwareMaxTransfers(), 0);
}

TEST(FirmwareRules, PseudoFileNamesAreNeverImagesOrTargets) {
    QList<FtpListEntry> entries;
    for (const char* n : {"k70.frm", "BOOTFIRM", "firminfo", "Side-A.cfg", "RESET"}) {
        FtpListEntry e;
        e.name = QLatin1String(n);
        entries << e;
    }
    // BOOTFIRM comes later and ends in FIRM like the accepted IMGFIRM, so only the ban on
    // pseudo-file names leaves index 0 as the choice.
    EXPECT_EQ(FirmwareRules::chooseImage(entries), 0);
    EXPECT_EQ(FirmwareRules::chooseImage(entries.mid(1)), -1);
    // A two-side model's image is renamed after the side, whatever it was called. A single-image
    // model keeps the image's own name, and a pseudo-file name in any case gives an empty target.
    struct Case {
        const char* model;
        const char* image;
        bool sideB;
        const char* target;
    } cases[] = {{"k70", "K70FIRM.bin", false, "SIDE-A.frm"},
                 {"k70", "k70.frm", true, "SIDE-B.frm"},
                 {"j4", "J4FIRM.bin", false, "J4FIRM.bin"},
                 {"j6", "BootFirm", false, ""},
                 {"k3", "FIRMINFO", false, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareRules::routerImageName(QLatin1String(c.model), QLatin1String(c.image), c.sideB),
                  QLatin1String(c.target))
            << c.image;
}

// A version folder counts as holding its image only when the marker, written last, names a whole
// file: what a killed download, an image cut short or a folder filled by hand leaves does not count.
TEST(FirmwareRules, CompleteImageNeedsTheMarkerAndTheWholeImage) {
    // A marker holds the name on its first line and the size on its second, which may be absent.
    // An empty siteName with size -1 stands for no listing to compare with.
    struct Case {
        const char* what;
        QByteArray marker; // the marker's bytes; null: no marker
        qint64 imageBytes; // k70.frm's size; -1: no such file
        QString siteName;
        qint64 siteSize;
        bool complete;
    } cases[] = {
        {"marker and image of its size", "k70.frm\n1000\n", 1000, {}, -1, true},
        {"the same, as the site lists it", "k70.frm\n1000\n", 1000, "k70.frm", 1000, true},
        {"an earlier version's marker, name only", "k70.frm\n", 1000, {}, -1, true},
        {"an earlier marker, checked against the site", "k70.frm\n", 1000, "k70.frm", 1000, true},
        {"an earlier marker, image shorter than the site's", "k70.frm\n", 400, "k70.frm", 1000, false},
        {"no marker", QByteArray(), 1000, {}, -1, false},
        {"image cut short", "k70.frm\n1000\n", 400, {}, -1, false},
        {"image missing", "k70.frm\n1000\n", -1, {}, -1, false},
        {"the site offers another image", "k70.frm\n1000\n", 1000, "k70new.frm", 1000, false},
        {"the site's image has another size", "k70.frm\n1000\n", 1000, "k70.frm", 2000, false},
        {"the site gives no size", "k70.frm\n1000\n", 1000, "k70.frm", -1, true},
        {"a size that is no number", "k70.frm\nlots\n", 1000, {}, -1, false},
        {"a name that is not plain", "../k70.frm\n1000\n", 1000, {}, -1, false},
        {"a pseudo-file's name", "FIRMINFO\n", 1000, {}, -1, false},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one case's image or marker from completing the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (c.imageBytes >= 0) {
            ASSERT_TRUE(writeBytes(dir.filePath("k70.frm"), QByteArray(c.imageBytes, 'x')));
        }
        // FIRMINFO exists in each case, so the pseudo-file case is refused for its name and not
        // for a missing file.
        ASSERT_TRUE(writeBytes(dir.filePath("FIRMINFO"), QByteArray(1000, 'x')));
        // Tests for null, not empty, since null is what stands for no marker at all.
        if (!c.marker.isNull()) {
            ASSERT_TRUE(writeBytes(dir.filePath(".image-name"), c.marker));
        }
        EXPECT_EQ(FirmwareRules::completeImage(dir.path(), c.siteName, c.siteSize),
                  c.complete ? dir.filePath("k70.frm") : QString())
            << c.what;
    }
    QTemporaryDir dir;
    EXPECT_EQ(FirmwareRules::completeImage(dir.filePath("missing")), QString());
    // What the download writes is what the test takes; a marker written again replaces the old one.
    ASSERT_TRUE(writeBytes(dir.filePath("J4FIRM.bin"), QByteArray(300, 'x')));
    FirmwareRules::writeImageMarker(dir.path(), "J4FIRM.bin", 300);
    EXPECT_EQ(FirmwareRules::completeImage(dir.path(), "J4FIRM.bin", 300), dir.filePath("J4FIRM.bin"));
    // The file still has 300 bytes, so a marker saying 301 must make the folder incomplete. Had
    // the old marker survived, its 300 would still match.
    FirmwareRules::writeImageMarker(dir.path(), "J4FIRM.bin", 301);
    EXPECT_EQ(FirmwareRules::completeImage(dir.path()), QString());
    // QDir::Hidden is needed to list the dot file. The exact list also shows that writing the
    // marker twice left no other file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{".image-name", "J4FIRM.bin"}));
}
