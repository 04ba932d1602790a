#pragma once

#include <functional>
#include <memory>

// While an InterruptGuard lives, Ctrl-C (SIGINT) does not end the program at once: it is noted, and
// `onInterrupt` (if any; typically an FTP connection's abort) ends the blocking call, so that the command can
// say what it left behind before it ends. The signal handler only writes to a pipe; a thread of the guard
// makes the abort call. The previous handling is restored when the guard ends.
class InterruptGuard {
  public:
    explicit InterruptGuard(std::function<void()> onInterrupt = {});
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether Ctrl-C was pressed while this guard lived.
    static bool interrupted();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
