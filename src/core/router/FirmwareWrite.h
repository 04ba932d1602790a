#pragma once

#include "core/router/RouterOperations.h"

#include <QString>

// The firmware write to one side of the router in hand, as the window and rudoctl run it: the
// upload of the image on a login of its own, then FIRMINFO read again on a new login, so the caller
// can tell what the router now holds, and the verdict on the written side. Blocks; run it off the UI
// thread. The bulk upgrade, which runs its routers as chains on the FTP engine, judges the side it
// wrote with the same RouterOps::judgeWrittenSide.

// How the upload ended.
struct FirmwareUpload {
    bool began = false;    // the data connection was made: the side's old image is gone
    bool complete = false; // the router confirmed every byte
    qint64 sent = 0;       // bytes counted by the last progress notice (all of them when complete)
    qint64 total = -1;     // the image's size; -1 when unknown
    QString error;         // the upload's own failure text; empty when it worked
};

// What the caller shows. The FTP notices of the upload arrive through the RouterOpObserver part.
class FirmwareWriteReporter : public RouterOpObserver {
  public:
    // The upload is about to start (before its login).
    virtual void uploadStarting() {}
    // The upload has ended, well or not, before any re-read. A throw from here ends the write with it,
    // without the re-read.
    virtual void uploadEnded(const FirmwareUpload& upload) { (void)upload; }
    // The re-read is due: false skips it (the caller is closing), and the write ends as the upload did.
    virtual bool reReadStarting() { return true; }
    // The re-read has ended: `report` is what it read when `ok`.
    virtual void reReadEnded(bool ok, const QString& report) { (void)ok, (void)report; }
    // Who hears the re-read's own FTP notices: this reporter unless it keeps them apart.
    virtual RouterOpObserver& reReadObserver() { return *this; }
};

// When FIRMINFO is read again after the upload.
enum class FirmwareReRead {
    // Only when the upload ended with the connection still up (a refused upload included).
    WhenConnected,
    // Also after an upload that began and lost its connection (or was ended by an abort): the side
    // changed whatever became of the connection.
    AlsoAfterBegun,
};

struct FirmwareWriteRun {
    FirmwareUpload upload;
    bool reRead = false; // FIRMINFO was read again; `report` holds it
    QString report;
    RouterOps::WrittenSideVerdict verdict; // of `report` (empty when not read again) for the side
};

namespace FirmwareWrite {

// Uploads `imagePath` to `side`, then reads FIRMINFO again as `when` says. A failed upload is thrown
// after the re-read; a failed re-read is thrown in its place. Throws RudoError.
FirmwareWriteRun run(FtpConnection& ftp, const RouterTarget& target, RouterSide side,
                     const QString& imagePath, FirmwareWriteReporter& r, FirmwareReRead when);

} // namespace FirmwareWrite
