#include "core/probes/TelnetProbe.h"

#include "core/crypto/PasswordCipher.h"
#include "core/fileio/OpenFiles.h"
#include "core/net/TelnetSession.h"
#include "core/probes/ProbeRecord.h"
#include "core/probes/TelnetDialogue.h"
#include "core/text/Cp932.h"

#include <QTimer>

// One router's dialogue: its connection, its dialogue state and its time limit.
class TelnetProbeSession : public QObject {
  public:
    TelnetProbeSession(TelnetProbe* owner, ProbeTarget target)
        : QObject(owner), m_owner(owner), m_target(std::move(target)) {
        // Members do not become QObject children by themselves; as children they follow this
        // object to another thread.
        m_net.setParent(this);
        m_dialogueTimer.setParent(this);
        m_dialogueTimer.setSingleShot(true);
        connect(&m_dialogueTimer, &QTimer::timeout, this, [this] {
            // Dividing by 1000.0 keeps fractions: 2500 ms reads as 2.5 s.
            timedOut(QStringLiteral("no version answer within %1 s")
                         .arg(m_owner->m_options.dialogueTimeoutMs / 1000.0));
        });
        // The time limit starts with the connection and is not restarted by received data, so it
        // covers the whole dialogue; connecting has its own limit.
        connect(&m_net, &TelnetSession::connected, this,
                [this] { m_dialogueTimer.start(m_owner->m_options.dialogueTimeoutMs); });
        connect(&m_net, &TelnetSession::received, this, &TelnetProbeSession::onReceived);
        connect(&m_net, &TelnetSession::failed, this, [this](const QString& reason, bool timeout) {
            if (timeout)
                timedOut(reason);
            else
                end(ProbeOutcome::Kind::NoAnswer, reason);
        });
        connect(&m_net, &TelnetSession::closedByPeer, this, [this] {
            end(ProbeOutcome::Kind::NoAnswer,
                QStringLiteral("the router closed the connection before the answer"));
        });
    }

    void begin() {
        show(QStringLiteral("Connect"), m_target.address);
        m_net.open(m_target.address, m_owner->m_options.port, m_owner->m_options.connectTimeoutMs);
    }

    void close() {
        // Set first, so that data or a timeout arriving later is ignored and end() cannot report
        // this session again.
        m_done = true;
        m_dialogueTimer.stop();
        m_net.close();
    }

  private:
    void show(const QString& model, const QString& version) {
        // Kept because end() copies it into the outcome. A connection that closes after the login
        // name was sent therefore still shows "input" and "login" as its last state.
        m_shown = ProbeStatus{m_target.recordPath, model, version, true};
        Q_EMIT m_owner->status(m_shown);
    }

    void onReceived(const QByteArray& bytes) {
        if (m_done)
            return;
        // One decoder per connection: a double-byte character split between two reads stays whole.
        const QString text = m_decoder.decode(bytes);
        const TelnetDialogue::Step step = m_dialogue.feed(text);
        if (!step.statusChanged)
            return;
        // A version answer is shown once, after the record has taken it (or refused it).
        if (step.end != TelnetDialogue::End::Version)
            show(step.statusWord, step.statusDetail);
        switch (step.send) {
        case TelnetDialogue::Line::None:
            break;
        case TelnetDialogue::Line::LoginName: {
            QByteArray login;
            // The name is encoded before anything goes out; if that fails, no line is sent and the
            // session ends.
            if (!Cp932::tryEncode(m_target.login, login)) {
                show(QStringLiteral("error"), QStringLiteral("login name not in code page 932"));
                end(ProbeOutcome::Kind::NoAnswer,
                    QStringLiteral("the login name holds a character that code page 932 cannot represent"));
                return;
            }
            m_net.sendLine(login);
            break;
        }
        case TelnetDialogue::Line::LoginPassword: {
            // Deciphered at the moment it is sent, and wiped from memory right after.
            QByteArray password =
                m_target.loginPassword.isEmpty()
                    ? QByteArray()
                    : PasswordCipher::decipherText(m_target.loginPassword, m_owner->m_options.passPhrase);
            m_net.sendLine(password);
            password.fill('\0');
            break;
        }
        case TelnetDialogue::Line::ShowVersion:
        case TelnetDialogue::Line::Hereis:
            m_net.sendLine(TelnetDialogue::commandText(step.send).toLatin1());
            break;
        }
        if (step.end == TelnetDialogue::End::Complaint) {
            end(ProbeOutcome::Kind::Complaint, step.statusDetail);
        } else if (step.end == TelnetDialogue::End::Version) {
            ProbeOutcome::Kind kind = ProbeOutcome::Kind::Answered;
            QString detail;
            if (m_owner->m_options.writeRecords) {
                // The write must be queued immediately before end() appends the outcome, with no
                // signal in between, because commitWrites() matches the two by position.
                detail = ProbeRecord::queue(m_owner->m_batch, m_target.recordPath, step.model, step.version);
                if (detail.isEmpty()) {
                    // Shown and reported once the write's batch is durable.
                    m_shown = ProbeStatus{m_target.recordPath, step.model,
                                          ProbeRecord::storedVersion(step.version), true};
                    // The final true makes sessionEnded() hold the outcome back; m_shown was set
                    // without emitting status, which follows after the commit.
                    end(kind, detail, step.model, step.version, true);
                    return;
                }
                // A refused version queued nothing, so it is shown and reported now without
                // waiting for a commit.
                kind = ProbeOutcome::Kind::NotWritten;
                show(QStringLiteral("error"), detail);
            }
            if (kind == ProbeOutcome::Kind::Answered)
                show(step.model, ProbeRecord::storedVersion(step.version));
            end(kind, detail, step.model, step.version);
        }
    }

    // Reached from both the connect limit and the dialogue limit; the reason tells them apart,
    // while the row shows "timeout" for either.
    void timedOut(const QString& reason) {
        if (m_done)
            return;
        show(QStringLiteral("error"), QStringLiteral("timeout"));
        end(ProbeOutcome::Kind::TimedOut, reason);
    }

    // The single way out that reports. The m_done check lets the first cause win, so a closed
    // connection after a version answer adds no second outcome.
    void end(ProbeOutcome::Kind kind, const QString& detail, const QString& model = {},
             const QString& version = {}, bool awaitingWrite = false) {
        if (m_done)
            return;
        close();
        ProbeOutcome o;
        o.recordPath = m_target.recordPath;
        o.address = m_target.address;
        o.kind = kind;
        o.model = model;
        o.version = version;
        o.detail = detail;
        o.shown = m_shown;
        m_owner->sessionEnded(this, o, awaitingWrite);
    }

    TelnetProbe* m_owner;
    ProbeTarget m_target;
    TelnetSession m_net;
    TelnetDialogue m_dialogue;
    Cp932::StreamDecoder m_decoder;
    QTimer m_dialogueTimer;
    ProbeStatus m_shown;
    bool m_done = false;
};

namespace {

// Record writes and the rest of the program keep this many descriptors besides the sessions' sockets.
constexpr qint64 kReservedFiles = 64;

} // namespace

TelnetProbe::TelnetProbe(const Options& options, QObject* parent) : QObject(parent), m_options(options) {
    m_options.maxSessions = std::max(1, m_options.maxSessions);
    // One socket a session: more at once than the limit holds would fail the rest with "Too many
    // open files", so they wait their turn instead.
    if (const qint64 limit = OpenFiles::raisedLimit(); limit > 0) {
        const qint64 room = std::max<qint64>(1, limit - OpenFiles::inUse() - kReservedFiles);
        if (room < m_options.maxSessions) {
            m_options.maxSessions = int(room);
            m_fileLimit = limit;
        }
    }
    m_commitTimer.setParent(this); // moves with this object to another thread
    m_commitTimer.setSingleShot(true);
    connect(&m_commitTimer, &QTimer::timeout, this, [this] { commitWrites(); });
}

TelnetProbe::~TelnetProbe() {
    // Runs while the batch member still exists, so versions already queued are committed before
    // destruction.
    cancel();
}

int TelnetProbe::start(const QList<ProbeTarget>& targets) {
    int queued = 0;
    for (const ProbeTarget& t : targets) {
        if (t.address.isEmpty())
            continue;
        m_queue.push_back(t);
        ++queued;
    }
    // Sessions open from the event loop, so start() returns before their first status; the flag
    // keeps repeated calls from queueing pump() twice.
    if (queued > 0 && !m_pumpScheduled) {
        m_pumpScheduled = true;
        QMetaObject::invokeMethod(this, &TelnetProbe::pump, Qt::QueuedConnection);
    }
    return queued;
}

void TelnetProbe::cancel() {
    // Tells a commitWrites() loop further up the call stack that its remaining outcomes must not
    // be reported.
    ++m_generation;
    m_queue.clear();
    // The list is emptied before the sessions are closed, so sessionEnded() would no longer accept
    // them.
    for (TelnetProbeSession* s : std::exchange(m_active, {})) {
        s->close();
        // cancel() may be called from a receiver of a session's own signal, so the session must
        // outlive the current call.
        s->deleteLater();
    }
    // The versions already received still reach their records, as they would have without batches.
    commitWrites(false);
}

void TelnetProbe::pump() {
    m_pumpScheduled = false;
    while (!m_queue.empty() && m_active.size() < m_options.maxSessions) {
        auto* s = new TelnetProbeSession(this, std::move(m_queue.front()));
        m_queue.pop_front();
        // Listed before begin(), so a session that ends while it is still opening is found by
        // sessionEnded().
        m_active.append(s);
        s->begin();
    }
}

void TelnetProbe::sessionEnded(TelnetProbeSession* session, const ProbeOutcome& outcome, bool awaitingWrite) {
    // A session that cancel() has taken off the list reports nothing.
    if (!m_active.removeOne(session))
        return;
    // The call comes from a handler of the session's own socket or timer, so deleting it directly
    // would destroy objects still in use.
    session->deleteLater();
    if (awaitingWrite)
        m_awaitingCommit.append(outcome);
    else
        Q_EMIT finished(outcome);
    // The ended session freed a place; the next one opens from the event loop rather than inside
    // this call.
    if (!m_queue.empty() && !m_pumpScheduled) {
        m_pumpScheduled = true;
        QMetaObject::invokeMethod(this, &TelnetProbe::pump, Qt::QueuedConnection);
    }
    // While outcomes wait, idle() is left to commitWrites(). The timer runs from the first waiting
    // outcome and is not restarted by later ones, which bounds the wait.
    if (!m_awaitingCommit.isEmpty()) {
        // Waiting longer cannot fill the batch when no session is left to add to it.
        if (m_batch.due() || (m_active.isEmpty() && m_queue.empty()))
            commitWrites();
        else if (!m_commitTimer.isActive())
            m_commitTimer.start(m_batch.limits().maxDelay);
        return;
    }
    idleIfDone();
}

void TelnetProbe::commitWrites(bool report) {
    m_commitTimer.stop();
    // Waiting outcomes each have a queued write, so an empty batch means there are none to report.
    if (m_batch.isEmpty())
        return;
    const QList<RecordBatch::Result> results = m_batch.commit();
    // Taken out before the signals, so outcomes added while receivers run belong to the next
    // commit. Without reporting they are simply dropped here.
    QList<ProbeOutcome> outcomes = std::exchange(m_awaitingCommit, {});
    if (!report)
        return;
    const quint64 generation = m_generation;
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        if (generation != m_generation)
            return; // cancelled by a receiver: no more results
        ProbeOutcome& o = outcomes[i];
        // Write i belongs to outcome i, since both were added in the same step. A failed write
        // turns a version answer into NotWritten and replaces the text prepared for the row.
        if (i < results.size() && !results[i].ok()) {
            o.kind = ProbeOutcome::Kind::NotWritten;
            o.detail = ProbeRecord::failure(results[i].error);
            o.shown = ProbeStatus{o.recordPath, QStringLiteral("error"), o.detail, true};
        }
        Q_EMIT status(o.shown);
        Q_EMIT finished(o);
    }
    idleIfDone();
}

void TelnetProbe::idleIfDone() {
    // Waiting outcomes count as work, so idle() cannot overtake a result whose write is not yet
    // committed.
    if (m_active.isEmpty() && m_queue.empty() && m_awaitingCommit.isEmpty())
        Q_EMIT idle();
}
