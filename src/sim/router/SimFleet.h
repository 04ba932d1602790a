#pragma once

#include "sim/SimLog.h"
#include "sim/router/SimRouter.h"
#include "sim/router/SimRouterConfig.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

struct SimFleetOptions {
    std::optional<quint16> port; // for routers without a port of their own; else 21
    QString logPath;             // command log file; empty: none
    bool logToStderr = false;
    QString statePath; // state JSON rewritten after every change; empty: none
    FtpdLimits limits;
    bool ftp = true;                   // false: the routers' FTP services do not listen
    std::optional<quint16> snmpPort;   // the SNMP agents' one UDP port; unset: no agents
    std::optional<quint16> telnetPort; // every router's Telnet port; unset: no Telnet services
};

// All simulated routers of one run, on one event loop. Usable in-process by tests: construct, start(),
// run the event loop, inspect router(i)->state().
class SimSnmpAgent;
class SimTelnetService;

class SimFleet : public QObject {
    Q_OBJECT
  public:
    SimFleet(const QList<SimRouterConfig>& routers, const SimFleetOptions& options,
             QObject* parent = nullptr);
    ~SimFleet() override;

    // Opens the log, makes every router listen and writes the first state file. Throws RudoError.
    void start();
    // "READY 127.0.2.1:2121 127.0.2.2:2121 ..."
    QString readyLine() const;

    int size() const { return int(m_routers.size()); }
    SimRouter* router(int i) const { return m_routers[i]; }
    SimLog& log() { return m_log; }
    SimSnmpAgent* snmpAgent() const { return m_snmp; }

    // Rewrites the state file (atomically). On failure: with `error`, the message goes there; without,
    // it is reported once on stderr and the run goes on.
    bool writeState(QString* error = nullptr);
    // The state file's content: {"routers": [stateJson() of each]} as an indented JSON document.
    QByteArray stateDocument() const;

  private:
    void routerChanged();

    SimFleetOptions m_options;
    SimLog m_log;
    QList<SimRouter*> m_routers;
    SimSnmpAgent* m_snmp = nullptr;
    QList<SimTelnetService*> m_telnet;
    bool m_stateWarned = false;
    bool m_writePending = false; // a change waits for the loop to write it (see routerChanged())
};
