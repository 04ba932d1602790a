// The firmware write end to end against rudosim: when FIRMINFO is read again after each way an
// upload can end, on which login, what the reporter hears, and the verdict on the written side.

#include "../../sim/SimTestSupport.h"
#include "FirmwareImages.h"

#include "core/Error.h"
#include "core/router/FirmwareWrite.h"

#include <gtest/gtest.h>

namespace {

using simtest::Rudosim;
using Reason = RouterOps::WrittenSideVerdict::Reason;

const FtpTimeouts kTimeouts{5000, 5000, 5000};

// What the write told, in order: "side X", "upload X", "ended began/complete sent", "reread",
// "reread ok|failed".
struct EventReporter : FirmwareWriteReporter {
    QStringList events;
    bool allowReRead = true;

    void sideStarting(const QString& side) override { events << QStringLiteral("side ") + side; }
    void uploadStarting(const QString& side) override { events << QStringLiteral("upload ") + side; }
    void uploadEnded(const FirmwareUpload& u) override {
        events << QStringLiteral("ended %1/%2 %3")
                      .arg(u.began ? "began" : "-", u.complete ? "complete" : "-")
                      .arg(u.sent);
    }
    bool reReadStarting() override {
        events << QStringLiteral("reread");
        return allowReRead;
    }
    void reReadEnded(bool ok, const QString&) override {
        events << (ok ? QStringLiteral("reread ok") : QStringLiteral("reread failed"));
    }
};

RouterTarget targetOf(const Rudosim& sim, int i) {
    return RouterTarget{sim.host(i), sim.port(i), QStringLiteral("root"), QStringLiteral("pw")};
}

qsizetype countOf(const QStringList& log, const QString& command) {
    return std::count(log.begin(), log.end(), command);
}

TEST(FirmwareWrite, ReReadFollowsHowTheUploadEndedOnANewLogin) {
    const QJsonObject refuse{{"refuseStore", QJsonArray{"SIDE-A.frm"}}};
    const QJsonObject drop{{"dropAfterBytes", 65536}, {"dropControl", true}};
    struct Case {
        const char* what;
        QJsonObject faults;
        const char* image; // "good", "other" (another model's), "missing"
        FirmwareReRead when;
        bool allowReRead;
        const char* error; // part of the upload's error thrown; empty: none
        QString ended;     // the reporter's "ended" event
        bool reRead;
        Reason reason; // without an error
    };
    const qint64 size = 300000;
    const QString whole = QStringLiteral("ended began/complete %1").arg(size);
    const Case cases[] = {
        {"whole image", {}, "good", FirmwareReRead::WhenConnected, true, "", whole, true, Reason::Valid},
        {"another model's image",
         {},
         "other",
         FirmwareReRead::WhenConnected,
         true,
         "",
         whole,
         true,
         Reason::Invalid},
        {"refused, connection kept", refuse, "good", FirmwareReRead::WhenConnected, true, "Permission denied",
         "ended -/- 0", true, Reason::EmptyReport},
        {"refused, re-read declined", refuse, "good", FirmwareReRead::AlsoAfterBegun, false,
         "Permission denied", "ended -/- 0", false, Reason::EmptyReport},
        {"connection lost mid-upload", drop, "good", FirmwareReRead::WhenConnected, true, "?",
         "ended began/- ", false, Reason::EmptyReport},
        {"connection lost mid-upload, re-read after a begun upload", drop, "good",
         FirmwareReRead::AlsoAfterBegun, true, "?", "ended began/- ", true, Reason::EmptyReport},
        {"image file missing",
         {},
         "missing",
         FirmwareReRead::AlsoAfterBegun,
         true,
         "missing.frm",
         "ended -/- 0",
         false,
         Reason::EmptyReport},
    };
    QJsonArray routers;
    for (int i = 0; i < int(std::size(cases)); ++i)
        routers << QJsonObject{{"address", QStringLiteral("127.0.163.%1").arg(10 + i)},
                               {"faults", cases[i].faults}};
    Rudosim sim(QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}}, {"routers", routers}});
    const QString good = simtest::writeFile(sim, "k70.frm", firmwareImage("KORVA-FIRM k70 04.00(02)", size));
    const QString other = simtest::writeFile(sim, "k7.frm", firmwareImage("KORVA-FIRM k7 04.00(02)", size));
    const QString missing = sim.tempPath("none/missing.frm");

    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const QString path = QLatin1String(c.image) == QLatin1String("good")    ? good
                             : QLatin1String(c.image) == QLatin1String("other") ? other
                                                                                : missing;
        FtpConnection ftp(kTimeouts);
        EventReporter r;
        r.allowReRead = c.allowReRead;
        FirmwareWriteRun run;
        QString error;
        try {
            run = RouterOps::writeFirmware(ftp, targetOf(sim, i), RouterSide::A, path, r, c.when);
        } catch (const RudoError& e) {
            error = e.message();
        }
        EXPECT_FALSE(ftp.isConnected());
        if (*c.error) {
            EXPECT_FALSE(error.isEmpty());
            if (QLatin1String(c.error) != QLatin1String("?")) {
                EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
            }
        } else {
            EXPECT_EQ(error, QString());
            EXPECT_TRUE(run.reRead);
            EXPECT_EQ(run.verdict.reason, c.reason) << run.report.toStdString();
            EXPECT_EQ(run.verdict.version, c.reason == Reason::Valid ? "04.00(02)" : "");
        }
        ASSERT_GE(r.events.size(), 2);
        EXPECT_EQ(r.events[0], "upload SIDE-A");
        EXPECT_TRUE(r.events[1].startsWith(c.ended)) << r.events[1].toStdString();
        const bool asked = r.events.contains("reread");
        EXPECT_EQ(r.events.contains("reread ok"), c.reRead);
        EXPECT_EQ(asked, c.reRead || !c.allowReRead);
        // The re-read logs in again: a second USER, then FIRMINFO as the last thing read.
        const QStringList log = sim.logOf(i);
        EXPECT_EQ(countOf(log, "RETR FIRMINFO"), c.reRead ? 1 : 0) << log.join('|').toStdString();
        if (c.reRead) {
            EXPECT_EQ(countOf(log, "USER root"), 2);
            EXPECT_EQ(log.last(), "RETR FIRMINFO");
            EXPECT_GT(log.lastIndexOf("USER root"), log.indexOf("STOR SIDE-A.frm"));
        }
    }
}

TEST(FirmwareWrite, OneLoginWritesEachSideThenReadsTheStatusOnIt) {
    Rudosim sim(QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}},
                            {"routers", QJsonArray{QJsonObject{{"address", "127.0.163.30"}},
                                                   QJsonObject{{"address", "127.0.163.31"}}}}});
    const qint64 size = 200000;
    const QString good = simtest::writeFile(sim, "k70.frm", firmwareImage("KORVA-FIRM k70 04.10(00)", size));
    const std::vector<FirmwareSideWrite> both{{"SIDE-A", "SIDE-A.frm", 0}, {"SIDE-B", "SIDE-B.frm", 1}};
    const auto endpointOf = [&](int i) { return FtpEndpoint{sim.host(i), sim.port(i), "root", "pw"}; };

    FtpConnection ftp(kTimeouts);
    EventReporter r;
    const FirmwareSidesRun run = RouterOps::writeFirmwareOnOneLogin(
        ftp, endpointOf(0), good, [&] { return both; }, r);
    EXPECT_FALSE(ftp.isConnected());
    const QString ended = QStringLiteral("ended began/complete %1").arg(size);
    EXPECT_EQ(r.events, QStringList({"side SIDE-A", "upload SIDE-A", ended, "side SIDE-B", "upload SIDE-B",
                                     ended, "reread", "reread ok"}));
    ASSERT_EQ(run.verdicts.size(), 2u);
    for (const RouterOps::WrittenSideVerdict& v : run.verdicts) {
        EXPECT_EQ(v.reason, Reason::Valid) << run.report.toStdString();
        EXPECT_EQ(v.version, "04.10(00)");
    }
    QStringList log = sim.logOf(0);
    for (QString& l : log)
        if (l.startsWith(QLatin1String("PORT ")))
            l = QStringLiteral("PORT");
    EXPECT_EQ(countOf(log, "USER root"), 1);
    EXPECT_EQ(log.mid(log.indexOf("CWD /")),
              QStringList({"CWD /", "PORT", "STOR SIDE-A.frm", "PORT", "STOR SIDE-B.frm", "TYPE A", "PORT",
                           "RETR FIRMINFO"}));

    // Sides that cannot be settled leave the router untouched after the login, and the connection closed.
    EventReporter none;
    EXPECT_THROW(RouterOps::writeFirmwareOnOneLogin(
                     ftp, endpointOf(1), good,
                     []() -> std::vector<FirmwareSideWrite> { throw RudoError(QStringLiteral("no side")); },
                     none),
                 RudoError);
    EXPECT_FALSE(ftp.isConnected());
    EXPECT_TRUE(none.events.isEmpty());
    EXPECT_EQ(sim.logOf(1).last(), "CWD /");
}

} // namespace
