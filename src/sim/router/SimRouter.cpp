#include "sim/router/SimRouter.h"

#include "core/Error.h"
#include "sim/SimLog.h"

#include <QJsonDocument>
#include <QTcpSocket>

SimRouter::SimRouter(SimRouterConfig config, quint16 port, SimLog& log, std::function<void()> stateChanged,
                     QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_state(SimRouterState::fromConfig(m_config)), m_log(log),
      m_stateChanged(std::move(stateChanged)), m_service(m_config, m_state, m_log, *this), m_port(port) {
    connect(&m_server, &QTcpServer::newConnection, this, &SimRouter::onNewConnection);
    m_upTimer.setSingleShot(true);
    connect(&m_upTimer, &QTimer::timeout, this, &SimRouter::comeUp);
}

SimRouter::~SimRouter() {
    m_stateChanged = nullptr;
    // Sessions hold references to the service; end them before it goes.
    m_sessions.deleteAll();
}

void SimRouter::listen() {
    if (!m_server.listen(m_config.address, m_port)) {
        QString hint;
        if (m_port < 1024 && m_server.serverError() == QAbstractSocket::SocketAccessError)
            hint = QStringLiteral(" (ports below 1024 need root; give --port or a port per router)");
        throw RudoError(QStringLiteral("Cannot listen on %1:%2: %3%4")
                            .arg(m_config.address.toString())
                            .arg(m_port)
                            .arg(m_server.errorString(), hint));
    }
    m_port = m_server.serverPort(); // port 0 asks for any free one; keep it for restarts
    m_stateEntry.clear();
}

const QByteArray& SimRouter::stateEntry() const {
    if (m_stateEntry.isEmpty()) {
        // The router alone as a document is "{\n" + its members one level deep + "}\n"; inside the
        // fleet's document it sits two levels deeper. Strings are escaped, so every line break is
        // one between members and each line moves right by the same amount.
        static const QByteArray kIndent(8, ' ');
        QByteArray alone = QJsonDocument(stateJson()).toJson(QJsonDocument::Indented);
        alone.chop(1);
        m_stateEntry = kIndent + alone.replace('\n', "\n" + kIndent);
    }
    return m_stateEntry;
}

QString SimRouter::endpoint() const {
    return QStringLiteral("%1:%2").arg(m_config.address.toString()).arg(m_port);
}

void SimRouter::onNewConnection() {
    m_sessions.acceptPending(
        m_server, [this](QTcpSocket* socket) { return new FtpdSession(socket, m_service, m_limits, this); });
}

void SimRouter::stateChanged() {
    m_stateEntry.clear();
    if (m_stateChanged)
        m_stateChanged();
}

void SimRouter::restartRequested() {
    // Go down from the event loop: the session that wrote RESET first sends its reply (or falls silent).
    QMetaObject::invokeMethod(this, &SimRouter::goDown, Qt::QueuedConnection);
}

void SimRouter::goDown() {
    if (m_upTimer.isActive())
        return;
    m_server.close();
    m_state.up = false;
    m_stateEntry.clear();
    // Connections vanish with the restart; one that went silent stays open (the client keeps waiting,
    // as for a router that died mid-reply) until the router is back, which then resets it.
    const QList<FtpdSession*> sessions = m_sessions.sessions();
    for (FtpdSession* s : sessions)
        if (!s->isSilenced() && !s->isClosing())
            s->abortNow();
    m_log.note(m_config.address.toString(),
               QStringLiteral("restarting; unreachable for %1 s").arg(m_config.faults.unreachableSeconds));
    m_upTimer.start(m_config.faults.unreachableSeconds * 1000);
    Q_EMIT wentDown();
}

void SimRouter::comeUp() {
    const QList<FtpdSession*> sessions = m_sessions.sessions();
    for (FtpdSession* s : sessions)
        s->abortNow();
    if (!m_server.listen(m_config.address, m_port)) {
        // Someone took the port meanwhile: keep trying, the router stays unreachable.
        m_log.note(m_config.address.toString(),
                   QStringLiteral("cannot listen again: %1; retrying").arg(m_server.errorString()));
        m_upTimer.start(1000);
        return;
    }
    m_state.up = true;
    stateChanged();
    m_log.note(m_config.address.toString(), QStringLiteral("up again"));
    Q_EMIT cameUp();
}
