#include "sim/ftpd/FtpdThrottle.h"

#include <algorithm>
#include <limits>

FtpdThrottle::FtpdThrottle(qint64 bytesPerSecond)
    : m_rate(std::max<qint64>(bytesPerSecond, 0)), m_capacity(std::max<qint64>(m_rate / 10, 512)),
      m_tokens(double(m_capacity)) {
    m_clock.start();
}

void FtpdThrottle::refill() {
    const qint64 now = m_clock.nsecsElapsed();
    m_tokens = std::min(double(m_capacity), m_tokens + double(now - m_lastNs) * double(m_rate) / 1e9);
    m_lastNs = now;
}

qint64 FtpdThrottle::allowance() {
    if (!limited())
        return std::numeric_limits<qint64>::max();
    refill();
    // Nothing until the bucket is full again: handing out the few bytes that trickle in between two
    // events would read the connection a segment at a time, waking for every packet (the peer would
    // answer the tiny window updates with tiny segments), and with many capped transfers in one
    // simulator every wake-up costs a pass over all their sockets.
    return m_tokens >= double(m_capacity) ? qint64(m_tokens) : 0;
}

void FtpdThrottle::consume(qint64 bytes) {
    if (limited())
        m_tokens -= double(bytes);
}

int FtpdThrottle::msUntilAllowed() {
    if (!limited())
        return 0;
    refill();
    // Wait until the bucket is full rather than waking for every byte.
    const double want = double(m_capacity) - m_tokens;
    if (want <= 0)
        return 0;
    return int(std::clamp(want * 1000.0 / double(m_rate), 1.0, 1000.0));
}
