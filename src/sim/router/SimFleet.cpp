#include "sim/router/SimFleet.h"

#include "core/Error.h"
#include "sim/SimEventDispatcher.h"
#include "sim/snmp/SimSnmpAgent.h"
#include "sim/telnet/SimTelnetService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>

#include <cstdio>

SimFleet::SimFleet(const QList<SimRouterConfig>& routers, const SimFleetOptions& options, QObject* parent)
    : QObject(parent), m_options(options) {
    for (const SimRouterConfig& config : routers) {
        const quint16 port = config.port >= 0 ? quint16(config.port) : options.port.value_or(21);
        auto* r = new SimRouter(
            config, port, m_log, [this] { routerChanged(); }, this);
        r->setLimits(options.limits);
        m_routers.append(r);
    }
}

SimFleet::~SimFleet() {
    if (m_writePending)
        writeState();
    // Services that read the routers go first, then the routers: their sessions may still report to
    // the log and the state file.
    qDeleteAll(m_telnet);
    m_telnet.clear();
    delete m_snmp;
    m_snmp = nullptr;
    qDeleteAll(m_routers);
    m_routers.clear();
}

void SimFleet::start() {
    // The log is opened before anything listens, so that the first commands are not missed.
    if (!m_options.logPath.isEmpty())
        m_log.openFile(m_options.logPath);
    m_log.setEchoToStderr(m_options.logToStderr);
    if (m_options.ftp)
        for (SimRouter* r : m_routers)
            r->listen();
    if (m_options.snmpPort) {
        m_snmp = new SimSnmpAgent(m_log, this);
        for (const SimRouter* r : m_routers)
            m_snmp->addRouter(r);
        m_snmp->listen(*m_options.snmpPort);
    }
    if (m_options.telnetPort) {
        // Port 0: the first router takes a free port and the others, on addresses of their own, the same.
        quint16 port = *m_options.telnetPort;
        for (const SimRouter* r : m_routers) {
            auto* t = new SimTelnetService(*r, m_log, this);
            m_telnet.append(t);
            t->listen(port);
            port = t->port();
        }
    }
    // At start a state file that cannot be written is fatal, so the message is asked for and
    // thrown.
    QString error;
    if (!writeState(&error))
        throw RudoError(error);
}

QString SimFleet::readyLine() const {
    QStringList parts{QStringLiteral("READY")};
    for (const SimRouter* r : m_routers)
        parts << r->endpoint();
    if (m_snmp)
        parts << QStringLiteral("snmp=%1").arg(m_snmp->port());
    if (!m_telnet.isEmpty())
        parts << QStringLiteral("telnet=%1").arg(m_telnet.first()->port());
    return parts.join(QLatin1Char(' '));
}

QByteArray SimFleet::stateDocument() const {
    if (m_routers.isEmpty())
        return QJsonDocument(QJsonObject{{"routers", QJsonArray()}}).toJson(QJsonDocument::Indented);
    // What QJsonDocument makes of {"routers": [...]}, from each router's own kept entry: a change to
    // one router serialises that router alone.
    qsizetype size = 0;
    for (const SimRouter* r : m_routers)
        size += r->stateEntry().size() + 2;
    QByteArray out;
    out.reserve(size + 32);
    out += "{\n    \"routers\": [\n";
    for (qsizetype i = 0; i < m_routers.size(); ++i) {
        out += m_routers[i]->stateEntry();
        out += i + 1 < m_routers.size() ? ",\n" : "\n";
    }
    out += "    ]\n}\n";
    return out;
}

void SimFleet::routerChanged() {
    if (m_writePending)
        return;
    // On rudosim's own loop, every change made in one pass is written once, before the first reply
    // of that pass can leave; elsewhere at once.
    const QPointer<SimFleet> self(this);
    m_writePending = SimEventDispatcher::runBeforeSending([self] {
        if (self && self->m_writePending)
            self->writeState();
    });
    if (!m_writePending)
        writeState();
}

bool SimFleet::writeState(QString* error) {
    m_writePending = false;
    if (m_options.statePath.isEmpty())
        return true;
    QSaveFile f(m_options.statePath);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(stateDocument());
        if (f.commit())
            return true;
    }
    const QString message =
        QStringLiteral("Cannot write the state file %1: %2").arg(m_options.statePath, f.errorString());
    if (error)
        *error = message;
    else if (!m_stateWarned) {
        m_stateWarned = true;
        const QByteArray b = (QStringLiteral("rudosim: ") + message + QLatin1Char('\n')).toUtf8();
        std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    }
    return false;
}
