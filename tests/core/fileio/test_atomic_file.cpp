/*
 * Exercises AtomicFile on real files in temporary folders. An empty string from replace() means
 * success and any other text is the error, so the tests compare with QString() or check isEmpty().
 * They then read back the content and, where leftovers matter, the folder's whole listing.
 */
#include "core/fileio/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray contentOf(const QString& path) {
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

QStringList entriesOf(const QString& dir) {
    // Hidden is needed because temporary names begin with a dot and would go unseen without it.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(AtomicFile, ReplacesWholeKeepingModeAndLeavingNoTemporaryFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("r1.ini");
    EXPECT_EQ(AtomicFile::replace(path, "first\r\n", mode_t(0600)), QString());
    EXPECT_EQ(contentOf(path), "first\r\n");
    // Qt's flags take one hex digit per class, hence 0x7777 here; mode 0600 reads back as 0x6600
    // because the current user's rights are reported too.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ReadUser | QFileDevice::WriteUser);
    // Without a mode an existing file keeps its bits.
    EXPECT_EQ(AtomicFile::replace(path, "second"), QString());
    EXPECT_EQ(contentOf(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"r1.ini"});
}

TEST(AtomicFile, WritesThroughALinkAndKeepsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("target.ini");
    const QString link = dir.filePath("link.ini");
    ASSERT_EQ(AtomicFile::replace(target, "old"), QString());
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_EQ(AtomicFile::replace(link, "new"), QString());
    // A rename onto the link itself would have made it a plain file and left "old" in the target.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentOf(target), "new");
}

// A write whose last step fails (the name is taken by a folder) says why, leaves what held the name
// as it was and no temporary file behind.
TEST(AtomicFile, FailureLeavesTheOldAndNoTemporaryFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("r1.ini/kept"));
    EXPECT_FALSE(AtomicFile::replace(dir.filePath("r1.ini"), "x").isEmpty());
    EXPECT_TRUE(QFileInfo(dir.filePath("r1.ini/kept")).isDir());
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"r1.ini"});
}

TEST(AtomicFile, NoFolderIsAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_FALSE(AtomicFile::replace(dir.filePath("missing/r1.ini"), "x").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
}

TEST(AtomicFile, TemporaryNamesAreRecognisedExactly) {
    // The accepted name has eight letters or digits after the prefix; seven, nine, a dash among
    // them or a missing leading dot are refused.
    const std::pair<const char*, bool> cases[] = {
        {".rudo-save-Ab3dEf9Z", true},  {".rudo-save-Ab3dEf9", false}, {".rudo-save-Ab3dEf9Z0", false},
        {".rudo-save-Ab3d-f9Z", false}, {"rudo-save-Ab3dEf9Z", false}, {"r1.ini", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(AtomicFile::isTempName(QString::fromLatin1(name)), expected) << name;
}

} // namespace
