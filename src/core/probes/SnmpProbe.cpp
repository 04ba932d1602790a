#include "core/probes/SnmpProbe.h"

#include "core/probes/ModelKeyTable.h"
#include "core/probes/ProbeRecord.h"
#include "core/text/Cp932.h"

SnmpProbe::SnmpProbe(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_prober(options.prober) {
    m_prober.setParent(this); // moves with this object to another thread
    m_commitTimer.setParent(this);
    m_commitTimer.setSingleShot(true);
    connect(&m_commitTimer, &QTimer::timeout, this, &SnmpProbe::commitAndReport);
    connect(&m_prober, &SnmpProber::finished, this, &SnmpProbe::onAnswer);
}

int SnmpProbe::start(const QList<ProbeTarget>& targets) {
    int started = 0;
    for (const ProbeTarget& t : targets) {
        if (t.address.isEmpty())
            continue;
        ++started;
        Q_EMIT status(ProbeStatus{t.recordPath, {}, kChecking, false});
        QByteArray community;
        // A community that cannot be encoded is never sent; it still counts as started and ends as
        // a result without an answer.
        if (!Cp932::tryEncode(t.community, community)) {
            // Reported from the event loop, like every other result.
            ++m_pendingEarly;
            QMetaObject::invokeMethod(
                this,
                [this, t, generation = m_generation] {
                    // cancel() has already zeroed m_pendingEarly, so a stale call must leave
                    // before it decrements the count.
                    if (generation != m_generation)
                        return; // cancelled meanwhile
                    --m_pendingEarly;
                    report(t, std::nullopt,
                           QStringLiteral(
                               "the community holds a character that code page 932 cannot represent"));
                    finishIfIdle();
                },
                Qt::QueuedConnection);
            continue;
        }
        // The ticket returned by the prober is the key by which onAnswer() finds the target again,
        // so two probes of one record stay apart.
        m_targets.insert(m_prober.probe(t.address, community), t);
    }
    return started;
}

void SnmpProbe::cancel() {
    m_prober.cancelAll();
    m_targets.clear();
    m_toApply.clear();
    // The answers already taken still reach their records, unreported.
    m_commitTimer.stop();
    // The results are ignored because the outcomes they belong to are dropped just below.
    m_batch.commit();
    m_awaiting.clear();
    m_awaitingWritten.clear();
    m_pendingEarly = 0;
    // Stops both the queued early reports and a reporting loop in commitAndReport() that called a
    // receiver which cancelled.
    ++m_generation;
}

void SnmpProbe::onAnswer(const SnmpProber::Result& result) {
    const auto it = m_targets.constFind(result.ticket);
    // Tickets forgotten by cancel() end here.
    if (it == m_targets.constEnd())
        return;
    m_toApply.emplace_back(it.value(), result);
    m_targets.erase(it);
    // One queued call serves the answers that arrive before it runs.
    if (!m_applyScheduled) {
        m_applyScheduled = true;
        QMetaObject::invokeMethod(this, &SnmpProbe::applySome, Qt::QueuedConnection);
    }
}

void SnmpProbe::applySome() {
    m_applyScheduled = false;
    // The limit counts queued writes, so failed answers, which queue none, do not use up room in
    // the batch.
    while (!m_toApply.empty() && m_batch.size() < m_batch.limits().maxWrites) {
        // The pair is moved into a new object before pop_front() destroys the original, so target
        // and result stay valid below.
        const auto [target, result] = std::move(m_toApply.front());
        m_toApply.pop_front();
        bool queued = false;
        m_awaiting.append(outcomeOf(target, result.sysDescr, result.failure, queued));
        // Remembers which outcome the write belongs to: for an answer, a failure and another
        // answer the list becomes 0, 2.
        if (queued)
            m_awaitingWritten.append(m_awaiting.size() - 1);
        ++m_pendingEarly; // outstanding until reported, so idle() cannot come between
    }
    if (!m_toApply.empty() && !m_applyScheduled) {
        m_applyScheduled = true;
        QMetaObject::invokeMethod(this, &SnmpProbe::applySome, Qt::QueuedConnection);
    }
    // An empty batch means there are only outcomes without a write, which have nothing to wait
    // for. Otherwise the commit waits until the batch is due, no answer is left to come, or the
    // timer fires. A running timer is not restarted, so later answers cannot put off the first
    // one.
    if (m_batch.isEmpty() || m_batch.due() || (m_targets.isEmpty() && m_toApply.empty()))
        commitAndReport();
    else if (!m_commitTimer.isActive())
        m_commitTimer.start(m_batch.limits().maxDelay);
}

void SnmpProbe::commitAndReport() {
    m_commitTimer.stop();
    // Both lists are emptied before signals go out, so a receiver that calls back into this object
    // does not meet outcomes already being reported.
    QList<ProbeOutcome> outcomes = std::exchange(m_awaiting, {});
    const QList<qsizetype> written = std::exchange(m_awaitingWritten, {});
    if (!m_batch.isEmpty()) {
        const QList<RecordBatch::Result> results = m_batch.commit();
        for (qsizetype i = 0; i < written.size() && i < results.size(); ++i) {
            // Results follow the order of the writes, not of the outcomes: with indexes 0, 2 the
            // second result belongs to outcome 2. A failed commit replaces the success text
            // prepared by outcomeOf().
            ProbeOutcome& o = outcomes[written[i]];
            if (!results[i].ok()) {
                o.kind = ProbeOutcome::Kind::NotWritten;
                o.detail = ProbeRecord::failure(results[i].error);
                o.shown = ProbeStatus{o.recordPath, QStringLiteral("error"), o.detail, true};
            }
        }
    }
    const quint64 generation = m_generation;
    for (ProbeOutcome& o : outcomes) {
        if (generation != m_generation)
            return; // cancelled by a receiver: no more results (the records are written all the same)
        // Lowered before the signals, so a receiver reading outstanding() no longer counts this
        // outcome.
        --m_pendingEarly;
        emitOutcome(o);
    }
    finishIfIdle();
}

void SnmpProbe::finishIfIdle() {
    if (outstanding() == 0)
        Q_EMIT idle();
}

ProbeOutcome SnmpProbe::outcomeOf(const ProbeTarget& target, const std::optional<QByteArray>& sysDescr,
                                  const QString& failure, bool& queued) {
    queued = false;
    ProbeOutcome o;
    o.recordPath = target.recordPath;
    o.address = target.address;
    if (!sysDescr || sysDescr->isEmpty()) {
        o.kind = ProbeOutcome::Kind::NoAnswer;
        o.detail = sysDescr ? QStringLiteral("the sysDescr.0 text is empty") : failure;
        o.shown = ProbeStatus{target.recordPath, {}, kFailed, true};
        return o;
    }
    const QString reply = Cp932::decode(*sysDescr);
    o.model = ModelKeyTable::fromSysDescr(reply);
    o.version = ModelKeyTable::sysDescrVersion(reply, o.model);
    o.kind = ProbeOutcome::Kind::Answered;
    // Without record writing the outcome stays Answered and queued stays false, so it needs no
    // commit result.
    if (m_options.writeRecords) {
        o.detail = ProbeRecord::queue(m_batch, target.recordPath, o.model, o.version);
        if (!o.detail.isEmpty())
            o.kind = ProbeOutcome::Kind::NotWritten;
        queued = o.detail.isEmpty();
    }
    // The row shows the trimmed version as it would be stored, while o.version keeps the text as
    // it was derived.
    o.shown = o.kind == ProbeOutcome::Kind::NotWritten
                  ? ProbeStatus{target.recordPath, QStringLiteral("error"), o.detail, true}
                  : ProbeStatus{target.recordPath, o.model, ProbeRecord::storedVersion(o.version), true};
    return o;
}

void SnmpProbe::emitOutcome(ProbeOutcome& o) {
    Q_EMIT status(o.shown);
    Q_EMIT finished(o);
}

// For results without an answer; these queue no write and can therefore be emitted at once.
void SnmpProbe::report(const ProbeTarget& target, const std::optional<QByteArray>& sysDescr,
                       const QString& failure) {
    bool queued = false;
    ProbeOutcome o = outcomeOf(target, sysDescr, failure, queued);
    emitOutcome(o);
}
