#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <utility>

// What a workflow of the core tells whoever runs it: lines for the operation log, the status of a row
// (a router of a fleet run, named by its record path), progress, and a question that waits for its
// answer. The window implements it on its UI thread (handed there with HandOff below), rudoctl on the
// terminal, tests by recording what they are told. A workflow with more to tell extends it
// (TransferReporter, UpgradeReporter, BackupRun::Reporter); calls come on the workflow's own thread.
class Reporter {
  public:
    virtual ~Reporter() = default;
    // A line of the operation log.
    virtual void log(const QString& line) = 0;
    // The status text of the row of `key`; a row no longer shown is ignored.
    virtual void rowStatus(const QString& key, const QString& text) { (void)key, (void)text; }
    // Progress: `done` of `expected` (bytes, or routers; `expected` < 0 when unknown).
    virtual void progress(qint64 done, qint64 expected) { (void)done, (void)expected; }
    // A question for the operator, waiting for the answer: true for yes. Whoever cannot ask (a pipe,
    // a fleet run) answers no.
    virtual bool ask(const QString& question) {
        (void)question;
        return false;
    }
};

// The hand-off of a call from a worker thread (a job's, the FTP engine's) to the thread of a QObject:
// the one way the core's workflows reach a window. A call from the receiver's own thread runs at once.
namespace HandOff {

// Runs `f` on `receiver`'s thread, in order with the other calls posted to it; dropped when the
// receiver is destroyed before it runs.
template <typename F> void post(QObject* receiver, F&& f) {
    if (QThread::currentThread() == receiver->thread())
        f();
    else
        QMetaObject::invokeMethod(receiver, std::forward<F>(f), Qt::QueuedConnection);
}

// Runs `f` on `receiver`'s thread and waits for its result (a question to the operator).
template <typename T, typename F> T wait(QObject* receiver, F&& f) {
    T result{};
    if (QThread::currentThread() == receiver->thread())
        result = f();
    else
        QMetaObject::invokeMethod(
            receiver, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

} // namespace HandOff
