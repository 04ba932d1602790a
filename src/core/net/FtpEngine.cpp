// The engine's thread: one epoll set over the sockets of every session, a mailbox for calls from other
// threads, and a tick for the time limits.
//
// Why epoll and not a QThread with an event loop and QSocketNotifiers: a session must tell an orderly
// end of a data stream from a reset, shut down only its sending side, hand a file to sendfile(2) and
// read SIOCOUTQ, so its sockets are raw descriptors anyway; epoll watches thousands of them at the
// cost of one system call per wake-up, with no QObject per socket and no signal dispatch in between.
// The loop is small and self-contained; a Windows port would put WSAPoll or IOCP behind the same
// Loop interface (FtpSession.h) without touching the sessions.

#include "core/net/FtpEngine.h"

#include "core/fileio/OpenFiles.h"

#include "core/net/FtpSocket.h"

#include "core/net/FtpSession.h"

#include <QHostAddress>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace FtpEngineDetail;

namespace {

// How often time limits are checked and the progress of uploads (which no socket event announces)
// is read.
constexpr int TickMs = 50;
// Size of the one transfer buffer of the thread.
constexpr int BufferBytes = 64 * 1024;

qint64 monotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Calls into the engine's thread. Shared with name lookups that may outlive the engine: once the
// engine is gone, what they post is dropped.
struct Mailbox {
    using Call = std::function<void(FtpEngine::Private&)>;
    std::mutex mutex;
    std::vector<Call> calls;
    bool closed = false;
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    ~Mailbox() {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
    bool post(Call call) {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return false;
            calls.push_back(std::move(call));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
        return true;
    }
    std::vector<Call> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// The open files all sessions of the process may hold: the limit less what the process had open
// when an engine began while no session held any, and a reserve for what it opens meanwhile
// (history, inventory files, name lookups, Qt). Counted in descriptors; a session holds its count
// from admission to its end.
class FileBudget {
  public:
    static FileBudget& instance() {
        static FileBudget b;
        return b;
    }
    // Measured again whenever no session holds anything, so a limit lowered in between (a forked
    // child, a test) is seen.
    void refresh() {
        std::lock_guard lock(m_mutex);
        if (m_used > 0)
            return;
        // Each session may hold three descriptors, and a busy engine thousands of sessions: the usual
        // soft limit of 1024 would cap it at a few hundred.
        m_limit = OpenFiles::raisedLimit();
        m_capacity = std::max<qint64>(3, m_limit - OpenFiles::inUse() - Reserve);
    }
    bool take(int n) {
        std::lock_guard lock(m_mutex);
        // One session always runs, however small the limit.
        if (m_used > 0 && m_used + n > m_capacity)
            return false;
        m_used += n;
        return true;
    }
    void give(int n) {
        std::lock_guard lock(m_mutex);
        m_used -= n;
    }
    qint64 used() const {
        std::lock_guard lock(m_mutex);
        return m_used;
    }
    qint64 capacity() const {
        std::lock_guard lock(m_mutex);
        return m_capacity;
    }
    qint64 limit() const {
        std::lock_guard lock(m_mutex);
        return m_limit;
    }

  private:
    static constexpr qint64 Reserve = 32;
    mutable std::mutex m_mutex;
    qint64 m_limit = 1024;
    qint64 m_capacity = 1024;
    qint64 m_used = 0;
};

int filesOf(const FtpSessionOptions& options) {
    return options.localFiles ? 3 : 2;
}

} // namespace

struct FtpEngine::Private : Loop {
    int epollFd = -1;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::unordered_map<quint64, std::unique_ptr<Session>> sessions; // the engine's thread only
    std::atomic<quint64> nextId{1};
    std::atomic<int> live{0};
    QByteArray buf{BufferBytes, Qt::Uninitialized};
    // Sessions not yet admitted, in the order they were created.
    std::deque<quint64> waiting;
    std::unordered_map<quint64, int> holding; // admitted sessions and the files they count
    bool admitDue = false;
    bool stopping = false;
    std::thread thread;

    Private() {
        FileBudget::instance().refresh();
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0; // the mailbox; sessions are 1 and up
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, mailbox->wakeFd, &ev);
        thread = std::thread([this] { run(); });
    }

    ~Private() override {
        if (epollFd >= 0)
            ::close(epollFd);
    }

    // --- Loop
    void watch(int fd, quint64 id, int role, uint32_t before, uint32_t after) override {
        epoll_event ev{};
        ev.events = after;
        ev.data.u64 = (id << 2) | static_cast<quint64>(role);
        const int op = after == 0 ? EPOLL_CTL_DEL : before == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(epollFd, op, fd, &ev);
    }
    qint64 now() const override { return monotonicMs(); }
    QByteArray& buffer() override { return buf; }
    bool othersHoldFiles(quint64 id) const override {
        const auto it = holding.find(id);
        return FileBudget::instance().used() > (it == holding.end() ? 0 : it->second);
    }
    void resolve(quint64 id, const QString& host) override {
        // The system resolver blocks for as long as it likes: it runs on a short-lived thread of its
        // own, and the session's connect time limit applies meanwhile. Routers are addressed by IP
        // address, so this is the exception.
        std::thread([box = mailbox, id, name = host.toUtf8()] {
            QList<QHostAddress> addresses;
            const int rc = FtpDetail::lookUpHost(name, addresses);
            box->post([id, rc, addresses](Private& p) {
                p.with(id, [&](Session& s) { s.resolved(rc, addresses); });
            });
        }).detach();
    }

    // Runs `f` on session `id` if it still exists, then updates its watches or removes it.
    template <class F> bool with(quint64 id, F&& f) {
        const auto it = sessions.find(id);
        if (it == sessions.end())
            return false;
        f(*it->second);
        settle(it);
        return true;
    }
    void settle(std::unordered_map<quint64, std::unique_ptr<Session>>::iterator it) {
        if (it->second->ended()) {
            if (const auto h = holding.find(it->first); h != holding.end()) {
                FileBudget::instance().give(h->second);
                holding.erase(h);
            }
            sessions.erase(it);
            --live;
            admitDue = true; // not here: the caller may be walking the sessions
        } else {
            it->second->sync();
        }
    }

    void add(quint64 id, std::unique_ptr<Session> session, int files) {
        sessions.emplace(id, std::move(session));
        if (waiting.empty() && FileBudget::instance().take(files)) {
            holding.emplace(id, files);
            with(id, [](Session& s) { s.admit(); });
        } else {
            waiting.push_back(id);
        }
    }

    // Starts waiting sessions, oldest first, while their files fit.
    void admitWaiting() {
        admitDue = false;
        while (!waiting.empty()) {
            const quint64 id = waiting.front();
            const auto it = sessions.find(id);
            if (it == sessions.end()) { // aborted while it waited
                waiting.pop_front();
                continue;
            }
            const int files = filesOf(it->second->options());
            if (!FileBudget::instance().take(files))
                return;
            waiting.pop_front();
            holding.emplace(id, files);
            with(id, [](Session& s) { s.admit(); });
        }
    }

    // `among` null: every session of the engine.
    FtpEngine::FileQueue fileQueue(const std::unordered_set<quint64>* among) const {
        const auto counted = [&](quint64 id) { return !among || among->count(id) > 0; };
        FtpEngine::FileQueue q;
        for (const quint64 id : waiting)
            q.waiting += sessions.count(id) && counted(id) ? 1 : 0;
        int files = 2;
        for (const quint64 id : waiting)
            if (const auto it = sessions.find(id); it != sessions.end() && counted(id)) {
                files = filesOf(it->second->options());
                break;
            }
        q.atOnce = int(std::max<qint64>(1, FileBudget::instance().capacity() / files));
        q.limit = FileBudget::instance().limit();
        return q;
    }

    void abortEverything() {
        std::vector<quint64> ids;
        ids.reserve(sessions.size());
        for (const auto& [id, s] : sessions)
            ids.push_back(id);
        for (const quint64 id : ids)
            with(id, [](Session& s) { s.abort(QStringLiteral("Aborted")); });
    }

    void runCalls() {
        for (Mailbox::Call& call : mailbox->take())
            call(*this);
    }

    void run() {
        std::vector<epoll_event> events(256);
        qint64 lastTick = now();
        for (;;) {
            runCalls();
            if (stopping && sessions.empty())
                break;
            const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                       sessions.empty() ? -1 : TickMs);
            for (int i = 0; i < n; ++i) {
                const quint64 tag = events[i].data.u64;
                if (tag == 0) {
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(mailbox->wakeFd, &count, sizeof count);
                    continue;
                }
                with(tag >> 2, [&](Session& s) { s.onEvent(static_cast<int>(tag & 3), events[i].events); });
            }
            const qint64 t = now();
            if (t - lastTick >= TickMs || sessions.empty()) {
                lastTick = t;
                for (auto it = sessions.begin(); it != sessions.end();) {
                    it->second->onTick();
                    auto current = it++;
                    settle(current);
                }
                // Sessions of another engine may have freed files meanwhile.
                admitDue = admitDue || !waiting.empty();
            }
            while (admitDue)
                admitWaiting();
        }
        // Calls that raced with the end (an enqueue from another thread) still complete.
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->closed = true;
        }
        runCalls();
    }
};

// --- FtpOperation --------------------------------------------------------------------------------

namespace {
FtpOperation makeOp(FtpOperation::Kind kind, const QString& name, FtpOperation::Done done) {
    FtpOperation op;
    op.kind = kind;
    op.name = name;
    op.done = std::move(done);
    return op;
}
} // namespace

FtpOperation FtpOperation::login(Done done) {
    return makeOp(Kind::Login, {}, std::move(done));
}
FtpOperation FtpOperation::cwd(const QString& dir, Done done) {
    return makeOp(Kind::Cwd, dir, std::move(done));
}
FtpOperation FtpOperation::list(const QString& path, Done done) {
    return makeOp(Kind::List, path, std::move(done));
}
FtpOperation FtpOperation::retrieveToMemory(const QString& name, qint64 maxBytes, Done done) {
    FtpOperation op = makeOp(Kind::RetrieveToMemory, name, std::move(done));
    op.maxBytes = maxBytes;
    return op;
}
FtpOperation FtpOperation::retrieveToFile(const QString& name, const QString& localPath, Done done) {
    FtpOperation op = makeOp(Kind::RetrieveToFile, name, std::move(done));
    op.localPath = localPath;
    return op;
}
FtpOperation FtpOperation::retrieveToFile(const QString& name, const QString& localPath, qint64 maxBytes,
                                          Done done) {
    FtpOperation op = retrieveToFile(name, localPath, std::move(done));
    op.maxBytes = maxBytes;
    return op;
}
FtpOperation FtpOperation::storeFromMemory(const QString& name, const QByteArray& bytes, Done done) {
    FtpOperation op = makeOp(Kind::StoreFromMemory, name, std::move(done));
    op.data = bytes;
    return op;
}
FtpOperation FtpOperation::storeFromFile(const QString& name, const QString& localPath, Done done) {
    FtpOperation op = makeOp(Kind::StoreFromFile, name, std::move(done));
    op.localPath = localPath;
    return op;
}
FtpOperation FtpOperation::close(Done done) {
    return makeOp(Kind::Close, {}, std::move(done));
}

// --- FtpEngine -----------------------------------------------------------------------------------

FtpEngine::FtpEngine() : d(std::make_unique<Private>()) {}

std::shared_ptr<FtpEngine> FtpEngine::shared() {
    // Never destroyed: job threads that outlive their window may still be waiting on it while the
    // program ends, and its thread then sleeps in epoll with nothing to do. Holders share it without
    // owning it.
    static FtpEngine* const engine = new FtpEngine;
    return std::shared_ptr<FtpEngine>(std::shared_ptr<FtpEngine>(), engine);
}

FtpEngine::~FtpEngine() {
    d->mailbox->post([](Private& p) {
        p.stopping = true;
        p.abortEverything();
    });
    d->thread.join();
}

FtpEngine::SessionId FtpEngine::createSession(const FtpEndpoint& endpoint, FtpSessionOptions options) {
    const SessionId id = d->nextId++;
    ++d->live;
    const bool posted = d->mailbox->post([id, endpoint, options = std::move(options)](Private& p) mutable {
        if (p.stopping) {
            --p.live;
            return;
        }
        const int files = filesOf(options);
        p.add(id, std::make_unique<Session>(p, id, endpoint, std::move(options)), files);
    });
    if (!posted)
        --d->live;
    return id;
}

void FtpEngine::enqueue(SessionId session, FtpOperation operation) {
    auto call = [session, op = std::move(operation)](Private& p) mutable {
        if (p.with(session, [&](Session& s) { s.enqueue(std::move(op)); }))
            return;
        if (op.done) {
            FtpResult r;
            r.error = QStringLiteral("Not connected");
            try {
                op.done(r);
            } catch (...) {
            }
        }
    };
    d->mailbox->post(std::move(call));
}

void FtpEngine::abort(SessionId session) {
    d->mailbox->post(
        [session](Private& p) { p.with(session, [](Session& s) { s.abort(QStringLiteral("Aborted")); }); });
}

void FtpEngine::abortAll() {
    d->mailbox->post([](Private& p) { p.abortEverything(); });
}

int FtpEngine::sessionCount() const {
    return d->live;
}

namespace {

// The open-file queue as the engine's thread sees it once every call posted before has been handled.
FtpEngine::FileQueue askFileQueue(FtpEngine::Private& d, std::optional<std::unordered_set<quint64>> among) {
    auto promise = std::make_shared<std::promise<FtpEngine::FileQueue>>();
    std::future<FtpEngine::FileQueue> answer = promise->get_future();
    if (!d.mailbox->post([promise, among = std::move(among)](FtpEngine::Private& p) {
            promise->set_value(p.fileQueue(among ? &*among : nullptr));
        }))
        return {};
    return answer.get();
}

} // namespace

FtpEngine::FileQueue FtpEngine::fileQueue() const {
    return askFileQueue(*d, std::nullopt);
}

FtpEngine::FileQueue FtpEngine::fileQueue(const QList<SessionId>& among) const {
    return askFileQueue(*d, std::unordered_set<quint64>(among.cbegin(), among.cend()));
}

QString FtpEngine::FileQueue::notice() const {
    return QStringLiteral("%1 routers wait for open files: at most %2 at once (open-file limit %3)")
        .arg(waiting)
        .arg(atOnce)
        .arg(limit);
}
