#pragma once

#include "core/router/RouterOperations.h"

#include <QString>

#include <functional>
#include <vector>

// The firmware write to the router in hand: the upload of the image, FIRMINFO read again so the
// caller can tell what the router now holds, and the verdict on each side written
// (RouterOps::judgeWrittenSide). Two shapes on the wire: the window and rudoctl write one side on a
// login of its own and read FIRMINFO again on a new login (writeFirmware); the maker page writes one
// or both sides and reads FIRMINFO on the one login it made (writeFirmwareOnOneLogin). Blocks; run it
// off the UI thread. The bulk upgrade, which runs its routers as chains on the FTP engine, judges the
// side it wrote with the same verdict.

// How the upload ended.
struct FirmwareUpload {
    bool began = false;    // the data connection was made: the side's old image is gone
    bool complete = false; // the router confirmed every byte
    qint64 sent = 0;       // bytes counted by the last progress notice (all of them when complete)
    qint64 total = -1;     // the image's size; -1 when unknown
    QString error;         // the upload's own failure text; empty when it worked
};

// What the caller shows. The FTP notices of the upload and of the re-read go to the observers it
// names, by default its own RouterOpObserver part.
class FirmwareWriteReporter : public RouterOpObserver {
  public:
    // One login only: `side` is next; its image file is checked before uploadStarting.
    virtual void sideStarting(const QString& side) { (void)side; }
    // The upload to `side` ("SIDE-A", "SIDE-B", or the image's own name on single-image models) is
    // about to start: before its login when it has one of its own, else just before its STOR.
    virtual void uploadStarting(const QString& side) { (void)side; }
    // The upload has ended, well or not, before any re-read. A throw from here ends the write with it,
    // without the re-read.
    virtual void uploadEnded(const FirmwareUpload& upload) { (void)upload; }
    // The re-read is due: false skips it (the caller is closing), and the write ends as the upload did.
    // One login only: a throw from here ends the write.
    virtual bool reReadStarting() { return true; }
    // The re-read has ended: `report` is what it read when `ok`.
    virtual void reReadEnded(bool ok, const QString& report) { (void)ok, (void)report; }
    // Who hears the upload's FTP notices, and the re-read's.
    virtual RouterOpObserver& uploadObserver() { return *this; }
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

// One side of a write on one login.
struct FirmwareSideWrite {
    QString side;     // as the reporter names it: "SIDE-A", "SIDE-B", or the image's own name
    QString fileName; // the router's file the image is stored as
    int line = 0;     // the side's FIRMINFO line (RouterOps::judgeWrittenSide)
};

struct FirmwareSidesRun {
    std::vector<FirmwareSideWrite> written; // the sides as settled, all written
    QString report;
    std::vector<RouterOps::WrittenSideVerdict> verdicts; // one for each side written, in order
};

namespace RouterOps {

// Uploads `imagePath` to `side`, then reads FIRMINFO again as `when` says. A failed upload is thrown
// after the re-read; a failed re-read is thrown in its place. Throws RudoError.
FirmwareWriteRun writeFirmware(FtpConnection& ftp, const RouterTarget& target, RouterSide side,
                               const QString& imagePath, FirmwareWriteReporter& r, FirmwareReRead when);

// Logs in (the connection's observer as it is), CWD "/", settles the sides with `sides` (which may
// throw, the router then left untouched), uploads `imagePath` to each in turn with the reporter as
// observer, then reads FIRMINFO on the same login and judges each side written. Nothing is read again
// after a failed upload. The connection is closed however it ends. Throws RudoError.
FirmwareSidesRun writeFirmwareOnOneLogin(FtpConnection& ftp, const FtpEndpoint& endpoint,
                                         const QString& imagePath,
                                         const std::function<std::vector<FirmwareSideWrite>()>& sides,
                                         FirmwareWriteReporter& r);

} // namespace RouterOps
