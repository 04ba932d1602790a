#pragma once

#include "sim/ftpd/FtpdDataChannel.h"
#include "sim/ftpd/FtpdService.h"
#include "sim/ftpd/FtpdTransfer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>

class QTcpSocket;

struct FtpdLimits {
    int controlIdleMs = 300000; // a control connection with no command for this long is closed
    int dataConnectMs = 10000;  // the data connection must be made within this
    int dataIdleMs = 60000;     // a transfer that moves no byte for this long is aborted
    int maxLineBytes = 4096;    // a longer command line closes the connection
};

// The server side of one FTP control connection (RFC 959, the subset a maintenance service needs):
// login, housekeeping commands, PORT/PASV and RETR/STOR/LIST/NLST of whatever names the service
// offers. Commands that arrive during a transfer wait until it ends (ABOR is taken at once).
class FtpdSession : public QObject {
    Q_OBJECT
  public:
    // Takes ownership of `control`.
    FtpdSession(QTcpSocket* control, FtpdService& service, const FtpdLimits& limits,
                QObject* parent = nullptr);
    ~FtpdSession() override;

    // Sends the greeting and starts reading commands.
    void start();
    // Sends one reply and closes (for a connection that is turned away).
    void refuse(int code, const QString& text);
    // Drops both connections at once without a reply; ended() follows from the event loop.
    void abortNow();
    // Set after a STOR whose outcome was "silence": reads and answers nothing any more.
    bool isSilenced() const { return m_silenced; }
    // Set once the session is closing on its own (QUIT, an outcome "close").
    bool isClosing() const { return m_closing; }

  Q_SIGNALS:
    // The control connection is gone; the owner deletes the session (deleteLater).
    void ended(FtpdSession* self);

  private:
    enum class Kind { Retr, Stor, List, Nlst };

    void onReadyRead();
    void processInput();
    bool takeAbortFromQueue();
    void handle(const QByteArray& line);
    void reply(int code, const QString& text);
    void replyBytes(const QByteArray& bytes);
    void closeAfterReplies();
    void onControlGone();

    void cmdUser(const QByteArray& arg);
    void cmdPass(const QByteArray& arg);
    void cmdType(const QByteArray& arg);
    void cmdPort(const QByteArray& arg);
    void cmdPasv();
    void beginTransfer(Kind kind, const QByteArray& name);
    void onDataOpened();
    void onDataFailed(const QString& reason);
    void onTransferFinished(FtpdTransfer::Result result);
    void endTransfer();
    void abortTransfer();
    QByteArray listing(Kind kind);

    QTcpSocket* m_control;
    FtpdService& m_service;
    FtpdLimits m_limits;
    QByteArray m_in;
    QTimer m_idle;
    FtpdDataChannel m_channel;

    QByteArray m_user;
    bool m_userGiven = false;
    bool m_loggedIn = false;
    bool m_binary = true;

    // The transfer in progress, from RETR/STOR until its final reply.
    bool m_busy = false;
    Kind m_kind = Kind::Retr;
    QByteArray m_name;
    QByteArray m_content;
    std::unique_ptr<FtpdUpload> m_upload;
    FtpdTransfer* m_transfer = nullptr;

    bool m_closing = false;
    bool m_silenced = false;
    bool m_ended = false;
};
