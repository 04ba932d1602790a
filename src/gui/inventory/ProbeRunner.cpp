#include "gui/inventory/ProbeRunner.h"

#include "core/probes/SnmpProbe.h"
#include "core/probes/TelnetProbe.h"
#include "core/settings/Settings.h"

namespace {

// Creates one probe run on the runner's thread, as a child of `home` there, and starts it. The run
// removes itself once idle (every target reported).
template <typename Probe, typename Options>
void startOnThread(QObject* home, ProbeRunner* runner, const Options& options,
                   const QList<ProbeTarget>& targets) {
    QMetaObject::invokeMethod(home, [home, runner, options, targets] {
        auto* probe = new Probe(options, home);
        QObject::connect(probe, &Probe::status, runner, &ProbeRunner::status, Qt::QueuedConnection);
        QObject::connect(probe, &Probe::finished, runner, &ProbeRunner::finished, Qt::QueuedConnection);
        QObject::connect(probe, &Probe::idle, probe, &QObject::deleteLater);
        if (probe->start(targets) == 0)
            probe->deleteLater();
    });
}

} // namespace

ProbeRunner::ProbeRunner(QObject* parent) : QObject(parent) {
    qRegisterMetaType<ProbeStatus>();
    qRegisterMetaType<ProbeOutcome>();
    m_thread.setObjectName(QStringLiteral("probes"));
    m_home = new QObject;
    m_home->moveToThread(&m_thread);
    m_thread.start();
}

ProbeRunner::~ProbeRunner() {
    // Runs still waiting are dropped on their own thread (a record write in progress completes
    // first); nothing more is reported.
    QObject* home = m_home;
    QMetaObject::invokeMethod(
        home, [home] { delete home; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void ProbeRunner::startSnmp(const QList<ProbeTarget>& targets, Settings& settings) {
    SnmpProbe::Options o;
    o.prober.port = settings.routerSnmpPort();
    o.prober.answerTimeoutMs = settings.snmpAnswerTimeoutMs();
    startOnThread<SnmpProbe>(m_home, this, o, targets);
}

void ProbeRunner::startTelnet(const QList<ProbeTarget>& targets, Settings& settings,
                              const QByteArray& passPhrase) {
    TelnetProbe::Options o;
    o.port = settings.routerTelnetPort();
    o.connectTimeoutMs = settings.telnetConnectTimeoutMs();
    o.dialogueTimeoutMs = settings.telnetDialogueTimeoutMs();
    o.passPhrase = passPhrase;
    startOnThread<TelnetProbe>(m_home, this, o, targets);
}
