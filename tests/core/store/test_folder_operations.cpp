#include "InventorySandbox.h"

#include "core/store/BulkPassword.h"
#include "core/store/FolderOperations.h"
#include "core/store/InventoryWalker.h"
#include "core/store/RecordStore.h"

#include <optional>

namespace {

using Kind = FolderOperationError::Kind;

class Folders : public InventorySandbox {
  protected:
    // The kind of the error the call raised, or nullopt when it succeeded.
    static std::optional<Kind> failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const FolderOperationError& e) {
            EXPECT_FALSE(e.message().isEmpty());
            return e.kind();
        }
        return std::nullopt;
    }
    // What a folder holds, the store's own lock and temporary files left out.
    QStringList entries(const QString& rel) const {
        QStringList out;
        for (const QString& name :
             QDir(root + "/" + rel)
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            if (!IsStoreInternalFile(name))
                out << name;
        return out;
    }
    QStringList trashed() const {
        return QDir(tmp.filePath("share/Trash/files"))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
};

TEST_F(Folders, CreateTakesTheLowestFreeNumber) {
    ASSERT_TRUE(QDir().rmdir(root));
    FolderOperations ops(root);
    EXPECT_EQ(ops.createFolder(""), "新しいフォルダ1"); // the inventory folder is made first
    ASSERT_TRUE(QDir().mkpath(root + "/Tokyo/新しいフォルダ1"));
    ASSERT_TRUE(QDir().mkpath(root + "/Tokyo/新しいフォルダ3"));
    EXPECT_EQ(ops.createFolder("Tokyo"), "新しいフォルダ2");
    EXPECT_EQ(ops.createFolder("Tokyo"), "新しいフォルダ4");
    EXPECT_EQ(ops.createFolder("Tokyo\\新しいフォルダ2"), "新しいフォルダ1");
    EXPECT_TRUE(QFileInfo(root + "/Tokyo/新しいフォルダ2/新しいフォルダ1").isDir());
    EXPECT_EQ(failure([&] { ops.createFolder("Osaka"); }), Kind::Missing);
    EXPECT_EQ(failure([&] { ops.createFolder("..\\..\\outside"); }), Kind::Refused);
}

TEST_F(Folders, NodePathsOfShownFolders) {
    FolderOperations ops(root);
    EXPECT_EQ(ops.nodePathOf(root + "/東京/新宿"), "東京\\新宿");
    EXPECT_EQ(ops.nodePathOf(root + "/東京/"), "東京");
    EXPECT_EQ(ops.nodePathOf(root), "");
    EXPECT_EQ(ops.folderPath("東京\\新宿"), root + "/東京/新宿");
    EXPECT_EQ(failure([&] { ops.nodePathOf(""); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.nodePathOf(root + "/../outside"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.nodePathOf(root + "2/x"); }), Kind::Refused);
}

TEST_F(Folders, DeleteOnlyEmptyFoldersToTheTrash) {
    FolderOperations ops(root);
    record("full/r1.ini", {{"connect", "IP", "1"}});
    ASSERT_TRUE(QDir().mkpath(root + "/empty/sub"));
    ASSERT_TRUE(QDir().mkpath(root + "/locked"));
    writeBytes(root + "/locked/.rudodovu.lock", "");

    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("full"); }), Kind::NotEmpty);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("empty"); }), Kind::NotEmpty);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("empty\\sub"); }), std::nullopt);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("locked"); }), std::nullopt); // the lock file goes with it
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder(""); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("gone"); }), Kind::Missing);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder(".."); }), Kind::Refused);
    EXPECT_EQ(entries(""), (QStringList{"empty", "full"}));
    EXPECT_EQ(trashed(), (QStringList{"locked", "sub"}));
}

// Only the store's own files count as nothing: a record whose name merely begins like a temporary
// file keeps its folder, and such names are not given to records in the first place.
TEST_F(Folders, AFolderHoldingARecordIsNeverEmpty) {
    FolderOperations ops(root);
    writeBytes(root + "/kept/.rudo-save-keep.ini", "[connect]\r\nIP=1\r\n");
    writeBytes(root + "/crashed/.rudo-save-AbCd1234", "");
    writeBytes(root + "/crashed/.rudodovu.lock", "");
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("kept"); }), Kind::NotEmpty);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("crashed"); }), std::nullopt);
    EXPECT_EQ(trashed(), QStringList{"crashed"});
    EXPECT_TRUE(QFileInfo::exists(root + "/kept/.rudo-save-keep.ini"));

    record("kept/r1.ini", {{"connect", "IP", "1"}});
    for (const QString name : {".rudo-save-x", ".rudo-save-AbCd1234", ".rudodovu.lock"})
        EXPECT_EQ(failure([&] { ops.renameRecord("kept", "r1", name); }), Kind::Refused)
            << name.toStdString();
    EXPECT_EQ(failure([&] { ops.renameFolder("kept", ".rudo-save-AbCd1234"); }), Kind::Refused);
    EXPECT_TRUE(QFileInfo::exists(root + "/kept/r1.ini"));

    const QByteArray csv = "office,.rudo-save-keep,k7\r\noffice,.rudodovu.lock,k7\r\noffice,r2,k7\r\n";
    InventoryWalker walker;
    const InventorySummary s = walker.importBytes(root, csv);
    EXPECT_EQ(s.refused, 2);
    EXPECT_EQ(s.records, 1);
    EXPECT_EQ(entries("office"), QStringList{"r2.ini"});
}

TEST_F(Folders, RenameFoldersAndRecords) {
    FolderOperations ops(root);
    record("Tokyo/r1.ini", {{"connect", "IP", "1"}});
    record("Tokyo/r2.ini", {{"connect", "IP", "2"}});
    ASSERT_TRUE(QDir().mkpath(root + "/Osaka"));

    EXPECT_EQ(ops.renameFolder("Tokyo", "東京"), "東京");
    EXPECT_EQ(failure([&] { ops.renameFolder("東京", "Osaka"); }), Kind::Exists);
    for (const QString& bad : QStringList{"", "..", "a/b", "a\\b", ".hidden", QString("a") + QChar(0)})
        EXPECT_EQ(failure([&] { ops.renameFolder("東京", bad); }), Kind::Refused) << bad.toStdString();
    EXPECT_EQ(entries(""), (QStringList{"Osaka", "東京"}));

    EXPECT_EQ(failure([&] { ops.renameRecord("東京", "r1", "ルーター1"); }), std::nullopt);
    EXPECT_EQ(ReadRecordValue(root + "/東京/ルーター1.ini", "connect", "IP", ""), "1");
    EXPECT_EQ(failure([&] { ops.renameRecord("東京", "ルーター1", "r2"); }), Kind::Exists);
    EXPECT_EQ(failure([&] { ops.renameRecord("東京", "r2", "..\\..\\..\\outside\\x"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.renameRecord("東京", "r2", "../x"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.renameRecord("東京", "missing", "x"); }), Kind::Missing);
    EXPECT_EQ(entries("東京"), (QStringList{"r2.ini", "ルーター1.ini"}));
    EXPECT_EQ(ReadRecordValue(root + "/東京/r2.ini", "connect", "IP", ""), "2");
}

TEST_F(Folders, MoveFolders) {
    FolderOperations ops(root);
    record("A/B/r1.ini", {{"connect", "IP", "1"}});
    ASSERT_TRUE(QDir().mkpath(root + "/A/B/C"));
    ASSERT_TRUE(QDir().mkpath(root + "/D/B"));
    ASSERT_TRUE(QDir().mkpath(root + "/E"));

    EXPECT_EQ(failure([&] { ops.moveFolder("A", "A"); }), Kind::SamePlace);
    EXPECT_EQ(failure([&] { ops.moveFolder("A", "A\\B\\C"); }), Kind::IntoOwnSubtree);
    EXPECT_EQ(failure([&] { ops.moveFolder("A\\B", "D"); }), Kind::Exists); // D holds a B already
    EXPECT_EQ(failure([&] { ops.moveFolder("A\\B", "A"); }), Kind::Exists); // already there
    EXPECT_EQ(entries("A/B"), (QStringList{"C", "r1.ini"}));

    EXPECT_EQ(ops.moveFolder("A\\B", "E"), "E\\B");
    EXPECT_EQ(ReadRecordValue(root + "/E/B/r1.ini", "connect", "IP", ""), "1");
    EXPECT_TRUE(QFileInfo(root + "/E/B/C").isDir());
    EXPECT_EQ(ops.moveFolder("E\\B", ""), "B"); // to the top level
    // A folder named like the start of another is not its descendant.
    ASSERT_TRUE(QDir().mkpath(root + "/BB"));
    EXPECT_EQ(ops.moveFolder("B", "BB"), "BB\\B");
    EXPECT_EQ(failure([&] { ops.moveFolder("E", "..\\outside"); }), Kind::Refused);
}

TEST_F(Folders, MoveRecordsNeverOverwritesUnlessAsked) {
    FolderOperations ops(root);
    record("from/r1.ini", {{"connect", "IP", "from1"}});
    record("from/r2.ini", {{"connect", "IP", "from2"}});
    record("from/r3.ini", {{"connect", "IP", "from3"}});
    record("to/r2.ini", {{"connect", "IP", "to2"}});

    EXPECT_TRUE(ops.moveRecords("from", {"r1"}, "from").isEmpty()); // onto its own folder: nothing
    const auto moves = ops.moveRecords("from", {"r1", "r2", "missing", "../r3"}, "to");
    ASSERT_EQ(moves.size(), 4);
    EXPECT_TRUE(moves[0].moved);
    EXPECT_FALSE(moves[1].moved);
    EXPECT_TRUE(moves[1].reason.contains("exists"));
    EXPECT_FALSE(moves[2].moved);
    EXPECT_FALSE(moves[3].moved);
    EXPECT_TRUE(moves[3].reason.contains("refused"));
    EXPECT_EQ(entries("from"), (QStringList{"r2.ini", "r3.ini"}));
    EXPECT_EQ(ReadRecordValue(root + "/to/r2.ini", "connect", "IP", ""), "to2");

    const auto replaced = ops.moveRecords("from", {"r2"}, "to", FolderOperations::ExistingRecord::Replace);
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_TRUE(replaced[0].moved);
    EXPECT_EQ(ReadRecordValue(root + "/to/r2.ini", "connect", "IP", ""), "from2");
    EXPECT_EQ(failure([&] { ops.moveRecords("from", {"r3"}, "../outside"); }), Kind::Refused);
}

TEST_F(Folders, NothingLeavesTheInventoryThroughALink) {
    FolderOperations ops(root);
    ASSERT_TRUE(QDir().mkpath(outside + "/victim"));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));
    record("office/r1.ini", {{"connect", "IP", "1"}});
    const auto before = outsideState();

    EXPECT_EQ(failure([&] { ops.createFolder("away"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.removeEmptyFolder("away\\victim"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.renameFolder("away\\victim", "x"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.moveFolder("office", "away"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.moveFolder("away\\victim", "office"); }), Kind::Refused);
    EXPECT_EQ(failure([&] { ops.moveRecords("office", {"r1"}, "away"); }), Kind::Refused);
    EXPECT_EQ(outsideState(), before);
    EXPECT_TRUE(QFileInfo::exists(root + "/office/r1.ini"));
}

TEST_F(Folders, BulkPasswordWritesEachRecordOnce) {
    const QString r1 =
        record("office/r1.ini", {{"connect", "PASS", "old"}, {"connect", "LOGINPASS", "login"}});
    const QString r2 = root + "/office/r2.ini"; // missing: created with the one key
    const QString untouched = record("office/r3.ini", {{"connect", "PASS", "old"}});
    EXPECT_EQ(BulkPassword::setStoredPassword({r1, r2, r1}, "NEW=="), (QStringList{r1, r2}));
    EXPECT_EQ(ReadRecordValue(r1, "connect", "PASS", ""), "NEW==");
    EXPECT_EQ(ReadRecordValue(r1, "connect", "LOGINPASS", ""), "login");
    QFile f(r2);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[connect]\r\nPASS=NEW==\r\n\r\n");
    EXPECT_EQ(ReadRecordValue(untouched, "connect", "PASS", ""), "old");
    EXPECT_THROW(BulkPassword::setStoredPassword({r1}, ""), RudoError);
    EXPECT_EQ(ReadRecordValue(r1, "connect", "PASS", ""), "NEW==");
}

// The change ends at the first record that cannot be written: those before it hold the new text, those
// after it are left as they were, and the progress counts only records whose batch is durable. So does
// an abandoned change, after the records already queued.
TEST_F(Folders, BulkPasswordInBatchesStopsAtTheFirstFailure) {
    const QString r1 = record("office/r1.ini", {{"connect", "PASS", "old"}});
    const QString bad = root + "/office/bad.ini";
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[connect]\r\nPASS=\xff\xff\r\n"); // not CP932 text: the write refuses it
    f.close();
    const QString r3 = record("office/r3.ini", {{"connect", "PASS", "old"}});
    QList<int> progress;
    const BulkPassword::Outcome failed = BulkPassword::setStoredPasswordInBatches(
        {r1, bad, r3}, "NEW==", {}, [&](int written) { progress << written; });
    EXPECT_EQ(failed.written, QStringList{r1});
    EXPECT_EQ(failed.failedPath, bad);
    EXPECT_TRUE(failed.error.contains("not CP932 text")) << failed.error.toStdString();
    EXPECT_EQ(progress, QList<int>{1});
    EXPECT_EQ(ReadRecordValue(r1, "connect", "PASS", ""), "NEW==");
    EXPECT_EQ(ReadRecordValue(r3, "connect", "PASS", ""), "old");
    EXPECT_THROW(BulkPassword::setStoredPassword({bad}, "NEW=="), RudoError);

    QStringList asked;
    const BulkPassword::Outcome abandoned =
        BulkPassword::setStoredPasswordInBatches({r3, r1}, "NEWER==", [&](const QString& path) {
            asked << path;
            return asked.size() < 2;
        });
    EXPECT_EQ(abandoned.written, QStringList{r3});
    EXPECT_TRUE(abandoned.error.isEmpty());
    EXPECT_EQ(ReadRecordValue(r3, "connect", "PASS", ""), "NEWER==");
    EXPECT_EQ(ReadRecordValue(r1, "connect", "PASS", ""), "NEW==");
}

} // namespace
