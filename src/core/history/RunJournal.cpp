/*
 * Records the router writes of a run in the history and reads back the last outcome of each
 * record. The constructor starts a worker thread and opens the WriteAudit on it; record and
 * lastOutcomes hand that thread a call and block until it is done, so callers on several threads
 * are served in queue order. The destructor closes the audit on the same thread before the thread
 * is joined. lastOutcomesIn works without a journal: it opens the history on the caller's thread
 * and shares only the parsing.
 */
#include "core/history/RunJournal.h"

#include "core/history/RouterWriteLock.h"

#include "core/history/ConfigBackup.h"
#include "core/history/WriteAudit.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// One thread that runs the calls handed to it, in order, each caller waiting for its own.
struct RunJournal::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> calls;
    bool stopping = false;
    // Declared last so that the mutex, the queue and the flag exist before loop() starts using
    // them.
    std::thread thread;

    Worker() : thread([this] { loop(); }) {}
    ~Worker() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }

    void loop() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !calls.empty(); });
                // Stopping alone does not end the loop: calls still queued are run first, so no
                // caller is left waiting for a result.
                if (calls.empty())
                    return;
                call = std::move(calls.front());
                calls.pop_front();
            }
            // Runs with the mutex released, so other threads can queue calls meanwhile.
            call();
        }
    }

    // Runs `f` on the worker and returns its result, or throws what it threw.
    template <class F> auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            const std::lock_guard lock(mutex);
            // A packaged_task can only be moved, while std::function needs something copyable,
            // hence the reference. The task lives in this frame, which waits in result.get() for
            // the call. Using run() from the worker's own thread would therefore wait for ever.
            calls.emplace_back([&task] { task(); });
        }
        wake.notify_one();
        return result.get();
    }
};

RunJournal::RunJournal(const QString& repoPath, const QString& inventoryRoot, const QString& program,
                       const ConfigHistory::Author& author, const QString& operation)
    : m_root(inventoryRoot), m_operation(operation), m_worker(std::make_unique<Worker>()) {
    // A failure to open the history is rethrown here on the caller's thread, and the worker
    // already built is stopped and joined as the members are destroyed.
    m_worker->run([&] {
        m_audit = std::make_unique<WriteAudit>(repoPath, program, author);
        m_lockFolder = RouterWriteLock::folderOf(m_audit->history());
    });
}

RunJournal::~RunJournal() {
    // Leaves m_audit empty, so its later destruction as a member on the caller's thread has
    // nothing to close.
    m_worker->run([this] { m_audit.reset(); });
}

QString RunJournal::routerPathOf(const QString& recordPath) const {
    return ConfigBackup::routerPathOf(m_root, recordPath);
}

void RunJournal::record(const QList<Entry>& entries) {
    if (entries.isEmpty())
        return;
    QList<WriteAudit::Operation> ops;
    ops.reserve(entries.size());
    // The paths are worked out before anything is handed to the worker, so one name that throws
    // keeps the whole batch out of the history.
    for (const Entry& e : entries)
        ops << WriteAudit::Operation{routerPathOf(e.recordPath), m_operation, {}, e.outcome, {}};
    m_worker->run([&] { m_audit->recordRun(m_operation, ops); });
}

QHash<QString, QString> RunJournal::lastOutcomes(const QStringList& recordPaths) const {
    return m_worker->run(
        [&] { return readLastOutcomes(m_audit->history(), m_root, recordPaths, m_operation); });
}

QHash<QString, QString> RunJournal::lastOutcomesIn(const QString& repoPath, const QString& inventoryRoot,
                                                   const QStringList& recordPaths, const QString& operation) {
    if (!ConfigHistory::started(repoPath))
        return {};
    const ConfigHistory history(repoPath);
    return readLastOutcomes(history, inventoryRoot, recordPaths, operation);
}

QHash<QString, QString> RunJournal::readLastOutcomes(const ConfigHistory& history, const QString& root,
                                                     const QStringList& recordPaths,
                                                     const QString& operation) {
    QHash<QString, QString> outcomes;
    for (const QString& record : recordPaths) {
        QByteArray ops;
        try {
            ops = history.fileAt(QStringLiteral("HEAD"),
                                 WriteAudit::operationsFile(ConfigBackup::routerPathOf(root, record)));
        } catch (const RudoError&) {
            continue; // no history yet, no line for the router, or a name it cannot keep
        }
        // time, user, program, operation, side, outcome; the last line of the operation counts.
        const QList<QByteArray> lines = ops.split('\n');
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const QList<QByteArray> fields = it->split('\t');
            // Fields go by position: with an empty side, a line still splits into six, as in time,
            // user, program, "upgrade", "", "began". The empty piece after the final newline has
            // one field and is skipped.
            if (fields.size() >= 6 && QString::fromUtf8(fields[3]) == operation) {
                outcomes.insert(record, QString::fromUtf8(fields[5]));
                break;
            }
        }
    }
    return outcomes;
}
