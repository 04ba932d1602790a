#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace BulkPassword {

// What a batched change did: the records that now hold the new text (in order, each once) and the
// first failure, if any, with its record.
struct Outcome {
    QStringList written;
    QString error;
    QString failedPath;
};

// Writes one stored password text (already enciphered, once for all) as connect/PASS into every
// record, in the order given, each path once even when it is given twice (a row both selected and
// ticked). A missing record is created with this one key. An empty stored text is refused (RudoError):
// an empty password cannot be set this way.
//
// The records go to the disk in batches, one sync per batch; a record counts as written only once its
// batch is durable. The first record that cannot be written ends the change: no record after it is
// queued, and those written keep the new value (when the disk itself fails in a batch's later steps,
// records queued after the failed one in that batch may still have been written: `written` tells which).
// `beforeWrite` runs before each record is queued;
// false from it ends the change there (what is queued is still written). `committed` runs after each
// durable batch with the number of records written so far.
Outcome setStoredPasswordInBatches(const QStringList& recordPaths, const QString& storedPassword,
                                   const std::function<bool(const QString& recordPath)>& beforeWrite = {},
                                   const std::function<void(int written)>& committed = {});

// The same, raising RudoError for the first failure. Returns the paths written, in order.
QStringList setStoredPassword(const QStringList& recordPaths, const QString& storedPassword);

} // namespace BulkPassword
