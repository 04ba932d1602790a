#include "gui/inventory/Dirlist.h"

#include "gui/shared/BackgroundJob.h"

#include <QElapsedTimer>

namespace {

// Rows travel to the UI thread in batches: one queued call and one insertion into the list per
// batch, while the rows still appear as they are read.
constexpr int kBatchRows = 64;
constexpr qint64 kBatchMs = 30;

} // namespace

Dirlist::Dirlist(const QString& folderPath, QObject* parent, RowSource source)
    : QObject(parent), m_folderPath(folderPath) {
    auto loader = std::make_shared<RouterListLoader>(folderPath);
    m_generation = loader->generation();
    auto complete = std::make_shared<bool>(false);
    // The deliveries run on the job, which this object owns and destroys first: once it is gone they
    // are dropped, so `self` is always alive when they run.
    Dirlist* self = this;
    const quint64 generation = m_generation;
    m_job = std::make_unique<BackgroundJob>(
        [loader, source = std::move(source), complete, self, generation](JobReporter& r) {
            QList<RouterRow> batch;
            QElapsedTimer sinceFlush;
            sinceFlush.start();
            const auto flush = [&] {
                if (batch.isEmpty())
                    return;
                r.deliver([self, generation, rows = std::move(batch)] {
                    Q_EMIT self->rowsLoaded(generation, rows);
                });
                batch = {};
                sinceFlush.restart();
            };
            const auto onRow = [&](const RouterRow& row) {
                batch.append(row);
                if (batch.size() >= kBatchRows || sinceFlush.elapsed() >= kBatchMs)
                    flush();
            };
            const auto onError = [&](const QString& path, const QString& reason) {
                flush();
                r.deliver(
                    [self, generation, path, reason] { Q_EMIT self->rowFailed(generation, path, reason); });
            };
            if (source) {
                *complete = source(*loader, onRow) && !loader->abortRequested();
            } else {
                *complete = loader->load(onRow, onError);
            }
            flush();
        },
        nullptr);
    m_job->setAbortHandler([loader] { loader->requestAbort(); });
    connect(m_job.get(), &BackgroundJob::finished, this, [this, complete](bool ok, const QString& error) {
        Q_EMIT finished(m_generation, ok && *complete, error);
    });
    m_job->start();
}

Dirlist::~Dirlist() {
    m_job.reset(); // cancels the load and drops what it has not delivered yet
}

bool Dirlist::isRunning() const {
    return m_job->isRunning();
}

void Dirlist::abort() {
    m_job->cancel();
}
