#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <optional>

class QUdpSocket;

// Asks many SNMP agents for sysDescr.0 at once over one UDP socket, on the thread the prober lives on
// (no thread of its own, no socket per agent). Every request is the one GetRequest of SnmpCodec with a
// request-id of its own, which agents echo: an answer is taken only when its source address and port,
// its request-id and its community all equal those of a request still waiting. Anything else (an
// answer that came after its request's time limit, one with another community or an unknown id, one
// from another address, bytes that do not decode) is dropped and counted, never handed on; a late
// answer to one record must not pass for the answer to another record at the same address. Ids are
// counted up and not used again before 2^31 further requests, far longer than any late answer lives.
// One request per destination is in flight at a time (a second one for the same destination waits
// for the first). Each request is sent once and waits up to the answer time limit; there is no retry.
// A GetResponse without a sysDescr.0 text, an ICMP error and silence all come out as "no answer".
class SnmpProber : public QObject {
    Q_OBJECT
  public:
    struct Options {
        quint16 port = 161;
        int answerTimeoutMs = 5000;
        // Requests waiting for their answer at one time. The rest queue; memory per queued request is
        // a few hundred bytes.
        int maxInFlight = 512;
        // Requests sent per turn of the event loop, so answers are read between bursts before the
        // socket's receive buffer overflows.
        int burst = 64;
    };

    struct Result {
        quint64 ticket = 0;
        QString host;
        std::optional<QByteArray> sysDescr; // nullopt: no answer
        QString failure;                    // why there is no answer, for people
    };

    explicit SnmpProber(const Options& options, QObject* parent = nullptr);
    ~SnmpProber() override;

    // Queues one request; the result comes through `finished` with the ticket returned here, never
    // before this call has returned. host: an address or a name (names are looked up first).
    quint64 probe(const QString& host, const QByteArray& community);

    // Drops every queued and pending request without results.
    void cancelAll();
    int outstanding() const { return int(m_requests.size()); }
    // Datagrams dropped because they answered no waiting request (see above).
    quint64 droppedAnswers() const { return m_dropped; }

  Q_SIGNALS:
    void finished(const SnmpProber::Result& result);
    // Emitted once whenever the last outstanding request has finished.
    void idle();

  private:
    struct Request {
        quint64 ticket = 0;
        QString host;
        QByteArray datagram;
        QByteArray community;
        qint32 requestId = 0;
        QHostAddress address;
        bool resolving = false;
        bool sent = false;
        qint64 deadline = 0;
        QString earlyFailure; // known before sending: finished from the queue
    };

    void onHostLookedUp(quint64 ticket, const QHostAddress& address, const QString& error);
    void schedule();
    void sendSome();
    void readAnswers();
    void expire();
    void armTimer();
    void finish(quint64 ticket, std::optional<QByteArray> sysDescr, const QString& failure);
    bool ensureSocket(QString& error);
    static QString destinationKey(const QHostAddress& address, quint16 port);
    qint32 takeRequestId();

    Options m_options;
    QUdpSocket* m_socket = nullptr;
    quint64 m_nextTicket = 1;
    QHash<quint64, Request> m_requests;
    std::deque<quint64> m_ready;             // resolved, not yet sent, in order of arrival
    std::deque<quint64> m_inFlight;          // sent, in order of sending (= order of deadlines)
    QHash<QString, quint64> m_byDestination; // destination -> ticket in flight
    QHash<qint32, quint64> m_byRequestId;    // request-id -> ticket in flight
    qint32 m_lastRequestId = 0;
    quint64 m_dropped = 0;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_sendScheduled = false;
    int m_inFlightCount = 0;
};
