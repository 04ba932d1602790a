// The router list's SNMP probe, started from the list: rows show "確認中" and then their own result,
// records are written, and a result never lands on another row, also when the list has changed
// meanwhile. The routers are simulated in this process (one UDP socket for every agent).

#include "../core/probes/ProbeTestSupport.h"

#include "core/crypto/PasswordCipher.h"
#include "core/settings/Settings.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using Col = THogeListView::Column;
using namespace probetest;

class TestTForm2Probes : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    ScriptedDialogService m_dialogs;
    quint16 m_snmpPort = 0;
    quint16 m_telnetPort = 0;
    std::unique_ptr<SimFleet> m_fleet;

    static QTreeWidgetItem* rowNamed(TForm2& form, const QString& caption) {
        for (int i = 0; i < form.HogeListView1->rowCount(); ++i)
            if (form.HogeListView1->row(i)->text(Col::Name) == caption)
                return form.HogeListView1->row(i);
        return nullptr;
    }

    static void show(TForm2& form, const QString& folder) {
        QSignalSpy loaded(&form, &TForm2::routerListLoaded);
        form.LoadRouterList(folder);
        QVERIFY(loaded.wait(5000));
    }

  private Q_SLOTS:
    void initTestCase() {
        qRegisterMetaType<RouterRow>();
        QVERIFY(m_home.isValid());
        m_snmpPort = freePort(QStringLiteral("0.0.0.0"));
        QVERIFY(m_snmpPort != 0);
        const QString ini = m_home.filePath(QStringLiteral("rudodovu.ini"));
        qputenv("RUDODOVU_CONFIG", ini.toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral(".config")).toLocal8Bit());
        Settings s(ini);
        s.set(QStringLiteral("cipher.pass_phrase"), QStringLiteral("abcde"));
        s.set(QStringLiteral("router.snmp_port"), QString::number(m_snmpPort));
        s.set(QStringLiteral("timeouts.snmp_answer"), QStringLiteral("1"));
        const QJsonArray routers{
            QJsonObject{{"address", "127.0.96.1"},
                        {"model", "k70"},
                        {"sides", QJsonObject{{"A", QJsonObject{{"version", "02.01(00)"}}}}}},
            QJsonObject{{"address", "127.0.96.2"}, {"snmp", QJsonObject{{"silent", true}}}},
            QJsonObject{{"address", "127.0.96.3"}, {"model", "k70v2"}, {"user", "root"}, {"password", "pw"}},
        };
        m_telnetPort = freePort(QStringLiteral("127.0.96.3"));
        QVERIFY(m_telnetPort != 0);
        s.set(QStringLiteral("router.telnet_port"), QString::number(m_telnetPort));
        m_fleet = startFleet(QJsonObject{{"routers", routers}}, m_snmpPort, m_telnetPort);
    }

    void probeShowsCheckingThenItsOwnResult() {
        QTemporaryDir start;
        const QString tokyo = start.filePath(QStringLiteral("DB/Tokyo"));
        const QString osaka = start.filePath(QStringLiteral("DB/Osaka"));
        QVERIFY(QDir().mkpath(tokyo) && QDir().mkpath(osaka));
        WriteRecordValues(tokyo + "/R1.ini", {{"connect", "IP", "127.0.96.1"}, {"connect", "MODEL", "old"}});
        WriteRecordValues(tokyo + "/R2.ini", {{"connect", "IP", "127.0.96.2"},
                                              {"connect", "MODEL", "k9"},
                                              {"Information", "VERSION", "01.00(00)"}});
        WriteRecordValues(tokyo + "/R3.ini", {{"connect", "ID", "no address"}});
        // A record of the same name in another folder: the Tokyo results must never reach it.
        WriteRecordValues(osaka + "/R1.ini", {{"connect", "IP", "10.1.1.1"}, {"connect", "MODEL", "k5"}});
        const QByteArray r2Before = [&] {
            QFile f(tokyo + "/R2.ini");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        show(form, tokyo);
        QCOMPARE(form.HogeListView1->rowCount(), 3);
        // Every text the version column takes, row by row, in order.
        QHash<QString, QStringList> versions;
        connect(form.HogeListView1, &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem* item, int column) {
            if (column == Col::Version && (versions[item->text(Col::Name)].isEmpty() ||
                                           versions[item->text(Col::Name)].last() != item->text(column)))
                versions[item->text(Col::Name)] << item->text(column);
        });
        form.HogeListView1->selectAll();
        form.SNMP1Click();
        QTRY_COMPARE_WITH_TIMEOUT(rowNamed(form, "R1")->text(Col::Version), QStringLiteral("V02.01(00)"),
                                  5000);
        QTRY_COMPARE_WITH_TIMEOUT(rowNamed(form, "R2")->text(Col::Version), QStringLiteral("確認失敗"), 5000);
        // "確認中" first for the rows with an address; the row without one is left alone.
        QCOMPARE(versions.value("R1"), (QStringList{"確認中", "V02.01(00)"}));
        QCOMPARE(versions.value("R2"), (QStringList{"確認中", "確認失敗"}));
        QCOMPARE(versions.value("R3"), QStringList());
        QCOMPARE(rowNamed(form, "R1")->text(Col::Model), QStringLiteral("k70v2"));
        QCOMPARE(rowNamed(form, "R2")->text(Col::Model), QString());
        QCOMPARE(ReadRecordValue(tokyo + "/R1.ini", "connect", "MODEL", {}), QStringLiteral("k70v2"));
        QVERIFY(ReadRecordValue(tokyo + "/R1.ini", "Information", "VERSION", {}).startsWith("V02.01(00)"));
        QFile r2(tokyo + "/R2.ini");
        QVERIFY(r2.open(QIODevice::ReadOnly));
        QCOMPARE(r2.readAll(), r2Before); // no answer: the record stays as it was
        QVERIFY(m_dialogs.shown().isEmpty());

        // Started, then the list shows another folder before the answers come: the new rows keep
        // their texts, the Tokyo record is written all the same.
        WriteRecordValues(tokyo + "/R1.ini", {{"connect", "MODEL", "old"}});
        show(form, tokyo);
        form.HogeListView1->clearSelection();
        rowNamed(form, "R1")->setSelected(true);
        form.SNMP1Click();
        show(form, osaka);
        QTRY_COMPARE_WITH_TIMEOUT(ReadRecordValue(tokyo + "/R1.ini", "connect", "MODEL", {}),
                                  QStringLiteral("k70v2"), 5000);
        QTest::qWait(100); // let any misdirected row update arrive
        QCOMPARE(rowNamed(form, "R1")->text(Col::Model), QStringLiteral("k5"));
        QCOMPARE(rowNamed(form, "R1")->text(Col::Version), QString());
        QCOMPARE(ReadRecordValue(osaka + "/R1.ini", "connect", "MODEL", {}), QStringLiteral("k5"));
    }

    // The Telnet probe from the list: the row follows the dialogue and ends with model and version;
    // the stored login password is deciphered for the router.
    void telnetProbeFollowsTheDialogue() {
        QTemporaryDir start;
        const QString tokyo = start.filePath(QStringLiteral("DB/Tokyo"));
        QVERIFY(QDir().mkpath(tokyo));
        WriteRecordValues(tokyo + "/T1.ini", {{"connect", "IP", "127.0.96.3"},
                                              {"connect", "ID", "root"},
                                              {"connect", "LOGINPASS", EncipherPassword("pw", "abcde")}});
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        TForm2 form(m_dialogs);
        form1.attachDeviceWindow(form);
        show(form, tokyo);
        QStringList seen;
        connect(form.HogeListView1, &QTreeWidget::itemChanged, this, [&](QTreeWidgetItem* item, int column) {
            if (column == Col::Version && (seen.isEmpty() || seen.last() != item->text(column)))
                seen << item->text(column);
        });
        form.HogeListView1->selectAll();
        form.N7Click();
        QTRY_COMPARE_WITH_TIMEOUT(ReadRecordValue(tokyo + "/T1.ini", "Information", "VERSION", {}),
                                  QStringLiteral("V02.01(00)"), 10000);
        QCOMPARE(ReadRecordValue(tokyo + "/T1.ini", "connect", "MODEL", {}), QStringLiteral("k70v2"));
        QTRY_COMPARE_WITH_TIMEOUT(rowNamed(form, "T1")->text(Col::Model), QStringLiteral("k70v2"), 2000);
        QVERIFY2(seen.size() >= 3 && seen.first() == QStringLiteral("127.0.96.3") &&
                     seen.contains(QStringLiteral("pass")) &&
                     seen.last().startsWith(QStringLiteral("V02.01(00)")),
                 qPrintable(seen.join(" | ")));
        QVERIFY(m_dialogs.shown().isEmpty());
    }
    // The list closed while a Telnet dialogue waits on a router that never speaks: the run ends with
    // the window, long before the dialogue's time limit, and the record is left as it was.
    void closingTheListEndsARunningProbe() {
        QTcpServer silent; // the connection is made (the listen backlog takes it) and nothing is said
        QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.183.7")), 0));
        Settings s(qEnvironmentVariable("RUDODOVU_CONFIG"));
        const int dialogueSeconds = s.telnetDialogueTimeoutMs() / 1000;
        s.set(QStringLiteral("router.telnet_port"), QString::number(silent.serverPort()));
        s.set(QStringLiteral("timeouts.telnet_dialogue"), QStringLiteral("600"));
        const auto restore = qScopeGuard([&] {
            s.set(QStringLiteral("router.telnet_port"), QString::number(m_telnetPort));
            s.set(QStringLiteral("timeouts.telnet_dialogue"), QString::number(dialogueSeconds));
        });

        QTemporaryDir start;
        const QString tokyo = start.filePath(QStringLiteral("DB/Tokyo"));
        QVERIFY(QDir().mkpath(tokyo));
        WriteRecordValues(tokyo + "/S1.ini", {{"connect", "IP", "127.0.183.7"},
                                              {"connect", "ID", "root"},
                                              {"connect", "LOGINPASS", EncipherPassword("pw", "abcde")}});
        const auto recordBytes = [&] {
            QFile f(tokyo + "/S1.ini");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = recordBytes();
        TForm1 form1(m_dialogs, QStringList{});
        form1.StartDir = start.path();
        auto form = std::make_unique<TForm2>(m_dialogs);
        form1.attachDeviceWindow(*form);
        show(*form, tokyo);
        form->HogeListView1->selectAll();
        form->N7Click();
        // The row names the router while its dialogue runs.
        QTRY_COMPARE_WITH_TIMEOUT(rowNamed(*form, "S1")->text(Col::Version), QStringLiteral("127.0.183.7"),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        form.reset();
        QVERIFY(BackgroundJob::waitForAllThreads(20000));
        QCOMPARE(recordBytes(), before);
        QVERIFY(m_dialogs.shown().isEmpty());
    }
};

QTEST_MAIN(TestTForm2Probes)
#include "test_tform2_probes.moc"
