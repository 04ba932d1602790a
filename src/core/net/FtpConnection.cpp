#include "core/net/FtpConnection.h"

#include "core/Error.h"
#include "core/net/FtpEngine.h"

#include <QStringView>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

FtpEngine& sharedFtpEngine() {
    return *FtpEngine::shared();
}

namespace {

const QString kAborted = QStringLiteral("Aborted");

// What the engine's thread hands to the waiting caller of one session: its notices, in order, and
// the result of the operation in progress. Shared with the session's callbacks, which may come after
// the connection object is gone.
struct Channel {
    using Notice = std::function<void(FtpObserver&)>;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Notice> notices;
    std::optional<FtpResult> result;
    std::atomic<int> lastCode{0}; // of the last reply line received that ended a reply

    void post(Notice n) {
        const std::lock_guard lock(mutex);
        notices.push_back(std::move(n));
        changed.notify_all();
    }
    void finish(const FtpResult& r) {
        const std::lock_guard lock(mutex);
        result = r;
        changed.notify_all();
    }
};

} // namespace

struct FtpConnection::Impl {
    FtpTimeouts timeouts;
    FtpObserver* observer = nullptr;
    FtpDataMode dataMode = FtpDataMode::Active;
    FtpType type = FtpType::Image;
    bool connected = false;
    std::atomic<bool> abortRequested{false};

    // The session and its channel; the id is read by abort() from other threads.
    std::mutex sessionMutex;
    std::optional<FtpEngine::SessionId> session;
    std::shared_ptr<Channel> channel;

    FtpSessionOptions options(const std::shared_ptr<Channel>& ch) const {
        FtpSessionOptions o;
        o.timeouts = timeouts;
        o.dataMode = dataMode;
        o.type = type;
        o.status = [ch](const QString& text) { ch->post([text](FtpObserver& ob) { ob.ftpStatus(text); }); };
        o.wire = [ch](bool sent, const QString& line) {
            // A reply's last line is "NNN text"; the lines before it are "NNN-text" or free text.
            if (!sent && line.size() >= 3 && (line.size() == 3 || line.at(3) == QLatin1Char(' '))) {
                bool ok = false;
                const int code = QStringView(line).left(3).toInt(&ok);
                if (ok)
                    ch->lastCode = code;
            }
            ch->post([sent, line](FtpObserver& ob) { ob.ftpWire(sent, line); });
        };
        o.loggedIn = [ch] { ch->post([](FtpObserver& ob) { ob.ftpLoginDone(); }); };
        o.transferBegin = [ch](qint64 total) {
            ch->post([total](FtpObserver& ob) { ob.ftpTransferBegin(total); });
        };
        o.progress = [ch](qint64 bytes, qint64) {
            ch->post([bytes](FtpObserver& ob) { ob.ftpProgress(bytes); });
        };
        o.transferEnd = [ch] { ch->post([](FtpObserver& ob) { ob.ftpTransferEnd(); }); };
        return o;
    }

    // Queues `op` on the session and waits for its result, passing every notice that comes meanwhile
    // to the observer on this thread. An observer that throws ends the session (as an abort does) and
    // its exception propagates once the session's last notices are in.
    FtpResult run(FtpOperation op) {
        const std::shared_ptr<Channel> ch = channel;
        const FtpEngine::SessionId id = *session;
        {
            const std::lock_guard lock(ch->mutex);
            ch->result.reset();
        }
        op.done = [ch](const FtpResult& r) { ch->finish(r); };
        sharedFtpEngine().enqueue(id, std::move(op));
        std::exception_ptr thrown;
        for (;;) {
            std::unique_lock lock(ch->mutex);
            ch->changed.wait(lock, [&] { return !ch->notices.empty() || ch->result.has_value(); });
            if (ch->notices.empty()) {
                FtpResult r = std::move(*ch->result);
                ch->result.reset();
                lock.unlock();
                if (thrown) {
                    connected = false;
                    std::rethrow_exception(thrown);
                }
                connected = r.connected;
                // An abort that came while the operation was under way is what ended it, whatever
                // the engine reported: one that arrived after the caller's check but before the
                // operation was queued finds the session already gone ("Not connected"). Either way
                // it is consumed here, so it does not fail the next call too.
                if (!r.ok() && abortRequested.exchange(false)) {
                    r.error = kAborted;
                    connected = false;
                }
                return r;
            }
            std::deque<Channel::Notice> notices = std::exchange(ch->notices, {});
            lock.unlock();
            for (Channel::Notice& n : notices) {
                if (!observer)
                    continue;
                try {
                    n(*observer);
                } catch (...) {
                    if (!thrown) {
                        thrown = std::current_exception();
                        sharedFtpEngine().abort(id);
                    }
                }
            }
        }
    }

    // Throws "Aborted", ending the session, when abort() came since the last call.
    void checkAbort() {
        if (!abortRequested.exchange(false))
            return;
        if (session) {
            sharedFtpEngine().abort(*session);
            // The session's last notices ("Disconnected.") arrive before a queued call fails.
            run(FtpOperation::close());
            forget();
        }
        throw RudoError(kAborted);
    }

    // Runs a step of the open session; throws its failure.
    FtpResult step(FtpOperation op) {
        checkAbort();
        if (!session)
            throw RudoError(QStringLiteral("Not connected"));
        FtpResult r = run(std::move(op));
        if (r.overLimit)
            throw FtpSizeLimitExceeded(r.error);
        if (!r.ok())
            throw RudoError(r.error);
        return r;
    }

    int lastCode = 0; // of the sessions before the current one

    void forget() {
        const std::lock_guard lock(sessionMutex);
        if (channel)
            lastCode = channel->lastCode;
        session.reset();
        channel.reset();
        connected = false;
    }
};

FtpConnection::FtpConnection(FtpTimeouts timeouts) : d(std::make_unique<Impl>()) {
    d->timeouts = timeouts;
}

FtpConnection::~FtpConnection() {
    if (d->session)
        sharedFtpEngine().abort(*d->session);
}

void FtpConnection::setObserver(FtpObserver* observer) {
    d->observer = observer;
}
void FtpConnection::setTimeouts(const FtpTimeouts& t) {
    d->timeouts = t;
}
const FtpTimeouts& FtpConnection::timeouts() const {
    return d->timeouts;
}
void FtpConnection::setDataMode(FtpDataMode mode) {
    d->dataMode = mode;
}
FtpDataMode FtpConnection::dataMode() const {
    return d->dataMode;
}
void FtpConnection::setTransferType(FtpType type) {
    d->type = type;
}
FtpType FtpConnection::transferType() const {
    return d->type;
}
bool FtpConnection::isConnected() const {
    return d->connected;
}
int FtpConnection::lastReplyCode() const {
    return d->channel ? d->channel->lastCode.load() : d->lastCode;
}

void FtpConnection::connectToHost(const FtpEndpoint& endpoint) {
    d->checkAbort();
    close();
    auto ch = std::make_shared<Channel>();
    const FtpEngine::SessionId id = sharedFtpEngine().createSession(endpoint, d->options(ch));
    {
        const std::lock_guard lock(d->sessionMutex);
        d->session = id;
        d->channel = ch;
        // An abort() that came while the session was being made found no session to end.
        if (d->abortRequested)
            sharedFtpEngine().abort(id);
    }
    const FtpResult r = d->run(FtpOperation::login());
    if (!r.ok())
        throw RudoError(r.error);
}

void FtpConnection::cwd(const QString& dir) {
    d->step(FtpOperation::cwd(dir));
}

QByteArray FtpConnection::retrieveToMemory(const QString& name, qint64 maxBytes) {
    return d->step(FtpOperation::retrieveToMemory(name, maxBytes).withType(d->type).withDataMode(d->dataMode))
        .data;
}

void FtpConnection::retrieveToFile(const QString& name, const QString& localPath, qint64 maxBytes) {
    d->step(FtpOperation::retrieveToFile(name, localPath, maxBytes, {})
                .withType(d->type)
                .withDataMode(d->dataMode));
}

void FtpConnection::storeFromFile(const QString& name, const QString& localPath) {
    d->step(FtpOperation::storeFromFile(name, localPath).withType(d->type).withDataMode(d->dataMode));
}

void FtpConnection::storeFromMemory(const QString& name, const QByteArray& bytes) {
    d->step(FtpOperation::storeFromMemory(name, bytes).withType(d->type).withDataMode(d->dataMode));
}

QList<FtpListEntry> FtpConnection::list(const QString& path) {
    return d->step(FtpOperation::list(path).withDataMode(d->dataMode)).entries;
}

void FtpConnection::close() {
    if (!d->session)
        return;
    try {
        d->run(FtpOperation::close());
    } catch (...) {
        // Closing must not fail: an observer that throws is ignored here.
    }
    d->forget();
}

void FtpConnection::abort() {
    d->abortRequested = true;
    const std::lock_guard lock(d->sessionMutex);
    if (d->session)
        sharedFtpEngine().abort(*d->session);
}

void FtpConnection::clearAbort() {
    d->abortRequested = false;
}
