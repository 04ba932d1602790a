#pragma once

#include "firmware/FirmwareTransfer.h"
#include "net/FtpEngine.h"

#include <functional>

// One router of a bulk upgrade as a chain of operations on the FTP engine: log in, read BOOTFIRM
// for the side the router starts from (two-side models), store the cached image on that side (or
// under its own name on single-image models), read FIRMINFO back and judge the written side. The row
// statuses and log lines are those of the blocking worker's upgrade mode.
//
// `r` must accept calls from the engine's thread (a QueuedTransferReporter does). `done` runs once,
// on the engine's thread, with the outcome and, on success, the version FIRMINFO reports for the
// written side. Returns the session, which the caller may abort.
FtpEngine::SessionId StartRouterUpgrade(FtpEngine& engine, const UpgradeJob& job, TransferReporter& r,
                                        std::function<void(TransferOutcome, const QString& version)> done);
