/*
 * Keeps one status line on the terminal current from two threads. show() stores the text and draws
 * it, or marks it pending when the last drawing is too recent; the ticker thread draws pending
 * texts and refreshes the elapsed time. Text, flags and drawing are guarded by m_mutex, which the
 * methods ending in "Locked" expect to be held already.
 */
#include "cli/ProgressLine.h"

#include "cli/Output.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int terminalColumns() {
    winsize ws{};
    if (::ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

void put(const QString& s) {
    const QByteArray b = s.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    std::fflush(stderr);
}

} // namespace

ProgressLine::ProgressLine(Output& out) : m_out(out), m_tty(out.progressShown()) {
    m_began.start();
    m_drawn.start();
    m_out.attach(this);
    if (!m_tty)
        return;
    m_ticker = std::thread([this] {
        // wait_for() gives the lock up while it sleeps, so show() and above() get their turn; the
        // thread holds it whenever it looks at the state or draws.
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(200));
            if (!m_stop && m_shown && (m_pending || m_drawn.elapsed() >= 1000))
                drawLocked();
        }
    });
}

// The lock must be released before join(), or the ticker could not wake to see m_stop. end()
// follows the join, so no tick can redraw the line it clears.
ProgressLine::~ProgressLine() {
    if (m_ticker.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_ticker.join();
    }
    end();
    m_out.detach(this);
}

QString ProgressLine::byteCount(qint64 n) {
    if (n < 1024)
        return QStringLiteral("%1 B").arg(n);
    if (n < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(double(n) / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(double(n) / (1024 * 1024), 0, 'f', 1);
}

QString ProgressLine::compose(const QString& text, qint64 elapsedMs, int columns) {
    const qint64 s = elapsedMs / 1000;
    const QString time = QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    // The last cell stays free: a line that fills the terminal wraps on some, and "\r" then returns
    // to the wrong line.
    const int room = std::max(8, columns - 1 - int(time.size()) - 2);
    QString shown = text;
    if (Output::displayWidth(shown) > room) {
        QString cut;
        int width = 0;
        // Goes by code points, so no surrogate pair is split; a two-cell character that would
        // cross the limit is dropped whole.
        for (const char32_t c : shown.toUcs4()) {
            const QString one = QString::fromUcs4(&c, 1);
            width += Output::displayWidth(one);
            if (width > room - 3)
                break;
            cut += one;
        }
        shown = cut + QStringLiteral("...");
    }
    return shown + QStringLiteral("  ") + time;
}

void ProgressLine::drawLocked() {
    m_drawn.restart();
    m_pending = false;
    m_shown = true;
    put(QStringLiteral("\r\x1b[K") + compose(m_text, m_began.elapsed(), terminalColumns()));
}

void ProgressLine::clearLocked() {
    if (m_shown)
        put(QStringLiteral("\r\x1b[K"));
}

void ProgressLine::show(const QString& text, bool force) {
    if (!m_tty)
        return;
    std::lock_guard lock(m_mutex);
    m_text = text;
    // The first text after a start or end() is drawn at once; later ones within 100 ms replace
    // each other in m_text, and the ticker draws the latest.
    if (force || !m_shown || m_drawn.elapsed() >= 100)
        drawLocked();
    else
        m_pending = true; // the ticker draws it
}

void ProgressLine::routers(int done, int total, bool force) {
    show(done < total ? QStringLiteral("%1 / %2 routers, %3 waiting").arg(done).arg(total).arg(total - done)
                      : QStringLiteral("%1 / %2 routers").arg(done).arg(total),
         force);
}

void ProgressLine::bytes(qint64 done, qint64 total) {
    // 512 of 2048 bytes shows "512 B / 2.0 KiB (25%)"; the cap holds the percentage at 100 when
    // more arrives than announced.
    show(total > 0 ? QStringLiteral("%1 / %2 (%3%)")
                         .arg(byteCount(done), byteCount(total))
                         .arg(int(std::min<qint64>(100, done * 100 / total)))
                   : byteCount(done));
}

void ProgressLine::end() {
    if (!m_tty)
        return;
    std::lock_guard lock(m_mutex);
    clearLocked();
    m_shown = false;
    m_pending = false;
    m_text.clear();
}

// The lock is held while `write` runs, so the ticker cannot draw into its output. `write` must not
// call show(), end() or above() on this line: the mutex is not recursive.
void ProgressLine::above(const std::function<void()>& write) {
    if (!m_tty) {
        write();
        return;
    }
    std::lock_guard lock(m_mutex);
    clearLocked();
    write();
    if (m_shown)
        drawLocked();
}
