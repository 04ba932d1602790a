#include "sim/ftpd/FtpdTransfer.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

namespace {

constexpr qint64 kChunk = 256 * 1024;     // one read or write
constexpr qint64 kWriteHigh = 512 * 1024; // stop queueing while this much waits in the socket

// One buffer for every transfer: all of them run on the event-loop thread, and a chunk is handed to
// its sink before the next read.
char* chunkBuffer() {
    thread_local std::vector<char> buffer(kChunk);
    return buffer.data();
}

} // namespace

FtpdTransfer::FtpdTransfer(QTcpSocket* data, const FtpdTransferFaults& faults, int idleTimeoutMs,
                           QObject* parent)
    : QObject(parent), m_data(data), m_faults(faults), m_throttle(faults.bytesPerSecond) {
    m_data->setParent(this);
    // A bounded read buffer lets TCP flow control hold the client back while we are throttled.
    m_data->setReadBufferSize(
        m_throttle.limited() ? std::clamp<qint64>(faults.bytesPerSecond / 10, 4096, kChunk) : kChunk);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        m_data->abort();
        finish(Result::Idle);
    });
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, [this] { m_sending ? pumpSend() : pumpReceive(); });
    connect(m_data, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e != QAbstractSocket::RemoteHostClosedError)
            m_errored = true;
    });
}

FtpdTransfer::~FtpdTransfer() {
    m_data->disconnect(this);
    m_data->abort();
}

void FtpdTransfer::startSending(QByteArray content) {
    m_sending = true;
    m_content = std::move(content);
    connect(m_data, &QTcpSocket::bytesWritten, this, &FtpdTransfer::pumpSend);
    connect(m_data, &QTcpSocket::disconnected, this, [this] {
        if (m_closing)
            finish(Result::Complete);
        else if (!m_dropping)
            finish(Result::Broken);
    });
    // Whatever the client sends on a download's connection is ignored, but must not pile up.
    connect(m_data, &QTcpSocket::readyRead, this, [this] { m_data->readAll(); });
    m_idle.start();
    pumpSend();
}

void FtpdTransfer::startReceiving(FtpdUpload* upload) {
    m_upload = upload;
    connect(m_data, &QTcpSocket::readyRead, this, &FtpdTransfer::pumpReceive);
    connect(m_data, &QTcpSocket::disconnected, this, &FtpdTransfer::pumpReceive);
    m_idle.start();
    if (m_faults.dropAfterBytes == 0)
        drop();
    else
        pumpReceive();
}

void FtpdTransfer::cancel() {
    m_done = true;
    m_idle.stop();
    m_resume.stop();
    m_data->disconnect(this);
    m_data->abort();
}

qint64 FtpdTransfer::dropRoom() const {
    return m_faults.dropAfterBytes >= 0 ? m_faults.dropAfterBytes - m_bytes : kChunk;
}

void FtpdTransfer::progressed(qint64 n) {
    m_bytes += n;
    m_throttle.consume(n);
    m_idle.start();
}

void FtpdTransfer::waitForAllowance() {
    if (!m_resume.isActive())
        m_resume.start(std::max(1, m_throttle.msUntilAllowed()));
}

void FtpdTransfer::pumpSend() {
    if (m_done || m_closing)
        return;
    if (m_dropping) {
        // The first N bytes must reach the client before the connection breaks.
        if (m_data->bytesToWrite() == 0)
            drop();
        return;
    }
    if (m_data->state() != QAbstractSocket::ConnectedState)
        return; // disconnected() reports it
    while (m_offset < m_content.size()) {
        if (dropDue()) {
            m_dropping = true;
            if (m_data->bytesToWrite() == 0)
                drop();
            return;
        }
        if (m_data->bytesToWrite() >= kWriteHigh)
            return; // bytesWritten() resumes
        const qint64 n =
            std::min({kChunk, qint64(m_content.size()) - m_offset, m_throttle.allowance(), dropRoom()});
        if (n <= 0) {
            waitForAllowance();
            return;
        }
        const qint64 written = m_data->write(m_content.constData() + m_offset, n);
        if (written <= 0)
            return;
        m_offset += written;
        progressed(written);
    }
    if (dropDue() && m_faults.dropAfterBytes < m_content.size()) {
        m_dropping = true;
        if (m_data->bytesToWrite() == 0)
            drop();
        return;
    }
    // Everything is queued: closing the connection marks the end of the data.
    m_closing = true;
    m_data->disconnectFromHost();
}

void FtpdTransfer::pumpReceive() {
    if (m_done)
        return;
    char* buf = chunkBuffer();
    while (m_data->bytesAvailable() > 0) {
        if (dropDue()) {
            drop();
            return;
        }
        const qint64 n = std::min({kChunk, m_data->bytesAvailable(), m_throttle.allowance(), dropRoom()});
        if (n <= 0) {
            waitForAllowance();
            return;
        }
        const qint64 got = m_data->read(buf, n);
        if (got <= 0)
            break;
        progressed(got);
        if (!m_upload->write(buf, got, m_refusal)) {
            m_data->abort();
            finish(Result::Refused);
            return;
        }
    }
    if (dropDue() && m_data->state() == QAbstractSocket::ConnectedState) {
        drop();
        return;
    }
    if (m_data->state() == QAbstractSocket::UnconnectedState && m_data->bytesAvailable() == 0)
        finish(m_errored ? Result::Broken : Result::Complete);
}

void FtpdTransfer::drop() {
    if (m_done)
        return;
    // Stop moving bytes now, but break the connection only after finished() has been handled, so the
    // owner records the broken transfer before the client can notice anything.
    m_data->disconnect(this);
    finish(m_faults.dropControlToo ? Result::DroppedWithControl : Result::Dropped, true);
}

void FtpdTransfer::finish(Result r, bool abortAfterSignal) {
    if (m_done)
        return;
    m_done = true;
    m_idle.stop();
    m_resume.stop();
    QMetaObject::invokeMethod(
        this,
        [this, r, abortAfterSignal] {
            Q_EMIT finished(r);
            if (abortAfterSignal) // closing with unread data pending: the client sees a reset
                m_data->abort();
        },
        Qt::QueuedConnection);
}
