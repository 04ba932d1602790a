#pragma once

#include "store/IniDocument.h"
#include "store/RecordStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The steps of WriteRecordValuesIn, for writers that run them on many records under one lock and one
// sync (RecordBatch). Each throws RudoError with the same "Cannot write PATH: reason" text that
// WriteRecordValuesIn gives.
namespace RecordWriteSteps {

// Checks the entries and the path (inside root unless root is empty, folder present) and returns the
// path to write: the record itself, or the file a link to it resolves to. Touches nothing.
QString checkedTarget(const QString& root, const QString& recordPath, const QList<RecordEntry>& entries);

// The record at `path` as a document to change (empty when there is no file); recordPath is the name
// shown in errors. Refuses a record that is not CP932 text. Call under the folder's lock.
IniDocument load(const QString& path, const QString& recordPath);

// The document's bytes as the file will hold them; refuses a record CP932 cannot hold or one larger
// than kMaxRecordBytes.
QByteArray encode(const IniDocument& doc, const QString& recordPath);

} // namespace RecordWriteSteps
