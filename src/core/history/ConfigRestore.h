#pragma once

#include "core/history/WriteAudit.h"
#include "core/net/FtpConnection.h"
#include "core/router/RouterOperations.h"

#include <QByteArray>
#include <QString>

// Putting a configuration kept in the history back on a router's side, and the byte-exact transfers
// of a side's configuration that the audit trail and the restore share. All calls block.
namespace ConfigRestore {

// The side named "A" or "B" (any case); throws RudoError for anything else.
RouterSide sideOf(const QString& side);
// "SIDE-A.cfg" or "SIDE-B.cfg" for "A" or "B" (any case); throws RudoError for anything else.
QString configFile(const QString& side);

// The side's configuration as the router sends it (RouterOps::getConfigBytes: RETR in ASCII, at most
// the timeouts' memory read limit), on a connection of its own that is closed again, also on failure.
// The connection's observer is left as its owner set it. Throws RudoError.
QByteArray readSide(FtpConnection& ftp, const FtpEndpoint& router, const QString& side);
// Writes exactly these bytes as the side's configuration (RouterOps::putConfigBytes: STOR in ASCII),
// as put-config does.
void writeSide(FtpConnection& ftp, const FtpEndpoint& router, const QString& side, const QByteArray& bytes);

// The configuration of the router's side kept at `rev`, and that revision's commit id.
struct Kept {
    QString commitId;
    QByteArray bytes;
};
// Throws RudoError when the revision does not exist or holds no such file for the router.
Kept kept(ConfigHistory& history, const QString& routerPath, const QString& side, const QString& rev);

struct Result {
    QString revision;   // the commit the configuration came from
    QString keptBefore; // the commit keeping what the side held before; "" when already kept
    QString recordId;   // the commit recording the restore and the bytes read back
    QByteArray bytes;   // what was written
};
// Holds the router's write lock (RouterWriteLock, waiting its default time) throughout: commits what
// the side holds now, writes the configuration kept at `rev` to it, reads it back and commits that
// with the record of the restore. Nothing is written when the kept file is missing or
// the side's current configuration cannot be kept. A failed write, a failed read-back or a read-back
// that differs from what was written is recorded as failed and thrown as RudoError.
Result restore(WriteAudit& audit, FtpConnection& ftp, const FtpEndpoint& router, const QString& routerPath,
               const QString& side, const QString& rev);

} // namespace ConfigRestore
