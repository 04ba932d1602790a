// The bulk upgrade as a state machine: a recording reporter, the maker's site on pyftpdlib, rudosim
// routers, an event loop standing in for the UI thread.
#include "FirmwareTestSupport.h"

#include "../../fixtures/RudosimProcess.h"
#include "core/fileio/RecordLock.h"
#include "core/history/RouterWriteLock.h"
#include "core/store/RecordStore.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace {

QJsonObject router(const QString& address, const QString& model, bool refuseLogin = false, qint64 rate = 0) {
    QJsonObject o{{"address", address}, {"model", model}, {"password", "pw"}};
    QJsonObject faults;
    if (refuseLogin)
        faults["refuseLogin"] = true;
    if (rate > 0)
        faults["bytesPerSecond"] = rate;
    if (!faults.isEmpty())
        o["faults"] = faults;
    return o;
}

QString record(const QTemporaryDir& db, const QString& name, const QString& version) {
    const QString path = db.filePath(name + ".ini");
    QByteArray text = "[connect]\r\nIP=x\r\n";
    if (!version.isNull())
        text += "[Information]\r\nVERSION=" + version.toUtf8() + "\r\n";
    writeBytes(path, text);
    return path;
}

// Runs the event loop until the run ends (at most 60 s).
bool runToEnd(BulkUpgrade& upgrade) {
    if (!upgrade.isRunning())
        return true;
    QEventLoop loop;
    QObject::connect(&upgrade, &BulkUpgrade::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return !upgrade.isRunning();
}

// Rows r0, r1, ... of k70 routers, one per simulated router, with records without a version.
QList<UpgradeRow> k70Rows(const QTemporaryDir& db, const RudosimProcess& sim, int count) {
    QList<UpgradeRow> rows;
    for (int i = 0; i < count; ++i)
        rows << UpgradeRow{record(db, QStringLiteral("r%1").arg(i), QString()),
                           QStringLiteral("r%1").arg(i),
                           "k70",
                           sim.host(i),
                           "root",
                           "pw",
                           sim.port(i)};
    return rows;
}

UpgradeSettings settingsFor(const MakerServer& maker, const QString& startDir) {
    UpgradeSettings s;
    s.startDir = startDir;
    s.maker = maker.site();
    s.routerTimeouts.connectMs = 5000;
    s.routerTimeouts.replyMs = 10000;
    return s;
}

// The setup most runs share: the maker's site offering k70 04.00 (an image of `imageBytes`), and one
// simulated router per entry of `routers` with its row (k70Rows).
struct K70Run {
    QTemporaryDir site, start, db;
    std::unique_ptr<MakerServer> maker;
    std::unique_ptr<RudosimProcess> sim;
    QList<UpgradeRow> rows;

    void begin(const QJsonArray& routers, int imageBytes = 1000) {
        ensureApp();
        ASSERT_TRUE(
            putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", imageBytes)));
        maker = std::make_unique<MakerServer>(site.path());
        ASSERT_TRUE(maker->ok()) << maker->error().toStdString();
        sim = std::make_unique<RudosimProcess>(QJsonObject{{"routers", routers}});
        ASSERT_TRUE(sim->ready()) << sim->error().toStdString();
        rows = k70Rows(db, *sim, int(routers.size()));
    }
    UpgradeSettings settings() const { return settingsFor(*maker, start.path()); }
};

} // namespace

TEST(BulkUpgrade, TwoModelsNewestMissingImageAndFailingRouter) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "02.00", "k70_02.frm", firmwareImage("k70", "02.00", 1000)));
    ASSERT_TRUE(
        putSiteImage(site.path(), "k70", "03.00", "k70_03.frm", firmwareImage("k70", "03.00", 120000)));
    ASSERT_TRUE(putSiteImage(site.path(), "k7", "02.00", "k7.frm", firmwareImage("k7", "02.00", 1000)));
    // k9's listing ends with a readme, which is taken as the newest version: it has no image.
    ASSERT_TRUE(putSiteImage(site.path(), "k9", "01.00", "k9.frm", firmwareImage("k9", "01.00", 1000)));
    ASSERT_TRUE(writeBytes(site.filePath("pub/firm/korvanet/k9/readme.txt"), "notes"));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.82.1", "k70"), router("127.0.82.2", "k7"),
                                           router("127.0.82.3", "k70", true), router("127.0.82.4", "k70")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();

    const auto row = [&](const QString& name, const QString& model, int r,
                         const QString& version = QString()) {
        return UpgradeRow{record(db, name, version), name, model, sim.host(r), "root", "pw", sim.port(r)};
    };
    const QList<UpgradeRow> rows{
        row("r1", "k70", 0, "02.00 2025/01/01"), // upgraded
        row("r2", "K7", 1, "02.00 2026/01/01"),  // already newest (the model found ignoring case)
        row("r3", "k70", 2),                     // refuses the login
        row("r4", "", 0),                        // no model: left out
        row("r5", "k5", 0),                      // not on the site: no worker, status kept
        row("r6", "k9", 0),                      // newest is a readme: no image for k9's rows only
        row("r7", "k70", 3),                     // after the missing image: upgraded all the same
    };
    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    EXPECT_EQ(upgrade.state(), BulkUpgrade::State::Lookup);
    // N5 during the run.
    EXPECT_FALSE(upgrade.start(rows, settingsFor(maker, start.path())));
    EXPECT_EQ(r.busyTexts, QStringList{"現在ファームアップ中です。"});
    ASSERT_TRUE(runToEnd(upgrade));

    EXPECT_EQ(r.runsStarted, 1);
    EXPECT_EQ(r.excluded, QStringList{rows[3].recordPath});
    EXPECT_EQ(upgrade.siteModels(), (QStringList{"k9", "k70", "k7"})); // the root listing walked from its end
    EXPECT_EQ(upgrade.newestVersions(), (QStringList{"readme.txt", "03.00", "02.00"}));
    EXPECT_EQ(upgrade.downloadsRunning(), 0);
    EXPECT_EQ(upgrade.upgradesRunning(), 0);

    const UpgradeSummary& s = upgrade.summary();
    SCOPED_TRACE(r.logLines.join('\n').toStdString());
    EXPECT_EQ(s.upgraded, 2);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.alreadyNewest, 1);
    EXPECT_EQ(s.noImage, 2);
    EXPECT_EQ(r.summaries, QStringList{s.text()});
    EXPECT_EQ(r.logLines.value(r.logLines.size() - 1), s.text());
    EXPECT_EQ(r.tree,
              (QList<bool>{false, false, false, true})); // disabled per worker started, enabled at the end

    const QStringList& log = r.logLines;
    const auto at = [&](const QString& line) { return log.indexOf(line); };
    EXPECT_EQ(log.value(0), "対象モデルとしてk70,K7,k5,k9が選択されています。");
    EXPECT_LT(at("127.0.0.1に接続します"), at("対象モデルk9がFTPサイトにありました"));
    EXPECT_LT(at("対象モデルk9がFTPサイトにありました"), at("対象モデルk70がFTPサイトにありました"));
    EXPECT_GE(at("対象モデルk5はFTPサイトにありませんでした"), 0);
    EXPECT_LT(at("k70の最新バージョンを確認します"), at("03.00を確認しました、ダウンロードします。"));
    EXPECT_GE(at("k9のreadme.txtにファームウェアがありませんでした"), 0);
    EXPECT_LT(at("ファームウェアのダウンロードが完了しました、ルーターへの転送を開始します"),
              at("r2は既に02.00のためファームアップの必要はありませんでした。"));
    EXPECT_EQ(log.count("ダウンロードしたファイルが見つかりませんでした"), 1);

    EXPECT_EQ(r.stepsOf(rows[0].recordPath).mid(0, 3),
              (QStringList{"FTP初期化中", "ファームアップ開始", "接続処理中"}));
    const QStringList steps0 = r.stepsOf(rows[0].recordPath);
    EXPECT_EQ(steps0.mid(steps0.size() - 2), (QStringList{"ファームアップ成功", "ファームアップ成功：03.00"}))
        << steps0.join(", ").toStdString();
    EXPECT_EQ(r.stepsOf(rows[1].recordPath), QStringList{"既に最新版です"});
    const QStringList steps2 = r.stepsOf(rows[2].recordPath);
    EXPECT_EQ(steps2.value(steps2.size() - 1), "接続失敗：Login incorrect.")
        << steps2.join(", ").toStdString();
    // Every row that was not written says why, in its status and in the log.
    EXPECT_TRUE(r.statuses.value(rows[3].recordPath).isEmpty());
    EXPECT_EQ(r.stepsOf(rows[4].recordPath), QStringList{"サイトになし"});
    EXPECT_EQ(r.stepsOf(rows[5].recordPath), QStringList{"ファームウェアなし"});
    EXPECT_GE(at("r5 : 対象モデルk5はFTPサイトにありませんでした"), 0);
    EXPECT_GE(at("r6 : k9のreadme.txtにファームウェアがありませんでした"), 0);
    const QStringList steps6 = r.stepsOf(rows[6].recordPath);
    EXPECT_EQ(steps6.value(steps6.size() - 1), "ファームアップ成功：03.00")
        << steps6.join(", ").toStdString();
    QStringList notDone = s.notDone;
    notDone.sort();
    EXPECT_EQ(notDone, (QStringList{"r3: ファームアップ失敗：Login incorrect.", "r5: サイトになし",
                                    "r6: ファームウェアなし"}));
    // The records of the upgraded routers hold the version the routers now report.
    EXPECT_EQ(ReadRecordValue(rows[0].recordPath, "Information", "VERSION", QString()), "03.00");
    EXPECT_EQ(ReadRecordValue(rows[6].recordPath, "Information", "VERSION", QString()), "03.00");
    EXPECT_EQ(ReadRecordValue(rows[1].recordPath, "Information", "VERSION", QString()), "02.00 2026/01/01");

    // The cache: whole images only; the readme "version" left no folder.
    EXPECT_TRUE(QFileInfo::exists(start.filePath("tmp/k70/03.00/k70_03.frm")));
    EXPECT_TRUE(QFileInfo::exists(start.filePath("tmp/k7/02.00/k7.frm")));
    EXPECT_FALSE(QFileInfo::exists(start.filePath("tmp/k9/readme.txt")));
    // Routers: r1 and r7 written on their boot side; r2 never contacted.
    EXPECT_EQ(sim.state(0)["firmware"].toObject()["A"].toObject()["version"].toString(), "03.00");
    EXPECT_EQ(sim.state(3)["firmware"].toObject()["A"].toObject()["version"].toString(), "03.00");
    EXPECT_TRUE(sim.logOf(1).isEmpty());
}

TEST(BulkUpgrade, TransferLimitAndCachedImages) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 60000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    // About 0.3 s per write, so writes that may overlap do.
    QJsonArray routers;
    for (int i = 1; i <= 4; ++i)
        routers.append(router(QStringLiteral("127.0.82.%1").arg(10 + i), "k70", false, 200000));
    RudosimProcess sim(QJsonObject{{"routers", routers}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows = k70Rows(db, sim, 4);

    UpgradeSettings limited = settingsFor(maker, start.path());
    limited.maxTransfers = 1;
    RecordingReporter first;
    BulkUpgrade upgrade(first);
    ASSERT_TRUE(upgrade.start(rows, limited));
    ASSERT_TRUE(runToEnd(upgrade));
    EXPECT_EQ(upgrade.summary().upgraded, 4) << first.logLines.join('\n').toStdString();
    EXPECT_EQ(upgrade.peakTransfers(), 1);
    EXPECT_EQ(upgrade.transferLimit(), 1);
    // Every row was scheduled at once and waited its turn showing "ファームアップ開始".
    for (const UpgradeRow& row : rows)
        EXPECT_EQ(first.stepsOf(row.recordPath).mid(0, 3),
                  (QStringList{"FTP初期化中", "ファームアップ開始", "接続処理中"}));

    // Second run: the image is cached, no limit; the same object starts again once idle. The records
    // hold the new version now, so only "最新版でも上書き" writes them again.
    RecordingReporter second;
    BulkUpgrade again(second);
    UpgradeSettings unlimited = settingsFor(maker, start.path());
    unlimited.overwrite = true;
    ASSERT_TRUE(again.start(rows, unlimited));
    ASSERT_TRUE(runToEnd(again));
    EXPECT_TRUE(second.logLines.contains("04.00を確認しました、ファイルは既にPC上にあります。"));
    EXPECT_TRUE(
        second.logLines.contains("ファームウェアのダウンロードは不要でした、ルーターへの転送を開始します"));
    EXPECT_EQ(again.summary().upgraded, 4);
    EXPECT_GT(again.peakTransfers(), 1);
    EXPECT_EQ(again.transferLimit(), 0);       // every router at once
    ASSERT_TRUE(upgrade.start(rows, limited)); // idle again after its run
    ASSERT_TRUE(runToEnd(upgrade));
}

// Each upgraded router's version is in its record before the row shows the success; a record that
// cannot take it is logged and left as it was, and the other routers' versions are written all the
// same.
TEST(BulkUpgrade, VersionsReachTheRecordsBeforeTheRowsShowThem) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 1000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    QJsonArray routers;
    for (int i = 1; i <= 3; ++i)
        routers.append(router(QStringLiteral("127.0.82.%1").arg(20 + i), "k70"));
    RudosimProcess sim(QJsonObject{{"routers", routers}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows = k70Rows(db, sim, 3);
    const QByteArray damaged = "[connect]\r\nIP=x\r\nNOTE=\xff\xff\r\n"; // not CP932 text
    ASSERT_TRUE(writeBytes(rows[1].recordPath, damaged));

    struct Reporter : RecordingReporter {
        void rowStatus(const QString& recordPath, const QString& text) override {
            if (text.startsWith(QStringLiteral("ファームアップ成功：")))
                storedWhenShown[recordPath] = ReadRecordValue(recordPath, "Information", "VERSION", "");
            RecordingReporter::rowStatus(recordPath, text);
        }
        QHash<QString, QString> storedWhenShown;
    } r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    ASSERT_TRUE(runToEnd(upgrade));

    EXPECT_EQ(upgrade.summary().upgraded, 3) << r.logLines.join('\n').toStdString();
    EXPECT_EQ(r.storedWhenShown,
              (QHash<QString, QString>{{rows[0].recordPath, "04.00"}, {rows[2].recordPath, "04.00"}}));
    EXPECT_EQ(upgrade.versions(),
              (QHash<QString, QString>{{rows[0].recordPath, "04.00"}, {rows[2].recordPath, "04.00"}}));
    const QStringList failures = r.logLines.filter(QStringLiteral("r1 : Cannot write"));
    ASSERT_EQ(failures.size(), 1) << r.logLines.join('\n').toStdString();
    EXPECT_TRUE(failures[0].contains("not CP932 text")) << failures[0].toStdString();
    QFile kept(rows[1].recordPath);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
}

// The versions are committed away from the owner's thread. While the test holds the records' folder
// lock, the commit cannot end: the owner's event loop still turns, the routers are written but the
// rows do not show their success and the run does not end; once the lock goes, both rows show their
// version and the run ends with every version in place. An object destroyed while its commit waits
// lets that commit end first: the records hold the versions.
TEST(BulkUpgrade, RecordCommitsRunOffTheOwnersThread) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 1000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.82.51", "k70"), router("127.0.82.52", "k70")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows = k70Rows(db, sim, 2);
    const QString lockFile = QDir(db.path()).filePath(QLatin1String(kRecordLockFileName));
    const QString shown = QStringLiteral("ファームアップ成功：04.00");
    // Turns the owner's event loop, a timer at a time, until `done` holds (at most a minute).
    const auto turnUntil = [](const std::function<bool()>& done) {
        QEventLoop loop;
        for (int i = 0; i < 6000 && !done(); ++i) {
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    };
    // Both routers are written and the run goes on: it waits for their commit.
    const auto written = [](const BulkUpgrade& u) {
        return u.summary().upgraded == 2 && u.upgradesRunning() == 0 && u.isRunning();
    };

    RecordingReporter r;
    BulkUpgrade upgrade(r);
    QHash<QString, QString> versionsAtFinish;
    QObject::connect(&upgrade, &BulkUpgrade::finished, [&] { versionsAtFinish = upgrade.versions(); });
    RecordLock lock;
    ASSERT_EQ(lock.acquire(lockFile, std::chrono::milliseconds(10000)), QString());
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    ASSERT_TRUE(turnUntil([&] { return written(upgrade); })) << r.logLines.join('\n').toStdString();
    int ticks = 0;
    ASSERT_TRUE(turnUntil([&] { return ++ticks > 20; }));
    EXPECT_TRUE(written(upgrade));
    for (const UpgradeRow& row : rows)
        EXPECT_FALSE(r.stepsOf(row.recordPath).contains(shown)) << row.caption.toStdString();
    EXPECT_TRUE(upgrade.versions().isEmpty());
    EXPECT_TRUE(r.summaries.isEmpty());
    EXPECT_FALSE(r.tree.contains(true)); // the tree comes back with the run's end
    lock.release();
    ASSERT_TRUE(runToEnd(upgrade)) << r.logLines.join('\n').toStdString();
    const QHash<QString, QString> both{{rows[0].recordPath, "04.00"}, {rows[1].recordPath, "04.00"}};
    EXPECT_EQ(versionsAtFinish, both) << r.logLines.join('\n').toStdString();
    for (const UpgradeRow& row : rows) {
        EXPECT_EQ(r.stepsOf(row.recordPath).last(), shown);
        EXPECT_EQ(ReadRecordValue(row.recordPath, "Information", "VERSION", ""), "04.00");
    }
    EXPECT_EQ(r.tree.count(true), 1);
    EXPECT_TRUE(r.tree.last());
    EXPECT_EQ(r.summaries, QStringList{upgrade.summary().text()});

    // Again from an older version, the object going while its commit waits.
    for (const UpgradeRow& row : rows)
        record(db, row.caption, "03.00");
    RecordingReporter gone;
    {
        BulkUpgrade doomed(gone);
        ASSERT_EQ(lock.acquire(lockFile, std::chrono::milliseconds(10000)), QString());
        ASSERT_TRUE(doomed.start(rows, settingsFor(maker, start.path())));
        ASSERT_TRUE(turnUntil([&] { return written(doomed); })) << gone.logLines.join('\n').toStdString();
        // No event is handled from here on: the commit's results cannot come in before the object goes.
        lock.release();
    }
    for (const UpgradeRow& row : rows) {
        EXPECT_FALSE(gone.stepsOf(row.recordPath).contains(shown)) << row.caption.toStdString();
        EXPECT_EQ(ReadRecordValue(row.recordPath, "Information", "VERSION", ""), "04.00");
    }
    EXPECT_TRUE(gone.summaries.isEmpty());
    // Whatever it queued to the object that went is dropped with it.
    int more = 0;
    ASSERT_TRUE(turnUntil([&] { return ++more > 5; }));
    for (const UpgradeRow& row : rows)
        EXPECT_FALSE(gone.stepsOf(row.recordPath).contains(shown));
}

// Once the failure budget is spent no further write starts: the rest end as not started, and the
// summary says so. Abort does the same at any moment.
TEST(BulkUpgrade, FailureBudgetAndAbortStopFurtherWrites) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 60000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.83.11", "k70", true), router("127.0.83.12", "k70"),
                                           router("127.0.83.13", "k70")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows = k70Rows(db, sim, 3);

    // One at a time, in list order: the first refuses the login and spends the budget of one.
    UpgradeSettings s = settingsFor(maker, start.path());
    s.maxTransfers = 1;
    s.maxFailures = 1;
    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, s));
    ASSERT_TRUE(runToEnd(upgrade));
    EXPECT_EQ(upgrade.summary().failed, 1);
    EXPECT_EQ(upgrade.summary().notStarted, 2);
    EXPECT_EQ(upgrade.summary().upgraded, 0);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(r.stepsOf(rows[i].recordPath).last(), "未実行");
        EXPECT_TRUE(sim.logOf(i).isEmpty()) << "router " << i << " was contacted";
    }
    EXPECT_TRUE(upgrade.summary().text().endsWith("未実行 2台"));
    const BulkUpgrade::RowCounts ended = upgrade.rowCounts();
    EXPECT_EQ(std::tuple(ended.done, ended.failed, ended.running, ended.waiting, ended.notStarted),
              std::tuple(0, 1, 0, 0, 2));

    // Without a budget the same run writes the others; aborted before its writes, it writes none.
    s.maxFailures = 0;
    RecordingReporter aborted;
    BulkUpgrade again(aborted);
    ASSERT_TRUE(again.start(rows, s));
    EXPECT_EQ(again.rowCounts().waiting, 3); // still looking the models up
    again.abort();
    ASSERT_TRUE(runToEnd(again));
    EXPECT_EQ(again.summary().notStarted, 3);
    for (int i = 1; i < 3; ++i)
        EXPECT_TRUE(sim.logOf(i).isEmpty()) << "router " << i << " was contacted";
    RecordingReporter full;
    BulkUpgrade third(full);
    ASSERT_TRUE(third.start(rows, s));
    ASSERT_TRUE(runToEnd(third));
    EXPECT_EQ(third.summary().failed, 1);
    EXPECT_EQ(third.summary().upgraded, 2) << full.logLines.join('\n').toStdString();
}

// Aborting, or destroying, a run while it downloads the image breaks the download off, and aborting
// one in its lookup breaks the lookup off: the run ends with its routers not started and untouched,
// and the cache holds no part of the image. The site sends at 2,000 bytes a second, so the whole image
// would take over eight minutes: a run that ends (within runToEnd's minute) or an object that goes can
// only have broken the download off.
TEST(BulkUpgrade, AbortAndDestructionBreakOffADownload) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(
        putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 1000 * 1000)));
    MakerServer maker(site.path(), {"--rate", "2000"});
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.83.21", "k70"), router("127.0.83.22", "k70")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows = k70Rows(db, sim, 2);
    const QString cache = start.filePath("tmp/k70/04.00");
    // Until the download's first bytes came in (a minute at most).
    const auto downloading = [](const RecordingReporter& r) {
        QEventLoop loop;
        for (int i = 0; i < 600 && r.progressCalls.isEmpty(); ++i) {
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return !r.progressCalls.isEmpty();
    };

    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    ASSERT_TRUE(downloading(r)) << r.logLines.join('\n').toStdString();
    EXPECT_EQ(upgrade.state(), BulkUpgrade::State::Downloading);
    upgrade.abort();
    ASSERT_TRUE(runToEnd(upgrade)) << r.logLines.join('\n').toStdString();
    EXPECT_EQ(upgrade.downloadsRunning(), 0);
    EXPECT_EQ(upgrade.summary().notStarted, 2);
    EXPECT_EQ(upgrade.summary().upgraded + upgrade.summary().failed + upgrade.summary().noImage, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.stepsOf(rows[i].recordPath), QStringList{"未実行"});
        EXPECT_TRUE(sim.logOf(i).isEmpty()) << "router " << i << " was contacted";
    }
    EXPECT_TRUE(r.logLines.filter("転送が中断されました（").size() == 1)
        << r.logLines.join('\n').toStdString();
    EXPECT_EQ(r.summaries, QStringList{upgrade.summary().text()});
    EXPECT_TRUE(r.lookupErrors.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cache));

    // The same, with the object going while it downloads (the window closed).
    RecordingReporter gone;
    {
        BulkUpgrade doomed(gone);
        ASSERT_TRUE(doomed.start(rows, settingsFor(maker, start.path())));
        ASSERT_TRUE(downloading(gone)) << gone.logLines.join('\n').toStdString();
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(sim.logOf(i).isEmpty()) << "router " << i << " was contacted";
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_EQ(
        QDir(start.filePath("tmp/k70")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());

    // The lookup too: a site whose model listing (12,000 folders at 2,000 bytes a second) would take
    // minutes to arrive.
    QTemporaryDir crowded;
    ASSERT_TRUE(putSiteImage(crowded.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 1000)));
    for (int i = 0; i < 12000; ++i)
        ASSERT_TRUE(QDir().mkpath(crowded.filePath(QStringLiteral("pub/firm/korvanet/m%1").arg(i))));
    MakerServer slowList(crowded.path(), {"--rate", "2000"});
    ASSERT_TRUE(slowList.ok()) << slowList.error().toStdString();
    RecordingReporter looking;
    BulkUpgrade lookup(looking);
    ASSERT_TRUE(lookup.start(rows, settingsFor(slowList, start.path())));
    EXPECT_EQ(lookup.state(), BulkUpgrade::State::Lookup);
    lookup.abort();
    ASSERT_TRUE(runToEnd(lookup)) << looking.logLines.join('\n').toStdString();
    EXPECT_EQ(lookup.summary().notStarted, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(looking.stepsOf(rows[i].recordPath), QStringList{"未実行"});
        EXPECT_TRUE(sim.logOf(i).isEmpty()) << "router " << i << " was contacted";
    }
    EXPECT_TRUE(looking.lookupErrors.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cache));
}

TEST(BulkUpgrade, LookupFailureEndsTheRun) {
    ensureApp();
    QTemporaryDir start, db;
    RecordingReporter r;
    BulkUpgrade upgrade(r);
    UpgradeSettings s;
    s.startDir = start.path();
    s.maker.endpoint = FtpEndpoint{"127.0.0.1", 1, "anonymous", "x"}; // nothing listens on port 1
    s.maker.timeouts.connectMs = 3000;
    ASSERT_TRUE(upgrade.start(
        {UpgradeRow{record(db, "r1", QString()), "r1", "k70", "127.0.82.99", "root", "pw", 21}}, s));
    ASSERT_TRUE(runToEnd(upgrade));
    EXPECT_EQ(r.lookupErrors.size(), 1);
    EXPECT_EQ(upgrade.summary().noImage, 1);
    EXPECT_EQ(r.logLines.value(r.logLines.size() - 1), upgrade.summary().text());
    EXPECT_TRUE(r.tree.isEmpty());
}

// What a killed download leaves in the cache never counts as the image on the PC: the next run
// downloads it and writes it; a whole cached image, the earlier versions' included, is not fetched again.
TEST(BulkUpgrade, OnlyAWholeCachedImageSavesTheDownload) {
    ensureApp();
    QTemporaryDir site;
    const QByteArray image = firmwareImage("k70", "04.00", 5000);
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", image));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    QJsonArray routers; // one per case
    for (int i = 0; i < 7; ++i)
        routers.append(router(QStringLiteral("127.0.147.%1").arg(21 + i), "k70"));
    RudosimProcess sim(QJsonObject{{"routers", routers}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QByteArray cut = image.left(1200);
    struct Case {
        const char* what;
        QList<std::pair<QString, QByteArray>> files; // below tmp/k70, before the run
        bool cached;
    } cases[] = {
        {"the staging folder of a killed download", {{".download-Ab12Cd/k70.frm", cut}}, false},
        {"a version folder without its marker", {{"04.00/k70.frm", image}}, false},
        {"an image shorter than the site's",
         {{"04.00/k70.frm", cut}, {"04.00/.image-name", "k70.frm\n"}},
         false},
        {"an image shorter than its marker says",
         {{"04.00/k70.frm", cut}, {"04.00/.image-name", "k70.frm\n5000\n"}},
         false},
        {"a whole image", {{"04.00/k70.frm", image}, {"04.00/.image-name", "k70.frm\n5000\n"}}, true},
        {"an earlier version's whole image",
         {{"04.00/k70.frm", image}, {"04.00/.image-name", "k70.frm\n"}},
         true},
        {"a whole image beside a killed download's folder",
         {{"04.00/k70.frm", image},
          {"04.00/.image-name", "k70.frm\n5000\n"},
          {".download-Zz99Yy/k70.frm", cut}},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int i = n++;
        QTemporaryDir start, db;
        for (const auto& [path, bytes] : c.files)
            ASSERT_TRUE(writeBytes(start.filePath("tmp/k70/" + path), bytes));
        RecordingReporter r;
        BulkUpgrade upgrade(r);
        const UpgradeRow row{
            record(db, "r1", QString()), "r1", "k70", sim.host(i), "root", "pw", sim.port(i)};
        ASSERT_TRUE(upgrade.start({row}, settingsFor(maker, start.path())));
        ASSERT_TRUE(runToEnd(upgrade));
        EXPECT_EQ(r.logLines.contains("04.00を確認しました、ファイルは既にPC上にあります。"), c.cached)
            << r.logLines.join('\n').toStdString();
        EXPECT_EQ(r.logLines.contains("04.00を確認しました、ダウンロードします。"), !c.cached);
        EXPECT_EQ(
            r.logLines.contains("ファームウェアのダウンロードは不要でした、ルーターへの転送を開始します"),
            c.cached);
        EXPECT_EQ(upgrade.summary().upgraded, 1) << r.logLines.join('\n').toStdString();
        EXPECT_EQ(sim.state(i)["firmware"].toObject()["A"].toObject()["version"].toString(), "04.00");
        EXPECT_EQ(FirmwareRules::completeImage(start.filePath("tmp/k70/04.00"), "k70.frm", image.size()),
                  start.filePath("tmp/k70/04.00/k70.frm"));
        // A killed download's folder is gone with the next run.
        EXPECT_EQ(
            QDir(start.filePath("tmp/k70")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"04.00"});
    }
}

TEST(BulkUpgrade, TheStoredImageIsWrittenAndAMissingOneStopsOnlyItsModel) {
    ensureApp();
    QTemporaryDir site, start, db;
    // j4's image has a name no wildcard of the cache finds; k9's newest version holds no image.
    ASSERT_TRUE(putSiteImage(site.path(), "j4", "02.00", "J4FIRM.bin", firmwareImage("j4", "02.00", 3000)));
    ASSERT_TRUE(putSiteImage(site.path(), "k9", "01.00", "notes.txt", "no image here"));
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 200000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    QJsonObject reset = router("127.0.82.33", "k70");
    reset["faults"] = QJsonObject{{"dropAfterBytes", 50000}, {"dropControl", true}};
    // A k7 whose record says k70: it takes the whole image and refuses it.
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.82.31", "j4"), router("127.0.82.32", "k70"), reset,
                                           router("127.0.82.34", "k7")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QList<UpgradeRow> rows{
        {record(db, "a-j4", "01.00"), "a-j4", "j4", sim.host(0), "root", "pw", sim.port(0)},
        {record(db, "b-k9", "00.90"), "b-k9", "k9", sim.host(1), "root", "pw", sim.port(1)},
        {record(db, "c-k70", "03.00"), "c-k70", "k70", sim.host(1), "root", "pw", sim.port(1)},
        {record(db, "d-reset", "03.00"), "d-reset", "k70", sim.host(2), "root", "pw", sim.port(2)},
        {record(db, "e-refused", "03.00"), "e-refused", "k70", sim.host(3), "root", "pw", sim.port(3)},
    };
    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    ASSERT_TRUE(runToEnd(upgrade));
    SCOPED_TRACE(r.logLines.join('\n').toStdString());
    const auto last = [&](int i) {
        const QStringList steps = r.stepsOf(rows[i].recordPath);
        return steps.value(steps.size() - 1);
    };
    EXPECT_EQ(last(0), "ファームアップ成功：02.00");
    EXPECT_EQ(last(1), "ファームウェアなし");
    EXPECT_EQ(last(2), "ファームアップ成功：04.00");
    // The router that dropped the connection mid-transfer ends on a failure word, not a byte count,
    // naming the side it left half-written and the way back.
    EXPECT_EQ(last(3),
              "SIDE-A INVALID（ファームアップ失敗）：rudoctl router reboot 127.0.82.33 --boot-firm B");
    // So does the router that refused the whole image it took: it must not restart on that side either.
    EXPECT_EQ(last(4),
              "SIDE-A INVALID（ファームアップ失敗）：rudoctl router reboot 127.0.82.34 --boot-firm B");
    EXPECT_TRUE(sim.state(3)["firmware"].toObject()["A"].toObject()["invalid"].toBool());
    EXPECT_TRUE(
        r.logLines.contains("e-refused : SIDE-Aは書き込んだイメージをルーターが受け付けずINVALIDです。"
                            "もう一方の面から起動する（rudoctl router reboot 127.0.82.34 --boot-firm B）"
                            "で戻してください。"));
    QStringList invalid = upgrade.summary().invalidSides;
    invalid.sort();
    EXPECT_EQ(invalid,
              (QStringList{"d-reset: SIDE-A INVALID (rudoctl router reboot 127.0.82.33 --boot-firm B)",
                           "e-refused: SIDE-A INVALID (rudoctl router reboot 127.0.82.34 --boot-firm B)"}));
    EXPECT_TRUE(QFileInfo::exists(start.filePath("tmp/j4/02.00/J4FIRM.bin")));
    EXPECT_TRUE(sim.logOf(0).contains("STOR J4FIRM.bin")) << sim.logOf(0).join('\n').toStdString();
    EXPECT_EQ(upgrade.summary().upgraded, 2);
    EXPECT_EQ(upgrade.summary().failed, 2);
    EXPECT_EQ(upgrade.summary().noImage, 1);
    EXPECT_EQ(upgrade.decisions().value(rows[0].recordPath), "download+upgrade");
    EXPECT_EQ(upgrade.decisions().value(rows[1].recordPath), "no-image");
}

// The notices of the routers' writes, each in its place among the row's statuses and all on the run's
// thread: one written (from SIDE-B, where it boots), one whose transfer breaks off, one that refuses
// the login, and one never written.
TEST(BulkUpgrade, WriteNoticesFollowTheirStatuses) {
    ensureApp();
    QTemporaryDir site, start, db;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "k70.frm", firmwareImage("k70", "04.00", 200000)));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    QJsonObject bootsB = router("127.0.82.41", "k70");
    bootsB["bootFirmware"] = "B";
    QJsonObject drops = router("127.0.82.42", "k70");
    drops["faults"] = QJsonObject{{"dropAfterBytes", 50000}, {"dropControl", true}};
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{bootsB, drops, router("127.0.82.43", "k70", true)}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    QList<UpgradeRow> rows = k70Rows(db, sim, 3);
    rows << UpgradeRow{
        record(db, "current", "04.00"), "current", "k70", sim.host(0), "root", "pw", sim.port(0)};

    // Statuses (without the byte counts) and notices of each row, in the order they came.
    struct Reporter : RecordingReporter {
        void rowStatus(const QString& recordPath, const QString& text) override {
            RecordingReporter::rowStatus(recordPath, text);
            if (!QRegularExpression(QStringLiteral("^[0-9]+/[0-9]+$")).match(text).hasMatch())
                add(recordPath, text);
        }
        void writeBegan(const QString& recordPath) override { add(recordPath, "[began]"); }
        void imageSending(const QString& recordPath, const QString& side) override {
            add(recordPath, "[sending " + side + "]");
        }
        void imageSent(const QString& recordPath, bool intact) override {
            add(recordPath, intact ? "[sent]" : "[half-written]");
        }
        void writeEnded(const QString& recordPath, bool ok, const QString& status,
                        const QString& reason) override {
            add(recordPath,
                QStringLiteral("[ended %1 %2%3]")
                    .arg(ok ? "ok" : "failed", status, reason.isEmpty() ? QString() : " / " + reason));
        }
        void add(const QString& recordPath, const QString& step) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                elsewhere << step;
            timeline[recordPath] << step;
        }
        QHash<QString, QStringList> timeline;
        QStringList elsewhere; // steps reported on another thread than the run's
    } r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(rows, settingsFor(maker, start.path())));
    ASSERT_TRUE(runToEnd(upgrade));
    SCOPED_TRACE(r.logLines.join('\n').toStdString());

    const QString reading = start.filePath("tmp/k70/04.00/k70.frm") + "読み込み中";
    const QStringList connected{"FTP初期化中", "ファームアップ開始", "[began]",
                                "接続処理中",  "ログイン中",         "接続中"};
    const QList<QPair<int, QStringList>> cases{
        {0, connected + QStringList{reading, "処理選択中", "Put SIDE-B.frm", "[sending SIDE-B]", "[sent]",
                                    "ファームアップ成功", "[ended ok ファームアップ成功]",
                                    "ファームアップ成功：04.00"}},
        {1, connected +
                QStringList{
                    reading, "処理選択中", "Put SIDE-A.frm", "[sending SIDE-A]", "[half-written]",
                    "ファームアップ失敗：The remote host closed the connection",
                    "[ended failed ファームアップ失敗 / The remote host closed the connection]",
                    "SIDE-A INVALID（ファームアップ失敗）：rudoctl router reboot 127.0.82.42 --boot-firm B"}},
        {2, QStringList{"FTP初期化中", "ファームアップ開始", "[began]", "接続処理中",
                        "接続失敗：Login incorrect.", "[ended failed 接続失敗 / Login incorrect.]"}},
        {3, QStringList{"既に最新版です"}},
    };
    for (const auto& [row, expected] : cases)
        EXPECT_EQ(r.timeline.value(rows[row].recordPath).join(", ").toStdString(),
                  expected.join(", ").toStdString())
            << "row " << row;
    EXPECT_EQ(r.elsewhere, QStringList());
    EXPECT_EQ(upgrade.summary().upgraded, 1);
    EXPECT_EQ(upgrade.summary().failed, 2);
}

// A record moved or deleted while its router is being written is not made again as a stub holding
// only the new version: the run reports the record gone (row, summary, log) and creates nothing,
// and the moved record keeps what it held.
TEST(BulkUpgrade, AGoneRecordIsReportedAndNotRecreated) {
    QJsonArray routers;
    for (int i = 1; i <= 3; ++i)
        routers.append(router(QStringLiteral("127.0.82.%1").arg(60 + i), "k70"));
    K70Run f;
    ASSERT_NO_FATAL_FAILURE(f.begin(routers));
    const QString movedTo = f.db.filePath("elsewhere.ini");

    // The records go once the writes have begun, before any result can reach them.
    struct Reporter : RecordingReporter {
        void writeBegan(const QString& recordPath) override {
            if (recordPath == moved)
                QFile::rename(recordPath, movedTo);
            else if (recordPath == deleted)
                QFile::remove(recordPath);
        }
        QString moved, movedTo, deleted;
    } r;
    r.moved = f.rows[1].recordPath;
    r.movedTo = movedTo;
    r.deleted = f.rows[2].recordPath;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(f.rows, f.settings()));
    ASSERT_TRUE(runToEnd(upgrade));
    SCOPED_TRACE(r.logLines.join('\n').toStdString());

    EXPECT_EQ(upgrade.summary().upgraded, 3);
    EXPECT_EQ(upgrade.versions(), (QHash<QString, QString>{{f.rows[0].recordPath, "04.00"}}));
    EXPECT_EQ(ReadRecordValue(f.rows[0].recordPath, "Information", "VERSION", ""), "04.00");
    for (int i : {1, 2}) {
        EXPECT_FALSE(QFileInfo::exists(f.rows[i].recordPath)) << i;
        EXPECT_TRUE(
            r.stepsOf(f.rows[i].recordPath).last().startsWith("記録に書けませんでした（04.00で動作中）："))
            << r.stepsOf(f.rows[i].recordPath).last().toStdString();
    }
    const QStringList gone = upgrade.summary().recordsNotWritten;
    ASSERT_EQ(gone.size(), 2);
    for (const QString& line : gone)
        EXPECT_TRUE(line.contains("no longer there")) << line.toStdString();
    EXPECT_TRUE(upgrade.summary().notDone.contains("r1: 記録に書けませんでした"));
    EXPECT_TRUE(upgrade.summary().text().endsWith("記録に書けず 2台"))
        << upgrade.summary().text().toStdString();
    EXPECT_EQ(ReadRecordValue(movedTo, "Information", "VERSION", "none"), "none"); // as it was
    EXPECT_EQ(ReadRecordValue(movedTo, "connect", "IP", ""), "x");
}

// The record alone does not make a router up to date: its last upgrade in the history must have
// left the router's image alone or ended well (or there must be none), since a write broken off, one
// the router did not confirm, or one begun by a killed run leaves the record's version but perhaps
// not the router's image.
TEST(BulkUpgrade, OnlyAWriteThatEndedWellLetsTheRecordSpeak) {
    QTemporaryDir db;
    const UpgradeRow row{record(db, "r", "04.00"), "r", "k70", "127.0.0.1", "root", "pw", 21};
    BulkUpgrade::Lookup lookup;
    lookup.models = QStringList{"k70"};
    lookup.versions = QStringList{"04.00"};
    lookup.cached = QList<bool>{true};
    lookup.images = QStringList{"k70.frm"};
    const QList<std::pair<QString, QString>> cases{
        {QString(), "up-to-date"},
        {"ok", "up-to-date"},
        {"began", "upgrade"},
        {"interrupted: SIDE-A left INVALID", "upgrade"},
        {"not started", "up-to-date"},
        {"failed: 接続失敗", "up-to-date"}, // the image never reached the router
        {"failed: ファームアップ失敗; SIDE-B written, not confirmed", "upgrade"},
        {"failed: ファームアップ失敗; SIDE-A left INVALID", "upgrade"},
    };
    for (const auto& [last, action] : cases) {
        SCOPED_TRACE(last.toStdString());
        lookup.lastOutcomes.clear();
        if (!last.isNull())
            lookup.lastOutcomes.insert(row.recordPath, last);
        EXPECT_EQ(BulkUpgrade::plan(row, lookup, false).name(), action);
    }
}

// A write that the history cannot be told of beforehand does not happen: when the commit of the
// "began" lines fails, no router is contacted and each row says why.
TEST(BulkUpgrade, NoWriteStartsWhenItsBeginningCannotBeRecorded) {
    K70Run f;
    ASSERT_NO_FATAL_FAILURE(f.begin(QJsonArray{router("127.0.82.71", "k70"), router("127.0.82.72", "k70")}));
    UpgradeSettings s = f.settings();
    const QString repo = f.start.filePath("backup");
    s.journal = std::make_shared<RunJournal>(repo, f.db.path(), "test");
    // The branch a commit would move is unreadable now.
    ASSERT_TRUE(writeBytes(repo + "/HEAD", "not a reference\n"));

    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(f.rows, s));
    ASSERT_TRUE(runToEnd(upgrade));
    SCOPED_TRACE(r.logLines.join('\n').toStdString());
    EXPECT_EQ(upgrade.summary().failed, 2);
    EXPECT_EQ(upgrade.summary().upgraded, 0);
    EXPECT_FALSE(upgrade.summary().historyError.isEmpty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(f.sim->logOf(i).isEmpty()) << "router " << i << " was contacted";
        EXPECT_EQ(r.stepsOf(f.rows[i].recordPath).last(), "ファームアップ失敗");
        EXPECT_EQ(
            r.logLines.filter(f.rows[i].caption + " : 履歴に記録できないため書き込みませんでした：").size(),
            1);
    }
}

// A router another program is writing is not written by the fleet: its row fails naming the holder,
// nothing reaches it, the others go on; and the fleet's own locks are free again once the run ended.
TEST(BulkUpgrade, ARouterBusyWithAnotherWriteIsLeftAlone) {
    K70Run f;
    ASSERT_NO_FATAL_FAILURE(f.begin(QJsonArray{router("127.0.84.71", "k70"), router("127.0.84.72", "k70")}));
    UpgradeSettings s = f.settings();
    s.journal = std::make_shared<RunJournal>(f.start.filePath("backup"), f.db.path(), "test");
    RouterWriteLock held;
    ASSERT_TRUE(
        held.tryAcquire(s.journal->lockFolder(), f.rows[1].address, f.rows[1].port, "rudoctl", "put-config"));

    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(f.rows, s));
    ASSERT_TRUE(runToEnd(upgrade));
    SCOPED_TRACE(r.logLines.join('\n').toStdString());
    EXPECT_EQ(upgrade.summary().upgraded, 1);
    EXPECT_EQ(upgrade.summary().failed, 1);
    EXPECT_FALSE(f.sim->logOf(0).isEmpty());
    EXPECT_TRUE(f.sim->logOf(1).isEmpty()) << "the busy router was contacted";
    EXPECT_EQ(r.stepsOf(f.rows[1].recordPath).last(), "ファームアップ失敗");
    EXPECT_EQ(r.logLines.filter(QRegularExpression(f.rows[1].caption + " : .*put-config by rudoctl")).size(),
              1);

    held.release();
    for (const UpgradeRow& row : f.rows) {
        RouterWriteLock again;
        EXPECT_TRUE(again.tryAcquire(s.journal->lockFolder(), row.address, row.port, "test", "check"))
            << row.address.toStdString();
    }
}

// The run's writes are sessions of the process's one engine, which others share: breaking the run's
// writes off ends its own sessions only. A session of someone else on the engine (here logged in to
// the maker's site, idle) still works afterwards.
TEST(BulkUpgrade, BreakingOffEndsOnlyTheRunsOwnSessions) {
    K70Run f;
    ASSERT_NO_FATAL_FAILURE(f.begin(QJsonArray{router("127.0.163.1", "k70", false, 2000)}, 60000));
    const std::shared_ptr<FtpEngine> engine = FtpEngine::shared();
    const auto waitFor = [](const std::function<bool()>& done) {
        QEventLoop loop;
        for (int i = 0; i < 600 && !done(); ++i) {
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    };
    // Completions come on the engine's thread.
    struct Outcome {
        std::mutex mutex;
        std::optional<FtpResult> result;
        bool has() {
            const std::lock_guard<std::mutex> lock(mutex);
            return result.has_value();
        }
    };
    const auto run = [&](FtpEngine::SessionId id, FtpOperation op) {
        auto out = std::make_shared<Outcome>();
        op.done = [out](const FtpResult& r) {
            const std::lock_guard<std::mutex> lock(out->mutex);
            out->result = r;
        };
        engine->enqueue(id, std::move(op));
        EXPECT_TRUE(waitFor([&] { return out->has(); }));
        const std::lock_guard<std::mutex> lock(out->mutex);
        FtpResult none;
        none.error = QStringLiteral("no answer");
        return out->result.value_or(none);
    };
    const MakerSite site = f.maker->site();
    FtpSessionOptions options;
    options.timeouts = site.timeouts;
    options.dataMode = FtpDataMode::Passive;
    const FtpEngine::SessionId other = engine->createSession(site.endpoint, options);
    const FtpResult login = run(other, FtpOperation::login());
    ASSERT_TRUE(login.ok()) << login.error.toStdString();

    RecordingReporter r;
    BulkUpgrade upgrade(r);
    ASSERT_TRUE(upgrade.start(f.rows, f.settings()));
    // The image goes out at 2,000 bytes a second: half a minute that the break-off cuts short.
    ASSERT_TRUE(waitFor([&] { return !f.sim->logOf(0).filter(QRegularExpression("^STOR")).isEmpty(); }))
        << r.logLines.join('\n').toStdString();
    upgrade.breakOff();
    ASSERT_TRUE(runToEnd(upgrade)) << r.logLines.join('\n').toStdString();
    EXPECT_TRUE(upgrade.summary().brokenOff);
    EXPECT_EQ(upgrade.summary().invalidSides.size(), 1) << r.logLines.join('\n').toStdString();

    const FtpResult listed = run(other, FtpOperation::list(QStringLiteral("/pub/firm/korvanet")));
    EXPECT_TRUE(listed.ok()) << listed.error.toStdString();
    ASSERT_EQ(listed.entries.size(), 1);
    EXPECT_EQ(listed.entries[0].name, "k70");
    engine->abort(other);
}
