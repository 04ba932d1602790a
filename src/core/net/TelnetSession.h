#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;
struct telnet_t;
union telnet_event_t;

// One Telnet client connection on the thread it lives on: a QTcpSocket with libtelnet doing the
// RFC 854 option handling. The terminal type, asked for by the server (RFC 1091), is "dumb"; echo and
// suppress-go-ahead are accepted from the server, every other option is refused. Only the plain
// received bytes come out, one `received` per read from the socket.
class TelnetSession : public QObject {
    Q_OBJECT
  public:
    explicit TelnetSession(QObject* parent = nullptr);
    ~TelnetSession() override;

    // Connects; `connected` or `failed` follows. The attempt gives up after connectTimeoutMs.
    void open(const QString& host, quint16 port, int connectTimeoutMs);
    // Sends the bytes followed by CR LF (bytes equal to IAC are doubled as the protocol wants).
    void sendLine(const QByteArray& line);
    // Closes without further signals.
    void close();

  Q_SIGNALS:
    void connected();
    void received(const QByteArray& data);
    // The connection could not be made or broke; timedOut when the connect time limit ran out.
    void failed(const QString& reason, bool timedOut);
    // The server closed the connection.
    void closedByPeer();

  private:
    static void onEvent(telnet_t* telnet, telnet_event_t* event, void* user);
    void onReadyRead();
    void onConnectTimeout();

    QTcpSocket* m_socket;
    telnet_t* m_telnet = nullptr;
    QTimer m_connectTimer;
    QByteArray m_received;   // plain data of the read being decoded
    QString m_protocolError; // libtelnet's complaint during that read
    bool m_closed = false;
};
