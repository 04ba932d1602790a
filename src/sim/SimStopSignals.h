#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop on SIGTERM or SIGINT, and optionally when stdin reaches end of file (a parent
// process that dies closes our stdin, so the simulator never outlives the test that started it).
class SimStopSignals : public QObject {
    Q_OBJECT
  public:
    explicit SimStopSignals(bool watchStdinEof, QObject* parent = nullptr);
    ~SimStopSignals() override;

  Q_SIGNALS:
    void stopRequested();

  private:
    QSocketNotifier* m_signalNotifier = nullptr;
    QSocketNotifier* m_stdinNotifier = nullptr;
};
