#include "gui/inventory/Folder_Search.h"

#include "gui/shared/BackgroundJob.h"

// The walk runs as a BackgroundJob's work: the job owns the thread, the bounded wait when the window
// closes, the in-order delivery to the UI thread and the coalescing of progress notices; this class
// turns the walker's callbacks into its signals.
struct Folder_Search::Shared {
    InventoryWalker walker;
    InventorySummary summary;

    explicit Shared(InventoryCallbacks callbacks) : walker(std::move(callbacks)) {}
};

Folder_Search::Folder_Search(Job job, const QString& root, const QString& csvPath, QObject* parent)
    : QObject(parent), m_job(job), m_root(root), m_csvPath(csvPath) {}

Folder_Search::~Folder_Search() {
    m_work.reset(); // stops the walker between two entries and drops what it has not delivered yet
}

void Folder_Search::start() {
    if (m_work)
        return;
    // The callbacks run on the job's thread while the work runs, and reach the reporter of that run.
    // Deliveries run on the job, which this object owns and destroys first: `self` is alive then.
    auto reporter = std::make_shared<JobReporter*>(nullptr);
    Folder_Search* self = this;
    InventoryCallbacks cb;
    cb.progress = [reporter, self](const InventoryProgress& p) {
        (*reporter)->deliverNewest(0, [self, p] { Q_EMIT self->progress(p); });
    };
    cb.refused = [reporter, self](const InventoryRefusal& r) {
        (*reporter)->deliver([self, r] { Q_EMIT self->refused(r); });
    };
    cb.lineImported = [reporter, self](qint64 line, const QString& recordPath) {
        (*reporter)->deliver([self, line, recordPath] { Q_EMIT self->lineImported(line, recordPath); });
    };
    m_shared = std::make_shared<Shared>(std::move(cb));

    m_work = std::make_unique<BackgroundJob>(
        [state = m_shared, reporter, job = m_job, root = m_root, csvPath = m_csvPath](JobReporter& r) {
            *reporter = &r;
            InventorySummary summary;
            try {
                switch (job) {
                case Job::Statistics:
                    summary = state->walker.statistics(root);
                    break;
                case Job::Export:
                    summary = state->walker.collectRows(root);
                    break;
                case Job::Import:
                    summary = state->walker.importFile(root, csvPath);
                    break;
                }
            } catch (const std::exception& e) {
                // The walker reports its own failures in the summary; this is only a guard.
                summary.job = job == Job::Statistics ? InventorySummary::Job::Statistics
                              : job == Job::Export   ? InventorySummary::Job::Export
                                                     : InventorySummary::Job::Import;
                summary.error = QString::fromLocal8Bit(e.what());
            }
            state->summary = std::move(summary);
        },
        nullptr);
    m_work->setAbortHandler([state = m_shared] { state->walker.requestAbort(); });
    // The job's finished() comes after every delivery, so the last progress notice precedes this.
    connect(m_work.get(), &BackgroundJob::finished, this, [this] { Q_EMIT finished(m_shared->summary); });
    m_work->start();
}

bool Folder_Search::isRunning() const {
    return m_work && m_work->isRunning();
}

void Folder_Search::abort() {
    if (m_shared)
        m_shared->walker.requestAbort();
}

bool Folder_Search::waitForAllThreads(int timeoutMs) {
    return BackgroundJob::waitForAllThreads(timeoutMs);
}
