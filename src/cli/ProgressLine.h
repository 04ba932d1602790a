#pragma once

#include <QElapsedTimer>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Output;

// The one progress line of rudoctl, on stderr and only when stderr is a terminal (and --quiet is not
// given), so that logs and pipes never get control sequences. It is redrawn in place ("\r\e[K") at most
// ten times a second, and once a second while nothing moves, with the time since it began: a command
// that waits on a silent router still shows it is alive. Whatever else goes to the terminal while it
// lives is written above it (Output does so), and end() leaves no trace of it.
class ProgressLine {
  public:
    explicit ProgressLine(Output& out);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The line's text, without the time; `force` draws it at once.
    void show(const QString& text, bool force = false);
    // "N / M routers, K waiting" of a fleet command.
    void routers(int done, int total, bool force = false);
    // Bytes of a transfer; `total` < 0 when unknown.
    void bytes(qint64 done, qint64 total);
    // Clears the line; a later show() draws it again.
    void end();
    // Runs `write` (which writes to the terminal) with the line cleared before and drawn again after.
    void above(const std::function<void()>& write);

    bool active() const { return m_tty; }

    // What the line shows for `text` after `elapsedMs`, cut to `columns` cells of the terminal.
    static QString compose(const QString& text, qint64 elapsedMs, int columns);
    static QString byteCount(qint64 n);

  private:
    void drawLocked();
    void clearLocked();

    Output& m_out;
    bool m_tty;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_shown = false;
    bool m_pending = false; // a text the throttle held back
    QString m_text;
    QElapsedTimer m_began;
    QElapsedTimer m_drawn;
    std::thread m_ticker;
};
