#include "sim/SimEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int kMaxEventsPerPass = 512;

int64_t nowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What makes a notifier of each type fire, as with poll(): a hang-up or an error wakes every one of
// them, so whoever owns the descriptor learns of it.
constexpr uint32_t kFiresOn[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,  // Read
    EPOLLOUT | EPOLLHUP | EPOLLERR, // Write
    EPOLLPRI | EPOLLHUP | EPOLLERR, // Exception
};
constexpr uint32_t kWatchFor[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

} // namespace

SimEventDispatcher::SimEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        qFatal("rudosim: cannot set up its event loop (epoll/eventfd): %s", strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
}

SimEventDispatcher::~SimEventDispatcher() {
    ::close(m_wake);
    ::close(m_epoll);
}

void SimEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    Watch& w = m_watches[fd];
    w.notifiers[type] = notifier;
    updateWatch(fd, w);
}

void SimEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    // A socket closes (abort(), a close with nothing left to send) only after its notifiers are gone,
    // and the peer sees a close as surely as a reply: the work owed before sending runs first.
    if (!m_beforeSending.empty())
        runPendingBeforeSending();
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || type < 0 || type > 2 || it->second.notifiers[type] != notifier)
        return;
    it->second.notifiers[type] = nullptr;
    updateWatch(fd, it->second);
}

void SimEventDispatcher::updateWatch(int fd, Watch& w) {
    uint32_t want = 0;
    for (int t = 0; t < 3; ++t)
        if (w.notifiers[t])
            want |= kWatchFor[t];
    if (w.polled) {
        if (want == 0) {
            m_polledFds.erase(std::remove(m_polledFds.begin(), m_polledFds.end(), fd), m_polledFds.end());
            m_watches.erase(fd);
        }
        return;
    }
    if (want == w.events)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    if (want == 0) {
        // Also when the descriptor was closed first: the kernel has then dropped it already.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
        m_watches.erase(fd);
        return;
    }
    int rc = ::epoll_ctl(m_epoll, w.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    // The descriptor number may have been closed and reused behind a notifier's back: whichever of
    // the two the kernel's view calls for.
    if (rc != 0 && errno == ENOENT)
        rc = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    else if (rc != 0 && errno == EEXIST)
        rc = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    if (rc == 0) {
        w.events = want;
        return;
    }
    if (errno == EPERM) {
        // A regular file or /dev/null: poll() calls it ready at all times, and so do we.
        w.polled = true;
        w.events = 0;
        m_polledFds.push_back(fd);
        return;
    }
    qWarning("rudosim: cannot watch descriptor %d: %s", fd, strerror(errno));
    w.events = 0;
}

int SimEventDispatcher::activateNotifiers(int fd, uint32_t ready) {
    int n = 0;
    for (int t = 0; t < 3; ++t) {
        // Looked up again for each type: the previous notifier's handler may have changed the set.
        const auto it = m_watches.find(fd);
        if (it == m_watches.end())
            break;
        QSocketNotifier* notifier = it->second.notifiers[t];
        if (!notifier || !(ready & kFiresOn[t]))
            continue;
        if (t == int(QSocketNotifier::Write) && !m_beforeSending.empty()) {
            runPendingBeforeSending();
            const auto again = m_watches.find(fd);
            if (again == m_watches.end() || again->second.notifiers[t] != notifier)
                continue;
        }
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++n;
    }
    return n;
}

bool SimEventDispatcher::runBeforeSending(std::function<void()> work) {
    auto* self = qobject_cast<SimEventDispatcher*>(QAbstractEventDispatcher::instance());
    if (!self)
        return false;
    self->m_beforeSending.push_back(std::move(work));
    return true;
}

void SimEventDispatcher::runPendingBeforeSending() {
    while (!m_beforeSending.empty()) {
        const std::vector<std::function<void()>> work = std::exchange(m_beforeSending, {});
        for (const auto& w : work)
            w();
    }
}

void SimEventDispatcher::schedule(int timerId, Timer& t, int64_t deadlineNs) {
    m_byDeadline.erase({t.deadlineNs, timerId});
    t.deadlineNs = deadlineNs;
    m_byDeadline.insert({deadlineNs, timerId});
}

void SimEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                       QObject* object) {
    if (timerId <= 0 || !object)
        return;
    if (m_timers.count(timerId))
        unregisterTimer(timerId);
    Timer& t = m_timers[timerId];
    t.intervalMs = std::max<qint64>(interval, 0);
    t.type = timerType;
    t.object = object;
    t.deadlineNs = nowNs() + t.intervalMs * 1000000;
    m_byDeadline.insert({t.deadlineNs, timerId});
    m_timersOf[object].push_back(timerId);
}

bool SimEventDispatcher::unregisterTimer(int timerId) {
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    m_byDeadline.erase({it->second.deadlineNs, timerId});
    const auto of = m_timersOf.find(it->second.object);
    if (of != m_timersOf.end()) {
        std::vector<int>& ids = of->second;
        ids.erase(std::remove(ids.begin(), ids.end(), timerId), ids.end());
        if (ids.empty())
            m_timersOf.erase(of);
    }
    m_timers.erase(it);
    return true;
}

bool SimEventDispatcher::unregisterTimers(QObject* object) {
    const auto of = m_timersOf.find(object);
    if (of == m_timersOf.end())
        return false;
    const std::vector<int> ids = std::move(of->second);
    m_timersOf.erase(of);
    for (int id : ids) {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        m_byDeadline.erase({it->second.deadlineNs, id});
        m_timers.erase(it);
    }
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo> SimEventDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> out;
    const auto of = m_timersOf.find(object);
    if (of == m_timersOf.end())
        return out;
    for (int id : of->second) {
        const auto it = m_timers.find(id);
        if (it != m_timers.end())
            out.append(TimerInfo(id, int(std::min<qint64>(it->second.intervalMs, INT_MAX)), it->second.type));
    }
    return out;
}

int SimEventDispatcher::remainingTime(int timerId) {
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    const int64_t left = it->second.deadlineNs - nowNs();
    return left <= 0 ? 0 : int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
}

int SimEventDispatcher::activateTimers() {
    if (m_byDeadline.empty())
        return 0;
    const int64_t now = nowNs();
    // The timers due now, taken before any fires: a timer started or restarted by one of them waits
    // for the next pass, as does one with interval 0 (so a zero timer cannot starve the loop).
    std::vector<int> due;
    for (auto it = m_byDeadline.begin(); it != m_byDeadline.end() && it->first <= now; ++it)
        due.push_back(it->second);
    int n = 0;
    for (int id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end() || it->second.firing || it->second.deadlineNs > now)
            continue; // stopped or restarted by an earlier one, or in delivery further up the stack
        Timer& t = it->second;
        // The next period counts from the one that ended, so a repeating timer keeps its rate; after
        // a stall it resumes from now instead of firing to catch up.
        int64_t next = t.deadlineNs + t.intervalMs * 1000000;
        if (next <= now)
            next = now + t.intervalMs * 1000000;
        schedule(id, t, next);
        t.firing = true;
        QObject* object = t.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++n;
        it = m_timers.find(id);
        if (it != m_timers.end())
            it->second.firing = false;
    }
    return n;
}

int SimEventDispatcher::waitMs(bool canWait, bool includeTimers) const {
    if (!canWait)
        return 0;
    if (!includeTimers || m_byDeadline.empty())
        return -1;
    const int64_t left = m_byDeadline.begin()->first - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: waking before the deadline would only spin until it comes.
    return int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
}

void SimEventDispatcher::drainWakeUps() {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
    // Only after the read: a wakeUp() from now on writes again. One that came in between finds the
    // flag still set and writes nothing, but what it announced was posted before it, and posted
    // events are delivered at the start of every pass, before the loop may block.
    m_wakePending.store(false, std::memory_order_release);
}

bool SimEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    m_interrupted.store(false, std::memory_order_relaxed);
    Q_EMIT awake();
    m_postedHere = false;
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Events posted while the ones before were delivered wait for the next pass, which must not block.
    bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_postedHere &&
                   !m_interrupted.load(std::memory_order_relaxed);
    if (includeNotifiers && !m_polledFds.empty())
        canWait = false;
    if (canWait)
        Q_EMIT aboutToBlock();
    if (m_interrupted.load(std::memory_order_relaxed)) {
        runPendingBeforeSending();
        return false;
    }

    int handled = 0;
    bool woken = false;
    epoll_event events[kMaxEventsPerPass];
    int timeout = waitMs(canWait, includeTimers);
    if (!includeNotifiers) {
        // Only the wake-up counts; the sockets stay unread until a pass that includes them.
        if (timeout != 0) {
            pollfd p{m_wake, POLLIN, 0};
            woken = ::poll(&p, 1, timeout) > 0;
        } else {
            woken = m_wakePending.load(std::memory_order_acquire);
        }
        if (woken)
            drainWakeUps();
    } else {
        const int n = ::epoll_wait(m_epoll, events, kMaxEventsPerPass, timeout);
        if (n < 0 && errno != EINTR)
            qWarning("rudosim: epoll_wait: %s", strerror(errno));
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == m_wake) {
                drainWakeUps();
                woken = true;
            } else {
                handled += activateNotifiers(events[i].data.fd, events[i].events);
            }
        }
        if (!m_polledFds.empty()) {
            const std::vector<int> polled = m_polledFds;
            for (int fd : polled)
                handled += activateNotifiers(fd, EPOLLIN | EPOLLOUT);
        }
    }
    if (woken) {
        // Another thread posted something: deliver it in this pass, so that whoever waits for it in
        // a processEvents() of their own sees it when that returns.
        QCoreApplication::sendPostedEvents();
        ++handled;
    }
    if (includeTimers)
        handled += activateTimers();
    runPendingBeforeSending();
    return handled > 0;
}

void SimEventDispatcher::wakeUp() {
    if (QThread::currentThread() == thread()) {
        // Posted from within the loop itself, which is not blocked now: it only must not block in
        // this pass. Spares a write and a read of the eventfd for every deleteLater() and queued call.
        m_postedHere = true;
        return;
    }
    if (m_wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void SimEventDispatcher::interrupt() {
    m_interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}
