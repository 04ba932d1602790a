#pragma once

#include "core/store/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A sandbox for inventory tests: <tmp>/start/DB is the inventory, <tmp>/outside a folder that nothing
// may ever touch, and the trash goes to <tmp>/share (XDG_DATA_HOME).
class InventorySandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.filePath("start/DB");
        outside = tmp.filePath("outside");
        ASSERT_TRUE(QDir().mkpath(root));
        ASSERT_TRUE(QDir().mkpath(outside));
        oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath("share")));
    }
    void TearDown() override {
        if (oldData.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldData);
    }

    // Writes a record below the root (folders made as needed) from section/key/value triples.
    QString record(const QString& relPath, const QList<QStringList>& values) {
        const QString path = root + "/" + relPath;
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        for (const QStringList& v : values)
            WriteRecordValue(path, v[0], v[1], v[2]);
        return path;
    }
    void writeBytes(const QString& path, const QByteArray& bytes) {
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Every entry of the sandbox outside the inventory, with its kind, size and modification time:
    // what must stay as it is whatever the inventory is asked to do.
    QMap<QString, QString> outsideState() const {
        QMap<QString, QString> state;
        QDirIterator it(tmp.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path == root || path.startsWith(root + "/") || path.startsWith(tmp.filePath("share")))
                continue;
            const QFileInfo info(path);
            state.insert(path, QStringLiteral("%1 %2 %3")
                                   .arg(info.isSymLink() ? "link"
                                        : info.isDir()   ? "dir"
                                                         : "file")
                                   .arg(info.isDir() ? 0 : info.size())
                                   .arg(info.lastModified().toMSecsSinceEpoch()));
        }
        return state;
    }

    QTemporaryDir tmp;
    QString root, outside;
    QByteArray oldData;
};

// Readable QString output in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
