#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The record store: one ini file per router, CP932 text with CR LF line ends (format: IniDocument).
// Every call opens the file anew; nothing is cached or kept open. All failures raise RudoError naming
// the path and the reason.
//
// Writers of one folder take turns: every write holds an exclusive flock(2) on the folder's hidden
// lock file from loading the record until the new record has been renamed into place, so two writers
// (threads of one process, or several programs on one inventory) never lose each other's values.
// Readers take no lock: a write replaces the record in one step, so they see the old or the new one.

// The lock file in every folder that a record has been written to. It is not a record (it does not
// end in ".ini"), holds nothing, is created on the first write (mode 0644 less the umask: flock needs
// only read access, so another account that writes records in the same folder can lock it too) and
// is never removed, since a writer may be waiting on it.
inline constexpr char kRecordLockFileName[] = ".rudodovu.lock";

// How long a write waits for another writer of the folder before it gives up.
inline constexpr std::chrono::milliseconds kRecordLockTimeout{10000};

// Records are a few hundred bytes; a file larger than this is not read (it could exhaust memory), and
// a write that would make a record larger is refused.
inline constexpr qint64 kMaxRecordBytes = 16 * 1024 * 1024;

// True for the files that the store keeps beside the records for its own use: the lock file, and a
// temporary file of a rewrite left behind by a crash (exactly the shape AtomicFile gives it, so that
// a record whose name merely starts the same way is never mistaken for one). Folder listings hide
// them and a folder that holds nothing else counts as empty. Takes a file name or a path.
bool IsStoreInternalFile(const QString& fileName);

// The inventory folder that a record or folder path lies in, as far as the path itself tells: its
// nearest ancestor folder named "DB" (the inventory is always start-up directory + "/DB"). Empty
// when no ancestor has that name. No file-system access.
QString InventoryRootOf(const QString& path);

// The value of the key, or defaultValue when the file, the section or the key is absent. A missing
// file creates nothing. A file that exists but cannot be read (a folder, no permission, not a regular
// file, too large to be a record) is an error. Bytes that are not valid CP932 read as the lenient
// decoder's substitutes (Cp932::decode).
QString ReadRecordValue(const QString& recordPath, const QString& section, const QString& key,
                        const QString& defaultValue);

// The record file's bytes, read with one opening (the same checks as ReadRecordValue: a folder, a
// file that is not a regular one, or one larger than kMaxRecordBytes raise RudoError "Cannot read
// PATH: reason"). False, with out left empty, when there is no file at the path (a dangling link
// included). For readers of many records: no path walk beyond the open, a buffer sized to the file.
bool ReadRecordBytes(const QString& recordPath, QByteArray& out);

// The text of a record's bytes: Cp932::decode, or with strict Cp932::decodeStrict (which throws
// RudoError for bytes that are not CP932). Plain ASCII that CP932 keeps as it is skips the converter.
QString DecodeRecordBytes(const QByteArray& bytes, bool strict = false);

// As ReadRecordValue, with nullopt where ReadRecordValue gives the default.
std::optional<QString> FindRecordValue(const QString& recordPath, const QString& section, const QString& key);

// Sets one value and writes the whole record back, creating the file when needed but never a folder.
// The new content replaces the old in one step (a reader sees the old or the new record, a crash
// leaves the old one). Load, change and rename happen under the folder's lock; a write that cannot
// get it within lockTimeout fails and changes nothing. Refused before anything is written: a missing
// folder, names or values that would not read back as written (see IniDocument::checkEntry; this
// includes leading and trailing blanks and every control character), a value CP932 cannot hold or
// would read back as another character, a record that would grow past kMaxRecordBytes, and an
// existing record that is not valid CP932 (rewriting it would damage the bytes that do not decode).
// A record given as a symbolic link is written through it, under the lock of the target's folder.
// Nothing is ever written outside the inventory folder (InventoryRootOf the record path): a record, or
// a folder on its way, that is a link resolving outside it is refused before anything (the lock file
// included) is created. A record path with no "DB" folder above it is not checked this way; callers
// that know their inventory folder use WriteRecordValuesIn.
void WriteRecordValue(const QString& recordPath, const QString& section, const QString& key,
                      const QString& value, std::chrono::milliseconds lockTimeout = kRecordLockTimeout);

struct RecordEntry {
    QString section;
    QString key;
    QString value;
};

// Several values of one record in one replace, set in the order given (as that many WriteRecordValue
// calls would, but all or none of them reach the file). Same checks and lock as WriteRecordValue; an
// empty list changes nothing and creates no file.
void WriteRecordValues(const QString& recordPath, const QList<RecordEntry>& entries,
                       std::chrono::milliseconds lockTimeout = kRecordLockTimeout);

// As WriteRecordValues, with the inventory folder given: the record must lie inside root, by its path
// and once every link on the way is resolved. An empty root checks nothing (WriteRecordValues passes
// InventoryRootOf the record path).
void WriteRecordValuesIn(const QString& root, const QString& recordPath, const QList<RecordEntry>& entries,
                         std::chrono::milliseconds lockTimeout = kRecordLockTimeout);

// Moves files or folders to the user's trash. Every path is tried; when some fail, one error names
// each of them with its reason. An empty list does nothing.
void RecycleFiles(const QStringList& paths);
