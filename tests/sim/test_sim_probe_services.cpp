/*
 * Checks the simulated routers' SNMP and telnet side in stages, from the fleet file to the running
 * program. JSON is parsed into router configurations, a state is derived from each, and the texts
 * made from the two are read back with the table the real probes use. The SNMP agent is then asked
 * over UDP in a fleet inside this process, which needs an application object and its events
 * processed by the test. The last tests start rudosim as a separate process and judge it by its
 * ready text, its ports, its exit code and its error output.
 */
#include "../fixtures/ReadyProcess.h"
#include "core/Error.h"
#include "core/probes/ModelKeyTable.h"
#include "sim/router/SimFleet.h"
#include "sim/router/SimFleetFile.h"
#include "sim/snmp/SimProbeTexts.h"
#include "sim/snmp/SimSnmpAgent.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// Throws RudoError for a fleet that breaks the file's rules, which the refusal cases below rely
// on.
QList<SimRouterConfig> parse(const QByteArray& json) {
    return SimFleetFile::parse(json, QStringLiteral("fleet"));
}

// Defaults are merged key by key, not object by object: the second router has a telnet object of
// its own without splitBytes and still gets 5 from the defaults.
TEST(SimProbeFleetFile, SnmpAndTelnetKeys) {
    const auto routers = parse(R"({"defaults": {"telnet": {"splitBytes": 5}, "snmp": {"community": "c"}},
        "routers": [{"address": "127.0.9.1"},
                    {"address": "127.0.9.2", "model": "k3",
                     "snmp": {"sysDescr": "X {name} {version}", "silent": true},
                     "telnet": {"prompt": ">", "user": "u", "password": "", "complaint": "no more jobs",
                                "silent": true, "versionAnswer": "v", "hereisAnswer": "h"}}]})");
    ASSERT_EQ(routers.size(), 2);
    EXPECT_EQ(routers[0].telnet.splitBytes, 5);
    EXPECT_EQ(routers[0].snmp.community, "c");
    // An unset description stays unset after parsing, which keeps it distinct from a text given in
    // the file.
    EXPECT_FALSE(routers[0].snmp.sysDescr.has_value());
    const SimRouterConfig& r = routers[1];
    EXPECT_EQ(r.snmp.sysDescr, QStringLiteral("X {name} {version}"));
    EXPECT_TRUE(r.snmp.silent);
    EXPECT_EQ(r.telnet.prompt, ">");
    EXPECT_EQ(r.telnet.user, QByteArray("u"));
    EXPECT_EQ(r.telnet.password, QByteArray(""));
    EXPECT_EQ(r.telnet.complaint, "no more jobs");
    EXPECT_TRUE(r.telnet.silent);
    EXPECT_EQ(r.telnet.splitBytes, 5); // from the defaults
    // The placeholders are filled when the text is made, not when the file is parsed. The entry
    // names no version, so 02.01(00) comes from the configuration's own defaults.
    EXPECT_EQ(SimProbeTexts::sysDescr(r, SimRouterState::fromConfig(r)), "X K3 02.01(00)");

    // Each entry breaks one rule: a prompt that is not allowed, an unknown complaint, an unknown
    // key, a number where a boolean belongs, and a string where an object belongs.
    for (const char* bad : {R"({"routers": [{"address": "127.0.9.1", "telnet": {"prompt": "$"}}]})",
                            R"({"routers": [{"address": "127.0.9.1", "telnet": {"complaint": "go away"}}]})",
                            R"({"routers": [{"address": "127.0.9.1", "telnet": {"banner": "x"}}]})",
                            R"({"routers": [{"address": "127.0.9.1", "snmp": {"silent": 1}}]})",
                            R"({"routers": [{"address": "127.0.9.1", "snmp": "public"}]})"}) {
        try {
            parse(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const RudoError& e) {
            // The message has to lead the user to the faulty router, and the dot after the index
            // shows that it goes on to a key within it.
            EXPECT_TRUE(e.message().contains("routers[0].")) << e.message().toStdString();
        }
    }
}

// The default texts of every model read back as that model under the probes' own table, with the
// version of the side the router boots from.
TEST(SimProbeTexts, DefaultsReadBackAsTheirModel) {
    for (const QString& model : SimModels::keys()) {
        SimRouterConfig c;
        c.model = model;
        // The two sides differ in their second number, so a text that quoted the wrong side would
        // fail. A model with one image boots side 0, the others side 1 here: a two-sided model
        // without v2 must report 01.04(00).
        c.sides[0].version = model.endsWith("v2") ? "02.03(00)" : "01.03(00)";
        c.sides[1].version = model.endsWith("v2") ? "02.04(00)" : "01.04(00)";
        c.bootFirmware = SimModels::isSingleImage(model) ? 0 : 1;
        const SimRouterState s = SimRouterState::fromConfig(c);
        const QString booted = SimModels::isSingleImage(model) ? c.sides[0].version : c.sides[1].version;

        const QString descr = SimProbeTexts::sysDescr(c, s);
        EXPECT_EQ(ModelKeyTable::fromSysDescr(descr), model) << descr.toStdString();
        EXPECT_EQ(ModelKeyTable::sysDescrVersion(descr, model), "V" + booted) << descr.toStdString();

        // The prompt style decides which command's answer is tested, so a model is checked against
        // one of the two telnet texts, not both.
        if (SimProbeTexts::promptStyle(c) == ">") {
            const QString answer = SimProbeTexts::versionAnswer(c, s);
            EXPECT_EQ(ModelKeyTable::fromShowVersion(answer), model) << answer.toStdString();
            // The table returns the version together with the character after it, here the
            // carriage return of the line end, so 01.04(00) is read as V01.04(00) plus that
            // character. The description read below ends in a space instead.
            EXPECT_EQ(ModelKeyTable::showVersionVersion(answer), "V" + booted + "\r");
        } else {
            const QString d = ModelKeyTable::hereisDescription(SimProbeTexts::hereisAnswer(c, s));
            EXPECT_EQ(ModelKeyTable::fromDescription(d), model) << d.toStdString();
            EXPECT_EQ(ModelKeyTable::descriptionVersion(d), "V" + booted + " ");
        }
    }
}

TEST(SimSnmpAgent, AnswersFromTheRoutersOwnAddress) {
    int argc = 1;
    char name[] = "test_sim_probe_services";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    SimFleetOptions options;
    options.ftp = false;
    quint16 port = 0;
    // Binding to the wildcard address shows that the port is free on all local IPv4 addresses,
    // since both routers will share it. The socket closes at the end of each round, which frees
    // the port for the fleet. After 50 failed tries the port is still 0 and the assertion stops
    // the test.
    for (int i = 0; i < 50 && port == 0; ++i) {
        const quint16 p = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QUdpSocket s;
        if (s.bind(QHostAddress::AnyIPv4, p))
            port = p;
    }
    ASSERT_NE(port, 0);
    options.snmpPort = port;
    SimFleet fleet(parse(R"({"routers": [{"address": "127.0.9.1", "model": "k5"},
                                         {"address": "127.0.9.2", "model": "j4"}]})"),
                   options);
    fleet.start();

    // GetRequest, request-id 0x1234, community "public", sysDescr.0 with a NULL value (as snmpget sends).
    const QByteArray request = QByteArray::fromHex("302702010004067075626c6963a01a020212340201000201003"
                                                   "00e300c06082b060102010101000500");
    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress::LocalHost, 0));
    for (const char* host : {"127.0.9.2", "127.0.9.1"}) {
        client.writeDatagram(request, QHostAddress(QString::fromLatin1(host)), port);
        QNetworkDatagram answer;
        // The fleet runs inside this process, so events have to be processed here for it to read
        // the request; a blocking wait on the client alone would not do that.
        for (int i = 0; i < 100 && !answer.isValid(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (client.hasPendingDatagrams())
                answer = client.receiveDatagram();
        }
        ASSERT_TRUE(answer.isValid()) << host;
        // Both routers use one port number, so the sender's address is what tells a client which
        // of them answered.
        EXPECT_EQ(answer.senderAddress(), QHostAddress(QString::fromLatin1(host)));
        EXPECT_TRUE(answer.data().contains(QByteArray::fromHex("a2"))) << host;
        EXPECT_TRUE(answer.data().contains(QByteArray::fromHex("02021234"))) << "request-id echoed";
        EXPECT_TRUE(
            answer.data().contains(std::strcmp(host, "127.0.9.1") == 0 ? "KORVAnet K5" : "KORVAnet J4"));
    }
    // Another community, another object, or bytes that are no request.
    const SimRouter* r = fleet.router(0);
    // The replacement has the same length, so the encoded lengths still hold and the community is
    // the sole difference. It also shows that case counts.
    EXPECT_FALSE(SimSnmpAgent::answer(QByteArray(request).replace("public", "PUBLIC"), *r));
    // The outer header announces 39 bytes, but only 18 follow it in this cut.
    EXPECT_FALSE(SimSnmpAgent::answer(request.left(20), *r));
    // An unknown object gets an error reply, where a wrong community gets silence. The swapped
    // identifier is as long as the first, so the message stays well formed.
    const auto other =
        SimSnmpAgent::answer(QByteArray(request).replace(QByteArray::fromHex("2b06010201010100"),
                                                         QByteArray::fromHex("2b06010201010500")),
                             *r);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->contains(QByteArray::fromHex("020102020101"))) << "noSuchName, index 1";
}

// Ports the program chose itself are told in the READY line, and the services answer there.
TEST(SimRoutersProgram, ReadyLineNamesTheProbePortsItTook) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile fleet(dir.filePath("fleet.json"));
    ASSERT_TRUE(fleet.open(QIODevice::WriteOnly));
    fleet.write(
        R"({"routers": [{"address": "127.0.9.11", "model": "k5"}, {"address": "127.0.9.12", "model": "k7"}]})");
    // Closing writes out the buffered JSON before the other process opens the file.
    fleet.close();
    ReadyProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                          {"routers", "--fleet", fleet.fileName(), "--no-ftp", "--snmp-port", "0",
                           "--telnet-port", "0", "--quiet", "--stdin-eof"}))
        << sim.error().toStdString();
    const QStringList words = sim.readyText().split(u' ');
    ASSERT_EQ(words.size(), 4) << sim.readyText().toStdString();
    ASSERT_TRUE(words[2].startsWith("snmp=") && words[3].startsWith("telnet="))
        << sim.readyText().toStdString();
    // The number starts after the prefix, five characters for snmp= and seven for telnet=. Text
    // that is no number converts to 0, which the assertions below refuse.
    const quint16 snmpPort = quint16(words[2].mid(5).toUInt());
    const quint16 telnetPort = quint16(words[3].mid(7).toUInt());
    ASSERT_NE(snmpPort, 0);
    ASSERT_NE(telnetPort, 0);

    // GetRequest for sysDescr.0, community "public".
    const QByteArray request = QByteArray::fromHex("302702010004067075626c6963a01a020212340201000201003"
                                                   "00e300c06082b060102010101000500");
    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress::LocalHost, 0));
    client.writeDatagram(request, QHostAddress(QStringLiteral("127.0.9.12")), snmpPort);
    // A blocking wait works here because the agent runs in another process and needs no events
    // from this one.
    ASSERT_TRUE(client.waitForReadyRead(10000));
    EXPECT_TRUE(client.receiveDatagram().data().contains("KORVAnet K7"));
    for (const char* host : {"127.0.9.11", "127.0.9.12"}) {
        QTcpSocket telnet;
        telnet.connectToHost(QString::fromLatin1(host), telnetPort);
        EXPECT_TRUE(telnet.waitForConnected(10000)) << host;
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimRoutersProgram, PortsAreWholeNumbersAsWritten) {
    for (const char* option : {"--port", "--snmp-port", "--telnet-port"}) {
        // The signed and padded values are ones a lenient conversion could take for 0 or 21, and
        // 65536 is one above the highest port.
        for (const char* value : {"-0", "+21", " 21", "21x", "", "65536"}) {
            QProcess p;
            p.start(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"),
                    {"routers", "--fleet", "/nonexistent/fleet.json", QString::fromLatin1(option),
                     QString::fromLatin1(value)});
            ASSERT_TRUE(p.waitForFinished(10000));
            EXPECT_EQ(p.exitCode(), 1) << option << " '" << value << "'";
            // The fleet file does not exist either, so this text also shows that the port is
            // judged before the file is opened.
            EXPECT_TRUE(p.readAllStandardError().contains("needs a number"))
                << option << " '" << value << "'";
        }
    }
}

} // namespace
