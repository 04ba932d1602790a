#include "ProbeTestSupport.h"

#include "core/probes/SnmpProbe.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QThread>

#include <gtest/gtest.h>

using namespace probetest;

namespace {

struct Collected {
    QList<ProbeOutcome> outcomes;
    QList<ProbeStatus> statuses;
    bool idle = false;
    ProbeOutcome of(const QString& recordPath) const {
        for (const ProbeOutcome& o : outcomes)
            if (o.recordPath == recordPath)
                return o;
        return {};
    }
};

void collect(SnmpProbe& probe, Collected& c) {
    QObject::connect(&probe, &SnmpProbe::finished, [&c](const ProbeOutcome& o) { c.outcomes << o; });
    QObject::connect(&probe, &SnmpProbe::status, [&c](const ProbeStatus& s) { c.statuses << s; });
    QObject::connect(&probe, &SnmpProbe::idle, [&c] { c.idle = true; });
}

SnmpProbe::Options options(quint16 port, int timeoutMs) {
    SnmpProbe::Options o;
    o.prober.port = port;
    o.prober.answerTimeoutMs = timeoutMs;
    return o;
}

TEST(SnmpProbe, AgainstNetSnmpSnmpd) {
    const QString host = QStringLiteral("127.0.93.1");
    const quint16 port = freePort(host);
    ASSERT_NE(port, 0);
    Snmpd snmpd(host, port, "KORVAnet K70 Ver 02.00 V02.01(00) 2020/01/01");
    ASSERT_TRUE(snmpd.ready()) << snmpd.error().toStdString();

    Records records;
    const QList<ProbeTarget> targets = {
        records.add("ok", host),
        // snmpd ignores a community it does not know: no answer, the record stays as it was.
        records.add("wrong community", host, "private"),
        // Nobody listens here: the ICMP port-unreachable is no answer too.
        records.add("nobody", "127.0.93.2"),
        records.add("no address", ""),
    };
    const QByteArray wrongBefore = records.bytes("wrong community");
    const QByteArray nobodyBefore = records.bytes("nobody");

    SnmpProbe probe(options(port, 700));
    Collected c;
    collect(probe, c);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(probe.start(targets), 3);
    // "確認中" is shown for each started probe before start() returns, nothing for the empty address.
    ASSERT_EQ(c.statuses.size(), 3);
    for (const ProbeStatus& s : c.statuses) {
        EXPECT_EQ(s.version, SnmpProbe::kChecking);
        EXPECT_FALSE(s.modelShown);
    }
    ASSERT_TRUE(waitUntil([&] { return c.idle; }, 5000));
    EXPECT_LT(t.elapsed(), 3000); // one wait of 700 ms, no retry

    ASSERT_EQ(c.outcomes.size(), 3);
    const ProbeOutcome ok = c.of(records.path("ok"));
    EXPECT_EQ(ok.kind, ProbeOutcome::Kind::Answered);
    EXPECT_EQ(ok.model, "k70v2");
    EXPECT_EQ(ok.version, "V02.01(00) 2020/01/01");
    EXPECT_EQ(records.model("ok"), "k70v2");
    EXPECT_EQ(records.version("ok"), "V02.01(00) 2020/01/01");
    EXPECT_EQ(ok.shown.model, "k70v2");

    for (const char* name : {"wrong community", "nobody"}) {
        const ProbeOutcome o = c.of(records.path(name));
        EXPECT_EQ(o.kind, ProbeOutcome::Kind::NoAnswer) << name;
        EXPECT_EQ(o.shown.model, "") << name;
        EXPECT_EQ(o.shown.version, SnmpProbe::kFailed) << name;
    }
    EXPECT_EQ(records.bytes("wrong community"), wrongBefore);
    EXPECT_EQ(records.bytes("nobody"), nobodyBefore);
}

TEST(SnmpProbe, EveryResultReachesTheRecordItWasStartedFor) {
    // 250 routers of every model, each with its own version, on one agent socket.
    const quint16 port = freePort(QStringLiteral("0.0.0.0"));
    ASSERT_NE(port, 0);
    const QStringList models = {"k5", "k7", "k7v2", "k9", "k9v2", "k70", "k70v2", "j4", "j6", "k3"};
    QJsonArray routers;
    for (int i = 0; i < 250; ++i) {
        const QString model = models[i % models.size()];
        // Version-1 models run 01.x firmware, so the text carries no "V02." marker.
        const QString version = QStringLiteral("%1.%2(00)")
                                    .arg(model.endsWith("v2") ? "02" : "01")
                                    .arg(i, 3, 10, QLatin1Char('0'));
        routers.append(QJsonObject{{"address", QStringLiteral("127.0.94.%1").arg(i + 1)},
                                   {"model", model},
                                   {"sides", QJsonObject{{"A", QJsonObject{{"version", version}}}}}});
    }
    // A silent router and one with another community.
    routers.append(QJsonObject{{"address", "127.0.95.1"}, {"snmp", QJsonObject{{"silent", true}}}});
    routers.append(QJsonObject{{"address", "127.0.95.2"}, {"snmp", QJsonObject{{"community", "secret"}}}});
    routers.append(QJsonObject{{"address", "127.0.95.3"},
                               {"model", "k5"},
                               {"snmp", QJsonObject{{"sysDescr", "line one\r\nVer 1 V1.0\r\n x"}}}});
    auto fleet = startFleet(QJsonObject{{"routers", routers}}, port, std::nullopt);

    Records records;
    QList<ProbeTarget> targets;
    for (int i = 0; i < 250; ++i)
        targets << records.add(QStringLiteral("r%1").arg(i), QStringLiteral("127.0.94.%1").arg(i + 1));
    // The same router twice: both probes are answered (one after the other).
    targets << records.add("again", "127.0.94.1");
    targets << records.add("silent", "127.0.95.1");
    targets << records.add("community", "127.0.95.2");
    targets << records.add("multiline", "127.0.95.3");

    SnmpProbe::Options o = options(port, 500);
    o.prober.maxInFlight = 40; // fewer than the routers: the rest queue
    SnmpProbe probe(o);
    Collected c;
    collect(probe, c);
    probe.start(targets);
    ASSERT_TRUE(waitUntil([&] { return c.idle; }, 20000));
    ASSERT_EQ(c.outcomes.size(), targets.size());

    for (int i = 0; i < 250; ++i) {
        const QString name = QStringLiteral("r%1").arg(i);
        const QString model = models[i % models.size()];
        const QString version = QStringLiteral("V%1.%2(00)")
                                    .arg(model.endsWith("v2") ? "02" : "01")
                                    .arg(i, 3, 10, QLatin1Char('0'));
        EXPECT_EQ(records.model(name), model) << name.toStdString();
        EXPECT_EQ(records.version(name), version) << name.toStdString();
    }
    EXPECT_EQ(c.of(records.path("again")).kind, ProbeOutcome::Kind::Answered);
    EXPECT_EQ(records.model("again"), "k5");
    for (const char* name : {"silent", "community"}) {
        EXPECT_EQ(c.of(records.path(name)).kind, ProbeOutcome::Kind::NoAnswer) << name;
        EXPECT_EQ(records.model(name), "old") << name;
    }
    // A version with a line break inside cannot be one record line: refused, record untouched.
    const ProbeOutcome multi = c.of(records.path("multiline"));
    EXPECT_EQ(multi.kind, ProbeOutcome::Kind::NotWritten);
    EXPECT_EQ(multi.version, "V1.0\r\n x");
    EXPECT_EQ(multi.shown.model, "error");
    EXPECT_EQ(records.version("multiline"), "old version");
}

// The window's way: the probe on a thread of its own, results queued to this thread one at a time.
TEST(SnmpProbe, RunsOnAThreadOfItsOwn) {
    const quint16 port = freePort(QStringLiteral("0.0.0.0"));
    ASSERT_NE(port, 0);
    QJsonArray routers;
    for (int i = 1; i <= 20; ++i)
        routers.append(QJsonObject{
            {"address", QStringLiteral("127.0.96.%1").arg(i)},
            {"model", "k5"},
            {"sides", QJsonObject{{"A", QJsonObject{{"version", QStringLiteral("01.%1").arg(i)}}}}}});
    auto fleet = startFleet(QJsonObject{{"routers", routers}}, port, std::nullopt);
    Records records;
    QList<ProbeTarget> targets;
    for (int i = 1; i <= 20; ++i)
        targets << records.add(QStringLiteral("r%1").arg(i), QStringLiteral("127.0.96.%1").arg(i));

    QThread worker;
    auto* probe = new SnmpProbe(options(port, 2000));
    probe->moveToThread(&worker);
    QObject::connect(&worker, &QThread::finished, probe, &QObject::deleteLater);
    Collected c;
    QObject receiver; // lives on this thread: the connections below are queued
    QObject::connect(probe, &SnmpProbe::finished, &receiver, [&c](const ProbeOutcome& o) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        c.outcomes << o;
    });
    QObject::connect(probe, &SnmpProbe::idle, &receiver, [&c] { c.idle = true; });
    worker.start();
    QMetaObject::invokeMethod(probe, [probe, targets] { probe->start(targets); });
    EXPECT_TRUE(waitUntil([&] { return c.idle; }, 10000));
    worker.quit();
    worker.wait();
    ASSERT_EQ(c.outcomes.size(), 20);
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(records.version(QStringLiteral("r%1").arg(i)), QStringLiteral("V01.%1").arg(i)) << i;
}

// A scripted agent: it reads each request's community and request-id and answers as the test says.
class ScriptedAgent {
  public:
    struct Request {
        QByteArray community;
        QByteArray requestId; // the INTEGER's content bytes as sent
        QHostAddress from;
        quint16 port = 0;
    };

    explicit ScriptedAgent(const QString& host) {
        port = freePort(host);
        m_ok = port != 0 && m_socket.bind(QHostAddress(host), port) &&
               m_other.bind(QHostAddress(QStringLiteral("127.0.97.2")), 0);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket.receiveDatagram();
                // Our requests are short: every length fits one byte. SEQUENCE, version, community,
                // GetRequest, request-id.
                const QByteArray b = d.data();
                Request r;
                const int communityLength = quint8(b.at(6));
                r.community = b.mid(7, communityLength);
                const int id = 7 + communityLength + 2;
                r.requestId = b.mid(id + 2, quint8(b.at(id + 1)));
                r.from = d.senderAddress();
                r.port = quint16(d.senderPort());
                requests << r;
                if (onRequest)
                    onRequest(r);
            }
        });
    }
    bool ok() const { return m_ok; }

    static QByteArray answer(const QByteArray& community, const QByteArray& requestId,
                             const QByteArray& sysDescr) {
        const auto tlv = [](char tag, const QByteArray& content) {
            return QByteArray(1, tag) + char(content.size()) + content;
        };
        const QByteArray zero = QByteArray::fromHex("020100");
        const QByteArray binding =
            tlv(0x30, tlv(0x06, QByteArray::fromHex("2b06010201010100")) + tlv(0x04, sysDescr));
        return tlv(0x30, zero + tlv(0x04, community) +
                             tlv(char(0xA2), tlv(0x02, requestId) + zero + zero + tlv(0x30, binding)));
    }
    void send(const Request& to, const QByteArray& datagram, bool fromOtherAddress = false) {
        (fromOtherAddress ? m_other : m_socket).writeDatagram(datagram, to.from, to.port);
    }

    quint16 port = 0;
    QList<Request> requests;
    std::function<void(const Request&)> onRequest;

  private:
    QUdpSocket m_socket;
    QUdpSocket m_other;
    bool m_ok = false;
};

// Records a and b share an address. Just before b's true answer, b's request gets a false one: a's
// answer coming after a's time limit, an answer with a's community, one with a's (finished) id, or
// one from another address. None of them may reach b's record; each is dropped and counted.
TEST(SnmpProbe, AnAnswerCountsOnlyForItsOwnRequest) {
    enum class Forgery { LateAnswerOfA, OtherCommunity, StaleId, OtherSource };
    const struct {
        const char* name;
        Forgery forgery;
    } cases[] = {{"a's late answer", Forgery::LateAnswerOfA},
                 {"another community", Forgery::OtherCommunity},
                 {"a's finished id", Forgery::StaleId},
                 {"another source address", Forgery::OtherSource}};
    const QByteArray textA = "KORVAnet K5 Ver 1 V01.05";
    const QByteArray textB = "KORVAnet K9 Ver 1 V01.09";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(QStringLiteral("127.0.97.1"));
        ASSERT_TRUE(agent.ok());
        Records records;
        const QList<ProbeTarget> targets = {records.add("a", "127.0.97.1", "commA"),
                                            records.add("b", "127.0.97.1", "commB")};
        agent.onRequest = [&](const ScriptedAgent::Request& r) {
            if (r.community == "commA") {
                // a's request waits unanswered for its time limit in the first case only.
                if (c.forgery != Forgery::LateAnswerOfA)
                    agent.send(r, ScriptedAgent::answer("commA", r.requestId, textA));
                return;
            }
            // b's request is sent only once a's has ended: one request per address at a time.
            const ScriptedAgent::Request& a = agent.requests.first();
            switch (c.forgery) {
            case Forgery::LateAnswerOfA:
                agent.send(r, ScriptedAgent::answer("commA", a.requestId, textA));
                break;
            case Forgery::OtherCommunity:
                agent.send(r, ScriptedAgent::answer("commA", r.requestId, textA));
                break;
            case Forgery::StaleId:
                agent.send(r, ScriptedAgent::answer("commB", a.requestId, textA));
                break;
            case Forgery::OtherSource:
                agent.send(r, ScriptedAgent::answer("commB", r.requestId, textA), true);
                break;
            }
            agent.send(r, ScriptedAgent::answer("commB", r.requestId, textB));
        };

        // The time limit only ends a's wait in the first case; every answer is sent as soon as its
        // request arrives, so a generous limit costs nothing but that one wait.
        SnmpProbe probe(options(agent.port, 1500));
        Collected col;
        collect(probe, col);
        probe.start(targets);
        ASSERT_TRUE(waitUntil([&] { return col.idle; }, 20000));
        ASSERT_EQ(agent.requests.size(), 2);
        EXPECT_NE(agent.requests[0].requestId, agent.requests[1].requestId);

        EXPECT_EQ(col.of(records.path("b")).kind, ProbeOutcome::Kind::Answered);
        EXPECT_EQ(records.model("b"), "k9");
        EXPECT_EQ(records.version("b"), "V01.09");
        if (c.forgery == Forgery::LateAnswerOfA) {
            EXPECT_EQ(col.of(records.path("a")).kind, ProbeOutcome::Kind::NoAnswer);
            EXPECT_EQ(records.model("a"), "old");
        } else {
            EXPECT_EQ(records.model("a"), "k5");
        }
        // The false answer is read before b's true one, which ends the probe.
        EXPECT_EQ(probe.droppedAnswers(), 1u);
    }
}

TEST(SnmpProbe, NamesAreLookedUpAndBadOnesFail) {
    Records records;
    SnmpProbe probe(options(freePort("127.0.0.1"), 300));
    Collected c;
    collect(probe, c);
    probe.start(
        {records.add("bad", "no-such-host.invalid"), records.add("bad community", "127.0.96.1", "～〜")});
    ASSERT_TRUE(waitUntil([&] { return c.idle; }, 15000));
    ASSERT_EQ(c.outcomes.size(), 2);
    for (const ProbeOutcome& o : c.outcomes) {
        EXPECT_EQ(o.kind, ProbeOutcome::Kind::NoAnswer);
        EXPECT_FALSE(o.detail.isEmpty());
    }
    EXPECT_EQ(records.model("bad"), "old");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
