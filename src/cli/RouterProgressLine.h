#pragma once

#include <QElapsedTimer>

#include <cstdio>
#include <unistd.h>

// "N / M routers" of a fleet command on stderr, redrawn in place ("\r\e[K") at most ten times a
// second; nothing when stderr is not a terminal, so logs and pipes get no control sequences.
class RouterProgressLine {
  public:
    RouterProgressLine() : m_tty(isatty(fileno(stderr)) != 0) { m_timer.start(); }
    void show(int done, int total, bool force = false) {
        if (!m_tty || (!force && m_timer.elapsed() < 100))
            return;
        m_timer.restart();
        m_shown = true;
        std::fprintf(stderr, "\r\x1b[K%d / %d routers", done, total);
        std::fflush(stderr);
    }
    // Clears the line, so that what follows starts on a clean one.
    void end() {
        if (m_shown)
            std::fputs("\r\x1b[K", stderr);
        m_shown = false;
    }

  private:
    bool m_tty;
    bool m_shown = false;
    QElapsedTimer m_timer;
};
