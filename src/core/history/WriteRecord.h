#pragma once

#include "core/history/ConfigHistory.h"
#include "core/history/RouterWriteLock.h"
#include "core/history/WriteAudit.h"

#include <QString>

#include <functional>
#include <memory>

// The record of the window's writes to routers in the configuration history, beside the backups, as
// rudoctl's writes are recorded (WriteAudit). Where a write is kept is settled on the UI thread when
// the operation starts; the history itself is opened and written only on the operation's worker
// thread (git may wait for another writer).
namespace WriteRecord {

inline const QString kProgram = QStringLiteral("rudodovu");

struct Place {
    QString repo;
    QString routerPath;
    ConfigHistory::Author author;
    QString error; // why no place could be settled: the write is then refused
};

// The history lies where the history page reads it (backup.repo, else "backup" in `startDir`). The
// router's folder is that of `record` (the router list's record of the router in hand) when IP still
// holds `recordAddress`, the address it was opened with; otherwise the router is known by `host` only.
Place placeFor(const QString& startDir, const QString& recordStore, const QString& record,
               const QString& recordAddress, const QString& host);
// The history alone, without a router's folder (the bulk upgrade names each record's).
Place placeOfStore(const QString& startDir);

// Opens the history for a write, before the router is touched. Throws RudoError.
std::unique_ptr<WriteAudit> open(const Place& place);

// The log line when a write could not be recorded.
QString notRecordedLine(const QString& why);

// Runs `write` and records how it ended in `op`, also when it failed (then the failure is thrown on,
// after `notRecordedOnFailure` heard why a record could not be made). A write that returns ends as
// what it returns (WriteAudit::ok(), or WriteAudit::failed(...)). Returns why the record of a write
// that returned could not be made; empty when it was. Each program tells these in its own words.
QString recordedOrWhy(WriteAudit& audit, WriteAudit::Operation op, const std::function<QString()>& write,
                      const std::function<void(const QString& why)>& notRecordedOnFailure);

// The window's form: a record that cannot be made is told through `tell` as notRecordedLine and never
// changes the write's own outcome.
void recorded(WriteAudit& audit, WriteAudit::Operation op, const std::function<void()>& write,
              const std::function<void(const QString& line)>& tell);

} // namespace WriteRecord
