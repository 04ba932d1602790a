/*
 * Turns the settings into run options and carries a backup through its steps on the calling
 * thread: build the targets, read the routers, commit, then sync with the remote. One list of
 * targets goes through all the steps, and a target's error text alone decides whether it is
 * fetched, committed or counted as failed. The reporter hears of each step in that order and is
 * polled for a stop while the routers are read.
 */
#include "core/history/BackupRun.h"

#include "core/Error.h"
#include "core/history/HistoryRemote.h"
#include "core/settings/Settings.h"

#include <algorithm>

namespace BackupRun {

Options Options::fromSettings(const Settings& settings, const QString& root, const QStringList& records) {
    Options o;
    o.root = root;
    o.records = records;
    o.port = settings.routerFtpPort();
    o.timeouts = FtpTimeouts::fromSettings(settings);
    o.fileTimeLimitMs = settings.pseudoFileTimeoutMs();
    o.author = {settings.backupAuthorName(), settings.backupAuthorEmail()};
    o.remote = settings.backupRemote();
    o.remoteTimeout = std::chrono::milliseconds(settings.backupRemoteTimeoutMs());
    return o;
}

int Outcome::failed() const {
    return int(std::count_if(targets.cbegin(), targets.cend(),
                             [](const ConfigBackup::Target& t) { return !t.error.isEmpty(); }));
}

int Outcome::notRead() const {
    return int(std::count_if(targets.cbegin(), targets.cend(), [](const ConfigBackup::Target& t) {
        // A target carries no flag for a stop, only this text, so both sides must take it from
        // notReadText().
        return t.error == ConfigBackup::notReadText();
    }));
}

Outcome run(ConfigHistory& history, const Options& options, Reporter& reporter) {
    Outcome o;
    o.targets = ConfigBackup::targetsFor(options.root, options.records, options.port,
                                         [&reporter] { return reporter.passPhrase(); });
    // Targets that failed already are told before the reading and left out of its count: with 10
    // records, 2 of them without an address, two calls come here and then fetchBegins(8).
    for (const ConfigBackup::Target& t : o.targets)
        if (!t.error.isEmpty())
            reporter.targetEnded(t);

    reporter.fetchBegins(int(std::count_if(o.targets.cbegin(), o.targets.cend(),
                                           [](const ConfigBackup::Target& t) { return t.error.isEmpty(); })));
    const bool fetched = ConfigBackup::fetchAll(
        o.targets, options.timeouts, options.fileTimeLimitMs,
        [&reporter](int ended, int total) {
            if (reporter.stopRequested())
                return false;
            reporter.progress(ended, total);
            return true;
        },
        [&reporter](const ConfigBackup::Target& t) {
            // The sessions a stop ends were not read: the outcome says so, once committed.
            if (!reporter.stopRequested())
                reporter.targetEnded(t);
        },
        [&reporter](const QString& notice) { reporter.log(notice); });
    reporter.fetchEnds();
    // Asked once more because a stop may come after the last tick. Even with every router read,
    // such a run counts as incomplete and is not pushed.
    o.complete = fetched && !reporter.stopRequested();

    // What was read is committed, also when the run was stopped part-way.
    try {
        o.result = ConfigBackup::commit(history, o.targets, options.author);
    } catch (const RudoError& e) {
        reporter.commitFailed(o.targets, e.message());
        throw;
    }
    // The push fields still hold their defaults here, so a reporter can't learn of the push from
    // this call.
    reporter.committed(o);

    // The push waits for a run that was let finish; an empty history has nothing to offer.
    if (!o.complete || options.remote.isEmpty() || history.log().isEmpty())
        return o;
    HistoryRemote::Options remote;
    remote.remote = options.remote;
    remote.timeout = options.remoteTimeout;
    remote.author = options.author;
    o.pushTried = true;
    o.pushError = HistoryRemote::sync(history, remote).error;
    if (!o.pushError.isEmpty())
        reporter.log(o.pushError);
    return o;
}

} // namespace BackupRun
