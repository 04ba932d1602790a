#include "gui/shared/BackgroundJob.h"

#include "core/Error.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace {

// How long destroying a job waits for its thread. An aborted call ends within one wait slice of the
// FTP client, so the limit is only a guard.
constexpr auto kJoinLimit = std::chrono::seconds(3);

// Job threads still running in the process, so the program can let them end before it exits.
std::mutex g_threadsMutex;
std::condition_variable g_threadsChanged;
int g_threads = 0;

} // namespace

struct BackgroundJob::Shared {
    std::mutex mutex;
    BackgroundJob* receiver = nullptr; // null once the job object is gone: nothing is delivered any more
    std::shared_ptr<FtpConnection> connection;
    std::function<void()> abortHandler;
    bool running = false;
    bool abortIssued = false;
    bool cancelled = false;
    bool done = false;
    std::condition_variable doneChanged;
    // Coalesced notices waiting for the UI thread: by whose they are (the job's own, or the work's)
    // and kind.
    using NewestKind = std::pair<bool, int>;
    std::mutex newestMutex;
    std::map<NewestKind, std::function<void(BackgroundJob&)>> newest;

    // Asks the running work to end: its connection's call in progress, or its own flag. Call under
    // the lock.
    void abortWorkLocked() {
        if (!running)
            return;
        if (abortHandler)
            abortHandler();
        if (connection) {
            connection->abort();
            abortIssued = true;
        }
    }

    // Queues `deliver` for the UI thread. The lock keeps the receiver alive while the call is queued;
    // queued calls still pending when it is destroyed are dropped with it.
    void post(std::function<void(BackgroundJob&)> deliver) {
        std::lock_guard lock(mutex);
        if (!receiver)
            return;
        BackgroundJob* r = receiver;
        QMetaObject::invokeMethod(
            r, [r, deliver = std::move(deliver)] { deliver(*r); }, Qt::QueuedConnection);
    }

    // Queues `deliver` unless one of the same kind still waits; then it replaces that one, which
    // keeps its place in the queue. The queued call may hold `this`: the job holds this state while
    // it lives and destroys its queued calls with it.
    void postNewest(NewestKind kind, std::function<void(BackgroundJob&)> deliver) {
        {
            std::lock_guard lock(newestMutex);
            auto [at, added] = newest.try_emplace(kind);
            at->second = std::move(deliver);
            if (!added)
                return;
        }
        post([this, kind](BackgroundJob& j) {
            std::function<void(BackgroundJob&)> latest;
            {
                std::lock_guard lock(newestMutex);
                if (auto node = newest.extract(kind))
                    latest = std::move(node.mapped());
            }
            if (latest)
                latest(j);
        });
    }
};

namespace {

class Reporter : public JobReporter {
    static constexpr std::pair<bool, int> kProgressKind{true, 0};

  public:
    explicit Reporter(std::shared_ptr<BackgroundJob::Shared> shared) : m_s(std::move(shared)) {}

    void transferStepStarting() override {
        m_s->post([](BackgroundJob& j) { Q_EMIT j.stepStarting(); });
    }
    void resetStarted() override {
        m_s->post([](BackgroundJob& j) { Q_EMIT j.resetStarted(); });
    }
    void ftpTransferBegin(qint64 size) override {
        m_s->post([size](BackgroundJob& j) { Q_EMIT j.transferBegin(size); });
    }
    void ftpProgress(qint64 bytesSoFar) override {
        m_s->postNewest(kProgressKind, [bytesSoFar](BackgroundJob& j) { Q_EMIT j.progress(bytesSoFar); });
    }
    void ftpTransferEnd() override {
        m_s->post([](BackgroundJob& j) { Q_EMIT j.transferEnd(); });
    }
    void ftpStatus(const QString& text) override {
        if (text == QLatin1String("Connected."))
            m_s->post([](BackgroundJob& j) { Q_EMIT j.connected(); });
    }
    void ftpLoginDone() override {
        m_s->post([](BackgroundJob& j) { Q_EMIT j.loggedIn(); });
    }
    void textRead(const QString& text) override {
        m_s->post([text](BackgroundJob& j) { Q_EMIT j.textRead(text); });
    }
    void firmwareWriteEnded(const FirmwareWriteResult& result) override {
        m_s->post([result](BackgroundJob& j) { Q_EMIT j.firmwareWriteEnded(result); });
    }
    void reReadStarting() override {
        m_s->post([](BackgroundJob& j) { Q_EMIT j.reReadStarting(); });
    }
    void reReadEnded(bool ok) override {
        m_s->post([ok](BackgroundJob& j) { Q_EMIT j.reReadEnded(ok); });
    }
    void restartUnconfirmed(const QString& detail) override {
        m_s->post([detail](BackgroundJob& j) { Q_EMIT j.restartUnconfirmed(detail); });
    }
    void deliver(std::function<void()> onUiThread) override {
        m_s->post([f = std::move(onUiThread)](BackgroundJob&) { f(); });
    }
    void deliverNewest(int kind, std::function<void()> onUiThread) override {
        m_s->postNewest({false, kind}, [f = std::move(onUiThread)](BackgroundJob&) { f(); });
    }
    bool startFollowUp() override {
        // Under the lock, so a cancel cannot slip in between the test and the withdrawal.
        std::lock_guard lock(m_s->mutex);
        if (m_s->cancelled)
            return false;
        if (m_s->connection)
            m_s->connection->clearAbort();
        m_s->abortIssued = false;
        return true;
    }

  private:
    std::shared_ptr<BackgroundJob::Shared> m_s;
};

} // namespace

BackgroundJob::BackgroundJob(Work work, std::shared_ptr<FtpConnection> connection, QObject* parent)
    : QObject(parent), m_work(std::move(work)), m_shared(std::make_shared<Shared>()) {
    m_shared->receiver = this;
    m_shared->connection = std::move(connection);
}

BackgroundJob::~BackgroundJob() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->receiver = nullptr;
        m_shared->cancelled = true;
        m_shared->abortWorkLocked();
    }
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

void BackgroundJob::setAbortHandler(std::function<void()> handler) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->abortHandler = std::move(handler);
}

void BackgroundJob::start() {
    if (m_thread.joinable() || !m_work)
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->running = true;
    }
    {
        std::lock_guard lock(g_threadsMutex);
        ++g_threads;
    }
    m_thread = std::thread([shared = m_shared, work = std::move(m_work)]() mutable {
        {
            Reporter reporter(shared);
            bool ok = true;
            QString error;
            try {
                work(reporter);
            } catch (const RudoError& e) {
                ok = false;
                error = e.message();
            } catch (const std::exception& e) {
                ok = false;
                error = QString::fromLocal8Bit(e.what());
            } catch (...) {
                ok = false;
                error = QStringLiteral("Unexpected failure");
            }
            work = nullptr;
            {
                // Before finished() is delivered: the window may start the next operation on the
                // same connection as soon as it has it.
                std::lock_guard lock(shared->mutex);
                shared->running = false;
                if (shared->connection) {
                    shared->connection->setObserver(nullptr);
                    // An abort that arrived as the work was ending must not fail the next
                    // operation on the same connection.
                    if (shared->abortIssued)
                        shared->connection->clearAbort();
                }
            }
            shared->post([ok, error](BackgroundJob& j) { Q_EMIT j.finished(ok, error); });
            {
                std::lock_guard lock(shared->mutex);
                shared->done = true;
            }
            shared->doneChanged.notify_all();
            // The last owner of the connection may be this thread; release it before counting out.
            shared.reset();
        }
        {
            std::lock_guard lock(g_threadsMutex);
            --g_threads;
        }
        g_threadsChanged.notify_all();
    });
}

bool BackgroundJob::isRunning() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

void BackgroundJob::abort() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->abortWorkLocked();
}

void BackgroundJob::cancel() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->cancelled = true;
    }
    abort();
}

bool BackgroundJob::waitForAllThreads(int timeoutMs) {
    std::unique_lock lock(g_threadsMutex);
    return g_threadsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [] { return g_threads == 0; });
}
