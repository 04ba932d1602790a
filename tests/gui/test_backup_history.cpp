// The windows' side of the configuration history: the router list's "設定をバックアップ" over
// simulated routers (row statuses, the summary line, the commit read back with git, the push to a bare
// remote and to an HTTP peer that refuses it), and the main
// window's page "履歴" for the router in hand (versions, the coloured diff, a version put back into
// the log and written to the router by the usual write button).

#include "../fixtures/GitCommand.h"
#include "../fixtures/ReadyProcess.h"
#include "../fixtures/RudosimProcess.h"
#include "ShotFolder.h"

#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "core/text/Cp932.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QAction>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>

using Col = THogeListView::Column;
using Kind = ScriptedDialogService::Kind;

namespace {

const QByteArray kPhrase = "abcde";
const QString kConfigR1 = QStringLiteral("hostname 東京\r\ninterface lan1\r\n ip address 10.0.0.1\r\n");
const QString kConfigR2 = QStringLiteral("hostname r2\r\nip route 0.0.0.0/0 10.0.0.254\r\n");
const QString kNoRouter = QStringLiteral(
    "履歴を表示する装置がありません。ルーターリストから装置を開くと、その設定の履歴を表示します。");
// Routers of the fleet, by the address's last number; 9 is a server that never answers.
const QStringList kAddresses{"127.0.88.1", "127.0.88.2", "127.0.88.3"};
const QString kSilentAddress = QStringLiteral("127.0.88.9");

QString lfLines(QString text) {
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

// The diff view's line that equals `text`, with its colour; invalid colour when there is no such line.
QColor diffLineColour(const QPlainTextEdit* view, const QString& text) {
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        if (b.text() == text)
            return b.begin().fragment().charFormat().foreground().color();
    return {};
}

} // namespace

class TestBackupHistory : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_ini;
    ScriptedDialogService m_dialogs;
    std::unique_ptr<RudosimProcess> m_sim;
    quint16 m_port = 0;

    // DB/office with a record per router (r3's router refuses the login), plus the given extra ones.
    static QString fillDb(const QString& startDir, const QList<QPair<QString, QString>>& extra = {}) {
        const QString office = startDir + "/DB/office";
        if (!QDir().mkpath(office))
            return {};
        const QString pw = EncipherPassword(QStringLiteral("pw"), kPhrase);
        QList<QPair<QString, QString>> records{
            {"r1", kAddresses[0]}, {"r2", kAddresses[1]}, {"r3", kAddresses[2]}};
        records += extra;
        for (const auto& [name, address] : records)
            WriteRecordValues(office + "/" + name + ".ini", {{"connect", "IP", address},
                                                             {"connect", "ID", "root"},
                                                             {"connect", "PASS", pw},
                                                             {"connect", "MODEL", "k70"}});
        return office;
    }

    static void showTicked(TForm2& form, const QString& folder, int rows) {
        QSignalSpy loaded(&form, &TForm2::routerListLoaded);
        form.LoadRouterList(folder);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(form.HogeListView1->rowCount(), rows);
        for (int i = 0; i < rows; ++i)
            form.HogeListView1->setTicked(form.HogeListView1->row(i), true);
    }

    static QTreeWidgetItem* rowNamed(TForm2& form, const QString& caption) {
        for (int i = 0; i < form.HogeListView1->rowCount(); ++i)
            if (form.HogeListView1->row(i)->text(Col::Name) == caption)
                return form.HogeListView1->row(i);
        return nullptr;
    }

    // Starts the backup from the menu and returns its summary line ("" when it did not end).
    static QString backUp(TForm2& form) {
        QSignalSpy done(&form, &TForm2::backupFinished);
        form.PopupMenu2Popup();
        if (!form.BackupConfig->isVisible() || !form.BackupConfig->isEnabled())
            return QStringLiteral("menu item not offered");
        form.BackupConfig->trigger();
        if (!done.wait(60000) && done.isEmpty())
            return {};
        return done.first().first().toString();
    }

    static bool waitForVersion(TForm1& form1) {
        return QTest::qWaitFor([&] { return form1.HistoryLoad->isEnabled(); }, 20000);
    }

    static void saveShot(QWidget* w, const QString& name) {
        QVERIFY(w->grab().save(shotPath(name + QStringLiteral(".png"))));
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress(kAddresses[0]), 0));
        m_port = probe.serverPort();
        probe.close();
        QJsonArray routers;
        const QStringList configs{kConfigR1, kConfigR2, QStringLiteral("x\r\n")};
        for (int i = 0; i < kAddresses.size(); ++i) {
            QJsonObject o{{"address", kAddresses[i]},
                          {"port", int(m_port)},
                          {"password", "pw"},
                          {"sides", QJsonObject{{"A", QJsonObject{{"config", configs[i]}}}}}};
            if (i == 2)
                o["faults"] = QJsonObject{{"refuseLogin", true}};
            routers.append(o);
        }
        m_sim = std::make_unique<RudosimProcess>(QJsonObject{{"routers", routers}});
        QVERIFY2(m_sim->ready(), qPrintable(m_sim->error()));

        m_ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        qputenv("RUDODOVU_CONFIG", m_ini.toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
    }

    void init() {
        m_dialogs.clear();
        Settings s(m_ini);
        s.set(QStringLiteral("cipher.pass_phrase"), QString::fromLatin1(kPhrase));
        s.set(QStringLiteral("router.ftp_port"), QString::number(m_port));
        s.set(QStringLiteral("timeouts.connect"), QStringLiteral("5"));
        s.set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
        s.set(QStringLiteral("backup.author_name"), QStringLiteral("Window Test"));
        s.set(QStringLiteral("backup.author_email"), QStringLiteral("window@test.example"));
        s.set(QStringLiteral("backup.repo"), QString());
        s.set(QStringLiteral("backup.remote"), QString());
    }

    // A router opened from the list (r1): the main window aimed at it, its record the router in hand.
    static void openFromList(TForm2& form, TForm1& form1, const QString& caption) {
        form.HogeListView1->clearSelection();
        rowNamed(form, caption)->setSelected(true);
        form.HogeListView1DblClick();
        QVERIFY(form1.routerRecord().endsWith("/" + caption + ".ini"));
    }

    // Writes `text` to side A with the write button, answering its question; whether it worked.
    static bool writeSideA(TForm1& form1, ScriptedDialogService& dialogs, const QString& text) {
        form1.loadLog(text);
        dialogs.answerYes();
        QSignalSpy finished(&form1, &TForm1::routerOperationFinished);
        form1.PUT_CFG_A->click();
        if (!finished.wait(20000) && finished.isEmpty())
            return false;
        return finished.first().at(1).toBool();
    }

    void cleanupTestCase() {
        QVERIFY(BackgroundJob::waitForAllThreads(10000));
        QCOMPARE(m_sim->stop(), 0);
    }

    // The chosen rows are backed up at once: each row shows its progress and result, the log gets one
    // summary line naming the commit, and git reads what the routers sent. A second run finds nothing
    // changed and commits nothing.
    void popupBackupShowsStatusesAndCommits() {
        QTemporaryDir start;
        const QString office = fillDb(start.path());
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.addLogLine(QStringLiteral("earlier line"));
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        showTicked(form, office, 3);
        QHash<QString, QStringList> statuses; // every text of the version column, row by row
        connect(form.HogeListView1, &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem* item, int column) {
            if (column == Col::Version)
                statuses[item->text(Col::Name)] << item->text(column);
        });

        // Not offered without chosen rows; offered, and then refused while the run goes on.
        for (int i = 0; i < 3; ++i)
            form.HogeListView1->setTicked(form.HogeListView1->row(i), false);
        form.PopupMenu2Popup();
        QVERIFY(!form.BackupConfig->isVisible());
        for (int i = 0; i < 3; ++i)
            form.HogeListView1->setTicked(form.HogeListView1->row(i), true);
        QSignalSpy done(&form, &TForm2::backupFinished);
        form.PopupMenu2Popup();
        QVERIFY(form.BackupConfig->isVisible() && form.BackupConfig->isEnabled());
        form.BackupConfig->trigger();
        QVERIFY(form.isBackingUp());
        form.PopupMenu2Popup();
        QVERIFY(!form.BackupConfig->isEnabled());
        QVERIFY(done.wait(60000));
        QVERIFY(!form.isBackingUp());

        for (const char* name : {"r1", "r2"}) {
            QCOMPARE(statuses[name].first(), QStringLiteral("バックアップ中"));
            QCOMPARE(statuses[name].last(), QStringLiteral("変更あり"));
        }
        QCOMPARE(statuses["r3"].first(), QStringLiteral("バックアップ中"));
        QVERIFY2(statuses["r3"].last().startsWith(QStringLiteral("バックアップ失敗: ")),
                 qPrintable(statuses["r3"].last()));
        QVERIFY(statuses["r3"].last().size() > QStringLiteral("バックアップ失敗: ").size());

        const QString repo = start.filePath(QStringLiteral("backup"));
        const QString summary = done.first().first().toString();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^設定のバックアップ: 3台、変更あり 2台、失敗 1台、"
                                              "コミット ([0-9a-f]{12})（(.+)）$"))
                .match(summary);
        QVERIFY2(m.hasMatch(), qPrintable(summary));
        QCOMPARE(m.captured(2), QDir::toNativeSeparators(repo));
        QCOMPARE(form1.logText(), QStringLiteral("earlier line\n") + summary);
        QVERIFY(form.Label1->text().isEmpty());
        QCOMPARE(git(repo, {"rev-parse", "HEAD"}).out.trimmed().left(12), m.captured(1).toLatin1());
        QCOMPARE(git(repo, {"rev-list", "--count", "HEAD"}).out.trimmed(), QByteArray("1"));
        QCOMPARE(Cp932::decode(git(repo, {"show", "HEAD:office/r1.ini/SIDE-A.cfg"}).out), kConfigR1);
        QCOMPARE(Cp932::decode(git(repo, {"show", "HEAD:office/r2.ini/SIDE-A.cfg"}).out), kConfigR2);
        QCOMPARE(git(repo, {"ls-tree", "--name-only", "HEAD", "office/"}).out,
                 QByteArray("office/r1.ini\noffice/r2.ini\n"));
        QVERIFY(git(repo, {"log", "-1", "--format=%an <%ae>"})
                    .out.startsWith("Window Test <window@test.example>"));
        saveShot(&form, QStringLiteral("backup_rows"));

        // Again: nothing changed, so no commit, and the rows say so.
        statuses.clear();
        const QString again = backUp(form);
        QVERIFY2(
            again.startsWith(QStringLiteral("設定のバックアップ: 3台、変更あり 0台、失敗 1台、コミットなし")),
            qPrintable(again));
        QCOMPARE(statuses["r1"].last(), QStringLiteral("変更なし"));
        QCOMPARE(statuses["r2"].last(), QStringLiteral("変更なし"));
        QCOMPARE(git(repo, {"rev-list", "--count", "HEAD"}).out.trimmed(), QByteArray("1"));
        QCOMPARE(form1.logLine(2), again);
    }

    // Closing the window while a router keeps the run waiting ends the run at once, long before the
    // router's time limit: the routers read by then are committed, the one not read is named in the
    // commit and its row says the backup was broken off.
    void closingTheWindowAbortsTheBackup() {
        QTcpServer silent; // takes the connection and never greets
        QVERIFY(silent.listen(QHostAddress(kSilentAddress), m_port));
        Settings(m_ini).set(QStringLiteral("timeouts.reply"), QStringLiteral("600"));
        QTemporaryDir start;
        const QString office = fillDb(start.path(), {{"r9", kSilentAddress}});
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        showTicked(form, office, 4);
        QSignalSpy done(&form, &TForm2::backupFinished);
        form.PopupMenu2Popup();
        form.BackupConfig->trigger();
        // The other routers have answered; only r9 keeps the run going.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return rowNamed(form, "r1")->text(Col::Version) == QStringLiteral("読み込み完了") &&
                       rowNamed(form, "r2")->text(Col::Version) == QStringLiteral("読み込み完了");
            },
            30000));
        QCOMPARE(rowNamed(form, "r9")->text(Col::Version), QStringLiteral("バックアップ中"));
        form.close();
        QVERIFY(done.wait(60000));
        const QString summary = done.first().first().toString();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^設定のバックアップを中止しました: 4台、未読 1台、"
                                              "読み込み済みの変更あり 2台、コミット ([0-9a-f]{12})（.+）$"))
                .match(summary);
        QVERIFY2(m.hasMatch(), qPrintable(summary));
        for (const char* name : {"r1", "r2"})
            QCOMPARE(rowNamed(form, name)->text(Col::Version), QStringLiteral("変更あり"));
        QCOMPARE(rowNamed(form, "r9")->text(Col::Version), QStringLiteral("バックアップ中止"));
        QVERIFY(rowNamed(form, "r3")->text(Col::Version).startsWith(QStringLiteral("バックアップ失敗: ")));
        const QString repo = start.filePath("backup");
        QCOMPARE(git(repo, {"rev-parse", "HEAD"}).out.trimmed().left(12), m.captured(1).toLatin1());
        QCOMPARE(git(repo, {"ls-tree", "--name-only", "HEAD", "office/"}).out,
                 QByteArray("office/r1.ini\noffice/r2.ini\n"));
        const QByteArray message = git(repo, {"log", "-1", "--format=%B"}).out;
        QVERIFY2(message.contains("office/r9.ini") && message.contains("not read: the run was interrupted"),
                 message.constData());
    }

    // With backup.remote set the window's backup pushes as rudoctl's does. A remote that refuses (an
    // HTTP peer that wants a login) leaves the commit as it is and its rows as read: the summary stays
    // the backup's, and the push's reason follows it in the log, without the URL's password.
    void backupPushesToTheRemote_data() {
        QTest::addColumn<bool>("refusing");
        QTest::newRow("bare repository") << false;
        QTest::newRow("remote that wants a login") << true;
    }
    void backupPushesToTheRemote() {
        QFETCH(bool, refusing);
        QTemporaryDir start;
        const QString office = fillDb(start.path());
        ReadyProcess peer;
        QString remote = start.filePath(QStringLiteral("remote.git"));
        if (refusing) {
            QVERIFY2(peer.start(QStringLiteral("/usr/bin/python3"),
                                {RUDO_SOURCE_DIR "/tests/fixtures/http_remote.py", "refuse", "127.0.164.3"}),
                     qPrintable(peer.error()));
            remote = QStringLiteral("http://operator:s3cret-pass@%1/history.git").arg(peer.readyText());
        } else {
            QCOMPARE(git(start.path(), {"init", "-q", "--bare", remote}).exitCode, 0);
        }
        Settings(m_ini).set(QStringLiteral("backup.remote"), remote);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.addLogLine(QStringLiteral("earlier line"));
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, office, 3);

        const QString summary = backUp(form);
        QVERIFY2(
            summary.startsWith(QStringLiteral("設定のバックアップ: 3台、変更あり 2台、失敗 1台、コミット ")),
            qPrintable(summary));
        const QString repo = start.filePath(QStringLiteral("backup"));
        const QByteArray head = git(repo, {"rev-parse", "main"}).out.trimmed();
        QVERIFY(summary.contains(QString::fromLatin1(head.left(12))));
        QCOMPARE(Cp932::decode(git(repo, {"show", "main:office/r1.ini/SIDE-A.cfg"}).out), kConfigR1);
        for (const char* name : {"r1", "r2"})
            QCOMPARE(rowNamed(form, name)->text(Col::Version), QStringLiteral("変更あり"));
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(form1.logLine(1), summary);
        if (!refusing) {
            QCOMPARE(git(remote, {"rev-parse", "main"}).out.trimmed(), head);
            QCOMPARE(form1.logText(), QStringLiteral("earlier line\n") + summary);
            return;
        }
        const QString told = form1.logLine(2);
        QVERIFY2(told.contains(QStringLiteral("login")) &&
                     told.contains(QStringLiteral("/%1/history.git").arg(peer.readyText())),
                 qPrintable(told));
        QVERIFY2(!form1.logText().contains(QStringLiteral("s3cret")), qPrintable(form1.logText()));
        QCOMPARE(form1.logLine(3), QString());
    }

    // The page of the router in hand: its versions, the newest one's diff coloured, an older version
    // put into the log and written back to the router with the write button's question.
    void historyPageShowsDiffAndLoadsAVersion() {
        QTemporaryDir start;
        const QString office = fillDb(start.path());
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        form1.show();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        form.show();
        showTicked(form, office, 3);
        QVERIFY(backUp(form).contains(QStringLiteral("コミット ")));

        // No router opened yet: the page says so.
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        QCOMPARE(form1.HistoryRouter->text(), kNoRouter);
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 0);
        QVERIFY(!form1.HistoryLoad->isEnabled());

        // r2 opened from the list: its one version.
        form.HogeListView1->clearSelection();
        rowNamed(form, "r2")->setSelected(true);
        form.HogeListView1DblClick();
        QCOMPARE(form1.routerRecord(), office + "/r2.ini");
        QCOMPARE(form1.IP->text(), kAddresses[1]);
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        QVERIFY(waitForVersion(form1));
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 1);

        // The router's configuration changes through the window, and the next backup keeps it.
        const QString changed =
            QStringLiteral("hostname r2-new\nip route 0.0.0.0/0 10.0.0.254\nntp server 10.0.0.9\n");
        form1.loadLog(changed);
        m_dialogs.answerYes();
        {
            QSignalSpy finished(&form1, &TForm1::routerOperationFinished);
            form1.PUT_CFG_A->click();
            QVERIFY(finished.wait(20000));
            QVERIFY(finished.first().at(1).toBool());
        }
        m_dialogs.clear();
        const QString second = backUp(form);
        QVERIFY2(second.contains(QStringLiteral("変更あり 1台")), qPrintable(second));
        QCOMPARE(rowNamed(form, "r2")->text(Col::Version), QStringLiteral("変更あり"));

        // The page was showing the display page after the write; shown again, it reads both backups
        // and, between them, the record of the write.
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        QVERIFY(waitForVersion(form1));
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 3);
        QVERIFY(form1.HistoryRouter->text().startsWith(QStringLiteral("office/r2.ini の設定の履歴: 3版")));
        QCOMPARE(form1.HistoryList->topLevelItem(0)->text(1),
                 QStringLiteral("設定のバックアップ（変更あり）"));
        QCOMPARE(form1.HistoryList->topLevelItem(1)->text(1),
                 QStringLiteral("コンフィグ書き込み SIDE-A.cfg: 成功"));
        QCOMPARE(form1.HistoryList->currentItem(), form1.HistoryList->topLevelItem(0));
        const QString newestId = form1.HistoryList->topLevelItem(0)->data(0, Qt::UserRole).toString();
        QCOMPARE(QString::fromLatin1(git(start.filePath("backup"), {"rev-parse", "HEAD"}).out.trimmed()),
                 newestId);
        // Added lines green, removed ones red, the rest in the text colour.
        const QColor green(0, 128, 0), red(192, 0, 0);
        QCOMPARE(diffLineColour(form1.HistoryDiff, "+hostname r2-new"), green);
        QCOMPARE(diffLineColour(form1.HistoryDiff, "+ntp server 10.0.0.9"), green);
        QCOMPARE(diffLineColour(form1.HistoryDiff, "-hostname r2"), red);
        const QColor context = diffLineColour(form1.HistoryDiff, " ip route 0.0.0.0/0 10.0.0.254");
        QVERIFY(context.isValid() && context != green && context != red);
        QVERIFY(form1.HistoryDiff->font().fixedPitch() || QFontInfo(form1.HistoryDiff->font()).fixedPitch());
        form1.resize(760, 420);
        saveShot(&form1, QStringLiteral("history_page"));

        // The first version, against nothing before it: all its lines added.
        form1.HistoryList->setCurrentItem(form1.HistoryList->topLevelItem(2));
        QVERIFY(waitForVersion(form1));
        QCOMPARE(diffLineColour(form1.HistoryDiff, "+hostname r2"), green);
        QCOMPARE(diffLineColour(form1.HistoryDiff, "-hostname r2"), QColor());
        const QString olderLabel = form1.HistoryList->topLevelItem(2)->text(0);
        const QString olderId = form1.HistoryList->topLevelItem(2)->data(0, Qt::UserRole).toString();

        // Loaded into the log, then written back with the write button's own question.
        form1.HistorySide->setCurrentIndex(0);
        form1.HistoryLoad->click();
        QCOMPARE(form1.PageControl2->currentWidget(), form1.TabSheet3);
        QCOMPARE(form1.logText(), lfLines(kConfigR2));
        m_dialogs.answerYes();
        {
            QSignalSpy finished(&form1, &TForm1::routerOperationFinished);
            form1.PUT_CFG_A->click();
            QVERIFY(finished.wait(20000));
            QVERIFY(finished.first().at(1).toBool());
        }
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QCOMPARE(m_dialogs.texts(Kind::Question).first().split('\n').value(1),
                 QStringLiteral("表示中の内容: 履歴の版 %1（%2） の SIDE-A.cfg から読み込んだ設定")
                     .arg(olderLabel, olderId.left(12)));
        QCOMPARE(m_sim->state(1)["config"].toObject()["A"].toString(), kConfigR2);

        // The other side file of the version chosen: its own text, as git keeps it. The write's record
        // came on top of the list meanwhile.
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        QVERIFY(waitForVersion(form1));
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 4);
        QCOMPARE(form1.HistoryList->topLevelItem(3)->data(0, Qt::UserRole).toString(), olderId);
        form1.HistoryList->setCurrentItem(form1.HistoryList->topLevelItem(3));
        QVERIFY(waitForVersion(form1));
        const QString sideB =
            Cp932::decode(git(start.filePath("backup"), {"show", olderId + ":office/r2.ini/SIDE-B.cfg"}).out);
        QVERIFY(!sideB.isEmpty() && sideB != kConfigR2);
        form1.HistorySide->setCurrentIndex(1);
        form1.HistoryLoad->click();
        QCOMPARE(form1.logText(), lfLines(sideB));

        // Another address is another router: the page no longer shows r2's history.
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        form1.IP->setText(QStringLiteral("127.0.88.77"));
        QCOMPARE(form1.HistoryRouter->text(), kNoRouter);
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 0);
        QVERIFY(!form1.HistoryLoad->isEnabled());
    }

    // A configuration write from the window, with no backup made before: the side as the router held
    // it is committed first, then the write's record, both where `git log` and the page find them.
    void configurationWriteIsRecorded() {
        QTemporaryDir start;
        const QString office = fillDb(start.path());
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, office, 3);
        openFromList(form, form1, "r1");
        const QString written = QStringLiteral("hostname 大阪\ninterface lan1\n");
        QVERIFY(writeSideA(form1, m_dialogs, written));
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(m_sim->state(0)["config"].toObject()["A"].toString(),
                 QString(written).replace("\n", "\r\n"));

        const QString repo = start.filePath(QStringLiteral("backup"));
        QCOMPARE(git(repo, {"rev-list", "--count", "HEAD"}).out.trimmed(), QByteArray("2"));
        // The kept side: the bytes the router held before the write.
        QCOMPARE(QString::fromUtf8(git(repo, {"log", "-1", "--format=%s", "HEAD~1"}).out.trimmed()),
                 QStringLiteral("before put-config A office/r1.ini: SIDE-A.cfg as the router held it"));
        QCOMPARE(Cp932::decode(git(repo, {"show", "HEAD~1:office/r1.ini/SIDE-A.cfg"}).out), kConfigR1);
        // The write's record, by this program and with the settings' author.
        const QString record = QString::fromUtf8(git(repo, {"log", "-1", "--format=%an%n%B", "HEAD"}).out);
        const QStringList lines = record.split('\n');
        QCOMPARE(lines.value(0), QStringLiteral("Window Test"));
        QCOMPARE(lines.value(1), QStringLiteral("put-config A office/r1.ini: ok"));
        for (const char* line : {"Router: office/r1.ini", "Operation: put-config", "Side: A", "Outcome: ok",
                                 "Program: rudodovu"})
            QVERIFY2(lines.contains(QString::fromUtf8(line)), qPrintable(record));
        const QStringList op =
            QString::fromUtf8(git(repo, {"show", "HEAD:office/r1.ini/OPERATIONS"}).out).trimmed().split('\t');
        QCOMPARE(op.mid(2), (QStringList{"rudodovu", "put-config", "A", "ok"}));
        // `git log` of the router's folder lists both, as the page does.
        QCOMPARE(git(repo, {"log", "--format=%s", "--", "office/r1.ini"}).out.count('\n'), 2);
        form1.PageControl2->setCurrentWidget(form1.TabSheet7);
        QVERIFY(waitForVersion(form1));
        QCOMPARE(form1.HistoryList->topLevelItemCount(), 2);
        QCOMPARE(form1.HistoryList->topLevelItem(0)->text(1),
                 QStringLiteral("コンフィグ書き込み SIDE-A.cfg: 成功"));
        QCOMPARE(form1.HistoryList->topLevelItem(1)->text(1),
                 QStringLiteral("コンフィグ書き込み前の SIDE-A.cfg を保存"));

        // A router typed in by address rather than opened from the list has a folder of its own.
        form1.IP->setText(kAddresses[1]);
        QVERIFY(writeSideA(form1, m_dialogs, QStringLiteral("hostname r2\n")));
        QCOMPARE(QString::fromUtf8(git(repo, {"log", "-1", "--format=%s"}).out.trimmed()),
                 QStringLiteral("put-config A .hosts/127.0.88.2: ok"));
        QCOMPARE(Cp932::decode(git(repo, {"show", "HEAD~1:.hosts/127.0.88.2/SIDE-A.cfg"}).out), kConfigR2);
    }

    // A history that cannot be written refuses the write before the router is touched: the operation's
    // error box, and the side as it was.
    void unusableHistoryRefusesTheWrite() {
        QTemporaryDir start;
        const QString office = fillDb(start.path());
        const QString notAFolder = start.filePath(QStringLiteral("history-file"));
        QFile file(notAFolder);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a repository\n") > 0);
        file.close();
        Settings(m_ini).set(QStringLiteral("backup.repo"), notAFolder);
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        showTicked(form, office, 3);
        openFromList(form, form1, "r2");
        const QString before = m_sim->state(1)["config"].toObject()["A"].toString();
        const qsizetype mark = m_sim->logOf(1).size();
        QVERIFY(!writeSideA(form1, m_dialogs, QStringLiteral("hostname never\n")));
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(
            errors.first().startsWith(QStringLiteral("SIDE-A.cfgへの書き込みに失敗しました (127.0.88.2)\n")),
            qPrintable(errors.first()));
        QCOMPARE(m_sim->state(1)["config"].toObject()["A"].toString(), before);
        QCOMPARE(m_sim->logOf(1).mid(mark), QStringList()); // not even a login
        QVERIFY(QFileInfo(notAFolder).isFile());
    }
};

QTEST_MAIN(TestBackupHistory)
#include "test_backup_history.moc"
