#pragma once

#include "gui/shared/MainWindowLink.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class DialogService;
class BackgroundJob;
class QWidget;

// The bulk password change of the router list ("パスワード一括変更"): one new privileged password,
// asked for once and enciphered once, becomes connect/PASS of every chosen record. Nothing is sent to
// the routers.
namespace BulkPasswordChange {

struct Result {
    bool asked = false;     // the operator gave a password (not cancelled, not empty)
    QString storedPassword; // the stored password text written; empty when nothing was
    QStringList written;    // record paths that now hold it, in order (each once)
    QString error;          // the failure that stopped the writes; empty when all were written
};

// The record writes, on any thread: `stored` into the records at recordPaths, in order, each once,
// until one fails (its path and reason then in `failedPath` and `result.error`). The records go to the
// disk in batches with one sync each, and count as written once their batch is durable. `beforeWrite`
// runs before each record is queued; false from it ends the writes there (the change is being
// abandoned; what was queued is still written). `committed` runs after each durable batch with the
// number of records written so far.
Result writeRecords(const QStringList& recordPaths, const QString& stored,
                    const std::function<bool(const QString& recordPath)>& beforeWrite, QString& failedPath,
                    const std::function<void(int written)>& committed = {});

// One run of the change at a time. Asks for the new password (input box "パスワード一括変更", prompt
// "新パスワード", masked, then once more to confirm; a mismatch is told and may be typed again) and
// enciphers it with the settings' pass phrase on the UI thread; the record writes then run on a thread
// of their own, reporting their progress, and the end comes back to the UI thread: a failure (no usable
// pass phrase, a password the cipher cannot take, a record that cannot be written) is shown in the
// standard error box, records written before it keep the new password, and the main window's log
// (when `main` holds one) tells how many records took it. Cancel or an empty entry changes nothing.
class Job : public QObject {
    Q_OBJECT
  public:
    Job(DialogService& dialogs, QWidget* window, MainWindowRef main = {});
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Asks and starts the writes; false when it started nothing (already running, cancelled, or the
    // password could not be enciphered). finished() follows every call that returns true, and also
    // one that was cancelled or failed before writing.
    bool start(const QStringList& recordPaths);
    bool isRunning() const;

    // Tests: runs on the writing thread before each record's write.
    static void setWriteHook(std::function<void(const QString& recordPath)> hook);

  Q_SIGNALS:
    // After each batch of records made durable: how many of how many are written.
    void progress(int done, int total);
    // Last, on the UI thread, once the error box and the log line have been shown. The caller puts
    // result.storedPassword into the password column of the rows of result.written.
    void finished(const BulkPasswordChange::Result& result);

  private:
    void logLine(const QString& line);

    DialogService& m_dialogs;
    QWidget* m_window;
    MainWindowRef m_main;
    BackgroundJob* m_job = nullptr; // the writes running
};

} // namespace BulkPasswordChange
