#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;
class SimLog;
class SimRouter;

// One simulated router's Telnet service: asks the client for its terminal type, greets, and runs the
// login dialogue ("Login: ", "password: "), then a shell with the prompt "K70> " or "K3# " that knows
// "show version", "hereis" and "exit". A wrong login gets "Login incorrect" and a new "Login: " in the
// same write. The fleet file can make it complain ("illegal password", "no more jobs"), stay silent,
// or send every text in small pieces (docs/rudosim.md).
class SimTelnetSession : public QObject {
    Q_OBJECT
  public:
    SimTelnetSession(QTcpSocket* socket, const SimRouter& router, SimLog& log, QObject* parent);
    void start();

  Q_SIGNALS:
    void ended(SimTelnetSession* session);

  private:
    enum class State { Login, Password, Shell, Closing };
    void onReadyRead();
    void onLine(const QByteArray& line);
    void send(const QByteArray& bytes, bool thenClose = false);
    void flushPiece();
    void feedByte(unsigned char c);
    QByteArray prompt() const;
    QString who() const;

    QTcpSocket* m_socket;
    const SimRouter& m_router;
    SimLog& m_log;
    State m_state = State::Login;
    QByteArray m_user;
    QByteArray m_line;
    bool m_skipLineFeed = false;
    // Telnet command parsing: 0 data, 1 after IAC, 2 after IAC + WILL/WONT/DO/DONT, 3 in SB, 4 SB + IAC
    int m_iacState = 0;
    QByteArray m_subnegotiation;
    QByteArray m_outQueue;
    bool m_closeAfterQueue = false;
    QTimer m_pieceTimer;
};

class SimTelnetService : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxSessions = 32;

    SimTelnetService(const SimRouter& router, SimLog& log, QObject* parent = nullptr);
    ~SimTelnetService() override;
    // Throws RudoError when the router's address and the port cannot be taken.
    void listen(quint16 port);
    quint16 port() const { return m_server.serverPort(); }

  private:
    void onNewConnection();

    const SimRouter& m_router;
    SimLog& m_log;
    QTcpServer m_server;
    QList<SimTelnetSession*> m_sessions;
};
