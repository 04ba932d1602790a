#include "probes/ProbeRecord.h"

#include "Error.h"
#include "store/IniDocument.h"
#include "store/RecordStore.h"
#include "text/VisibleText.h"

namespace ProbeRecord {

QString storedVersion(const QString& version) {
    return IniDocument::trim(version);
}

QString write(const QString& recordPath, const QString& model, const QString& version) {
    const QString value = storedVersion(version);
    if (VisibleText::hasControls(value))
        return QStringLiteral("the version text \"%1\" holds control characters; the record was not written")
            .arg(VisibleText::escaped(value.left(200)));
    try {
        WriteRecordValues(recordPath, {{QStringLiteral("connect"), QStringLiteral("MODEL"), model},
                                       {QStringLiteral("Information"), QStringLiteral("VERSION"), value}});
    } catch (const RudoError& e) {
        return VisibleText::escaped(e.message());
    }
    return {};
}

} // namespace ProbeRecord
