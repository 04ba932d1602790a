#include "core/net/SnmpProber.h"

#include "core/net/SnmpCodec.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QVariant>

#include <limits>

SnmpProber::SnmpProber(const Options& options, QObject* parent) : QObject(parent), m_options(options) {
    m_options.maxInFlight = std::max(1, m_options.maxInFlight);
    m_options.burst = std::max(1, m_options.burst);
    // Member objects are children too, so moveToThread() takes them along.
    m_timer.setParent(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SnmpProber::expire);
    m_clock.start();
    // A new prober (a new run of the program, too) starts somewhere else in the id space, so answers
    // still on their way to an earlier one on the same port are unlikely to carry an id in use here.
    m_lastRequestId = qint32(QRandomGenerator::global()->bounded(1, 0x40000000));
}

SnmpProber::~SnmpProber() = default;

quint64 SnmpProber::probe(const QString& host, const QByteArray& community) {
    Request r;
    r.ticket = m_nextTicket++;
    r.host = host;
    r.requestId = takeRequestId();
    r.community = community;
    r.datagram = SnmpCodec::encodeSysDescrRequest(community, r.requestId);
    if (r.datagram.isEmpty())
        r.earlyFailure =
            QStringLiteral("the community is longer than %1 bytes").arg(SnmpCodec::kMaxCommunityBytes);
    const quint64 ticket = r.ticket;
    if (r.earlyFailure.isEmpty() && !r.address.setAddress(host.trimmed())) {
        if (host.trimmed().isEmpty()) {
            r.earlyFailure = QStringLiteral("no address");
        } else {
            r.resolving = true;
            QHostInfo::lookupHost(host.trimmed(), this, [this, ticket](const QHostInfo& info) {
                QHostAddress chosen;
                for (const QHostAddress& a : info.addresses())
                    if (chosen.isNull() || (a.protocol() == QAbstractSocket::IPv4Protocol &&
                                            chosen.protocol() != QAbstractSocket::IPv4Protocol))
                        chosen = a;
                onHostLookedUp(ticket, chosen,
                               chosen.isNull()
                                   ? QStringLiteral("cannot resolve the address: %1").arg(info.errorString())
                                   : QString());
            });
        }
    }
    const bool resolving = r.resolving;
    m_requests.insert(ticket, std::move(r));
    if (!resolving) {
        m_ready.push_back(ticket);
        schedule();
    }
    return ticket;
}

qint32 SnmpProber::takeRequestId() {
    // Positive ids from 1 to 2^31 - 1, in turn; one still waiting for its answer is skipped.
    do
        m_lastRequestId = m_lastRequestId == std::numeric_limits<qint32>::max() ? 1 : m_lastRequestId + 1;
    while (m_byRequestId.contains(m_lastRequestId));
    return m_lastRequestId;
}

void SnmpProber::cancelAll() {
    m_requests.clear();
    m_ready.clear();
    m_inFlight.clear();
    m_byDestination.clear();
    m_byRequestId.clear();
    m_inFlightCount = 0;
    m_timer.stop();
}

void SnmpProber::onHostLookedUp(quint64 ticket, const QHostAddress& address, const QString& error) {
    auto it = m_requests.find(ticket);
    if (it == m_requests.end())
        return; // cancelled meanwhile
    it->resolving = false;
    it->address = address;
    it->earlyFailure = error;
    m_ready.push_back(ticket);
    schedule();
}

void SnmpProber::schedule() {
    if (m_sendScheduled)
        return;
    m_sendScheduled = true;
    QMetaObject::invokeMethod(this, &SnmpProber::sendSome, Qt::QueuedConnection);
}

bool SnmpProber::ensureSocket(QString& error) {
    if (m_socket)
        return true;
    auto* socket = new QUdpSocket(this);
    // Routers are asked directly; a proxy of the environment has no say over SNMP.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Both address families on one socket where the system has IPv6, else IPv4 alone.
    if (!socket->bind(QHostAddress::Any, 0) && !socket->bind(QHostAddress::AnyIPv4, 0)) {
        error = QStringLiteral("cannot open a UDP socket: %1").arg(socket->errorString());
        delete socket;
        return false;
    }
    // Answers from a fast fleet arrive in bursts; a larger buffer (as far as the system allows) loses
    // fewer of them while the thread is busy sending.
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 * 1024 * 1024));
    connect(socket, &QUdpSocket::readyRead, this, &SnmpProber::readAnswers);
    m_socket = socket;
    return true;
}

QString SnmpProber::destinationKey(const QHostAddress& address, quint16 port) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QString host = isV4 ? QString::number(v4) : address.toString();
    return host + QLatin1Char('/') + QString::number(port);
}

void SnmpProber::sendSome() {
    m_sendScheduled = false;
    int sent = 0;
    std::deque<quint64> busy; // destinations with a request in flight: these wait their turn
    while (!m_ready.empty() && sent < m_options.burst) {
        const quint64 ticket = m_ready.front();
        auto it = m_requests.find(ticket);
        if (it == m_requests.end()) {
            m_ready.pop_front();
            continue;
        }
        if (!it->earlyFailure.isEmpty()) {
            m_ready.pop_front();
            const QString failure = it->earlyFailure;
            finish(ticket, std::nullopt, failure);
            continue;
        }
        if (m_inFlightCount >= m_options.maxInFlight)
            break;
        const QString key = destinationKey(it->address, m_options.port);
        if (m_byDestination.contains(key)) {
            busy.push_back(ticket);
            m_ready.pop_front();
            continue;
        }
        QString error;
        if (!ensureSocket(error)) {
            m_ready.pop_front();
            finish(ticket, std::nullopt, error);
            continue;
        }
        const qint64 written = m_socket->writeDatagram(it->datagram, it->address, m_options.port);
        if (written < 0) {
            // A full send buffer clears as the kernel sends; try again shortly.
            if (m_socket->error() == QAbstractSocket::TemporaryError) {
                QTimer::singleShot(10, this, &SnmpProber::schedule);
                break;
            }
            m_ready.pop_front();
            finish(ticket, std::nullopt, QStringLiteral("cannot send: %1").arg(m_socket->errorString()));
            continue;
        }
        m_ready.pop_front();
        it->sent = true;
        it->datagram.clear();
        it->deadline = m_clock.elapsed() + m_options.answerTimeoutMs;
        m_byDestination.insert(key, ticket);
        m_byRequestId.insert(it->requestId, ticket);
        m_inFlight.push_back(ticket);
        ++m_inFlightCount;
        ++sent;
    }
    for (auto b = busy.rbegin(); b != busy.rend(); ++b)
        m_ready.push_front(*b);
    armTimer();
    // More to send now: come back after the event loop has read what has arrived.
    if (!m_ready.empty() && m_inFlightCount < m_options.maxInFlight && sent > 0)
        schedule();
}

void SnmpProber::readAnswers() {
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = m_socket->receiveDatagram();
        if (!d.isValid())
            break;
        std::optional<SnmpCodec::SysDescrAnswer> answer = SnmpCodec::decodeSysDescrAnswer(d.data());
        const auto byId = answer ? m_byRequestId.constFind(answer->requestId) : m_byRequestId.constEnd();
        const auto request =
            byId != m_byRequestId.constEnd() ? m_requests.constFind(byId.value()) : m_requests.constEnd();
        if (request == m_requests.constEnd() || answer->community != request->community ||
            destinationKey(d.senderAddress(), quint16(d.senderPort())) !=
                destinationKey(request->address, m_options.port)) {
            ++m_dropped; // late, forged, or from someone not asked
            continue;
        }
        std::optional<QByteArray> value = std::move(answer->sysDescr);
        finish(request.key(), value,
               value ? QString() : QStringLiteral("the answer holds no sysDescr.0 text"));
    }
}

void SnmpProber::expire() {
    // Answers that arrived in time but wait unread (the thread was busy, say writing records) count.
    readAnswers();
    const qint64 now = m_clock.elapsed();
    while (!m_inFlight.empty()) {
        const quint64 ticket = m_inFlight.front();
        auto it = m_requests.find(ticket);
        if (it == m_requests.end() || !it->sent) {
            m_inFlight.pop_front();
            continue;
        }
        if (it->deadline > now)
            break;
        m_inFlight.pop_front();
        finish(ticket, std::nullopt, QStringLiteral("no answer within %1 ms").arg(m_options.answerTimeoutMs));
    }
    armTimer();
}

void SnmpProber::armTimer() {
    while (!m_inFlight.empty() && !m_requests.contains(m_inFlight.front()))
        m_inFlight.pop_front();
    if (m_inFlight.empty()) {
        m_timer.stop();
        return;
    }
    const qint64 wait = m_requests.value(m_inFlight.front()).deadline - m_clock.elapsed();
    m_timer.start(int(std::max<qint64>(0, wait)));
}

void SnmpProber::finish(quint64 ticket, std::optional<QByteArray> sysDescr, const QString& failure) {
    auto it = m_requests.find(ticket);
    if (it == m_requests.end())
        return;
    Result result;
    result.ticket = ticket;
    result.host = it->host;
    result.sysDescr = std::move(sysDescr);
    result.failure = failure;
    if (it->sent) {
        m_byDestination.remove(destinationKey(it->address, m_options.port));
        m_byRequestId.remove(it->requestId);
        --m_inFlightCount;
    }
    m_requests.erase(it);
    if (!m_ready.empty())
        schedule();
    Q_EMIT finished(result);
    if (m_requests.isEmpty())
        Q_EMIT idle();
}
