#include "ProbeTestSupport.h"

#include "core/crypto/PasswordCipher.h"
#include "core/probes/TelnetProbe.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace probetest;

namespace {

// Used both to encipher the passwords in add() and as the probe's pass phrase; the two must agree,
// or the probe could not recover the passwords.
const QByteArray kPhrase = "abcde";

struct Collected {
    QList<ProbeOutcome> outcomes;
    QHash<QString, QStringList> shown; // record path -> "model / version" in order
    bool idle = false;
    ProbeOutcome of(const QString& recordPath) const {
        for (const ProbeOutcome& o : outcomes)
            if (o.recordPath == recordPath)
                return o;
        // A path without an outcome gives a default one, not a failure; run() has compared the
        // number of outcomes with the targets by then.
        return {};
    }
};

// GoogleTest builds a new fixture for each test, so records and results start empty. Call run()
// once per test: it does not reset `c`, and a second call would find idle already true and would
// not wait.
class TelnetProbeTest : public ::testing::Test {
  protected:
    // Routers at 127.0.97.N from `routers`, their Telnet services on one free port.
    void startRouters(QJsonArray routers) {
        // The port is looked up on the first address only but serves all of them, since the probe
        // takes a single port for its targets.
        m_port = freePort("127.0.97.1");
        ASSERT_NE(m_port, 0);
        // The default password is the one add() uses, so a target logs in unless its test says
        // otherwise. The nullopt stands where the SNMP tests pass their port.
        m_fleet = startFleet(QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}}, {"routers", routers}},
                             std::nullopt, m_port);
    }

    void run(const QList<ProbeTarget>& targets, int dialogueMs = 10000, int maxSessions = 256,
             int connectMs = 3000) {
        TelnetProbe::Options o;
        o.port = m_port;
        // Two separate limits: this one covers a connection that does not open, the next one a
        // router that accepts and then stays silent.
        o.connectTimeoutMs = connectMs;
        o.dialogueTimeoutMs = dialogueMs;
        o.maxSessions = maxSessions;
        o.passPhrase = kPhrase;
        // Local to this call, so the connections below, which capture the fixture, end with it.
        TelnetProbe probe(o);
        QObject::connect(&probe, &TelnetProbe::finished, [this](const ProbeOutcome& x) { c.outcomes << x; });
        QObject::connect(&probe, &TelnetProbe::status, [this](const ProbeStatus& s) {
            // The first status of a path creates its list; later ones are appended, which keeps
            // each record's order even when sessions interleave.
            c.shown[s.recordPath] << s.model + " / " + s.version;
        });
        QObject::connect(&probe, &TelnetProbe::idle, [this] { c.idle = true; });
        probe.start(targets);
        EXPECT_TRUE(c.shown.isEmpty()); // nothing before start() returns
        // The cap is well above the 10 s dialogue limit, so a session that hangs is ended by the
        // probe and not by this wait.
        ASSERT_TRUE(waitUntil([this] { return c.idle; }, 30000));
        ASSERT_EQ(c.outcomes.size(), targets.size());
    }

    // `host` is the last number of the address. The password is given in plain text and enciphered
    // here.
    ProbeTarget add(const QString& name, int host, const QString& password = "pw",
                    const QString& login = "root") {
        return records.add(name, QStringLiteral("127.0.97.%1").arg(host), "public", login,
                           EncipherPassword(password, kPhrase));
    }

    Records records;
    Collected c;
    quint16 m_port = 0;
    std::unique_ptr<SimFleet> m_fleet;
};

TEST_F(TelnetProbeTest, BothPromptStyles) {
    startRouters({QJsonObject{{"address", "127.0.97.1"}, {"model", "k70v2"}},
                  QJsonObject{{"address", "127.0.97.2"},
                              {"model", "k3"},
                              {"sides", QJsonObject{{"A", QJsonObject{{"version", "1.02"}}}}}},
                  // The version follows the side the router boots from.
                  QJsonObject{{"address", "127.0.97.3"},
                              {"model", "k9v2"},
                              {"bootFirmware", "B"},
                              {"sides", QJsonObject{{"B", QJsonObject{{"version", "02.07(01)"}}}}}}});
    run({add("show", 1), add("hereis", 2), add("side B", 3)});

    EXPECT_EQ(c.shown[records.path("show")],
              QStringList({"Connect / 127.0.97.1", "input / login", "input / pass", "input / show version",
                           "k70v2 / V02.01(00)"}));
    EXPECT_EQ(records.model("show"), "k70v2");
    EXPECT_EQ(records.version("show"), "V02.01(00)"); // the CR before the line feed is trimmed
    // The outcome keeps the text as the dialogue cut it, CR included; the status and the record
    // hold the trimmed form.
    EXPECT_EQ(c.of(records.path("show")).version, "V02.01(00)\r");

    // Index 3 is the command, after the Connect, login and pass statuses.
    EXPECT_EQ(c.shown[records.path("hereis")].value(3), "input / hereis");
    EXPECT_EQ(records.model("hereis"), "k3");
    EXPECT_EQ(records.version("hereis"), "V1.02");

    EXPECT_EQ(records.model("side B"), "k9v2");
    EXPECT_EQ(records.version("side B"), "V02.07(01)");
}

TEST_F(TelnetProbeTest, ComplaintsLeaveTheRecord) {
    startRouters(
        {QJsonObject{{"address", "127.0.97.1"}},
         QJsonObject{{"address", "127.0.97.2"}, {"telnet", QJsonObject{{"complaint", "illegal password"}}}},
         QJsonObject{{"address", "127.0.97.3"}, {"telnet", QJsonObject{{"complaint", "no more jobs"}}}},
         // Every text one byte at a time: the prompts and the complaint are still seen.
         QJsonObject{{"address", "127.0.97.4"}, {"telnet", QJsonObject{{"splitBytes", 1}}}}});
    // "wrong" and "wrong split" give a password other than the fleet's "pw"; the other two give
    // the right one and meet the complaint set for their router.
    const QList<ProbeTarget> targets = {add("wrong", 1, "nope"), add("illegal", 2), add("busy", 3),
                                        add("wrong split", 4, "nope")};
    QHash<QString, QByteArray> before;
    for (const char* name : {"wrong", "illegal", "busy", "wrong split"})
        before[records.path(name)] = records.bytes(name);
    run(targets);

    const struct {
        const char* name;
        const char* shown;
    } expected[] = {{"wrong", "error / Login incorrect"},
                    {"illegal", "error / illegal password"},
                    {"busy", "error / no more jobs"},
                    {"wrong split", "error / Login incorrect"}};
    for (const auto& e : expected) {
        const ProbeOutcome o = c.of(records.path(e.name));
        EXPECT_EQ(o.kind, ProbeOutcome::Kind::Complaint) << e.name;
        // Only the last status is compared, because the prompts answered before the complaint show
        // statuses of their own.
        EXPECT_EQ(c.shown[records.path(e.name)].last(), e.shown) << e.name;
        // Comparing bytes also catches a record that was rewritten with the same model and version
        // but changed elsewhere.
        EXPECT_EQ(records.bytes(e.name), before[records.path(e.name)]) << e.name;
    }
}

TEST_F(TelnetProbeTest, VersionAnswerSplitBeforeItsLineFeed) {
    // The answer leaves in two segments, cut before the line feed: the whole first piece is the
    // version, as the dialogue takes each chunk on its own.
    const QString answer = QStringLiteral("Firmware version: V{version}\r\n");
    // 28 is the length of the answer up to its CR: 18 characters of "Firmware version: " and 10 of
    // "V01.05(00)". The CR and line feed are left for the next piece. Another version or answer
    // text needs another number.
    startRouters({QJsonObject{{"address", "127.0.97.1"},
                              {"model", "k70"},
                              {"sides", QJsonObject{{"A", QJsonObject{{"version", "01.05(00)"}}}}},
                              {"telnet", QJsonObject{{"versionAnswer", answer}, {"splitBytes", 28}}}}});
    run({add("split", 1)});
    // A model that is not found does not make the probe fail: the outcome is still Answered, and
    // the empty model is written to the record.
    EXPECT_EQ(c.of(records.path("split")).kind, ProbeOutcome::Kind::Answered);
    EXPECT_EQ(records.version("split"), "Firmware version: V01.05(00)");
    EXPECT_EQ(records.model("split"), ""); // "K70" is not in that piece
}

TEST_F(TelnetProbeTest, TimeLimitsAndRefusals) {
    startRouters({QJsonObject{{"address", "127.0.97.1"}, {"telnet", QJsonObject{{"silent", true}}}}});
    // A listener whose queue is full: the kernel drops further connection attempts unanswered, as a
    // router that has gone away does.
    QTcpServer full;
    // Has to come before listen(), which is when the backlog size is applied.
    full.setListenBacklogSize(0);
    ASSERT_TRUE(full.listen(QHostAddress("127.0.97.2"), m_port));
    QTcpSocket filler;
    filler.connectToHost(QHostAddress("127.0.97.2"), m_port);
    // Waits so that the filler is connected before the probe makes its own attempt.
    ASSERT_TRUE(filler.waitForConnected(2000));

    // Hosts 2 and 9 must stay out of the fleet: the listener above needs the port on host 2, and
    // on host 9 nothing may listen.
    const QList<ProbeTarget> targets = {add("silent", 1), add("no connection", 2), add("refused", 9)};
    QHash<QString, QByteArray> before;
    for (const char* name : {"silent", "no connection", "refused"})
        before[name] = records.bytes(name);
    // Both limits are short, so whichever one applies, the test ends soon.
    run(targets, /*dialogueMs=*/400, 256, /*connectMs=*/400);

    for (const char* name : {"silent", "no connection"}) {
        EXPECT_EQ(c.of(records.path(name)).kind, ProbeOutcome::Kind::TimedOut) << name;
        EXPECT_EQ(c.shown[records.path(name)].last(), "error / timeout") << name;
    }
    // Nothing listens: the row keeps "Connect" and the address.
    EXPECT_EQ(c.of(records.path("refused")).kind, ProbeOutcome::Kind::NoAnswer);
    // The whole list is compared, so an error status added after "Connect" would fail here, in
    // contrast to the timeouts above.
    EXPECT_EQ(c.shown[records.path("refused")], QStringList({"Connect / 127.0.97.9"}));
    for (const char* name : {"silent", "no connection", "refused"})
        EXPECT_EQ(records.bytes(name), before[name]) << name;
}

TEST_F(TelnetProbeTest, RouterClosingBeforeTheAnswerLeavesTheLastStatus) {
    // This router is not probed; starting it is what sets m_port, which the peer below listens on.
    startRouters({QJsonObject{{"address", "127.0.97.1"}}});
    // A peer that asks for the login name, then hangs up on it.
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress("127.0.97.3"), m_port));
    QObject::connect(&peer, &QTcpServer::newConnection, [&peer] {
        QTcpSocket* s = peer.nextPendingConnection();
        s->write("Login: ");
        // Hanging up only once the login name arrives means the probe has already handled the
        // prompt, so "input / login" is shown before the close. An immediate close would not fix
        // that order.
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->disconnectFromHost(); });
    });
    const QList<ProbeTarget> targets = {add("hangs up", 3)};
    const QByteArray before = records.bytes("hangs up");
    run(targets);
    const ProbeOutcome o = c.of(records.path("hangs up"));
    EXPECT_EQ(o.kind, ProbeOutcome::Kind::NoAnswer);
    // A close by the peer adds no error status, unlike a timeout or a complaint.
    EXPECT_EQ(c.shown[records.path("hangs up")].last(), "input / login");
    EXPECT_EQ(records.bytes("hangs up"), before);
}

// With 8 sessions for 60 targets, most have to wait for a free one. Each router has its own
// version, so a result written to the wrong record shows up: r9 must hold k5 and V01.9, r10 j6 and
// V01.10.
TEST_F(TelnetProbeTest, ManyRoutersFewSessionsEachToItsRecord) {
    QJsonArray routers;
    for (int i = 1; i <= 60; ++i)
        routers.append(QJsonObject{
            {"address", QStringLiteral("127.0.97.%1").arg(i)},
            {"model", i % 2 ? "k5" : "j6"},
            {"sides", QJsonObject{{"A", QJsonObject{{"version", QStringLiteral("01.%1").arg(i)}}}}},
            // An empty login password is answered with an empty line.
            {"telnet", i == 7 ? QJsonObject{{"password", ""}} : QJsonObject{}}});
    startRouters(routers);
    QList<ProbeTarget> targets;
    for (int i = 1; i <= 60; ++i) {
        ProbeTarget t = add(QStringLiteral("r%1").arg(i), i);
        if (i == 7)
            t.loginPassword.clear();
        targets << t;
    }
    run(targets, 10000, /*maxSessions=*/8);
    for (int i = 1; i <= 60; ++i) {
        const QString name = QStringLiteral("r%1").arg(i);
        EXPECT_EQ(records.model(name), i % 2 ? "k5" : "j6") << i;
        EXPECT_EQ(records.version(name), QStringLiteral("V01.%1").arg(i)) << i;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Must exist before the tests run, since the sockets and the waits for idle depend on Qt's
    // event handling.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
