/*
 * Establishes one data connection, outgoing or incoming, and hands the connected socket to its
 * user. setActive() or setPassive() records how, open() starts the bounded wait, and takeSocket()
 * collects the result after opened(). m_opening marks the wait: success, failure and timeout each
 * clear it, so the first to happen decides the outcome.
 */
#include "sim/ftpd/FtpdDataChannel.h"

#include <QTcpServer>
#include <QTcpSocket>

FtpdDataChannel::FtpdDataChannel(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("the data connection was not made in time")); });
}

FtpdDataChannel::~FtpdDataChannel() {
    reset();
}

void FtpdDataChannel::reset() {
    m_timer.stop();
    m_opening = false;
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    if (m_socket) {
        // Disconnect before abort(), so the socket's own signals cannot call back into this object
        // during the cleanup.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_mode = Mode::None;
}

void FtpdDataChannel::setActive(const QHostAddress& local, const QHostAddress& target, quint16 port) {
    reset();
    m_mode = Mode::Active;
    m_local = local;
    m_target = target;
    m_targetPort = port;
}

quint16 FtpdDataChannel::setPassive(const QHostAddress& local, const QHostAddress& peer) {
    reset();
    m_listener = new QTcpServer(this);
    m_listener->setMaxPendingConnections(1);
    // Port 0 lets the system choose a free port, which serverPort() then reports.
    if (!m_listener->listen(local, 0)) {
        delete m_listener;
        m_listener = nullptr;
        return 0;
    }
    m_mode = Mode::Passive;
    m_target = peer;
    connect(m_listener, &QTcpServer::newConnection, this, &FtpdDataChannel::onPassiveConnection);
    return m_listener->serverPort();
}

void FtpdDataChannel::onPassiveConnection() {
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket* s = m_listener->nextPendingConnection();
        if (m_socket || s->peerAddress() != m_target) {
            // A second connection, or one from a stranger: not ours to serve.
            s->abort();
            s->deleteLater();
            continue;
        }
        // A pending connection is a child of its server and would be deleted with the listener.
        // Without a parent it survives until takeSocket() or reset().
        s->setParent(nullptr);
        m_socket = s;
        // One connection per PASV; stop listening once we have it.
        m_listener->close();
    }
    // If the client connects before open() was called, the socket just waits in m_socket and
    // open() completes the job.
    if (m_socket && m_opening)
        succeed();
}

void FtpdDataChannel::open(int timeoutMs) {
    m_opening = true;
    m_timer.start(timeoutMs);
    if (m_mode == Mode::Passive) {
        // Queued, so opened() is not emitted while the caller is still inside open(). The state is
        // checked again because reset() may have run in between.
        if (m_socket) // the client connected before sending RETR/STOR
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_opening && m_socket)
                        succeed();
                },
                Qt::QueuedConnection);
        return;
    }
    // Also queued; fail() does nothing if the wait was ended meanwhile.
    if (m_mode != Mode::Active) {
        QMetaObject::invokeMethod(
            this, [this] { fail(QStringLiteral("no PORT or PASV")); }, Qt::QueuedConnection);
        return;
    }
    // Created without a parent because ownership passes on through takeSocket().
    auto* s = new QTcpSocket;
    m_socket = s;
    // The data connection leaves from the server's own address, as a real host's would.
    s->bind(m_local, 0);
    connect(s, &QTcpSocket::connected, this, [this] {
        if (m_opening)
            succeed();
    });
    connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
        if (m_opening)
            fail(s->errorString());
    });
    s->connectToHost(m_target, m_targetPort);
}

void FtpdDataChannel::succeed() {
    m_opening = false;
    m_timer.stop();
    // From here on the socket's errors concern its next owner, not this channel.
    m_socket->disconnect(this);
    Q_EMIT opened();
}

void FtpdDataChannel::fail(const QString& reason) {
    if (!m_opening)
        return;
    // Cleared before the signal, so a late timeout or socket error cannot report a second failure.
    m_opening = false;
    m_timer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    Q_EMIT failed(reason);
}

QTcpSocket* FtpdDataChannel::takeSocket() {
    QTcpSocket* s = m_socket;
    m_socket = nullptr;
    // The setting is used up: isSet() turns false, and the next transfer needs a new PORT or PASV.
    m_mode = Mode::None;
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    return s;
}
