/*
 * Turns SIGINT into a flag plus a byte on a pipe, so that the callback runs on an ordinary thread,
 * free of the limits on signal handlers. The constructor clears the flag and starts the watcher
 * before it installs the handler; the destructor undoes this in reverse. Flag and write end are
 * shared by the whole process, so guards must not overlap.
 */
#include "Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t g_interrupted = 0;
std::atomic<int> g_pipeWrite{-1}; // lock-free, so the handler may read it

void onSigint(int) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    g_interrupted = 1;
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
    struct sigaction previous {};
};

InterruptGuard::InterruptGuard(std::function<void()> onInterrupt) : d(std::make_unique<Impl>()) {
    d->onInterrupt = std::move(onInterrupt);
    g_interrupted = 0;
    // Without a callback or a pipe there is no watcher, but the flag still records Ctrl-C.
    if (d->onInterrupt && ::pipe2(d->pipeFds, O_CLOEXEC) == 0) {
        g_pipeWrite.store(d->pipeFds[1]);
        const int readFd = d->pipeFds[0];
        d->watcher = std::thread([readFd, f = d->onInterrupt] {
            // 'i' is a Ctrl-C, 'q' the guard ending.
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
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read sees EINTR
    ::sigaction(SIGINT, &sa, &d->previous);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &d->previous, nullptr);
    if (d->watcher.joinable()) {
        // Cleared before the pipe closes, so the handler cannot write to a reused descriptor. The
        // 'q' queues behind any 'i', so pending callbacks still run before join() returns.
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
    return g_interrupted != 0;
}
