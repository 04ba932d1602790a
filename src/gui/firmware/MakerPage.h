#pragma once

#include "core/firmware/FTPThread.h"
#include "core/history/WriteRecord.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class DialogService;
class QComboBox;
class QWidget;

// The firmware jobs started from the main window's maker page, and what they show there.
namespace MakerPage {

// What the page is given of the window it sits in. Every call comes on the UI thread.
struct Window {
    // A line in the operation log, scrolled into view; the log emptied.
    std::function<void(const QString& line)> log;
    std::function<void()> clearLog;
    // Brings the operation log to the front.
    std::function<void()> showLogPage;
    // The progress bar, in bytes; back to 0.
    std::function<void(qint64 done, qint64 expected)> progress;
    std::function<void()> resetProgress;
    // The window's standard error box.
    std::function<void(const QString& message)> showError;
    // The folder the program started in: the firmware cache lies under it.
    std::function<QString()> startDir;
    // The model to select once the site's models are listed while the router in hand has none
    // (command-line argument 3).
    std::function<QString()> preselectedModel;
    // The model key of the router in hand: selected after connecting; a model the operator chooses on
    // the page becomes it.
    std::function<QString()> currentModel;
    std::function<void(const QString& key)> setCurrentModel;
    // The folder chosen for downloads to the PC; empty until one is chosen.
    std::function<QString()> downloadDir;
    std::function<void(const QString& dir)> setDownloadDir;
    // The router in hand and the window's checks before a write to it: the address and password are
    // there (a missing one is told: message box, red field, beep), unwritten edits of the log may go,
    // an image of `imageModel` may go to `sides` of it.
    std::function<bool()> checkRouterFields;
    std::function<bool()> confirmReplacingEdits;
    std::function<bool(const QString& imageModel, const QString& sides)> confirmImageModel;
    std::function<RouterInHand()> routerInHand; // address, login name, password; the port is the page's
    // Where a write to `host` is recorded; the window's history is told once one has been.
    std::function<WriteRecord::Place(const QString& host)> writePlace;
    std::function<void()> writeRecorded;
};

// A listed name as an item of the page's lists: shown with its control characters as visible escapes,
// the name itself kept as the item's data (the site is addressed with it).
void addName(QComboBox* box, const QString& name);
// The name of the current item as the site listed it; empty when none is selected.
QString currentName(const QComboBox* box);
// The index of the item whose name equals `name` without regard to letter case; -1 when none does.
int findName(const QComboBox* box, const QString& name);

// What a write to the router in hand takes from the window, read on the UI thread as the operator
// starts it: the address and password are checked (a missing one is told: message box, red field,
// beep), unwritten edits of the log are asked about, a model chosen on the page that is not the router's
// is asked about (writing to `sides`, "SIDE-A", "SIDE-B" or "SIDE-A/B"), and the log is cleared for
// the job's lines; then the model and version chosen on the page and the router in hand. Not ready
// when a check failed or the operator said No.
WriteTarget writeTarget(const Window& window, const QComboBox* model, const QComboBox* version,
                        const QString& sides);

// What a job does in the window, called on the UI thread: log lines in the operation log, the progress
// bar, the overwrite question, the log page. Once the window is closing it shows nothing and declines
// every question.
class WindowReporter : public TransferReporter {
  public:
    // `dialogParent`: the widget the overwrite question is shown over.
    WindowReporter(Window window, DialogService& dialogs, QWidget* dialogParent)
        : m_window(std::move(window)), m_dialogs(dialogs), m_dialogParent(dialogParent) {}
    void setClosing() { m_closing = true; }

    void log(const QString& line) override;
    void progress(qint64 done, qint64 expected) override;
    bool ask(const QString& question) override;
    void showLogPage() override;

  private:
    Window m_window;
    DialogService& m_dialogs;
    QWidget* m_dialogParent;
    bool m_closing = false;
};

// Runs the page's firmware jobs, any number at once, each as a BackgroundJob of its own, reporting to the
// window through a WindowReporter on the UI thread.
class Jobs {
  public:
    Jobs(Window window, DialogService& dialogs, QWidget* dialogParent);
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // How a write to the router in hand is recorded in the history.
    struct Recording {
        WriteRecord::Place place;
        QString sides;  // "A", "B" or "AB"
        QString detail; // "Firmware: <model> <version>"
        QString host;   // the router written to
        quint16 port = 21;
    };
    // Starts `job`; `onEnd` runs on the UI thread when it has ended (not once the window is closing).
    // With `record` the job's thread opens the history first (a history that cannot take the record
    // refuses the write, told in the log, and the job ends Failed without touching anything), takes the
    // router's write lock (a router another write keeps busy refuses it the same way), and records the
    // job's end there before letting the router go.
    void start(std::unique_ptr<FTP_Thread> job, std::function<void(TransferOutcome)> onEnd,
               std::optional<Recording> record = std::nullopt);
    int running() const;
    // Job threads of the page's jobs, program-wide, that have not finished with their job yet (the
    // recording around a write included).
    static int threadsRunning();
    // A recorded write whose image is going to the router right now: the router and the side being
    // written ("SIDE-A", or the image's own name on single-image models). Closing the window then
    // would leave that side half-written. UI thread only.
    struct Upload {
        QString host;
        QString side;
    };
    std::optional<Upload> uploadInProgress() const;
    // Aborts every job still running; each ends (Failed) within a network time slice and reports as
    // usual. UI thread only.
    void abortAll();

    // For closing the window: aborts every job, shows no more effects, declines every question, and
    // delivers the jobs' pending calls while it waits for them to end. An aborted job ends within a
    // network time slice; `timeoutMs` only bounds the wait should one not (it then keeps what it uses,
    // never freed, and ends by itself).
    void shutDown(int timeoutMs);

  private:
    struct State;
    State* m_state; // freed by the destructor unless jobs outlived shutDown()
};

} // namespace MakerPage
