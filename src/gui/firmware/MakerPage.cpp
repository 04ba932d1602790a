#include "gui/firmware/MakerPage.h"

#include "core/Error.h"
#include "core/firmware/MakerSiteClient.h"
#include "core/settings/Settings.h"
#include "core/text/VisibleText.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLineEdit>
#include <QThreadPool>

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

WriteTarget writeTarget(TForm1& form, const QString& sides) {
    WriteTarget t;
    if (!form.checkIPPASS())
        return t;
    // The job's lines replace the log, so the router's FIRMINFO at their end stands alone; edits of a
    // configuration that was not written yet are not dropped without asking.
    if (!form.confirmReplacingEdits())
        return t;
    t.choice = {currentName(form.model), currentName(form.Version_select)};
    // The model chosen on the page is the image's; another model's image leaves the sides unusable.
    if (!form.confirmImageModel(t.choice.model, sides))
        return t;
    form.clearLog();
    t.ready = true;
    t.router.address = form.IP->text();
    t.router.login = form.login->text();
    t.router.password = form.Enable_pass->text();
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
    m_form.addLogLine(line);
    m_form.scrollLogDown();
}

void WindowReporter::progress(qint64 done, qint64 expected) {
    if (m_closing)
        return;
    m_form.setProgressMaximum(expected);
    m_form.setProgressPosition(done);
}

bool WindowReporter::askOverwrite(const QString& question) {
    if (m_closing)
        return false;
    return m_form.dialogs().question(&m_form, question, DialogService::Icon::Information,
                                     DialogService::DefaultButton::Yes);
}

void WindowReporter::showLogPage() {
    if (!m_closing)
        m_form.showDisplayPage();
}

namespace {

// A recorded write to a router: the side its image is going to while it goes (set on the job's thread).
struct RouterUpload {
    QString host;
    std::mutex mutex;
    QString side;
};

} // namespace

struct Jobs::State {
    explicit State(TForm1& form) : target(form), queued(&context, target) {
        // Each job waits on the network most of its time: none waits for a free thread.
        pool.setMaxThreadCount(256);
    }
    QObject context; // lives on the UI thread: the jobs' calls and end handlers are delivered to it
    QThreadPool pool;
    WindowReporter target;
    QueuedTransferReporter queued;
    int running = 0;
    bool closing = false;
    // The running jobs' abort handles; a job's goes when its end is delivered.
    std::vector<std::shared_ptr<TransferAbort>> aborts;
    // The running recorded writes: which side each is sending its image to, if any.
    std::vector<std::shared_ptr<RouterUpload>> uploads;
};

Jobs::Jobs(TForm1& form) : m_state(new State(form)) {}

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
    bool askOverwrite(const QString& question) override { return m_inner.askOverwrite(question); }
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

} // namespace

void Jobs::start(std::unique_ptr<FTP_Thread> job, std::function<void(TransferOutcome)> onEnd,
                 std::optional<Recording> record) {
    State* s = m_state;
    if (!s || s->closing)
        return;
    ++s->running;
    std::shared_ptr<TransferAbort> abort = job->abortHandle();
    s->aborts.push_back(abort);
    auto ended = [s, abort, onEnd = std::move(onEnd)](TransferOutcome outcome) {
        --s->running;
        std::erase(s->aborts, abort);
        if (!s->closing && onEnd)
            onEnd(outcome);
    };
    if (!record) {
        FTP_Thread::start(std::move(job), s->pool, s->queued, &s->context, std::move(ended));
        return;
    }
    auto upload = std::make_shared<RouterUpload>();
    upload->host = record->host;
    s->uploads.push_back(upload);
    auto recordedEnd = [s, upload, ended = std::move(ended)](TransferOutcome outcome) {
        std::erase(s->uploads, upload);
        ended(outcome);
    };
    // The history is opened and written on the job's thread, like the write itself.
    auto recorded = [upload, rec = std::move(*record)](const FTP_Thread& write, TransferReporter& r) {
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
        LastLineReporter reporter(r, *upload);
        const TransferOutcome outcome = write.execute(reporter);
        const WriteAudit::Operation op{rec.place.routerPath, QStringLiteral("maker-write"), rec.sides,
                                       outcomeText(outcome, reporter.last), rec.detail};
        if (const QString why = audit->recordOrWhy(op); !why.isEmpty())
            r.log(WriteRecord::notRecordedLine(why));
        return outcome;
    };
    FTP_Thread::start(std::move(job), s->pool, s->queued, &s->context, std::move(recordedEnd),
                      std::move(recorded));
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

void Jobs::shutDown(int timeoutMs) {
    State* s = m_state;
    if (!s)
        return;
    s->closing = true;
    s->target.setClosing();
    abortAll();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Only the jobs' own calls: a job waiting for an answer gets its refusal. An end delivered
        // here drops its abort handle; the others stay aborted.
        QCoreApplication::sendPostedEvents(&s->context, QEvent::MetaCall);
        if (s->pool.waitForDone(20))
            break;
        if (deadline.hasExpired()) {
            // They still use the state: it stays for them.
            m_state = nullptr;
            return;
        }
    }
    QCoreApplication::sendPostedEvents(&s->context, QEvent::MetaCall);
}

} // namespace MakerPage
