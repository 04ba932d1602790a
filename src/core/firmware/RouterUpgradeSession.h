#pragma once

#include "core/firmware/FirmwareTransfer.h"
#include "core/net/FtpEngine.h"

#include <functional>

// One router of a bulk upgrade as a chain of operations on the FTP engine: log in, read BOOTFIRM
// for the side the router starts from (two-side models), store the cached image on that side (or
// under its own name on single-image models), read FIRMINFO back and judge the written side with
// RouterOps::judgeWrittenSide, as every firmware write does. The row statuses and log lines are those
// the router list shows for a bulk upgrade.
//
// `r` must accept calls from the engine's thread (a QueuedTransferReporter does). `done` runs once,
// on the engine's thread, with the outcome and, on success, the version FIRMINFO reports for the
// written side. Returns the session, which the caller may abort.
FtpEngine::SessionId StartRouterUpgrade(FtpEngine& engine, const UpgradeJob& job, TransferReporter& r,
                                        std::function<void(TransferOutcome, const QString& version)> done);

// The same, telling more of the chain, every call on the engine's thread and each after the row status
// of the same moment. Any of them may be empty.
struct RouterUpgradeCalls {
    // The image's STOR starts, to `side` ("SIDE-A" or "SIDE-B"; "SIDE-A" on single-image models, as the
    // row's "Put SIDE-A.frm" says).
    std::function<void(const QString& side)> imageSending;
    // That STOR ended; one for each imageSending. `intact` unless it left the side half-written: it
    // broke off after bytes went out, or with the connection lost (the router may have taken some). A
    // whole image, or a refusal before any byte, leaves the side intact.
    std::function<void(bool intact)> imageSent;
    // The router took the whole image, but the FIRMINFO read back shows `side` INVALID: it refused
    // the image (another model's, or damaged) and now holds no valid firmware there.
    std::function<void(const QString& side)> imageRefused;
    // The chain failed for `reason`, in the router's or the network's own words ("Login incorrect.",
    // "STOR SIDE-A.frm: 552 Quota exceeded"); comes just before `done`. A failure that the FIRMINFO
    // report alone shows (its log line says why) has no reason.
    std::function<void(const QString& reason)> failed;
    // As `done` above; `status` is the word the row ends on ("ファームアップ失敗", "接続失敗"), without
    // the reason the row shows after it.
    std::function<void(TransferOutcome, const QString& version, const QString& status)> done;
};
FtpEngine::SessionId StartRouterUpgrade(FtpEngine& engine, const UpgradeJob& job, TransferReporter& r,
                                        RouterUpgradeCalls calls);
