/*
 * Checks the rules that pick the firmware image from a site listing, name versions and folders,
 * and decide under which name an image goes to the router. Rules that work on strings alone run
 * through case tables, with listings built by one shared helper so that only names and their order
 * matter. The cache lookups need real files, so those tests fill a temporary folder step by step
 * and look again after each change. One test goes through Settings and checks the range of a
 * stored number.
 */
#include "Error.h"
#include "firmware/FirmwareRules.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Entries differ in nothing but their names and keep the order given, so a rule's result can come
// only from those two.
QList<FtpListEntry> entries(const QStringList& names) {
    QList<FtpListEntry> out;
    for (const QString& n : names)
        out << FtpListEntry{n, 100, false, false, n};
    return out;
}

// Turns the index from chooseImage into a name. A negative index means no match and must not be
// used on the list.
QString chosen(const QStringList& names) {
    const auto e = entries(names);
    const int i = FirmwareRules::chooseImage(e);
    return i < 0 ? QStringLiteral("<none>") : e[i].name;
}

} // namespace

// The rule lets a site name serve as one local file name: both kinds of slash, the dot entries and
// control characters fail, even 0x85 above ASCII, while blanks, brackets and Japanese letters
// pass. The NUL is added as a QChar because a literal converted to QString would end there.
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
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareRules::newestVersion(entries(c.names)), c.newest)
            << c.names.join(',').toStdString();
}

// Only the last field goes: with a date and a time stored, 12:00 is dropped and the date stays.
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
    // The match is case-sensitive, and a prefix does not spoil it: xj4 counts, J4 does not.
    for (const char* m : {"j4", "j6", "k3", "xj4"})
        EXPECT_TRUE(FirmwareRules::isSingleImageModel(QLatin1String(m))) << m;
    for (const char* m : {"k5", "k7", "k70v2", "J4", ""})
        EXPECT_FALSE(FirmwareRules::isSingleImageModel(QLatin1String(m))) << m;
    // The site path ends in a slash and the cache path does not, so a file name joined to the
    // cache path needs its own.
    EXPECT_EQ(FirmwareRules::versionDir("k70", "03.00(01)"), "/pub/firm/korvanet/k70/03.00(01)/");
    EXPECT_EQ(FirmwareRules::cacheDir("/s", "k70", "1"), "/s/tmp/k70/1");
}

TEST(FirmwareRules, CachedImagePrefersFrmThenFirmIgnoringCase) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto touch = [&](const QString& n) {
        QFile f(dir.filePath(n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.filePath("missing")), QString());
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), QString()); // a folder without an image
    touch("readme.txt");
    touch("J4firm");
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), dir.filePath("J4firm"));
    // Either .frm file now beats J4firm. b.FRM is created first and a.frm is still found, so
    // creation order does not decide.
    touch("b.FRM");
    touch("a.frm");
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), dir.filePath("a.frm"));
}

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
    // 65535 is the upper limit, so 65536 is the first number refused. A refused value throws and
    // leaves the earlier setting in force.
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
    EXPECT_EQ(FirmwareRules::chooseImage(entries), 0);
    // Without k70.frm the list still holds BOOTFIRM, which has the form of an image name and would
    // be chosen but for the exclusion.
    EXPECT_EQ(FirmwareRules::chooseImage(entries.mid(1)), -1);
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

TEST(FirmwareRules, CacheMarkerNamesTheStoredImage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("J4FIRM.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), QString()); // no wildcard finds it
    FirmwareRules::writeImageMarker(dir.path(), "J4FIRM.bin");
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), dir.filePath("J4FIRM.bin"));
    // The earlier marker no longer helps after this call: J4FIRM.bin is still in the folder but is
    // not found.
    FirmwareRules::writeImageMarker(dir.path(), "../J4FIRM.bin"); // not a plain name: ignored
    EXPECT_EQ(FirmwareRules::findCachedImage(dir.path()), QString());
}
