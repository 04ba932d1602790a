#pragma once

#include <QString>

class RecordBatch;

// Writes a probe's result to its record: MODEL in section connect and VERSION in section Information,
// in that order and in one replace.
//
// Routers' texts may end in a line break or blanks ("Firmware version: V02.01\r\n" leaves a carriage
// return on the version); the record would read those back trimmed, so they are trimmed before
// writing. A version that still holds control characters (a line break inside a multi-line answer)
// cannot be stored as one record line: the write is refused and nothing is changed.
namespace ProbeRecord {

// The version text as it will be stored: trimmed of U+0000-U+0020 at both ends.
QString storedVersion(const QString& version);

// Writes both values. Returns an empty text on success, else why nothing was written (for people;
// control characters in it are escaped).
QString write(const QString& recordPath, const QString& model, const QString& version);

// The same write handed to a batch, for probes of many routers: the values are durable, and the
// result may be reported, only once the batch's commit() acknowledges them (see failure()). Returns
// an empty text when the write was queued, else why nothing will be written (nothing was queued).
QString queue(RecordBatch& batch, const QString& recordPath, const QString& model, const QString& version);

// A batch's failure text as write() would give it.
QString failure(const QString& batchError);

} // namespace ProbeRecord
