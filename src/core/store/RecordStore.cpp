#include "core/store/RecordStore.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/fileio/RecordLock.h"
#include "core/store/IniDocument.h"
#include "core/store/InventoryPaths.h"
#include "core/store/RecordWriteSteps.h"
#include "core/text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString& verb, const QString& path, const QString& reason) {
    throw RudoError(QStringLiteral("Cannot %1 %2: %3").arg(verb, QDir::toNativeSeparators(path), reason));
}

// Reads the record's bytes; false when there is no file at the path. One open, one fstat and a read
// sized to the file: batches read thousands of records, and a path walk or a buffer of the largest
// record size per read showed up in their profiles.
// With `keepOpen`, a file that was read stays open and its descriptor goes there.
bool readRecordBytes(const QString& path, QByteArray& out, const QString& verb, int* keepOpen = nullptr) {
    const QByteArray encoded = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO in the record's place must not block the open; it is refused below.
    int fd = -1;
    do
        fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == ENXIO) // a socket in the record's place
            fail(verb, path, QStringLiteral("it is not a regular file"));
        fail(verb, path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(verb, path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISDIR(st.st_mode))
        fail(verb, path, QStringLiteral("it is a folder"));
    // A FIFO or device would block or never end; only regular files are records.
    if (!S_ISREG(st.st_mode))
        fail(verb, path, QStringLiteral("it is not a regular file"));
    const auto tooLarge = [&] {
        fail(verb, path,
             QStringLiteral("the file is larger than %1 bytes, too large for a record").arg(kMaxRecordBytes));
    };
    if (st.st_size > kMaxRecordBytes)
        tooLarge();
    // One byte more than the size, so that a file that grew meanwhile is still read to its end (or
    // found too large).
    out.resize(qsizetype(st.st_size) + 1);
    qsizetype have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > kMaxRecordBytes)
                tooLarge();
            out.resize(std::min<qsizetype>(out.size() * 2, kMaxRecordBytes + 1));
        }
        const ssize_t n = ::read(fd, out.data() + have, size_t(out.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(verb, path, QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        have += n;
    }
    out.truncate(have);
    if (keepOpen)
        *keepOpen = std::exchange(closer.fd, -1);
    return true;
}

// Records and their values are nearly always ASCII, which CP932 holds as the same bytes except for a
// few control characters that this converter swaps (0x1A, 0x1C, 0x7F): which ones is asked of the
// converter once, not assumed. Text made only of the others skips the converter, whose set-up for
// every value was a quarter of a batch's time in its profile.
const std::array<bool, 0x80>& cp932KeepsAscii() {
    static const std::array<bool, 0x80> keeps = [] {
        std::array<bool, 0x80> same{};
        for (int c = 0; c < 0x80; ++c) {
            const QByteArray byte(1, char(c));
            const QString text{QChar(char16_t(c))};
            QByteArray encoded;
            same[size_t(c)] =
                Cp932::tryEncode(text, encoded) && encoded == byte && Cp932::decode(byte) == text;
        }
        return same;
    }();
    return keeps;
}

bool sameInCp932(QStringView text) {
    const std::array<bool, 0x80>& keeps = cp932KeepsAscii();
    for (const QChar c : text)
        if (c.unicode() >= 0x80 || !keeps[c.unicode()])
            return false;
    return true;
}

bool sameInCp932(const QByteArray& bytes) {
    const std::array<bool, 0x80>& keeps = cp932KeepsAscii();
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80 || !keeps[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// Refuses text that CP932 cannot hold, or holds only as bytes that read back as another character
// (a private-use character that shares its code with a standard one, for example).
void requireRoundTrip(const QString& text) {
    if (sameInCp932(text))
        return;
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

bool ReadRecordBytes(const QString& recordPath, QByteArray& out) {
    out.clear();
    return readRecordBytes(recordPath, out, QStringLiteral("read"));
}

QString DecodeRecordBytes(const QByteArray& bytes, bool strict) {
    if (sameInCp932(bytes))
        return QString::fromLatin1(bytes);
    return strict ? Cp932::decodeStrict(bytes) : Cp932::decode(bytes);
}

std::optional<QString> FindRecordValue(const QString& recordPath, const QString& section,
                                       const QString& key) {
    QByteArray bytes;
    if (!readRecordBytes(recordPath, bytes, QStringLiteral("read")))
        return std::nullopt;
    return IniDocument::parse(DecodeRecordBytes(bytes)).value(section, key);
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

void RecordWriteSteps::checkEntries(const QString& recordPath, const QList<RecordEntry>& entries) {
    try {
        for (const RecordEntry& e : entries) {
            IniDocument::checkEntry(e.section, e.key, e.value);
            requireRoundTrip(e.section);
            requireRoundTrip(e.key);
            requireRoundTrip(e.value);
        }
    } catch (const RudoError& e) {
        fail(QStringLiteral("write"), recordPath, e.message());
    }
}

QString RecordWriteSteps::checkedTarget(const QString& root, const QString& recordPath,
                                        const QList<RecordEntry>& entries) {
    const QString verb = QStringLiteral("write");
    checkEntries(recordPath, entries);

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

RecordWriteSteps::Target RecordWriteSteps::TargetResolver::resolve(const QString& root,
                                                                   const QString& recordPath,
                                                                   const QList<RecordEntry>& entries) {
    checkEntries(recordPath, entries);
    const auto slowPath = [&] {
        const QString path = checkedTarget(root, recordPath, {});
        const QString realFolder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
        if (realFolder.isEmpty())
            fail(QStringLiteral("write"), recordPath, QStringLiteral("its folder cannot be resolved"));
        return Target{path, realFolder};
    };

    // A link, or anything but a plain file or nothing, takes the full check.
    struct stat st {};
    const bool found = ::lstat(QFile::encodeName(recordPath).constData(), &st) == 0;
    if (found ? S_ISLNK(st.st_mode) : errno != ENOENT)
        return slowPath();
    if (!root.isEmpty() && !InventoryPaths::isLexicallyInside(root, recordPath))
        return slowPath();

    const QString folder = QFileInfo(recordPath).absolutePath();
    const QString key = root + u'\0' + folder;
    auto known = m_folders.constFind(key);
    if (known == m_folders.constEnd()) {
        // The folder resolved once: it must exist as a folder and, with a root, lie inside the
        // resolved root. Anything else leaves the record to the full check and its message.
        QString real = QFileInfo(folder).canonicalFilePath();
        struct stat folderStat {};
        if (!real.isEmpty() &&
            (::stat(QFile::encodeName(real).constData(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)))
            real.clear();
        if (!real.isEmpty() && !root.isEmpty()) {
            auto realRoot = m_roots.constFind(root);
            if (realRoot == m_roots.constEnd())
                realRoot = m_roots.insert(root, QFileInfo(root).canonicalFilePath());
            if (realRoot->isEmpty() || !InventoryPaths::isResolvedWithin(*realRoot, real))
                real.clear();
        }
        known = m_folders.insert(key, real);
    }
    if (known->isEmpty())
        return slowPath();
    return Target{recordPath, *known, !found};
}

IniDocument RecordWriteSteps::load(const QString& path, const QString& recordPath, int* keepOpen) {
    const QString verb = QStringLiteral("write");
    IniDocument doc;
    QByteArray old;
    if (keepOpen)
        *keepOpen = -1;
    if (readRecordBytes(path, old, verb, keepOpen)) {
        QString text;
        try {
            text = sameInCp932(old) ? QString::fromLatin1(old) : Cp932::decodeStrict(old);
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
    const QString text = doc.serialize();
    if (sameInCp932(text))
        bytes = text.toLatin1();
    else if (!Cp932::tryEncode(text, bytes))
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
