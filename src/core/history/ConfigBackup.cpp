/*
 * Builds one target per record, reads the routers' files over parallel FTP sessions and hands the
 * result to the history. A target's error steers it: once set, the target is skipped by the later
 * steps and ends up among the commit's failures. During the fetch the engine's callbacks fill the
 * targets while the calling thread waits and ticks, and one mutex guards the counters and flags
 * they share. The callbacks refer to locals of fetchAll, so it must not return before each
 * session's close has completed.
 */
#include "core/history/ConfigBackup.h"

#include "core/Error.h"
#include "core/crypto/PasswordCipher.h"
#include "core/net/FtpEngine.h"
#include "core/store/RecordStore.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <condition_variable>
#include <mutex>

namespace ConfigBackup {

// With the root /inv, /inv/site/r1.ini gives the node "site" and the path "site/r1.ini". A record
// directly in the root gives ".", which is cleared because the history refuses it as a name. A
// record outside the root brings a ".." part, and routerPath throws.
QString routerPathOf(const QString& root, const QString& record) {
    QString node = QDir(root).relativeFilePath(QFileInfo(record).absolutePath());
    if (node == QLatin1String("."))
        node.clear();
    return ConfigHistory::routerPath(node, QFileInfo(record).fileName());
}

QList<Target> targetsFor(const QString& root, const QStringList& records, quint16 port,
                         const std::function<QByteArray()>& passPhrase) {
    QList<Target> targets;
    bool needsPhrase = false;
    for (const QString& record : records) {
        Target t;
        t.record = record;
        t.shown = QDir(root).relativeFilePath(record);
        if (t.shown.startsWith(QLatin1String("../")))
            t.shown = record; // not under the root after all: the whole path says where it is
        t.endpoint.port = port;
        const auto value = [&](const char* key) {
            return ReadRecordValue(record, QStringLiteral("connect"), QLatin1String(key), QString());
        };
        try {
            // Comes first in the try: when the name is refused, the path stays empty and the
            // address is not read, so the target keeps that error.
            t.routerPath = routerPathOf(root, record);
            t.endpoint.host = value("IP");
            t.endpoint.user = value("ID");
            if (t.endpoint.user.isEmpty())
                t.endpoint.user = QStringLiteral("root");
            t.endpoint.password = value("PASS");
            if (t.endpoint.host.isEmpty())
                t.error = QStringLiteral("no address in the record");
        } catch (const RudoError& e) {
            t.error = e.message();
        }
        needsPhrase = needsPhrase || (t.error.isEmpty() && !t.endpoint.password.isEmpty());
        targets << t;
    }
    if (!needsPhrase)
        return targets;
    // Asked after all records are read, which keeps it to one question. It stands outside the try
    // below, so an exception from it ends targetsFor, while a password that fails to decipher
    // costs only its own router.
    const QByteArray phrase = passPhrase();
    for (Target& t : targets) {
        if (!t.error.isEmpty() || t.endpoint.password.isEmpty())
            continue;
        try {
            t.endpoint.password = DecipherPassword(t.endpoint.password, phrase);
        } catch (const RudoError& e) {
            t.error = QStringLiteral("the stored password cannot be deciphered: ") + e.message();
        }
    }
    return targets;
}

QString notReadText() {
    return QStringLiteral("not read: the run was interrupted");
}

bool fetchAll(QList<Target>& targets, const FtpTimeouts& timeouts, qint64 fileTimeLimitMs,
              const std::function<bool(int done, int total)>& tick,
              const std::function<void(const Target&)>& targetDone,
              const std::function<void(const QString&)>& notice) {
    // The process's engine, held for the fetch: others may run sessions of their own on it meanwhile,
    // so this run ends only its own, and returns once the last callback of each has run (they use the
    // locals below).
    const std::shared_ptr<FtpEngine> engine = FtpEngine::shared();
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 0; // targets not ended yet
    int open = 0;    // sessions whose closing has not completed yet
    bool interrupted = false;
    QList<bool> ended(targets.size(), false);
    QList<FtpEngine::SessionId> sessions;
    // A session's close is queued last, so its completion is the session's last callback.
    const auto closed = [&](const FtpResult&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed and notified under the lock: the waiter owns the condition variable on its stack
        // and may return as soon as it sees both counts at zero.
        --open;
        cv.notify_all();
    };
    // Ends a target once; the first caller wins. Later operations of a failed chain may still
    // report, and the ended flag keeps them from replacing the first error or counting the target
    // twice.
    const auto finish = [&](int i, FtpEngine::SessionId id, const QString& error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ended[i])
                return;
            ended[i] = true;
            // Sessions the interruption ends say "Aborted"; what matters is that they were not read.
            targets[i].error = interrupted && !error.isEmpty() ? notReadText() : error;
        }
        // Queued with the mutex released, as the close's callback takes the same mutex, and so
        // does the code below.
        engine->enqueue(id, FtpOperation::close(closed));
        if (targetDone)
            targetDone(targets[i]);
        std::lock_guard<std::mutex> lock(mutex);
        // Lowered only after targetDone has returned, so fetchAll can't hand the targets back
        // while that call still uses one.
        --pending;
        cv.notify_all();
    };
    const QStringList& names = ConfigHistory::fileNames();
    for (int i = 0; i < targets.size(); ++i) {
        if (!targets[i].error.isEmpty())
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pending;
            ++open;
        }
        FtpSessionOptions options;
        options.timeouts = timeouts;
        options.localFiles = false; // everything is read into memory
        const FtpEngine::SessionId id = engine->createSession(targets[i].endpoint, options);
        sessions << id;
        // Login and CWD say nothing on success; the chain simply goes on to its next queued
        // operation.
        const auto failOnly = [&, i, id](const FtpResult& r) {
            if (!r.ok())
                finish(i, id, r.error);
        };
        engine->enqueue(id, FtpOperation::login(failOnly));
        engine->enqueue(id, FtpOperation::cwd(QStringLiteral("/"), failOnly));
        for (int f = 0; f < names.size(); ++f) {
            const bool last = f + 1 == names.size();
            const auto got = [&, i, id, last](const FtpResult& r) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (ended[i])
                        return;
                }
                if (!r.ok())
                    return finish(i, id, r.error);
                // Appended in the order the reads were queued, which is that of fileNames(). A
                // router that fails on its third file keeps two here, but its error keeps them out
                // of the commit, which throws for an incomplete set.
                targets[i].files << r.data;
                if (last)
                    finish(i, id, {});
            };
            engine->enqueue(id, FtpOperation::retrieveToMemory(names[f], timeouts.memoryReadMaxBytes, got)
                                    .withType(FtpType::Ascii)
                                    .withTimeLimit(std::max<qint64>(0, fileTimeLimitMs)));
        }
    }
    const int total = int(sessions.size());
    if (notice && total > 0) {
        // Only this run's routers: sessions of the engine's other users may be waiting too.
        const FtpEngine::FileQueue queue = engine->fileQueue(sessions);
        if (queue.waiting > 0)
            notice(queue.notice());
    }
    bool completed = true;
    std::unique_lock<std::mutex> lock(mutex);
    while (pending > 0) {
        cv.wait_for(lock, std::chrono::milliseconds(100));
        // With 5 sessions and 2 pending, 3 are done. The last router may end while tick runs
        // unlocked, and the loop then leaves without a tick that shows the full total.
        const int done = total - pending;
        lock.unlock();
        if (tick && !tick(done, total)) {
            {
                std::lock_guard<std::mutex> flag(mutex);
                // Set before the first abort, so that the failures the aborts cause are recorded
                // as not read.
                interrupted = true;
            }
            for (const FtpEngine::SessionId id : sessions)
                engine->abort(id);
            completed = false;
            lock.lock();
            break;
        }
        lock.lock();
    }
    // Every operation completes exactly once, an aborted session's too: this wait ends.
    cv.wait(lock, [&] { return pending == 0 && open == 0; });
    return completed;
}

QString shownName(const Target& t) {
    return !t.routerPath.isEmpty() ? t.routerPath : !t.shown.isEmpty() ? t.shown : t.record;
}

ConfigHistory::RunResult commit(ConfigHistory& history, const QList<Target>& targets,
                                const ConfigHistory::Author& author) {
    QList<ConfigHistory::RouterFiles> fetched;
    QList<ConfigHistory::Failure> failures;
    for (const Target& t : targets) {
        // Failures go only into the commit message. When no router's files changed, commitRun
        // makes no commit, and the failures are then found in the targets alone.
        if (t.error.isEmpty())
            fetched << ConfigHistory::RouterFiles{t.routerPath, t.files};
        else
            failures << ConfigHistory::Failure{shownName(t), t.error};
    }
    return history.commitRun(fetched, failures, author);
}

} // namespace ConfigBackup
