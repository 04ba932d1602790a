#include "Folder_Search.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// How long destroying a job waits for its thread. The walker stops between two entries; only a record
// write waiting for another writer's lock can take longer.
constexpr auto kJoinLimit = std::chrono::seconds(3);

std::mutex g_threadsMutex;
std::condition_variable g_threadsChanged;
int g_threads = 0;

} // namespace

struct Folder_Search::Shared {
    std::mutex mutex;
    Folder_Search* receiver = nullptr; // null once the job object is gone: nothing is delivered any more
    bool running = false;
    bool done = false;
    std::condition_variable doneChanged;
    std::optional<InventoryProgress> pendingProgress; // the newest notice not yet delivered
    InventoryWalker walker;

    explicit Shared(InventoryCallbacks callbacks) : walker(std::move(callbacks)) {}

    // Queues `deliver` for the UI thread. The lock keeps the receiver alive while the call is queued;
    // queued calls still pending when it is destroyed are dropped with it.
    void post(std::function<void(Folder_Search&)> deliver) {
        std::lock_guard lock(mutex);
        if (!receiver)
            return;
        Folder_Search* r = receiver;
        QMetaObject::invokeMethod(
            r, [r, deliver = std::move(deliver)] { deliver(*r); }, Qt::QueuedConnection);
    }

    void postProgress(const InventoryProgress& p) {
        {
            std::lock_guard lock(mutex);
            const bool queued = pendingProgress.has_value();
            pendingProgress = p;
            if (queued)
                return;
        }
        post([this](Folder_Search& job) {
            std::optional<InventoryProgress> p;
            {
                std::lock_guard lock(mutex);
                p.swap(pendingProgress);
            }
            if (p)
                Q_EMIT job.progress(*p);
        });
    }
};

Folder_Search::Folder_Search(Job job, const QString& root, const QString& csvPath, QObject* parent)
    : QObject(parent), m_job(job), m_root(root), m_csvPath(csvPath) {
    // The callbacks reach the shared state through a plain pointer: it owns the walker that calls
    // them, so it outlives every call.
    auto holder = std::make_shared<Shared*>(nullptr);
    InventoryCallbacks cb;
    cb.progress = [holder](const InventoryProgress& p) { (*holder)->postProgress(p); };
    cb.refused = [holder](const InventoryRefusal& r) {
        (*holder)->post([r](Folder_Search& job) { Q_EMIT job.refused(r); });
    };
    cb.lineImported = [holder](qint64 line, const QString& recordPath) {
        (*holder)->post(
            [line, recordPath](Folder_Search& job) { Q_EMIT job.lineImported(line, recordPath); });
    };
    m_shared = std::make_shared<Shared>(std::move(cb));
    *holder = m_shared.get();
    m_shared->receiver = this;
}

Folder_Search::~Folder_Search() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->receiver = nullptr;
    }
    m_shared->walker.requestAbort();
    if (!m_thread.joinable())
        return;
    bool done = false;
    {
        std::unique_lock lock(m_shared->mutex);
        done = m_shared->doneChanged.wait_for(lock, kJoinLimit, [this] { return m_shared->done; });
    }
    if (done)
        m_thread.join();
    else
        m_thread.detach(); // it owns what it still uses, and reports nothing any more
}

void Folder_Search::start() {
    if (m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->running = true;
    }
    {
        std::lock_guard lock(g_threadsMutex);
        ++g_threads;
    }
    m_thread = std::thread([shared = m_shared, job = m_job, root = m_root, csvPath = m_csvPath]() mutable {
        {
            InventorySummary summary;
            try {
                switch (job) {
                case Job::Statistics:
                    summary = shared->walker.statistics(root);
                    break;
                case Job::Export:
                    summary = shared->walker.collectRows(root);
                    break;
                case Job::Import:
                    summary = shared->walker.importFile(root, csvPath);
                    break;
                }
            } catch (const std::exception& e) {
                // The walker reports its own failures in the summary; this is only a guard.
                summary.job = job == Job::Statistics ? InventorySummary::Job::Statistics
                              : job == Job::Export   ? InventorySummary::Job::Export
                                                     : InventorySummary::Job::Import;
                summary.error = QString::fromLocal8Bit(e.what());
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->running = false;
            }
            // The last progress notice, if still queued, is delivered before this.
            shared->post([summary = std::move(summary)](Folder_Search& j) { Q_EMIT j.finished(summary); });
            {
                std::lock_guard lock(shared->mutex);
                shared->done = true;
            }
            shared->doneChanged.notify_all();
            shared.reset();
        }
        {
            std::lock_guard lock(g_threadsMutex);
            --g_threads;
        }
        g_threadsChanged.notify_all();
    });
}

bool Folder_Search::isRunning() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

void Folder_Search::abort() {
    m_shared->walker.requestAbort();
}

bool Folder_Search::waitForAllThreads(int timeoutMs) {
    std::unique_lock lock(g_threadsMutex);
    return g_threadsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [] { return g_threads == 0; });
}
