#include "store/RecordBatch.h"

#include "Error.h"
#include "fileio/AtomicFile.h"
#include "fileio/RecordLock.h"
#include "store/IniDocument.h"
#include "store/RecordWriteSteps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString cannotWrite(const QString& recordPath, const QString& reason) {
    return QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(recordPath), reason);
}

// A batch keeps one descriptor per record (its unnamed new content) and one per folder (its lock)
// open until the sync. The usual soft limit of 1024 descriptors is shared with the probes' sockets,
// so the limit is raised towards the hard one once, and a batch that still would not fit is made
// smaller.
int fittingWrites(int wanted) {
    static std::once_flag once;
    static rlim_t available = 0;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        const rlim_t wish = 8192;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wish &&
            (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur)) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wish : std::min(wish, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        available = limit.rlim_cur;
    });
    if (available == 0 || available == RLIM_INFINITY)
        return wanted;
    // Half of the descriptors stay for the rest of the program (sockets, files, the window).
    const rlim_t forBatch = available / 2;
    return int(std::max<rlim_t>(1, std::min<rlim_t>(rlim_t(wanted), forBatch / 2)));
}

// Removes the hidden temporary files that a killed writer left in the folder. Only called under the
// folder's lock, while no writer can be between naming such a file and renaming it.
void removeLeftovers(const QString& folder) {
    const QDir dir(folder);
    const QStringList names = dir.entryList({QLatin1String(AtomicFile::kTempPrefix) + u'*'},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (AtomicFile::isTempName(name))
            ::unlink(QFile::encodeName(dir.filePath(name)).constData());
}

} // namespace

RecordBatch::RecordBatch(QString root) : RecordBatch(std::move(root), Limits{}) {}

RecordBatch::RecordBatch(QString root, const Limits& limits) : m_root(std::move(root)), m_limits(limits) {
    m_limits.maxWrites = fittingWrites(std::max(1, m_limits.maxWrites));
}

void RecordBatch::add(const QString& recordPath, const QList<RecordEntry>& entries) {
    if (m_writes.isEmpty())
        m_age.start();
    m_writes.append({recordPath, entries});
}

bool RecordBatch::due() const {
    if (m_writes.isEmpty())
        return false;
    return m_writes.size() >= m_limits.maxWrites || m_age.elapsed() >= m_limits.maxDelay.count();
}

QList<RecordBatch::Result> RecordBatch::commit() {
    const QList<Write> writes = std::exchange(m_writes, {});
    QList<Result> results;
    results.reserve(writes.size());
    for (const Write& w : writes)
        results.append({w.recordPath, {}});

    // One entry per record file, however many writes it gets.
    struct Record {
        QString target; // the file to replace (a link's target)
        QString folder; // its folder's real path: the lock's key
        QString shownPath;
        bool loaded = false;
        QString failure; // set: every write of this record fails with it
        IniDocument doc;
        QByteArray bytes;
        bool changed = false;
        QList<qsizetype> writes; // indexes of the writes that changed it
        AtomicFile::Pending pending;
        bool unnamedFiles = true; // false: the file system has no O_TMPFILE; replaced on its own
    };
    std::vector<std::unique_ptr<Record>> records;
    QHash<QString, Record*> byKey;
    std::vector<Record*> recordOfWrite(size_t(writes.size()), nullptr);
    std::map<QString, std::unique_ptr<RecordLock>> locks; // ordered: taken in the folders' order
    std::map<QString, QString> lockFailures;

    for (qsizetype i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        if (w.entries.isEmpty())
            continue;
        try {
            const QString root = m_root.isEmpty() ? InventoryRootOf(w.recordPath) : m_root;
            const QString target = RecordWriteSteps::checkedTarget(root, w.recordPath, w.entries);
            const QFileInfo info(target);
            const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
            if (folder.isEmpty())
                throw RudoError(cannotWrite(w.recordPath, QStringLiteral("its folder cannot be resolved")));
            const QString key = folder + u'/' + info.fileName();
            Record*& record = byKey[key];
            if (!record) {
                records.push_back(std::make_unique<Record>());
                record = records.back().get();
                record->target = target;
                record->folder = folder;
                record->shownPath = w.recordPath;
                locks.emplace(folder, nullptr);
            }
            recordOfWrite[size_t(i)] = record;
        } catch (const RudoError& e) {
            results[i].error = e.message();
        }
    }

    // Step 1: the locks, in the folders' order, and the leftovers of killed writers.
    for (auto& [folder, lock] : locks) {
        lock = std::make_unique<RecordLock>();
        const QString failure =
            lock->acquire(QDir(folder).filePath(QLatin1String(kRecordLockFileName)), m_limits.lockTimeout);
        if (!failure.isEmpty()) {
            lockFailures[folder] = failure;
            lock.reset();
            continue;
        }
        removeLeftovers(folder);
    }

    // Step 2a: every write changes its record's document, in the order added.
    bool stopped = false;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        if (stopped) {
            results[i].error = cannotWrite(writes[i].recordPath,
                                           QStringLiteral("not written, since an earlier write failed"));
            continue;
        }
        Record* record = recordOfWrite[size_t(i)];
        if (record) {
            const Write& w = writes[i];
            try {
                const auto lockFailure = lockFailures.find(record->folder);
                if (lockFailure != lockFailures.end())
                    throw RudoError(cannotWrite(w.recordPath, lockFailure->second));
                if (!record->failure.isEmpty())
                    throw RudoError(record->failure);
                if (!record->loaded) {
                    try {
                        record->doc = RecordWriteSteps::load(record->target, record->shownPath);
                        record->loaded = true;
                    } catch (const RudoError& e) {
                        record->failure = e.message();
                        throw;
                    }
                }
                IniDocument changed = record->doc;
                for (const RecordEntry& e : w.entries)
                    changed.setValue(e.section, e.key, e.value);
                record->bytes = RecordWriteSteps::encode(changed, w.recordPath);
                record->doc = std::move(changed);
                record->changed = true;
                record->writes.append(i);
            } catch (const RudoError& e) {
                results[i].error = e.message();
            }
        }
        if (m_limits.stopAtFailure && !results[i].ok())
            stopped = true;
    }

    const auto failRecord = [&](Record& record, const QString& reason) {
        for (const qsizetype i : record.writes)
            results[i].error = cannotWrite(writes[i].recordPath, reason);
        record.changed = false;
        record.pending = {};
    };

    // Step 2b: the new contents, unnamed and unsynced.
    int syncFd = -1;
    for (const auto& record : records) {
        if (!record->changed)
            continue;
        const QString failure = AtomicFile::prepare(record->target, record->bytes, record->pending);
        if (failure.isEmpty()) {
            syncFd = record->pending.fd();
            continue;
        }
        if (record->pending.unnamedUnsupported()) {
            record->unnamedFiles = false; // replaced with its own sync in step 4
            record->pending = {};
            continue;
        }
        failRecord(*record, failure);
    }

    // Step 3: one sync for all of them.
    if (syncFd >= 0 && ::syncfs(syncFd) != 0) {
        const QString reason =
            QStringLiteral("the file system could not be synced: %1").arg(errnoText(errno));
        for (const auto& record : records)
            if (record->changed && record->unnamedFiles)
                failRecord(*record, reason);
    }

    // Step 4: the names.
    std::map<QString, bool> touchedFolders;
    for (const auto& record : records) {
        if (!record->changed)
            continue;
        const QString failure = record->unnamedFiles ? AtomicFile::publish(record->pending)
                                                     : AtomicFile::replace(record->target, record->bytes);
        if (!failure.isEmpty())
            failRecord(*record, failure);
        else
            touchedFolders[record->folder] = true;
    }

    // Step 5: the renames made durable.
    for (const auto& [folder, touched] : touchedFolders) {
        QString failure;
        const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0 || ::fsync(dirFd) != 0)
            failure = QStringLiteral("the folder could not be synced: %1").arg(errnoText(errno));
        if (dirFd >= 0)
            ::close(dirFd);
        if (failure.isEmpty())
            continue;
        for (const auto& record : records)
            if (record->changed && record->folder == folder)
                failRecord(*record, failure);
    }
    return results;
}
