#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

// The data connection of one FTP transfer: either the server connects out to the address a PORT
// command gave (active), or it listens where PASV said and takes the client's connection (passive).
// Only the control connection's own peer may be the other end, so the server cannot be used to reach
// third parties. Every wait is bounded.
class FtpdDataChannel : public QObject {
    Q_OBJECT
  public:
    explicit FtpdDataChannel(QObject* parent = nullptr);
    ~FtpdDataChannel() override;

    // PORT: connect to target later, from `local` (the server's own address).
    void setActive(const QHostAddress& local, const QHostAddress& target, quint16 port);
    // PASV: listen on `local`, accept `peer` only. Returns the port, or 0 when listening failed.
    quint16 setPassive(const QHostAddress& local, const QHostAddress& peer);
    bool isSet() const { return m_mode != Mode::None; }

    // Makes the connection; emits opened() or failed() once, within timeoutMs.
    void open(int timeoutMs);
    // The connected socket, after opened(); the caller owns it from now on.
    QTcpSocket* takeSocket();
    // Forgets PORT/PASV and closes whatever is pending (no signal).
    void reset();

  Q_SIGNALS:
    void opened();
    void failed(const QString& reason);

  private:
    enum class Mode { None, Active, Passive };
    void onPassiveConnection();
    void succeed();
    void fail(const QString& reason);

    Mode m_mode = Mode::None;
    QHostAddress m_local;
    QHostAddress m_target;
    quint16 m_targetPort = 0;
    QTcpServer* m_listener = nullptr;
    QPointer<QTcpSocket> m_socket;
    bool m_opening = false;
    QTimer m_timer;
};
