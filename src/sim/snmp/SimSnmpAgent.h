#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QUdpSocket>

#include <optional>

class SimLog;
class SimRouter;

// The SNMP agents of every simulated router on one UDP socket: it listens on all IPv4 addresses at one
// port and answers a GetRequest from the router whose address the request was sent to, from that
// address (so a client tells the answers apart by source). Only SNMPv1 GetRequests are answered:
// sysDescr.0 with the router's text (SimProbeTexts), any other object with noSuchName. Requests with
// another community, to an address that is no router, to a router that is restarting or set silent,
// and anything malformed get no answer.
class SimSnmpAgent : public QObject {
    Q_OBJECT
  public:
    explicit SimSnmpAgent(SimLog& log, QObject* parent = nullptr);

    void addRouter(const SimRouter* router);
    // Throws RudoError when the port cannot be taken. Port 0 takes a free one.
    void listen(quint16 port);
    quint16 port() const { return m_socket.localPort(); }
    qint64 answered() const { return m_answered; }

    // The answer to one request datagram for the router (tests use it without sockets); nullopt: none.
    static std::optional<QByteArray> answer(const QByteArray& request, const SimRouter& router);

  private:
    void onReadyRead();

    SimLog& m_log;
    QUdpSocket m_socket;
    QHash<quint32, const SimRouter*> m_routers;
    qint64 m_answered = 0;
};
