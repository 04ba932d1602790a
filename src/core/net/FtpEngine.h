#pragma once

// Many FTP sessions at once on one thread. Each session is a state machine driven by socket
// readiness and timers on the engine's thread, with non-blocking sockets; a thousand routers cost a
// thousand pairs of sockets and a few hundred bytes of state each, not a thousand threads.
//
// The dialect, the checks and the error texts are described in FtpTypes.h.
//
// Typical use, a firmware write:
//
//     FtpEngine engine;
//     const auto id = engine.createSession(endpoint, options);
//     engine.enqueue(id, FtpOperation::login());
//     engine.enqueue(id, FtpOperation::retrieveToMemory("BOOTFIRM", -1, [&](const FtpResult& r) {
//         if (!r.ok()) return engine.enqueue(id, FtpOperation::close());
//         engine.enqueue(id, FtpOperation::storeFromFile(sideOf(r.data), imagePath, ...));
//     }));
//
// Operations of a session run in the order they were queued, one at a time; a completion callback may
// queue the next one (this is how a caller chains steps that depend on earlier results). A failed
// operation does not cancel those queued behind it: after a refusal (550 and the like) the connection
// is still good; after a failure that lost the connection they fail with "Not connected".

#include "core/Reporter.h"
#include "core/net/FtpListing.h"
#include "core/net/FtpTypes.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// What an operation ended with. Every operation completes exactly once.
struct FtpResult {
    QString error;               // empty on success; the texts of FtpTypes.h, "Aborted" after abort()
    QByteArray data;             // retrieveToMemory: the file's bytes
    QList<FtpListEntry> entries; // list: the parsed listing
    // The control connection was still up when the operation ended: a refusal leaves it so, a lost
    // connection, a time limit, close and abort do not.
    bool connected = false;
    // A download was broken off because more than its maxBytes arrived.
    bool overLimit = false;
    bool ok() const { return error.isEmpty(); }
};

struct FtpOperation {
    enum class Kind {
        Login,
        Cwd,
        List,
        RetrieveToMemory,
        RetrieveToFile,
        StoreFromFile,
        StoreFromMemory,
        Close
    };
    // Called on the engine's thread (see FtpEngine). It may call any FtpEngine function.
    using Done = std::function<void(const FtpResult&)>;

    Kind kind = Kind::Close;
    QString name;      // remote directory, listing path or file name
    QString localPath; // the local file of RetrieveToFile and StoreFromFile
    QByteArray data;   // what StoreFromMemory sends
    qint64 maxBytes = -1;
    // The transfer type of a RETR or STOR; TYPE is sent when it differs from the one in force. Unset:
    // the session's type. LIST never sends TYPE.
    std::optional<FtpType> type;
    // The data connection of a transfer (PORT or PASV). Unset: the session's mode.
    std::optional<FtpDataMode> dataMode;
    // The longest the whole operation may take from its start, milliseconds (0: no limit of its own;
    // the time limits of FtpTimeouts still apply to each wait). A download that keeps just above the
    // lowest rate would otherwise run for hours.
    qint64 timeLimitMs = 0;
    Done done;

    // Connects and logs in (greeting, USER/PASS, FEAT, TYPE, SYST). On a connected session it first
    // drops the old connection.
    static FtpOperation login(Done done = {});
    static FtpOperation cwd(const QString& dir, Done done = {});
    static FtpOperation list(const QString& path = {}, Done done = {});
    // Reads a (small) file into FtpResult::data; more than `maxBytes` breaks the transfer off.
    // maxBytes < 0: the session's FtpTimeouts::memoryReadMaxBytes.
    static FtpOperation retrieveToMemory(const QString& name, qint64 maxBytes = -1, Done done = {});
    // Streams a file to `localPath`: written under a temporary name in the same folder, renamed over
    // `localPath` when the transfer succeeded, removed when it failed. With `maxBytes` >= 0, more than
    // that breaks the transfer off (FtpResult::overLimit).
    static FtpOperation retrieveToFile(const QString& name, const QString& localPath, Done done = {});
    static FtpOperation retrieveToFile(const QString& name, const QString& localPath, qint64 maxBytes,
                                       Done done);
    // Sends the whole of `localPath` with sendfile(2), straight from the page cache to the socket.
    static FtpOperation storeFromFile(const QString& name, const QString& localPath, Done done = {});
    // Sends `bytes` (a configuration, a boot selection, RESET's line; possibly none at all).
    static FtpOperation storeFromMemory(const QString& name, const QByteArray& bytes, Done done = {});
    // Closes the control connection (no QUIT) and ends the session; operations queued after it fail
    // with "Not connected".
    static FtpOperation close(Done done = {});

    FtpOperation& withType(FtpType t) {
        type = t;
        return *this;
    }
    FtpOperation& withDataMode(FtpDataMode m) {
        dataMode = m;
        return *this;
    }
    FtpOperation& withTimeLimit(qint64 ms) {
        timeLimitMs = ms;
        return *this;
    }
};

struct FtpSessionOptions {
    FtpTimeouts timeouts;
    FtpDataMode dataMode = FtpDataMode::Active;
    FtpType type = FtpType::Image; // announced at login
    // The session may open a local file (retrieveToFile, storeFromFile). It then counts three open
    // files against the process's limit (control, data connection or listener, the file), else two.
    bool localFiles = true;

    // Notices, all on the engine's thread; any may be left empty.
    // The status texts of FtpObserver::ftpStatus ("Connecting to %s.", "Starting FTP transfer", ...).
    std::function<void(const QString& text)> status;
    // Every control line sent (PASS as "PASS ***") and received.
    std::function<void(bool sent, const QString& line)> wire;
    // A RETR or STOR moving: bytes so far (received, or for a STOR acknowledged by the server) and
    // the size expected (announced by the 150 reply, the file's size for a STOR; -1 unknown). At
    // most one notice per 100 ms and session, and always one with the final count.
    std::function<void(qint64 bytes, qint64 total)> progress;
    // The server accepted USER/PASS (the housekeeping after it still follows).
    std::function<void()> loggedIn;
    // A RETR or STOR's data begins, right after "Starting FTP transfer" (the size expected as for
    // progress), and ends, right before "Transfer complete" or "Transfer aborted" (also when broken
    // off part-way). LIST tells neither.
    std::function<void(qint64 total)> transferBegin;
    std::function<void()> transferEnd;
};

// The engine. Its thread runs epoll over every socket of every session (see FtpEngine.cpp for why
// epoll and not a Qt event loop).
//
// Thread-safety: every public function may be called from any thread, including from a callback on
// the engine's thread. Callbacks (FtpOperation::Done and the notices of FtpSessionOptions) are plain
// functions called on the engine's thread; they must not block, since every session waits for them.
// A QObject that wants them on its own thread wraps them with queuedTo().
//
// Scale: a session holds at most three descriptors (control, the data connection or its listener, a
// local file) and no buffer of its own beyond what a download into memory collects; the engine has
// one 64 KiB transfer buffer for all. Creating the engine raises the process's soft limit of open
// files to its hard limit (the usual 1024 would cap it at a few hundred sessions).
//
// Open files: the sessions of all engines of the process share what the limit allows, less a reserve
// for everything else the process opens. A session is admitted when its files fit (see
// FtpSessionOptions::localFiles) and keeps them until it ends; the others wait in the order they were
// created, doing nothing, and start as admitted ones end. Every session is served, as many at once as
// the limit allows. Should a socket or an accept still meet "Too many open files" while other
// sessions run, the step is tried again as they free descriptors (at most the reply plus the
// data-idle time limit), not failed.
//
// Destroying the engine aborts every session (their pending operations complete with "Aborted", on
// the engine's thread, before the destructor returns) and joins the thread; so it must not be
// destroyed from one of its own callbacks.
class FtpEngine {
  public:
    using SessionId = quint64;

    FtpEngine();
    ~FtpEngine();
    FtpEngine(const FtpEngine&) = delete;
    FtpEngine& operator=(const FtpEngine&) = delete;

    // The process's engine: made on first demand, living until the process ends. Every FtpConnection,
    // the bulk upgrade and the backup run on it, so a process's FTP work runs on one thread within one
    // open-file budget. Whoever shares it ends only its own sessions (abort(id)), never abortAll().
    static std::shared_ptr<FtpEngine> shared();

    // A new session, not yet connected; it does nothing until an operation is queued.
    SessionId createSession(const FtpEndpoint& endpoint, FtpSessionOptions options = {});
    // Queues an operation. On a session that has ended (closed or aborted) it fails at once with
    // "Not connected".
    void enqueue(SessionId session, FtpOperation operation);
    // Ends the session at once, whatever it is doing: the operation in progress and all queued ones
    // complete with "Aborted", the connections are dropped (data connections with a reset, so the
    // server cannot take a broken-off upload for a whole one), a partial download file is removed.
    void abort(SessionId session);
    void abortAll();

    // Sessions that have not ended yet.
    int sessionCount() const;

    // Sessions waiting for open files, and how many the limit lets run at once.
    struct FileQueue {
        int waiting = 0;  // sessions created and not yet admitted
        int atOnce = 0;   // sessions (of the kind waiting) the budget holds at once
        qint64 limit = 0; // the process's open-file limit
        // "N routers wait for open files: at most M at once (open-file limit L)"
        QString notice() const;
    };
    // The queue once every call made before this one has been handled (so right after creating a
    // fleet's sessions it counts all that wait). Blocks briefly; never call it on the engine's thread.
    FileQueue fileQueue() const;
    // The same, with `waiting` counting only `among`: a sharer of the engine tells of its own
    // routers, not of those other users keep waiting.
    FileQueue fileQueue(const QList<SessionId>& among) const;

    // Wraps `f` so it runs on `receiver`'s thread (queued to its event loop) instead of the engine's.
    // `receiver` must outlive the callbacks that may still come: destroy the engine (or let the
    // session end) before it. Calls still queued when it is deleted are dropped by Qt.
    static FtpOperation::Done queuedTo(QObject* receiver, FtpOperation::Done f) {
        return queuedTo<const FtpResult&>(receiver, std::move(f));
    }
    template <class... Args>
    static std::function<void(Args...)> queuedTo(QObject* receiver, std::function<void(Args...)> f) {
        return [receiver, f = std::move(f)](Args... args) {
            HandOff::post(receiver, [f, args...] { f(args...); });
        };
    }

    struct Private;

  private:
    std::unique_ptr<Private> d;
};
