// The main window's maker page against the simulated maker's site (rudosim maker): connecting lists the
// models, choosing a model lists its versions, the preselected model, the models outside the supported
// set, a download to the PC, aborting a running job and disconnecting.

#include "../fixtures/RudosimProcess.h"
#include "ShotFolder.h"
#include "core/firmware/FTPThread.h"
#include "core/firmware/FirmwareRules.h"
#include "core/net/FtpConnection.h"
#include "core/settings/Settings.h"
#include "gui/firmware/MakerSitePage.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using Kind = ScriptedDialogService::Kind;

namespace {

// rudosim maker as a process of the test, on a free loopback port; it ends when its stdin closes.
class SimMakerSite {
  public:
    explicit SimMakerSite(const QStringList& treeArgs) {
        m_proc.setProgram(QStringLiteral(RUDO_BINARY_DIR "/src/sim/rudosim"));
        m_proc.setArguments(QStringList{"maker"} + treeArgs +
                            QStringList{"--port", "0", "--quiet", "--stdin-eof", "--log", logPath()});
        m_proc.start();
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (!out.contains('\n') && t.elapsed() < 15000 && m_proc.state() != QProcess::NotRunning) {
            m_proc.waitForReadyRead(200);
            out += m_proc.readAllStandardOutput();
        }
        if (out.startsWith("READY "))
            m_port = quint16(out.mid(6).trimmed().split(':').value(1).toUInt());
        else
            m_error = QString::fromUtf8(out + m_proc.readAllStandardError());
    }
    ~SimMakerSite() { stop(); }
    void stop() {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
    quint16 port() const { return m_port; }
    QString logPath() const { return m_log.filePath(QStringLiteral("commands.log")); }
    // How many commands the site has received that start with `word`.
    int count(const QString& word) const {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        int n = 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            n += QString::fromUtf8(line).section(QLatin1Char(' '), 1).startsWith(word);
        return n;
    }
    QString error() const { return m_error; }

    // The entry names of a folder, in listing order, as a client other than the window sees them.
    QStringList list(const QString& dir) const {
        FtpConnection ftp;
        ftp.connectToHost(FtpEndpoint{QStringLiteral("127.0.0.1"), m_port, QStringLiteral("anonymous"),
                                      QStringLiteral("t@example.com")});
        ftp.cwd(dir);
        QStringList names;
        for (const FtpListEntry& e : ftp.list())
            names << e.name;
        ftp.close();
        return names;
    }

  private:
    QTemporaryDir m_log;
    QProcess m_proc;
    quint16 m_port = 0;
    QString m_error;
};

QStringList reversed(QStringList l) {
    std::reverse(l.begin(), l.end());
    return l;
}

QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// The operator picks `text` in a drop-down list.
void pick(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    box->setCurrentIndex(i);
    Q_EMIT box->activated(i);
}

bool showsLight(const QComboBox* box) {
    return box->palette().color(QPalette::Base) == QApplication::palette().color(QPalette::Midlight);
}

} // namespace

class TestMakerPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_ini;
    std::unique_ptr<SimMakerSite> m_site;
    ScriptedDialogService m_dialogs;
    QStringList m_listing; // the models folder in listing order

    std::unique_ptr<TForm1> newForm(const QStringList& args = {}) {
        m_dialogs.clear();
        return std::make_unique<TForm1>(m_dialogs, args);
    }

    void aimAt(quint16 port) {
        Settings s(m_ini);
        s.set(QStringLiteral("maker.host"), QStringLiteral("127.0.0.1"));
        s.set(QStringLiteral("maker.port"), QString::number(port));
    }

    // Waits until the page's work on the site (and what follows it) has ended.
    static bool settle(TForm1& form) {
        QElapsedTimer t;
        t.start();
        do {
            QTest::qWait(10);
        } while (form.makerSiteBusy() && t.elapsed() < 15000);
        return !form.makerSiteBusy();
    }

    void connectPage(TForm1& form) {
        form.Morvek_connect->click();
        // The click returns at once: the connection is made off the UI thread.
        QVERIFY(form.makerSiteBusy());
        QVERIFY(settle(form));
        QVERIFY2(m_dialogs.texts(Kind::Error).isEmpty(), qPrintable(m_dialogs.texts(Kind::Error).join('|')));
    }

    // A window whose router in hand is the first of `routers` (password "pw"), its start folder
    // `start`, the page connected and k70's newest version chosen: ready to write to the router.
    std::unique_ptr<TForm1> formForK70Write(const RudosimProcess& routers, const QTemporaryDir& start) {
        Settings(m_ini).set(QStringLiteral("router.ftp_port"), QString::number(routers.port(0)));
        auto form = newForm({routers.host(0)});
        form->StartDir = start.path();
        form->Enable_pass->setText(QStringLiteral("pw"));
        connectPage(*form);
        pick(form->model, QStringLiteral("k70"));
        if (!settle(*form))
            QTest::qFail("the page did not settle after choosing k70", __FILE__, __LINE__);
        return form;
    }

    QStringList supported() const {
        QStringList out;
        for (const QString& m : reversed(m_listing))
            if (!FirmwareRules::isSingleImageModel(m))
                out << m;
        return out;
    }

    static void checkNotConnected(TForm1& form) {
        QVERIFY(form.Morvek_connect->isEnabled());
        QVERIFY(!form.model->isEnabled());
        QVERIFY(!form.Version_select->isEnabled());
        QVERIFY(showsLight(form.model));
        QVERIFY(showsLight(form.Version_select));
        for (QPushButton* b : {form.Morvek_Firm_get, form.PutFTP_A, form.PutFTP_B, form.PutFTP_AB})
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        QVERIFY(form.Morvek_disconnect->isEnabled());
    }

    static void shot(QWidget& w, const QString& name) {
        QVERIFY(w.grab().save(shotPath(QStringLiteral("makerpage-%1.png").arg(name))));
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_ini = m_dir.filePath(QStringLiteral("rudodovu.ini"));
        qputenv("RUDODOVU_CONFIG", m_ini.toLocal8Bit());
        qputenv("HOME", m_dir.path().toLocal8Bit());
        Settings s(m_ini);
        s.set(QStringLiteral("cipher.pass_phrase"), QStringLiteral("abcde"));
        s.set(QStringLiteral("timeouts.connect"), QStringLiteral("5"));
        s.set(QStringLiteral("timeouts.reply"), QStringLiteral("10"));
        m_site = std::make_unique<SimMakerSite>(QStringList{"--generate"});
        QVERIFY2(m_site->port() != 0, qPrintable(m_site->error()));
        aimAt(m_site->port());
        m_listing = m_site->list(FirmwareRules::siteRoot());
        QVERIFY(m_listing.contains(QStringLiteral("k70")) && m_listing.contains(QStringLiteral("j6")));
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }

    void cleanupTestCase() {
        QVERIFY(BackgroundJob::waitForAllThreads(10000));
        m_site.reset();
    }

    // At start only connecting, disconnecting and the options can be used.
    void startState() {
        auto form = newForm();
        checkNotConnected(*form);
        QVERIFY(form->Passive->isEnabled() && !form->Passive->isChecked());
        QVERIFY(form->Support->isEnabled() && !form->Support->isChecked());
        QCOMPARE(form->Morvek_connect->toolTip(), QStringLiteral("127.0.0.1に接続します。"));
    }

    // The models in reverse listing order, without the single-image models until Support is ticked;
    // ticking or unticking it while connected lists them again.
    void connectListsModels() {
        auto form = newForm();
        connectPage(*form);
        QCOMPARE(items(form->model), supported());
        QCOMPARE(form->model->currentIndex(), -1);
        QVERIFY(form->model->isEnabled());
        QVERIFY(!showsLight(form->model));
        QVERIFY(!form->Morvek_connect->isEnabled());
        QVERIFY(!form->Version_select->isEnabled());
        QVERIFY(!form->Morvek_Firm_get->isEnabled());
        shot(*form, QStringLiteral("connected"));

        form->Support->click();
        QVERIFY(settle(*form));
        QCOMPARE(items(form->model), reversed(m_listing));
        form->Support->click();
        QVERIFY(settle(*form));
        QCOMPARE(items(form->model), supported());
        QVERIFY(m_dialogs.shown().isEmpty());
    }

    // Choosing a model lists its versions, newest first; a single-image model cannot be written to
    // side B or to both sides.
    void chooseModelListsVersions() {
        auto form = newForm();
        form->Passive->click(); // the page's listings over PASV
        connectPage(*form);
        pick(form->model, QStringLiteral("k70"));
        QVERIFY(!form->model->isEnabled()); // while the versions are fetched
        QVERIFY(settle(*form));
        QCOMPARE(items(form->Version_select), (QStringList{"03.00(01)", "02.01(00)", "02.00(00)"}));
        QCOMPARE(form->Version_select->currentIndex(), 0);
        QCOMPARE(form->CurrentModel, QStringLiteral("k70"));
        QVERIFY(form->model->isEnabled() && form->Version_select->isEnabled());
        QVERIFY(!showsLight(form->Version_select));
        for (QPushButton* b : {form->Morvek_Firm_get, form->PutFTP_A, form->PutFTP_B, form->PutFTP_AB})
            QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
        shot(*form, QStringLiteral("versions"));

        form->Support->click();
        QVERIFY(settle(*form));
        QCOMPARE(form->model->currentText(), QStringLiteral("k70")); // chosen again after the rebuild
        pick(form->model, QStringLiteral("j6"));
        // The versions shown belong to k70 until those of j6 are there.
        QVERIFY(!form->Version_select->isEnabled() && !form->PutFTP_A->isEnabled());
        QVERIFY(settle(*form));
        QCOMPARE(form->CurrentModel, QStringLiteral("j6"));
        QVERIFY(form->Morvek_Firm_get->isEnabled() && form->PutFTP_A->isEnabled());
        QVERIFY(!form->PutFTP_B->isEnabled() && !form->PutFTP_AB->isEnabled());
        QVERIFY(m_dialogs.shown().isEmpty());
    }

    // Passive applies to the page's own listings only; a download keeps active data connections.
    void passiveOnlyForPageListings() {
        auto form = newForm();
        connectPage(*form);
        const int pasv = m_site->count(QStringLiteral("PASV"));
        form->Passive->click();
        pick(form->model, QStringLiteral("k9"));
        QVERIFY(settle(*form));
        QCOMPARE(m_site->count(QStringLiteral("PASV")), pasv + 1);
        const int port = m_site->count(QStringLiteral("PORT"));
        form->DownloadDir = m_dir.filePath(QStringLiteral("passive"));
        QVERIFY(QDir().mkpath(form->DownloadDir));
        QSignalSpy ended(form.get(), &TForm1::firmwareJobFinished);
        form->Morvek_Firm_get->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::Done);
        QCOMPARE(m_site->count(QStringLiteral("PASV")), pasv + 1);
        QCOMPARE(m_site->count(QStringLiteral("PORT")), port + 2); // LIST and RETR
        form->Passive->click();
        pick(form->model, QStringLiteral("k7"));
        QVERIFY(settle(*form));
        QCOMPARE(m_site->count(QStringLiteral("PORT")), port + 3);
    }

    // The model selected after connecting: CurrentModel first, else argument 3; a model that the list
    // does not offer leaves nothing selected, no versions and nothing to transfer, and CurrentModel as
    // it was.
    void preselection_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("arg3");
        QTest::addColumn<QString>("selected");
        QTest::newRow("CurrentModel, other case") << "K70"
                                                  << "k9"
                                                  << "k70";
        QTest::newRow("argument 3") << ""
                                    << "k9"
                                    << "k9";
        QTest::newRow("hidden single-image model") << "k3"
                                                   << ""
                                                   << "";
        QTest::newRow("not on the site") << ""
                                         << "x99"
                                         << "";
    }
    void preselection() {
        QFETCH(QString, current);
        QFETCH(QString, arg3);
        QFETCH(QString, selected);
        auto form = newForm({QString(), QString(), arg3});
        form->CurrentModel = current;
        connectPage(*form);
        QCOMPARE(form->model->currentText(), selected);
        if (selected.isEmpty()) {
            QCOMPARE(form->model->currentIndex(), -1);
            QCOMPARE(form->Version_select->count(), 0);
            QVERIFY(!form->Version_select->isEnabled());
            for (QPushButton* b : {form->Morvek_Firm_get, form->PutFTP_A, form->PutFTP_B, form->PutFTP_AB})
                QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
            QCOMPARE(form->CurrentModel, current);
            QVERIFY(form->model->isEnabled());
        } else {
            QCOMPARE(form->CurrentModel, selected);
            QCOMPARE(items(form->Version_select), reversed(m_site->list(FirmwareRules::modelDir(selected))));
            QVERIFY(form->PutFTP_AB->isEnabled());
        }
    }

    // Opening a router from the inventory while connected selects its model and lists its versions.
    void openRouterSelectsModel() {
        auto form = newForm();
        connectPage(*form);
        form->openRouter(QStringLiteral("127.0.0.9"), QStringLiteral("root"), QStringLiteral("pw"),
                         QStringLiteral("k7v2"));
        QVERIFY(settle(*form));
        QCOMPARE(form->model->currentText(), QStringLiteral("k7v2"));
        QCOMPARE(form->Version_select->count(), 3);
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet4);
    }

    // A download into a folder that does not exist yet: asked for once, the image arrives whole; the
    // second download asks before replacing it and keeps the folder.
    void downloadToPc() {
        auto form = newForm();
        connectPage(*form);
        pick(form->model, QStringLiteral("k70"));
        QVERIFY(settle(*form));
        pick(form->Version_select, QStringLiteral("02.01(00)"));
        QVERIFY(settle(*form));
        const QString target = m_dir.filePath(QStringLiteral("images"));
        QSignalSpy ended(form.get(), &TForm1::firmwareJobFinished);
        // A new folder's name is asked about; No makes nothing and starts nothing.
        m_dialogs.answerText(target);
        m_dialogs.answerNo();
        form->Morvek_Firm_get->click();
        QCOMPARE(m_dialogs.texts(Kind::Question).last(),
                 QStringLiteral("%1 はまだありません。\nこのフォルダにダウンロードしますか？")
                     .arg(QDir::toNativeSeparators(target)));
        QVERIFY(form->DownloadDir.isEmpty());
        QVERIFY(!form->Abort_Job->isEnabled());
        QVERIFY(!QFileInfo::exists(target));
        m_dialogs.answerText(target);
        m_dialogs.answerYes(); // Yes: the download makes it
        form->Morvek_Firm_get->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.at(0).at(0).toInt(), 1);
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::Done);
        QCOMPARE(form->DownloadDir, target);
        QFile image(target + QStringLiteral("/k70/02.01(00)/k70_02.01(00).frm"));
        QVERIFY(image.open(QIODevice::ReadOnly));
        const QByteArray bytes = image.readAll();
        QCOMPARE(bytes.size(), 262144);
        QVERIFY(bytes.startsWith("KORVA-FIRM k70 02.01(00) 262144\n"));
        QVERIFY2(form->logText().contains(QStringLiteral("ストリーム準備完了k70_02.01(00).frm")),
                 qPrintable(form->logText()));
        // The end is told, with where the image is and its size.
        QVERIFY2(form->logText().contains(QStringLiteral("ダウンロードが完了しました：") +
                                          QDir::toNativeSeparators(image.fileName()) +
                                          QStringLiteral("（262,144 バイト）")),
                 qPrintable(form->logText()));
        QCOMPARE(m_dialogs.texts(Kind::ChooseFolder).size(), 2);

        m_dialogs.answerNo(); // keep the image already there
        form->Morvek_Firm_get->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.at(1).at(1).value<TransferOutcome>(), TransferOutcome::NothingDone);
        QCOMPARE(m_dialogs.texts(Kind::ChooseFolder).size(), 2);
        QCOMPARE(m_dialogs.texts(Kind::Question).last(),
                 QStringLiteral("既にダウンロード済みです、上書きしますか？"));
        QCOMPARE(m_dialogs.unanswered(), 0);
        shot(*form, QStringLiteral("downloaded"));
    }

    // The writing jobs check the address and password fields on the window first.
    void writeNeedsAddress() {
        auto form = newForm();
        connectPage(*form);
        pick(form->model, QStringLiteral("k70"));
        QVERIFY(settle(*form));
        form->loadLog(QStringLiteral("kept"));
        QSignalSpy ended(form.get(), &TForm1::firmwareJobFinished);
        form->PutFTP_AB->click();
        QVERIFY(ended.wait(10000));
        QCOMPARE(ended.at(0).at(0).toInt(), 4);
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::NothingDone);
        QCOMPARE(m_dialogs.texts(Kind::Message),
                 QStringList{QStringLiteral("IPアドレスを入力してください。")});
        QCOMPARE(form->logText(), QStringLiteral("kept"));
    }

    // Disconnecting returns the page to not connected, the lists keeping their items; with nothing
    // open only the button is enabled.
    void disconnect() {
        auto form = newForm();
        connectPage(*form);
        pick(form->model, QStringLiteral("k9"));
        QVERIFY(settle(*form));
        form->Morvek_disconnect->click();
        checkNotConnected(*form);
        QCOMPARE(form->model->currentText(), QStringLiteral("k9"));
        QCOMPARE(form->Version_select->count(), 3);
        QVERIFY(!form->IdFTP2->isConnected());
        shot(*form, QStringLiteral("disconnected"));
        form->Morvek_disconnect->click();
        checkNotConnected(*form);
        // A model chosen by the program while not connected changes nothing.
        form->openRouter(QStringLiteral("127.0.0.9"), QStringLiteral("root"), QStringLiteral("pw"),
                         QStringLiteral("k70"));
        QVERIFY(!form->makerSiteBusy());
        checkNotConnected(*form);
        // Connecting again works on the same connection object.
        connectPage(*form);
        QCOMPARE(form->model->currentText(), QStringLiteral("k70"));
        QVERIFY(form->PutFTP_A->isEnabled());
    }

    // A site that went away is noticed when the operator next picks a version.
    void serverDropNoticed() {
        SimMakerSite site(QStringList{"--generate", "--versions", "1.0,2.0"});
        QVERIFY2(site.port() != 0, qPrintable(site.error()));
        aimAt(site.port());
        auto form = newForm();
        connectPage(*form);
        pick(form->model, QStringLiteral("k5"));
        QVERIFY(settle(*form));
        QCOMPARE(items(form->Version_select), (QStringList{"2.0", "1.0"}));
        site.stop();
        pick(form->Version_select, QStringLiteral("1.0"));
        QVERIFY(settle(*form));
        aimAt(m_site->port());
        checkNotConnected(*form);
        QVERIFY(m_dialogs.texts(Kind::Error).isEmpty());
    }

    // Names with control characters show as escapes, and none of them becomes a folder on this PC.
    void escapedNamesAreNotPaths() {
        const QString root = m_dir.filePath(QStringLiteral("tree"));
        const QString bad = QStringLiteral("1.0\x1b[2J");
        for (const QString& version : {bad, QStringLiteral("2.0")}) {
            const QString dir = root + QStringLiteral("/pub/firm/korvanet/k5/") + version;
            QVERIFY(QDir().mkpath(dir));
            QFile f(dir + QStringLiteral("/k5.frm"));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(QByteArray(70000, 'x')) == 70000);
        }
        SimMakerSite site(QStringList{"--root", root});
        QVERIFY2(site.port() != 0, qPrintable(site.error()));
        aimAt(site.port());
        auto form = newForm();
        connectPage(*form);
        pick(form->model, QStringLiteral("k5"));
        QVERIFY(settle(*form));
        aimAt(m_site->port());
        QCOMPARE(items(form->Version_select), (QStringList{"2.0", "1.0\\e[2J"}));
        pick(form->Version_select, QStringLiteral("1.0\\e[2J"));
        QVERIFY(settle(*form));
        form->DownloadDir = m_dir.path();
        form->Morvek_Firm_get->click();
        QCOMPARE(
            m_dialogs.texts(Kind::Message),
            QStringList{QStringLiteral("「1.0\\e[2J」はフォルダ名にできないため、ダウンロードできません。")});
        QCOMPARE(form->makerJobsRunning(), 0);
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("k5"))));
    }

    // Download and write to side A of the router in hand: unwritten edits of the log are asked about
    // before the job's lines replace them; the router then reports the written version.
    void writeToRouter() {
        RudosimProcess routers(
            QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}},
                        {"routers", QJsonArray{QJsonObject{{"address", "127.0.8.1"}, {"model", "k70"}}}}});
        QVERIFY2(routers.ready(), qPrintable(routers.error()));
        QTemporaryDir start; // the image passes through the firmware cache below the start folder
        const auto form = formForK70Write(routers, start);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(form->Version_select->currentText(), QStringLiteral("03.00(01)"));
        form->Memo1->insertPlainText(QStringLiteral("hostname edited\n")); // the operator's edit
        m_dialogs.answerYes();
        QSignalSpy ended(form.get(), &TForm1::firmwareJobFinished);
        form->PutFTP_A->click();
        QVERIFY(ended.wait(30000));
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::Done);
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 1);
        QCOMPARE(form->logLine(0), QStringLiteral("127.0.0.1に接続します"));
        QVERIFY2(form->logText().contains(QStringLiteral("SIDE-A FIRM VER:03.00(01)")),
                 qPrintable(form->logText()));
        QVERIFY(!form->logText().contains(QStringLiteral("hostname edited")));
        QCOMPARE(form->PageControl2->currentWidget(), form->TabSheet3);
        QCOMPARE(form->ProgressBar1->value(), 0);
        shot(*form, QStringLiteral("written"));
        QVERIFY(routers.logOf(0).contains(QStringLiteral("STOR SIDE-A.frm")));
        QVERIFY(!routers.logOf(0).contains(QStringLiteral("STOR SIDE-B.frm")));
        QVERIFY(QFileInfo::exists(start.filePath(QStringLiteral("tmp/k70/03.00(01)"))));
        // The write is recorded in the history beside the start folder's inventory, under the address.
        QProcess git;
        git.start(QStringLiteral("git"),
                  {"-C", start.filePath(QStringLiteral("backup")), "log", "--format=%B"});
        git.closeWriteChannel();
        QVERIFY(git.waitForFinished(60000));
        const QStringList record = QString::fromUtf8(git.readAllStandardOutput()).trimmed().split('\n');
        QCOMPARE(record.value(0), QStringLiteral("maker-write A .hosts/127.0.8.1: ok"));
        for (const char* line : {"Operation: maker-write", "Program: rudodovu", "Firmware: k70 03.00(01)"})
            QVERIFY2(record.contains(QString::fromUtf8(line)), qPrintable(record.join('\n')));
    }

    // With a k7v2 router in hand (its record opened from the router list), writing the page's k70
    // firmware is asked about first, No by default: No writes nothing, Yes writes it as asked.
    void anotherModelsFirmwareIsAskedAbout() {
        RudosimProcess routers(
            QJsonObject{{"defaults", QJsonObject{{"password", "pw"}}},
                        {"routers", QJsonArray{QJsonObject{{"address", "127.0.8.4"}, {"model", "k7v2"}}}}});
        QVERIFY2(routers.ready(), qPrintable(routers.error()));
        QTemporaryDir start;
        const auto form = formForK70Write(routers, start);
        if (QTest::currentTestFailed())
            return;
        const QString record = start.filePath(QStringLiteral("DB/office/r1.ini"));
        QVERIFY(QDir().mkpath(QFileInfo(record).path()));
        QFile f(record);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[connect]\r\nIP=127.0.8.4\r\nID=root\r\nMODEL=K7V2\r\n");
        f.close();
        // As the router list opens it; then the operator picks another model on the page.
        form->openRouter(QStringLiteral("127.0.8.4"), QStringLiteral("root"), QStringLiteral("pw"),
                         QStringLiteral("K7V2"));
        form->setRouterRecord(record);
        QVERIFY(settle(*form));
        pick(form->model, QStringLiteral("k70"));
        QVERIFY(settle(*form));

        QSignalSpy ended(form.get(), &TForm1::firmwareJobFinished);
        m_dialogs.clear();
        m_dialogs.answerNo();
        form->PutFTP_B->click();
        const QList<ScriptedDialogService::Shown> asked = m_dialogs.shown();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().kind, Kind::Question);
        QCOMPARE(asked.first().defaultButton, DialogService::DefaultButton::No);
        QCOMPARE(asked.first().text,
                 QStringLiteral("書き込み先: 127.0.8.4 の SIDE-B\n"
                                "書き込むファームは機種 k70 用ですが、この装置の機種は K7V2 です。\n"
                                "別の機種のファームを書き込むと、その面のファームは正常ではなくなり、"
                                "そこからは起動できません。\n"
                                "別の機種のファームを書き込みますか？"));
        QCOMPARE(asked.first().icon, DialogService::Icon::Warning);
        // As after any check that stopped the write: the job ends at once, having done nothing.
        QVERIFY(ended.wait(10000));
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::NothingDone);
        QVERIFY(!routers.logOf(0).contains(QStringLiteral("STOR SIDE-B.frm")));
        ended.clear();

        m_dialogs.answerYes();
        form->PutFTP_B->click();
        QVERIFY(ended.wait(30000));
        QVERIFY(routers.logOf(0).contains(QStringLiteral("STOR SIDE-B.frm")));
        QVERIFY(routers.state(0)["firmware"].toObject()["B"].toObject()["invalid"].toBool());
    }

    // Closing the window while the page's write sends the image to the router asks first, as the
    // window's own firmware write does: "no" keeps the window and the write; "yes" breaks it off and
    // the side never holds the new firmware.
    void closeDuringRouterWriteAsks() {
        RudosimProcess routers(QJsonObject{
            {"defaults", QJsonObject{{"password", "pw"}}},
            {"routers", QJsonArray{QJsonObject{{"address", "127.0.8.2"},
                                               {"model", "k70"},
                                               {"faults", QJsonObject{{"bytesPerSecond", 2000}}}}}}});
        QVERIFY2(routers.ready(), qPrintable(routers.error()));
        QTemporaryDir start;
        auto form = formForK70Write(routers, start);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(MakerSitePage::jobThreadsRunning(),
                     0); // the jobs of earlier tests have let go of their threads
        form->PutFTP_B->click();
        QTRY_VERIFY_WITH_TIMEOUT(routers.logOf(0).contains(QStringLiteral("STOR SIDE-B.frm")), 30000);
        const QString question = QStringLiteral(
            "127.0.8.2 の SIDE-B にファームウェアを書き込んでいます。\n"
            "中断して終了すると、SIDE-B のファームは書きかけのまま残り、正常に使用できなくなります。\n"
            "書き込みを中断して終了しますか？");
        m_dialogs.answerNo();
        QVERIFY(!form->close());
        QCOMPARE(m_dialogs.texts(Kind::Question).value(0), question);
        QCOMPARE(form->makerJobsRunning(), 1);
        // The write is one of the program's firmware jobs while it runs...
        QCOMPARE(MakerSitePage::jobThreadsRunning(), 1);
        m_dialogs.answerYes();
        QVERIFY(form->close());
        QCOMPARE(m_dialogs.texts(Kind::Question).size(), 2);
        // ...and closing has waited for it to end.
        QCOMPARE(MakerSitePage::jobThreadsRunning(), 0);
        form.reset();
        QVERIFY(routers.state(0)["firmware"].toObject()["B"].toObject()["version"].toString() !=
                QStringLiteral("03.00(01)"));
    }

    // A write whose image the router refuses is over at once: closing the window before its end has
    // reached the page asks nothing, the side is no longer being written.
    void failedUploadIsNoLongerBeingWritten() {
        RudosimProcess routers(QJsonObject{
            {"defaults", QJsonObject{{"password", "pw"}}},
            {"routers", QJsonArray{QJsonObject{{"address", "127.0.8.3"},
                                               {"model", "k70"},
                                               {"faults", QJsonObject{{"refuseStore", true}}}}}}});
        QVERIFY2(routers.ready(), qPrintable(routers.error()));
        QTemporaryDir start;
        auto form = formForK70Write(routers, start);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(MakerSitePage::jobThreadsRunning(),
                     0); // the jobs of earlier tests have let go of their threads
        form->PutFTP_A->click();
        // The job's end is delivered through the window's event loop, which does not run here: until
        // the window closes, the page holds the job as running.
        QDeadlineTimer guard(60000); // a hang guard only
        while (MakerSitePage::jobThreadsRunning() > 0 && !guard.hasExpired())
            QThread::msleep(20);
        QCOMPARE(MakerSitePage::jobThreadsRunning(), 0);
        QVERIFY(routers.logOf(0).contains(QStringLiteral("STOR SIDE-A.frm")));
        QCOMPARE(form->makerJobsRunning(), 1);
        QVERIFY(form->close());
        QCOMPARE(m_dialogs.texts(Kind::Question), QStringList());
        QCOMPARE(form->makerJobsRunning(), 0);
    }

  private:
    // A download to the PC from a slow site, running: the image is far too large to arrive while the
    // test looks, so only an abort ends the job.
    struct SlowDownload {
        std::unique_ptr<SimMakerSite> site;
        std::unique_ptr<TForm1> form;
        QString versionDir; // where the image would go
        QString parent;     // holds the staging folder while the image arrives
    };
    std::unique_ptr<SlowDownload> startSlowDownload() {
        auto d = std::make_unique<SlowDownload>();
        // One model, one version, an image that takes about a minute at the site's rate.
        const QString tree = m_dir.filePath(QStringLiteral("slowtree"));
        const QString versionDir = tree + QStringLiteral("/pub/firm/korvanet/k5/1.0");
        QFile image(versionDir + QStringLiteral("/k5_1.0.frm"));
        if (!QDir().mkpath(versionDir) || !image.open(QIODevice::WriteOnly) ||
            image.write(QByteArray(1048576, 'x')) != 1048576)
            return nullptr;
        image.close();
        d->site = std::make_unique<SimMakerSite>(QStringList{"--root", tree, "--bytes-per-second", "20000"});
        if (d->site->port() == 0) {
            qWarning("%s", qPrintable(d->site->error()));
            return nullptr;
        }
        aimAt(d->site->port());
        d->form = newForm();
        TForm1& form = *d->form;
        form.Morvek_connect->click();
        const bool connected = settle(form);
        pick(form.model, QStringLiteral("k5"));
        if (!connected || !settle(form)) {
            aimAt(m_site->port());
            return nullptr;
        }
        const QString root = m_dir.filePath(QStringLiteral("slow"));
        QDir().mkpath(root);
        form.DownloadDir = root;
        d->parent = root + QStringLiteral("/k5");
        d->versionDir = d->parent + QStringLiteral("/1.0");
        if (form.Abort_Job->isEnabled()) // nothing to abort yet
            return nullptr;
        form.Morvek_Firm_get->click();
        aimAt(m_site->port());
        return d;
    }
    // Staging folders of broken-off downloads under `parent`.
    static QStringList stagingLeft(const QString& parent) {
        return QDir(parent).entryList({QStringLiteral(".download-*")}, QDir::Dirs | QDir::Hidden);
    }

  private Q_SLOTS:
    // Closing the window while a slow download runs aborts it: when the window is gone the job has
    // ended, no job thread runs any more, and neither the image nor its staging folder is left.
    void closeDuringDownload() {
        auto d = startSlowDownload();
        QVERIFY(d);
        TForm1& form = *d->form;
        QTRY_VERIFY_WITH_TIMEOUT(form.ProgressBar1->value() > 0, 20000); // bytes are arriving
        QVERIFY(QFileInfo::exists(d->parent));
        QCOMPARE(stagingLeft(d->parent).size(), 1);
        QCOMPARE(form.makerJobsRunning(), 1);
        QVERIFY(form.close());
        // Closing has waited for the aborted job: nothing of it runs any more.
        QCOMPARE(MakerSitePage::jobThreadsRunning(), 0);
        QVERIFY(!QFileInfo::exists(d->versionDir));
        QCOMPARE(stagingLeft(d->parent), QStringList());
        d->form.reset();
        QCOMPARE(MakerSitePage::jobThreadsRunning(), 0);
    }

    // "中止" beside the progress bar aborts the page's running job: it ends failed with a line telling
    // how far the transfer got, and the partial image is gone.
    void abortButtonEndsTheJob() {
        auto d = startSlowDownload();
        QVERIFY(d);
        TForm1& form = *d->form;
        QSignalSpy ended(&form, &TForm1::firmwareJobFinished);
        QTRY_VERIFY_WITH_TIMEOUT(form.ProgressBar1->value() > 0, 20000);
        QVERIFY(form.Abort_Job->isEnabled());
        QCOMPARE(form.Abort_Job->text(), QStringLiteral("中止"));
        form.Abort_Job->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.at(0).at(0).toInt(), 1);
        QCOMPARE(ended.at(0).at(1).value<TransferOutcome>(), TransferOutcome::Failed);
        const QStringList lines = form.logText().split(QLatin1Char('\n'));
        QVERIFY2(lines.filter(QRegularExpression(QStringLiteral(
                                  "^転送が中断されました（[1-9][0-9,]* / 1,048,576 バイト受信）。$")))
                         .size() == 1,
                 qPrintable(form.logText()));
        QVERIFY(!form.Abort_Job->isEnabled());
        QCOMPARE(form.ProgressBar1->value(), 0);
        QVERIFY(!QFileInfo::exists(d->versionDir));
        QCOMPARE(stagingLeft(d->parent), QStringList());
        QTRY_COMPARE(MakerSitePage::jobThreadsRunning(), 0);
        QVERIFY(m_dialogs.texts(Kind::Error).isEmpty());
    }

    // A failing connect shows the error box and leaves the page not connected.
    void connectRefused() {
        aimAt(1); // nothing listens there
        auto form = newForm();
        form->Morvek_connect->click();
        QVERIFY(settle(*form));
        aimAt(m_site->port());
        QCOMPARE(m_dialogs.texts(Kind::Error).size(), 1);
        checkNotConnected(*form);
    }
};

QTEST_MAIN(TestMakerPage)
#include "test_maker_page.moc"
