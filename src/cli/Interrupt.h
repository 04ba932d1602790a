#pragma once

#include <functional>
#include <memory>

// While an InterruptGuard lives, Ctrl-C (SIGINT), SIGTERM and SIGHUP do not end the program at once:
// each is noted, and `onInterrupt` (if any; typically an FTP connection's abort) ends the blocking call,
// so that the command can say what it left behind, and record it, before it ends. The signal handler
// only writes to a pipe; a thread of the guard makes the abort call. The previous handling is restored
// when the guard ends.
class InterruptGuard {
  public:
    explicit InterruptGuard(std::function<void()> onInterrupt = {});
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Whether one of the signals came while this guard lived.
    static bool interrupted();
    // How many came: a fleet command takes the first as "stop starting work" and a second as "break
    // off what is under way".
    static int count();
    // The exit status of a program stopped by the first of them, as a shell reports a process the
    // signal ended: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP; 130 when none came.
    static int exitStatus();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
