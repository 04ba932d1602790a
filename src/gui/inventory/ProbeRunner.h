#pragma once

#include "core/probes/ProbeTypes.h"

#include <QList>
#include <QObject>

class Settings;

// Runs the router list's version probes off the UI thread: the probes never block on the network,
// but each answer ends in a record write, and a fleet's worth of disk syncs must not stall the
// windows. Each run is a BackgroundJob whose work keeps an event loop of its own, as the probes' sockets
// and timers need one, until every target has reported. Results come back to the owner's thread in
// the order the run gave them, each naming the record it was started for.
//
// Destroying the runner ends its runs (a record write in progress completes first); nothing more is
// reported.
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
    template <typename Probe, typename Options>
    void run(const Options& options, const QList<ProbeTarget>& targets);
};
