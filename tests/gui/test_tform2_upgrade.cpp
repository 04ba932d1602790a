// The router list's "ファームアップ" without a hook: the window's own bulk upgrade against the maker's
// site (pyftpdlib over a fixture tree) and simulated routers (rudosim). Rows show their statuses, the
// folder tree is disabled while routers are written, the summary reaches the main window's log, and
// the guard and the question hold.

#include "../core/firmware/FirmwareTestSupport.h"
#include "../fixtures/GitCommand.h"
#include "../fixtures/RudosimProcess.h"
#include "ShotFolder.h"

#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include "core/history/ConfigBackup.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using Col = THogeListView::Column;

namespace {

// The question counts the routers that take part (R1 to R3; R4's record names no model) and their
// models, and how many are left out.
const QString kQuestion =
    QStringLiteral("選択中の装置を最新バージョンにアップデートします\n対象：3台（k70）\n"
                   "対象外：1台（記録に機種がない装置など。理由はログに表示します）");
const QString kNoModelLine = QStringLiteral("R4 : 記録に機種（MODEL）がないため対象外にしました");
const QString kBusy = QStringLiteral("現在ファームアップ中です。");
const QByteArray kPhrase = "abcde";

quint16 freeLoopbackPort() {
    QTcpServer s;
    return s.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0) ? s.serverPort() : 0;
}

} // namespace

class TestTForm2Upgrade : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_site;
    QString m_ini;
    ScriptedDialogService m_dialogs;
    std::unique_ptr<MakerServer> m_maker;
    std::unique_ptr<RudosimProcess> m_sim;
    quint16 m_port = 0; // the FTP port of every simulated router

    static QTreeWidgetItem* rowNamed(TForm2& form, const QString& caption) {
        for (int i = 0; i < form.HogeListView1->rowCount(); ++i)
            if (form.HogeListView1->row(i)->text(Col::Name) == caption)
                return form.HogeListView1->row(i);
        return nullptr;
    }

    // A DB with R1 (to be upgraded), R2 (already on the newest version), R3 (its router refuses the
    // login) and R4 (no model), all ticked in the list of a shown window.
    static void fillDb(const QString& startDir, RudosimProcess& sim) {
        const QString tokyo = startDir + "/DB/Tokyo";
        QVERIFY(QDir().mkpath(tokyo));
        const QString pw = EncipherPassword(QStringLiteral("pw"), kPhrase);
        const auto rec = [&](const QString& name, int router, const QString& model, const QString& version) {
            QList<RecordEntry> v{{"connect", "IP", sim.host(router)},
                                 {"connect", "ID", "root"},
                                 {"connect", "PASS", pw},
                                 {"connect", "MODEL", model}};
            if (!version.isEmpty())
                v.append({"Information", "VERSION", version});
            WriteRecordValues(tokyo + "/" + name + ".ini", v);
        };
        rec("R1", 0, "k70", "02.00 2025/01/01");
        rec("R2", 1, "K70", "03.00 2026/01/01");
        rec("R3", 2, "k70", QString());
        rec("R4", 0, QString(), QString());
    }

    static void showTicked(TForm2& form, const QString& folder, int rows = 4) {
        QSignalSpy loaded(&form, &TForm2::routerListLoaded);
        form.LoadRouterList(folder);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(form.HogeListView1->rowCount(), rows);
        for (int i = 0; i < form.HogeListView1->rowCount(); ++i)
            form.HogeListView1->setTicked(form.HogeListView1->row(i), true);
    }

    // Three routers on 127.0.<net>.1 to .3, so slow to take the image (120 kB at 500 B/s) that no
    // write ends while a test looks, however busy the machine: every run over them is aborted. Their
    // records S1 to S3 are in DB/Tokyo under startDir, and they are written two at a time.
    std::unique_ptr<RudosimProcess> slowFleet(const QString& startDir, int net, int bytesPerSecond = 500) {
        const QString tokyo = startDir + "/DB/Tokyo";
        if (!QDir().mkpath(tokyo))
            return nullptr;
        const auto slow = [&](int i) {
            return QJsonObject{{"address", QStringLiteral("127.0.%1.%2").arg(net).arg(i)},
                               {"model", "k70"},
                               {"password", "pw"},
                               {"port", int(m_port)},
                               {"faults", QJsonObject{{"bytesPerSecond", bytesPerSecond}}}};
        };
        auto sim =
            std::make_unique<RudosimProcess>(QJsonObject{{"routers", QJsonArray{slow(1), slow(2), slow(3)}}});
        if (!sim->ready()) {
            qWarning("%s", qPrintable(sim->error()));
            return nullptr;
        }
        const QString pw = EncipherPassword(QStringLiteral("pw"), kPhrase);
        for (int i = 0; i < 3; ++i)
            WriteRecordValues(tokyo + QStringLiteral("/S%1.ini").arg(i + 1),
                              {{"connect", "IP", sim->host(i)},
                               {"connect", "ID", "root"},
                               {"connect", "PASS", pw},
                               {"connect", "MODEL", "k70"},
                               {"Information", "VERSION", "02.00 2025/01/01"}});
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("2"));
        return sim;
    }

    // Waits for the summary line that closes a run.
    static bool waitForRunEnd(TForm1& form1, int runs = 1) {
        return QTest::qWaitFor(
            [&] { return form1.logText().count(QStringLiteral("ファームアップ終了")) >= runs; }, 60000);
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid() && m_site.isValid());
        QVERIFY(
            putSiteImage(m_site.path(), "k70", "02.00", "k70_02.frm", firmwareImage("k70", "02.00", 1000)));
        QVERIFY(
            putSiteImage(m_site.path(), "k70", "03.00", "k70_03.frm", firmwareImage("k70", "03.00", 120000)));
        m_maker = std::make_unique<MakerServer>(m_site.path());
        QVERIFY2(m_maker->ok(), qPrintable(m_maker->error()));
        // One FTP port for every router, each on an address of its own, as the window has no port per row.
        const quint16 port = freeLoopbackPort();
        QVERIFY(port != 0);
        m_port = port;
        const auto router = [&](const QString& address, const QJsonObject& faults) {
            QJsonObject o{{"address", address}, {"model", "k70"}, {"password", "pw"}, {"port", int(port)}};
            if (!faults.isEmpty())
                o["faults"] = faults;
            return o;
        };
        // R1's router takes a while to receive the image, so the run can be watched in its transfer phase.
        m_sim = std::make_unique<RudosimProcess>(
            QJsonObject{{"routers", QJsonArray{router("127.0.85.1", QJsonObject{{"bytesPerSecond", 60000}}),
                                               router("127.0.85.2", {}),
                                               router("127.0.85.3", QJsonObject{{"refuseLogin", true}})}}});
        QVERIFY2(m_sim->ready(), qPrintable(m_sim->error()));

        m_ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        qputenv("RUDODOVU_CONFIG", m_ini.toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
        Settings s(m_ini);
        s.set(QStringLiteral("cipher.pass_phrase"), QString::fromLatin1(kPhrase));
        s.set(QStringLiteral("maker.host"), QStringLiteral("127.0.0.1"));
        s.set(QStringLiteral("maker.port"), QString::number(m_maker->site().endpoint.port));
        s.set(QStringLiteral("router.ftp_port"), QString::number(port));
        s.set(QStringLiteral("timeouts.connect"), QStringLiteral("5"));
        s.set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
    }

    void init() { m_dialogs.clear(); }

    void answeringNoStartsNothing() {
        QTemporaryDir start;
        fillDb(start.path(), *m_sim);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.addLogLine(QStringLiteral("earlier line"));
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, start.path() + "/DB/Tokyo");

        m_dialogs.answerNo();
        form.N5Click();
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question), QStringList{kQuestion});
        QCOMPARE(m_dialogs.shown().first().icon, DialogService::Icon::Information);
        QTest::qWait(300); // anything started would have logged by now
        QCOMPARE(form1.logText(), QStringLiteral("earlier line"));
        QCOMPARE(form.DownloadsRunning + form.UpgradesRunning, 0);
        QVERIFY(form.TreeView1->isEnabled());
        const QList<QPair<QString, QString>> shown{
            {"R1", "02.00 2025/01/01"}, {"R2", "03.00 2026/01/01"}, {"R3", ""}, {"R4", ""}};
        for (const auto& [name, version] : shown) {
            QVERIFY(form.HogeListView1->isTicked(rowNamed(form, name))); // R4 is left out only by a run
            QCOMPARE(rowNamed(form, name)->text(Col::Version), version);
        }
        QVERIFY(!QFileInfo::exists(start.filePath("tmp")));
        for (int i = 0; i < 3; ++i)
            QVERIFY(m_sim->logOf(i).isEmpty());
    }

    void runShowsStatusesAndSummary() {
        QTemporaryDir start;
        fillDb(start.path(), *m_sim);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.addLogLine(QStringLiteral("earlier line"));
        form1.show();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        showTicked(form, start.path() + "/DB/Tokyo");
        // A Telnet probe that could not connect left its status in the model column: the run takes
        // each router's model from its record.
        for (const char* name : {"R1", "R4"})
            QVERIFY(form.updateRowForRecord(start.path() + "/DB/Tokyo/" + name + ".ini", Col::Model,
                                            QStringLiteral("Connect")));
        // Every text the version column takes, row by row, in order (byte counts left out).
        QHash<QString, QStringList> statuses;
        connect(form.HogeListView1, &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem* item, int column) {
            const QString t = item->text(column);
            if (column == Col::Version && !QRegularExpression("^[0-9]+/[0-9]+$").match(t).hasMatch())
                statuses[item->text(Col::Name)] << t;
        });

        m_dialogs.answerYes();
        form.N5Click();
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question), QStringList{kQuestion});
        // R4 has no model: unticked and deselected, no part in the run.
        QVERIFY(!form.HogeListView1->isTicked(rowNamed(form, "R4")));
        QVERIFY(!rowNamed(form, "R4")->isSelected());
        QCOMPARE(form1.logLine(0),
                 QStringLiteral("対象モデルとしてk70が選択されています。")); // log cleared first
        QVERIFY(QTest::qWaitFor([&] { return form1.logLine(1) == kNoModelLine; }, 10000));

        // N5 again during the lookup: only the busy message, no second question.
        form.Label1->clear();
        form.N5Click();
        QCOMPARE(form.Label1->text(), kBusy);
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question).size(), 1);

        // The transfer phase: counters in step, the tree disabled, R1 still being written.
        QVERIFY(QTest::qWaitFor([&] { return form.UpgradesRunning > 0; }, 30000));
        QVERIFY(!form.TreeView1->isEnabled());
        QCOMPARE(form.DownloadsRunning, 0);
        form.PopupMenu2Popup(); // the list's menu does not offer the upgrade while one runs
        QVERIFY(!form.N5->isVisible() && form.SNMP1->isVisible());
        form.Label1->clear();
        form.N5Click();
        QCOMPARE(form.Label1->text(), kBusy);
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question).size(), 1);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return QRegularExpression("^[0-9]+/[0-9]+$")
                    .match(rowNamed(form, "R1")->text(Col::Version))
                    .hasMatch();
            },
            30000));
        form.grab().save(shotPath(QStringLiteral("upgradewin-during.png")));

        QVERIFY(waitForRunEnd(form1));
        QVERIFY(form.TreeView1->isEnabled());
        QCOMPARE(form.DownloadsRunning + form.UpgradesRunning, 0);
        QCOMPARE(form.Label1->text(), QString()); // the busy message goes with the run
        form.PopupMenu2Popup();
        QVERIFY(form.N5->isVisible());
        form.grab().save(shotPath(QStringLiteral("upgradewin-after.png")));
        form1.grab().save(shotPath(QStringLiteral("upgradewin-log.png")));

        const QString log = form1.logText();
        const QStringList lines = log.split('\n');
        QVERIFY2(!lines.contains("earlier line"), qPrintable(log));
        for (const char* expected :
             {"127.0.0.1に接続します", "対象モデルk70がFTPサイトにありました",
              "k70の最新バージョンを確認します", "03.00を確認しました、ダウンロードします。",
              "ファームウェアのダウンロードが完了しました、ルーターへの転送を開始します",
              "R2は既に03.00のためファームアップの必要はありませんでした。",
              "127.0.85.3 : 接続できませんでした。"})
            QVERIFY2(lines.contains(QString::fromUtf8(expected)), expected);
        QCOMPARE(
            lines.last(),
            QStringLiteral("ファームアップ終了：成功 1台、失敗 1台、既に最新版 1台、ファームウェアなし 0台"));

        // The list shows the latest status of a row once a frame: R1's are steps of its write, in order,
        // ending on its result.
        const QStringList steps{"FTP初期化中",    "ファームアップ開始", "接続処理中",
                                "接続中",         "読み込み中",         "処理選択中",
                                "Put SIDE-A.frm", "ファームアップ成功", "ファームアップ成功：03.00"};
        qsizetype step = 0;
        for (QString shown : statuses.value("R1")) {
            if (shown.endsWith(QStringLiteral("読み込み中"))) // the image's path first
                shown = QStringLiteral("読み込み中");
            step = steps.indexOf(shown, step);
            QVERIFY2(step >= 0, qPrintable(statuses.value("R1").join(',')));
        }
        QCOMPARE(rowNamed(form, "R1")->text(Col::Version), QStringLiteral("ファームアップ成功：03.00"));
        QCOMPARE(statuses.value("R2"), QStringList{"既に最新版です"});
        QCOMPARE(rowNamed(form, "R3")->text(Col::Version), QStringLiteral("接続失敗：Login incorrect."));
        QCOMPARE(statuses.value("R4"), QStringList());
        QCOMPARE(m_sim->state(0)["firmware"].toObject()["A"].toObject()["version"].toString(),
                 QStringLiteral("03.00"));
        QVERIFY(m_sim->logOf(1).isEmpty()); // already newest: never contacted
        QVERIFY(QFileInfo::exists(start.filePath("tmp/k70/03.00/k70_03.frm")));
        // The upgraded router's record holds the version it now reports.
        QCOMPARE(ReadRecordValue(start.filePath("DB/Tokyo/R1.ini"), "Information", "VERSION", {}),
                 QStringLiteral("03.00"));
        QCOMPARE(m_dialogs.unanswered(), 0);
        QVERIFY(m_dialogs.texts(ScriptedDialogService::Kind::Error).isEmpty());

        // Every write is in the history by the run's end: the routers that started together share the
        // commit of their "began" lines, made before they were written (R2 needed none), and their
        // outcomes follow as they end, also in each one's OPERATIONS.
        const QString repo = start.filePath(QStringLiteral("backup"));
        const QStringList subjects = QString::fromUtf8(git(repo, {"log", "--reverse", "--format=%s"}).out)
                                         .split('\n', Qt::SkipEmptyParts);
        QCOMPARE(subjects.value(0), QStringLiteral("upgrade: 2 routers, 0 ok, 0 failed, 2 began"));
        const QStringList run = QString::fromUtf8(git(repo, {"log", "--format=%B"}).out).split('\n');
        QVERIFY2(run.contains(QStringLiteral("upgrade Tokyo/R1.ini: ok")), qPrintable(run.join('\n')));
        QVERIFY2(run.filter(QRegularExpression(QStringLiteral("^upgrade Tokyo/R3.ini: failed: .+"))).size() ==
                     1,
                 qPrintable(run.join('\n')));
        QVERIFY(run.contains(QStringLiteral("Program: rudodovu")));
        QVERIFY(!run.join('\n').contains(QStringLiteral("R2")));
        const QStringList ops = QString::fromUtf8(git(repo, {"show", "HEAD:Tokyo/R1.ini/OPERATIONS"}).out)
                                    .split('\n', Qt::SkipEmptyParts);
        QCOMPARE(ops.size(), 2);
        QVERIFY2(ops[0].endsWith(QStringLiteral("\tupgrade\t\tbegan")), qPrintable(ops[0]));
        QVERIFY2(ops[1].endsWith(QStringLiteral("\tupgrade\t\tok")), qPrintable(ops[1]));

        // Again with "最新版でも上書き": the image is in the cache, R2 is written too.
        statuses.clear();
        form.overwrite->setChecked(true);
        m_dialogs.answerYes();
        form.N5Click();
        QVERIFY(waitForRunEnd(form1));
        const QStringList again = form1.logText().split('\n');
        QVERIFY(again.contains("03.00を確認しました、ファイルは既にPC上にあります。"));
        QVERIFY(again.contains("ファームウェアのダウンロードは不要でした、ルーターへの転送を開始します"));
        QCOMPARE(
            again.last(),
            QStringLiteral("ファームアップ終了：成功 2台、失敗 1台、既に最新版 0台、ファームウェアなし 0台"));
        QCOMPARE(rowNamed(form, "R2")->text(Col::Version), QStringLiteral("ファームアップ成功：03.00"));
        QCOMPARE(m_sim->state(1)["firmware"].toObject()["A"].toObject()["version"].toString(),
                 QStringLiteral("03.00"));
        QVERIFY(form.TreeView1->isEnabled());
    }

    // A fleet's worth of reports: 1,000 rows, each told several statuses per burst, with a turn of the
    // event loop between bursts as a run has. The list takes them in a few batches, each row ends on
    // its last status and every log line arrives, in order.
    void fleetReportsAreAppliedInBatches() {
        TForm1 form1(m_dialogs, QStringList{});
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        constexpr int kRows = 1000;
        constexpr int kBursts = 10;
        const auto path = [](int i) {
            return QStringLiteral("/db/Fleet/R%1.ini").arg(i, 4, 10, QLatin1Char('0'));
        };
        QList<RouterRow> rows;
        for (int i = 0; i < kRows; ++i)
            rows << RouterRow{
                QStringLiteral("R%1").arg(i), path(i), "k70", "10.0.0.1", "root", "", "01.00", "public", ""};
        form.HogeListView1->addRows(rows);
        int cellsChanged = 0;
        connect(form.HogeListView1, &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem*, int column) {
            if (column == Col::Version)
                ++cellsChanged;
        });

        UpgradeReporter& reporter = form.upgradeReporter();
        QStringList expectedLog;
        int updates = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            for (int i = 0; i < kRows; ++i) {
                reporter.rowStatus(path(i), QStringLiteral("接続処理中"));
                reporter.rowStatus(path(i),
                                   QStringLiteral("%1/%2").arg(burst * 1000 + i).arg(kBursts * 1000));
                updates += 2;
                if (i % 100 == 0) {
                    expectedLog << QStringLiteral("127.0.0.%1 : 転送 %2").arg(i / 100).arg(burst);
                    reporter.log(expectedLog.last());
                }
            }
            if (burst == 0) // nothing is painted row by row
                QCOMPARE(form.HogeListView1->row(0)->text(Col::Version), QStringLiteral("01.00"));
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < kRows; i += 2) // every other row ends on a word
            reporter.rowStatus(path(i), QStringLiteral("ファームアップ成功：R%1").arg(i));
        reporter.rowStatus(QStringLiteral("/db/Fleet/absent.ini"), QStringLiteral("接続失敗")); // no row
        updates += kRows / 2 + 1;

        QVERIFY(
            QTest::qWaitFor([&] { return form1.logText().count('\n') + 1 >= expectedLog.size(); }, 10000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return form.HogeListView1->row(0)->text(Col::Version) ==
                       QStringLiteral("ファームアップ成功：R0");
            },
            10000));
        for (int i = 0; i < kRows; ++i) {
            const QString last =
                i % 2 == 0 ? QStringLiteral("ファームアップ成功：R%1").arg(i)
                           : QStringLiteral("%1/%2").arg((kBursts - 1) * 1000 + i).arg(kBursts * 1000);
            QCOMPARE(form.HogeListView1->row(i)->text(Col::Version), last);
        }
        QCOMPARE(form1.logText().split('\n'), expectedLog);
        form.grab().save(shotPath(QStringLiteral("upgradewin-fleet.png")));
        // At most one batch per burst (and the words after them), however many reports each held.
        const int batches = form.upgradeBatchesApplied();
        QVERIFY2(batches >= 1 && batches <= kBursts + 1, qPrintable(QString::number(batches)));
        QVERIFY2(cellsChanged <= batches * kRows,
                 qPrintable(QStringLiteral("%1 cells for %2 reports").arg(cellsChanged).arg(updates)));
    }

    // Chosen routers that cannot take part, each as the run would find it: none is asked about, and
    // the log names every one and why.
    void routersLeftOutAreNamedInTheLog() {
        QTemporaryDir start;
        const QString folder = start.path() + "/DB/Left";
        QVERIFY(QDir().mkpath(folder));
        const QString pw = EncipherPassword(QStringLiteral("pw"), kPhrase);
        const auto record = [&](const QString& name, const QString& model) {
            QList<RecordEntry> v{
                {"connect", "IP", "127.0.117.200"}, {"connect", "ID", "root"}, {"connect", "PASS", pw}};
            if (!model.isEmpty())
                v.append({"connect", "MODEL", model});
            WriteRecordValues(folder + "/" + name + ".ini", v);
        };
        struct Case {
            QString name;
            QString model;                             // the record's MODEL as the list loaded it
            std::function<bool(const QString&)> after; // what happens to the record once it is shown
            QString why;
        };
        const QString unreadable = folder + "/Folder.ini";
        const QList<Case> cases{
            {"Folder", "k70", [](const QString& p) { return QFile::remove(p) && QDir().mkdir(p); },
             QStringLiteral("記録を読めないため対象外にしました：Cannot read %1: it is a folder")
                 .arg(unreadable)},
            {"Gone", "k70", [](const QString& p) { return QFile::remove(p); },
             QStringLiteral("記録がないため対象外にしました")},
            {"NoModel", "", [](const QString&) { return true; },
             QStringLiteral("記録に機種（MODEL）がないため対象外にしました")},
        };
        for (const Case& c : cases)
            record(c.name, c.model);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, folder, int(cases.size()));
        QStringList expected;
        for (const Case& c : cases) {
            const QString path = folder + "/" + c.name + ".ini";
            // The model column shows what a probe that failed left there, not the record's model.
            QVERIFY(form.updateRowForRecord(path, Col::Model, QStringLiteral("Connect")));
            QVERIFY2(c.after(path), qPrintable(c.name));
            expected << c.name + QStringLiteral(" : ") + c.why;
        }

        form.N5Click();
        QCOMPARE(m_dialogs.shown().size(), 0); // nothing to ask about
        QCOMPARE(form1.logText().split('\n'), expected);
        QCOMPARE(form.Label1->text(),
                 QStringLiteral("ファームアップの対象になる装置がありません（理由はログにあります）"));
        QCOMPARE(form.DownloadsRunning + form.UpgradesRunning, 0);
        QVERIFY(!QFileInfo::exists(start.filePath("tmp")));
        QVERIFY(!QFileInfo::exists(start.filePath("backup")));
    }

    // The failure budget is the setting rudoctl upgrade reads too, set beside overwrite: the control
    // shows it, writes what the operator sets, shows a change made elsewhere once the window is
    // activated, and keeps the setting when it cannot be written.
    void failureBudgetIsSetBesideOverwrite() {
        Settings(m_ini).set(QStringLiteral("firmware.max_failures"), QStringLiteral("3"));
        TForm1 form1(m_dialogs, QStringList{});
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QSpinBox* budget = form.failureBudget;
        QCOMPARE(budget->text(), QStringLiteral("失敗上限: 3台"));

        const auto setting = [&] { return Settings(m_ini).firmwareMaxFailures(); };
        budget->setValue(5); // as the arrows do
        QCOMPARE(setting(), 5);
        budget->setValue(0);
        QCOMPARE(setting(), 0);
        QCOMPARE(budget->text(), QStringLiteral("失敗上限: なし"));
        // A number typed and not confirmed counts once the upgrade is asked for.
        budget->setFocus();
        budget->selectAll();
        QTest::keyClicks(budget, "4");
        QCOMPARE(setting(), 0);
        form.HogeListView1->addRows(
            {RouterRow{"R", "/nowhere/DB/R.ini", "k70", "127.0.117.201", "root", "", "", "public", ""}});
        form.HogeListView1->setTicked(form.HogeListView1->row(0), true);
        m_dialogs.answerNo();
        form.N5Click();
        QCOMPARE(setting(), 4);
        form.HogeListView1->setFocus();

        Settings(m_ini).set(QStringLiteral("firmware.max_failures"), QStringLiteral("7"));
        form.FormActivate();
        QCOMPARE(budget->value(), 7);

        // It sits beside overwrite, on its line, wide enough for its text.
        const QRect box = form.overwrite->geometry();
        const QRect spin = budget->geometry();
        QCOMPARE(budget->parentWidget(), form.overwrite->parentWidget());
        QVERIFY(spin.left() >= box.right());
        QVERIFY(spin.left() - box.right() < 40);
        QVERIFY(spin.top() < box.bottom() && box.top() < spin.bottom());
        budget->setValue(0);
        QVERIFY(budget->width() >= budget->minimumSizeHint().width());
        form.grab().save(shotPath(QStringLiteral("upgradewin-failure-budget.png")));

        // A settings file that cannot be written: the message line says so and the control shows the
        // setting as it stands.
        QTemporaryDir other;
        QFile blocker(other.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("RUDODOVU_CONFIG", other.filePath("file/rudodovu.ini").toLocal8Bit());
        budget->setValue(9);
        qputenv("RUDODOVU_CONFIG", m_ini.toLocal8Bit());
        QVERIFY(!form.Label1->text().isEmpty());
        QCOMPARE(budget->value(), 0); // what the missing file gives
        QCOMPARE(setting(), 0);
        Settings(m_ini).set(QStringLiteral("firmware.max_failures"), QStringLiteral("0"));
    }

    void lookupFailureShowsTheErrorBox() {
        QTemporaryDir start;
        fillDb(start.path(), *m_sim);
        Settings(m_ini).set(QStringLiteral("maker.port"), QString::number(freeLoopbackPort()));
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, start.path() + "/DB/Tokyo");
        const int routerLines = int(m_sim->rawLog().count('\n'));

        m_dialogs.answerYes();
        form.N5Click();
        QVERIFY(waitForRunEnd(form1));
        Settings(m_ini).set(QStringLiteral("maker.port"), QString::number(m_maker->site().endpoint.port));
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Error).size(), 1);
        QCOMPARE(
            form1.logText().split('\n').last(),
            QStringLiteral("ファームアップ終了：成功 0台、失敗 0台、既に最新版 0台、ファームウェアなし 3台"));
        QCOMPARE(int(m_sim->rawLog().count('\n')), routerLines); // no router contacted
        QVERIFY(form.TreeView1->isEnabled());
        for (const char* name : {"R1", "R2", "R3"})
            QVERIFY(!rowNamed(form, name)->text(Col::Version).startsWith("ファームアップ"));
    }

    // "ファームアップ中止" during the writes: asked first (No changes nothing), then the writes in
    // progress break off and fail, the row still waiting for a slot is not started, and the summary
    // closes the run. The counts under the list follow the run. A window destroyed during a run
    // breaks its writes off too.
    void abortFromTheMenu() {
        QTemporaryDir start;
        const QString tokyo = start.path() + "/DB/Tokyo";
        const std::unique_ptr<RudosimProcess> fleet = slowFleet(start.path(), 86);
        QVERIFY(fleet);
        RudosimProcess& sim = *fleet;
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        auto* form = new TForm2(m_dialogs);
        form1.attachDeviceWindow(*form);
        form->show();
        QSignalSpy loaded(form, &TForm2::routerListLoaded);
        form->LoadRouterList(tokyo);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(form->HogeListView1->rowCount(), 3);
        for (int i = 0; i < 3; ++i)
            form->HogeListView1->setTicked(form->HogeListView1->row(i), true);
        const auto offered = [&] {
            form->PopupMenu2Popup();
            return form->N8->isVisible();
        };
        QVERIFY(!offered());

        m_dialogs.answerYes();
        form->N5Click();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return form->Label1->text() ==
                       QStringLiteral("ファームアップ中: 完了 0台、失敗 0台、実行中 2台、待ち 1台");
            },
            30000));
        const QRegularExpression bytes("^[0-9]+/[0-9]+$");
        const auto writing = [&](const char* name) {
            return bytes.match(rowNamed(*form, name)->text(Col::Version)).hasMatch();
        };
        QVERIFY(QTest::qWaitFor([&] { return writing("S1") && writing("S2"); }, 30000));
        QVERIFY(offered());
        form->grab().save(shotPath(QStringLiteral("upgradewin-counts.png")));

        m_dialogs.answerNo();
        form->N8Click();
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question).last(),
                 QStringLiteral("実行中のファームアップを中止します。\n未着手の装置には書き込まず（未実行）、"
                                "書き込み中の装置は書き込みが終わるまで待ちます。"));
        QCOMPARE(m_dialogs.shown().last().defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(form->UpgradesRunning, 2);
        QVERIFY(!form1.logText().contains(QStringLiteral("ファームアップを中止します。")));

        // The first abort starts nothing new and leaves the writes under way going (that they then end
        // as they would is the core's test, with faster routers).
        m_dialogs.answerYes();
        form->N8Click();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return form1.logText().contains(
                    QStringLiteral("ファームアップを中止します。書き込み中の2台は書き込みが"
                                   "終わるまで待ちます（打ち切ると起動面がINVALIDになります）。"));
            },
            30000));
        QVERIFY(QTest::qWaitFor(
            [&] { return rowNamed(*form, "S3")->text(Col::Version) == QStringLiteral("未実行"); }, 30000));
        QCOMPARE(form->UpgradesRunning, 2);
        QVERIFY(writing("S1") && writing("S2"));

        // A second abort asks before it breaks the writes off; "no" (the default) keeps them going.
        const QString breakOff =
            QStringLiteral("書き込み中の2台の書き込みを打ち切りますか？\n打ち切った装置は起動面が"
                           "INVALIDになり、もう一方の面から起動し直すまで使えません。");
        m_dialogs.answerNo();
        form->N8Click();
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question).last(), breakOff);
        QCOMPARE(m_dialogs.shown().last().defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(form->UpgradesRunning, 2);
        m_dialogs.answerYes();
        form->N8Click();
        QVERIFY(waitForRunEnd(form1));
        const QStringList lines = form1.logText().split('\n');
        QCOMPARE(lines.last(), QStringLiteral("ファームアップ終了：成功 0台、失敗 2台、既に最新版 "
                                              "0台、ファームウェアなし 0台、未実行 1台、起動面INVALID 2台"));
        QVERIFY(lines.contains(QStringLiteral("S3 : 中止されたため書き込みませんでした")));
        // Each router broken off names its INVALID side and the way back, in its row and in the log.
        for (int i : {1, 2}) {
            const QString name = QStringLiteral("S%1").arg(i);
            const QString reboot = QStringLiteral("rudoctl router reboot 127.0.86.%1 --boot-firm B").arg(i);
            QCOMPARE(rowNamed(*form, qPrintable(name))->text(Col::Version),
                     QStringLiteral("SIDE-A INVALID（ファームアップ中断）：%1").arg(reboot));
            QVERIFY(lines.contains(name + QStringLiteral(" : SIDE-Aは書き込みが途中で終わりINVALIDです。"
                                                         "もう一方の面から起動する（%1）で戻してください。")
                                              .arg(reboot)));
        }
        QCOMPARE(rowNamed(*form, "S3")->text(Col::Version), QStringLiteral("未実行"));
        form->grab().save(shotPath(QStringLiteral("upgradewin-broken-off.png")));
        QCOMPARE(form->Label1->text(), QString());
        QVERIFY(form->TreeView1->isEnabled());
        QVERIFY(!offered());
        QVERIFY(sim.logOf(2).isEmpty()); // never contacted
        QCOMPARE(m_dialogs.unanswered(), 0);

        // Again, and the window goes while two routers are being written.
        m_dialogs.answerYes();
        form->N5Click();
        QVERIFY(QTest::qWaitFor([&] { return writing("S1"); }, 30000));
        form->close();
        delete form;
        // The write broken off installed nothing.
        QVERIFY(sim.state(0)["firmware"].toObject()["A"].toObject()["version"].toString() !=
                QStringLiteral("03.00"));
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("0"));
    }

    // 中止 on the main window is enabled while the list's upgrade runs and aborts it as the menu does:
    // the first time the writes under way finish and the row waiting for a slot is not started; the
    // second time it asks and breaks the writes off. With nothing left to abort it is disabled again.
    void abortFromTheMainWindow() {
        struct Run {
            int bytesPerSecond;
            bool breakOff;
        };
        // Fast enough that the writes under way end while the test waits, or slow enough that none does.
        const Run runs[] = {{15000, false}, {500, true}};
        int net = 216;
        for (const Run& run : runs) {
            m_dialogs.clear();
            QTemporaryDir start;
            const QString tokyo = start.path() + "/DB/Tokyo";
            const std::unique_ptr<RudosimProcess> fleet = slowFleet(start.path(), net++, run.bytesPerSecond);
            QVERIFY(fleet);
            TForm1 form1(m_dialogs, QStringList{});
            form1.StartDir = start.path();
            TForm2 form(m_dialogs);
            form1.attachDeviceWindow(form);
            form.show();
            showTicked(form, tokyo, 3);
            QVERIFY(!form1.Abort_Job->isEnabled());
            m_dialogs.answerYes();
            form.N5Click();
            QVERIFY(form1.Abort_Job->isEnabled());
            const QRegularExpression bytes("^[0-9]+/[0-9]+$");
            const auto writing = [&](const char* name) {
                return bytes.match(rowNamed(form, name)->text(Col::Version)).hasMatch();
            };
            QVERIFY(QTest::qWaitFor([&] { return writing("S1") && writing("S2"); }, 30000));
            if (run.breakOff) {
                form1.show();
                QVERIFY(QTest::qWaitForWindowExposed(&form1));
                form1.grab().save(shotPath(QStringLiteral("main-abort-enabled.png")));
            }

            m_dialogs.answerYes();
            form1.Abort_Job->click();
            QCOMPARE(
                m_dialogs.texts(ScriptedDialogService::Kind::Question).last(),
                QStringLiteral("実行中のファームアップを中止します。\n未着手の装置には書き込まず（未実行）、"
                               "書き込み中の装置は書き込みが終わるまで待ちます。"));
            QVERIFY(QTest::qWaitFor(
                [&] { return rowNamed(form, "S3")->text(Col::Version) == QStringLiteral("未実行"); }, 30000));
            if (!run.breakOff) {
                QVERIFY(waitForRunEnd(form1));
                QCOMPARE(form1.logText().split('\n').last(),
                         QStringLiteral("ファームアップ終了：成功 2台、失敗 0台、既に最新版 0台、"
                                        "ファームウェアなし 0台、未実行 1台"));
                for (int i : {0, 1})
                    QCOMPARE(fleet->state(i)["firmware"].toObject()["A"].toObject()["version"].toString(),
                             QStringLiteral("03.00"));
            } else {
                QVERIFY(writing("S1") && writing("S2"));
                QVERIFY(form1.Abort_Job->isEnabled()); // the writes may still be broken off
                m_dialogs.answerYes();
                form1.Abort_Job->click();
                QCOMPARE(
                    m_dialogs.texts(ScriptedDialogService::Kind::Question).last(),
                    QStringLiteral("書き込み中の2台の書き込みを打ち切りますか？\n打ち切った装置は起動面が"
                                   "INVALIDになり、もう一方の面から起動し直すまで使えません。"));
                QVERIFY(!form1.Abort_Job->isEnabled());
                QVERIFY(waitForRunEnd(form1));
                QCOMPARE(form1.logText().split('\n').last(),
                         QStringLiteral("ファームアップ終了：成功 0台、失敗 2台、既に最新版 0台、"
                                        "ファームウェアなし 0台、未実行 1台、起動面INVALID 2台"));
            }
            QVERIFY(fleet->logOf(2).isEmpty()); // S3 was never contacted
            QVERIFY(!form1.Abort_Job->isEnabled());
            QCOMPARE(m_dialogs.unanswered(), 0);
            QCOMPARE(m_dialogs.pendingAnswers(), 0);
        }
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("0"));
    }

    // Closing the main window while the list's upgrade writes routers aborts the run as the menu does:
    // nothing new starts, the writes under way go on and the window stays until they end. Closing it
    // again asks whether to break them off ("no" by default keeps them going); "yes" breaks them off,
    // the run ends and the program closes, and the history has each router's "began" line and its
    // outcome, interrupted with the side it left INVALID.
    void closingTheMainWindowDuringTheUpgradeAsks() {
        QTemporaryDir start;
        const std::unique_ptr<RudosimProcess> sim = slowFleet(start.path(), 87);
        QVERIFY(sim);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.show();
        auto form = std::make_unique<TForm2>(m_dialogs);
        form1.attachDeviceWindow(*form);
        form->show();
        showTicked(*form, start.path() + "/DB/Tokyo", 3);
        m_dialogs.answerYes();
        form->N5Click();
        const auto writing = [&](const char* name) {
            return QRegularExpression("^[0-9]+/[0-9]+$")
                .match(rowNamed(*form, name)->text(Col::Version))
                .hasMatch();
        };
        QVERIFY(QTest::qWaitFor([&] { return writing("S1") && writing("S2"); }, 30000));

        const int questions = int(m_dialogs.texts(ScriptedDialogService::Kind::Question).size());
        QVERIFY(!form1.close());
        QVERIFY(form1.isVisible());
        QCOMPARE(m_dialogs.texts(ScriptedDialogService::Kind::Question).size(), questions); // nothing asked
        QVERIFY(
            form1.logText().contains(QStringLiteral("書き込み中の装置の書き込みが終わり次第終了します。")));
        QCOMPARE(form->UpgradesRunning, 2);
        QVERIFY(writing("S1") && writing("S2"));

        m_dialogs.answerNo();
        QVERIFY(!form1.close());
        const ScriptedDialogService::Shown asked = m_dialogs.shown().last();
        QCOMPARE(asked.kind, ScriptedDialogService::Kind::Question);
        QCOMPARE(asked.text,
                 QStringLiteral("書き込み中の2台の書き込みを打ち切りますか？\n打ち切った装置は起動面が"
                                "INVALIDになり、もう一方の面から起動し直すまで使えません。"));
        QCOMPARE(asked.icon, DialogService::Icon::Warning);
        QCOMPARE(asked.defaultButton, DialogService::DefaultButton::No);
        {
            QMessageBox box(QMessageBox::Warning, asked.caption, asked.text,
                            QMessageBox::Yes | QMessageBox::No, &form1);
            box.setDefaultButton(QMessageBox::No);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            box.grab().save(shotPath(QStringLiteral("upgradewin-close-question.png")));
        }
        QCOMPARE(form->UpgradesRunning, 2);
        QVERIFY(writing("S1") && writing("S2"));

        // Yes: the writes are broken off, the run ends and the main window closes once it has.
        m_dialogs.answerYes();
        QVERIFY(!form1.close());
        QVERIFY(QTest::qWaitFor([&] { return !form1.isVisible(); }, 30000));
        form.reset();
        const QStringList lines = form1.logText().split('\n');
        QCOMPARE(lines.last(), QStringLiteral("ファームアップ終了：成功 0台、失敗 2台、既に最新版 "
                                              "0台、ファームウェアなし 0台、未実行 1台、起動面INVALID 2台"));
        const QString repo = start.filePath(QStringLiteral("backup"));
        const QStringList run = QString::fromUtf8(git(repo, {"log", "-1", "--format=%B"}).out).split('\n');
        QCOMPARE(run.value(0), QStringLiteral("upgrade: 2 routers, 0 ok, 0 failed, 2 interrupted"));
        for (const char* name : {"S1", "S2"}) {
            const QString routerPath =
                ConfigBackup::routerPathOf(start.path() + "/DB", start.path() + "/DB/Tokyo/" + name + ".ini");
            QVERIFY2(
                run.contains(QStringLiteral("upgrade %1: interrupted: SIDE-A left INVALID").arg(routerPath)),
                qPrintable(run.join('\n')));
            const QStringList ops =
                QString::fromUtf8(git(repo, {"show", "HEAD:" + routerPath + "/OPERATIONS"}).out)
                    .split('\n', Qt::SkipEmptyParts);
            QCOMPARE(ops.size(), 2);
            QVERIFY2(ops[0].endsWith("\tupgrade\t\tbegan"), qPrintable(ops[0]));
            QVERIFY2(ops[1].endsWith("\tupgrade\t\tinterrupted: SIDE-A left INVALID"), qPrintable(ops[1]));
        }
        QVERIFY(!run.join('\n').contains(QStringLiteral("S3")));
        QVERIFY(sim->logOf(2).isEmpty()); // never contacted
        for (int i = 0; i < 2; ++i)
            QVERIFY(sim->state(i)["firmware"].toObject()["A"].toObject()["version"].toString() !=
                    QStringLiteral("03.00"));
        QCOMPARE(m_dialogs.unanswered(), 0);
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("0"));
    }

    // One router written at a time, each taking minutes over its image: the log shows what each write
    // has done so far while the first one is still sending, not only once the run ends.
    void logLinesArriveDuringALongWrite() {
        QTemporaryDir start;
        const std::unique_ptr<RudosimProcess> sim = slowFleet(start.path(), 117);
        QVERIFY(sim);
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("1"));
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.show();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        showTicked(form, start.path() + "/DB/Tokyo", 3);
        m_dialogs.answerYes();
        form.N5Click();
        const QRegularExpression bytes("^([0-9]+)/[0-9]+$");
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QRegularExpressionMatch m = bytes.match(rowNamed(form, "S1")->text(Col::Version));
                return m.hasMatch() && m.captured(1).toLongLong() > 0;
            },
            30000));
        // The lines of S1's write up to its image going out, in the pane while the image goes.
        const QString who = sim->host(0) + QStringLiteral(" : ");
        const auto shown = [&] {
            const QStringList lines = form1.logText().split('\n');
            return lines.contains(who + QStringLiteral("接続条件確認、k70です。")) &&
                   lines.contains(who + QStringLiteral("ファームウェアをSIDE-Aにアップロードします。"));
        };
        const bool arrived = QTest::qWaitFor(shown, 30000);
        const QString log = form1.logText();
        QVERIFY(bytes.match(rowNamed(form, "S1")->text(Col::Version)).hasMatch()); // still being written
        QVERIFY2(!log.contains(QStringLiteral("ファームアップ終了")), qPrintable(log));
        QVERIFY2(arrived, qPrintable(log));

        m_dialogs.answerYes();
        form.N8Click();
        m_dialogs.answerYes();
        form.N8Click();
        QVERIFY(waitForRunEnd(form1));
        QCOMPARE(m_dialogs.unanswered(), 0);
        Settings(m_ini).set(QStringLiteral("firmware.max_transfers"), QStringLiteral("0"));
    }

    void cleanupTestCase() {
        m_sim.reset();
        m_maker.reset();
    }
};

QTEST_MAIN(TestTForm2Upgrade)
#include "test_tform2_upgrade.moc"
