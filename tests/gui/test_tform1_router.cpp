// The main window's router operations end to end: a click, the exchange on the wire with simulated
// routers (rudosim), the operation log, the labels, the message boxes and the error box.

#include "../fixtures/ReferenceCrc32.h"
#include "TForm1SimFixture.h"
#include "core/history/ConfigHistory.h"
#include "core/history/RouterWriteLock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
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
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <memory>

using Kind = ScriptedDialogService::Kind;

namespace {

// Routers of the test fleet, by index.
enum Router {
    Plain,          // k70, both sides valid, configurations with Japanese text
    InvalidB,       // k7v2, side B INVALID
    RefusesLogin,   // every PASS gets 530
    ConfigWrite,    // configuration round trip
    FirmwareWrite,  // firmware write to A; side B INVALID
    RefusesStore,   // STOR SIDE-B.frm refused
    Slow,           // 100 kB/s: long transfers
    Reboot,         // restarts, unreachable for a second
    SingleImage,    // j6: a one-line FIRMINFO
    DropsTransfers, // every transfer breaks off after 5 bytes
    ResetSilent,    // never answers STOR RESET
    Reboot2,        // restarts while another router's transfer runs
    Locked,         // written while another program holds its write lock
    K7v2,           // a k7v2, given other models' images
};

const QString kConfigA =
    QStringLiteral("hostname head-office\r\ninterface lan1\r\n ip address 192.168.0.1/24\r\n");
const QString kConfigB = QStringLiteral("hostname 本社\r\ndescription 東京\r\n");

QJsonObject router(const char* address, const char* model, const QJsonObject& extra = {}) {
    QJsonObject r{{"address", address}, {"model", model}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

QJsonObject fleet() {
    const QJsonObject bInvalid{{"B", QJsonObject{{"invalid", true}}}};
    QJsonArray routers{
        router("127.0.7.1", "k70",
               {{"sides", QJsonObject{{"A", QJsonObject{{"version", "02.01(00)"}, {"config", kConfigA}}},
                                      {"B", QJsonObject{{"version", "02.00(00)"}, {"config", kConfigB}}}}}}),
        router("127.0.7.2", "k7v2", {{"sides", bInvalid}}),
        router("127.0.7.3", "k70", {{"faults", QJsonObject{{"refuseLogin", true}}}}),
        router("127.0.7.4", "k70", {{"sides", QJsonObject{{"A", QJsonObject{{"config", kConfigA}}}}}}),
        router("127.0.7.5", "k70", {{"sides", bInvalid}}),
        router("127.0.7.6", "k70", {{"faults", QJsonObject{{"refuseStore", QJsonArray{"SIDE-B.frm"}}}}}),
        router("127.0.7.7", "k70", {{"faults", QJsonObject{{"bytesPerSecond", 100000}}}}),
        router("127.0.7.8", "k70", {{"faults", QJsonObject{{"unreachableSeconds", 1}}}}),
        router("127.0.7.9", "j6", {{"sides", QJsonObject{{"A", QJsonObject{{"version", "01.00"}}}}}}),
        router("127.0.7.10", "k70", {{"faults", QJsonObject{{"dropAfterBytes", 5}}}}),
        router("127.0.7.11", "k70",
               {{"faults", QJsonObject{{"resetNeverAnswered", true}, {"unreachableSeconds", 4}}}}),
        router("127.0.7.12", "k70", {{"faults", QJsonObject{{"unreachableSeconds", 1}}}}),
        router("127.0.7.13", "k70", {{"sides", QJsonObject{{"A", QJsonObject{{"config", kConfigA}}}}}}),
        router("127.0.7.14", "k7v2"),
    };
    return QJsonObject{{"defaults", QJsonObject{{"password", kRouterPassword}}}, {"routers", routers}};
}

} // namespace

class TestTForm1Router : public QObject, private TForm1SimFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        startSimulatedFleet(fleet());
        if (QTest::currentTestFailed())
            return;
        // The start-up folder: opening the router list page makes its DB folder there.
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }

    void cleanupTestCase() { stopSimulatedFleet(); }

    // FIRMINFO and CONFINFO on one window: the log, the labels, the page rule and the wire. The main
    // connection is one client for the whole run: its transfer type carries over to the next login.
    void statusQueries() {
        auto form = formFor(Plain);
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
        QVERIFY(clickAndWait(*form, form->Get_FIRMINFO));
        QVERIFY2(m_dialogs.shown().isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        // Loaded as received: the report's final line break ends its last line.
        QCOMPARE(form->logText(), QStringLiteral("SIDE-A FIRM VER:02.01(00)\nSIDE-B FIRM VER:02.00(00)\n"));
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:02.01(00)"));
        QCOMPARE(form->SIDEB_VER->text(), QStringLiteral("FIRM VER:02.00(00)"));
        // The maker's page was in front: it stays, showing the labels.
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
        saveShot(form.get(), QStringLiteral("router-firminfo-labels"));
        QCOMPARE(commands(Plain), (loginLines("I") + QStringList{"TYPE A", "PORT", "RETR FIRMINFO"}));

        const qsizetype mark = m_sim->logOf(Plain).size();
        QVERIFY(clickAndWait(*form, form->CONFINFO));
        QVERIFY(m_dialogs.shown().isEmpty());
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QCOMPARE(form->logText(), m_sim->state(Plain)[QStringLiteral("confinfo")].toString().replace(
                                      QLatin1String("\r\n"), QLatin1String("\n")));
        QVERIFY(form->logText().contains(QStringLiteral("SIDE-A.cfg")));
        // ASCII already at login, so no TYPE before the transfer.
        QCOMPARE(commands(Plain, mark), (loginLines("A") + QStringList{"PORT", "RETR CONFINFO"}));

        form->PageControl2->setCurrentWidget(form->TabSheet6);
        QVERIFY(clickAndWait(*form, form->FIRMINFO));
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QCOMPARE(form->logLine(0), QStringLiteral("SIDE-A FIRM VER:02.01(00)"));
        saveShot(form.get(), QStringLiteral("router-firminfo-log"));
    }

    // A side reported INVALID: its message, its label kept; the other side still evaluated.
    void firmInfoWithInvalidSide() {
        auto form = formFor(InvalidB);
        form->SIDEB_VER->setText(QStringLiteral("FIRM VER:earlier"));
        QVERIFY(clickAndWait(*form, form->Get_FIRMINFO));
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("SIDE-Bのファームが正常ではありません")});
        QVERIFY(m_dialogs.texts(Kind::Error).isEmpty());
        QCOMPARE(form->logLine(1), QStringLiteral("SIDE-B INVALID"));
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:02.01(00)"));
        QCOMPARE(form->SIDEB_VER->text(), QStringLiteral("FIRM VER:earlier"));
    }

    // A one-line report: side B counts as an empty line.
    void firmInfoOfSingleImageModel() {
        auto form = formFor(SingleImage);
        form->SIDEB_VER->setText(QStringLiteral("FIRM VER:earlier"));
        QVERIFY(clickAndWait(*form, form->Get_FIRMINFO));
        QVERIFY(m_dialogs.shown().isEmpty());
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("FIRM VER:01.00"));
        QCOMPARE(form->SIDEB_VER->text(), QString());
    }

    // A refused login: the log keeps its earlier text, which is evaluated again before the error box
    // shows the server's words; nothing is transferred.
    void refusedLoginShowsServerText() {
        auto form = formFor(RefusesLogin);
        form->loadLog(QStringLiteral("SIDE-A INVALID\r\nSIDE-B FIRM VER:9.9\r\n"));
        QVERIFY(clickAndWait(*form, form->FIRMINFO));
        QCOMPARE(m_dialogs.shown().size(), 2);
        QCOMPARE(m_dialogs.shown().at(0).kind, Kind::Message);
        QCOMPARE(m_dialogs.shown().at(0).text, QStringLiteral("SIDE-Aのファームが正常ではありません"));
        QCOMPARE(m_dialogs.shown().at(1).kind, Kind::Error);
        QCOMPARE(m_dialogs.shown().at(1).caption, QStringLiteral("RUDODovu"));
        QCOMPARE(m_dialogs.shown().at(1).icon, DialogService::Icon::Critical);
        QVERIFY2(m_dialogs.shown().at(1).text.contains(QStringLiteral("Login incorrect.")),
                 qPrintable(m_dialogs.shown().at(1).text));
        QCOMPARE(form->logText(), QStringLiteral("SIDE-A INVALID\nSIDE-B FIRM VER:9.9\n"));
        QCOMPARE(form->SIDEB_VER->text(), QStringLiteral("FIRM VER:9.9"));
        QCOMPARE(commands(RefusesLogin), (QStringList{"USER root", "PASS ***"}));
        QVERIFY(!form->mainConnectionBusy());
    }

    // A transfer that breaks off: the log was cleared, so both labels empty and no message.
    void brokenTransferEmptiesLogAndLabels() {
        auto form = formFor(DropsTransfers);
        form->loadLog(QStringLiteral("old\nlines"));
        form->SIDEA_VER->setText(QStringLiteral("FIRM VER:1"));
        form->SIDEB_VER->setText(QStringLiteral("FIRM VER:2"));
        QVERIFY(clickAndWait(*form, form->Get_FIRMINFO));
        QCOMPARE(m_dialogs.texts(Kind::Message), QStringList{});
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QCOMPARE(form->logText(), QString());
        QCOMPARE(form->SIDEA_VER->text(), QString());
        QCOMPARE(form->SIDEB_VER->text(), QString());

        // The configuration status query leaves an empty log too.
        form->loadLog(QStringLiteral("old"));
        QVERIFY(clickAndWait(*form, form->GET_CONFINFO));
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 2);
        QCOMPARE(form->logText(), QString());
    }

    // Read a side into the log, edit it there, write it to the other side: the lines arrive with
    // CR LF, CP932 text included; the write beeps once and leaves the log alone.
    void configurationRoundTrip() {
        auto form = formFor(ConfigWrite);
        QVERIFY(clickAndWait(*form, form->GET_CFG_A));
        QVERIFY(m_dialogs.shown().isEmpty());
        QCOMPARE(form->logText(), QString(kConfigA).replace(QLatin1String("\r\n"), QLatin1String("\n")));

        // Typed on the empty last line.
        form->Memo1->moveCursor(QTextCursor::End);
        form->Memo1->insertPlainText(QStringLiteral("ntp server 10.0.0.1 ! 時刻"));
        const QString shown = form->logText();
        QSignalSpy beeps(form.get(), &TForm1::beepSounded);
        const qsizetype mark = m_sim->logOf(ConfigWrite).size();
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(*form, form->PUT_CFG_B));
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        // Where it goes and where it came from; nothing else to warn about.
        QCOMPARE(m_dialogs.texts(Kind::Question).first().split('\n'),
                 (QStringList{
                     QStringLiteral("書き込み先: 127.0.7.4 の SIDE-B.cfg"),
                     QStringLiteral("表示中の内容: 127.0.7.4 の SIDE-A.cfg から読み込んだ設定（編集あり）"),
                     QStringLiteral("表示中の内容が装置に書き込まれます、よろしいですか？")}));
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(beeps.size(), 1);
        QCOMPARE(form->logText(), shown);
        QCOMPARE(
            m_sim->state(ConfigWrite)[QStringLiteral("config")].toObject()[QStringLiteral("B")].toString(),
            kConfigA + QStringLiteral("ntp server 10.0.0.1 ! 時刻\r\n"));
        // The side's configuration is read first, for the history, then written.
        QCOMPARE(commands(ConfigWrite, mark), (loginLines("A") + QStringList{"PORT", "RETR SIDE-B.cfg"} +
                                               loginLines("A") + QStringList{"PORT", "STOR SIDE-B.cfg"}));

        // Read back from side B: the same lines, each ended by its line break.
        QVERIFY(clickAndWait(*form, form->GET_CFG_B));
        QCOMPARE(form->logText(), shown + QLatin1Char('\n'));

        // Japanese text read from a side as it is.
        auto other = formFor(Plain);
        QVERIFY(clickAndWait(*other, other->GET_CFG_B));
        QCOMPARE(other->logLine(0), QStringLiteral("hostname 本社"));
        QCOMPARE(other->logLine(1), QStringLiteral("description 東京"));
    }

    // Upload message, the bar up to the file's size, "転送完了しました。", then the log replaced by the
    // new FIRMINFO, the beep, and the message for the invalid side; the labels are left alone.
    void firmwareWrite() {
        const QByteArray image = firmwareImage("KORVA-FIRM k70 03.00(01)", 700 * 1024);
        const QString path = writeImage(QStringLiteral("k70.frm"), image);
        QVERIFY(!path.isEmpty());
        auto form = formFor(FirmwareWrite);
        form->SIDEA_VER->setText(QStringLiteral("label A"));

        QStringList logs;
        connect(form->Memo1, &QPlainTextEdit::textChanged, form.get(), [&] { logs << form->logText(); });
        QList<int> positions;
        connect(form->ProgressBar1, &QProgressBar::valueChanged, form.get(), [&](int v) { positions << v; });
        int messagesAtBeep = -1;
        connect(form.get(), &TForm1::beepSounded, form.get(),
                [&] { messagesAtBeep = int(m_dialogs.shown().size()); });

        m_dialogs.answerText(path);
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_A));

        const QString upload = QStringLiteral("ファームウェアをアップロードしています。");
        const QString done = QStringLiteral("転送完了しました。");
        logs.removeAll(QString());
        logs.removeDuplicates();
        QCOMPARE(logs, (QStringList{QStringLiteral("接続中… ") + m_sim->host(FirmwareWrite), upload,
                                    upload + QLatin1Char('\n') + done,
                                    QStringLiteral("SIDE-A FIRM VER:03.00(01)\nSIDE-B INVALID\n")}));
        QCOMPARE(form->ProgressBar1->maximum(), image.size());
        QVERIFY(positions.size() >= 2);
        QCOMPARE(positions.at(positions.size() - 2), int(image.size()));
        QCOMPARE(positions.last(), 0);
        QCOMPARE(form->ProgressBar1->value(), 0);
        // OpenFile, then the beep, then the message.
        QCOMPARE(messagesAtBeep, 1);
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("SIDE-Bのファームが正常ではありません")});
        QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        QCOMPARE(form->SIDEA_VER->text(), QStringLiteral("label A"));

        const QJsonObject sideA = m_sim->state(FirmwareWrite)["firmware"].toObject()["A"].toObject();
        QCOMPARE(sideA["version"].toString(), QStringLiteral("03.00(01)"));
        QCOMPARE(sideA["invalid"].toBool(), false);
        QCOMPARE(sideA["image"].toObject()["size"].toInteger(), image.size());
        QCOMPARE(sideA["image"].toObject()["crc32"].toString(),
                 QString::number(referenceCrc32(image), 16).rightJustified(8, '0'));
        QCOMPARE(commands(FirmwareWrite), (loginLines("I") + QStringList{"PORT", "STOR SIDE-A.frm"} +
                                           loginLines("I") + QStringList{"TYPE A", "PORT", "RETR FIRMINFO"}));
        // Recorded in the history under the address, the window's field being all it knows of the router.
        QVERIFY2(lastRecord().startsWith(
                     QStringLiteral("put-firmware A .hosts/%1: ok\n").arg(m_sim->host(FirmwareWrite))),
                 qPrintable(lastRecord()));
    }

    // A refused write: the status is read again and shown, then the server's refusal.
    void refusedFirmwareWriteRereadsThenShowsError() {
        const QString path =
            writeImage(QStringLiteral("small.frm"), firmwareImage("KORVA-FIRM k70 03.00(02)", 4096));
        auto form = formFor(RefusesStore);
        int shownAtBeep = -1;
        connect(form.get(), &TForm1::beepSounded, form.get(),
                [&] { shownAtBeep = int(m_dialogs.shown().size()); });
        m_dialogs.answerText(path);
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_B));
        QCOMPARE(shownAtBeep, 1); // after the file dialog, before the error box
        QCOMPARE(m_dialogs.texts(Kind::Error),
                 QStringList{QStringLiteral("SIDE-B.frmへの書き込みに失敗しました (127.0.7.6)\n"
                                            "装置が要求を受け付けませんでした"
                                            "（STOR SIDE-B.frm: 550 SIDE-B.frm: Permission denied.）")});
        QCOMPARE(form->logText(), QStringLiteral("SIDE-A FIRM VER:02.01(00)\nSIDE-B FIRM VER:02.00(00)\n"));
        const QStringList wire = commands(RefusesStore);
        QVERIFY(wire.contains(QStringLiteral("STOR SIDE-B.frm")));
        QCOMPARE(wire.last(), QStringLiteral("RETR FIRMINFO"));
    }

    // An image that cannot be opened: found out after login; no write, no re-read, no beep.
    void missingImageFile() {
        auto form = formFor(RefusesStore);
        form->loadLog(QStringLiteral("kept"));
        const qsizetype mark = m_sim->logOf(RefusesStore).size();
        QSignalSpy beeps(form.get(), &TForm1::beepSounded);
        m_dialogs.answerText(m_dir.filePath(QStringLiteral("no-such.frm")));
        QVERIFY(clickAndWait(*form, form->PUT_FIRM_A));
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        QVERIFY(m_dialogs.texts(Kind::Error).first().contains(QStringLiteral("no-such.frm")));
        QCOMPARE(beeps.size(), 0);
        QCOMPARE(form->logText(), QStringLiteral("kept"));
        QCOMPARE(commands(RefusesStore, mark),
                 (QStringList{"USER root", "PASS ***", "FEAT", "TYPE I", "SYST"}));
    }

    // Boot sides, then RESET: "装置を再起動します。" and Timer1 for 3 s; the router restarts.
    void rebootWithBootSides() {
        auto form = formFor(Reboot);
        form->loadLog(QStringLiteral("old"));
        form->boot_firm->setCurrentIndex(2);
        form->boot_conf->setCurrentIndex(1);
        QElapsedTimer sinceClick;
        sinceClick.start();
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QVERIFY2(m_dialogs.shown().isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        QCOMPARE(form->logText(), QStringLiteral("装置を再起動します。"));
        QVERIFY(form->Timer1->isActive() || sinceClick.elapsed() >= 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->Timer1->isActive(), 5000);
        QVERIFY(sinceClick.elapsed() >= 2950);
        const QJsonObject state = m_sim->state(Reboot);
        QCOMPARE(state["bootFirmware"].toString(), QStringLiteral("B"));
        QCOMPARE(state["bootConfig"].toString(), QStringLiteral("A"));
        QCOMPARE(state["resets"].toInt(), 1);
        QStringList stors;
        for (const QString& line : commands(Reboot))
            if (line.startsWith(QLatin1String("STOR ")))
                stors << line;
        QCOMPARE(stors, (QStringList{"STOR BOOTFIRM", "STOR BOOTCONF", "STOR RESET"}));
        // The history records the reboot with the boot choices.
        QVERIFY2(lastRecord().startsWith(QStringLiteral("reboot firmware B, configuration A .hosts/%1: ok\n")
                                             .arg(m_sim->host(Reboot))),
                 qPrintable(lastRecord()));
        // The selections stay for the next reboot.
        QCOMPARE(form->boot_firm->currentIndex(), 2);
    }

    // While another program writes to the router, the window's writes wait for it on their job, not on
    // the UI thread, and are refused once it keeps the router too long, with that program named; the
    // router is not touched, not even for the read of what the write would replace.
    void writesWaitForAnotherProgramsWrite() {
        const QString folder =
            RouterWriteLock::folderOf(ConfigHistory(m_dir.filePath(QStringLiteral("backup"))));
        auto form = formFor(Locked);
        form->loadLog(QStringLiteral("hostname written\n"));
        const QString image =
            writeImage(QStringLiteral("locked.frm"), firmwareImage("KORVA-FIRM k70 03.00(09)", 4096));
        const std::pair<QPushButton*, const char*> refused[] = {{form->PUT_CFG_A, "put-config"},
                                                                {form->REBOOT, "reboot"}};
        for (const auto& [button, what] : refused) {
            RouterWriteLock other;
            QVERIFY(other.tryAcquire(folder, m_sim->host(Locked), m_sim->port(Locked),
                                     QStringLiteral("rudoctl"), QStringLiteral("put-firmware")));
            const qsizetype mark = m_sim->logOf(Locked).size();
            m_dialogs.clear();
            m_dialogs.answerYes();
            QVERIFY2(clickAndWait(*form, button, 60000), what);
            const QStringList errors = m_dialogs.texts(Kind::Error);
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.first().contains(
                         QStringLiteral("(port %1) is busy with another write: put-firmware by "
                                        "rudoctl (user %2, process %3) since ")
                             .arg(m_sim->port(Locked))
                             .arg(ConfigHistory::userName())
                             .arg(QCoreApplication::applicationPid())),
                     qPrintable(errors.first()));
            QCOMPARE(m_sim->logOf(Locked).size(), mark);
        }
        QCOMPARE(m_sim->state(Locked)["resets"].toInt(), 0);

        // Let go while the window's write waits: the write goes ahead. The window went on with its
        // events meanwhile, or this test could not have let go.
        RouterWriteLock other;
        QVERIFY(other.tryAcquire(folder, m_sim->host(Locked), m_sim->port(Locked), QStringLiteral("rudoctl"),
                                 QStringLiteral("reboot")));
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        m_dialogs.clear();
        m_dialogs.answerText(image);
        form->PUT_FIRM_A->click();
        QVERIFY(form->mainConnectionBusy());
        QCOMPARE(finished.size(), 0);
        other.release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        QVERIFY2(finished.first().at(1).toBool(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        QCOMPARE(m_sim->state(Locked)["firmware"].toObject()["A"].toObject()["version"].toString(),
                 QStringLiteral("03.00(09)"));
    }

    // The router's model known from the command line (argument 3), a local image whose header names
    // another: the window asks first (warning, No by default). No writes nothing, Yes writes; an
    // image of the router's own model (in other letters) or one that names no model is not asked
    // about, nor is any image once IP names another router, whose model is unknown.
    void firmwareOfAnotherModelIsAskedAbout() {
        aimSettingsAt(K7v2);
        m_dialogs.clear();
        TForm1 form(m_dialogs, {m_sim->host(K7v2), QString(), QStringLiteral("k7v2")});
        form.Enable_pass->setText(kRouterPassword);
        const QString k70 =
            writeImage(QStringLiteral("k70-for-k7v2.frm"), firmwareImage("KORVA-FIRM k70 03.00(03)", 8192));
        const QString own =
            writeImage(QStringLiteral("k7v2.frm"), firmwareImage("KORVA-FIRM K7V2 03.00(04)", 8192));
        const QString bare = writeImage(QStringLiteral("bare.frm"), firmwareImage("no header", 8192));
        const QString question =
            QStringLiteral("書き込み先: 127.0.7.14 の SIDE-B\n"
                           "書き込むファームは機種 k70 用ですが、この装置の機種は k7v2 です。\n"
                           "別の機種のファームを書き込むと、その面のファームは正常ではなくなり、"
                           "そこからは起動できません。\n"
                           "別の機種のファームを書き込みますか？");

        m_dialogs.answerText(k70);
        m_dialogs.answerNo();
        form.PUT_FIRM_B->click();
        QCOMPARE(m_dialogs.texts(Kind::Question), QStringList{question});
        QCOMPARE(m_dialogs.shown().last().defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(m_dialogs.shown().last().icon, DialogService::Icon::Warning);
        QVERIFY(!form.mainConnectionBusy());
        QVERIFY(m_sim->logOf(K7v2).filter(QStringLiteral("STOR")).isEmpty());

        m_dialogs.clear();
        m_dialogs.answerText(k70);
        m_dialogs.answerYes();
        QVERIFY(clickAndWait(form, form.PUT_FIRM_B));
        QCOMPARE(m_dialogs.texts(Kind::Question), QStringList{question});
        QCOMPARE(m_sim->logOf(K7v2).filter(QStringLiteral("STOR")), QStringList{"STOR SIDE-B.frm"});
        QVERIFY(m_sim->state(K7v2)["firmware"].toObject()["B"].toObject()["invalid"].toBool());

        for (const QString& image : {own, bare}) {
            m_dialogs.clear();
            m_dialogs.answerText(image);
            QVERIFY(clickAndWait(form, form.PUT_FIRM_B));
            QCOMPARE(m_dialogs.texts(Kind::Question), QStringList{});
        }
        QCOMPARE(m_sim->logOf(K7v2).filter(QStringLiteral("STOR")).size(), 3);
        form.IP->setText(QStringLiteral("127.0.7.99"));
        QCOMPARE(form.routerModel(), QString());

        // The question as the operator sees it: the real message box, rendered.
        QtDialogService real;
        QString shownText;
        bool defaultIsNo = false;
        QTimer poll;
        int attempts = 0;
        connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                // Never shown: end the wait instead of hanging (the comparisons below then fail).
                if (++attempts > 3000) {
                    poll.stop();
                    QApplication::closeAllWindows();
                }
                return;
            }
            poll.stop();
            shownText = box->text().remove(QChar(0x2060)); // less the joiners that keep names whole
            defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
            saveShot(box, QStringLiteral("router-firmware-of-another-model"));
            box->button(QMessageBox::No)->click();
        });
        poll.start(10);
        form.IP->setText(m_sim->host(K7v2));
        QVERIFY(
            !real.question(&form, question, DialogService::Icon::Warning, DialogService::DefaultButton::No));
        QCOMPARE(shownText, question);
        QVERIFY(defaultIsNo);
    }

    // A router that restarts without confirming RESET: the log tells the restart, and the missing
    // reply (bounded by timeouts.reset_reply) is told once, as a likely restart, not as a failure.
    void rebootWithoutFinalReply() {
        auto form = formFor(ResetSilent);
        QVERIFY(clickAndWait(*form, form->REBOOT));
        QVERIFY(form->logText().startsWith(QStringLiteral("装置を再起動します。")));
        QCOMPARE(m_dialogs.shown().size(), 1);
        const auto told = m_dialogs.shown().first();
        QCOMPARE(told.kind, Kind::Message);
        QVERIFY2(told.text.startsWith(
                     QStringLiteral("装置から応答がありません。再起動中の可能性があります。 (127.0.7.11)")),
                 qPrintable(told.text));
        QVERIFY2(lastRecord().startsWith(QStringLiteral(
                     "reboot .hosts/127.0.7.11: failed: the router did not confirm the restart\n")),
                 qPrintable(lastRecord()));
    }

    // While a slow firmware write holds the main connection: the window keeps running its event loop,
    // a second operation is refused without touching the router, a reboot of another router runs
    // beside it, and 切断 aborts the write. The next operation on the same connection works.
    void busyResponsiveAndDisconnect() {
        const QString path = writeImage(QStringLiteral("slow.frm"),
                                        firmwareImage("KORVA-FIRM k70 04.00(00)", 4 * 1024 * 1024));
        auto form = formFor(Slow);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);

        m_dialogs.answerText(path);
        QElapsedTimer sinceClick;
        sinceClick.start();
        form->PUT_FIRM_A->click();
        QVERIFY(sinceClick.elapsed() < 500); // the click handler does not wait for the router
        QVERIFY(form->mainConnectionBusy());
        QTRY_VERIFY_WITH_TIMEOUT(form->ProgressBar1->value() > 0, 10000);
        // A second of event loop while the transfer runs: the timer keeps ticking.
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 50, 5000);
        QVERIFY(form->mainConnectionBusy());
        saveShot(form.get(), QStringLiteral("router-firmware-write-running"));

        const qsizetype mark = m_sim->logOf(Slow).size();
        m_dialogs.clear();
        form->GET_CFG_A->click();
        QCOMPARE(
            m_dialogs.texts(Kind::Message),
            QStringList{QStringLiteral("前の操作を実行中です。終了してから、もう一度実行してください。")});
        QCOMPARE(m_sim->logOf(Slow).size(), mark);

        // The reboot has its own connection; its restart notice replaces the log meanwhile.
        aimSettingsAt(Reboot2);
        form->IP->setText(m_sim->host(Reboot2));
        form->REBOOT->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.first().at(0).value<RouterRequest>().kind, RouterRequest::Kind::Reboot);
        QCOMPARE(finished.first().at(1).toBool(), true);
        QCOMPARE(m_sim->state(Reboot2)["resets"].toInt(), 1);
        QVERIFY(form->mainConnectionBusy());

        // 切断 ends the upload; the side's state is read again on a new login and told.
        QElapsedTimer sinceDiscon;
        sinceDiscon.start();
        form->DISCON->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
        QVERIFY(sinceDiscon.elapsed() < 2000);
        QCOMPARE(finished.at(1).at(1).toBool(), false);
        const QStringList errors = m_dialogs.texts(Kind::Error);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral(
                     "SIDE-A.frmへの書き込みに失敗しました (127.0.7.7)\n転送が中断されました（")),
                 qPrintable(errors.first()));
        QVERIFY(errors.first().endsWith(
            QStringLiteral(" / 4,194,304 バイト送信）。\n操作が中断されました（Aborted）")));
        // The log keeps how far the write got, under the status read after it.
        QVERIFY2(
            QRegularExpression(QStringLiteral("\n転送が中断されました（[0-9,]+ / 4,194,304 バイト送信）。$"))
                .match(form->logText())
                .hasMatch(),
            qPrintable(form->logText()));
        QCOMPARE(m_dialogs.texts(Kind::Message).mid(1),
                 QStringList{QStringLiteral("SIDE-Aのファームが正常ではありません")});
        QCOMPARE(form->logLine(0), QStringLiteral("SIDE-A INVALID"));
        QCOMPARE(form->ProgressBar1->value(), 0);
        QVERIFY(!form->mainConnectionBusy());
        QCOMPARE(m_sim->logOf(Slow).last(), QStringLiteral("RETR FIRMINFO"));
        QCOMPARE(m_sim->state(Slow)["firmware"]
                     .toObject()["A"]
                     .toObject()["image"]
                     .toObject()["complete"]
                     .toBool(),
                 false);

        // 切断 with nothing running changes nothing, and the aborted connection serves the next operation.
        aimSettingsAt(Slow);
        form->IP->setText(m_sim->host(Slow));
        m_dialogs.clear();
        form->DISCON->click();
        QVERIFY(clickAndWait(*form, form->FIRMINFO));
        QVERIFY2(m_dialogs.texts(Kind::Error).isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join(' ')));
        QCOMPARE(form->logLine(0), QStringLiteral("SIDE-A INVALID"));
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("SIDE-Aのファームが正常ではありません")});
    }

    // Closing the window during a firmware write asks first (warning, No by default): No keeps the
    // window and the write going, Yes aborts it. Destroying the window mid-transfer neither crashes
    // nor leaves a thread behind.
    void closeAndDestroyWhileRunning() {
        const QString path = writeImage(QStringLiteral("slow2.frm"),
                                        firmwareImage("KORVA-FIRM k70 04.00(01)", 4 * 1024 * 1024));
        {
            auto form = formFor(Slow);
            form->show();
            QSignalSpy finished(form.get(), &TForm1::routerOperationFinished);
            m_dialogs.answerText(path);
            form->PUT_FIRM_B->click();
            QTRY_VERIFY_WITH_TIMEOUT(form->ProgressBar1->value() > 0, 10000);
            m_dialogs.answerNo();
            QVERIFY(!form->close());
            QVERIFY(form->isVisible());
            const auto asked = m_dialogs.shown().last();
            QCOMPARE(asked.kind, Kind::Question);
            QCOMPARE(asked.text,
                     QStringLiteral("127.0.7.7 の SIDE-B にファームウェアを書き込んでいます。\n"
                                    "中断して終了すると、SIDE-B "
                                    "のファームは書きかけのまま残り、正常に使用できなくなります。\n"
                                    "書き込みを中断して終了しますか？"));
            QCOMPARE(asked.icon, DialogService::Icon::Warning);
            QCOMPARE(asked.defaultButton, DialogService::DefaultButton::No);
            saveShot(form.get(), QStringLiteral("router-close-during-write"));
            {
                QMessageBox box(QMessageBox::Warning, asked.caption, asked.text,
                                QMessageBox::Yes | QMessageBox::No, form.get());
                box.setDefaultButton(QMessageBox::No);
                box.show();
                QVERIFY(QTest::qWaitForWindowExposed(&box));
                saveShot(&box, QStringLiteral("router-close-during-write-box"));
            }
            const int before = form->ProgressBar1->value();
            QTRY_VERIFY_WITH_TIMEOUT(form->ProgressBar1->value() > before, 5000);
            QVERIFY(form->mainConnectionBusy());
            m_dialogs.answerYes();
            QVERIFY(form->close());
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
            QCOMPARE(finished.first().at(1).toBool(), false);
            // The operator closed the window: no error box for what the closing aborted.
            QCOMPARE(m_dialogs.texts(Kind::Error), QStringList{});
        }
        {
            auto form = formFor(Slow);
            m_dialogs.answerText(path);
            form->PUT_FIRM_A->click();
            QTRY_VERIFY_WITH_TIMEOUT(form->ProgressBar1->value() > 0, 10000);
            m_dialogs.clear();
            QElapsedTimer t;
            t.start();
            form.reset();
            QVERIFY(t.elapsed() < 3000);
        }
        QVERIFY(BackgroundJob::waitForAllThreads(3000));
        QTest::qWait(100); // anything still queued would arrive now
        QVERIFY(m_dialogs.shown().isEmpty());
    }
};

QTEST_MAIN(TestTForm1Router)
#include "test_tform1_router.moc"
