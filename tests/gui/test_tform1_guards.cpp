// The main window's guards around dangerous router operations, against simulated routers (rudosim):
// a firmware write that breaks off is told as such and the side's state is read again; a reboot onto
// a side known to be broken, a configuration write of something that is not a configuration and the
// loss of unwritten edits are asked first; text from routers and servers shows its control
// characters as escapes.

#include "TForm1SimFixture.h"
#include "gui/main/OperationErrorText.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <memory>

using Kind = ScriptedDialogService::Kind;

namespace {

enum Router {
    BreaksOff, // every transfer breaks off after 100,000 bytes
    BootB,     // side B INVALID; restarts quickly
    Configs,   // side A's configuration holds control characters
    Plain,     // everything works
    Hostile,   // FIRMINFO holds a terminal title sequence
    Drops,     // every transfer breaks off after 5 bytes, FIRMINFO included
    ReportsB,  // FIRMINFO reports side B INVALID
    OneLine,   // FIRMINFO has no line for side B; restarts quickly
};

const QString kConfigWithControls = QStringLiteral("hostname a\x1b[2Jb\r\nbanner \x07ring\r\n");

QJsonObject fleet() {
    const QJsonObject fast{{"unreachableSeconds", 1}};
    QJsonArray routers{
        QJsonObject{{"address", "127.0.9.1"},
                    {"model", "k70"},
                    {"faults", QJsonObject{{"dropAfterBytes", 100000}, {"unreachableSeconds", 1}}}},
        QJsonObject{{"address", "127.0.9.2"},
                    {"model", "k70"},
                    {"sides", QJsonObject{{"B", QJsonObject{{"invalid", true}}}}},
                    {"faults", fast}},
        QJsonObject{{"address", "127.0.9.3"},
                    {"model", "k70"},
                    {"sides", QJsonObject{{"A", QJsonObject{{"config", kConfigWithControls}}},
                                          {"B", QJsonObject{{"config", "hostname b\r\n"}}}}}},
        QJsonObject{{"address", "127.0.9.4"}, {"model", "k70"}},
        QJsonObject{{"address", "127.0.9.5"},
                    {"model", "k70"},
                    {"firminfo", "SIDE-A FIRM VER:1.0\x1b]0;OWNED\x07\r\nSIDE-B FIRM VER:2.0\r\n"}},
        QJsonObject{
            {"address", "127.0.9.6"}, {"model", "k70"}, {"faults", QJsonObject{{"dropAfterBytes", 5}}}},
        QJsonObject{{"address", "127.0.9.7"},
                    {"model", "k70"},
                    {"firminfo", "SIDE-A FIRM VER:02.01(00)\r\nSIDE-B INVALID\r\n"}},
        QJsonObject{{"address", "127.0.9.8"},
                    {"model", "k70"},
                    {"firminfo", "SIDE-A FIRM VER:02.01(00)\r\n"},
                    {"faults", fast}},
    };
    return QJsonObject{{"defaults", QJsonObject{{"password", kRouterPassword}}}, {"routers", routers}};
}

} // namespace

class TestTForm1Guards : public QObject, private TForm1SimFixture {
    Q_OBJECT

    bool waitUntilUp(int r) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (m_sim->state(r)[QStringLiteral("up")].toBool())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // The window as it stands, and the dialog the scripted service was asked for, as the real box
    // would show it.
    static void saveShots(QWidget* form, const ScriptedDialogService::Shown& shown, const QString& name) {
        saveShot(form, QStringLiteral("guards-") + name + QStringLiteral("-window"));
        const bool question = shown.kind == Kind::Question;
        QMessageBox box(
            shown.kind == Kind::Error ? QMessageBox::Critical : QtDialogService::messageBoxIcon(shown.icon),
            shown.caption, shown.text, question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, form);
        if (question)
            box.setDefaultButton(shown.defaultButton == DialogService::DefaultButton::No ? QMessageBox::No
                                                                                         : QMessageBox::Yes);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        saveShot(&box, QStringLiteral("guards-") + name + QStringLiteral("-box"));
        box.close();
    }

  private Q_SLOTS:
    void initTestCase() { startSimulatedFleet(fleet()); }

    void cleanupTestCase() { stopSimulatedFleet(); }

    // The router breaks the upload off: the log says so with the bytes sent, never "転送完了しました。";
    // FIRMINFO is read on a new login and its INVALID side told; the error box names the operation,
    // the address and how far it got. A reboot onto that side is then asked first.
    void brokenOffWriteIsToldAndReadAgain() {
        const QByteArray image = firmwareImage("KORVA-FIRM k70 05.00(00)", 700 * 1024);
        const QString path = writeImage(QStringLiteral("broken.frm"), image);
        auto form = formFor(BreaksOff);
        form->show();
        QStringList logs;
        connect(form->Memo1, &QPlainTextEdit::textChanged, form.get(), [&] { logs << form->logText(); });

        m_dialogs.answerText(path);
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_B));

        const QRegularExpression brokenOff(
            QStringLiteral("^転送が中断されました（[0-9,]+ / 716,800 バイト送信）。$"));
        logs.removeAll(QString());
        logs.removeDuplicates();
        QCOMPARE(logs.size(), 5);
        QCOMPARE(logs.at(0), QStringLiteral("接続中… 127.0.9.1"));
        QCOMPARE(logs.at(1), QStringLiteral("ファームウェアをアップロードしています。"));
        QVERIFY2(brokenOff.match(logs.at(2).section('\n', 1)).hasMatch(), qPrintable(logs.at(2)));
        QCOMPARE(logs.at(3), QStringLiteral("SIDE-A FIRM VER:02.01(00)\nSIDE-B INVALID\n"));
        // The status read after the write replaces the log; the broken-off line stays under it.
        QCOMPARE(logs.at(4).section('\n', 0, 1), QStringLiteral("SIDE-A FIRM VER:02.01(00)\nSIDE-B INVALID"));
        QVERIFY2(brokenOff.match(logs.at(4).section('\n', 2)).hasMatch(), qPrintable(logs.at(4)));
        QCOMPARE(form->logText(), logs.at(4));
        for (const QString& log : logs)
            QVERIFY(!log.contains(QStringLiteral("転送完了しました。")));

        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("SIDE-Bのファームが正常ではありません")});
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        const QStringList errorLines = errors.first().split('\n');
        QVERIFY2(errorLines.size() == 3, qPrintable(errors.first()));
        QCOMPARE(errorLines.at(0), QStringLiteral("SIDE-B.frmへの書き込みに失敗しました (127.0.9.1)"));
        QVERIFY(brokenOff.match(errorLines.at(1)).hasMatch());
        QVERIFY(!errorLines.at(2).isEmpty());
        saveShots(form.get(), m_dialogs.shown().last(), QStringLiteral("broken-off-write"));

        QCOMPARE(commands(BreaksOff), (loginLines("I") + QStringList{"PORT", "STOR SIDE-B.frm"} +
                                       loginLines("I") + QStringList{"TYPE A", "PORT", "RETR FIRMINFO"}));
        const QJsonObject sideB = m_sim->state(BreaksOff)["firmware"].toObject()["B"].toObject();
        QCOMPARE(sideB["invalid"].toBool(), true);
        QCOMPARE(sideB["image"].toObject()["complete"].toBool(), false);

        // Rebooting onto the side just reported INVALID: asked, and No sends nothing.
        const qsizetype mark = m_sim->logOf(BreaksOff).size();
        form->boot_firm->setCurrentIndex(2);
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->REBOOT->click();
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().kind, Kind::Question);
        QVERIFY(m_dialogs.shown().first().text.contains(
            QStringLiteral("最後に読み込んだFIRMINFO: SIDE-B INVALID")));
        QTest::qWait(200);
        QCOMPARE(m_sim->logOf(BreaksOff).size(), mark);
    }

    // The upload and the re-read after it both break off: the error box tells both, each under its
    // own line; the side counts as broken, so a reboot onto it is asked first.
    void writeAndReReadBothFail() {
        const QString path =
            writeImage(QStringLiteral("drops.frm"), firmwareImage("KORVA-FIRM k70 05.00(01)", 200 * 1024));
        auto form = formFor(Drops);
        QSignalSpy beeps(form.get(), &TForm1::beepSounded);
        m_dialogs.answerText(path);
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_A));
        QCOMPARE(beeps.size(), 1);
        QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{});
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        const QStringList blocks = errors.first().split(QStringLiteral("\n\n"));
        QCOMPARE(blocks.size(), 2);
        QVERIFY2(
            QRegularExpression(QStringLiteral("^SIDE-A.frmへの書き込みに失敗しました \\(127.0.9.6\\)\n"
                                              "転送が中断されました（[0-9,]+ / 204,800 バイト送信）。\n.+$"))
                .match(blocks.at(0))
                .hasMatch(),
            qPrintable(blocks.at(0)));
        QVERIFY2(blocks.at(1).startsWith(QStringLiteral("FIRMINFOの読み込みに失敗しました (127.0.9.6)\n")),
                 qPrintable(blocks.at(1)));
        QCOMPARE(commands(Drops).last(), QStringLiteral("RETR FIRMINFO"));
        saveShots(form.get(), m_dialogs.shown().last(), QStringLiteral("write-and-reread-fail"));

        form->boot_firm->setCurrentIndex(1);
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->REBOOT->click();
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QVERIFY2(m_dialogs.texts(Kind::Question)
                     .first()
                     .contains(QStringLiteral("最後のファームの書き込みが中断されました（")),
                 qPrintable(m_dialogs.texts(Kind::Question).first()));
    }

    // A reboot onto a side that the last FIRMINFO read from this address showed INVALID is asked
    // first (warning, No by default, saying why); other sides and other addresses are not.
    void rebootOntoBrokenSideAsksFirst() {
        auto form = formFor(BootB);
        form->show();
        QVERIFY(clickAndWait(*form, form->FIRMINFO));
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("SIDE-Bのファームが正常ではありません")});
        QSignalSpy requests(form.get(), &TForm1::routerOperationRequested);

        form->boot_firm->setCurrentIndex(2); // SIDE-B.frm
        form->boot_conf->setCurrentIndex(2);
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->REBOOT->click();
        QCOMPARE(m_dialogs.shown().size(), 1);
        const auto asked = m_dialogs.shown().first();
        QCOMPARE(asked.kind, Kind::Question);
        QCOMPARE(asked.icon, DialogService::Icon::Warning);
        QCOMPARE(asked.defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(asked.text,
                 QStringLiteral("127.0.9.2 の SIDE-B のファームは正常ではありません。\n"
                                "最後に読み込んだFIRMINFO: SIDE-B INVALID\n"
                                "SIDE-B.frm から起動すると、装置が起動しなくなる恐れがあります。\n"
                                "再起動しますか？"));
        saveShots(form.get(), asked, QStringLiteral("reboot-broken-side"));
        QCOMPARE(requests.size(), 0);
        QVERIFY(!commands(BootB).contains(QStringLiteral("STOR BOOTFIRM")));

        // Another address has no FIRMINFO on record: no question (nothing listens there).
        form->IP->setText(QStringLiteral("127.0.9.99"));
        m_dialogs.clear();
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QCOMPARE(m_dialogs.shown().size(), 1);
        QVERIFY(
            m_dialogs.shown().first().text.startsWith(QStringLiteral("再起動に失敗しました (127.0.9.99)\n")));

        // The valid side: no question.
        form->IP->setText(m_sim->host(BootB));
        form->boot_firm->setCurrentIndex(1);
        m_dialogs.clear();
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QVERIFY2(m_dialogs.shown().isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        QCOMPARE(m_sim->state(BootB)["resets"].toInt(), 1);
        QVERIFY(waitUntilUp(BootB));
        form->Timer1->stop();

        // Yes goes ahead onto the broken side.
        form->boot_firm->setCurrentIndex(2);
        m_dialogs.clear();
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(m_sim->state(BootB)["bootFirmware"].toString(), QStringLiteral("B"));
        QCOMPARE(m_sim->state(BootB)["resets"].toInt(), 2);
        QVERIFY(waitUntilUp(BootB));
    }

    // Without a FIRMINFO of the address on record, the reboot reads it first (on a connection of its
    // own) and asks when the chosen side is INVALID or not listed; nothing is changed before a yes.
    void rebootReadsSidesFirst() {
        struct Case {
            Router router;
            QString why;
        };
        for (const Case& c :
             {Case{ReportsB, QStringLiteral("127.0.9.7 の SIDE-B のファームは正常ではありません。\n"
                                            "最後に読み込んだFIRMINFO: SIDE-B INVALID\n")},
              Case{OneLine, QStringLiteral("127.0.9.8 の SIDE-B のファームの状態が分かりません。\n"
                                           "最後に読み込んだFIRMINFOに SIDE-B の行がありません。\n")}}) {
            auto form = formFor(c.router);
            form->boot_firm->setCurrentIndex(2); // SIDE-B.frm
            m_dialogs.answerNo();
            QVERIFY(clickAndWait(*form, form->REBOOT));
            QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
            QCOMPARE(m_dialogs.texts(Kind::Question).first(),
                     c.why +
                         QStringLiteral("SIDE-B.frm から起動すると、装置が起動しなくなる恐れがあります。\n"
                                        "再起動しますか？"));
            QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
            saveShots(form.get(), m_dialogs.shown().first(),
                      QStringLiteral("reboot-read-first-%1").arg(c.router));
            QCOMPARE(commands(c.router), (loginLines("I") + QStringList{"TYPE A", "PORT", "RETR FIRMINFO"}));
            QCOMPARE(m_sim->state(c.router)["resets"].toInt(), 0);
            // The read neither replaced the log nor left its notice there.
            QCOMPARE(form->logText(), QString());
        }

        // Yes reboots onto the side; the side's state is now on record, so the next reboot asks at
        // once without reading again.
        auto form = formFor(OneLine);
        form->boot_firm->setCurrentIndex(2);
        const qsizetype mark = m_sim->logOf(OneLine).size();
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(m_sim->state(OneLine)["resets"].toInt(), 1);
        QVERIFY(commands(OneLine, mark).contains(QStringLiteral("STOR BOOTFIRM")));
        form->Timer1->stop();
        QVERIFY(waitUntilUp(OneLine));
        const qsizetype afterReboot = m_sim->logOf(OneLine).size();
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->REBOOT->click();
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QTest::qWait(200);
        QCOMPARE(m_sim->logOf(OneLine).size(), afterReboot);
    }

    // While an operation connects the log says so, and the notice goes when it ends; failures are
    // told in Japanese first, the layer's own words after them.
    void connectingNoticeAndJapaneseErrors() {
        // A server that takes the connection and never greets.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        Settings(m_ini).set(QStringLiteral("timeouts.reply"), QStringLiteral("1"));
        aimSettingsAtPort(silent.serverPort());
        m_dialogs.clear();
        auto form = std::make_unique<TForm1>(m_dialogs, QStringList{QStringLiteral("127.0.0.1")});
        form->Enable_pass->setText(kRouterPassword);
        form->loadLog(QStringLiteral("SIDE-A FIRM VER:1.0\nSIDE-B FIRM VER:2.0"));
        form->SIDEA_VER->setText(QStringLiteral("kept"));
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        form->FIRMINFO->click();
        QCOMPARE(form->logText(),
                 QStringLiteral("SIDE-A FIRM VER:1.0\nSIDE-B FIRM VER:2.0\n接続中… 127.0.0.1"));
        form->showDisplayPage();
        saveShot(form.get(), QStringLiteral("guards-connecting-window"));
        QVERIFY(finished.wait(15000));
        Settings(m_ini).set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
        QCOMPARE(form->logText(), QStringLiteral("SIDE-A FIRM VER:1.0\nSIDE-B FIRM VER:2.0"));
        // The evaluation ran over the log as it was, not over the notice.
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:1.0"));
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral("FIRMINFOの読み込みに失敗しました (127.0.0.1)\n"
                                            "装置から応答がありませんでした（1 秒）"
                                            "（No reply from the server within 1 s）")});
        saveShots(form.get(), m_dialogs.shown().last(), QStringLiteral("no-reply"));

        // Nothing listens: refused.
        silent.close();
        m_dialogs.clear();
        QVERIFY(clickAndWait(*form, form->GET_CONFINFO));
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral("CONFINFOの読み込みに失敗しました (127.0.0.1)\n"
                                            "接続できませんでした（Connection refused）")});

        // A password the router refuses.
        auto plain = formFor(Plain);
        plain->Enable_pass->setText(QStringLiteral("wrong"));
        QVERIFY(clickAndWait(*plain, plain->GET_CFG_A));
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("SIDE-A.cfgの読み込みに失敗しました (127.0.9.4)\n"
                                                          "ログインできませんでした（")),
                 qPrintable(errors.first()));
        QVERIFY(errors.first().endsWith(QStringLiteral("）")));
    }

    // An operation waiting on a router that takes the connection and never greets: 中止 beside the
    // progress bar is enabled meanwhile and ends it at once, its failure told as 切断 tells it.
    void abortButtonEndsAWaitingOperation_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("切断") << QStringLiteral("DISCON");
        QTest::newRow("中止") << QStringLiteral("Abort_Job");
    }
    void abortButtonEndsAWaitingOperation() {
        QFETCH(QString, button);
        const QString host = QStringLiteral("127.0.214.3");
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress(host)));
        // Far longer than the test waits for the abort to be told.
        Settings(m_ini).set(QStringLiteral("timeouts.reply"), QStringLiteral("120"));
        aimSettingsAtPort(silent.serverPort());
        m_dialogs.clear();
        auto form = std::make_unique<TForm1>(m_dialogs, QStringList{host});
        form->Enable_pass->setText(kRouterPassword);
        QVERIFY(!form->Abort_Job->isEnabled());
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        form->FIRMINFO->click();
        QVERIFY(form->Abort_Job->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 15000);
        if (button == QLatin1String("Abort_Job")) {
            form->show();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
            saveShot(form.get(), QStringLiteral("main-abort-enabled-waiting"));
        }
        form->findChild<QPushButton*>(button)->click();
        QVERIFY(finished.wait(60000) || finished.size() == 1);
        Settings(m_ini).set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral("FIRMINFOの読み込みに失敗しました (127.0.214.3)\n"
                                            "操作が中断されました（Aborted）")});
        QVERIFY(!form->Abort_Job->isEnabled());
        QVERIFY(!form->mainConnectionBusy());
    }

    // The wording of the layer's errors, whatever language its socket texts come in.
    void errorWording_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("connect timeout") << "Could not connect to 192.0.2.1 port 21 within 10 s" << false
                                         << false << "接続がタイムアウトしました（10 秒）";
        QTest::newRow("kernel timeout")
            << "Connection timed out" << false << false << "接続がタイムアウトしました";
        QTest::newRow("refused") << "Connection refused" << false << false << "接続できませんでした";
        QTest::newRow("no route") << "No route to host" << false << false << "装置に到達できませんでした";
        QTest::newRow("unreachable") << "Network is unreachable" << false << false
                                     << "装置に到達できませんでした";
        QTest::newRow("closed") << "The remote host closed the connection" << true << false
                                << "装置が接続を閉じました";
        QTest::newRow("closed, Qt in Japanese")
            << "リモートホストは接続を閉じました" << true << true << "装置が接続を閉じました";
        QTest::newRow("reset") << "Connection reset by peer" << true << true << "装置が接続を閉じました";
        QTest::newRow("aborted") << "Aborted" << true << true << "操作が中断されました";
        QTest::newRow("no reply") << "No reply from the server within 30 s" << true << false
                                  << "装置から応答がありませんでした（30 秒）";
        QTest::newRow("login refused") << "Login incorrect." << true << false << "ログインできませんでした";
        QTest::newRow("command refused")
            << "STOR SIDE-A.frm: 550 Permission denied" << true << true << "装置が要求を受け付けませんでした";
        QTest::newRow("transfer aborted") << "STOR SIDE-B.frm: 426 Connection closed; transfer aborted."
                                          << true << true << "装置が転送を中断しました";
        QTest::newRow("name lookup") << "Cannot resolve nowhere.invalid: Name or service not known" << false
                                     << false << "アドレスを名前解決できませんでした";
        QTest::newRow("other") << "Something odd" << false << false << "エラーが発生しました";
    }

    void errorWording() {
        QFETCH(QString, error);
        QFETCH(bool, connected);
        QFETCH(bool, loggedIn);
        QFETCH(QString, sentence);
        QCOMPARE(OperationErrorText::describe(error, {connected, loggedIn}),
                 sentence + QStringLiteral("（") + error + QStringLiteral("）"));
    }

    // The write question says what the log holds; a configuration read with control characters
    // shows them as escapes and, written back unchanged, goes to the router with its own bytes.
    void configWriteQuestionAndControlCharacters() {
        auto form = formFor(Configs);
        form->show();
        QVERIFY(clickAndWait(*form, form->CONFINFO));
        const qsizetype afterConfInfo = m_sim->logOf(Configs).size();
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->PUT_CFG_A->click();
        QCOMPARE(m_dialogs.shown().size(), 1);
        QCOMPARE(m_dialogs.shown().first().text.split('\n'),
                 (QStringList{
                     QStringLiteral("書き込み先: 127.0.9.3 の SIDE-A.cfg"),
                     QStringLiteral(
                         "注意: 表示中の内容は装置から読み込んだ設定ではありません（CONFINFO の報告です）。"),
                     QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？")}));
        QCOMPARE(m_dialogs.shown().first().defaultButton, DialogService::DefaultButton::No);
        saveShots(form.get(), m_dialogs.shown().first(), QStringLiteral("config-write-report"));
        QCOMPARE(m_sim->logOf(Configs).size(), afterConfInfo);

        QVERIFY(clickAndWait(*form, form->GET_CFG_A));
        QCOMPARE(form->logText(), QStringLiteral("hostname a\\e[2Jb\nbanner \\x07ring\n"));
        m_dialogs.clear();
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(*form, form->PUT_CFG_B));
        QCOMPARE(m_dialogs.shown().first().text.split('\n'),
                 (QStringList{QStringLiteral("書き込み先: 127.0.9.3 の SIDE-B.cfg"),
                              QStringLiteral("表示中の内容: 127.0.9.3 の SIDE-A.cfg から読み込んだ設定"),
                              QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？")}));
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(m_sim->state(Configs)["config"].toObject()["B"].toString(), kConfigWithControls);

        // Edited: the question says so and warns that escapes are written as shown. After the write,
        // the next read replaces the log without asking.
        form->Memo1->moveCursor(QTextCursor::End);
        form->Memo1->insertPlainText(QStringLiteral("ntp server 10.0.0.1"));
        m_dialogs.clear();
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(*form, form->PUT_CFG_B));
        const QStringList lines = m_dialogs.shown().first().text.split('\n');
        QCOMPARE(lines.at(1),
                 QStringLiteral("表示中の内容: 127.0.9.3 の SIDE-A.cfg から読み込んだ設定（編集あり）"));
        QVERIFY(lines.at(2).startsWith(
            QStringLiteral("注意: 読み込んだ設定の制御文字は \\e などの表記で表示しています。")));
        saveShots(form.get(), m_dialogs.shown().first(), QStringLiteral("config-write-edited"));
        QCOMPARE(m_sim->state(Configs)["config"].toObject()["B"].toString(),
                 QStringLiteral("hostname a\\e[2Jb\r\nbanner \\x07ring\r\nntp server 10.0.0.1\r\n"));
        QVERIFY(!form->logHoldsUnwrittenEdits());
        m_dialogs.clear();
        QVERIFY(clickAndWait(*form, form->GET_CFG_B));
        QCOMPARE(m_dialogs.texts(Kind::Question), QStringList{});

        // Edits not written: asked before FIRMINFO replaces them; No keeps them and sends nothing.
        form->Memo1->moveCursor(QTextCursor::End);
        form->Memo1->insertPlainText(QStringLiteral("! unsaved"));
        const QString edited = form->logText();
        const qsizetype mark = m_sim->logOf(Configs).size();
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->FIRMINFO->click();
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        saveShots(form.get(), m_dialogs.shown().first(), QStringLiteral("replace-edits"));
        QCOMPARE(form->logText(), edited);
        QTest::qWait(200);
        QCOMPARE(m_sim->logOf(Configs).size(), mark);
    }

    // An image of a few kilobytes: written in full, "転送完了しました。", and the bar never moves.
    void smallWriteCompletesWithoutProgress() {
        const QString path =
            writeImage(QStringLiteral("small.frm"), firmwareImage("KORVA-FIRM k70 03.01(00)", 4096));
        auto form = formFor(Plain);
        QList<int> positions;
        connect(form->ProgressBar1, &QProgressBar::valueChanged, form.get(), [&](int v) { positions << v; });
        QStringList logs;
        connect(form->Memo1, &QPlainTextEdit::textChanged, form.get(), [&] { logs << form->logText(); });
        m_dialogs.answerText(path);
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_A));
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QVERIFY(
            logs.contains(QStringLiteral("ファームウェアをアップロードしています。\n転送完了しました。")));
        QCOMPARE(form->logLine(0), QStringLiteral("SIDE-A FIRM VER:03.01(00)"));
        QVERIFY(std::all_of(positions.begin(), positions.end(), [](int v) { return v == 0; }));
    }

    // Terminal control sequences from a router's report and a server's reply show as escapes.
    void controlCharactersShowAsEscapes() {
        auto form = formFor(Hostile);
        QVERIFY(clickAndWait(*form, form->Get_FIRMINFO));
        QCOMPARE(form->logLine(0), QStringLiteral("SIDE-A FIRM VER:1.0\\e]0;OWNED\\x07"));
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:1.0\\e]0;OWNED\\x07"));

        // A server whose refusal carries a title change and a bell.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket* s = server.nextPendingConnection();
            s->write("220 ready\r\n");
            connect(s, &QTcpSocket::readyRead, s, [s] {
                if (s->readAll().startsWith("USER"))
                    s->write("530 \x1b]0;OWNED\x07 go away\r\n");
            });
        });
        aimSettingsAtPort(server.serverPort());
        form->IP->setText(QStringLiteral("127.0.0.1"));
        m_dialogs.clear();
        QVERIFY(clickAndWait(*form, form->GET_CONFINFO));
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("CONFINFOの読み込みに失敗しました (127.0.0.1)\n")),
                 qPrintable(errors.first()));
        QVERIFY2(errors.first().contains(QStringLiteral("\\e]0;OWNED\\x07 go away")),
                 qPrintable(errors.first()));
        QVERIFY(!errors.first().contains(QChar(0x1b)) && !errors.first().contains(QChar(0x07)));
        saveShots(form.get(), m_dialogs.shown().first(), QStringLiteral("error-escaped"));
    }
};

QTEST_MAIN(TestTForm1Guards)
#include "test_tform1_guards.moc"
