// The simulator's rules without the program around them: checksum, firmware header, boot lines, the
// fleet file, and the fleet embedded in a test process.
#include "core/Error.h"
#include "sim/SimCrc32.h"
#include "sim/router/SimFirmwareImage.h"
#include "sim/router/SimFleet.h"
#include "sim/router/SimFleetFile.h"
#include "sim/router/SimRouterState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

namespace {

// Calls the simulator's checksum, image, boot line and fleet file code directly, mostly through
// tables of input and expected result. The checksum is compared with a known value and with zlib,
// and the parsers with the exact value or the message they must give. wholeDocument() is the
// reference for the fleet's state text, both for fleets that are only constructed and for one that
// runs. Only the last test creates a QCoreApplication, opens ports and starts curl; it owns
// everything it needs, so the tests do not depend on each other's order.
TEST(SimCrc32, MatchesTheStandardCheckValueInAnyChunking) {
    const QByteArray data = "123456789";
    SimCrc32 whole;
    whole.add(data.constData(), data.size());
    EXPECT_EQ(whole.value(), 0xCBF43926u);

    // Lengths around the eight-byte stride, fed in uneven pieces, give the same result as one piece.
    QByteArray longer;
    for (int i = 0; i < 1000; ++i)
        longer += char(i * 37);
    SimCrc32 one;
    one.add(longer.constData(), longer.size());
    SimCrc32 pieces;
    // The piece size runs from 1 to 13 and starts over. Ten rounds of 91 bytes and the steps 1 to
    // 12 reach byte 988, where the next step of 13 is cut to the 12 bytes left. The position moves
    // by the old step before the new one is computed.
    for (int at = 0, step = 1; at < longer.size(); at += step, step = step % 13 + 1)
        pieces.add(longer.constData() + at, std::min<qint64>(step, longer.size() - at));
    EXPECT_EQ(pieces.value(), one.value());
}

// Against zlib, over every length and alignment around the wide path's 64- and 16-byte steps, a
// megabyte, and a stream fed in pieces of every size class an image arrives in.
TEST(SimCrc32, MatchesZlibAtEveryLengthAndAlignment) {
    // The constant seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(25);
    QByteArray data(1 << 20, Qt::Uninitialized);
    for (char& c : data)
        c = char(rng());
    // Starts from 0, zlib's initial value, which is also its result for zero bytes. The narrowing
    // to uInt is harmless for the lengths used here, at most one megabyte.
    const auto zlibCrc = [](const char* p, qint64 n) {
        return quint32(crc32(0, reinterpret_cast<const Bytef*>(p), uInt(n)));
    };
    // The offset moves the start through 16 neighbouring addresses, and the lengths include zero.
    // Up to 300 bytes cover four blocks of 64 with every possible remainder after them.
    for (int offset = 0; offset < 16; ++offset)
        for (int length = 0; length <= 300; ++length) {
            SimCrc32 c;
            c.add(data.constData() + offset, length);
            ASSERT_EQ(c.value(), zlibCrc(data.constData() + offset, length)) << offset << " " << length;
        }
    const quint32 whole = zlibCrc(data.constData(), data.size());
    // The first size feeds everything at once. 4095 leaves a last piece of 256 bytes, and 63 stays
    // just under a 64-byte block, so no single call has a full one.
    for (const qint64 piece : {qint64(1) << 20, qint64(65536), qint64(4095), qint64(100), qint64(63)}) {
        SimCrc32 c;
        for (qint64 at = 0; at < data.size(); at += piece)
            c.add(data.constData() + at, std::min(piece, qint64(data.size()) - at));
        EXPECT_EQ(c.value(), whole) << piece;
    }
}

TEST(SimFirmwareImage, HeaderRules) {
    struct Case {
        QByteArray image;
        bool complete;
        bool valid;
        // Holds the exact version for a valid image, and otherwise the beginning of the reason, so
        // a row may leave out the end of a message.
        const char* versionOrReason;
    };
    const QByteArray body(600, 'x');
    // A stated size counts the header as well: 22 bytes of header and "ab" make 24, so 15 is
    // refused. With 300 nines the LF comes at index 315, past the search limit, while 65 nines
    // leave it at index 80, so there the header is found and its version refused. The interrupted
    // image has 25 + 600 = 625 bytes and would be valid if complete.
    const Case cases[] = {
        {"KORVA-FIRM k70 02.01(00)\n" + body, true, true, "02.01(00)"},
        {"KORVA-FIRM k70 02.01(00)\r\n" + body, true, true, "02.01(00)"},
        {"KORVA-FIRM k70 1.0 15\n" + QByteArray("ab"), true, false, "header says 15 bytes, received 24"},
        {"KORVA-FIRM k70 1.0 24\n" + QByteArray("ab"), true, true, "1.0"},
        {"KORVA-FIRM k70v2 02.01\n" + body, true, false, "image for model k70v2, router is k70"},
        {"KORVA-FIRM K70 02.01\n" + body, true, false, "image for model K70"},
        {"korva-firm k70 02.01\n" + body, true, false, "no KORVA-FIRM header"},
        {"KORVA-FIRM k70\n" + body, true, false, "no KORVA-FIRM header"},
        {"KORVA-FIRM k70 02.01 12 extra\n" + body, true, false, "no KORVA-FIRM header"},
        {"KORVA-FIRM k70 " + QByteArray(300, '9') + "\n", true, false,
         "no KORVA-FIRM header"}, // no LF in 256
        {"KORVA-FIRM k70 " + QByteArray(65, '9') + "\n", true, false, "bad version"},
        {"KORVA-FIRM k70 x -3\n", true, false, "bad size"},
        {body, true, false, "no KORVA-FIRM header"},
        {"", true, false, "empty image"},
        {"KORVA-FIRM k70 02.01(00)\n" + body, false, false, "transfer broken off after 625 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.left(40).toStdString());
        // Fed in small pieces, so the header arrives split.
        SimFirmwareImage img(QStringLiteral("k70"));
        // Seven bytes is less than the ten of "KORVA-FIRM", so even that word is split between
        // calls. For the empty image the loop does not run and finish() judges an object that was
        // never fed.
        for (qsizetype at = 0; at < c.image.size(); at += 7)
            img.add(c.image.constData() + at, std::min<qsizetype>(7, c.image.size() - at));
        const SimFirmwareImage::Verdict v = img.finish(c.complete);
        EXPECT_EQ(v.valid, c.valid) << v.reason.toStdString();
        // The size is what was received, whatever the header claims and whether or not the image
        // is valid.
        EXPECT_EQ(v.size, c.image.size());
        if (c.valid)
            EXPECT_EQ(v.version, QString::fromLatin1(c.versionOrReason));
        else
            EXPECT_TRUE(v.reason.startsWith(QString::fromLatin1(c.versionOrReason)))
                << v.reason.toStdString();
    }
}

TEST(SimRouterTexts, BootSelectionLines) {
    struct Case {
        QByteArray content;
        // Side A is 0, so an empty optional is needed to tell a refused text from a valid choice.
        std::optional<int> side;
    };
    // Blank lines are skipped and the final line end may be left out, but a text with nothing
    // except blank lines selects no side. Prefix and suffix must match exactly: a second space or
    // the .cfg ending is refused.
    const Case cases[] = {
        {"boot firmware SIDE-A.frm\r\n", 0},
        {"boot firmware SIDE-B.frm", 1},
        {"boot firmware SIDE-A.frm\r\n\r\nboot firmware SIDE-B.frm\r\n", 1}, // last one wins
        {"", std::nullopt},
        {"\r\n", std::nullopt},
        {"boot firmware SIDE-C.frm\r\n", std::nullopt},
        {"boot firmware SIDE-A.cfg\r\n", std::nullopt},
        {"boot firmware  SIDE-A.frm\r\n", std::nullopt},
        {"boot firmware SIDE-A.frm\r\nreboot\r\n", std::nullopt}, // any bad line spoils the whole
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimRouterTexts::parseBootSelection(c.content, "boot firmware ", ".frm"), c.side)
            << c.content.constData();
}

TEST(SimFleetFile, DefaultsCountAndOwnValues) {
    const QList<SimRouterConfig> routers = SimFleetFile::parse(R"({
        "defaults": {"password": "pw", "model": "k9", "faults": {"unreachableSeconds": 7}},
        "routers": [
          {"address": "127.0.2.254", "count": 3, "port": 2121},
          {"address": "127.0.5.1", "model": "k3", "user": "admin", "noPassword": true, "bootConfig": "B",
           "sides": {"A": {"version": "9.9", "invalid": true, "config": "c\r\n"}},
           "faults": {"refuseStore": ["SIDE-A.cfg"], "dropAfterBytes": 10, "bytesPerSecond": 5000}}
        ]})",
                                                               QStringLiteral("t"));
    ASSERT_EQ(routers.size(), 4);
    EXPECT_EQ(routers[0].address.toString(), "127.0.2.254");
    EXPECT_EQ(routers[2].address.toString(), "127.0.3.0"); // counts across the octet
    EXPECT_EQ(routers[2].port, 2121);
    EXPECT_EQ(routers[2].model, "k9");
    EXPECT_EQ(routers[2].password, "pw");
    EXPECT_EQ(routers[2].faults.unreachableSeconds, 7);
    // No sides are given for these routers, so the configuration is generated, with the router's
    // own address in the host name.
    EXPECT_TRUE(routers[2].sides[1].config.contains("hostname router-127-0-3-0"));

    const SimRouterConfig& r = routers[3];
    // -1 marks a router for which the file states no port.
    EXPECT_EQ(r.port, -1);
    EXPECT_EQ(r.model, "k3");
    EXPECT_EQ(r.user, "admin");
    EXPECT_TRUE(r.noPassword);
    // The letters A and B become the indexes 0 and 1, the same ones used for sides[].
    EXPECT_EQ(r.bootConfig, 1);
    EXPECT_EQ(r.sides[0].version, "9.9");
    EXPECT_TRUE(r.sides[0].invalid);
    EXPECT_EQ(r.sides[0].config, "c\r\n");
    EXPECT_EQ(r.faults.refusedStoreNames, QList<QByteArray>{"SIDE-A.cfg"});
    EXPECT_EQ(r.faults.dropAfterBytes, 10);
    EXPECT_EQ(r.faults.bytesPerSecond, 5000);
    EXPECT_EQ(r.faults.unreachableSeconds, 7); // defaults' faults merge key by key
}

TEST(SimFleetFile, MistakesAreNamed) {
    struct Case {
        const char* json;
        // A fragment that the message must contain; the leading "t" in some of them is the source
        // name passed to parse().
        const char* message;
    };
    const Case cases[] = {
        {"{", "t: offset"},
        {R"({"routers": []})", "t: routers: must be a list of at least one router"},
        {R"({"routers": [{"address": "10.0.0.1"}]})", "is not an IPv4 loopback address"},
        {R"({"routers": [{"address": "::1"}]})", "is not an IPv4 loopback address"},
        {R"({"routers": [{}]})", "routers[0]: needs an \"address\""},
        {R"({"routers": [{"address": "127.0.0.2", "modle": "k5"}]})", "routers[0]: unknown key \"modle\""},
        {R"({"routers": [{"address": "127.0.0.2", "model": "K70"}]})", "\"K70\" is not a model key"},
        {R"({"routers": [{"address": "127.0.0.2", "port": 70000}]})",
         "routers[0].port: must be a whole number"},
        {R"({"routers": [{"address": "127.0.0.2", "bootFirmware": "C"}]})", "must be \"A\" or \"B\""},
        {R"({"routers": [{"address": "127.0.0.2", "sides": {"A": {"version": "1 0"}}}]})", "printable ASCII"},
        {R"({"routers": [{"address": "127.0.0.2", "model": "j4", "sides": {"B": {"version": "1"}}}]})",
         "single-image model"},
        {R"({"routers": [{"address": "127.0.0.2", "password": "〜"}]})", "routers[0].password:"},
        {R"({"routers": [{"address": "127.0.0.2", "faults": {"refuseStore": 3}}]})", "true, false or a list"},
        {R"({"routers": [{"address": "127.0.0.2", "faults": {"dropAfterBytes": 1.5}}]})", "whole number"},
        {R"({"routers": [{"address": "127.0.0.2"}, {"address": "127.0.0.1", "count": 2}]})",
         "127.0.0.2 appears twice"},
        {R"({"routers": [{"address": "127.255.255.255", "count": 2}]})", "runs past"},
    };
    for (const Case& c : cases) {
        try {
            SimFleetFile::parse(c.json, QStringLiteral("t"));
            // Reached only if parse() returned normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.message))) << e.message().toStdString();
        }
    }
}

// The whole fleet's state as QJsonDocument writes it in one go.
QByteArray wholeDocument(const SimFleet& fleet) {
    QJsonArray routers;
    for (int i = 0; i < fleet.size(); ++i)
        routers.append(fleet.router(i)->stateJson());
    // The indented form is part of the expectation, since the comparison is byte for byte, white
    // space included.
    return QJsonDocument(QJsonObject{{"routers", routers}}).toJson(QJsonDocument::Indented);
}

// The state file is put together from each router's kept entry; byte for byte what serialising the
// whole fleet at once gives, whatever the routers hold.
TEST(SimRouterFleet, StateDocumentFromKeptEntriesIsTheWholeDocument) {
    // The fleets cover one router, several with separators between their entries, and texts that
    // JSON has to escape: quotes, backslashes, a tab, a control character and Japanese. The last
    // one needs the j delimiter because "03.00(01)" contains the sequence that would end a plain
    // raw string.
    const char* fleets[] = {
        R"({"routers": [{"address": "127.0.9.210"}]})",
        R"({"routers": [{"address": "127.0.9.211", "count": 3}, {"address": "127.0.9.220", "model": "j4"}]})",
        R"j({"routers": [{"address": "127.0.9.230", "model": "k3", "firminfo": "IMAGE FIRM VER:01.00(00)\r\n",
            "confinfo": "x \"quoted\" \\ back\tslash\r\n"},
           {"address": "127.0.9.231", "sides": {"A": {"version": "03.00(01)", "invalid": true},
            "B": {"config": "hostname \"東京\"\r\n\u0001\r\n"}}, "bootFirmware": "B", "bootConfig": "B"}]})j",
    };
    for (const char* json : fleets) {
        // The fleet is constructed but not started; its state can be read without that.
        SimFleet fleet(SimFleetFile::parse(json, QStringLiteral("t")), SimFleetOptions{});
        EXPECT_EQ(fleet.stateDocument(), wholeDocument(fleet)) << json;
    }
    // The fleet file must name at least one router, so an empty fleet can only be built directly.
    SimFleet empty({}, SimFleetOptions{});
    EXPECT_EQ(empty.stateDocument(), wholeDocument(empty));
}

// The library runs the routers inside another program's event loop, as a test of another part can.
TEST(SimRouterFleet, RunsInProcess) {
    // Declared before the application, which refers to them, so they are destroyed after it.
    int argc = 1;
    char name[] = "test_sim_units";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Declared before the fleet so that the directory with the log and state files outlives it.
    QTemporaryDir dir;
    SimFleetOptions options;
    // Port 0 lets the system choose a free port; the real one is read from endpoint() when the URL
    // is built.
    options.port = 0;
    options.logPath = dir.filePath(QStringLiteral("log"));
    options.statePath = dir.filePath(QStringLiteral("state.json"));
    SimFleet fleet(SimFleetFile::parse(R"({"routers": [{"address": "127.0.9.200", "password": "pw"},
                                                       {"address": "127.0.9.201", "password": "pw"}]})",
                                       QStringLiteral("t")),
                   options);
    fleet.start();
    ASSERT_TRUE(fleet.readyLine().startsWith(QStringLiteral("READY 127.0.9.200:")));

    QFile upload(dir.filePath(QStringLiteral("cfg")));
    ASSERT_TRUE(upload.open(QIODevice::WriteOnly));
    upload.write("hostname embedded\r\n");
    // Closing flushes the text to disk before curl opens the file.
    upload.close();
    QProcess curl;
    // The routers answer from this thread's event loop, so a blocking wait for curl would keep
    // them from serving it. The loop runs until curl finishes or 20 seconds pass, which is longer
    // than curl's own limit of 15.
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    curl.start(QStringLiteral("curl"),
               {"-sS", "--max-time", "15", "--disable-epsv", "-T", upload.fileName(),
                QStringLiteral("ftp://root:pw@%1/SIDE-B.cfg").arg(fleet.router(0)->endpoint())});
    loop.exec();
    // Still running here means that the timer ended the loop, not curl.
    ASSERT_EQ(curl.state(), QProcess::NotRunning);
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().constData();
    EXPECT_EQ(fleet.router(0)->state().sides[1].config, "hostname embedded\r\n");
    // Side A was not written, so it still starts with the generated configuration, of which the
    // first nine characters are compared.
    EXPECT_EQ(fleet.router(0)->state().sides[0].config.left(9), "! K70 SID");
    // The file after the change holds the changed router's new entry beside the other's kept one.
    QFile state(options.statePath);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QByteArray written = state.readAll();
    EXPECT_TRUE(written.contains("hostname embedded")) << written.constData();
    EXPECT_EQ(written, wholeDocument(fleet));
}

} // namespace
