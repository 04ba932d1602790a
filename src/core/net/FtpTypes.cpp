#include "core/net/FtpTypes.h"

#include "core/settings/Settings.h"

FtpTimeouts FtpTimeouts::fromSettings(const Settings& s) {
    FtpTimeouts t;
    t.connectMs = s.connectTimeoutMs();
    t.replyMs = s.replyTimeoutMs();
    t.dataIdleMs = s.dataIdleTimeoutMs();
    t.minRate = s.minTransferRate();
    t.memoryReadMaxBytes = s.pseudoFileMaxBytes();
    return t;
}
