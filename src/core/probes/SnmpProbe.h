#pragma once

#include "core/net/SnmpProber.h"
#include "core/probes/ProbeTypes.h"
#include "core/store/RecordBatch.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <deque>

// The SNMP version probe of the router list and of rudoctl: asks each router for sysDescr.0, derives
// the model key and the version, writes both to the router's record and reports the row's texts.
//
// Lives on one thread and does its network work there without blocking (SnmpProber); the window may
// run it on its own thread. Rows show "確認中" from the start, then the model key and version, or an
// empty model and "確認失敗" when there is no answer (the record is then left as it was).
class SnmpProbe : public QObject {
    Q_OBJECT
  public:
    static inline const QString kChecking = QStringLiteral("確認中");
    static inline const QString kFailed = QStringLiteral("確認失敗");

    struct Options {
        SnmpProber::Options prober;
        bool writeRecords = true; // false: derive and report only
    };

    explicit SnmpProbe(const Options& options, QObject* parent = nullptr);

    // Starts a probe for every target with an address (the others are skipped without a report) and
    // reports "確認中" for each through `status` before returning. Returns how many were started.
    // May be called again while earlier probes run; a record probed twice gets both results in the
    // order in which they arrive.
    int start(const QList<ProbeTarget>& targets);
    // Forgets every running probe: no more results.
    void cancel();
    int outstanding() const { return int(m_targets.size() + m_toApply.size()) + m_pendingEarly; }
    // Answers that matched no waiting request and were dropped unread.
    quint64 droppedAnswers() const { return m_prober.droppedAnswers(); }

  Q_SIGNALS:
    void status(const ProbeStatus& status);
    void finished(const ProbeOutcome& outcome);
    void idle();

  private:
    void onAnswer(const SnmpProber::Result& result);
    void applySome();
    void commitAndReport();
    void finishIfIdle();
    // The row's outcome; an answer to write is queued into m_batch and completed after its commit.
    ProbeOutcome outcomeOf(const ProbeTarget& target, const std::optional<QByteArray>& sysDescr,
                           const QString& failure, bool& queued);
    void emitOutcome(ProbeOutcome& o);
    void report(const ProbeTarget& target, const std::optional<QByteArray>& sysDescr, const QString& failure);

    Options m_options;
    SnmpProber m_prober;
    QHash<quint64, ProbeTarget> m_targets;
    // Answers waiting for their record write. Those that arrived by one turn of the event loop are
    // written together as one batch (one sync), at most a batch's worth per turn, so the prober reads
    // the socket between batches; the answers that arrive meanwhile make up the next batch. A row is
    // reported only once its batch is durable.
    std::deque<std::pair<ProbeTarget, SnmpProber::Result>> m_toApply;
    RecordBatch m_batch;
    // Outcomes waiting for the batch's commit, in the order the answers came; the prober hands over
    // one answer per turn, so the batch is committed when due() or when no answer is left to come.
    QList<ProbeOutcome> m_awaiting;
    QList<qsizetype> m_awaitingWritten; // indexes into m_awaiting, in the order of the batch's writes
    QTimer m_commitTimer;
    bool m_applyScheduled = false;
    int m_pendingEarly = 0;
    quint64 m_generation = 0; // counts cancel() calls
};
