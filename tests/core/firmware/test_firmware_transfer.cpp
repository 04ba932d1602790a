// The transfer jobs: downloads from the maker's site (pyftpdlib), writes to rudosim routers, with the
// routers' command logs as wire transcripts.
#include "FirmwareTestSupport.h"
#include "core/firmware/FTPThread.h"
#include "core/firmware/RouterUpgradeSession.h"

#include "../../fixtures/RudosimProcess.h"
#include "../../fixtures/ScriptedRouter.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The same path as versionDir("k70", "03.00(01)") gives, with the closing slash, and the folder
// that the fixture fills.
const QString kModelDir = QStringLiteral("/pub/firm/korvanet/k70/03.00(01)/");

// Commands of a transcript without the PORT lines, whose numbers change every run.
QStringList withoutPort(const QStringList& lines) {
    QStringList out;
    for (const QString& l : lines)
        if (!l.startsWith(QLatin1String("PORT ")))
            out << l;
    return out;
}

// Hidden entries count because staging folders start with a dot. Sorting by name makes exact
// comparison possible. A folder that does not exist gives an empty list, just like an empty one,
// so tests that care about the difference ask QFileInfo.
QStringList folderEntries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Gives each test a fresh site folder and a fresh local folder. Tests start their own MakerServer,
// since they add files and server faults of their own first.
class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.isValid() && local.isValid());
        image = firmwareImage("k70", "03.00(01)", 200000);
        ASSERT_TRUE(putSiteImage(site.path(), "k70", "03.00(01)", "good.frm", image));
        // A version folder without an image, for the test where there is nothing to download.
        ASSERT_TRUE(putSiteImage(site.path(), "k70", "readme", "readme.txt", "read me"));
    }
    // SetUp does not create this folder, so a test can tell whether a download made it.
    QString cache() const { return local.filePath("tmp/k70/03.00(01)"); }
    QTemporaryDir site;
    QTemporaryDir local;
    QByteArray image;
};

} // namespace

TEST_F(Download, ImageArrivesWholeAndHostileNamesAreSkipped) {
    // Listed after the good image, so without the name check one of them would be chosen.
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "03.00(01)", "..\\..\\evil.frm", "x"));
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "03.00(01)", "z\x1b[2J.frm", "x"));
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RecordingReporter r;
    const DownloadResult res = FirmwareTransfer::download(maker.site(), {cache(), kModelDir, false}, r);
    ASSERT_EQ(res.outcome, TransferOutcome::Done) << res.error.toStdString();
    EXPECT_EQ(res.imagePath, cache() + "/good.frm");
    QFile f(res.imagePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), image);
    // The marker that makes the folder count as holding the image came with it.
    EXPECT_EQ(folderEntries(cache()), (QStringList{".image-name", "good.frm"}));
    EXPECT_EQ(FirmwareRules::completeImage(cache(), "good.frm", image.size()), res.imagePath);
    EXPECT_EQ(folderEntries(local.filePath("tmp/k70")), QStringList{"03.00(01)"}); // no temporary left
    EXPECT_TRUE(r.questions.isEmpty());
    int skipped = 0;
    for (const QString& l : r.logLines)
        skipped += l.contains(QString::fromUtf8("ファイル名にできないため")) ? 1 : 0;
    EXPECT_EQ(skipped, 2) << r.logLines.join('\n').toStdString();
    EXPECT_TRUE(r.logLines.contains("ストリーム準備完了good.frm"));
    EXPECT_TRUE(r.logLines.contains("ダウンロードを開始します。"));
    // The end is told with the file and its size.
    EXPECT_EQ(r.logLines.last(), QStringLiteral("ダウンロードが完了しました：%1（%2 バイト）")
                                     .arg(res.imagePath, QLocale(QLocale::Japanese).toString(image.size())));
    ASSERT_FALSE(r.progressCalls.isEmpty());
    EXPECT_EQ(r.progressCalls.last(), qMakePair(qint64(0), qint64(image.size()))); // the bar returns to 0
    EXPECT_TRUE(r.progressCalls.contains(qMakePair(qint64(image.size()), qint64(image.size()))));
}

// Only a whole image counts as downloaded already: that one is asked about, anything else of its name
// is replaced without a question.
TEST_F(Download, OverwriteQuestion) {
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    const auto content = [&] {
        QFile f(cache() + "/good.frm");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const auto fetched = [](const RecordingReporter& r) {
        return r.logLines.contains(QString::fromUtf8("ダウンロードを開始します。"));
    };
    ASSERT_TRUE(writeBytes(cache() + "/good.frm", "old")); // no marker: not a download of ours
    RecordingReporter first;
    EXPECT_EQ(FirmwareTransfer::download(maker.site(), {cache(), kModelDir, true}, first).outcome,
              TransferOutcome::Done);
    EXPECT_TRUE(first.questions.isEmpty());
    EXPECT_EQ(content(), image);

    RecordingReporter no;
    EXPECT_EQ(FirmwareTransfer::download(maker.site(), {cache(), kModelDir, true}, no).outcome,
              TransferOutcome::NothingDone);
    EXPECT_EQ(no.questions, QStringList{"既にダウンロード済みです、上書きしますか？"});
    EXPECT_FALSE(fetched(no));
    EXPECT_EQ(content(), image);

    RecordingReporter yes;
    yes.overwriteAnswer = true;
    EXPECT_EQ(FirmwareTransfer::download(maker.site(), {cache(), kModelDir, true}, yes).outcome,
              TransferOutcome::Done);
    EXPECT_EQ(yes.questions.size(), 1);
    EXPECT_TRUE(fetched(yes));

    RecordingReporter unasked;
    EXPECT_EQ(FirmwareTransfer::download(maker.site(), {cache(), kModelDir, false}, unasked).outcome,
              TransferOutcome::Done);
    EXPECT_TRUE(unasked.questions.isEmpty());
    EXPECT_TRUE(fetched(unasked));
    EXPECT_EQ(content(), image);
    EXPECT_EQ(folderEntries(cache()), (QStringList{".image-name", "good.frm"}));
}

// Each fault gets a version folder of its own, so a download meets exactly one. In the first case
// 1000 of 200000 bytes arrive and the server still reports success, so the job has to compare the
// count received with the listed size.
TEST_F(Download, BrokenDownloadsLeaveNoCacheFolder) {
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "04.00", "cut.frm", image));
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.00", "long.frm", image));
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "06.00", "empty.frm", ""));
    // Short: the server ends the data early but answers 226. Abort: it drops both connections. Long:
    // more than listed. Empty: a listed size of 0 is nothing to check against.
    MakerServer maker(site.path(),
                      {"--short", "good.frm=1000", "--abort", "cut.frm=5000", "--long", "long.frm=70000"});
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    struct Case {
        QString version;
        QString expectInError;
    } cases[] = {{"03.00(01)", "200"}, {"04.00", ""}, {"05.00", "more than"}, {"06.00", "0"}};
    // The error text is checked only loosely, by a fragment. What matters in each case is the
    // failed outcome and that the version folder does not exist, because a later lookup would take
    // an image found there for a complete one.
    for (const Case& c : cases) {
        RecordingReporter r;
        const QString dir = local.filePath("tmp/k70/" + c.version);
        const DownloadResult res = FirmwareTransfer::download(
            maker.site(), {dir, FirmwareRules::versionDir("k70", c.version), false}, r);
        EXPECT_EQ(res.outcome, TransferOutcome::Failed) << c.version.toStdString();
        EXPECT_TRUE(res.error.contains(c.expectInError)) << res.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir)) << c.version.toStdString();
    }
    EXPECT_TRUE(folderEntries(local.filePath("tmp/k70")).isEmpty()); // no temporary folder left either
}

TEST_F(Download, NoImageMeansNothingDone) {
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RecordingReporter r;
    // The only file in this version is readme.txt, which matches no image pattern. That is not a
    // failure, and no cache folder may appear for it.
    const QString dir = local.filePath("tmp/k70/readme");
    EXPECT_EQ(
        FirmwareTransfer::download(maker.site(), {dir, FirmwareRules::versionDir("k70", "readme"), false}, r)
            .outcome,
        TransferOutcome::NothingDone);
    EXPECT_FALSE(QFileInfo::exists(dir));
    // Without a cache folder the job also does nothing, although this site folder does hold an
    // image.
    EXPECT_EQ(FirmwareTransfer::download(maker.site(), {QString(), kModelDir, false}, r).outcome,
              TransferOutcome::NothingDone);
}

namespace {

// Builds the simulator's settings for one router. The router's own password stays "pw" whatever is
// passed: a different argument only switches on the fault that refuses the login.
QJsonObject router(const QString& address, const QString& model, const QString& boot = "A",
                   const QString& password = "pw") {
    QJsonObject o{{"address", address}, {"model", model}, {"password", "pw"}};
    if (password != "pw")
        o["faults"] = QJsonObject{{"refuseLogin", true}};
    // A single-image model has no sides, so the boot argument is dropped for it.
    if (!FirmwareRules::isSingleImageModel(model))
        o["bootFirmware"] = boot;
    return o;
}

// Absent keys read as empty objects in Qt's JSON classes, so a side missing from the state gives
// an empty version and fails the comparison without a crash.
QString sideVersion(const QJsonObject& state, const QString& side) {
    return state["firmware"].toObject()[side].toObject()["version"].toString();
}
// A side missing from the state reads as false here, so this helper can prove that a side is
// invalid but not that it is valid.
bool sideInvalid(const QJsonObject& state, const QString& side) {
    return state["firmware"].toObject()[side].toObject()["invalid"].toBool();
}

const QStringList kLogin{"USER root", "PASS ***", "FEAT", "TYPE I", "SYST"};

// One router of a bulk upgrade, on an engine of its own that is gone (and with it every callback into
// `r`) when this returns.
TransferOutcome upgradeOnEngine(const UpgradeJob& job, TransferReporter& r) {
    // Declared before the engine, so destroyed after it: the end callback holds this promise by
    // reference and must not run once it is gone.
    std::promise<TransferOutcome> ended;
    std::future<TransferOutcome> outcome = ended.get_future();
    FtpEngine engine;
    // A promise takes one value only, so an upgrade that reported its end twice would throw here.
    StartRouterUpgrade(engine, job, r, [&ended](TransferOutcome o, const QString&) { ended.set_value(o); });
    // A hang guard only.
    if (outcome.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "hang guard";
        return TransferOutcome::Failed;
    }
    return outcome.get();
}

} // namespace

TEST(WriteFromSite, SidesAFirmNameAndBrokenImage) {
    QTemporaryDir site;
    const QByteArray image = firmwareImage("k70", "05.00", 300000);
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.00", "k70.frm", image));
    // The same 300000 bytes as in 05.00, but the server sends only 299999 of them.
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.01", "short.frm", image));
    ASSERT_TRUE(putSiteImage(site.path(), "k7", "05.00", "k7.frm", firmwareImage("k7", "05.00", 1000)));
    ASSERT_TRUE(putSiteImage(site.path(), "j4", "01.10", "J4FIRM", firmwareImage("j4", "01.10", 5000)));
    MakerServer maker(site.path(), {"--short", "short.frm=299999"});
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    QJsonObject storeRefused = router("127.0.81.6", "k70");
    storeRefused["faults"] = QJsonObject{{"refuseStore", true}};
    // The position in this array is the index that run, logOf and state use. The scenarios below
    // take one router each, so their command logs do not mix.
    RudosimProcess sim(
        QJsonObject{{"routers", QJsonArray{router("127.0.81.1", "k70"), router("127.0.81.2", "k70"),
                                           router("127.0.81.3", "j4"), router("127.0.81.4", "k70"),
                                           router("127.0.81.5", "k70"), storeRefused}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();

    QTemporaryDir start;
    // Runs one job against router i. The model passed here selects the site folder and the target
    // name, and need not be the router's real model, which the wrong-image case uses. The cache is
    // made below the shared start folder.
    const auto run = [&](int i, TransferMode mode, const QString& model, const QString& version,
                         RecordingReporter& r, bool ready = true) {
        const WriteTarget target{ready, {model, version}, {sim.host(i), sim.port(i), "root", "pw"}};
        return FirmwareTransfer::downloadAndWrite(maker.site(), mode, target, r, maker.site().timeouts,
                                                  start.path());
    };

    // Both sides, each with the whole image; the report decides.
    RecordingReporter ab;
    EXPECT_EQ(run(0, TransferMode::WriteAB, "k70", "05.00", ab), TransferOutcome::Done)
        << ab.logLines.join('\n').toStdString();
    // Both sides go through one session, and FIRMINFO is read once after the second image, as
    // text, hence TYPE A. BOOTFIRM is not read, because here the caller has named the sides.
    EXPECT_EQ(withoutPort(sim.logOf(0)), kLogin + QStringList({"CWD /", "STOR SIDE-A.frm", "STOR SIDE-B.frm",
                                                               "TYPE A", "RETR FIRMINFO"}));
    EXPECT_EQ(sideVersion(sim.state(0), "A"), "05.00");
    EXPECT_EQ(sideVersion(sim.state(0), "B"), "05.00");
    EXPECT_EQ(ab.logLines.value(0), "127.0.0.1に接続します");
    for (const char* line :
         {"接続しました", "ファームウェアをFTPサイトからダウンロードしています。",
          "ダウンロードを開始します。", "対象装置にFTP接続を開始します。",
          "ファームウェアをSIDE-Aにアップロードしています。",
          "ファームウェアをSIDE-Bにアップロードしています。", "アップロードを開始します。",
          "ファームの状態を確認します。", "SIDE-A FIRM VER:05.00", "SIDE-B FIRM VER:05.00"})
        EXPECT_TRUE(ab.logLines.contains(QString::fromUtf8(line))) << line;
    // The job brings the log page up once, not once per side.
    EXPECT_EQ(ab.logPageShown, 1);
    // Each side is announced as half-written while its image goes to the router, and no longer after.
    EXPECT_EQ(ab.uploads, (QStringList{"SIDE-A", "ended", "SIDE-B", "ended"}));
    // The image went through the firmware cache, not through memory.
    QFile cached(start.filePath("tmp/k70/05.00/k70.frm"));
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    EXPECT_EQ(cached.readAll(), image);

    // Side B only, with an image for another model: written, but the router reports it invalid.
    RecordingReporter wrong;
    // The transfer itself succeeds, since the router accepts the file. The failure comes only from
    // reading FIRMINFO afterwards, so a job that skipped that step would report success.
    EXPECT_EQ(run(1, TransferMode::WriteB, "k7", "05.00", wrong), TransferOutcome::Failed);
    EXPECT_TRUE(withoutPort(sim.logOf(1)).contains("STOR SIDE-B.frm"));
    EXPECT_FALSE(withoutPort(sim.logOf(1)).contains("STOR SIDE-A.frm"));
    EXPECT_TRUE(sideInvalid(sim.state(1), "B"));
    EXPECT_TRUE(wrong.logLines.contains("SIDE-Bのファームが正常ではありません"));
    EXPECT_EQ(wrong.uploads, (QStringList{"SIDE-B", "ended"}));

    // An image named ...FIRM goes once under its own name.
    RecordingReporter firm;
    EXPECT_EQ(run(2, TransferMode::WriteA, "j4", "01.10", firm), TransferOutcome::Done)
        << firm.logLines.join('\n').toStdString();
    // The mode asks for side A, but a single-image model has none: the file keeps the site's name
    // and is stored once.
    EXPECT_EQ(withoutPort(sim.logOf(2)),
              kLogin + QStringList({"CWD /", "STOR J4FIRM", "TYPE A", "RETR FIRMINFO"}));
    EXPECT_TRUE(firm.logLines.contains("ファームウェアをJ4FIRMにアップロードしています。"));
    EXPECT_EQ(firm.uploads, (QStringList{"J4FIRM", "ended"}));

    // One byte short: the router is never contacted.
    RecordingReporter cut;
    // The download is checked in full before the router is contacted. With the order reversed, or
    // with writing while receiving, a cut image could reach a side.
    EXPECT_EQ(run(3, TransferMode::WriteA, "k70", "05.01", cut), TransferOutcome::Failed);
    EXPECT_TRUE(sim.logOf(3).isEmpty()) << sim.logOf(3).join('\n').toStdString();
    EXPECT_TRUE(cut.uploads.isEmpty());

    // The main window's check fails: nothing at all.
    RecordingReporter missing;
    // The last argument is the target's ready flag. The job stops before it logs a line, and the
    // router sees no connection.
    EXPECT_EQ(run(4, TransferMode::WriteA, "k70", "05.00", missing, false), TransferOutcome::NothingDone);
    EXPECT_TRUE(missing.logLines.isEmpty());
    EXPECT_TRUE(sim.logOf(4).isEmpty());

    // The router refuses the image: the upload that failed is over all the same.
    RecordingReporter refusedStore;
    EXPECT_EQ(run(5, TransferMode::WriteAB, "k70", "05.00", refusedStore), TransferOutcome::Failed);
    EXPECT_TRUE(withoutPort(sim.logOf(5)).contains("STOR SIDE-A.frm"));
    // After side A fails, side B is not tried, so the router keeps its firmware there.
    EXPECT_FALSE(withoutPort(sim.logOf(5)).contains("STOR SIDE-B.frm"));
    EXPECT_EQ(refusedStore.uploads, (QStringList{"SIDE-A", "ended"}));
}

TEST(RouterUpgrade, WireStatusAndLogPerBootSide) {
    QTemporaryDir files;
    const QString k70 = files.filePath("k70.frm");
    const QString k7 = files.filePath("k7.frm");
    const QString j6 = files.filePath("J6FIRM");
    const QByteArray k70Image = firmwareImage("k70", "06.00", 150000);
    ASSERT_TRUE(writeBytes(k70, k70Image));
    ASSERT_TRUE(writeBytes(k7, firmwareImage("k70", "06.00", 1000))); // written to a k7: invalid there
    ASSERT_TRUE(writeBytes(j6, firmwareImage("j6", "02.00", 2000)));
    RudosimProcess sim(QJsonObject{
        {"routers", QJsonArray{router("127.0.81.11", "k70", "A"), router("127.0.81.12", "k70", "B"),
                               router("127.0.81.13", "j6"), router("127.0.81.14", "k70", "A", "wrong"),
                               router("127.0.81.15", "k7", "A")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    FtpTimeouts t;
    t.connectMs = 5000;
    t.replyMs = 10000;
    const auto job = [&](int i, const QString& image, const QString& model) {
        return UpgradeJob{
            QStringLiteral("/db/r%1.ini").arg(i), sim.host(i), sim.port(i), "root", "pw", image, model, t};
    };

    struct Case {
        int router;
        QString image;
        QString model;
        TransferOutcome outcome;
        QStringList wire; // after the login
        QString put;
        QString result;
    } cases[] = {
        {0,
         k70,
         "k70",
         TransferOutcome::Done,
         {"CWD /", "TYPE A", "RETR BOOTFIRM", "TYPE I", "STOR SIDE-A.frm", "TYPE A", "RETR FIRMINFO"},
         "Put SIDE-A.frm",
         "ファームアップ成功"},
        {1,
         k70,
         "k70",
         TransferOutcome::Done,
         {"CWD /", "TYPE A", "RETR BOOTFIRM", "TYPE I", "STOR SIDE-B.frm", "TYPE A", "RETR FIRMINFO"},
         "Put SIDE-B.frm",
         "ファームアップ成功"},
        {2,
         j6,
         "j6",
         TransferOutcome::Done,
         {"CWD /", "STOR J6FIRM", "TYPE A", "RETR FIRMINFO"},
         "Put SIDE-A.frm",
         "ファームアップ成功"},
        {4,
         k7,
         "k7",
         TransferOutcome::Failed,
         {"CWD /", "TYPE A", "RETR BOOTFIRM", "TYPE I", "STOR SIDE-A.frm", "TYPE A", "RETR FIRMINFO"},
         "Put SIDE-A.frm",
         "ファームアップ失敗"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.router);
        RecordingReporter r;
        const UpgradeJob j = job(c.router, c.image, c.model);
        EXPECT_EQ(upgradeOnEngine(j, r), c.outcome) << r.logLines.join('\n').toStdString();
        EXPECT_EQ(withoutPort(sim.logOf(c.router)), kLogin + c.wire);
        EXPECT_EQ(r.stepsOf(j.recordPath),
                  (QStringList{"接続処理中", "ログイン中", "接続中", c.image + "読み込み中", "処理選択中",
                               c.put, c.result}));
        const QString who = j.address + " : ";
        EXPECT_EQ(r.logLines.value(0), who + "接続条件確認、" + c.model + "です。");
        EXPECT_TRUE(r.logLines.contains(who + "転送終了しました、FIRMINFOを確認します"));
        EXPECT_TRUE(r.logLines.contains(who + "転送完了しました。"));
        EXPECT_EQ(r.logLines.contains(who + "起動面を確認します。"), c.model != "j6");
    }
    // Byte counts of the image's transfer: the whole size at the end.
    RecordingReporter again;
    upgradeOnEngine(job(0, k70, "k70"), again);
    const QString total = QString::number(k70Image.size());
    EXPECT_TRUE(again.statuses.value("/db/r0.ini").contains(total + "/" + total));
    EXPECT_EQ(sideVersion(sim.state(0), "A"), "06.00");
    EXPECT_EQ(sideVersion(sim.state(1), "B"), "06.00");
    EXPECT_EQ(sideVersion(sim.state(1), "A"), "02.01(00)"); // the other side untouched

    // A wrong password: nothing after PASS.
    RecordingReporter refused;
    const UpgradeJob j = job(3, k70, "k70");
    EXPECT_EQ(upgradeOnEngine(j, refused), TransferOutcome::Failed);
    EXPECT_EQ(sim.logOf(3), (QStringList{"USER root", "PASS ***"}));
    EXPECT_TRUE(refused.logLines.contains(j.address + " : 接続できませんでした。"));
    EXPECT_EQ(refused.stepsOf(j.recordPath).value(refused.stepsOf(j.recordPath).size() - 1),
              "接続失敗：Login incorrect.");
}

TEST(FtpThread, OddModesDoNothing) {
    RecordingReporter r;
    // 5 was the blocking worker of a bulk upgrade's row; the bulk upgrade runs on the FTP engine.
    for (int mode : {0, 5, 6, -1}) {
        const FTP_Thread job(mode, "/nonexistent", "/", false, MakerSite{});
        EXPECT_EQ(job.mode(), 0);
        EXPECT_EQ(job.execute(r), TransferOutcome::NothingDone);
    }
    EXPECT_TRUE(r.logLines.isEmpty());
}

TEST(RouterUpgrade, BootSideAndReportEdges) {
    QTemporaryDir files;
    const QString image = files.filePath("k70.frm");
    ASSERT_TRUE(writeBytes(image, firmwareImage("k70", "7.0", 5000)));
    struct Case {
        const char* what;
        QJsonObject script;
        TransferOutcome outcome;
        QString lastStep;
        bool stored;
        QString inLog;  // a log line holds this
        QString reason; // the row's status after the word
    } cases[] = {
        {"BOOTFIRM names neither side",
         QJsonObject{{"files",
                      QJsonObject{{"BOOTFIRM", "boot firmware\r\n"}, {"FIRMINFO", "SIDE-A FIRM VER:1\r\n"}}}},
         TransferOutcome::Failed, "ファームアップ失敗", false, "BOOTFIRMが起動面を示していない",
         "BOOTFIRMが起動面を示していないため、書き込みませんでした（boot firmware）。"},
        // Pseudo-files that go on beyond the size limit are cut off, not read into memory whole.
        {"BOOTFIRM beyond the limit",
         QJsonObject{{"files", QJsonObject{{"BOOTFIRM", "boot firmware SIDE-A.frm\r\n" + QString(70000, 'x')},
                                           {"FIRMINFO", "SIDE-A FIRM VER:1\r\n"}}}},
         TransferOutcome::Failed, "接続失敗", false, "65536",
         "RETR BOOTFIRM: more data than the size limit of 65536 bytes; the transfer was broken off"},
        {"FIRMINFO beyond the limit",
         QJsonObject{{"files", QJsonObject{{"BOOTFIRM", "boot firmware SIDE-A.frm\r\n"},
                                           {"FIRMINFO", "SIDE-A FIRM VER:1\r\n" + QString(70000, 'x')}}}},
         TransferOutcome::Failed, "ファームアップ失敗", true, "65536",
         "RETR FIRMINFO: more data than the size limit of 65536 bytes; the transfer was broken off"},
        {"FIRMINFO has no line for side B",
         QJsonObject{{"files", QJsonObject{{"BOOTFIRM", "boot firmware SIDE-B.frm\r\n"}, {"FIRMINFO", ""}}},
                     {"afterImage", QJsonObject{{"FIRMINFO", "SIDE-A FIRM VER:1\r\n"}}}},
         TransferOutcome::Failed, "ファームアップ失敗", true, "", ""},
        {"BOOTFIRM refused", QJsonObject{{"files", QJsonObject{{"FIRMINFO", "x"}}}}, TransferOutcome::Failed,
         "接続失敗", false, "", "RETR BOOTFIRM: 550 BOOTFIRM: No such file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRouter router(c.script);
        ASSERT_NE(router.port(), 0);
        RecordingReporter r;
        UpgradeJob job{"/db/x.ini", "127.0.0.1", router.port(), "root", "pw", image, "k70", {}};
        job.timeouts.memoryReadMaxBytes = 65536;
        EXPECT_EQ(upgradeOnEngine(job, r), c.outcome) << r.logLines.join('\n').toStdString();
        // The word, then what the router said where it said something.
        const QString last = r.stepsOf(job.recordPath).value(r.stepsOf(job.recordPath).size() - 1);
        EXPECT_EQ(last.section(QStringLiteral("："), 0, 0), c.lastStep);
        EXPECT_EQ(last.section(QStringLiteral("："), 1), c.reason);
        EXPECT_EQ(r.logLines.contains("127.0.0.1 : 転送終了しました、FIRMINFOを確認します"), c.stored);
        EXPECT_TRUE(r.logLines.join('\n').contains(c.inLog)) << r.logLines.join('\n').toStdString();
    }
}

TEST(WriteFromSite, SiteFilesNeverTakePseudoFileNames) {
    QTemporaryDir site, start;
    // Listed after the image (listings are sorted by name): a file named like the router's boot
    // selection, one like its reset.
    ASSERT_TRUE(
        putSiteImage(site.path(), "k70", "05.00", "0500-k70.frm", firmwareImage("k70", "05.00", 3000)));
    // This name ends in FIRM and is listed after the image, so the rule that the last match wins
    // would choose it if reserved names were not left out.
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.00", "BOOTFIRM", "boot firmware SIDE-B.frm\r\n"));
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.00", "reset", "x"));
    // A two-side model's image named like a single image still goes to a side.
    ASSERT_TRUE(
        putSiteImage(site.path(), "k70", "06.00", "K70FIRM.bin", firmwareImage("k70", "06.00", 3000)));
    // In both cases the name stored on the router comes from the side, never from the site's file
    // name: 0500-k70.frm becomes SIDE-A.frm and K70FIRM.bin becomes SIDE-B.frm.
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    RudosimProcess sim(QJsonObject{
        {"routers", QJsonArray{router("127.0.81.21", "k70", "A"), router("127.0.81.22", "k70", "B")}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    struct Case {
        int router;
        QString version;
        TransferMode mode;
        QString stored;
        QString side;
    } cases[] = {{0, "05.00", TransferMode::WriteA, "STOR SIDE-A.frm", "A"},
                 {1, "06.00", TransferMode::WriteB, "STOR SIDE-B.frm", "B"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.router);
        RecordingReporter r;
        const WriteTarget target{
            true, {"k70", c.version}, {sim.host(c.router), sim.port(c.router), "root", "pw"}};
        EXPECT_EQ(FirmwareTransfer::downloadAndWrite(maker.site(), c.mode, target, r, maker.site().timeouts,
                                                     start.path()),
                  TransferOutcome::Done)
            << r.logLines.join('\n').toStdString();
        // Only the uploads are kept. Comparing with a list of one also rules out a second upload
        // under another name.
        const QStringList stors = withoutPort(sim.logOf(c.router)).filter(QRegularExpression("^STOR "));
        EXPECT_EQ(stors, QStringList{c.stored});
        EXPECT_EQ(sideVersion(sim.state(c.router), c.side), c.version);
        // The side is used twice: it received the new version and was the boot side from the
        // start, so an upload that changed the boot selection would fail here.
        EXPECT_EQ(sim.state(c.router)["bootFirmware"].toString(), c.side); // the boot side stays
    }
}

// An abort from another thread ends a job wherever it is: before it connected, or as a download or an
// upload has begun. The job ends failed, says how far the transfer got, writes nothing further to the
// router and leaves no partial image behind.
TEST(Abort, EndsTheJobAtAnyStep) {
    // Aborts the job when a given line is logged, on the job's own thread, as a click would at that
    // moment; an empty line: aborted before the job starts.
    class AbortOn : public RecordingReporter {
      public:
        // Holds the abort by reference, so the abort must be declared before the reporter and
        // outlive it.
        AbortOn(TransferAbort& abort, QString line) : m_abort(abort), m_line(std::move(line)) {
            if (m_line.isEmpty())
                m_abort.abort();
        }
        void log(const QString& line) override {
            // The line is recorded before the abort is raised, so it stands in the log ahead of
            // the message about the abort. The abort takes effect inside this call, before the job
            // goes on to its next step.
            RecordingReporter::log(line);
            if (line == m_line)
                m_abort.abort();
        }

      private:
        TransferAbort& m_abort;
        QString m_line;
    };
    QTemporaryDir site;
    ASSERT_TRUE(putSiteImage(site.path(), "k70", "05.00", "k70.frm", firmwareImage("k70", "05.00", 300000)));
    // Two servers share one site folder. The router cases use the fast one, because their download
    // has to finish before the upload can begin. The cases that only download use the slow one.
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    // A download or upload the abort is to break off must still be running when it comes: the slow
    // site sends, and router 1 takes, a kilobyte a second (five minutes for the image).
    MakerServer slowMaker(site.path(), {"--rate", "1000"});
    ASSERT_TRUE(slowMaker.ok()) << slowMaker.error().toStdString();
    QJsonObject slowRouter = router("127.0.81.32", "k70");
    slowRouter["faults"] = QJsonObject{{"bytesPerSecond", 1000}};
    RudosimProcess sim(QJsonObject{{"routers", QJsonArray{router("127.0.81.31", "k70"), slowRouter}}});
    ASSERT_TRUE(sim.ready()) << sim.error().toStdString();
    const QString dir = FirmwareRules::versionDir("k70", "05.00");
    struct Case {
        int router; // -1: a download to the PC
        QString abortOn;
        // A pattern because the bytes moved before the abort vary from run to run. Only the total,
        // 300,000, is fixed.
        QString lastLine; // a pattern
        QStringList routerCommands;
        QStringList uploads; // the upload notices
    } cases[] = {
        {-1, "", "^中断しました。$", {}, {}},
        {-1,
         "ダウンロードを開始します。",
         "^転送が中断されました（[0-9,]+ / 300,000 バイト受信）。$",
         {},
         {}},
        {0, "", "^中断しました。$", {}, {}},
        {1,
         "アップロードを開始します。",
         "^転送が中断されました（[0-9,]+ / 300,000 バイト送信）。$",
         kLogin + QStringList{"CWD /", "STOR SIDE-A.frm"},
         {"SIDE-A", "ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((QString::number(c.router) + " " + c.abortOn).toStdString());
        // A fresh folder for each case, so an image cached by one case cannot change the course of
        // the next.
        QTemporaryDir local;
        TransferAbort abort;
        AbortOn r(abort, c.abortOn);
        TransferOutcome outcome;
        if (c.router < 0) {
            outcome = FirmwareTransfer::download(slowMaker.site(), {local.filePath("k70/05.00"), dir, false},
                                                 r, &abort)
                          .outcome;
        } else {
            const WriteTarget target{
                true, {"k70", "05.00"}, {sim.host(c.router), sim.port(c.router), "root", "pw"}};
            outcome = FirmwareTransfer::downloadAndWrite(maker.site(), TransferMode::WriteA, target, r,
                                                         maker.site().timeouts, local.path(), &abort);
            // An upload broken off ends with STOR: no second side and no read of FIRMINFO. When
            // the abort came before the start, the list is empty, so the router was not even
            // contacted.
            EXPECT_EQ(withoutPort(sim.logOf(c.router)), c.routerCommands);
        }
        EXPECT_EQ(outcome, TransferOutcome::Failed);
        ASSERT_FALSE(r.logLines.isEmpty());
        EXPECT_TRUE(QRegularExpression(c.lastLine).match(r.logLines.last()).hasMatch())
            << r.logLines.join('\n').toStdString();
        // The notice that an upload is under way must be taken back after an abort as well, or the
        // side would stay marked as half-written.
        EXPECT_EQ(r.uploads, c.uploads);
        // A download that broke off leaves neither the version folder nor its staging folder.
        if (c.router < 0) {
            // Passes whether the parent folder is empty or was never made, since both give an
            // empty list.
            EXPECT_EQ(folderEntries(local.filePath("k70")), QStringList());
        }
    }
}

// What a killed download leaves behind never passes for the image: the next download fetches it whole
// without asking, and removes the staging folders no live download holds, however new they are.
TEST_F(Download, LeftoversOfAKilledDownloadAreFetchedAgain) {
    MakerServer maker(site.path());
    ASSERT_TRUE(maker.ok()) << maker.error().toStdString();
    const QByteArray cut = image.left(5000);
    struct Case {
        const char* what;
        QList<std::pair<QString, QByteArray>> files; // below tmp/k70
    } cases[] = {
        {"a killed download's staging folder", {{".download-stale1/good.frm", cut}}},
        {"a version folder without its marker", {{"03.00(01)/good.frm", cut}}},
        {"an image shorter than the site's",
         {{"03.00(01)/good.frm", cut}, {"03.00(01)/.image-name", "good.frm\n"}}},
        {"an image shorter than its marker says",
         {{"03.00(01)/good.frm", cut}, {"03.00(01)/.image-name", "good.frm\n200000\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(local.filePath("tmp")).removeRecursively();
        const QString parent = local.filePath("tmp/k70");
        for (const auto& [path, bytes] : c.files)
            ASSERT_TRUE(writeBytes(parent + "/" + path, bytes));
        // A download under way in another job: its folder is locked and stays.
        const QString live = parent + "/.download-live01";
        ASSERT_TRUE(QDir().mkpath(live));
        const int liveFd = ::open(QFile::encodeName(live).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(liveFd, 0);
        ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);
        RecordingReporter r;
        const DownloadResult res = FirmwareTransfer::download(maker.site(), {cache(), kModelDir, true}, r);
        ::close(liveFd);
        ASSERT_EQ(res.outcome, TransferOutcome::Done) << r.logLines.join('\n').toStdString();
        EXPECT_TRUE(r.questions.isEmpty());
        QFile f(cache() + "/good.frm");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), image);
        EXPECT_EQ(FirmwareRules::completeImage(cache(), "good.frm", image.size()), cache() + "/good.frm");
        EXPECT_EQ(folderEntries(parent), (QStringList{".download-live01", "03.00(01)"}));
    }
}
