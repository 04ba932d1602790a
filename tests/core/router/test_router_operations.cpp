// The router operations end to end against rudosim: the exact command exchange as the simulated
// router logged it, and what the router holds afterwards (its state file). The exact bytes of the
// reboot's uploads are checked against a scripted peer.

#include "../../core/net/FtpTestSupport.h"
#include "../../sim/SimTestSupport.h"
#include "FirmwareImages.h"

#include "core/Error.h"
#include "core/router/RouterOperations.h"
#include "core/text/Cp932.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>

#include <functional>

namespace {

using simtest::Rudosim;

// Every notice of an operation in order: commands sent ("> USER root", PORT without its argument),
// "step" for transferStepStarting, "reset" for resetStarted, "begin N" / "end" around a transfer.
struct OpRecorder : RouterOpObserver {
    QStringList events;
    // Kept apart from events, so the number of progress notices a transfer happens to send cannot
    // shift the positions that the tests look up in events.
    QList<qint64> progress;

    // Only the sent half of the exchange is recorded; lines with sent false are dropped. PORT
    // loses its argument because the address and port in it differ from run to run.
    void ftpWire(bool sent, const QString& line) override {
        if (sent)
            events << QStringLiteral("> ") +
                          (line.startsWith(QLatin1String("PORT ")) ? QStringLiteral("PORT") : line);
    }
    void transferStepStarting() override { events << QStringLiteral("step"); }
    void resetStarted() override { events << QStringLiteral("reset"); }
    void ftpTransferBegin(qint64 size) override { events << QStringLiteral("begin %1").arg(size); }
    void ftpProgress(qint64 n) override { progress << n; }
    void ftpTransferEnd() override { events << QStringLiteral("end"); }

    // The commands alone, with the two characters of "> " cut off, so "> CWD /" becomes "CWD /"
    // and the list compares directly with what logSince returns for the same operation.
    QStringList sent() const {
        QStringList out;
        for (const QString& e : events)
            if (e.startsWith(QLatin1String("> ")))
                out << e.mid(2);
        return out;
    }
    // The announced size of each transfer in order, read back from the text of the event: "begin
    // 26" gives 26.
    QList<qint64> begins() const {
        QList<qint64> out;
        for (const QString& e : events)
            if (e.startsWith(QLatin1String("begin ")))
                out << e.mid(6).toLongLong();
        return out;
    }
};

// Milliseconds. The middle value is the limit for a reply, the one
// RebootThatIsNeverConfirmedEndsWithinItsTimeLimit varies.
// FirmwareWriteFailuresSayWhetherTheStatusIsReRead relies on these being longer than its own bound
// of 4000.
const FtpTimeouts kTimeouts{5000, 5000, 5000};

// The password is masked in the observer's lines as well as in the simulator's log, so the same
// list serves for checking both sides.
const QStringList kLogin{"USER root", "PASS ***", "FEAT"};

// The commands router i logged from line `from` on, PORT without its argument.
QStringList logSince(const Rudosim& sim, int i, qsizetype from) {
    // Callers take the log's size before an operation and pass it as from, which leaves just that
    // operation's commands even when the router has served others. A from of 0 fits a router that
    // nothing has contacted yet.
    QStringList lines = sim.logOf(i).mid(from);
    for (QString& l : lines)
        if (l.startsWith(QLatin1String("PORT ")))
            l = QStringLiteral("PORT");
    return lines;
}

// The user name is left at RouterTarget's default, which has to be root for kLogin to match. The
// default password is the one fleetOf gives the routers.
RouterTarget targetOf(const Rudosim& sim, int i, const QString& password = QStringLiteral("pw")) {
    RouterTarget t;
    t.host = sim.host(i);
    t.port = sim.port(i);
    t.password = password;
    return t;
}

// The password is set after the caller's defaults are copied, so it replaces one given there and
// stays in step with targetOf. Other defaults, such as faults, reach the fleet unchanged.
QJsonObject fleetOf(const QJsonArray& routers, const QJsonObject& defaults = {}) {
    QJsonObject d = defaults;
    d["password"] = "pw";
    return QJsonObject{{"defaults", d}, {"routers", routers}};
}

// Eight lower-case hex digits with leading zeros kept, the form the state file uses: 0x1a2b
// becomes "00001a2b". Without the padding a checksum with a small value would not compare equal as
// text.
QString crcHex(const QByteArray& bytes) {
    return QString::number(simtest::referenceCrc32(bytes), 16).rightJustified(8, u'0');
}

// --- reads ---------------------------------------------------------------------------------------

TEST(RouterOperations, ReadsSendTheExactExchangeAndDecodeCp932) {
    // Side A holds Japanese text and side B is marked invalid, so the four reads below cover both
    // multi-byte decoding and the two forms a line of the firmware report can take.
    Rudosim sim(fleetOf({QJsonObject{
        {"address", "127.0.61.1"},
        {"confinfo", QString::fromUtf8("設定 SIDE-A.cfg 正常\r\n")},
        {"sides",
         QJsonObject{
             {"A", QJsonObject{{"version", "02.01(00)"},
                               {"config", QString::fromUtf8("hostname 本社\r\nip address 127.0.61.1\r\n")}}},
             {"B", QJsonObject{{"invalid", true}, {"config", "! side B\r\n"}}}}}}}));
    // One signature for all the reads. getFirmInfo and getConfInfo fit it as they are; getConfig
    // also needs a side, so the table wraps it in a lambda that fixes one.
    struct Read {
        const char* name;
        std::function<QString(FtpConnection&, const RouterTarget&, RouterOpObserver&)> run;
        // The decoded text, line breaks included: a read hands back CR LF as the router holds it.
        QString expected;
    };
    const Read reads[] = {
        {"FIRMINFO", RouterOps::getFirmInfo, "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n"},
        {"CONFINFO", RouterOps::getConfInfo, QString::fromUtf8("設定 SIDE-A.cfg 正常\r\n")},
        {"SIDE-A.cfg",
         [](FtpConnection& f, const RouterTarget& t, RouterOpObserver& o) {
             return RouterOps::getConfig(f, t, RouterSide::A, o);
         },
         QString::fromUtf8("hostname 本社\r\nip address 127.0.61.1\r\n")},
        {"SIDE-B.cfg",
         [](FtpConnection& f, const RouterTarget& t, RouterOpObserver& o) {
             return RouterOps::getConfig(f, t, RouterSide::B, o);
         },
         "! side B\r\n"},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        // The four reads share one router, so its log keeps growing and each read must be compared
        // from where the previous one stopped.
        const qsizetype from = sim.logOf(0).size();
        FtpConnection ftp(kTimeouts); // a new client starts with TYPE I
        OpRecorder rec;
        EXPECT_EQ(r.run(ftp, targetOf(sim, 0), rec), r.expected);
        // The operation closes the connection itself before it returns; the caller only supplies
        // the object.
        EXPECT_FALSE(ftp.isConnected());
        const QStringList wire = kLogin + QStringList{"TYPE I", "SYST", "CWD /",
                                                      "TYPE A", "PORT", QStringLiteral("RETR ") + r.name};
        EXPECT_EQ(logSince(sim, 0, from), wire); // no QUIT
        EXPECT_EQ(rec.sent(), wire);
        // The operation log is cleared after CWD, before the transfer's own TYPE.
        EXPECT_EQ(rec.events.indexOf("step"), rec.events.indexOf("> CWD /") + 1);
    }
}

TEST(RouterOperations, TransferTypeSurvivesFromOneOperationToTheNext) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.2"}}}));
    const QString image = simtest::writeFile(sim, "img.frm", firmwareImage("KORVA-FIRM k70 03.00(01)", 4096));
    FtpConnection ftp(kTimeouts); // the main router connection, one object for the whole run
    OpRecorder rec;
    // putFirmware reports through this argument. Its value does not matter in this test, which
    // looks at the TYPE commands only.
    bool reReadDue = false;
    struct Step {
        const char* what;
        // The lambdas capture ftp by reference, so all four steps run on the same client and each
        // inherits the transfer type the step before it left behind.
        std::function<void()> run;
        QStringList types; // TYPE commands of the operation: at login, then before its transfer
    };
    const Step steps[] = {
        {"FIRMINFO", [&] { RouterOps::getFirmInfo(ftp, targetOf(sim, 0), rec); }, {"TYPE I", "TYPE A"}},
        {"SIDE-B.cfg", [&] { RouterOps::getConfig(ftp, targetOf(sim, 0), RouterSide::B, rec); }, {"TYPE A"}},
        {"SIDE-A.frm",
         [&] { RouterOps::putFirmware(ftp, targetOf(sim, 0), RouterSide::A, image, rec, reReadDue); },
         {"TYPE A", "TYPE I"}},
        {"CONFINFO", [&] { RouterOps::getConfInfo(ftp, targetOf(sim, 0), rec); }, {"TYPE I", "TYPE A"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const qsizetype from = sim.logOf(0).size();
        ASSERT_NO_THROW(s.run());
        const QStringList log = logSince(sim, 0, from);
        EXPECT_EQ(log.filter(QRegularExpression("^TYPE ")), s.types);
        // The step's label doubles as the file name that must end the last command, for example
        // "RETR FIRMINFO" or "STOR SIDE-A.frm".
        EXPECT_TRUE(log.last().endsWith(QLatin1String(s.what))) << log.join('|').toStdString();
    }
}

// --- configuration write -------------------------------------------------------------------------

TEST(RouterOperations, ConfigurationWriteStoresTheLinesJoinedByCrLf) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.3"}}}));
    // Text of the pane, then what the router must hold. LF, CR LF and a lone CR each count as one
    // line break, a last line without a break gets one, and blank lines are kept. Empty text stays
    // empty: it must not turn into a single CR LF.
    const std::pair<QString, QString> cases[] = {
        {QString::fromUtf8("hostname 本社\nip address 10.0.0.1"),
         QString::fromUtf8("hostname 本社\r\nip address 10.0.0.1\r\n")},
        {"a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
        {"a\rb", "a\r\nb\r\n"},
        {"", ""},
    };
    for (const auto& [pane, stored] : cases) {
        SCOPED_TRACE(pane.toStdString());
        const qsizetype from = sim.logOf(0).size();
        FtpConnection ftp(kTimeouts);
        OpRecorder rec;
        ASSERT_NO_THROW(RouterOps::putConfig(ftp, targetOf(sim, 0), RouterSide::B, pane, rec));
        EXPECT_EQ(sim.state(0)["config"].toObject()["B"].toString(), stored);
        const QStringList wire =
            kLogin + QStringList{"TYPE I", "SYST", "CWD /", "TYPE A", "PORT", "STOR SIDE-B.cfg"};
        EXPECT_EQ(logSince(sim, 0, from), wire);
        // The announced size counts CP932 bytes, not characters. The first case stores 34
        // characters, but the two kanji take two bytes each, which makes 36; in UTF-8 it would be
        // 38.
        EXPECT_EQ(rec.begins(), QList<qint64>{Cp932::encode(stored).size()});
        // A missing step fails here too: indexOf then gives -1, while the right-hand side cannot
        // go below 0.
        EXPECT_EQ(rec.events.indexOf("step"), rec.events.indexOf("> CWD /") + 1);
    }
    // Side A was never touched.
    EXPECT_TRUE(sim.state(0)["config"].toObject()["A"].toString().startsWith("! K70 SIDE-A"));
}

TEST(RouterOperations, ConfigurationReadAndWrittenBackSendsTheSameLines) {
    // What the router holds at first, then what it holds after the round trip. Text that already
    // uses CR LF comes back identical. The second file keeps its lines but not its bytes: each LF
    // becomes CR LF and the last line is given a break.
    const std::pair<QString, QString> stored[] = {
        {QString::fromUtf8("! 本社\r\nhostname r1\r\n\r\nend\r\n"),
         QString::fromUtf8("! 本社\r\nhostname r1\r\n\r\nend\r\n")},
        {"lf only\nno final break", "lf only\r\nno final break\r\n"},
    };
    QJsonArray routers;
    for (int i = 0; i < 2; ++i)
        routers << QJsonObject{{"address", QStringLiteral("127.0.61.%1").arg(10 + i)},
                               {"sides", QJsonObject{{"A", QJsonObject{{"config", stored[i].first}}}}}};
    Rudosim sim(fleetOf(routers));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        FtpConnection ftp(kTimeouts);
        // The base class can be used as it is where the notices of an operation are of no
        // interest.
        RouterOpObserver quiet;
        const QString pane = RouterOps::getConfig(ftp, targetOf(sim, i), RouterSide::A, quiet);
        // The read itself leaves line ends alone, so the pane still shows the bare LF of the
        // second file. The change to CR LF comes from putConfig.
        EXPECT_EQ(pane, stored[i].first);
        RouterOps::putConfig(ftp, targetOf(sim, i), RouterSide::A, pane, quiet);
        EXPECT_EQ(sim.state(i)["config"].toObject()["A"].toString(), stored[i].second);
        EXPECT_EQ(sim.logOf(i).last(), "STOR SIDE-A.cfg");
    }
}

TEST(RouterOperations, ConfigurationWithBytesThatAreNotCp932IsShownButNeverWrittenBack) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.6"}}}));
    // 0x82 is the first byte of a two-byte CP932 character, and the CR after it cannot be the
    // second, so the sequence is broken as well as the bytes 0x80 and 0xA0.
    const QByteArray raw("hostname ab\x80\xa0\r\nend\x82\r\n");
    const QString file = simtest::writeFile(sim, "raw.cfg", raw);
    // The bytes are planted with curl because putConfig takes text and refuses what would be
    // needed to produce them.
    const auto put = simtest::curl(simtest::activeMode() + QStringList{"-T", file, sim.url(0, "SIDE-A.cfg")});
    ASSERT_EQ(put.exitCode, 0) << put.err.toStdString();

    FtpConnection ftp(kTimeouts);
    RouterOpObserver quiet;
    const QString pane = RouterOps::getConfig(ftp, targetOf(sim, 0), RouterSide::A, quiet);
    EXPECT_TRUE(pane.startsWith("hostname ab")) << pane.toStdString();
    // Taken after the read, whose commands are already in the log, so that the check below sees
    // only what putConfig might add.
    const qsizetype logged = sim.logOf(0).size();
    try {
        RouterOps::putConfig(ftp, targetOf(sim, 0), RouterSide::A, pane, quiet);
        // ADD_FAILURE rather than FAIL: FAIL would return from the test, and the checks below on
        // the log and on the stored bytes should still run.
        ADD_FAILURE() << "the substitutes were written";
    } catch (const RudoError& e) {
        // Decoding put U+001A where it could not read a byte, and the refusal names that
        // character. Written back, it would replace the router's original bytes for good.
        EXPECT_TRUE(e.message().contains("U+001A")) << e.message().toStdString();
    }
    EXPECT_EQ(sim.logOf(0).size(), logged); // refused before connecting
    // The state file is JSON and cannot carry these bytes as text, so they are compared through
    // its Base64 field. They must be the ones curl stored.
    EXPECT_EQ(QByteArray::fromBase64(sim.state(0)["config"].toObject()["ABase64"].toString().toLatin1()),
              raw);
}

// The byte-level transfers put back and read exactly what they are given, bytes that are not CP932 and
// the U+001A stand-in's 0x1A included (putConfig refuses both), in the exchange of getConfig/putConfig.
// Without an observer of their own they leave the connection's observer in place and send no step.
TEST(RouterOperations, ConfigurationBytesPassUnchangedBothWays) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.7"}}}));
    const QByteArray raw("hostname ab\x80\xa0\r\nend\x82\x1a\r\n");
    const QStringList put =
        kLogin + QStringList{"TYPE I", "SYST", "CWD /", "TYPE A", "PORT", "STOR SIDE-B.cfg"};
    // The read follows on the same connection, whose TYPE A survives.
    const QStringList get = kLogin + QStringList{"TYPE A", "SYST", "CWD /", "PORT", "RETR SIDE-B.cfg"};
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own observer" : "the connection's observer");
        OpRecorder rec; // outlives the connection that may point at it
        FtpConnection ftp(kTimeouts);
        // Set before the first operation, since the overload called without an observer reports to
        // whichever one the connection has.
        if (!own)
            ftp.setObserver(&rec);
        qsizetype from = sim.logOf(0).size();
        if (own)
            ASSERT_NO_THROW(RouterOps::putConfigBytes(ftp, targetOf(sim, 0), RouterSide::B, raw, rec));
        else
            ASSERT_NO_THROW(RouterOps::putConfigBytes(ftp, targetOf(sim, 0), RouterSide::B, raw));
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_EQ(logSince(sim, 0, from), put);
        // 22 bytes, just as given: no conversion and no line break added, unlike in putConfig.
        EXPECT_EQ(rec.begins(), QList<qint64>{raw.size()});
        EXPECT_EQ(QByteArray::fromBase64(sim.state(0)["config"].toObject()["BBase64"].toString().toLatin1()),
                  raw);

        // Moves the mark past the write, so that the read's commands are compared on their own.
        from = sim.logOf(0).size();
        const QByteArray back = own ? RouterOps::getConfigBytes(ftp, targetOf(sim, 0), RouterSide::B, rec)
                                    : RouterOps::getConfigBytes(ftp, targetOf(sim, 0), RouterSide::B);
        EXPECT_EQ(back, raw);
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_EQ(logSince(sim, 0, from), get);
        // Holds in both rounds. Even without an observer passed in, the connection's own sees the
        // login and every command of both operations.
        EXPECT_EQ(rec.sent(), put + get);
        // One step for the write and one for the read when the observer is handed to the
        // operation, none when it is merely attached to the connection.
        EXPECT_EQ(rec.events.count("step"), own ? 2 : 0);
        // Side A was never touched.
        EXPECT_TRUE(sim.state(0)["config"].toObject()["A"].toString().startsWith("! K70 SIDE-A"));
    }
}

TEST(RouterOperations, ConfigurationCp932CannotHoldIsRefusedBeforeConnecting) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.4"}}}));
    FtpConnection ftp(kTimeouts);
    OpRecorder rec;
    try {
        // The wave dash U+301C has no place in CP932, whose similar-looking character maps to
        // U+FF5E. The error must name the code point, as the two are hard to tell apart by eye.
        RouterOps::putConfig(ftp, targetOf(sim, 0), RouterSide::A, QString::fromUtf8("hostname 〜\n"), rec);
        FAIL() << "no error";
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("U+301C")) << e.message().toStdString();
    }
    // Not even a login was attempted: the text is encoded before the connection is opened, so a
    // refusal leaves the router untouched.
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_TRUE(sim.logOf(0).isEmpty());
}

// --- firmware write ------------------------------------------------------------------------------

TEST(RouterOperations, FirmwareWriteStoresTheImageAndTheStatusShowsIt) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.5"}}}));
    const QByteArray bytes = firmwareImage("KORVA-FIRM k70 03.00(01) 3000000", 3000000);
    const QString image = simtest::writeFile(sim, "good.frm", bytes);
    FtpConnection ftp(kTimeouts);
    OpRecorder rec;
    // Starts as false, so the check after the write shows that putFirmware set it.
    bool reReadDue = false;
    RouterOps::putFirmware(ftp, targetOf(sim, 0), RouterSide::B, image, rec, reReadDue);
    EXPECT_TRUE(reReadDue);
    EXPECT_FALSE(ftp.isConnected());
    // A new client is already in TYPE I: no TYPE before the transfer.
    const QStringList wire = kLogin + QStringList{"TYPE I", "SYST", "CWD /", "PORT", "STOR SIDE-B.frm"};
    EXPECT_EQ(logSince(sim, 0, 0), wire);
    EXPECT_EQ(rec.events.indexOf("step"), rec.events.indexOf("> CWD /") + 1);
    EXPECT_EQ(rec.begins(), QList<qint64>{bytes.size()});
    ASSERT_FALSE(rec.progress.isEmpty());
    // Progress is a running total, not the size of each piece, so the last notice equals the
    // length of the image.
    EXPECT_EQ(rec.progress.last(), bytes.size());
    EXPECT_EQ(rec.events.last(), "end");

    const QJsonObject side = sim.state(0)["firmware"].toObject()["B"].toObject();
    EXPECT_EQ(side["version"].toString(), "03.00(01)");
    EXPECT_FALSE(side["invalid"].toBool());
    const QJsonObject stored = side["image"].toObject();
    EXPECT_EQ(stored["size"].toInteger(), bytes.size());
    // Size and checksum together show that the image arrived unaltered; a transfer in TYPE A could
    // have rewritten line ends inside it.
    EXPECT_EQ(stored["crc32"].toString(), crcHex(bytes));
    EXPECT_TRUE(stored["complete"].toBool());

    // The re-read the caller owes: the written side now reports the new version.
    const QString report = RouterOps::getFirmInfo(ftp, targetOf(sim, 0), rec);
    // The report has one line per side, A at index 0 and B at index 1. versionText drops the
    // side's name, so "SIDE-B FIRM VER:03.00(01)" gives "FIRM VER:03.00(01)".
    EXPECT_EQ(RouterOps::versionText(RouterOps::reportLine(report, 1)), "FIRM VER:03.00(01)");
    EXPECT_FALSE(RouterOps::lineIsInvalid(RouterOps::reportLine(report, 1)));

    // An image for another model is accepted on the wire and reported INVALID.
    const QString wrong = simtest::writeFile(sim, "k7.frm", firmwareImage("KORVA-FIRM k7 03.00(01)", 10000));
    RouterOps::putFirmware(ftp, targetOf(sim, 0), RouterSide::A, wrong, rec, reReadDue);
    EXPECT_TRUE(reReadDue);
    const QString after = RouterOps::getFirmInfo(ftp, targetOf(sim, 0), rec);
    EXPECT_TRUE(RouterOps::lineIsInvalid(RouterOps::reportLine(after, 0))) << after.toStdString();
    // Side B keeps its version: writing a bad image to A affects A alone.
    EXPECT_EQ(RouterOps::versionText(RouterOps::reportLine(after, 1)), "FIRM VER:03.00(01)");
}

TEST(RouterOperations, FirmwareWriteFailuresSayWhetherTheStatusIsReRead) {
    // One router for each row of cases below, in the same order, since the loop uses one index for
    // both.
    Rudosim sim(fleetOf({
        QJsonObject{{"address", "127.0.61.20"}},
        QJsonObject{{"address", "127.0.61.21"},
                    {"faults", QJsonObject{{"refuseStore", QJsonArray{"SIDE-A.frm"}}}}},
        QJsonObject{{"address", "127.0.61.22"}, {"faults", QJsonObject{{"dropAfterBytes", 65536}}}},
        QJsonObject{{"address", "127.0.61.23"},
                    {"faults", QJsonObject{{"dropAfterBytes", 65536}, {"dropControl", true}}}},
    }));
    // 1048576 bytes, sixteen times the 65536 after which two of the routers break off, so the
    // upload is cut well before its end.
    const QByteArray bytes = firmwareImage("KORVA-FIRM k70 03.00(01)", 1 << 20);
    const QString image = simtest::writeFile(sim, "img.frm", bytes);
    const QString missing = sim.tempPath("none/missing.frm");
    struct Case {
        const char* what;
        QString path;
        // A part of the message. An empty text matches anything, which is why the loop also checks
        // that the message is not empty.
        const char* error;
        bool reReadDue;
        QStringList wireEnd;    // the last commands the router saw
        const char* imageState; // "none", or the image's "complete" flag
    };
    // A re-read is due once the router was asked to store and the control connection is still
    // there, even if the store was refused. It is not due when the image could not be opened, as
    // nothing was stored, nor when the control connection was lost. In the first row the commands
    // stop at SYST: the file is opened after the login but before CWD.
    const Case cases[] = {
        {"image file missing: the connection was made, nothing sent",
         missing,
         "missing.frm",
         false,
         {"TYPE I", "SYST"},
         "none"},
        {"550 refusal", image, "SIDE-A.frm: Permission denied.", true, {"PORT", "STOR SIDE-A.frm"}, "none"},
        {"data connection broken off, control connection kept",
         image,
         "transfer aborted",
         true,
         {"PORT", "STOR SIDE-A.frm"},
         "false"},
        {"connection dropped mid-transfer", image, "", false, {"PORT", "STOR SIDE-A.frm"}, "false"},
    };
    for (int i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        FtpConnection ftp(kTimeouts);
        OpRecorder rec;
        // Starts as the opposite of what is expected, so a failure path that leaves the argument
        // alone is caught whichever value it should have.
        bool reReadDue = !c.reReadDue;
        QElapsedTimer timer;
        timer.start();
        try {
            RouterOps::putFirmware(ftp, targetOf(sim, i), RouterSide::A, c.path, rec, reReadDue);
            ADD_FAILURE() << "no error";
        } catch (const RudoError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(c.error))) << e.message().toStdString();
            EXPECT_FALSE(e.message().isEmpty());
        }
        // Below the 5000 of kTimeouts: the error has to come from the router's answer or the lost
        // connection, not from a wait that ran out.
        EXPECT_LT(timer.elapsed(), 4000);
        EXPECT_EQ(reReadDue, c.reReadDue);
        EXPECT_FALSE(ftp.isConnected());
        const QStringList log = logSince(sim, i, 0);
        EXPECT_EQ(log.mid(log.size() - c.wireEnd.size()), c.wireEnd) << log.join('|').toStdString();
        const QJsonObject side = sim.state(i)["firmware"].toObject()["A"].toObject();
        // Wrapped in QLatin1String because comparing two const char* with == would compare
        // addresses, not text.
        if (QLatin1String(c.imageState) == QLatin1String("none")) {
            EXPECT_FALSE(side.contains("image"));
            EXPECT_FALSE(side["invalid"].toBool());
        } else {
            EXPECT_EQ(side["image"].toObject()["complete"].toBool(), false);
            EXPECT_TRUE(side["invalid"].toBool()); // a broken-off upload leaves the side invalid
        }
        // Whenever a re-read is due, it works on the same client.
        if (c.reReadDue) {
            RouterOpObserver quiet;
            // putFirmware closed the connection, and getFirmInfo opens it again by itself on the
            // same object.
            EXPECT_NO_THROW(RouterOps::getFirmInfo(ftp, targetOf(sim, i), quiet));
        }
    }
}

// --- reboot --------------------------------------------------------------------------------------

struct BootCase {
    // An empty name means that the selection is not changed: no boot file is written for it.
    const char* firm;
    const char* conf;
    QStringList stores;       // STOR names after "CWD /", "TYPE A"
    // "boot firmware SIDE-B.frm" with CR LF is 14 + 10 + 2 = 26 bytes, and "boot configuration
    // SIDE-B.cfg" is 19 + 10 + 2 = 31. RESET repeats the last line written, or is empty if there
    // was none.
    QList<qint64> sizes;      // bytes of each upload
    // The simulated router starts out with A for both, so A here means unchanged and B means that
    // the boot line took effect.
    const char* bootFirmware; // state afterwards
    const char* bootConfig;
};

const BootCase kBootCases[] = {
    {"", "", {"RESET"}, {0}, "A", "A"},
    {"SIDE-B.frm", "", {"BOOTFIRM", "RESET"}, {26, 26}, "B", "A"},
    {"", "SIDE-B.cfg", {"BOOTCONF", "RESET"}, {31, 31}, "A", "B"},
    {"SIDE-B.frm", "SIDE-B.cfg", {"BOOTFIRM", "BOOTCONF", "RESET"}, {26, 31, 31}, "B", "B"},
};

TEST(RouterOperations, RebootWritesTheBootLinesThenResetAndTheRouterGoesDown) {
    QJsonArray routers;
    for (int i = 0; i < 4; ++i)
        routers << QJsonObject{{"address", QStringLiteral("127.0.61.%1").arg(30 + i)}};
    // Given as a default, the fault applies to all four routers. 120 seconds keeps each one down
    // long enough for the checks after its reboot.
    Rudosim sim(fleetOf(routers, QJsonObject{{"faults", QJsonObject{{"unreachableSeconds", 120}}}}));
    for (int i = 0; i < 4; ++i) {
        const BootCase& c = kBootCases[i];
        SCOPED_TRACE(std::string(c.firm) + "/" + c.conf);
        OpRecorder rec;
        // Takes the time limits instead of a connection and makes its own, so every reboot logs in
        // as a new client with TYPE I.
        RouterOps::reboot(targetOf(sim, i), kTimeouts, c.firm, c.conf, rec);
        // TYPE A is sent once, ahead of the first upload, and holds for the rest; only PORT and
        // STOR repeat.
        QStringList wire = kLogin + QStringList{"TYPE I", "SYST", "CWD /", "TYPE A"};
        for (const QString& name : c.stores)
            wire << "PORT"
                 << "STOR " + name;
        EXPECT_EQ(logSince(sim, i, 0), wire);
        EXPECT_EQ(rec.begins(), c.sizes);
        // resetStarted once, when the RESET data starts to flow.
        EXPECT_EQ(rec.events.count("reset"), 1);
        // Two places after the command, because the notice that the transfer begins comes in
        // between.
        EXPECT_EQ(rec.events.indexOf("reset"), rec.events.indexOf("> STOR RESET") + 2);
        EXPECT_EQ(rec.events.indexOf("step"), -1);

        const QJsonObject state = sim.state(i);
        EXPECT_EQ(state["bootFirmware"].toString(), c.bootFirmware);
        EXPECT_EQ(state["bootConfig"].toString(), c.bootConfig);
        EXPECT_EQ(state["resets"].toInt(), 1);
        EXPECT_FALSE(state["up"].toBool());
        // Shorter limits than kTimeouts, since a router that is down may only show itself by not
        // answering.
        FtpConnection probe(FtpTimeouts{2000, 2000, 2000});
        EXPECT_THROW(probe.connectToHost(FtpEndpoint{sim.host(i), sim.port(i), "root", "pw"}), RudoError);
    }
}

TEST(RouterOperations, RebootUploadsCarryTheExactBootLines) {
    // A scripted peer keeps every upload byte for byte (a real server in TYPE A may rewrite line ends).
    for (const BootCase& c : kBootCases) {
        SCOPED_TRACE(std::string(c.firm) + "/" + c.conf);
        QList<std::pair<QByteArray, QByteArray>> uploads; // name, bytes; read after finish()
        ScriptedServer server([&](ScriptPeer& p) {
            p.login();
            p.expect("CWD /");
            p.send("250 ok\r\n");
            p.expect("TYPE A");
            p.send("200 ok\r\n");
            // Three is the most a reboot sends: BOOTFIRM, BOOTCONF and RESET. With fewer, the loop
            // ends at RESET, which comes last.
            for (int n = 0; n < 3; ++n) {
                const auto port = p.expectPort();
                const QByteArray name = p.expect("STOR ").mid(5);
                p.send("150 Ok to send data.\r\n");
                auto data = p.connectData(port);
                QByteArray bytes;
                const QDeadlineTimer deadline(5000);
                // In this transfer mode the end of a file is the closing of the data connection,
                // so the peer reads until then. The deadline keeps a client that never closes from
                // hanging the test.
                while (data->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
                    data->waitForReadyRead(100);
                    bytes += data->readAll();
                }
                // Picks up what arrived between the last read and the close, which the loop's
                // condition would otherwise leave behind.
                bytes += data->readAll();
                uploads.append({name, bytes});
                p.send("226 Transfer complete.\r\n");
                if (name == "RESET")
                    break;
            }
            p.waitClosed();
        });
        OpRecorder rec;
        ASSERT_NO_THROW(RouterOps::reboot(RouterTarget{"127.0.0.1", server.port(), "root", "secret"},
                                          kTimeouts, c.firm, c.conf, rec));
        ASSERT_EQ(server.finish(), QString());
        // Both lines are built even for an empty name; the conditions below decide which of them
        // is expected.
        const QByteArray firmLine = "boot firmware " + QByteArray(c.firm) + "\r\n";
        const QByteArray confLine = "boot configuration " + QByteArray(c.conf) + "\r\n";
        QList<std::pair<QByteArray, QByteArray>> expected;
        if (*c.firm)
            expected.append({"BOOTFIRM", firmLine});
        if (*c.conf)
            expected.append({"BOOTCONF", confLine});
        // RESET carries the last boot line written, or nothing.
        expected.append({"RESET", *c.conf ? confLine : *c.firm ? firmLine : QByteArray()});
        EXPECT_EQ(uploads, expected);
    }
}

TEST(RouterOperations, RebootThatIsNeverConfirmedEndsWithinItsTimeLimit) {
    Rudosim sim(fleetOf({
        QJsonObject{{"address", "127.0.61.40"},
                    {"faults", QJsonObject{{"resetNeverAnswered", true}, {"unreachableSeconds", 120}}}},
        QJsonObject{{"address", "127.0.61.41"},
                    {"faults", QJsonObject{{"resetNeverAnswered", true}, {"unreachableSeconds", 1}}}},
    }));
    struct Case {
        const char* what;
        int replyMs;
        const char* cause;
        // The bound that tells the two endings apart. The silent router must be given up after its
        // 1.5 s reply limit. The other is back after 1 s, and 6 s is far below its 20 s limit, so
        // only the dropped connection can have ended the wait.
        qint64 atMostMs;
    };
    const Case cases[] = {
        {"router stays silent: the reply limit ends the wait", 1500, "within 1.5 s", 4000},
        {"router drops the connection when it comes back", 20000, "", 6000},
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].what);
        OpRecorder rec;
        QElapsedTimer timer;
        timer.start();
        try {
            // Side A is already selected, so the boot line goes out but the state checked below
            // stays at A.
            RouterOps::reboot(targetOf(sim, i), FtpTimeouts{5000, cases[i].replyMs, 5000}, "SIDE-A.frm", "",
                              rec);
            ADD_FAILURE() << "no error";
        } catch (const RouterRestartUnconfirmed& e) {
            // Not a refused reboot: the window and rudoctl say the router may be restarting.
            EXPECT_TRUE(e.message().startsWith(
                "The router did not answer the restart request; it may be restarting ("))
                << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QLatin1String(cases[i].cause))) << e.message().toStdString();
        }
        EXPECT_LT(timer.elapsed(), cases[i].atMostMs);
        EXPECT_EQ(rec.events.count("reset"), 1); // the window has already said the router restarts
        EXPECT_EQ(sim.state(i)["bootFirmware"].toString(), "A");
        // The router did carry out the restart although it never confirmed it, which is why the
        // error must not read as a refusal.
        EXPECT_EQ(sim.state(i)["resets"].toInt(), 1);
    }
}

TEST(RouterOperations, RebootThatIsRefusedIsAPlainFailure) {
    // Refused before its data, or answered negatively after it: the router said no, so it is not
    // restarting.
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.43"},
                                     {"faults", QJsonObject{{"refuseStore", QJsonArray{"RESET"}}}}}}));
    OpRecorder rec;
    try {
        RouterOps::reboot(targetOf(sim, 0), kTimeouts, "", "", rec);
        ADD_FAILURE() << "no error";
    } catch (const RouterRestartUnconfirmed& e) {
        ADD_FAILURE() << "taken for a restart: " << e.message().toStdString();
    } catch (const RudoError& e) {
        // The message is the command followed by the router's whole reply, code included.
        EXPECT_EQ(e.message(), "STOR RESET: 550 RESET: Permission denied.");
    }
    EXPECT_EQ(sim.state(0)["resets"].toInt(), 0);

    ScriptedServer server([&](ScriptPeer& p) {
        p.login();
        p.expect("CWD /");
        p.send("250 ok\r\n");
        p.expect("TYPE A");
        p.send("200 ok\r\n");
        const auto port = p.expectPort();
        p.expect("STOR RESET");
        p.send("150 Ok to send data.\r\n");
        auto data = p.connectData(port);
        // No boot line was chosen, so RESET is empty and the client closes the data connection
        // without sending anything. The refusal goes out only after that.
        data->waitForDisconnected(5000);
        p.send("550 Restart refused: upgrade in progress.\r\n");
        p.waitClosed();
    });
    OpRecorder after;
    try {
        RouterOps::reboot(RouterTarget{"127.0.0.1", server.port(), "root", "secret"}, kTimeouts, "", "",
                          after);
        ADD_FAILURE() << "no error";
    } catch (const RouterRestartUnconfirmed& e) {
        ADD_FAILURE() << "taken for a restart: " << e.message().toStdString();
    } catch (const RudoError& e) {
        EXPECT_TRUE(e.message().contains("Restart refused: upgrade in progress."))
            << e.message().toStdString();
    }
    // The notice was given when the data connection was in use, before the 550 arrived, so a
    // refusal this late still leaves one reset in the log.
    EXPECT_EQ(after.events.count("reset"), 1);
    EXPECT_EQ(server.finish(), QString());
}

TEST(RouterOperations, RebootRefusesAnUnknownSelectionBeforeConnecting) {
    Rudosim sim(fleetOf({QJsonObject{{"address", "127.0.61.42"}}}));
    // Only the exact names of the two sides pass: an unknown side, a configuration offered as
    // firmware, firmware offered as a configuration, and lower case are each refused.
    const std::pair<const char*, const char*> cases[] = {
        {"SIDE-C.frm", ""}, {"SIDE-A.cfg", ""}, {"", "SIDE-A.frm"}, {"", "side-a.cfg"}};
    for (const auto& [firm, conf] : cases) {
        SCOPED_TRACE(std::string(firm) + "/" + conf);
        OpRecorder rec;
        EXPECT_THROW(RouterOps::reboot(targetOf(sim, 0), kTimeouts, firm, conf, rec), RudoError);
        EXPECT_TRUE(rec.events.isEmpty());
    }
    // All four cases used this one router, so a single empty log shows that none of them
    // connected.
    EXPECT_TRUE(sim.logOf(0).isEmpty());
    EXPECT_EQ(sim.state(0)["resets"].toInt(), 0);
}

// --- login ---------------------------------------------------------------------------------------

TEST(RouterOperations, LoginVariants) {
    Rudosim sim(fleetOf({
        QJsonObject{{"address", "127.0.61.50"}, {"noPassword", true}},
        QJsonObject{{"address", "127.0.61.51"}, {"faults", QJsonObject{{"refuseLogin", true}}}},
        QJsonObject{{"address", "127.0.61.52"}},
    }));
    struct Case {
        const char* what;
        // Index into the fleet above. Each case has a router to itself, so its log can be compared
        // from the start.
        int router;
        const char* password;
        const char* error; // empty: the read succeeds
        QStringList wire;
    };
    const QStringList readAfterLogin{"TYPE I", "SYST", "CWD /", "TYPE A", "PORT", "RETR FIRMINFO"};
    // A 230 reply to USER completes the login, so PASS is left out although a password is set.
    // After a refused login nothing more is sent, neither FEAT nor QUIT.
    const Case cases[] = {
        {"USER answered 230: no PASS", 0, "pw", "", QStringList{"USER root", "FEAT"} + readAfterLogin},
        {"login refused", 1, "pw", "Login incorrect.", {"USER root", "PASS ***"}},
        {"wrong password", 2, "nope", "Login incorrect.", {"USER root", "PASS ***"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FtpConnection ftp(kTimeouts);
        OpRecorder rec;
        try {
            const QString report = RouterOps::getFirmInfo(ftp, targetOf(sim, c.router, c.password), rec);
            // Reached only if the read succeeded, so it fails for a case that names an error.
            EXPECT_STREQ(c.error, "");
            EXPECT_TRUE(report.startsWith("SIDE-A FIRM VER:"));
        } catch (const RudoError& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.error)); // the server's own text
            EXPECT_EQ(rec.events.indexOf("step"), -1);      // the log was never cleared
        }
        // Holds after a refused login as well as after a finished read.
        EXPECT_FALSE(ftp.isConnected());
        EXPECT_EQ(logSince(sim, c.router, 0), c.wire);
    }
}

} // namespace
