#include "Dirlist.h"

#include "RouterJob.h"

#include <QPointer>

Dirlist::Dirlist(const QString& folderPath, QObject* parent, RowSource source)
    : QObject(parent), m_folderPath(folderPath) {
    auto loader = std::make_shared<RouterListLoader>(folderPath);
    m_generation = loader->generation();
    auto complete = std::make_shared<bool>(false);
    // The deliveries run on the job, which this object owns and destroys first: once it is gone they
    // are dropped, so `self` is always alive when they run.
    Dirlist* self = this;
    const quint64 generation = m_generation;
    m_job = std::make_unique<RouterJob>(
        [loader, source = std::move(source), complete, self, generation](RouterJobReporter& r) {
            const auto onRow = [&](const RouterRow& row) {
                r.deliver([self, generation, row] { Q_EMIT self->rowLoaded(generation, row); });
            };
            const auto onError = [&](const QString& path, const QString& reason) {
                r.deliver(
                    [self, generation, path, reason] { Q_EMIT self->rowFailed(generation, path, reason); });
            };
            if (source) {
                *complete = source(*loader, onRow) && !loader->abortRequested();
            } else {
                *complete = loader->load(onRow, onError);
            }
        },
        nullptr);
    m_job->setAbortHandler([loader] { loader->requestAbort(); });
    connect(m_job.get(), &RouterJob::finished, this, [this, complete](bool ok, const QString& error) {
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
