// The history page on its own, given only what the main window hands it: what it shows for the router
// in hand (none, no backup yet, an unreadable history, its versions), and a version's side file handed
// back to the window for its log, or a message when the version lacks it.

#include "../fixtures/GitCommand.h"

#include "core/history/ConfigHistory.h"
#include "core/history/WriteAudit.h"
#include "core/text/Cp932.h"
#include "gui/history/HistoryPage.h"
#include "gui/shared/BackgroundJob.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <functional>

namespace {

// The whole notice the page gives without a router. The test compares it with startsWith, as it
// does for the rows whose text goes on with an error or a count.
const QString kNoRouter = QStringLiteral(
    "履歴を表示する装置がありません。ルーターリストから装置を開くと、その設定の履歴を表示します。");
// Indented by a tab, as the routers' files are, and with a control character that must not act.
const QString kSideA = QStringLiteral("hostname 東京\r\ninterface lan1\r\n\tdescription \x1b[2J\r\n");

// One call of the page's loadIntoLog callback, kept for checking. The side starts as B while the
// test expects A, so a side never filled in would not pass for the right one.
struct Loaded {
    QString text;
    QString origin;
    RouterSide side = RouterSide::B;
};

} // namespace

// Each test function builds its own start folder or repository; only m_home is shared, and it
// lasts as long as the test object.
class TestHistoryPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    // Makes the missing parent folders first, since QFile creates none. True only when every byte
    // was accepted; the file is closed as `f` goes out of scope, so callers may read it at once.
    static bool writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // A start folder with records office/r1.ini and office/r2.ini; with `backup`, a history holding
    // one version of r1 with its side A only, else a plain file where the history would be.
    static void fill(const QString& start, bool backup) {
        // A failed QVERIFY returns from this helper only. The calling test runs on, though it is
        // already marked as failed.
        for (const char* name : {"r1", "r2"})
            QVERIFY(writeFile(start + QStringLiteral("/DB/office/%1.ini").arg(QLatin1String(name)),
                              "[connect]\r\nIP=127.0.0.1\r\n"));
        // A plain file in the place of the repository folder cannot be opened as one, which gives
        // the "unreadable history" row its error.
        if (!backup) {
            QVERIFY(writeFile(start + QStringLiteral("/backup"), "not a repository"));
            return;
        }
        // Paths in the history are the record's path with the side file below it, here
        // office/r1.ini/SIDE-A.cfg. The bytes are stored in CP932, so the text handed back later
        // has to be decoded to equal kSideA.
        ConfigHistory history(start + QStringLiteral("/backup"));
        QVERIFY(!history
                     .commitChanges({{QStringLiteral("office/r1.ini/SIDE-A.cfg"), Cp932::encode(kSideA)}},
                                    QStringLiteral("backup: 1 routers, 1 changed, 0 failed"), {})
                     .isEmpty());
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        // Set before the first test function, because git processes started later inherit the
        // environment: with HOME in the temporary folder they do not read the user's own
        // .gitconfig.
        qputenv("RUDODOVU_CONFIG", m_home.filePath(QStringLiteral("rudodovu.ini")).toLocal8Bit());
        qputenv("HOME", m_home.path().toLocal8Bit());
    }

    void showsTheRouterInHand_data() {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("record"); // in DB; empty: no router in hand
        // Only the beginning of the label, because the text after "履歴を読み込めません: " depends on the
        // error.
        QTest::addColumn<QString>("shownStart");
        QTest::addColumn<int>("versions");
        // The history exists in this row and in the next, so the empty list comes from the router:
        // none here, and there r2, which has a record in DB but no file in the commit.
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
        // Declared before the page, like the two lists below. Locals are destroyed in reverse
        // order, so what the callbacks hold by reference outlives the page.
        QTemporaryDir start;
        fill(start.path(), backup);
        QStringList messages;
        QList<Loaded> loaded;
        HistoryPage::Window window;
        // The page gets a full path such as <start>/DB/office/r1.ini, yet its label is expected to
        // name office/r1.ini, the part below recordStore.
        window.routerRecord = [&] { return record.isEmpty() ? QString() : start.filePath("DB/" + record); };
        window.startDir = [&] { return start.path(); };
        window.recordStore = [&] { return start.filePath(QStringLiteral("DB")); };
        window.message = [&](const QString& text) { messages << text; };
        window.loadIntoLog = [&](const QString& text, const QString& origin, RouterSide side) {
            loaded.append({text, origin, side});
        };
        HistoryPage page(std::move(window));
        // Connected before refresh(), so that a signal sent during the call is counted too.
        QSignalSpy shown(&page, &HistoryPage::shown);
        page.refresh();
        // wait() looks only for a new emission. Without the first check, a signal already sent
        // inside refresh() would be waited for again until the 20 s ran out.
        QVERIFY(!shown.isEmpty() || shown.wait(20000));
        QVERIFY2(page.HistoryRouter->text().startsWith(shownStart), qPrintable(page.HistoryRouter->text()));
        QCOMPARE(page.HistoryList->topLevelItemCount(), versions);
        if (versions == 0) {
            QVERIFY(!page.HistoryLoad->isEnabled());
            // Called directly, as click() on a disabled button does nothing and would leave this
            // path untested.
            page.loadChosenVersion(); // nothing chosen: nothing handed over
            QVERIFY(messages.isEmpty() && loaded.isEmpty());
            return;
        }

        // The newest version is chosen and read; its side B is not in it. Its diff shows the tab as a
        // tab and the escape character as an escape.
        QVERIFY(QTest::qWaitFor([&] { return page.HistoryLoad->isEnabled(); }, 20000));
        // Whole lines are compared: "+" marks the line as added, the tab stays, the escape
        // character has become the two characters \e, and no carriage return is left at the end.
        QVERIFY2(
            page.HistoryDiff->toPlainText().split(u'\n').contains(QStringLiteral("+\tdescription \\e[2J")),
            qPrintable(page.HistoryDiff->toPlainText()));
        page.HistorySide->setCurrentIndex(1);
        page.HistoryLoad->click();
        QCOMPARE(messages, QStringList{QStringLiteral("この版には SIDE-B.cfg がありません。")});
        QVERIFY(loaded.isEmpty());
        // Unlike the diff, the text handed over for side A is the file as it was, with its raw
        // escape character and CRLF line ends.
        page.HistorySide->setCurrentIndex(0);
        page.HistoryLoad->click();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().text, kSideA);
        QCOMPARE(loaded.first().side, RouterSide::A);
        // The history holds a single commit, so HEAD is the version listed. The origin names it by
        // the first 12 digits of its id.
        const QString id = QString::fromLatin1(
            git(start.filePath(QStringLiteral("backup")), {"rev-parse", "HEAD"}).out.trimmed());
        QCOMPARE(
            loaded.first().origin,
            QStringLiteral("履歴の版 %1（%2）").arg(page.HistoryList->topLevelItem(0)->text(0), id.left(12)));
        // Still the one message about side B: a load that succeeds adds none.
        QCOMPARE(messages.size(), 1);
    }

    // The list names each version in the window's words, from what the history's writers put in the
    // commit: each case writes one commit the way the program does and reads the router's newest.
    void subjectsInTheWindowsWords() {
        QTemporaryDir dir;
        const QString repo = dir.filePath(QStringLiteral("backup"));
        WriteAudit audit(repo, QStringLiteral("rudodovu"));
        const QString r1 = QStringLiteral("office/r1.ini"), r2 = QStringLiteral("office/r2.ini");
        using Op = WriteAudit::Operation;
        // Returns a function that writes the commit later, when the loop reaches its case. `op` is
        // copied because the argument is a temporary; `audit` is held by reference and outlives
        // the list.
        const auto write = [&](const Op& op) { return [&audit, op] { audit.record(op); }; };
        struct Case {
            const char* what;
            std::function<void()> commit;
            QString router;
            QString shown;
        };
        // All cases share one repository and run in this order, so each commit must become the
        // newest of its router. Otherwise the loop would read the subject of an earlier case.
        const QList<Case> cases{
            {"configuration write", write({r1, "put-config", "A", WriteAudit::ok(), {}}), r1,
             QStringLiteral("コンフィグ書き込み SIDE-A.cfg: 成功")},
            {"failed firmware write", write({r1, "put-firmware", "B", WriteAudit::failed("timed out"), {}}),
             r1, QStringLiteral("ファーム書き込み SIDE-B.frm: 失敗（timed out）")},
            {"reboot with a boot choice",
             write({r1, "reboot", "firmware A, configuration B", WriteAudit::ok(), {}}), r1,
             QStringLiteral("再起動 起動ファーム SIDE-A.frm・起動コンフィグ SIDE-B.cfg: 成功")},
            {"reboot as it is", write({r1, "reboot", {}, WriteAudit::ok(), {}}), r1,
             QStringLiteral("再起動: 成功")},
            {"maker write of both sides", write({r1, "maker-write", "AB", WriteAudit::ok(), {}}), r1,
             QStringLiteral("メーカーファーム書き込み SIDE-A.frm・SIDE-B.frm: 成功")},
            {"restore", write({r1, "restore", "A", WriteAudit::ok(), "Revision: 0123abcd"}), r1,
             QStringLiteral("履歴からの復元 SIDE-A.cfg: 成功")},
            {"an operation the window does not name", write({r1, "password", {}, WriteAudit::ok(), {}}), r1,
             QStringLiteral("password: 成功")},
            {"fleet run, the router that failed",
             [&] {
                 // One run with two outcomes: read for r2 it must show that router's failure,
                 // although r1 succeeded in the same run.
                 audit.recordRun("upgrade", {{r1, "upgrade", {}, WriteAudit::ok(), {}},
                                             {r2, "upgrade", {}, WriteAudit::failed("Login incorrect"), {}}});
             },
             r2, QStringLiteral("一括ファームアップ: 失敗（Login incorrect）")},
            {"fleet run, the router that began",
             [&] {
                 // r1 stands second here, so taking the run's first entry would not be enough to
                 // find the router asked for.
                 audit.recordRun("upgrade",
                                 {{r2, "upgrade", {}, "began", {}}, {r1, "upgrade", {}, "began", {}}});
             },
             r1, QStringLiteral("一括ファームアップ: 開始")},
            {"backup run",
             [&] {
                 // One content for each name in fileNames(), its length taken from there so that
                 // the two lists stay matched. r2 goes in as a failure, with no files.
                 ConfigHistory(repo).commitRun(
                     {{r1, QList<QByteArray>(ConfigHistory::fileNames().size(), "hostname r1\r\n")}},
                     {{r2, "connection refused"}}, {});
             },
             r1, QStringLiteral("設定のバックアップ（変更あり）")},
            {"configuration kept before a write",
             [&] {
                 // The message is a subject, a blank line and "Key: value" lines. The content
                 // differs from the "hostname r1" given in the case before, so there is a change
                 // to commit.
                 ConfigHistory(repo).commitChanges(
                     {{r1 + "/SIDE-B.cfg", "hostname kept\r\n"}},
                     "before put-config B office/r1.ini: SIDE-B.cfg as the router held it\n\nRouter: "
                     "office/r1.ini\nKept-Before: put-config\nSide: B\nProgram: rudodovu\nUser: alice\n",
                     {});
             },
             r1, QStringLiteral("コンフィグ書き込み前の SIDE-B.cfg を保存")},
            {"made by hand",
             [&] {
                 // An "Operation:" line alone must not make the page reword a commit: its value is
                 // no known operation, so the subject is shown unchanged.
                 ConfigHistory(repo).commitChanges({{r1 + "/SIDE-B.cfg", "hostname by hand\r\n"}},
                                                   "tidy up: r1\n\nOperation: nothing to read here\n", {});
             },
             r1, QStringLiteral("tidy up: r1")},
        };
        for (const Case& c : cases) {
            c.commit();
            const QList<ConfigHistory::LogEntry> log = ConfigHistory(repo).log(c.router);
            // Guards first() below, which must not be called on an empty list; the case's name is
            // printed on failure.
            QVERIFY2(!log.isEmpty(), c.what);
            QCOMPARE(HistoryPage::shownSubject(log.first().message, c.router), c.shown);
        }
    }

    // Background threads must end before the test object and the application go away; one still
    // running after 10 s fails the test.
    void cleanupTestCase() { QVERIFY(BackgroundJob::waitForAllThreads(10000)); }
};

QTEST_MAIN(TestHistoryPage)
#include "test_history_page.moc"
