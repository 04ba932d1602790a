#include "core/store/RecordBatch.h"

#include "core/Error.h"
#include "core/fileio/AtomicFile.h"
#include "core/fileio/RecordLock.h"
#include "core/store/IniDocument.h"
#include "core/store/RecordWriteSteps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString cannotWrite(const QString& recordPath, const QString& reason) {
    return QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(recordPath), reason);
}

// A batch keeps two descriptors per record (its old file and its unnamed new content) and one per
// folder (its lock) open until the sync. The usual soft limit of 1024 descriptors is shared with the probes'
// sockets, so the limit is raised towards the hard one once, and a batch that still would not fit is made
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
    // Per record: its old file and its new one; per folder: its lock.
    return int(std::max<rlim_t>(1, std::min<rlim_t>(rlim_t(wanted), forBatch / 3)));
}

// Removes the hidden temporary files that a killed writer left in the folder. Only called under the
// folder's lock, while no writer can be between naming such a file and renaming it. Reads the names as
// bytes and looks only at those with the temporary prefix: a folder of ten thousand records is read
// once per batch.
// The same read of the folder also tells which of the names in `expected` (records that had no file
// when the batch resolved them) are there now: under the lock, one that is not stays absent until the
// batch is done with it, so its write needs no lookup of its own. Such names go to `present`.
void removeLeftovers(const QString& folder, const QSet<QByteArray>& expected = {},
                     QSet<QByteArray>* present = nullptr) {
    const QByteArray encoded = QFile::encodeName(folder);
    DIR* dir = ::opendir(encoded.constData());
    if (!dir)
        return;
    const size_t prefixLength = std::strlen(AtomicFile::kTempPrefix);
    QList<QByteArray> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        if (present && !expected.isEmpty() && entry->d_name[0] != '.') {
            const QByteArray name =
                QByteArray::fromRawData(entry->d_name, qsizetype(std::strlen(entry->d_name)));
            if (expected.contains(name))
                present->insert(QByteArray(name.constData(), name.size()));
        }
        if (std::strncmp(entry->d_name, AtomicFile::kTempPrefix, prefixLength) != 0)
            continue;
        if (AtomicFile::isTempName(QFile::decodeName(entry->d_name)))
            leftovers.append(encoded + '/' + entry->d_name);
    }
    ::closedir(dir);
    for (const QByteArray& path : leftovers)
        ::unlink(path.constData());
}

// Closes the replaced records' files away from the writer. The last close of a file that a rename
// has unlinked frees its blocks, and on a file system mounted with online discard that waits for the
// device (a third of a batch's time in the profile when done inside rename). The batch keeps each old
// record open across its rename and hands the descriptors here, so the freeing overlaps the next
// batch. Nothing of a record's content depends on it: the old file has no name any more.
class BackgroundCloser {
  public:
    static BackgroundCloser& instance() {
        // Never destroyed: its thread may still be closing while the program exits.
        static BackgroundCloser* closer = new BackgroundCloser;
        return *closer;
    }

    void close(std::vector<int> fds) {
        if (fds.empty())
            return;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_started) {
                m_started = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    m_started = false; // no thread to be had: close here
                }
            }
            if (m_started) {
                // Descriptors waiting here still count against the open-file limit: a writer that
                // outruns the closing waits until about one batch's worth is left, rather than run
                // the process out of descriptors.
                m_drained.wait(lock, [&] {
                    const size_t pending = m_fds.size() + m_closing;
                    return pending == 0 || pending + fds.size() <= kMaxPending;
                });
                m_fds.insert(m_fds.end(), fds.begin(), fds.end());
                m_wake.notify_one();
                return;
            }
        }
        for (const int fd : fds)
            ::close(fd);
    }

  private:
    static constexpr size_t kMaxPending = 4096;

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_fds.empty(); });
            const std::vector<int> fds = std::exchange(m_fds, {});
            m_closing = fds.size();
            lock.unlock();
            for (const int fd : fds)
                ::close(fd);
            lock.lock();
            m_closing = 0;
            m_drained.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::vector<int> m_fds;
    size_t m_closing = 0; // taken by the thread and being closed
    bool m_started = false;
};

} // namespace

RecordBatch::RecordBatch(QString root) : RecordBatch(std::move(root), Limits{}) {}

RecordBatch::RecordBatch(QString root, const Limits& limits) : m_root(std::move(root)), m_limits(limits) {
    m_limits.maxWrites = fittingWrites(std::max(1, m_limits.maxWrites));
}

void RecordBatch::add(const QString& recordPath, const QList<RecordEntry>& entries) {
    if (m_writes.isEmpty())
        m_age.start();
    m_writes.append({recordPath, entries, false});
}

void RecordBatch::update(const QString& recordPath, const QList<RecordEntry>& entries) {
    if (m_writes.isEmpty())
        m_age.start();
    m_writes.append({recordPath, entries, true});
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
        bool unnamedFiles = true;      // false: the file system has no O_TMPFILE; replaced on its own
        int oldFd = -1;                // the record's file as it was read, kept open across the rename
        bool missingAtResolve = false; // no file when resolved: looked for in the folder's read
        bool knownAbsent = false;      // not in the folder under its lock: nothing to read or replace
        Record() = default;
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        ~Record() {
            if (oldFd >= 0)
                ::close(oldFd);
        }
    };
    std::vector<std::unique_ptr<Record>> records;
    QHash<QString, Record*> byKey;
    std::vector<Record*> recordOfWrite(size_t(writes.size()), nullptr);
    std::map<QString, std::unique_ptr<RecordLock>> locks; // ordered: taken in the folders' order
    RecordWriteSteps::TargetResolver resolver;
    std::map<QString, QString> lockFailures;
    std::map<QString, QSet<QByteArray>> expectedNew; // by folder: names of records that had no file
    std::map<QString, QSet<QByteArray>> presentNew;  // of those, the ones there under the lock

    for (qsizetype i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        if (w.entries.isEmpty())
            continue;
        try {
            const QString root = m_root.isEmpty() ? InventoryRootOf(w.recordPath) : m_root;
            const RecordWriteSteps::Target resolvedTarget = resolver.resolve(root, w.recordPath, w.entries);
            const QString& target = resolvedTarget.path;
            const QString& folder = resolvedTarget.realFolder;
            const QString key = folder + u'/' + target.mid(target.lastIndexOf(u'/') + 1);
            Record*& record = byKey[key];
            if (!record) {
                records.push_back(std::make_unique<Record>());
                record = records.back().get();
                record->target = target;
                record->folder = folder;
                record->shownPath = w.recordPath;
                record->missingAtResolve = resolvedTarget.missing;
                locks.emplace(folder, nullptr);
                if (resolvedTarget.missing)
                    expectedNew[folder].insert(QFile::encodeName(target.mid(target.lastIndexOf(u'/') + 1)));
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
        const auto expected = expectedNew.find(folder);
        if (expected == expectedNew.end())
            removeLeftovers(folder);
        else
            removeLeftovers(folder, expected->second, &presentNew[folder]);
    }
    for (const auto& record : records) {
        if (!record->missingAtResolve || lockFailures.count(record->folder))
            continue;
        const QSet<QByteArray>& present = presentNew[record->folder];
        record->knownAbsent =
            !present.contains(QFile::encodeName(record->target.mid(record->target.lastIndexOf(u'/') + 1)));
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
                if (!record->loaded && record->knownAbsent) {
                    record->doc = IniDocument();
                    record->loaded = true;
                }
                if (!record->loaded) {
                    try {
                        record->doc =
                            RecordWriteSteps::load(record->target, record->shownPath, &record->oldFd);
                        record->loaded = true;
                    } catch (const RudoError& e) {
                        record->failure = e.message();
                        throw;
                    }
                }
                // Checked under the folder's lock, so a record removed before this point is never made
                // again by this batch.
                if (w.existingOnly && record->oldFd < 0 && !record->changed)
                    throw RudoError(cannotWrite(
                        w.recordPath, QStringLiteral("the record is no longer there (moved or deleted); "
                                                     "nothing was created in its place")));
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

    // The file system of each folder: a sync covers one file system, and a folder inside the
    // inventory may be another one's mount point.
    std::map<QString, dev_t> deviceOf;
    for (const auto& record : records) {
        if (!record->changed || deviceOf.count(record->folder))
            continue;
        struct stat st {};
        deviceOf[record->folder] =
            ::stat(QFile::encodeName(record->folder).constData(), &st) == 0 ? st.st_dev : dev_t(0);
    }

    // Step 2b: the new contents, unnamed and unsynced.
    std::map<dev_t, int> syncFds; // a prepared file on each file system
    for (const auto& record : records) {
        if (!record->changed)
            continue;
        const QString failure = record->knownAbsent
                                    ? AtomicFile::prepareNew(record->target, record->bytes, record->pending)
                                    : AtomicFile::prepare(record->target, record->bytes, record->pending);
        if (failure.isEmpty()) {
            syncFds[deviceOf[record->folder]] = record->pending.fd();
            continue;
        }
        if (record->pending.unnamedUnsupported()) {
            record->unnamedFiles = false; // replaced with its own sync in step 4
            record->pending = {};
            continue;
        }
        failRecord(*record, failure);
    }

    // Step 3: one sync for all of them (one per file system).
    for (const auto& [device, fd] : syncFds) {
        if (::syncfs(fd) == 0)
            continue;
        const QString reason =
            QStringLiteral("the file system could not be synced: %1").arg(errnoText(errno));
        for (const auto& record : records)
            if (record->changed && record->unnamedFiles && deviceOf[record->folder] == device)
                failRecord(*record, reason);
    }

    // Step 4: the names.
    std::map<dev_t, std::vector<QString>> touchedFolders; // by file system
    for (const auto& record : records) {
        if (!record->changed)
            continue;
        const QString failure = record->unnamedFiles ? AtomicFile::publish(record->pending)
                                                     : AtomicFile::replace(record->target, record->bytes);
        if (!failure.isEmpty()) {
            failRecord(*record, failure);
            continue;
        }
        std::vector<QString>& folders = touchedFolders[deviceOf[record->folder]];
        if (std::find(folders.begin(), folders.end(), record->folder) == folders.end())
            folders.push_back(record->folder);
    }

    // Step 5: the renames made durable: an fsync of the folder when the batch wrote to one folder of
    // the file system, else one syncfs for all its folders (the import's batches touch a hundred
    // folders, and a hundred folder syncs took longer than everything else in its profile).
    for (const auto& [device, folders] : touchedFolders) {
        QString failure;
        const int dirFd =
            ::open(QFile::encodeName(folders.front()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0 || (folders.size() == 1 ? ::fsync(dirFd) : ::syncfs(dirFd)) != 0)
            failure = QStringLiteral("the folder could not be synced: %1").arg(errnoText(errno));
        if (dirFd >= 0)
            ::close(dirFd);
        if (failure.isEmpty())
            continue;
        for (const auto& record : records)
            if (record->changed && std::find(folders.begin(), folders.end(), record->folder) != folders.end())
                failRecord(*record, failure);
    }

    std::vector<int> oldFiles;
    for (const auto& record : records)
        if (record->oldFd >= 0)
            oldFiles.push_back(std::exchange(record->oldFd, -1));
    BackgroundCloser::instance().close(std::move(oldFiles));
    return results;
}
