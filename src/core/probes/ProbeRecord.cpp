#include "core/probes/ProbeRecord.h"

#include "core/Error.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordBatch.h"
#include "core/store/RecordStore.h"
#include "core/text/VisibleText.h"

namespace ProbeRecord {

QString storedVersion(const QString& version) {
    return IniDocument::trim(version);
}

namespace {

// The entries to write, or the reason there are none.
QString entriesFor(const QString& model, const QString& version, QList<RecordEntry>& entries) {
    // Trimming comes before the check, so "V02.01\r\n" is accepted as "V02.01" while "V02\r\n01"
    // is refused.
    const QString value = storedVersion(version);
    if (VisibleText::hasControls(value))
        return QStringLiteral("the version text \"%1\" holds control characters; the record was not written")
            .arg(VisibleText::escaped(value.left(200)));
    entries = {{QStringLiteral("connect"), QStringLiteral("MODEL"), model},
               {QStringLiteral("Information"), QStringLiteral("VERSION"), value}};
    return {};
}

} // namespace

QString write(const QString& recordPath, const QString& model, const QString& version) {
    QList<RecordEntry> entries;
    const QString refused = entriesFor(model, version, entries);
    if (!refused.isEmpty())
        return refused;
    try {
        WriteRecordValues(recordPath, entries);
    } catch (const RudoError& e) {
        return failure(e.message());
    }
    return {};
}

QString queue(RecordBatch& batch, const QString& recordPath, const QString& model, const QString& version) {
    QList<RecordEntry> entries;
    const QString refused = entriesFor(model, version, entries);
    // An empty return stands for exactly one add(); both probes rely on this to pair commit
    // results with outcomes by position.
    if (refused.isEmpty())
        batch.add(recordPath, entries);
    return refused;
}

QString failure(const QString& batchError) {
    return VisibleText::escaped(batchError);
}

} // namespace ProbeRecord
