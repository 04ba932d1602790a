#pragma once

#include "core/store/IniDocument.h"
#include "core/store/RecordStore.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// The steps of WriteRecordValuesIn, for writers that run them on many records under one lock and one
// sync (RecordBatch). Each throws RudoError with the same "Cannot write PATH: reason" text that
// WriteRecordValuesIn gives.
namespace RecordWriteSteps {

// Checks the entries and the path (inside root unless root is empty, folder present) and returns the
// path to write: the record itself, or the file a link to it resolves to. Touches nothing.
QString checkedTarget(const QString& root, const QString& recordPath, const QList<RecordEntry>& entries);

// The entries' own checks of checkedTarget (a value the record cannot hold, text CP932 cannot
// represent), without touching the disk.
void checkEntries(const QString& recordPath, const QList<RecordEntry>& entries);

struct Target {
    QString path;         // as checkedTarget returns it
    QString realFolder;   // its folder's resolved path: the folder lock's key
    bool missing = false; // no entry at the path when it was resolved (a plain new record)
};

// checkedTarget for the many records of one batch: the root and each folder are resolved once, and a
// plain record (or a missing one) costs one lstat; a link or any doubt takes checkedTarget itself, so
// the answers and the messages are the same. A resolver remembers folders, so it lives for one batch
// only: what it checked holds no longer than what checkedTarget checked.
class TargetResolver {
  public:
    Target resolve(const QString& root, const QString& recordPath, const QList<RecordEntry>& entries);

  private:
    QHash<QString, QString> m_roots;   // root -> its resolved path (empty: missing)
    QHash<QString, QString> m_folders; // root NUL folder -> resolved folder, empty: take the full check
};

// The record at `path` as a document to change (empty when there is no file); recordPath is the name
// shown in errors. Refuses a record that is not CP932 text. Call under the folder's lock.
// With `keepOpen`, the file that was read stays open and its descriptor (-1: there was none) goes
// there, also when the record is refused; the caller closes it.
IniDocument load(const QString& path, const QString& recordPath, int* keepOpen = nullptr);

// The document's bytes as the file will hold them; refuses a record CP932 cannot hold or one larger
// than kMaxRecordBytes.
QByteArray encode(const IniDocument& doc, const QString& recordPath);

} // namespace RecordWriteSteps
