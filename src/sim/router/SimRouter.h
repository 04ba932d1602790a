#pragma once

#include "sim/ftpd/FtpdSession.h"
#include "sim/ftpd/FtpdSessionList.h"
#include "sim/router/SimRouterConfig.h"
#include "sim/router/SimRouterService.h"
#include "sim/router/SimRouterState.h"

#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <functional>

class SimLog;

// One simulated router: listens on its own address, serves each control connection with an
// FtpdSession over its SimRouterService, and goes away for a while after a RESET, as a restarting router
// does: it stops listening, its connections vanish, then it listens again on the same address and port.
class SimRouter : public QObject, private SimRouterHooks {
    Q_OBJECT
  public:
    static constexpr int kMaxSessions = 32;

    SimRouter(SimRouterConfig config, quint16 port, SimLog& log, std::function<void()> stateChanged,
              QObject* parent = nullptr);
    ~SimRouter() override;

    // Throws RudoError when the address and port cannot be taken.
    void listen();
    QString endpoint() const; // "127.0.2.1:2121"
    quint16 port() const { return m_port; }
    const SimRouterConfig& config() const { return m_config; }
    const SimRouterState& state() const { return m_state; }
    QJsonObject stateJson() const { return simRouterStateJson(m_config, m_state, m_port); }
    // stateJson() as one element of the state file's "routers" array, indented as the whole document
    // is; kept until the state changes, so a fleet rewrites its file without serialising every router.
    const QByteArray& stateEntry() const;
    void setLimits(const FtpdLimits& limits) { m_limits = limits; }

  Q_SIGNALS:
    void wentDown();
    void cameUp();

  private:
    void stateChanged() override;
    void restartRequested() override;
    void onNewConnection();
    void goDown();
    void comeUp();

    SimRouterConfig m_config;
    SimRouterState m_state;
    SimLog& m_log;
    std::function<void()> m_stateChanged;
    SimRouterService m_service;
    FtpdLimits m_limits;
    quint16 m_port;
    QTcpServer m_server;
    FtpdSessionList m_sessions{this, kMaxSessions};
    QTimer m_upTimer;
    mutable QByteArray m_stateEntry; // empty: to be made again
};
