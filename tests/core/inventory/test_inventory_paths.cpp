/*
 * Checks which names, node paths and file paths the inventory accepts, and that a refusal arrives
 * as a RudoError whose text names the reason. String rules are tried with tables of cases, while
 * path rules run against folders and links that the tests create on disk. A small helper turns a
 * thrown refusal into its text, so an empty result means that the call was accepted. The link test
 * also compares outsideState() before and after, to show that a refused call left nothing behind.
 */
#include "InventorySandbox.h"

#include "Error.h"
#include "store/InventoryPaths.h"

using namespace InventoryPaths;

namespace {

// Catches RudoError only; another exception type passes through and fails the test.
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
    // The NUL row is joined from pieces because a NUL inside a literal would end the text there
    // when it is converted from const char*.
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
        // Both functions return the problem as text, so empty means accepted: "..x" must give an
        // empty text as a record name and a non-empty one as a folder name.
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
        // When splitNodePath throws, the comparison inside the lambda never runs, so the names of
        // a refused row are not looked at; its reason is checked below instead.
        const QString message = refusal([&] { EXPECT_EQ(splitNodePath(c.nodePath), c.names); });
        if (c.reason.isEmpty())
            EXPECT_TRUE(message.isEmpty()) << c.nodePath.toStdString() << ": " << message.toStdString();
        else
            EXPECT_TRUE(message.contains(c.reason))
                << c.nodePath.toStdString() << ": " << message.toStdString();
    }
    // Joining writes backslashes, so "office/branch" split and joined again comes back as
    // "office\branch".
    EXPECT_EQ(joinNodePath({"a", "b"}), "a\\b");
}

using ResolvedPaths = InventorySandbox;

TEST_F(ResolvedPaths, LinksInsideTheInventoryCannotLeadOutside) {
    ASSERT_TRUE(QDir().mkpath(root + "/office"));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));           // a folder link leading out
    ASSERT_TRUE(QFile::link(root + "/office", root + "/alias")); // one that stays inside
    writeBytes(outside + "/r.ini", "[connect]\r\n");
    ASSERT_TRUE(QFile::link(outside + "/r.ini", root + "/office/evil.ini"));
    // The target is never created, so a check that only asks whether the path exists, following
    // the link, would miss this one.
    ASSERT_TRUE(QFile::link(outside + "/gone.ini", root + "/office/dangling.ini"));

    // Neither new nor r.ini exists yet: a path about to be created must pass too.
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/new/r.ini"); }).isEmpty());
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/alias/r.ini"); }).isEmpty());
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/away/r.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/away/x/y"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/evil.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/office/dangling.ini"); }).contains("link"));
    EXPECT_TRUE(refusal([&] { checkResolvedInside(root, root + "/../outside/r.ini"); }).contains("outside"));

    // Taken after the setup above has written r.ini, so that only the effects of makeFolders can
    // show up as a difference.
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
    // Joined unchecked, this name would climb from root/office to the parent of root.
    EXPECT_TRUE(refusal([&] { recordPathIn(root, root + "/office", "../../x"); }).contains("separator"));
    EXPECT_TRUE(refusal([&] { recordPathIn(root, outside, "r1"); }).contains("outside"));
}

} // namespace
