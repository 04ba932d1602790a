/*
 * Puts a kept configuration back on one side of a router and proves the result by reading it back.
 * The restore first fetches the kept bytes, then takes the router's lock, commits what the side
 * holds now, writes, reads back, compares and records. Side names pass through one parser, which
 * the file name and both transfers share, so a bad side fails before the router is contacted.
 */
#include "core/history/ConfigRestore.h"

#include "core/Error.h"
#include "core/history/RouterWriteLock.h"
#include "core/text/VisibleText.h"

namespace {

RouterTarget targetOf(const FtpEndpoint& router) {
    RouterTarget t;
    t.host = router.host;
    t.port = router.port;
    t.user = router.user;
    t.password = router.password;
    return t;
}

} // namespace

namespace ConfigRestore {

RouterSide sideOf(const QString& side) {
    if (side.compare(QLatin1String("A"), Qt::CaseInsensitive) == 0)
        return RouterSide::A;
    if (side.compare(QLatin1String("B"), Qt::CaseInsensitive) == 0)
        return RouterSide::B;
    throw RudoError(QStringLiteral("The side must be A or B, not \"%1\"").arg(VisibleText::escaped(side)));
}

QString configFile(const QString& side) {
    return RouterOps::configFileName(sideOf(side));
}

// No CP932 decoding or encoding: what is kept and put back is the router's own bytes, also those that
// are not CP932.
QByteArray readSide(FtpConnection& ftp, const FtpEndpoint& router, const QString& side) {
    return RouterOps::getConfigBytes(ftp, targetOf(router), sideOf(side));
}

void writeSide(FtpConnection& ftp, const FtpEndpoint& router, const QString& side, const QByteArray& bytes) {
    RouterOps::putConfigBytes(ftp, targetOf(router), sideOf(side), bytes);
}

Kept kept(ConfigHistory& history, const QString& routerPath, const QString& side, const QString& rev) {
    Kept k;
    // Resolving first pins a moving name such as HEAD to one commit, so the bytes and the reported
    // id belong together.
    k.commitId = history.resolve(rev);
    // For example, "office/r1.ini" with side "a" gives "office/r1.ini/SIDE-A.cfg".
    const QString file = routerPath + QLatin1Char('/') + configFile(side);
    try {
        k.bytes = history.fileAt(k.commitId, file);
    } catch (const RudoError&) {
        throw RudoError(QStringLiteral("The history holds no %1 of %2 at %3")
                            .arg(configFile(side), routerPath, VisibleText::escaped(rev)));
    }
    return k;
}

Result restore(WriteAudit& audit, FtpConnection& ftp, const FtpEndpoint& router, const QString& routerPath,
               const QString& side, const QString& rev) {
    const QString op = QStringLiteral("restore");
    const QString letter = side.toUpper();
    // This must come before keepCurrentConfig, whose commit can move the branch: a `rev` of HEAD
    // would then name the configuration just kept instead of the one asked for.
    const Kept k = kept(audit.history(), routerPath, side, rev);
    const QString file = configFile(side);
    Result r;
    r.revision = k.commitId;
    r.bytes = k.bytes;
    // No other write reaches the router between keeping what it holds and recording the restore.
    RouterWriteLock lock;
    audit.lockRouter(lock, router.host, router.port, op);
    r.keptBefore = audit.keepCurrentConfig(ftp, router, routerPath, letter, op);

    const QString detail = QStringLiteral("Revision: ") + k.commitId;
    // A failure is recorded before it is reported; when even that fails, both are told.
    const auto fail = [&](const QString& why, const QList<ConfigHistory::FileChange>& files = {}) {
        // Every path through this lambda throws, so the steps after a call to it run only when the
        // step before succeeded. Without `files` the record carries no configuration bytes,
        // because what the side holds is then unknown.
        try {
            audit.record({routerPath, op, letter, WriteAudit::failed(why), detail}, files);
        } catch (const RudoError& e) {
            throw RudoError(
                QStringLiteral("%1 (and the history could not record it: %2)").arg(why, e.message()));
        }
        throw RudoError(why);
    };
    try {
        writeSide(ftp, router, letter, k.bytes);
    } catch (const RudoError& e) {
        fail(QStringLiteral("Writing %1 failed: %2").arg(file, e.message()));
    }
    QByteArray back;
    try {
        back = readSide(ftp, router, letter);
    } catch (const RudoError& e) {
        fail(QStringLiteral("%1 was written, but reading it back failed: %2").arg(file, e.message()));
    }
    // Holds the bytes read back, not those sent, so a mismatch also leaves the router's real state
    // in the history. With append false they replace the file's content.
    const QList<ConfigHistory::FileChange> files{{routerPath + QLatin1Char('/') + file, back, false}};
    if (back != k.bytes)
        fail(QStringLiteral("%1 was written, but the router sends back other bytes (%2 written, %3 read)")
                 .arg(file)
                 .arg(k.bytes.size())
                 .arg(back.size()),
             files);
    r.recordId = audit.record({routerPath, op, letter, WriteAudit::ok(), detail}, files);
    return r;
}

} // namespace ConfigRestore
