#pragma once

#include "core/router/RouterOperations.h"

#include <QString>

// One router operation of the main window as its handler hands it over for running: everything the
// operation needs is copied out of the window at the moment of the click, so the running operation
// never reads the controls.
struct RouterRequest {
    enum class Kind {
        FirmInfo,    // RETR FIRMINFO into the log, then the side labels
        ConfInfo,    // RETR CONFINFO into the log
        GetConfig,   // RETR SIDE-x.cfg into the log
        PutConfig,   // STOR SIDE-x.cfg from configText
        PutFirmware, // STOR SIDE-x.frm from imagePath, then FIRMINFO again
        Reboot,      // BOOTFIRM, BOOTCONF, RESET on a connection of its own
        Disconnect,  // close the main router connection (ends a running operation on it)
    };

    Kind kind = Kind::FirmInfo;
    RouterTarget target;
    RouterSide side = RouterSide::A;
    QString configText; // PutConfig: the operation log's text as shown when the write was confirmed
    QString imagePath;  // PutFirmware: the chosen image file
    QString bootFirm;   // Reboot: "SIDE-A.frm" / "SIDE-B.frm", empty = unchanged
    QString bootConf;   // Reboot: "SIDE-A.cfg" / "SIDE-B.cfg", empty = unchanged
};
