// The router list's bulk upgrade at fleet size, driven as an operator drives it: load a folder of
// records, tick every row, "ファームアップ", then (optionally) "ファームアップ中止" after a while.
// While it runs, a 10 ms timer on the UI thread measures the longest gap between its ticks: the
// longest time the window could not answer. bench_window_upgrade.py sets up the simulated fleet, the
// maker's site and the settings (RUDODOVU_CONFIG) and runs this program under the offscreen platform.
//
//   bench_window_upgrade START_DIR FOLDER [ABORT_AFTER_SECONDS]
//
// Prints one JSON object: rows, seconds to the first running transfer, the run's wall time, the abort's
// time to the end of the run, the longest UI gap, and the rows' final statuses counted.

#include "gui/inventory/TForm2.h"
#include "gui/inventory/THogeListView.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <QTreeWidgetItem>

#include <cstdio>

namespace {

// Runs the event loop until `done` holds (checked every 50 ms, so the check costs the UI thread
// next to nothing) or `limitMs` passed; false on the limit.
template <class F> bool spinUntil(F done, qint64 limitMs) {
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || t.elapsed() > limitMs)
            loop.quit();
    });
    check.start(50);
    if (!done())
        loop.exec();
    return done();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_window_upgrade START_DIR FOLDER [ABORT_AFTER_SECONDS]\n");
        return 2;
    }
    const QString startDir = args[1];
    const QString folder = args[2];
    const double abortAfter = args.size() > 3 ? args[3].toDouble() : 0;

    ScriptedDialogService dialogs;
    TForm1 form1(dialogs, QStringList{});
    form1.StartDir = startDir;
    TForm2 form(dialogs);
    form.show();

    bool loaded = false;
    QObject::connect(&form, &TForm2::routerListLoaded, [&] { loaded = true; });
    form.LoadRouterList(folder);
    if (!spinUntil([&] { return loaded; }, 120000)) {
        std::fprintf(stderr, "the router list did not load\n");
        return 1;
    }
    const int rows = form.HogeListView1->rowCount();
    for (int i = 0; i < rows; ++i)
        form.HogeListView1->setTicked(form.HogeListView1->row(i), true);

    // The UI thread's longest gap between two ticks of a 10 ms timer, from the start of the run.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    qint64 longestGapEnd = 0; // ms since the run's start
    QElapsedTimer wall;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        if (gap > longestGap) {
            longestGap = gap;
            longestGapEnd = wall.elapsed();
        }
    });

    const auto ended = [&] { return form1.logText().contains(QStringLiteral("ファームアップ終了")); };
    dialogs.answerYes(); // the run's question
    wall.start();
    sinceTick.start();
    ticker.start();
    form.N5Click();
    qint64 firstRunning = -1;
    spinUntil(
        [&] {
            if (firstRunning < 0 && form.Label1->text().contains(QStringLiteral("実行中")) &&
                !form.Label1->text().contains(QStringLiteral("実行中 0台")))
                firstRunning = wall.elapsed();
            return ended() || (abortAfter > 0 && wall.elapsed() >= qint64(abortAfter * 1000));
        },
        3600 * 1000);
    qint64 abortToEnd = -1;
    QString statusAtAbort;
    if (!ended()) {
        statusAtAbort = form.Label1->text();
        dialogs.clear();
        dialogs.answerYes(); // "ファームアップ中止"'s question
        QElapsedTimer sinceAbort;
        sinceAbort.start();
        form.N8Click();
        if (!spinUntil(ended, 600000)) {
            std::fprintf(stderr, "the run did not end after the abort\n");
            return 1;
        }
        abortToEnd = sinceAbort.elapsed();
    }
    const qint64 total = wall.elapsed();
    ticker.stop();

    QJsonObject statuses;
    for (int i = 0; i < rows; ++i) {
        const QString s = form.HogeListView1->row(i)->text(THogeListView::Column::Version);
        statuses[s] = statuses[s].toInt() + 1;
    }
    const QJsonObject result{{"rows", rows},
                             {"firstRunningSeconds", firstRunning / 1000.0},
                             {"wallSeconds", total / 1000.0},
                             {"abortToEndSeconds", abortToEnd < 0 ? QJsonValue() : abortToEnd / 1000.0},
                             {"statusAtAbort", statusAtAbort},
                             {"longestUiGapMs", longestGap},
                             {"longestUiGapEndedAtSeconds", longestGapEnd / 1000.0},
                             {"summary", form1.logText().section('\n', -1)},
                             {"rowStatuses", statuses}};
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}
