/*
 * Turns router writes into commits in the configuration history, and works out which repository
 * and which router folder a write belongs to. For a single write the order is lockRouter,
 * keepCurrentConfig to commit what the side holds, the write itself, then record with the outcome;
 * recordRun does that last step for a batch in one commit. The commits share the history, author
 * and lock timeout kept in Impl. The path methods, from repositoryPath to operationsFile, use none
 * of that state and work without an open history.
 */
#include "core/history/WriteAudit.h"

#include "core/Error.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigRestore.h"
#include "core/text/VisibleText.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

struct WriteAudit::Impl {
    ConfigHistory history;
    QString program;
    ConfigHistory::Author author;
    std::chrono::milliseconds lockTimeout;

    Impl(const QString& repo, const QString& p, const ConfigHistory::Author& a, std::chrono::milliseconds t)
        : history(repo), program(p), author(a), lockTimeout(t) {}

    // The trailer lines every record carries about who wrote.
    QString who() const {
        return QStringLiteral("Program: %1\nUser: %2\n")
            .arg(program, VisibleText::escaped(ConfigHistory::userName()));
    }

    // The router's OPERATIONS line for one write.
    QByteArray line(const Operation& op, const QString& time) const {
        // The order is a file format: RunJournal::readLastOutcomes takes the operation from index
        // 3 and the outcome from index 5. An empty side still takes its place, or the outcome
        // would move to index 4.
        const QStringList fields{time, ConfigHistory::userName(), program, op.operation, op.side, op.outcome};
        QStringList shown;
        for (const QString& f : fields)
            shown << VisibleText::escaped(f);
        return shown.join(QLatin1Char('\t')).toUtf8() + '\n';
    }
};

namespace {

// "put-config A office/r1: ok": what the router's log shows of a write.
QString subject(const WriteAudit::Operation& op) {
    // The side is left out when empty, giving for example "upgrade office/r1: began".
    QStringList words{VisibleText::escaped(op.operation)};
    if (!op.side.isEmpty())
        words << VisibleText::escaped(op.side);
    words << VisibleText::escaped(op.routerPath);
    return words.join(QLatin1Char(' ')) + QStringLiteral(": ") + VisibleText::escaped(op.outcome);
}

// Converting to a fixed offset makes the ISO text end in one, such as "+01:00", so lines written
// before and after a clock change stay comparable.
QString now() {
    return QDateTime::currentDateTime()
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODate);
}

} // namespace

WriteAudit::WriteAudit(const QString& repoPath, const QString& program, const ConfigHistory::Author& author,
                       std::chrono::milliseconds lockTimeout)
    : d(std::make_unique<Impl>(repoPath, program, author, lockTimeout)) {}

WriteAudit::~WriteAudit() = default;

ConfigHistory& WriteAudit::history() {
    return d->history;
}

QString WriteAudit::program() const {
    return d->program;
}

// A setting that is given is returned as it stands; startDir plays no part in it, even when it is
// relative.
QString WriteAudit::repositoryPath(const QString& setting, const QString& startDir) {
    return setting.isEmpty() ? QDir(startDir).filePath(QStringLiteral("backup")) : setting;
}

// Tries the default root, then the nearest folder above the record named "DB", then the record's
// own folder. With another default root, "/srv/x/DB/office/r1" climbs from "/srv/x/DB/office" to
// "/srv/x/DB" and returns that.
QString WriteAudit::inventoryOf(const QString& record, const QString& defaultRoot) {
    // Both paths are made absolute and cleaned first, because the prefix test compares plain text
    // and a ".." would mislead it. Symbolic links are not resolved.
    const QString path = QDir::cleanPath(QFileInfo(record).absoluteFilePath());
    const QString root = QDir::cleanPath(QFileInfo(defaultRoot).absoluteFilePath());
    // The added slash keeps "/data/DB2/r1" from passing as a record under "/data/DB".
    if (path.startsWith(root + QLatin1Char('/')))
        return root;
    for (QFileInfo dir(QFileInfo(path).path()); !dir.isRoot(); dir = QFileInfo(dir.path()))
        if (dir.fileName() == QLatin1String("DB"))
            return dir.filePath();
    return QFileInfo(path).path();
}

WriteAudit::Place WriteAudit::placeOfRecord(const QString& record, const QString& setting,
                                            const QString& defaultRoot) {
    // The default history lies beside the inventory, not in it: the root "/srv/x/DB" leads to
    // "/srv/x/backup".
    const QString root = inventoryOf(record, defaultRoot);
    return {repositoryPath(setting, QFileInfo(root).path()), ConfigBackup::routerPathOf(root, record)};
}

WriteAudit::Place WriteAudit::placeOfHost(const QString& host, const QString& setting,
                                          const QString& defaultRoot) {
    // With an inventory root the history goes beside it, as in placeOfRecord: "/srv/x/DB" gives
    // "/srv/x". Only without one does it go to the user's data folder.
    const QString startDir = defaultRoot.isEmpty()
                                 ? userDataFolder()
                                 : QFileInfo(QFileInfo(defaultRoot).absoluteFilePath()).path();
    return {repositoryPath(setting, startDir), hostPath(host)};
}

QString WriteAudit::userDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/rudodovu");
}

// The empty string means that there is no such folder; passed on as defaultRoot, it makes
// placeOfHost use userDataFolder().
QString WriteAudit::inventoryBeside(const QString& folder) {
    const QString db = QDir(folder).filePath(QStringLiteral("DB"));
    return QFileInfo(db).isDir() ? db : QString();
}

WriteAudit::Place WriteAudit::placeOf(const QString& record, const QString& host, const QString& setting,
                                      const QString& defaultRoot) {
    return record.isEmpty() ? placeOfHost(host, setting, defaultRoot)
                            : placeOfRecord(record, setting, defaultRoot);
}

QString WriteAudit::hostPath(const QString& host) {
    return ConfigHistory::hostPath(host);
}

QString WriteAudit::operationsFile(const QString& routerPath) {
    return routerPath + QLatin1Char('/') + ConfigHistory::operationsFileName();
}

QString WriteAudit::failed(const QString& reason) {
    return QStringLiteral("failed: ") + reason;
}

// The history is checked before the lock is taken, so a write that could not be recorded is
// refused without waiting for a busy router. The wait for the router is
// RouterWriteLock::DefaultWait, 10 seconds; the lockTimeout of this object applies to commits
// only.
void WriteAudit::lockRouter(RouterWriteLock& lock, const QString& host, quint16 port,
                            const QString& operation) {
    try {
        d->history.checkWritable();
    } catch (const RudoError& e) {
        throw RudoError(QStringLiteral("The history cannot record the write, so nothing was written: %1")
                            .arg(e.message()));
    }
    lock.acquire(RouterWriteLock::folderOf(d->history), host, port, d->program, operation);
}

// Call it with the router's lock held: otherwise another write could come between this read and
// the caller's write, and the kept file would not be the one replaced. Either failure, in reading
// or in committing, is thrown before the router is changed, so the caller must not go on to write
// after one.
QString WriteAudit::keepCurrentConfig(FtpConnection& ftp, const FtpEndpoint& router,
                                      const QString& routerPath, const QString& side,
                                      const QString& operation) {
    const QString file = ConfigRestore::configFile(side);
    QByteArray current;
    try {
        current = ConfigRestore::readSide(ftp, router, side);
    } catch (const RudoError& e) {
        throw RudoError(QStringLiteral("Cannot read %1 to keep it in the history before the write, so "
                                       "nothing was written: %2")
                            .arg(file, e.message()));
    }
    // The router path, %3, stands in both the first line and the Router line and is filled from
    // one argument; the arguments must keep their order when the text changes.
    const QString message = QStringLiteral("before %1 %2 %3: %4 as the router held it\n\nRouter: %3\n"
                                           "Kept-Before: %1\nSide: %2\n")
                                .arg(VisibleText::escaped(operation), VisibleText::escaped(side.toUpper()),
                                     VisibleText::escaped(routerPath), file) +
                            d->who();
    try {
        return d->history.commitChanges({{routerPath + QLatin1Char('/') + file, current, false}}, message,
                                        d->author, d->lockTimeout);
    } catch (const RudoError& e) {
        throw RudoError(QStringLiteral("Cannot keep %1 in the history before the write, so nothing was "
                                       "written: %2")
                            .arg(file, e.message()));
    }
}

// The first line is the subject, followed after a blank line by the fields, with Side left out
// when empty and the detail last.
QString WriteAudit::record(const Operation& op, const QList<ConfigHistory::FileChange>& files) {
    QString message =
        subject(op) + QStringLiteral("\n\nRouter: %1\nOperation: %2\n")
                          .arg(VisibleText::escaped(op.routerPath), VisibleText::escaped(op.operation));
    if (!op.side.isEmpty())
        message += QStringLiteral("Side: %1\n").arg(VisibleText::escaped(op.side));
    message += QStringLiteral("Outcome: %1\n").arg(VisibleText::escaped(op.outcome)) + d->who();
    if (!op.detail.isEmpty())
        message += VisibleText::escaped(op.detail) + QLatin1Char('\n');
    QList<ConfigHistory::FileChange> changes = files;
    // The line joins the caller's files in one commit, so the history never has the new content
    // without its log entry, or the reverse. The flag is true here because the line adds to those
    // of earlier writes, whereas the configuration in keepCurrentConfig is given whole, with
    // false.
    changes << ConfigHistory::FileChange{operationsFile(op.routerPath), d->line(op, now()), true};
    return d->history.commitChanges(changes, message, d->author, d->lockTimeout);
}

// For callers that must carry on when recording fails: an empty result means recorded, other text
// is the reason. As the method is noexcept, an exception not derived from RudoError or
// std::exception would end the program.
QString WriteAudit::recordOrWhy(const Operation& op) noexcept {
    try {
        record(op);
        return {};
    } catch (const RudoError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    }
}

QString WriteAudit::recordRun(const QString& operation, const QList<Operation>& ops) {
    if (ops.isEmpty())
        return {};
    // Taken once, so the lines of one batch carry the same time.
    const QString time = now();
    // "ok" and "failed" always, then any other outcome word ("began", "interrupted") as it comes.
    int okCount = 0, failedCount = 0;
    // The two lists run in parallel: otherCounts[i] belongs to otherWords[i], so they must grow
    // together. They keep the order in which the words first appear.
    QStringList otherWords;
    QList<int> otherCounts;
    for (const Operation& o : ops) {
        if (o.outcome == ok()) {
            ++okCount;
        } else if (o.outcome.startsWith(QLatin1String("failed"))) {
            ++failedCount;
        } else {
            // Only the part before the first colon counts, so "interrupted" with different reasons
            // is one group.
            const QString word = VisibleText::escaped(o.outcome.section(QLatin1Char(':'), 0, 0));
            const qsizetype i = otherWords.indexOf(word);
            if (i < 0) {
                otherWords << word;
                otherCounts << 1;
            } else {
                ++otherCounts[i];
            }
        }
    }
    // For an "upgrade" with the outcomes "ok", "began", "interrupted: link lost" and "began", the
    // first line reads "upgrade: 4 routers, 1 ok, 0 failed, 2 began, 1 interrupted".
    QString message = QStringLiteral("%1: %2 routers, %3 ok, %4 failed")
                          .arg(VisibleText::escaped(operation))
                          .arg(ops.size())
                          .arg(okCount)
                          .arg(failedCount);
    for (qsizetype i = 0; i < otherWords.size(); ++i)
        message += QStringLiteral(", %1 %2").arg(otherCounts[i]).arg(otherWords[i]);
    message += QStringLiteral("\n\n");
    QList<ConfigHistory::FileChange> changes;
    // Each router gets a line in the message and one in its own OPERATIONS file, but a single
    // commitChanges call stores them all, so the batch is recorded as a whole or the call throws.
    for (const Operation& op : ops) {
        message += subject(op) + QLatin1Char('\n');
        changes << ConfigHistory::FileChange{operationsFile(op.routerPath), d->line(op, time), true};
    }
    // The leading newline leaves a blank line after the router list and so sets the closing fields
    // apart from it.
    message += QStringLiteral("\nOperation: %1\n").arg(VisibleText::escaped(operation)) + d->who();
    return d->history.commitChanges(changes, message, d->author, d->lockTimeout);
}
