#include "cli/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_count{0};
std::atomic<int> g_first{0};      // the first signal that came
std::atomic<int> g_pipeWrite{-1}; // lock-free, so the handler may read it

void onSignal(int sig) {
    const int saved = errno;
    int none = 0;
    g_first.compare_exchange_strong(none, sig);
    g_count.fetch_add(1);
    const int fd = g_pipeWrite.load();
    if (fd >= 0) {
        const char b = 'i';
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

} // namespace

struct InterruptGuard::Impl {
    std::function<void()> onInterrupt;
    int pipeFds[2] = {-1, -1};
    std::thread watcher;
    struct sigaction previous[std::size(kSignals)]{};
};

InterruptGuard::InterruptGuard(std::function<void()> onInterrupt) : d(std::make_unique<Impl>()) {
    d->onInterrupt = std::move(onInterrupt);
    g_count = 0;
    g_first = 0;
    if (d->onInterrupt && ::pipe2(d->pipeFds, O_CLOEXEC) == 0) {
        g_pipeWrite.store(d->pipeFds[1]);
        const int readFd = d->pipeFds[0];
        d->watcher = std::thread([readFd, f = d->onInterrupt] {
            // 'i' is a signal, 'q' the guard ending.
            for (;;) {
                char b = 0;
                const ssize_t n = ::read(readFd, &b, 1);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0 || b == 'q')
                    return;
                f();
            }
        });
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read sees EINTR
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &sa, &d->previous[i]);
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &d->previous[i], nullptr);
    if (d->watcher.joinable()) {
        g_pipeWrite.store(-1);
        const char q = 'q';
        [[maybe_unused]] const ssize_t n = ::write(d->pipeFds[1], &q, 1);
        d->watcher.join();
    }
    for (int fd : d->pipeFds)
        if (fd >= 0)
            ::close(fd);
}

bool InterruptGuard::interrupted() {
    return g_count.load() != 0;
}

int InterruptGuard::count() {
    return g_count.load();
}

int InterruptGuard::exitStatus() {
    const int sig = g_first.load();
    return 128 + (sig ? sig : SIGINT);
}
