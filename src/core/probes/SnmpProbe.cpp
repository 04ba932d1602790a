#include "probes/SnmpProbe.h"

#include "probes/ModelKeyTable.h"
#include "probes/ProbeRecord.h"
#include "text/Cp932.h"

SnmpProbe::SnmpProbe(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_prober(options.prober) {
    m_prober.setParent(this); // moves with this object to another thread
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
        if (!Cp932::tryEncode(t.community, community)) {
            // Reported from the event loop, like every other result.
            ++m_pendingEarly;
            QMetaObject::invokeMethod(
                this,
                [this, t, generation = m_generation] {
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
        m_targets.insert(m_prober.probe(t.address, community), t);
    }
    return started;
}

void SnmpProbe::cancel() {
    m_prober.cancelAll();
    m_targets.clear();
    m_toApply.clear();
    m_pendingEarly = 0;
    ++m_generation;
}

void SnmpProbe::onAnswer(const SnmpProber::Result& result) {
    const auto it = m_targets.constFind(result.ticket);
    if (it == m_targets.constEnd())
        return;
    m_toApply.emplace_back(it.value(), result);
    m_targets.erase(it);
    if (!m_applyScheduled) {
        m_applyScheduled = true;
        QMetaObject::invokeMethod(this, &SnmpProbe::applyOne, Qt::QueuedConnection);
    }
}

void SnmpProbe::applyOne() {
    m_applyScheduled = false;
    if (m_toApply.empty())
        return;
    const auto [target, result] = std::move(m_toApply.front());
    m_toApply.pop_front();
    if (!m_toApply.empty()) {
        m_applyScheduled = true;
        QMetaObject::invokeMethod(this, &SnmpProbe::applyOne, Qt::QueuedConnection);
    }
    report(target, result.sysDescr, result.failure);
    finishIfIdle();
}

void SnmpProbe::finishIfIdle() {
    if (outstanding() == 0)
        Q_EMIT idle();
}

void SnmpProbe::report(const ProbeTarget& target, const std::optional<QByteArray>& sysDescr,
                       const QString& failure) {
    ProbeOutcome o;
    o.recordPath = target.recordPath;
    o.address = target.address;
    if (!sysDescr || sysDescr->isEmpty()) {
        o.kind = ProbeOutcome::Kind::NoAnswer;
        o.detail = sysDescr ? QStringLiteral("the sysDescr.0 text is empty") : failure;
        o.shown = ProbeStatus{target.recordPath, {}, kFailed, true};
        Q_EMIT status(o.shown);
        Q_EMIT finished(o);
        return;
    }
    const QString reply = Cp932::decode(*sysDescr);
    o.model = ModelKeyTable::fromSysDescr(reply);
    o.version = ModelKeyTable::sysDescrVersion(reply, o.model);
    o.kind = ProbeOutcome::Kind::Answered;
    if (m_options.writeRecords) {
        o.detail = ProbeRecord::write(target.recordPath, o.model, o.version);
        if (!o.detail.isEmpty())
            o.kind = ProbeOutcome::Kind::NotWritten;
    }
    o.shown = o.kind == ProbeOutcome::Kind::NotWritten
                  ? ProbeStatus{target.recordPath, QStringLiteral("error"), o.detail, true}
                  : ProbeStatus{target.recordPath, o.model, ProbeRecord::storedVersion(o.version), true};
    Q_EMIT status(o.shown);
    Q_EMIT finished(o);
}
