#pragma once

#include "core/probes/ProbeTypes.h"

#include <QList>
#include <QObject>
#include <QThread>

class Settings;

// Runs the router list's version probes on a thread of their own: the probes never block on the
// network, but each answer ends in a record write, and a fleet's worth of disk syncs must not stall
// the windows. Results come back to the owner's thread as queued signals, each naming the record it
// was started for.
class ProbeRunner : public QObject {
    Q_OBJECT
  public:
    explicit ProbeRunner(QObject* parent = nullptr);
    ~ProbeRunner() override;

    // Start a probe of every target with an address; the settings give ports and time limits, and
    // passPhrase deciphers the Telnet login passwords. Throws RudoError for unusable settings.
    void startSnmp(const QList<ProbeTarget>& targets, Settings& settings);
    void startTelnet(const QList<ProbeTarget>& targets, Settings& settings, const QByteArray& passPhrase);

  Q_SIGNALS:
    void status(const ProbeStatus& status);
    void finished(const ProbeOutcome& outcome);

  private:
    QThread m_thread;
    // Lives on m_thread; each probe run is its child there until it has reported its last result.
    QObject* m_home = nullptr;
};
