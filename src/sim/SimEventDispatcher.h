#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;

// The event loop of one simulator process: socket notifiers on epoll and timers in an ordered set, so
// that what one pass of the loop costs depends on what is ready, not on how many connections are
// open. Qt's own dispatchers hand every registered descriptor to the kernel on each pass and keep
// timers in a sorted list; a simulator with thousands of routers, each with a listening socket, a
// control and a data connection and a few timers restarted with every chunk, paid for all of them on
// every event. Single-threaded like the loop it replaces: only wakeUp() and interrupt() may be called
// from other threads.
class SimEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
  public:
    explicit SimEventDispatcher(QObject* parent = nullptr);
    ~SimEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

    // Runs `work` before the loop next lets any socket send (before it activates a write notifier:
    // buffered sockets send only from there), before any socket closes (its notifiers are
    // unregistered first) and at the latest at the end of the current pass, so several changes made
    // in one pass are written out once, still ahead of every reply they caused. False, and nothing
    // queued, when the thread's loop is not a SimEventDispatcher.
    static bool runBeforeSending(std::function<void()> work);

  private:
    // The notifiers of one descriptor, by QSocketNotifier::Type (Read, Write, Exception).
    struct Watch {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
        uint32_t events = 0; // what epoll watches for now
        bool polled = false; // epoll refused the descriptor (a regular file): it counts as always ready
    };
    struct Timer {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        int64_t deadlineNs = 0;
        bool firing = false; // its event is being delivered (a nested loop must not deliver it again)
    };

    void updateWatch(int fd, Watch& w);
    int activateNotifiers(int fd, uint32_t ready);
    int activateTimers();
    void schedule(int timerId, Timer& t, int64_t deadlineNs);
    int waitMs(bool canWait, bool includeTimers) const;
    void drainWakeUps();
    void runPendingBeforeSending();

    int m_epoll = -1;
    int m_wake = -1; // eventfd: wakeUp() from any thread
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    bool m_postedHere = false; // an event was posted from the loop's own thread during this pass

    std::unordered_map<int, Watch> m_watches;
    std::vector<int> m_polledFds; // descriptors epoll cannot watch, in registration order

    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<int64_t, int>> m_byDeadline; // (deadline, timer id)
    std::unordered_map<QObject*, std::vector<int>> m_timersOf;

    std::vector<std::function<void()>> m_beforeSending;
};
