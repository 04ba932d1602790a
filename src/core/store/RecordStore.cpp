#include "store/RecordStore.h"

#include "Error.h"
#include "store/AtomicFile.h"
#include "store/IniDocument.h"
#include "text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Records are a few hundred bytes; anything this large is not one, and reading it whole could
// exhaust memory.
constexpr qint64 MaxRecordBytes = 16 * 1024 * 1024;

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
    out = f.read(MaxRecordBytes + 1);
    if (f.error() != QFileDevice::NoError)
        fail(verb, path, f.errorString());
    if (out.size() > MaxRecordBytes)
        fail(verb, path,
             QStringLiteral("the file is larger than %1 bytes, too large for a record").arg(MaxRecordBytes));
    return true;
}

} // namespace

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
                      const QString& value) {
    const QString verb = QStringLiteral("write");
    try {
        IniDocument::checkEntry(section, key, value);
        Cp932::encode(section + key + value);
    } catch (const RudoError& e) {
        fail(verb, recordPath, e.message());
    }

    // Writing would fail anyway, but the store never makes folders and the reason deserves to be said
    // plainly.
    const QString folder = QFileInfo(recordPath).absolutePath();
    if (!QFileInfo(folder).isDir())
        fail(verb, recordPath,
             QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(folder)));

    IniDocument doc;
    QByteArray old;
    if (readRecordBytes(recordPath, old, verb)) {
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
    doc.setValue(section, key, value);

    QByteArray bytes;
    if (!Cp932::tryEncode(doc.serialize(), bytes))
        fail(verb, recordPath, QStringLiteral("the record cannot be written as CP932 text"));

    const QString reason = AtomicFile::replace(recordPath, bytes);
    if (!reason.isEmpty())
        fail(verb, recordPath, reason);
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
