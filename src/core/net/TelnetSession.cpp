#include "core/net/TelnetSession.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <cstddef>
// libtelnet.h uses size_t without including a header for it.
#include <libtelnet.h>

namespace {

// Each row gives our side, then the peer's: we offer a terminal type and let the peer echo and
// suppress go-ahead, but do neither ourselves. The row of -1 ends the table.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

} // namespace

TelnetSession::TelnetSession(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this)) {
    // Routers are reached directly, never through a proxy of the environment.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_connectTimer.setParent(this); // moves with the session to another thread
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &TelnetSession::onConnectTimeout);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_connectTimer.stop();
        Q_EMIT connected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &TelnetSession::onReadyRead);
    // The peer's close normally comes as RemoteHostClosedError below; this covers a close that Qt
    // reports only as the end of the connection.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (m_closed)
            return;
        // Reports bytes still unread before the close; that can itself end the session, hence the
        // second look at m_closed.
        onReadyRead();
        if (!m_closed) {
            m_closed = true;
            m_connectTimer.stop();
            Q_EMIT closedByPeer();
        }
    });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_closed)
            return;
        m_connectTimer.stop();
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onReadyRead(); // whatever came with the close
            if (!m_closed) {
                m_closed = true;
                Q_EMIT closedByPeer();
            }
            return;
        }
        // Set before abort(), which can emit disconnected() at once and would otherwise report a
        // second ending.
        m_closed = true;
        const QString reason = m_socket->errorString();
        m_socket->abort();
        Q_EMIT failed(reason, false);
    });
    m_telnet = telnet_init(kOptions, &TelnetSession::onEvent, 0, this);
}

TelnetSession::~TelnetSession() {
    m_closed = true;
    m_socket->abort();
    if (m_telnet)
        telnet_free(m_telnet);
}

// The limit covers the name lookup as well as the connect, since it runs until connected() or an
// error stops it.
void TelnetSession::open(const QString& host, quint16 port, int connectTimeoutMs) {
    m_connectTimer.start(connectTimeoutMs);
    m_socket->connectToHost(host, port);
}

// The bytes reach the socket through TELNET_EV_SEND in onEvent(), with any 0xFF doubled by
// telnet_send().
void TelnetSession::sendLine(const QByteArray& line) {
    if (m_closed || !m_telnet)
        return;
    telnet_send(m_telnet, line.constData(), size_t(line.size()));
    telnet_send(m_telnet, "\r\n", 2);
}

// Ends without a signal, because m_closed is set before the socket is torn down.
void TelnetSession::close() {
    m_closed = true;
    m_connectTimer.stop();
    m_socket->abort();
}

void TelnetSession::onConnectTimeout() {
    if (m_closed)
        return;
    m_closed = true;
    m_socket->abort();
    Q_EMIT failed(QStringLiteral("no connection within %1 s").arg(m_connectTimer.interval() / 1000.0), true);
}

void TelnetSession::onReadyRead() {
    if (m_closed || !m_telnet)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    // Events are collected and reported after libtelnet has returned, so a receiver may answer,
    // close or delete this session from its slot.
    m_received.clear();
    m_protocolError.clear();
    telnet_recv(m_telnet, bytes.constData(), size_t(bytes.size()));
    const QByteArray data = std::exchange(m_received, {});
    const QString error = std::exchange(m_protocolError, {});
    // An error outranks data: text decoded from the same bytes is not reported.
    if (!error.isEmpty()) {
        m_closed = true;
        m_socket->abort();
        Q_EMIT failed(error, false);
        return;
    }
    if (!data.isEmpty())
        Q_EMIT received(data);
}

void TelnetSession::onEvent(telnet_t* telnet, telnet_event_t* event, void* user) {
    auto* self = static_cast<TelnetSession*>(user);
    switch (event->type) {
    case TELNET_EV_DATA:
        // Copied, since libtelnet's buffer is valid only during the call.
        self->m_received.append(event->data.buffer, qsizetype(event->data.size));
        break;
    case TELNET_EV_SEND:
        if (!self->m_closed)
            self->m_socket->write(event->data.buffer, qint64(event->data.size));
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_SEND)
            telnet_ttype_is(telnet, "dumb");
        break;
    case TELNET_EV_ERROR:
        self->m_protocolError =
            QStringLiteral("Telnet protocol error: %1").arg(QString::fromLatin1(event->error.msg));
        break;
    default:
        break;
    }
}
