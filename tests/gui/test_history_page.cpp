// The history page on its own, given only what the main window hands it: what it shows for the router
// in hand (none, no backup yet, an unreadable history, its versions), and a version's side file handed
// back to the window for its log, or a message when the version lacks it.

#include "../fixtures/GitCommand.h"

#include "core/history/ConfigHistory.h"
#include "core/text/Cp932.h"
#include "gui/history/HistoryPage.h"
#include "gui/shared/BackgroundJob.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {

const QString kNoRouter = QStringLiteral(
    "履歴を表示する装置がありません。ルーターリストから装置を開くと、その設定の履歴を表示します。");
const QString kSideA = QStringLiteral("hostname 東京\r\ninterface lan1\r\n");

struct Loaded {
    QString text;
    QString origin;
    RouterSide side = RouterSide::B;
};

} // namespace

class TestHistoryPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    static bool writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // A start folder with records office/r1.ini and office/r2.ini; with `backup`, a history holding
    // one version of r1 with its side A only, else a plain file where the history would be.
    static void fill(const QString& start, bool backup) {
        for (const char* name : {"r1", "r2"})
            QVERIFY(writeFile(start + QStringLiteral("/DB/office/%1.ini").arg(QLatin1String(name)),
                              "[connect]\r\nIP=127.0.0.1\r\n"));
        if (!backup) {
            QVERIFY(writeFile(start + QStringLiteral("/backup"), "not a repository"));
            return;
        }
        ConfigHistory history(start + QStringLiteral("/backup"));
        QVERIFY(!history
                     .commitChanges({{QStringLiteral("office/r1.ini/SIDE-A.cfg"), Cp932::encode(kSideA)}},
                                    QStringLiteral("backup: 1 routers, 1 changed, 0 failed"), {})
                     .isEmpty());
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        qputenv("RUDODOVU_CONFIG", m_home.filePath(QStringLiteral("rudodovu.ini")).toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
    }

    void showsTheRouterInHand_data() {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("record"); // in DB; empty: no router in hand
        QTest::addColumn<QString>("shownStart");
        QTest::addColumn<int>("versions");
        QTest::newRow("no router") << true << QString() << kNoRouter << 0;
        QTest::newRow("no backup of it yet")
            << true << QStringLiteral("office/r2.ini")
            << QStringLiteral("office/r2.ini のバックアップはまだありません") << 0;
        QTest::newRow("unreadable history")
            << false << QStringLiteral("office/r1.ini") << QStringLiteral("履歴を読み込めません: ") << 0;
        QTest::newRow("its versions") << true << QStringLiteral("office/r1.ini")
                                      << QStringLiteral("office/r1.ini の設定の履歴: 1版") << 1;
    }

    void showsTheRouterInHand() {
        QFETCH(bool, backup);
        QFETCH(QString, record);
        QFETCH(QString, shownStart);
        QFETCH(int, versions);
        QTemporaryDir start;
        fill(start.path(), backup);
        QStringList messages;
        QList<Loaded> loaded;
        HistoryPage::Window window;
        window.routerRecord = [&] { return record.isEmpty() ? QString() : start.filePath("DB/" + record); };
        window.startDir = [&] { return start.path(); };
        window.recordStore = [&] { return start.filePath(QStringLiteral("DB")); };
        window.message = [&](const QString& text) { messages << text; };
        window.loadIntoLog = [&](const QString& text, const QString& origin, RouterSide side) {
            loaded.append({text, origin, side});
        };
        HistoryPage page(std::move(window));
        QSignalSpy shown(&page, &HistoryPage::shown);
        page.refresh();
        QVERIFY(!shown.isEmpty() || shown.wait(20000));
        QVERIFY2(page.HistoryRouter->text().startsWith(shownStart), qPrintable(page.HistoryRouter->text()));
        QCOMPARE(page.HistoryList->topLevelItemCount(), versions);
        if (versions == 0) {
            QVERIFY(!page.HistoryLoad->isEnabled());
            page.loadChosenVersion(); // nothing chosen: nothing handed over
            QVERIFY(messages.isEmpty() && loaded.isEmpty());
            return;
        }

        // The newest version is chosen and read; its side B is not in it.
        QVERIFY(QTest::qWaitFor([&] { return page.HistoryLoad->isEnabled(); }, 20000));
        page.HistorySide->setCurrentIndex(1);
        page.HistoryLoad->click();
        QCOMPARE(messages, QStringList{QStringLiteral("この版には SIDE-B.cfg がありません。")});
        QVERIFY(loaded.isEmpty());
        page.HistorySide->setCurrentIndex(0);
        page.HistoryLoad->click();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().text, kSideA);
        QCOMPARE(loaded.first().side, RouterSide::A);
        const QString id = QString::fromLatin1(
            git(start.filePath(QStringLiteral("backup")), {"rev-parse", "HEAD"}).out.trimmed());
        QCOMPARE(
            loaded.first().origin,
            QStringLiteral("履歴の版 %1（%2）").arg(page.HistoryList->topLevelItem(0)->text(0), id.left(12)));
        QCOMPARE(messages.size(), 1);
    }

    void cleanupTestCase() { QVERIFY(BackgroundJob::waitForAllThreads(10000)); }
};

QTEST_MAIN(TestHistoryPage)
#include "test_history_page.moc"
