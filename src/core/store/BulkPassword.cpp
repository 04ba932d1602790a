#include "core/store/BulkPassword.h"

#include "core/Error.h"
#include "core/store/RecordBatch.h"

#include <QSet>

namespace BulkPassword {

Outcome setStoredPasswordInBatches(const QStringList& recordPaths, const QString& storedPassword,
                                   const std::function<bool(const QString& recordPath)>& beforeWrite,
                                   const std::function<void(int written)>& committed) {
    if (storedPassword.isEmpty())
        throw RudoError(QStringLiteral("The new password is empty; nothing was changed"));
    Outcome outcome;
    RecordBatch::Limits limits;
    limits.stopAtFailure = true; // the records after a failed one stay as they were
    RecordBatch batch({}, limits);
    const QList<RecordEntry> entries{{QStringLiteral("connect"), QStringLiteral("PASS"), storedPassword}};

    // False once a record failed.
    const auto commit = [&] {
        if (batch.isEmpty())
            return true;
        // Goes on past a failure, because later records of the batch may still have been written;
        // only the first error is kept.
        for (const RecordBatch::Result& result : batch.commit()) {
            if (result.ok()) {
                outcome.written.append(result.recordPath);
            } else if (outcome.error.isEmpty()) {
                outcome.error = result.error;
                outcome.failedPath = result.recordPath;
            }
        }
        // Gets the running total, also after a failed batch: batches of 10 and 5 report 10, then
        // 15.
        if (committed)
            committed(int(outcome.written.size()));
        return outcome.error.isEmpty();
    };

    QSet<QString> seen;
    for (const QString& path : recordPaths) {
        // Skipped before beforeWrite, which is thus asked once per path. Paths are compared as
        // text.
        if (seen.contains(path))
            continue;
        seen.insert(path);
        if (beforeWrite && !beforeWrite(path))
            break;
        batch.add(path, entries);
        if (batch.due() && !commit())
            return outcome;
    }
    // Writes the last, partly filled batch, also after beforeWrite stopped the loop; any error is
    // already in the outcome.
    commit();
    return outcome;
}

QStringList setStoredPassword(const QStringList& recordPaths, const QString& storedPassword) {
    const Outcome outcome = setStoredPasswordInBatches(recordPaths, storedPassword);
    if (!outcome.error.isEmpty())
        throw RudoError(outcome.error);
    return outcome.written;
}

} // namespace BulkPassword
