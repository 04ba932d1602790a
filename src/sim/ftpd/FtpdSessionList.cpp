/*
 * Sessions join the list on accept and leave it through their own ended() signal or together in
 * deleteAll(), which deletes them immediately.
 */
#include "sim/ftpd/FtpdSessionList.h"

#include <QTcpServer>
#include <QTcpSocket>

void FtpdSessionList::acceptPending(QTcpServer& server,
                                    const std::function<FtpdSession*(QTcpSocket*)>& make) {
    while (server.hasPendingConnections()) {
        FtpdSession* session = make(server.nextPendingConnection());
        QObject::connect(session, &FtpdSession::ended, m_owner, [this](FtpdSession* s) {
            m_sessions.removeOne(s);
            s->deleteLater();
        });
        m_sessions.append(session);
        // The count includes the newcomer: with m_max 2, the third makes 3 and is refused.
        if (m_sessions.size() > m_max)
            session->refuse(421, QStringLiteral("Too many connections."));
        else
            session->start();
    }
}

void FtpdSessionList::deleteAll() {
    const QList<FtpdSession*> sessions = std::exchange(m_sessions, {});
    for (FtpdSession* s : sessions) {
        // Keeps an ended() emitted during destruction from running the handler that calls
        // deleteLater().
        s->disconnect(m_owner);
        delete s;
    }
}
