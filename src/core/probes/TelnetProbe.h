#pragma once

#include "core/probes/ProbeTypes.h"
#include "core/store/RecordBatch.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <deque>

class TelnetProbeSession;

// The Telnet version probe of the router list and of rudoctl: logs in to each router with the
// record's login name and login password, asks for the version with the command that fits the prompt
// (TelnetDialogue), writes the model key and the version to the record and reports the row's texts as
// the dialogue goes: "Connect" / address, "input" / "login", "pass", "show version" or "hereis", then
// model key / version, or "error" / the router's complaint.
//
// All sessions run on the thread the probe lives on, one socket each, at most maxSessions at a time;
// the rest wait their turn. Each has a time limit for connecting and one for the whole dialogue; when
// one runs out the row shows "error" / "timeout" and the record is left as it was. A connection that
// cannot be made, or that the router closes before the answer, leaves the row's last status.
class TelnetProbe : public QObject {
    Q_OBJECT
  public:
    struct Options {
        quint16 port = 23;
        int connectTimeoutMs = 10000;
        int dialogueTimeoutMs = 60000;
        int maxSessions = 256;
        QByteArray passPhrase; // of the stored-password cipher; used only when a password is sent
        bool writeRecords = true;
    };

    explicit TelnetProbe(const Options& options, QObject* parent = nullptr);
    ~TelnetProbe() override;

    // Queues a probe for every target with an address (the others are skipped without a report).
    // Returns how many were queued. Nothing is reported before this returns.
    int start(const QList<ProbeTarget>& targets);
    // Closes every session and forgets the queue: no more results.
    void cancel();
    int outstanding() const { return int(m_queue.size() + m_active.size() + m_awaitingCommit.size()); }
    // Sessions at a time, after the open-file limit had its say (maxSessions, or fewer when the limit
    // cannot hold that many sockets besides what the process has open).
    int sessionsAtOnce() const { return m_options.maxSessions; }
    // The open-file limit when it lowered sessionsAtOnce(), else 0.
    qint64 fileLimit() const { return m_fileLimit; }

  Q_SIGNALS:
    void status(const ProbeStatus& status);
    void finished(const ProbeOutcome& outcome);
    void idle();

  private:
    friend class TelnetProbeSession;
    void pump();
    qint64 m_fileLimit = 0;
    // awaitingWrite: the outcome's record write is in m_batch; it is reported once committed.
    void sessionEnded(TelnetProbeSession* session, const ProbeOutcome& outcome, bool awaitingWrite = false);
    // Commits the batch and reports its rows (report false: cancelled, the rows are not reported).
    void commitWrites(bool report = true);
    void idleIfDone();

    Options m_options;
    std::deque<ProbeTarget> m_queue;
    QList<TelnetProbeSession*> m_active;
    bool m_pumpScheduled = false;
    // Versions to write: the sessions that got one hand the write to this batch, which is committed
    // when full, when its oldest write has waited its time, or when no session is left to add one.
    RecordBatch m_batch;
    QList<ProbeOutcome> m_awaitingCommit; // in the order of the batch's writes
    QTimer m_commitTimer;
    quint64 m_generation = 0; // counts cancel() calls
};
