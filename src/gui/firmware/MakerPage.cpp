#include "gui/firmware/MakerPage.h"

#include "core/Error.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace MakerPage {

void addName(QComboBox* box, const QString& name) {
    box->addItem(VisibleText::escaped(name), name);
}

QString currentName(const QComboBox* box) {
    return box->currentIndex() < 0 ? QString() : box->currentData().toString();
}

int findName(const QComboBox* box, const QString& name) {
    QStringList names;
    for (int i = 0; i < box->count(); ++i)
        names << box->itemData(i).toString();
    return MakerSiteClient::indexOf(names, name);
}

WriteTarget writeTarget(const Window& window, const QComboBox* model, const QComboBox* version,
                        const QString& sides) {
    WriteTarget t;
    if (!window.checkRouterFields())
        return t;
    // The job's lines replace the log, so the router's FIRMINFO at their end stands alone; edits of a
    // configuration that was not written yet are not dropped without asking.
    if (!window.confirmReplacingEdits())
        return t;
    t.choice = {currentName(model), currentName(version)};
    // The model chosen on the page is the image's; another model's image leaves the sides unusable.
    if (!window.confirmImageModel(t.choice.model, sides))
        return t;
    window.clearLog();
    t.ready = true;
    t.router = window.routerInHand();
    try {
        t.router.port = Settings().routerFtpPort();
    } catch (const RudoError&) {
        // The standard port; the connect reports any trouble.
    }
    return t;
}

void WindowReporter::log(const QString& line) {
    if (m_closing)
        return;
    m_window.log(line);
}

void WindowReporter::progress(qint64 done, qint64 expected) {
    if (m_closing)
        return;
    m_window.progress(done, expected);
}

bool WindowReporter::ask(const QString& question) {
    if (m_closing)
        return false;
    return m_dialogs.question(m_dialogParent, question, DialogService::Icon::Information,
                              DialogService::DefaultButton::Yes);
}

void WindowReporter::showLogPage() {
    if (!m_closing)
        m_window.showLogPage();
}

namespace {

// A recorded write to a router: the side its image is going to while it goes (set on the job's thread).
struct RouterUpload {
    QString host;
    std::mutex mutex;
    QString side;
};

// Job threads of the page's jobs still working on their job, program-wide.
std::atomic<int> g_threads{0};

// Hands what a job reports on its thread to the window's reporter on the UI thread, through the job's
// own hand-off, in the order the job gave it. A question waits for its answer; a job aborted meanwhile
// (the window closing drops what the job has not delivered yet) stops waiting and takes No.
class WindowHandOff : public TransferReporter {
  public:
    WindowHandOff(JobReporter& job, TransferReporter& target, std::shared_ptr<TransferAbort> abort)
        : m_job(job), m_target(target), m_abort(std::move(abort)) {}
    void log(const QString& line) override {
        m_job.deliver([t = &m_target, line] { t->log(line); });
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        m_job.deliver([t = &m_target, recordPath, text] { t->rowStatus(recordPath, text); });
    }
    void progress(qint64 done, qint64 expected) override {
        m_job.deliver([t = &m_target, done, expected] { t->progress(done, expected); });
    }
    bool ask(const QString& question) override {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        m_job.deliver([t = &m_target, answer, question] { answer->set_value(t->ask(question)); });
        while (answered.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (m_abort->requested())
                return false;
        return answered.get();
    }
    void showLogPage() override {
        m_job.deliver([t = &m_target] { t->showLogPage(); });
    }

  private:
    JobReporter& m_job;
    TransferReporter& m_target;
    std::shared_ptr<TransferAbort> m_abort;
};

} // namespace

struct Jobs::State {
    State(Window window, DialogService& dialogs, QWidget* dialogParent)
        : target(std::move(window), dialogs, dialogParent) {}
    QObject context; // lives on the UI thread: holds the jobs' BackgroundJobs, which deliver to it
    WindowReporter target;
    int running = 0;
    bool closing = false;
    // The running jobs' abort handles; a job's goes when its end is delivered.
    std::vector<std::shared_ptr<TransferAbort>> aborts;
    // The running recorded writes: which side each is sending its image to, if any.
    std::vector<std::shared_ptr<RouterUpload>> uploads;

    QList<BackgroundJob*> jobs() const {
        return context.findChildren<BackgroundJob*>(Qt::FindDirectChildrenOnly);
    }
};

Jobs::Jobs(Window window, DialogService& dialogs, QWidget* dialogParent)
    : m_state(new State(std::move(window), dialogs, dialogParent)) {}

Jobs::~Jobs() {
    if (!m_state)
        return;
    shutDown(0);
    delete m_state;
}

namespace {

// Passes every call on and keeps the last log line: a failed write's reason for the history. Follows
// the write's upload notices to tell which side the image is going to.
class LastLineReporter : public TransferReporter {
  public:
    LastLineReporter(TransferReporter& inner, RouterUpload& upload) : m_inner(inner), m_upload(upload) {}
    void log(const QString& line) override {
        last = line;
        m_inner.log(line);
    }
    void rowStatus(const QString& recordPath, const QString& text) override {
        m_inner.rowStatus(recordPath, text);
    }
    void progress(qint64 done, qint64 expected) override { m_inner.progress(done, expected); }
    bool ask(const QString& question) override { return m_inner.ask(question); }
    void showLogPage() override { m_inner.showLogPage(); }
    void uploadStarting(const QString& side) override {
        setSide(side);
        m_inner.uploadStarting(side);
    }
    void uploadEnded() override {
        setSide({});
        m_inner.uploadEnded();
    }
    QString last;

  private:
    void setSide(const QString& side) {
        std::lock_guard<std::mutex> lock(m_upload.mutex);
        m_upload.side = side;
    }
    TransferReporter& m_inner;
    RouterUpload& m_upload;
};

// The write's end as the history records it, worded as rudoctl words it.
QString outcomeText(TransferOutcome outcome, const QString& lastLine) {
    switch (outcome) {
    case TransferOutcome::Done:
        return WriteAudit::ok();
    case TransferOutcome::NothingDone:
        return WriteAudit::failed(QStringLiteral("no firmware image; nothing was written"));
    case TransferOutcome::Failed:
        break;
    }
    return WriteAudit::failed(lastLine.isEmpty() ? QStringLiteral("the write failed") : lastLine);
}

// A write to the router in hand, recorded: the history is opened and written on the job's thread,
// like the write itself.
TransferOutcome recordedWrite(const FTP_Thread& write, const Jobs::Recording& rec, RouterUpload& upload,
                              TransferReporter& r) {
    std::unique_ptr<WriteAudit> audit;
    try {
        audit = WriteRecord::open(rec.place);
    } catch (const RudoError& e) {
        r.log(QStringLiteral("履歴に記録できないため、書き込みませんでした: ") + e.message());
    }
    if (!audit)
        return TransferOutcome::Failed;
    RouterWriteLock lock;
    try {
        audit->lockRouter(lock, rec.host, rec.port, QStringLiteral("maker-write"));
    } catch (const RudoError& e) {
        r.log(QStringLiteral("書き込みませんでした: ") + e.message());
        return TransferOutcome::Failed;
    }
    LastLineReporter reporter(r, upload);
    const TransferOutcome outcome = write.execute(reporter);
    const WriteAudit::Operation op{rec.place.routerPath, QStringLiteral("maker-write"), rec.sides,
                                   outcomeText(outcome, reporter.last), rec.detail};
    if (const QString why = audit->recordOrWhy(op); !why.isEmpty())
        r.log(WriteRecord::notRecordedLine(why));
    return outcome;
}

} // namespace

void Jobs::start(std::unique_ptr<FTP_Thread> job, std::function<void(TransferOutcome)> onEnd,
                 std::optional<Recording> record) {
    State* s = m_state;
    if (!s || s->closing)
        return;
    ++s->running;
    std::shared_ptr<TransferAbort> abort = job->abortHandle();
    s->aborts.push_back(abort);
    std::shared_ptr<RouterUpload> upload;
    if (record) {
        upload = std::make_shared<RouterUpload>();
        upload->host = record->host;
        s->uploads.push_back(upload);
    }
    std::shared_ptr<const FTP_Thread> write(std::move(job));
    auto outcome = std::make_shared<TransferOutcome>(TransferOutcome::Failed);
    ++g_threads;
    auto* runner = new BackgroundJob(
        [write, abort, upload, outcome, rec = std::move(record), target = &s->target](JobReporter& job) {
            WindowHandOff reporter(job, *target, abort);
            // Nothing escapes the job: its end is told however it ended, the reason in the log.
            try {
                *outcome = rec ? recordedWrite(*write, *rec, *upload, reporter) : write->execute(reporter);
            } catch (const std::exception& e) {
                reporter.log(QString::fromLocal8Bit(e.what()));
            } catch (...) {
                reporter.log(QStringLiteral("Unexpected failure"));
            }
            --g_threads;
        },
        nullptr, &s->context);
    // The window's 中止 and its closing reach the job through its abort handle, as they reach the
    // transfer.
    runner->setAbortHandler([abort] { abort->abort(); });
    QObject::connect(runner, &BackgroundJob::finished, &s->context,
                     [s, runner, abort, upload, outcome, onEnd = std::move(onEnd)](bool, const QString&) {
                         runner->deleteLater();
                         --s->running;
                         std::erase(s->aborts, abort);
                         if (upload)
                             std::erase(s->uploads, upload);
                         if (!s->closing && onEnd)
                             onEnd(*outcome);
                     });
    runner->start();
}

void Jobs::abortAll() {
    if (!m_state)
        return;
    for (const std::shared_ptr<TransferAbort>& a : m_state->aborts)
        a->abort();
}

int Jobs::running() const {
    return m_state ? m_state->running : 0;
}

std::optional<Jobs::Upload> Jobs::uploadInProgress() const {
    if (!m_state)
        return std::nullopt;
    for (const std::shared_ptr<RouterUpload>& u : m_state->uploads) {
        std::lock_guard<std::mutex> lock(u->mutex);
        if (!u->side.isEmpty())
            return Upload{u->host, u->side};
    }
    return std::nullopt;
}

int Jobs::threadsRunning() {
    return g_threads.load();
}

void Jobs::shutDown(int timeoutMs) {
    State* s = m_state;
    if (!s)
        return;
    s->closing = true;
    s->target.setClosing();
    abortAll();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Only the jobs' own calls: what they report shows nothing any more, and an end delivered here
        // drops its abort handle; the others stay aborted.
        bool busy = false;
        for (BackgroundJob* job : s->jobs()) {
            QCoreApplication::sendPostedEvents(job, QEvent::MetaCall);
            busy = busy || job->isRunning();
        }
        if (!busy)
            break;
        if (deadline.hasExpired()) {
            // They still use the state: it stays for them.
            m_state = nullptr;
            return;
        }
        QThread::msleep(20);
    }
    for (BackgroundJob* job : s->jobs())
        QCoreApplication::sendPostedEvents(job, QEvent::MetaCall);
}

} // namespace MakerPage
