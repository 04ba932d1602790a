#pragma once

#include "sim/ftpd/FtpdService.h"
#include "sim/ftpd/FtpdThrottle.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QTcpSocket;

// Moves the bytes of one RETR/LIST (sending an in-memory text) or STOR (handing chunks to an upload
// sink as they arrive) over an open data connection, under a bandwidth cap and the fault "break off
// after N bytes". Reads in large chunks and never buffers more than one chunk per transfer, so many
// large uploads at once cost little memory.
class FtpdTransfer : public QObject {
    Q_OBJECT
  public:
    enum class Result {
        Complete,           // all data moved and the connection closed normally
        Broken,             // the client closed or reset the data connection early
        Idle,               // no byte moved for the idle time limit
        Refused,            // the upload sink refused more data (see refusal())
        Dropped,            // fault: data connection broken off after N bytes
        DroppedWithControl, // fault: and the control connection too
    };

    // Takes ownership of `data`.
    FtpdTransfer(QTcpSocket* data, const FtpdTransferFaults& faults, int idleTimeoutMs,
                 QObject* parent = nullptr);
    ~FtpdTransfer() override;

    void startSending(QByteArray content);
    // `upload` must outlive the transfer.
    void startReceiving(FtpdUpload* upload);
    // Stops at once without a finished() signal (ABOR, control connection lost).
    void cancel();

    qint64 bytes() const { return m_bytes; }
    const FtpdReply& refusal() const { return m_refusal; }

  Q_SIGNALS:
    // Emitted once, from the event loop (never from inside a call into this object). The receiver may
    // deleteLater() the transfer, not delete it.
    void finished(FtpdTransfer::Result result);

  private:
    void pumpSend();
    void pumpReceive();
    void progressed(qint64 n);
    bool dropDue() const { return m_faults.dropAfterBytes >= 0 && m_bytes >= m_faults.dropAfterBytes; }
    qint64 dropRoom() const;
    void drop();
    void finish(Result r, bool abortAfterSignal = false);
    void waitForAllowance();

    QTcpSocket* m_data;
    FtpdTransferFaults m_faults;
    FtpdThrottle m_throttle;
    QTimer m_idle;
    QTimer m_resume;
    QByteArray m_content;
    qint64 m_offset = 0;
    FtpdUpload* m_upload = nullptr;
    qint64 m_bytes = 0;
    bool m_sending = false;
    bool m_closing = false;
    bool m_dropping = false;
    bool m_errored = false;
    bool m_done = false;
    FtpdReply m_refusal;
};
