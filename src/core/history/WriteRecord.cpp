#include "core/history/WriteRecord.h"

#include "core/Error.h"
#include "core/history/ConfigBackup.h"
#include "core/history/WriteAudit.h"
#include "core/settings/Settings.h"

namespace WriteRecord {

Place placeFor(const QString& startDir, const QString& recordStore, const QString& record,
               const QString& recordAddress, const QString& host) {
    Place p = placeOfStore(startDir);
    if (!p.error.isEmpty())
        return p;
    try {
        p.routerPath = !record.isEmpty() && host == recordAddress
                           ? ConfigBackup::routerPathOf(recordStore, record)
                           : WriteAudit::hostPath(host);
    } catch (const RudoError& e) {
        p.error = e.message();
    }
    return p;
}

Place placeOfStore(const QString& startDir) {
    Place p;
    try {
        const Settings settings;
        p.repo = WriteAudit::repositoryPath(settings.backupRepo(), startDir);
        p.author = {settings.backupAuthorName(), settings.backupAuthorEmail()};
    } catch (const RudoError& e) {
        p.error = e.message();
    }
    return p;
}

std::unique_ptr<WriteAudit> open(const Place& place) {
    if (!place.error.isEmpty())
        throw RudoError(place.error);
    return std::make_unique<WriteAudit>(place.repo, kProgram, place.author);
}

QString notRecordedLine(const QString& why) {
    return QStringLiteral("履歴に記録できませんでした: ") + why;
}

QString recordedOrWhy(WriteAudit& audit, WriteAudit::Operation op, const std::function<QString()>& write,
                      const std::function<void(const QString& why)>& notRecordedOnFailure) {
    try {
        op.outcome = write();
    } catch (const RudoError& e) {
        op.outcome = WriteAudit::failed(e.message());
        if (const QString why = audit.recordOrWhy(op); !why.isEmpty())
            notRecordedOnFailure(why);
        throw;
    }
    return audit.recordOrWhy(op);
}

void recorded(WriteAudit& audit, WriteAudit::Operation op, const std::function<void()>& write,
              const std::function<void(const QString& line)>& tell) {
    const QString why = recordedOrWhy(
        audit, op,
        [&] {
            write();
            return WriteAudit::ok();
        },
        [&](const QString& failedWhy) { tell(notRecordedLine(failedWhy)); });
    if (!why.isEmpty())
        tell(notRecordedLine(why));
}

} // namespace WriteRecord
