#pragma once

#include "sim/ftpd/FtpdSession.h"

#include <QList>

#include <functional>

class QObject;
class QTcpServer;
class QTcpSocket;

// The open control connections of one listening FTP service: takes every pending connection of its
// server, refuses those past the service's limit with 421 as a busy server does, and forgets a
// session once it has ended.
class FtpdSessionList {
  public:
    FtpdSessionList(QObject* owner, int maxSessions) : m_owner(owner), m_max(maxSessions) {}
    FtpdSessionList(const FtpdSessionList&) = delete;
    FtpdSessionList& operator=(const FtpdSessionList&) = delete;

    // `make` builds the session of one accepted socket (parented to the owner).
    void acceptPending(QTcpServer& server, const std::function<FtpdSession*(QTcpSocket*)>& make);
    // Ends every open session at once; the owner calls this before the service the sessions use goes.
    void deleteAll();
    QList<FtpdSession*> sessions() const { return m_sessions; }

  private:
    QObject* m_owner;
    int m_max;
    QList<FtpdSession*> m_sessions;
};
