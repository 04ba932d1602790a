#include "ProbeTestSupport.h"

#include "probes/SnmpProbe.h"

#include <QElapsedTimer>
#include <QJsonArray>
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
