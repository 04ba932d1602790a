#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// Token bucket that caps a data transfer at a number of bytes per second. The bucket holds a tenth of
// a second's worth, so a transfer never runs ahead of the cap by more than that.
class FtpdThrottle {
  public:
    explicit FtpdThrottle(qint64 bytesPerSecond = 0);

    bool limited() const { return m_rate > 0; }
    // Bytes that may move now (a large number when unlimited); 0 until the bucket is full again, so a
    // capped transfer moves a tenth of a second's worth at a time rather than a packet at a time.
    qint64 allowance();
    void consume(qint64 bytes);
    // How long until at least one more chunk may move.
    int msUntilAllowed();

  private:
    void refill();

    qint64 m_rate;
    qint64 m_capacity;
    double m_tokens;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
};
