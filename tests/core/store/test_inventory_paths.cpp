#include "InventorySandbox.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/store/BulkPassword.h"
#include "core/store/InventoryPaths.h"
#include "core/store/RecordStore.h"

using namespace InventoryPaths;

namespace {

QString refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const RudoError& e) {
        return e.message();
    }
    return {};
}

TEST(InventoryNames, RecordAndFolderNames) {
    struct Case {
        QString name;
        bool record; // accepted as a record name
        bool folder; // accepted as a folder name
    };
    const Case cases[] = {
        {"r1", true, true},       {"新しい接続先", true, true},
        {"a b,c\"d", true, true}, {"..x", true, false}, // hidden as a folder
        {".x", true, false},      {"x..", true, true},
        {"", false, false},       {".", false, false},
        {"..", false, false},     {"a/b", false, false},
        {"a\\b", false, false},   {QString("a") + QChar(0) + "b", false, false},
        {"a\nb", false, false},   {"a\x1b[2Jb", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameProblem(c.name).isEmpty(), c.record) << c.name.toStdString();
        EXPECT_EQ(folderNameProblem(c.name).isEmpty(), c.folder) << c.name.toStdString();
    }
    // The message shows control characters as escapes, never raw.
    const QString message = refusal([] { checkRecordName("a\x1b[2Jb"); });
    EXPECT_TRUE(message.contains("\\e[2J")) << message.toStdString();
    EXPECT_FALSE(message.contains(QChar(0x1b)));
}

TEST(InventoryNames, NodePaths) {
    struct Case {
        QString nodePath;
        QStringList names; // empty with a reason: refused
        QString reason;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"office", {"office"}, {}},
        {"office\\branch", {"office", "branch"}, {}},
        {"office/branch", {"office", "branch"}, {}},
        {"東京\\新宿 1", {"東京", "新宿 1"}, {}},
        {"\\office", {}, "absolute"},
        {"/etc", {}, "absolute"},
        {"C:\\Windows", {}, "drive"},
        {"c:x", {}, "drive"},
        {"..", {}, "\"..\""},
        {"a\\..\\..\\b", {}, "\"..\""},
        {"a\\\\b", {}, "empty folder name"},
        {"a\\", {}, "empty folder name"},
        {"a\\.\\b", {}, "\".\""},
        {"a\\.hidden", {}, "beginning with"},
        {QString("a") + QChar(0) + "b", {}, "NUL"},
    };
    for (const Case& c : cases) {
        const QString message = refusal([&] { EXPECT_EQ(splitNodePath(c.nodePath), c.names); });
        if (c.reason.isEmpty())
            EXPECT_TRUE(message.isEmpty()) << c.nodePath.toStdString() << ": " << message.toStdString();
        else
            EXPECT_TRUE(message.contains(c.reason))
                << c.nodePath.toStdString() << ": " << message.toStdString();
    }
    EXPECT_EQ(joinNodePath({"a", "b"}), "a\\b");
}

using ResolvedPaths = InventorySandbox;

TEST_F(ResolvedPaths, LinksInsideTheInventoryCannotLeadOutside) {
    ASSERT_TRUE(QDir().mkpath(root + "/office"));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));           // a folder link leading out
    ASSERT_TRUE(QFile::link(root + "/office", root + "/alias")); // one that stays inside
    writeBytes(outside + "/r.ini", "[connect]\r\n");
    ASSERT_TRUE(QFile::link(outside + "/r.ini", root + "/office/evil.ini"));
    ASSERT_TRUE(QFile::link(outside + "/gone.ini", root + "/office/dangling.ini"));

    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/new/r.ini"); }).isEmpty());
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/alias/r.ini"); }).isEmpty());
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/away/r.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/away/x/y"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/evil.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/dangling.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/../outside/r.ini"); }).contains("outside"));

    const auto before = outsideState();
    EXPECT_FALSE(refusal([&] { makeFolders(root, {"away", "sub"}); }).isEmpty());
    EXPECT_EQ(makeFolders(root, {"office", "a", "b"}), root + "/office/a/b");
    EXPECT_TRUE(QFileInfo(root + "/office/a/b").isDir());
    EXPECT_EQ(outsideState(), before);
    EXPECT_FALSE(QFileInfo::exists(outside + "/sub"));
}

TEST_F(ResolvedPaths, TypedSaveNames) {
    ASSERT_TRUE(QDir().mkpath(root + "/office"));
    EXPECT_EQ(recordPathIn(root, root + "/office", "r1"), root + "/office/r1.ini");
    EXPECT_TRUE(refusal([&] { recordPathIn(root, "", "r1"); }).contains("No folder"));
    EXPECT_TRUE(refusal([&] { recordPathIn(root, root + "/office", "../../x"); }).contains("separator"));
    EXPECT_TRUE(refusal([&] { recordPathIn(root, outside, "r1"); }).contains("outside"));
}

// The store's own file names are matched by their exact shape, and no record or folder may be named
// so as to look like one.
TEST(InventoryNames, StoreFileNamesAreReserved) {
    const struct {
        const char* name;
        bool internal;
    } files[] = {
        {".rudodovu.lock", true},        {".rudo-save-AbCd1234", true},
        {".rudo-save-keep.ini", false},  {".rudo-save-AbCd123", false},
        {".rudo-save-AbCd12345", false}, {".rudo-save-AbCd-234", false},
        {".rudodovu.lock.ini", false},   {"r1.ini", false},
    };
    for (const auto& f : files) {
        EXPECT_EQ(IsStoreInternalFile(f.name), f.internal) << f.name;
        EXPECT_EQ(AtomicFile::isTempName(QString(f.name)),
                  f.internal && QString(f.name) != kRecordLockFileName)
            << f.name;
    }
    for (const QString name :
         {".rudo-save-keep", ".rudo-save-AbCd1234", ".rudodovu.lock", ".rudodovu.lock2"}) {
        EXPECT_FALSE(nameProblem(name).isEmpty()) << name.toStdString();
        EXPECT_TRUE(refusal([&] { checkRecordName(name); }).contains("store's own files"))
            << name.toStdString();
    }
    EXPECT_TRUE(nameProblem("rudo-save-keep").isEmpty());
    EXPECT_TRUE(nameProblem("x.rudodovu.lock").isEmpty());
}

// Every write of a record checks where the record really lies: a link inside the inventory (the record
// itself or a folder on its way) never carries a write, nor the lock file, outside it.
TEST_F(ResolvedPaths, RecordWritesStayInsideTheInventory) {
    writeBytes(outside + "/x.ini", "[connect]\r\nPASS=keep\r\n");
    ASSERT_TRUE(QDir().mkpath(root + "/office"));
    ASSERT_TRUE(QFile::link(outside + "/x.ini", root + "/office/evil.ini"));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));
    const QString other = tmp.filePath("inventory"); // an inventory folder not named DB
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::link(outside + "/x.ini", other + "/evil.ini"));
    const auto before = outsideState();

    const struct {
        const char* what;
        QString record;
        std::function<void(const QString&)> write;
    } cases[] = {
        {"value", root + "/office/evil.ini",
         [](const QString& r) { WriteRecordValue(r, "connect", "IP", "1"); }},
        {"values", root + "/office/evil.ini",
         [](const QString& r) {
             WriteRecordValues(r, {{"connect", "MODEL", "k"}, {"Information", "VERSION", "v"}});
         }},
        {"bulk password", root + "/office/evil.ini",
         [](const QString& r) { BulkPassword::setStoredPassword({r}, "NEW=="); }},
        {"linked folder", root + "/away/r.ini",
         [](const QString& r) { WriteRecordValue(r, "connect", "IP", "1"); }},
        {"given root", other + "/evil.ini",
         [&](const QString& r) {
             WriteRecordValuesIn(other, r, {{"connect", "IP", "1"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString message = refusal([&] { c.write(c.record); });
        EXPECT_TRUE(message.contains(c.record)) << message.toStdString();
        EXPECT_TRUE(message.contains("outside")) << message.toStdString();
    }
    EXPECT_EQ(outsideState(), before);
    EXPECT_FALSE(QFileInfo::exists(outside + "/" + kRecordLockFileName));

    // Links that stay inside are written through as before; a dangling one is replaced in place.
    const QString real = record("other/r1.ini", {{"connect", "IP", "1"}});
    ASSERT_TRUE(QFile::link(real, root + "/office/alias.ini"));
    ASSERT_TRUE(QFile::link(outside + "/gone.ini", root + "/office/dangling.ini"));
    WriteRecordValue(root + "/office/alias.ini", "connect", "IP", "2");
    EXPECT_EQ(ReadRecordValue(real, "connect", "IP", ""), "2");
    WriteRecordValue(root + "/office/dangling.ini", "connect", "IP", "3");
    EXPECT_FALSE(QFileInfo(root + "/office/dangling.ini").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(outside + "/gone.ini"));
}

} // namespace
