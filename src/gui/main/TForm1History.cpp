// The window's side of the history page (gui/history/HistoryPage): what the page is given of the
// window, when it reads, and a version put into the operation log.

#include "core/router/RouterOperations.h"
#include "core/text/VisibleText.h"
#include "gui/history/HistoryPage.h"
#include "gui/main/TForm1.h"
#include "gui/shared/DialogService.h"

#include <QLineEdit>
#include <QTabWidget>

void TForm1::buildHistoryPage() {
    HistoryPage::Window window;
    window.routerRecord = [this] { return IP->text() == m_routerRecordAddress ? m_routerRecord : QString(); };
    window.startDir = [this] { return StartDir; };
    window.recordStore = [this] { return recordStoreFolder(); };
    window.message = [this](const QString& text) { m_dialogs.message(this, text); };
    window.loadIntoLog = [this](const QString& text, const QString& origin, RouterSide side) {
        loadHistoryVersion(text, origin, side);
    };
    m_historyPage = new HistoryPage(std::move(window));
    m_historyPage->setObjectName(QStringLiteral("TabSheet7"));
    TabSheet7 = m_historyPage;
    HistoryRouter = m_historyPage->HistoryRouter;
    HistoryList = m_historyPage->HistoryList;
    HistoryDiff = m_historyPage->HistoryDiff;
    HistorySide = m_historyPage->HistorySide;
    HistoryLoad = m_historyPage->HistoryLoad;
    PageControl2->addTab(TabSheet7, QStringLiteral("履歴"));
    PageControl2->setTabToolTip(PageControl2->indexOf(TabSheet7),
                                QStringLiteral("バックアップした設定の履歴を表示します。"));
}

void TForm1::connectHistoryPage() {
    connect(m_historyPage, &HistoryPage::shown, this, &TForm1::historyShown);
    connect(PageControl2, &QTabWidget::currentChanged, this, [this] {
        if (PageControl2->currentWidget() == TabSheet7)
            refreshHistory();
    });
    // Another address is another router: the record's history no longer belongs to it.
    connect(IP, &QLineEdit::textChanged, this, [this] {
        if (!m_routerRecord.isEmpty())
            refreshHistory();
    });
}

// IP must already hold the record's address when this is called, because the text found there is
// what later decides whether the record still belongs to the router in hand.
void TForm1::setRouterRecord(const QString& recordPath) {
    m_routerRecord = recordPath;
    m_routerRecordAddress = IP->text();
    refreshHistory();
}

void TForm1::refreshHistory() {
    if (PageControl2->currentWidget() == TabSheet7)
        m_historyPage->refresh();
}

void TForm1::HistoryLoadClick() {
    m_historyPage->loadChosenVersion();
}

void TForm1::loadHistoryVersion(const QString& text, const QString& origin, RouterSide side) {
    if (!mainConnectionFree() || !confirmReplacingEdits())
        return;
    // Remembered as a configuration read from the router is, so the write buttons send it unchanged
    // and their question names where it came from.
    showDisplayPage();
    PageControl1->setCurrentWidget(TabSheet2);
    loadLog(text);
    m_log.source = LogSource::Config;
    m_log.host = origin;
    m_log.side = side;
    m_log.raw = text;
    m_log.shown = logText();
    m_log.escaped = VisibleText::hasControls(RouterOps::splitLines(text).join(QLatin1Char('\n')), true);
}
