#include "gui/inventory/ProbeRunner.h"

#include "core/probes/SnmpProbe.h"
#include "core/probes/TelnetProbe.h"
#include "core/settings/Settings.h"
#include "gui/shared/BackgroundJob.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <memory>
#include <mutex>

namespace {

// The event loop of a run while it exists, so the job's abort can end it from another thread: the
// quit is posted to the loop, never called across threads.
struct RunLoop {
    std::mutex mutex;
    QEventLoop* loop = nullptr;
    bool stopped = false;
};

} // namespace

ProbeRunner::ProbeRunner(QObject* parent) : QObject(parent) {
    qRegisterMetaType<ProbeStatus>();
    qRegisterMetaType<ProbeOutcome>();
}

ProbeRunner::~ProbeRunner() {
    // Each job ends its run's loop and waits for its thread; what they have not delivered is dropped.
    qDeleteAll(findChildren<BackgroundJob*>(Qt::FindDirectChildrenOnly));
}

template <typename Probe, typename Options>
void ProbeRunner::run(const Options& options, const QList<ProbeTarget>& targets) {
    auto handle = std::make_shared<RunLoop>();
    // The deliveries run on the job, which this object owns and destroys first: `self` is alive then.
    ProbeRunner* self = this;
    auto* job = new BackgroundJob(
        [handle, self, options, targets](JobReporter& r) {
            QEventLoop loop;
            {
                Probe probe(options);
                QObject::connect(&probe, &Probe::status, [&r, self](const ProbeStatus& s) {
                    r.deliver([self, s] { Q_EMIT self->status(s); });
                });
                QObject::connect(&probe, &Probe::finished, [&r, self](const ProbeOutcome& o) {
                    r.deliver([self, o] { Q_EMIT self->finished(o); });
                });
                // Queued: a run may go idle before its loop runs.
                QObject::connect(&probe, &Probe::idle, &loop, &QEventLoop::quit, Qt::QueuedConnection);
                {
                    std::lock_guard lock(handle->mutex);
                    if (handle->stopped)
                        return;
                    handle->loop = &loop;
                }
                if (probe.start(targets) > 0)
                    loop.exec();
                std::lock_guard lock(handle->mutex);
                handle->loop = nullptr;
            }
            // What the run left for deletion goes with it: nothing else will run this thread's events.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        },
        nullptr, this);
    job->setAbortHandler([handle] {
        std::lock_guard lock(handle->mutex);
        handle->stopped = true;
        if (handle->loop)
            QMetaObject::invokeMethod(handle->loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    connect(job, &BackgroundJob::finished, job, &QObject::deleteLater);
    job->start();
}

void ProbeRunner::startSnmp(const QList<ProbeTarget>& targets, Settings& settings) {
    SnmpProbe::Options o;
    o.prober.port = settings.routerSnmpPort();
    o.prober.answerTimeoutMs = settings.snmpAnswerTimeoutMs();
    run<SnmpProbe>(o, targets);
}

void ProbeRunner::startTelnet(const QList<ProbeTarget>& targets, Settings& settings,
                              const QByteArray& passPhrase) {
    TelnetProbe::Options o;
    o.port = settings.routerTelnetPort();
    o.connectTimeoutMs = settings.telnetConnectTimeoutMs();
    o.dialogueTimeoutMs = settings.telnetDialogueTimeoutMs();
    o.passPhrase = passPhrase;
    run<TelnetProbe>(o, targets);
}
