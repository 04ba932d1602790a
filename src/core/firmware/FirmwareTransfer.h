#pragma once

#include "firmware/FirmwareRules.h"
#include "net/FtpClient.h"

#include <QObject>
#include <QString>

// The firmware transfer jobs: one blocking call per job, run on any thread but the UI thread. Every
// visible effect goes through a TransferReporter, called on the job's thread; a window delivers each
// call on its UI thread (QueuedTransferReporter below), rudoctl prints it, tests record it.

// Modes of a job.
enum class TransferMode {
    Download = 1,   // fetch a version folder's image into a local folder
    WriteA = 2,     // fetch the chosen version's image into memory, write it to the router in hand as A
    WriteB = 3,     // ... as B
    WriteAB = 4,    // ... as A, then as B
    UpgradeRow = 5, // write a cached image to one row's router, on the side it boots from
};

// What the router in hand is, as the main window's fields say at the moment they are read.
struct RouterInHand {
    QString address;
    quint16 port = 21;
    QString login;
    QString password; // clear text
};

// The version chosen on the main window's firmware page.
struct MakerChoice {
    QString model;
    QString version;
};

class TransferReporter {
  public:
    virtual ~TransferReporter() = default;
    // A line of the operation log.
    virtual void log(const QString& line) = 0;
    // The status text of the list row of `recordPath` (mode 5); a row no longer shown is ignored.
    virtual void rowStatus(const QString& recordPath, const QString& text) { (void)recordPath, (void)text; }
    // The progress bar: maximum `expected`, position `done`.
    virtual void progress(qint64 done, qint64 expected) { (void)done, (void)expected; }
    // Mode 1 with the question on: "既にダウンロード済みです、上書きしますか？". True: overwrite. Waits
    // for the answer.
    virtual bool askOverwrite(const QString& question) {
        (void)question;
        return false;
    }
    // Modes 2-4, step 1: checks the main window's address and password; a missing one is told there
    // (message box, red field, beep) and false ends the job. Waits for the answer.
    virtual bool checkTarget() { return false; }
    // Modes 2-4: the model and version chosen on the page, read at this moment.
    virtual MakerChoice makerChoice() { return {}; }
    // Modes 2-4: the router in hand, read at this moment.
    virtual RouterInHand routerInHand() { return {}; }
    // Modes 2-4: the log page comes to the front.
    virtual void showLogPage() {}
};

// What a job came to.
enum class TransferOutcome {
    Done,        // mode 1: image in place; modes 2-4: written, FIRMINFO shows the written sides valid;
                 // mode 5: "ファームアップ成功"
    Failed,      // a failure ended it, or the router reported the written side not valid
    NothingDone, // an early end without error: no image, answered No, fields missing
};

struct DownloadJob {
    QString localDir;  // receives the image (created, with its parents, once the image arrived whole)
    QString remoteDir; // version folder on the maker's site, ending with "/"
    bool askOverwrite = false;
    bool markImage = false; // record in localDir which file is the image (the firmware cache)
};

struct UpgradeJob {
    QString recordPath; // identifies the row
    QString address;
    quint16 port = 21;
    QString login;
    QString password; // clear text
    QString imageFile;
    QString modelKey;
    FtpTimeouts timeouts;
};

struct DownloadResult {
    TransferOutcome outcome = TransferOutcome::NothingDone;
    QString imagePath; // where the image now is (Done only)
    QString error;     // why it failed (Failed only)
};

namespace FirmwareTransfer {

// Mode 1. The image is received into a temporary folder beside localDir; only when its size equals the
// listed size does it move into place (a new localDir appears with the image already in it), so a
// version folder that exists holds a whole image. Temporary folders that broken-off downloads left
// there are removed once nothing has written to them for an hour.
DownloadResult download(const MakerSite& site, const DownloadJob& job, TransferReporter& r);

// Modes 2-4. The image is received into the firmware cache under startDir (as the bulk upgrade's
// downloads are) and written to the router from there, so its size costs disk, not memory. Nothing is
// written to the router unless the image arrived whole; afterwards FIRMINFO must show every written
// side valid, else the outcome is Failed.
TransferOutcome downloadAndWrite(const MakerSite& site, TransferMode mode, TransferReporter& r,
                                 const FtpTimeouts& routerTimeouts, const QString& startDir);

// Mode 5. Row statuses and log lines as the list shows them; Done only when FIRMINFO shows the
// written side valid, and then `version` (when given) receives the version that FIRMINFO reports for
// that side. Every other end leaves the row on a failure word. The first status, "FTP初期化中", is
// the caller's (it sets it when it schedules the job).
TransferOutcome upgradeRouter(const UpgradeJob& job, TransferReporter& r, QString* version = nullptr);

} // namespace FirmwareTransfer

// A reporter that hands every call to another reporter on the thread of `context` (a QObject living
// on the UI thread): log, row status and progress without waiting, in order; the questions wait for
// their answer. `target` and `context` must outlive every job using this object.
class QueuedTransferReporter : public TransferReporter {
  public:
    QueuedTransferReporter(QObject* context, TransferReporter& target)
        : m_context(context), m_target(target) {}
    void log(const QString& line) override;
    void rowStatus(const QString& recordPath, const QString& text) override;
    void progress(qint64 done, qint64 expected) override;
    bool askOverwrite(const QString& question) override;
    bool checkTarget() override;
    MakerChoice makerChoice() override;
    RouterInHand routerInHand() override;
    void showLogPage() override;

  private:
    QObject* m_context;
    TransferReporter& m_target;
};
