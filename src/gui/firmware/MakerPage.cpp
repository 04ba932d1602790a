#include "firmware/MakerPage.h"

#include "Error.h"
#include "main/TForm1.h"
#include "settings/Settings.h"
#include "shared/DialogService.h"
#include "text/VisibleText.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLineEdit>
#include <QThreadPool>

namespace MakerPage {

void addName(QComboBox* box, const QString& name) {
    box->addItem(VisibleText::escaped(name), name);
}

QString currentName(const QComboBox* box) {
    return box->currentIndex() < 0 ? QString() : box->currentData().toString();
}

int findName(const QComboBox* box, const QString& name) {
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i).toString().compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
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

bool WindowReporter::checkTarget() {
    if (m_closing || !m_form.checkIPPASS())
        return false;
    // The job's lines replace the log, so the router's FIRMINFO at their end stands alone; edits of a
    // configuration that was not written yet are not dropped without asking.
    if (!m_form.confirmReplacingEdits())
        return false;
    m_form.clearLog();
    return true;
}

MakerChoice WindowReporter::makerChoice() {
    if (m_closing)
        return {};
    return {currentName(m_form.model), currentName(m_form.Version_select)};
}

RouterInHand WindowReporter::routerInHand() {
    RouterInHand r;
    if (m_closing)
        return r;
    r.address = m_form.IP->text();
    r.login = m_form.login->text();
    r.password = m_form.Enable_pass->text();
    try {
        r.port = Settings().routerFtpPort();
    } catch (const RudoError&) {
        // The standard port; the connect reports any trouble.
    }
    return r;
}

void WindowReporter::showLogPage() {
    if (!m_closing)
        m_form.showDisplayPage();
}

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
};

Jobs::Jobs(TForm1& form) : m_state(new State(form)) {}

Jobs::~Jobs() {
    if (!m_state)
        return;
    shutDown(0);
    delete m_state;
}

void Jobs::start(std::unique_ptr<FTP_Thread> job, std::function<void(TransferOutcome)> onEnd) {
    State* s = m_state;
    if (!s || s->closing)
        return;
    ++s->running;
    FTP_Thread::start(std::move(job), s->pool, s->queued, &s->context,
                      [s, onEnd = std::move(onEnd)](TransferOutcome outcome) {
                          --s->running;
                          if (!s->closing && onEnd)
                              onEnd(outcome);
                      });
}

int Jobs::running() const {
    return m_state ? m_state->running : 0;
}

void Jobs::shutDown(int timeoutMs) {
    State* s = m_state;
    if (!s)
        return;
    s->closing = true;
    s->target.setClosing();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Only the jobs' own calls: a job waiting for an answer gets its refusal.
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
