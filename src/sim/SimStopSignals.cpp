/*
 * Turns SIGTERM, SIGINT and optionally the end of stdin into the stopRequested() signal, emitted
 * from the Qt event loop. The handler writes one byte into a process-wide socket pair, and a
 * notifier on the other end picks it up.
 */
#include "sim/SimStopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int) {
    const char b = 1;
    // Only async-signal-safe calls here: wake the event loop through the socket pair.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &b, 1);
}

} // namespace

SimStopSignals::SimStopSignals(bool watchStdinEof, QObject* parent) : QObject(parent) {
    // The pair is created once and reused by a later instance. If creation fails, both ends stay
    // -1 and no handlers are installed.
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    if (g_pipe[0] >= 0) {
        ::fcntl(g_pipe[0], F_SETFL, O_NONBLOCK);
        ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART lets interrupted system calls resume where the system supports it.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        m_signalNotifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
            char buf[16];
            // Drain everything, so several signals in a row cause one stop; the non-blocking end
            // makes the loop finish.
            while (::read(g_pipe[1], buf, sizeof buf) > 0) {
            }
            Q_EMIT stopRequested();
        });
    }
    if (watchStdinEof) {
        m_stdinNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_stdinNotifier, &QSocketNotifier::activated, this, [this] {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            if (n <= 0) { // end of file (or stdin unusable): stop
                // At end of file stdin stays readable, so the notifier would otherwise fire again
                // and again.
                m_stdinNotifier->setEnabled(false);
                Q_EMIT stopRequested();
            }
        });
    }
}

SimStopSignals::~SimStopSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}
