// rudosim routers driven from outside: the real program on loopback, curl as an independent FTP client
// in active (PORT) and passive (PASV) mode, and a raw control connection where curl cannot go.
#include "SimTestSupport.h"

#include "core/text/Cp932.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

using namespace simtest;

namespace {

// Drives one simulator process over FTP and checks what its routers answer, store and log, and how
// each configured fault looks to a client. The enumerators index the "routers" array in kFleet, so
// both lists must keep the same order. fleet() adds generated texts to that JSON, and the suite
// fixture starts one Rudosim from the result. Tests act through get, put or a RawFtp connection,
// then compare the replies with state() and logOf(). Because the process is shared, whatever a
// test stores on a router stays there for later tests that use the same one.
enum Router {
    Main = 0,
    Firmware,
    Resets,
    NoLogin,
    StoreRefused,
    DropData,
    DropControl,
    Capped,
    ResetSilent,
    SingleImage,
    FixedReports,
};

// Values under "defaults" serve the routers that do not state their own. The json delimiter is
// needed because the text itself contains a parenthesis followed by a quote, as in 02.01(00)",
// which would end a plain raw string. Backslash escapes reach the JSON parser unchanged, and only
// there become CR and LF.
const char* kFleet = R"json({
  "defaults": {"user": "root", "password": "pw", "model": "k70"},
  "routers": [
    {"address": "127.0.9.1",
     "sides": {"A": {"version": "02.01(00)", "config": "hostname main\r\n"}, "B": {"version": "01.00(00)", "invalid": true}},
     "bootFirmware": "A", "bootConfig": "B"},
    {"address": "127.0.9.11"},
    {"address": "127.0.9.2", "faults": {"unreachableSeconds": 1}},
    {"address": "127.0.9.3", "faults": {"refuseLogin": true}},
    {"address": "127.0.9.4", "faults": {"refuseStore": ["SIDE-B.cfg"]}},
    {"address": "127.0.9.5", "faults": {"dropAfterBytes": 1000}},
    {"address": "127.0.9.6", "faults": {"dropAfterBytes": 1000, "dropControl": true}},
    {"address": "127.0.9.7", "faults": {"bytesPerSecond": 100000}},
    {"address": "127.0.9.8", "faults": {"resetNeverAnswered": true, "unreachableSeconds": 1}},
    {"address": "127.0.9.9", "model": "j6", "noPassword": true, "feat": false, "sides": {"A": {"version": "01.00"}}},
    {"address": "127.0.9.10", "model": "k7",
     "firminfo": "x FIRM VER:01.00 FIRM VER:01.01\r\nside-b invalid\r\n"}
  ]
})json";

QByteArray bigText(int size) {
    QByteArray out;
    for (int i = 0; out.size() < size; ++i)
        out += "interface lan" + QByteArray::number(i) + " mtu 1500\r\n";
    out.truncate(size);
    return out;
}

// Kept as UTF-8 so that one constant serves both uses: fleet() puts it into the JSON as Unicode,
// and the test that reads it back encodes it to CP932 for the comparison.
const QByteArray kJapaneseConfinfo = QStringLiteral("設定情報: SIDE-A 正常\r\n").toUtf8();

QJsonObject fleet() {
    QJsonObject top = QJsonDocument::fromJson(kFleet).object();
    QJsonArray routers = top["routers"].toArray();
    // toObject() returns copies, so each changed level has to be assigned back to its parent, from
    // the side up to the router. A router without "sides" starts from an empty object here and
    // gets the entry created.
    auto setConfig = [&](int i, const char* side, const QByteArray& text) {
        QJsonObject r = routers[i].toObject();
        QJsonObject sides = r["sides"].toObject();
        QJsonObject s = sides[side].toObject();
        s["config"] = QString::fromLatin1(text);
        sides[side] = s;
        r["sides"] = sides;
        routers[i] = r;
    };
    // Longer than this router's dropAfterBytes of 1000, so that a download of it has something
    // left to lose.
    setConfig(DropData, "A", bigText(3000));
    setConfig(Capped, "B", bigText(150000));
    QJsonObject fixed = routers[FixedReports].toObject();
    fixed["confinfo"] = QString::fromUtf8(kJapaneseConfinfo);
    routers[FixedReports] = fixed;
    // The array is a copy as well; without this assignment the returned object would still hold
    // the routers as kFleet wrote them.
    top["routers"] = routers;
    return top;
}

// Puts a predictable body behind the header: bytes 0, 1 and 2 are 7, 138 and 13. As 131 is odd,
// each run of 256 bytes holds every byte value once, CR and LF among them, so a transfer that
// rewrote line ends would change the size or the checksum.
QByteArray image(const QByteArray& header, int bodySize) {
    QByteArray body(bodySize, '\0');
    for (int i = 0; i < bodySize; ++i)
        body[i] = char((i * 131 + 7) & 0xFF);
    return header + body;
}

// The lines of `log` contain `expected` in this order (other lines may come between).
bool inOrder(const QStringList& log, const QStringList& expected) {
    // Counts how many expected lines have been matched so far. Each log line can satisfy one entry
    // at most, so a line expected twice must occur twice. The bound is tested before the index
    // because the loop runs on after the last match.
    int at = 0;
    for (const QString& line : log)
        if (at < expected.size() && line == expected[at])
            ++at;
    return at == expected.size();
}

// Holds the simulator in static members, since gtest builds a new fixture object for each test
// while the process has to last for the whole suite.
class SimRouters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives. The
        // application outlives this function, so these cannot be ordinary locals.
        static int argc = 1;
        static char name[] = "test_sim_routers";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        try {
            s_sim = std::make_unique<Rudosim>(fleet());
        } catch (const std::exception& e) {
            // An exception must not leave the suite's set-up; its text is kept so that SetUp() can
            // show it as the reason in each test.
            s_error = e.what();
        }
    }
    static void TearDownTestSuite() {
        // Null when the start failed; that has already been reported by SetUp().
        if (!s_sim)
            return;
        // The simulator survived every fault and ends cleanly (under the sanitizers: without findings).
        QByteArray err;
        EXPECT_EQ(s_sim->stop(&err), 0) << err.constData();
        // Destroys the object here, after stop() has given its exit code, and not during static
        // destruction at program exit.
        s_sim.reset();
    }
    // A fatal failure in SetUp() makes gtest skip the test body, which is why sim() may
    // dereference the pointer without a check.
    void SetUp() override { ASSERT_TRUE(s_sim) << s_error; }

    Rudosim& sim() { return *s_sim; }
    // The mode options go before the URL. An empty name asks for the directory listing instead of
    // a file.
    CurlResult get(int router, const QString& name, const QStringList& mode = passiveMode()) {
        return curl(mode + QStringList{sim().url(router, name)});
    }
    // Writes the bytes to a local file for curl's -T option. The counter is raised on each call,
    // giving upload-1, upload-2 and so on, so no call overwrites the file of an earlier one.
    CurlResult put(int router, const QString& name, const QByteArray& bytes,
                   const QStringList& mode = passiveMode()) {
        const QString path = writeFile(sim(), QStringLiteral("upload-%1").arg(++s_uploads), bytes);
        return curl(mode + QStringList{"-T", path, sim().url(router, name)});
    }
    // Waits (bounded) until a TCP connection to the router succeeds and it greets.
    bool greetsWithin(int router, int ms) {
        // The elapsed time is looked at only between attempts, so the call can return somewhat
        // later than ms. Each attempt uses a new RawFtp, and the pause keeps refused connections
        // from turning this into a busy loop.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            RawFtp c;
            if (c.connectTo(sim().host(router), sim().port(router), 500))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    static std::unique_ptr<Rudosim> s_sim;
    static std::string s_error;
    static int s_uploads;
};

std::unique_ptr<Rudosim> SimRouters::s_sim;
std::string SimRouters::s_error;
int SimRouters::s_uploads = 0;

TEST_F(SimRouters, ReportsReadInActiveAndPassiveModeAndLogged) {
    const CurlResult firm = get(Main, "FIRMINFO", passiveMode());
    ASSERT_EQ(firm.exitCode, 0) << firm.err.constData();
    // Side B has a version in kFleet but is also marked invalid there, and the mark decides what
    // is reported.
    EXPECT_EQ(firm.out, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n");

    const CurlResult conf = get(Main, "CONFINFO", activeMode());
    ASSERT_EQ(conf.exitCode, 0) << conf.err.constData();
    // The 15 bytes are "hostname main" with 13 characters plus CR and LF.
    EXPECT_TRUE(conf.out.contains("SIDE-A.cfg 15 bytes\r\n")) << conf.out.constData();
    EXPECT_TRUE(conf.out.endsWith("boot configuration SIDE-B.cfg\r\n")) << conf.out.constData();

    const CurlResult listing = get(Main, "", passiveMode());
    ASSERT_EQ(listing.exitCode, 0) << listing.err.constData();
    for (const char* name : {"FIRMINFO", "CONFINFO", "SIDE-A.cfg", "SIDE-B.frm", "BOOTFIRM", "RESET"})
        EXPECT_TRUE(listing.out.contains(name)) << name;

    const QStringList log = sim().logOf(Main);
    EXPECT_TRUE(inOrder(log, {"USER root", "PASS ***", "PASV", "RETR FIRMINFO", "QUIT"}))
        << log.join('\n').toStdString();
    // The client picks its port at run time, so the line is taken from the log instead of being
    // spelled out. If there is none, value(0) gives an empty string and the next check fails
    // cleanly.
    const QString port = log.filter(QStringLiteral("PORT ")).value(0);
    EXPECT_TRUE(port.startsWith(QStringLiteral("PORT 127,0,0,1,"))) << port.toStdString();
    EXPECT_TRUE(inOrder(log, {port, "RETR CONFINFO"}));
    EXPECT_FALSE(sim().rawLog().contains("PASS pw")) << "the password must be masked";
}

TEST_F(SimRouters, ConfigurationWrittenIsReadBackByteForByte) {
    const QByteArray text =
        Cp932::encode(QStringLiteral("hostname 本社ルーター\r\nip route 0.0.0.0/0 10.0.0.1\r\n"));
    // Binary on curl's side: in ASCII mode curl itself would rewrite the line ends.
    const CurlResult stored = put(Main, "SIDE-B.cfg", text, activeMode());
    ASSERT_EQ(stored.exitCode, 0) << stored.err.constData();

    const CurlResult back = get(Main, "SIDE-B.cfg", activeMode());
    ASSERT_EQ(back.exitCode, 0) << back.err.constData();
    EXPECT_EQ(back.out, text);
    // The state holds text where the transfer carried CP932 bytes, so the expected value is
    // decoded first.
    EXPECT_EQ(sim().state(Main)["config"].toObject()["B"].toString(), Cp932::decode(text));
    EXPECT_TRUE(inOrder(sim().logOf(Main), {"STOR SIDE-B.cfg", "RETR SIDE-B.cfg"}));
    // Side A is untouched.
    EXPECT_EQ(get(Main, "SIDE-A.cfg").out, "hostname main\r\n");
}

TEST_F(SimRouters, FirmwareHeaderDecidesTheSidesVersion) {
    struct Case {
        const char* side;
        QByteArray image;
        const char* firminfoLine; // line of the side in FIRMINFO afterwards
    };
    const QByteArray good = image("KORVA-FIRM k70 03.00(01)\r\n", 70000);
    // A header that states the total size: prefix, five digits, LF, body.
    const QByteArray prefix = "KORVA-FIRM k70 03.10(00) ";
    // The stated size covers the header too: 25 bytes of prefix, 5 digits, 1 LF and 50000 of body
    // make 50031. The formula holds only while the total has exactly five digits.
    const QByteArray sized = image(prefix + QByteArray::number(prefix.size() + 5 + 1 + 50000) + "\n", 50000);
    const Case cases[] = {
        {"B", good, "SIDE-B FIRM VER:03.00(01)"},
        {"A", image("KORVA-FIRM k7 09.00\n", 100), "SIDE-A INVALID"},        // other model
        {"A", image("", 5000), "SIDE-A INVALID"},                            // no header
        {"A", image("KORVA-FIRM k70 04.00 99999\n", 100), "SIDE-A INVALID"}, // size does not match
        {"A", sized, "SIDE-A FIRM VER:03.10(00)"},
    };
    // The order matters for side A: it ends with a good image after three bad ones, which shows
    // that an invalid side recovers. Bad images still upload with exit code 0; only the report
    // tells them apart. The one claiming 99999 bytes really has 127.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firminfoLine);
        const CurlResult r = put(Firmware, QStringLiteral("SIDE-%1.frm").arg(c.side), c.image);
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        const QByteArray firm = get(Firmware, "FIRMINFO").out;
        // Splitting at LF leaves the CR on each line, so it is added to the expected text.
        // Comparing whole lines keeps a longer version from passing as a match.
        EXPECT_TRUE(firm.split('\n').contains(QByteArray(c.firminfoLine) + '\r')) << firm.constData();
        const QJsonObject img =
            sim().state(Firmware)["firmware"].toObject()[c.side].toObject()["image"].toObject();
        EXPECT_EQ(img["size"].toInteger(), c.image.size());
        // The checksum is stored as eight lower-case hex digits, padded with zeros on the left.
        EXPECT_EQ(img["crc32"].toString(),
                  QStringLiteral("%1").arg(referenceCrc32(c.image), 8, 16, QLatin1Char('0')));
    }
    EXPECT_TRUE(inOrder(sim().logOf(Firmware), {"TYPE I", "STOR SIDE-B.frm", "RETR FIRMINFO"}));
}

TEST_F(SimRouters, BootSelectionsAreStoredAndReadBack) {
    ASSERT_EQ(put(Firmware, "BOOTFIRM", "boot firmware SIDE-B.frm\r\n").exitCode, 0);
    EXPECT_EQ(get(Firmware, "BOOTFIRM").out, "boot firmware SIDE-B.frm\r\n");
    ASSERT_EQ(put(Firmware, "BOOTCONF", "boot configuration SIDE-A.cfg\r\n").exitCode, 0);
    EXPECT_EQ(get(Firmware, "BOOTCONF").out, "boot configuration SIDE-A.cfg\r\n");

    // A malformed line is refused after the data (550) and changes nothing.
    const CurlResult bad = put(Firmware, "BOOTFIRM", "boot firmware SIDE-C.frm\r\n");
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_TRUE(bad.err.contains("550")) << bad.err.constData();
    EXPECT_EQ(get(Firmware, "BOOTFIRM").out, "boot firmware SIDE-B.frm\r\n");
    // The state names the side by its letter alone, while the BOOTFIRM file carries the whole
    // line.
    EXPECT_EQ(sim().state(Firmware)["bootFirmware"].toString(), "B");
}

TEST_F(SimRouters, ResetMakesTheRouterUnreachableThenItListensAgain) {
    const CurlResult r = put(Resets, "RESET", "boot firmware SIDE-A.frm\r\n");
    EXPECT_TRUE(r.exitCode == 0) << r.err.constData();
    EXPECT_EQ(sim().state(Resets)["resets"].toInt(), 1);

    RawFtp early;
    // This has to follow the upload at once: the router is away for only one second, and a longer
    // delay before this attempt would find it listening again.
    EXPECT_FALSE(early.connectTo(sim().host(Resets), sim().port(Resets), 300))
        << "still listening after RESET";
    EXPECT_TRUE(greetsWithin(Resets, 5000)) << "not back after its unreachable time";
    EXPECT_TRUE(sim().state(Resets)["up"].toBool());
    EXPECT_TRUE(inOrder(sim().logOf(Resets), {"STOR RESET"}));
}

TEST_F(SimRouters, ResetThatIsNeverAnsweredLeavesTheClientWaiting) {
    RawFtp c;
    ASSERT_TRUE(c.connectTo(sim().host(ResetSilent), sim().port(ResetSilent)));
    EXPECT_EQ(c.cmd("USER root")->code, 331);
    EXPECT_EQ(c.cmd("PASS pw")->code, 230);
    const auto pasv = c.cmd("PASV");
    ASSERT_TRUE(pasv && pasv->code == 227);
    QTcpSocket data;
    // The data connection is opened before STOR is sent, on the port taken from the 227 reply.
    data.connectToHost(QHostAddress(sim().host(ResetSilent)), pasvPort(pasv->text));
    ASSERT_TRUE(data.waitForConnected(3000));
    EXPECT_EQ(c.cmd("STOR RESET")->code, 150);
    // Nothing was written, so closing the data connection ends an empty upload. A normal store
    // would now be answered on the control connection.
    data.disconnectFromHost();

    // The wait of 700 stays below the router's one second of absence, so silence is observed
    // before the old connection is closed.
    EXPECT_FALSE(c.reply(700).has_value()) << "RESET was answered";
    // Once the router is back, the old connection is gone.
    EXPECT_TRUE(c.closedWithin(5000));
    EXPECT_TRUE(greetsWithin(ResetSilent, 5000));
    EXPECT_EQ(sim().state(ResetSilent)["resets"].toInt(), 1);
}

TEST_F(SimRouters, RefusedLoginIsA530) {
    const CurlResult r = get(NoLogin, "FIRMINFO");
    EXPECT_EQ(r.exitCode, 67) << r.err.constData(); // curl: login denied
    EXPECT_TRUE(inOrder(sim().logOf(NoLogin), {"USER root", "PASS ***"}));
    // After the refusal the client must not have reached the transfer command.
    EXPECT_FALSE(sim().logOf(NoLogin).contains("RETR FIRMINFO"));
}

TEST_F(SimRouters, StoreRefusedOnlyForTheNamedFile) {
    const CurlResult refused = put(StoreRefused, "SIDE-B.cfg", "x\r\n");
    EXPECT_EQ(refused.exitCode, 25) << refused.err.constData(); // curl: upload failed
    EXPECT_TRUE(refused.err.contains("550"));
    EXPECT_EQ(put(StoreRefused, "SIDE-A.cfg", "y\r\n").exitCode, 0);
    EXPECT_EQ(get(StoreRefused, "SIDE-A.cfg").out, "y\r\n");
    // The refused text must not have replaced what side B held before.
    EXPECT_NE(sim().state(StoreRefused)["config"].toObject()["B"].toString(), "x\r\n");
}

TEST_F(SimRouters, TransferBrokenOffLeavesTheSideInvalid) {
    // The 25-byte header lies well within the first 1000 bytes and is correct for this model, so
    // only the broken transfer can make the side invalid.
    const QByteArray img = image("KORVA-FIRM k70 05.00(00)\n", 200000);
    for (int router : {DropData, DropControl}) {
        SCOPED_TRACE(router);
        const CurlResult r = put(router, "SIDE-A.frm", img);
        EXPECT_NE(r.exitCode, 0);
        const QJsonObject side = sim().state(router)["firmware"].toObject()["A"].toObject();
        EXPECT_TRUE(side["invalid"].toBool());
        EXPECT_EQ(side["image"].toObject()["size"].toInteger(), 1000);
        EXPECT_FALSE(side["image"].toObject()["complete"].toBool());
        // The report is far shorter than 1000 bytes, so the router's own drop fault does not cut
        // it.
        EXPECT_TRUE(get(router, "FIRMINFO").out.startsWith("SIDE-A INVALID\r\n"));
    }
    // Downloads break off too: exactly the first 1000 bytes arrive.
    const CurlResult down = get(DropData, "SIDE-A.cfg");
    EXPECT_NE(down.exitCode, 0);
    EXPECT_EQ(down.out, bigText(3000).left(1000));
}

TEST_F(SimRouters, BandwidthCapSlowsBothDirections) {
    // 150 000 bytes at 100 000 bytes/s take at least 1.4 s; allow generous slack below, none needed above.
    QProcess up;
    QProcess down;
    const QString upload = writeFile(sim(), "capped-upload", image("KORVA-FIRM k70 06.00\n", 150000));
    QElapsedTimer t;
    t.start();
    // Both transfers are started before either is waited for, so they run side by side. The lower
    // bound of 1000 ms holds whether they share the cap or each have it alone.
    up.start("curl", passiveMode() + QStringList{"-sS", "--max-time", "20", "-T", upload,
                                                 sim().url(Capped, "SIDE-A.frm")});
    down.start("curl",
               passiveMode() + QStringList{"-sS", "--max-time", "20", sim().url(Capped, "SIDE-B.cfg")});
    // Longer than curl's own limit of 20 seconds, so a stuck transfer ends with curl's error text
    // and not with this wait.
    ASSERT_TRUE(up.waitForFinished(25000));
    const qint64 upMs = t.elapsed();
    ASSERT_TRUE(down.waitForFinished(25000));
    const qint64 downMs = t.elapsed();
    EXPECT_EQ(up.exitCode(), 0) << up.readAllStandardError().constData();
    EXPECT_EQ(down.exitCode(), 0) << down.readAllStandardError().constData();
    EXPECT_EQ(down.readAllStandardOutput().size(), 150000);
    EXPECT_GE(upMs, 1000);
    EXPECT_GE(downMs, 1000);
    EXPECT_EQ(sim().state(Capped)["firmware"].toObject()["A"].toObject()["version"].toString(), "06.00");
}

TEST_F(SimRouters, SingleImageModelTakesItsImageUnderItsOwnName) {
    // Expects the version from kFleet, so no other test may store an image on this router first.
    // The control dialect test uses it too, but its STOR is refused.
    EXPECT_EQ(get(SingleImage, "FIRMINFO").out, "IMAGE FIRM VER:01.00\r\n");
    const CurlResult r =
        put(SingleImage, "J6FIRM_0200.bin", image("KORVA-FIRM j6 02.00\n", 4000), activeMode());
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(get(SingleImage, "FIRMINFO").out, "IMAGE FIRM VER:02.00\r\n");
    // A single-image model keeps its image in the state under side A, together with the name it
    // was uploaded as.
    EXPECT_EQ(sim()
                  .state(SingleImage)["firmware"]
                  .toObject()["A"]
                  .toObject()["image"]
                  .toObject()["name"]
                  .toString(),
              "J6FIRM_0200.bin");
    // No sides for firmware on these models.
    EXPECT_EQ(put(SingleImage, "SIDE-A.frm", "KORVA-FIRM j6 03.00\n").exitCode, 25);
    EXPECT_EQ(get(SingleImage, "BOOTFIRM").exitCode, 78); // curl: remote file not found
}

TEST_F(SimRouters, ControlDialectAnswersAsDocumented) {
    RawFtp c;
    ASSERT_TRUE(c.connectTo(sim().host(SingleImage), sim().port(SingleImage)));
    struct Step {
        QByteArray command;
        int code;
    };
    // All steps share one session, so their order counts. The last two PORT numbers are the high
    // and low byte of the port: 156,64 means 156 * 256 + 64 = 40000, and 0,21 means 21. PORT is
    // repeated before RETR NOSUCH so that the 550 comes from the name and not from the lack of a
    // data address.
    const Step steps[] = {
        {"RETR FIRMINFO", 530}, // before login
        {"USER root", 230},     // "no password" router
        {"PASS anything", 230}, // already logged in
        {"FEAT", 502},          // this router offers no FEAT
        {"SYST", 215},
        {"TYPE A", 200},
        {"TYPE I", 200},
        {"TYPE E", 504},
        {"CWD /", 250},
        {"CWD /pub", 550},
        {"PWD", 257},
        {"NOOP", 200},
        {"EPSV", 502},
        {"EPRT |1|127.0.0.1|40000|", 502},
        {"PORT 127,0,0,9,156,64", 501}, // not the client's address
        {"PORT 127,0,0,1,0,21", 501},   // privileged port
        {"PORT 127,0,0,1,300,1", 501},  // malformed
        {"PORT 127,0,0,1,156,64", 200},
        {"STOR SIDE-B.cfg;x", 550}, // unknown name
        {"RETR FIRMINFO", 425},     // the refused STOR used up the PORT
        {"PORT 127,0,0,1,156,64", 200},
        {"RETR NOSUCH", 550},
        {"XYZZY", 500},
        {"QUIT", 221},
    };
    for (const Step& s : steps) {
        const auto r = c.cmd(s.command);
        // Stops at the first command without a reply, since a late answer would be taken for that
        // of the next step.
        ASSERT_TRUE(r.has_value()) << s.command.constData();
        EXPECT_EQ(r->code, s.code) << s.command.constData() << " -> " << r->text.constData();
    }
    EXPECT_TRUE(c.closedWithin(2000));
    const QStringList log = sim().logOf(SingleImage);
    EXPECT_TRUE(inOrder(log, {"USER root", "PASS ***", "PORT 127,0,0,9,156,64", "XYZZY", "QUIT"}));

    // A second router is needed because the one above has FEAT switched off in kFleet. This
    // session never logs in, so FEAT is answered before login here.
    RawFtp k70;
    ASSERT_TRUE(k70.connectTo(sim().host(Main), sim().port(Main)));
    const auto feat = k70.cmd("FEAT");
    ASSERT_TRUE(feat.has_value());
    EXPECT_EQ(feat->code, 211);
    EXPECT_TRUE(feat->text.startsWith("211-")) << feat->text.constData();
    EXPECT_EQ(k70.cmd("PASS pw")->code, 503); // PASS before USER
    // An endless line is cut off, not buffered.
    const auto tooLong = k70.cmd(QByteArray(10000, 'A'));
    ASSERT_TRUE(tooLong.has_value());
    EXPECT_EQ(tooLong->code, 500);
    EXPECT_TRUE(k70.closedWithin(2000));
}

TEST_F(SimRouters, FixedReportsFromTheFleetFileUntilFirmwareChanges) {
    EXPECT_EQ(get(FixedReports, "CONFINFO").out, Cp932::encode(QString::fromUtf8(kJapaneseConfinfo)));
    EXPECT_EQ(get(FixedReports, "FIRMINFO").out, "x FIRM VER:01.00 FIRM VER:01.01\r\nside-b invalid\r\n");
    ASSERT_EQ(put(FixedReports, "SIDE-B.frm", "KORVA-FIRM k7 07.00\n").exitCode, 0);
    // The upload replaces the configured report with one built from the sides. Side A now shows a
    // version that kFleet does not give for this router, so it comes from the simulator's own
    // defaults.
    EXPECT_EQ(get(FixedReports, "FIRMINFO").out, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B FIRM VER:07.00\r\n");
}

} // namespace
