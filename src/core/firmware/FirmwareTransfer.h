#pragma once

#include "core/Reporter.h"
#include "core/firmware/FirmwareRules.h"
#include "core/net/FtpConnection.h"

#include <QObject>
#include <QString>

#include <mutex>
#include <vector>

// The firmware transfer jobs: one blocking call per job, run on any thread but the UI thread. Every
// visible effect goes through a TransferReporter, called on the job's thread; a window delivers each
// call on its UI thread (QueuedTransferReporter below), rudoctl prints it, tests record it.

// Modes of a job.
enum class TransferMode {
    Download = 1, // fetch a version folder's image into a local folder
    WriteA = 2,   // fetch the chosen version's image into memory, write it to the router in hand as A
    WriteB = 3,   // ... as B
    WriteAB = 4,  // ... as A, then as B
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

// What a write to the router in hand (modes 2-4) takes from the main window. The window fills it in on
// its own thread when the operator starts the job, so the job never reads a control of the window.
struct WriteTarget {
    // The window's check of the address and password passed. When it did not, the window has told the
    // operator already and the job ends at once without effect.
    bool ready = false;
    MakerChoice choice;
    RouterInHand router;
};

// Lets another thread stop a running job: abort() makes the blocking call in progress on each of the
// job's connections fail with "Aborted", and every connection the job opens afterwards fail at its
// first call, so the job ends within a network time slice, whatever step it is at. Thread-safe.
class TransferAbort {
  public:
    void abort();
    bool requested() const;

    // While a Watch lives, abort() reaches `client`. A null `abort` watches nothing.
    class Watch {
      public:
        Watch(TransferAbort* abort, FtpConnection& client);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        TransferAbort* m_abort;
        FtpConnection& m_client;
    };

  private:
    mutable std::mutex m_mutex;
    bool m_requested = false;
    std::vector<FtpConnection*> m_clients;
};

// The firmware jobs' reporter: the log, the rows of a bulk upgrade (keyed by record path), the
// progress bar, and what only these jobs tell.
class TransferReporter : public Reporter {
  public:
    // ask(): in mode 1 with the question on, "既にダウンロード済みです、上書きしますか？"; true: overwrite.
    // Modes 2-4: the log page comes to the front.
    virtual void showLogPage() {}
    // Modes 2-4: the image is going to the router's `side` now ("SIDE-A", "SIDE-B", or the image's own
    // name on single-image models); until uploadEnded() that side is half-written. Each uploadStarting()
    // is followed by one uploadEnded(), however the upload ends: written, failed or aborted.
    virtual void uploadStarting(const QString& side) { (void)side; }
    virtual void uploadEnded() {}
};

// What a job came to.
enum class TransferOutcome {
    Done,        // mode 1: image in place; modes 2-4: written, FIRMINFO shows the written sides valid;
                 // a bulk upgrade's row: "ファームアップ成功"
    Failed,      // a failure ended it, or the router reported the written side not valid
    NothingDone, // an early end without error: no image, answered No, fields missing
};

struct DownloadJob {
    QString localDir;  // receives the image (created, with its parents, once the image arrived whole)
    QString remoteDir; // version folder on the maker's site, ending with "/"
    // Ask before replacing a whole image of the listed size already in localDir
    // (FirmwareRules::completeImage); anything less is replaced without a question.
    bool askOverwrite = false;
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
// listed size does it move into place, with the marker (FirmwareRules::writeImageMarker) written last:
// a new localDir appears in one rename with both in it. Temporary folders there that no live download
// holds (left by a download that was killed or crashed) are removed first, whatever their age.
// Aborted through `abort`, it ends Failed and the staging folder goes with what had arrived.
DownloadResult download(const MakerSite& site, const DownloadJob& job, TransferReporter& r,
                        TransferAbort* abort = nullptr);

// Removes the staging folders under `parent` (a model's folder of the cache or of a download folder)
// that no live download holds: what downloads that were killed or crashed left, whatever its age.
// Every download does so before it starts; the bulk upgrade's lookup too, for the versions it finds
// cached and will not download.
void removeStaleDownloads(const QString& parent);

// Modes 2-4. The image is received into the firmware cache under startDir (as the bulk upgrade's
// downloads are) and written to the router from there, so its size costs disk, not memory. Nothing is
// written to the router unless the image arrived whole; the write is the core firmware write on one
// login (RouterOps::writeFirmwareOnOneLogin), and afterwards FIRMINFO must show every written side valid,
// else the outcome is Failed. The model, version and router are `target`'s; a target
// that is not ready ends the job at once with NothingDone.
TransferOutcome downloadAndWrite(const MakerSite& site, TransferMode mode, const WriteTarget& target,
                                 TransferReporter& r, const FtpTimeouts& routerTimeouts,
                                 const QString& startDir, TransferAbort* abort = nullptr);

// Where a bulk upgrade stores the image on one router: `target` (SIDE-A.frm, SIDE-B.frm, or the image's
// own name on single-image models), the FIRMINFO line that shows the written side, and the row status
// and log text that announce it. `error` instead when the router must not be written: a BOOTFIRM line
// that names neither side, or an image named like one of the router's pseudo-files.
struct UpgradePlacement {
    QString target;
    int line = 0;
    QString status;
    QString logText;
    QString error;
};
UpgradePlacement placeUpgrade(const QString& modelKey, const QString& imageFile, const QString& bootLine);

} // namespace FirmwareTransfer

// A reporter that hands every call to another reporter on the thread of `context` (a QObject living
// on the UI thread): log, row status and progress without waiting, in order; the overwrite question
// waits for its answer. The upload notices are not handed on: they tell what the router holds at this
// moment, so whoever needs them takes them on the job's thread, before this reporter. `target` and
// `context` must outlive every job using this object.
class QueuedTransferReporter : public TransferReporter {
  public:
    QueuedTransferReporter(QObject* context, TransferReporter& target)
        : m_context(context), m_target(target) {}
    void log(const QString& line) override;
    void rowStatus(const QString& recordPath, const QString& text) override;
    void progress(qint64 done, qint64 expected) override;
    bool ask(const QString& question) override;
    void showLogPage() override;

  private:
    QObject* m_context;
    TransferReporter& m_target;
};
