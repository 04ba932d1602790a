#include "store/RecordStore.h"

#include "Error.h"
#include "fileio/AtomicFile.h"
#include "fileio/RecordLock.h"
#include "store/IniDocument.h"
#include "store/InventoryPaths.h"
#include "store/RecordWriteSteps.h"
#include "text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

[[noreturn]] void fail(const QString& verb, const QString& path, const QString& reason) {
    throw RudoError(QStringLiteral("Cannot %1 %2: %3").arg(verb, QDir::toNativeSeparators(path), reason));
}

// Reads the record's bytes; false when there is no file at the path.
bool readRecordBytes(const QString& path, QByteArray& out, const QString& verb) {
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    if (info.isDir())
        fail(verb, path, QStringLiteral("it is a folder"));
    // A FIFO or device would block or never end; only regular files are records.
    if (!info.isFile())
        fail(verb, path, QStringLiteral("it is not a regular file"));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(path))
            return false; // removed since the check above: as good as never there
        fail(verb, path, f.errorString());
    }
    out = f.read(kMaxRecordBytes + 1);
    if (f.error() != QFileDevice::NoError)
        fail(verb, path, f.errorString());
    if (out.size() > kMaxRecordBytes)
        fail(verb, path,
             QStringLiteral("the file is larger than %1 bytes, too large for a record").arg(kMaxRecordBytes));
    return true;
}

// Refuses text that CP932 cannot hold, or holds only as bytes that read back as another character
// (a private-use character that shares its code with a standard one, for example).
void requireRoundTrip(const QString& text) {
    const QByteArray bytes = Cp932::encode(text);
    if (Cp932::decode(bytes) == text)
        return;
    for (const QChar ch : text) {
        const QString one(ch);
        QByteArray b;
        if (ch.isSurrogate() || !Cp932::tryEncode(one, b))
            continue;
        const QString back = Cp932::decode(b);
        if (back != one)
            throw RudoError(
                QStringLiteral("The character U+%1 would read back as \"%2\"")
                    .arg(QString::number(ch.unicode(), 16).toUpper().rightJustified(4, u'0'), back));
    }
    throw RudoError(QStringLiteral("The text would not read back as written"));
}

} // namespace

bool IsStoreInternalFile(const QString& fileName) {
    const QStringView name = QStringView(fileName).mid(fileName.lastIndexOf(u'/') + 1);
    return name == QLatin1String(kRecordLockFileName) || AtomicFile::isTempName(name);
}

QString InventoryRootOf(const QString& path) {
    if (path.isEmpty())
        return {};
    QString folder = QDir::cleanPath(QDir(path).absolutePath());
    while (true) {
        const qsizetype slash = folder.lastIndexOf(u'/');
        if (slash <= 0)
            return {};
        folder.truncate(slash);
        if (QStringView(folder).mid(folder.lastIndexOf(u'/') + 1) == QLatin1String("DB"))
            return folder;
    }
}

std::optional<QString> FindRecordValue(const QString& recordPath, const QString& section,
                                       const QString& key) {
    QByteArray bytes;
    if (!readRecordBytes(recordPath, bytes, QStringLiteral("read")))
        return std::nullopt;
    return IniDocument::parse(Cp932::decode(bytes)).value(section, key);
}

QString ReadRecordValue(const QString& recordPath, const QString& section, const QString& key,
                        const QString& defaultValue) {
    return FindRecordValue(recordPath, section, key).value_or(defaultValue);
}

void WriteRecordValue(const QString& recordPath, const QString& section, const QString& key,
                      const QString& value, std::chrono::milliseconds lockTimeout) {
    WriteRecordValues(recordPath, {RecordEntry{section, key, value}}, lockTimeout);
}

void WriteRecordValues(const QString& recordPath, const QList<RecordEntry>& entries,
                       std::chrono::milliseconds lockTimeout) {
    WriteRecordValuesIn(InventoryRootOf(recordPath), recordPath, entries, lockTimeout);
}

void WriteRecordValuesIn(const QString& root, const QString& recordPath, const QList<RecordEntry>& entries,
                         std::chrono::milliseconds lockTimeout) {
    const QString verb = QStringLiteral("write");
    if (entries.isEmpty())
        return;
    const QString path = RecordWriteSteps::checkedTarget(root, recordPath, entries);

    const QString folder = QFileInfo(path).absolutePath();
    RecordLock lock;
    const QString lockFailure =
        lock.acquire(QDir(folder).filePath(QLatin1String(kRecordLockFileName)), lockTimeout);
    if (!lockFailure.isEmpty())
        fail(verb, recordPath, lockFailure);

    IniDocument doc = RecordWriteSteps::load(path, recordPath);
    for (const RecordEntry& e : entries)
        doc.setValue(e.section, e.key, e.value);
    const QByteArray bytes = RecordWriteSteps::encode(doc, recordPath);

    const QString reason = AtomicFile::replace(path, bytes);
    if (!reason.isEmpty())
        fail(verb, recordPath, reason);
}

QString RecordWriteSteps::checkedTarget(const QString& root, const QString& recordPath,
                                        const QList<RecordEntry>& entries) {
    const QString verb = QStringLiteral("write");
    try {
        for (const RecordEntry& e : entries) {
            IniDocument::checkEntry(e.section, e.key, e.value);
            requireRoundTrip(e.section);
            requireRoundTrip(e.key);
            requireRoundTrip(e.value);
        }
    } catch (const RudoError& e) {
        fail(verb, recordPath, e.message());
    }

    // A link to a record is written through (AtomicFile does the same), so the lock to take is the one
    // of the folder where the record really lies.
    const QFileInfo given(recordPath);
    if (!root.isEmpty()) {
        // A link inside the inventory (the record, or a folder on its way) must not carry the write,
        // nor the lock file, anywhere else. A dangling link is replaced in place by the new record
        // (AtomicFile), so for it only its folder has to stay inside.
        const bool dangling = given.isSymLink() && !given.exists();
        try {
            InventoryPaths::checkResolvedInside(root, dangling ? given.absolutePath() : recordPath);
        } catch (const RudoError& e) {
            fail(verb, recordPath, e.message());
        }
    }
    const QString path = given.isSymLink() && given.exists() ? given.canonicalFilePath() : recordPath;

    // Writing would fail anyway, but the store never makes folders and the reason deserves to be said
    // plainly.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        fail(verb, recordPath,
             QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(folder)));
    return path;
}

IniDocument RecordWriteSteps::load(const QString& path, const QString& recordPath) {
    const QString verb = QStringLiteral("write");
    IniDocument doc;
    QByteArray old;
    if (readRecordBytes(path, old, verb)) {
        QString text;
        try {
            text = Cp932::decodeStrict(old);
        } catch (const RudoError&) {
            fail(
                verb, recordPath,
                QStringLiteral("the record holds bytes that are not CP932 text; it is left unchanged so that "
                               "they are not lost"));
        }
        doc = IniDocument::parse(text);
    }
    return doc;
}

QByteArray RecordWriteSteps::encode(const IniDocument& doc, const QString& recordPath) {
    const QString verb = QStringLiteral("write");
    QByteArray bytes;
    if (!Cp932::tryEncode(doc.serialize(), bytes))
        fail(verb, recordPath, QStringLiteral("the record cannot be written as CP932 text"));
    // A larger record could be neither read nor shrunk afterwards.
    if (bytes.size() > kMaxRecordBytes)
        fail(verb, recordPath,
             QStringLiteral("the record would grow to %1 bytes, more than the %2 bytes a record may hold")
                 .arg(bytes.size())
                 .arg(kMaxRecordBytes));
    return bytes;
}

void RecycleFiles(const QStringList& paths) {
    if (paths.isEmpty())
        return;
    // Qt 6.4 puts the trash's files/ and info/ folders into the current directory, and still reports
    // success, when the data folder ($XDG_DATA_HOME, ~/.local/share) is missing.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !QDir().mkpath(dataHome))
        throw RudoError(
            QStringLiteral("Cannot use the trash: the folder %1 cannot be created").arg(dataHome));

    QStringList failures;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        QString reason;
        if (!info.exists() && !info.isSymLink()) {
            reason = QStringLiteral("it does not exist");
        } else {
            QFile item(info.absoluteFilePath());
            if (!item.moveToTrash())
                reason = item.errorString();
        }
        if (!reason.isEmpty())
            failures.append(QStringLiteral("%1 (%2)").arg(QDir::toNativeSeparators(path), reason));
    }
    if (!failures.isEmpty())
        throw RudoError(
            QStringLiteral("Cannot move to the trash: %1").arg(failures.join(QStringLiteral("; "))));
}
