// The main window's inventory page: statistics of the record store, CSV export and import.
#include "gui/main/TForm1.h"

#include "core/Error.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/Folder_Search.h"
#include "gui/inventory/TForm2.h"
#include "gui/shared/DialogService.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include <algorithm>
#include <optional>

namespace {

const QString kExportTitle = QStringLiteral("エクスポートするCSVファイルを選択してください。");
const QString kImportTitle = QStringLiteral("インポートするCSVファイルを選択してください。");
const QString kCsvFilter = QStringLiteral("csvファイル (*.csv)");

// The page of PageControl2 that shows the inventory ("ルーターリスト").
constexpr int kRouterListPage = 2;

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Where a window of `size` goes so that it leaves `keep` uncovered: to its right, below, to its left
// or above, the first that lies within `screen`; none when none does.
std::optional<QPoint> besideOf(const QRect& keep, const QSize& size, const QRect& screen) {
    const QPoint candidates[] = {
        {keep.right() + 1, keep.top()},
        {keep.left(), keep.bottom() + 1},
        {keep.left() - size.width(), keep.top()},
        {keep.left(), keep.top() - size.height()},
    };
    // A window larger than the screen fits beside nothing (and the bounds below would cross).
    if (size.width() > screen.width() || size.height() > screen.height())
        return std::nullopt;
    for (QPoint p : candidates) {
        // Slid along the side it sits on, so it may start or end beyond the kept area's edge.
        p.setX(qBound(screen.left(), p.x(), screen.right() + 1 - size.width()));
        p.setY(qBound(screen.top(), p.y(), screen.bottom() + 1 - size.height()));
        const QRect placed(p, size);
        if (screen.contains(placed) && !placed.intersects(keep))
            return p;
    }
    return std::nullopt;
}

// Stops the page's jobs as soon as the main window has been closed (hidden by the program, not
// minimised), so the program can end without waiting for a long walk or import.
class CloseWatcher : public QObject {
  public:
    explicit CloseWatcher(TForm1* form) : QObject(form) { form->installEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The cast fails while the window is being destroyed (only its QWidget part is left); its
        // jobs then end with it.
        if (event->type() == QEvent::Hide && !event->spontaneous())
            if (auto* form = qobject_cast<TForm1*>(watched))
                form->abortInventoryJobs();
        return false;
    }
};

} // namespace

void TForm1::connectInventoryPage() {
    qRegisterMetaType<InventoryProgress>();
    qRegisterMetaType<InventoryRefusal>();
    qRegisterMetaType<InventorySummary>();
    connect(PageControl2, &QTabWidget::currentChanged, this, &TForm1::PageControl2Change);
    connect(cvs_export, &QPushButton::clicked, this, &TForm1::cvs_exportClick);
    connect(cvs_inport, &QPushButton::clicked, this, &TForm1::cvs_inportClick);
    new CloseWatcher(this);
}

QString TForm1::recordStoreFolder() const {
    return StartDir + QStringLiteral("/DB");
}

void TForm1::attachDeviceWindow(TForm2& form2) {
    m_deviceWindow = &form2;
    form2.setMainWindow(this);
    // The import and the removal of the whole store change what the shown folder holds.
    connect(this, &TForm1::recordStoreChanged, &form2, &TForm2::reloadShownFolder);
    connect(this, &TForm1::recordImported, &form2, &TForm2::recordImported);
}

void TForm1::abortInventoryJobs() {
    for (Folder_Search* job : findChildren<Folder_Search*>(Qt::FindDirectChildrenOnly))
        job->abort();
}

void TForm1::PageControl2Change() {
    if (PageControl2->currentIndex() != kRouterListPage)
        return;
    const QString root = recordStoreFolder();
    if (!QFileInfo(root).isDir() && !QDir().mkpath(root)) {
        showDisplayPage();
        addLogLine(QStringLiteral("DBフォルダを作成できませんでした: %1").arg(native(root)));
        beep();
        return;
    }
    if (m_deviceWindow) {
        if (!m_form2Placed) {
            m_form2Placed = true;
            placeDeviceWindow();
        }
        m_deviceWindow->show();
        m_deviceWindow->raise();
        m_deviceWindow->activateWindow();
    }
    // The focus goes back to the main window, in front of the device selection window.
    raise();
    activateWindow();
    startStatistics();
}

// The device selection window first opens beside this one, so it does not hide the page's CSV
// buttons: beside the whole window when the screen has room, else beside the page's controls.
void TForm1::placeDeviceWindow() {
    const QScreen* screen = this->screen();
    if (!m_deviceWindow || !screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame around the window is not known before it is shown: its size without the frame, and
    // room for the frame's edges and title bar.
    const QSize size = m_deviceWindow->size() + QSize(16, 40);
    QRect page;
    for (QWidget* control : TabSheet6->findChildren<QWidget*>())
        page |= QRect(control->mapToGlobal(QPoint(0, 0)), control->size());
    std::optional<QPoint> place = besideOf(frameGeometry(), size, available);
    if (!place && page.isValid())
        place = besideOf(page, size, available);
    // The screen is too small for either: below the page's controls, running off the bottom of the
    // screen if it must, as long as its title bar and some rows stay on it.
    constexpr int kLeastShown = 150;
    if (!place && page.isValid() && page.bottom() + 1 + kLeastShown <= available.bottom())
        place = QPoint(qBound(available.left(), page.left(),
                              qMax(available.left(), available.right() + 1 - size.width())),
                       page.bottom() + 1);
    if (!place) // as low and far right as it goes
        place = QPoint(qMax(available.left(), available.right() + 1 - size.width()),
                       qMax(available.top(), available.bottom() + 1 - size.height()));
    m_deviceWindow->move(*place); // the frame's top left corner
}

void TForm1::showCounts(qint64 bytes, qint64 records) {
    LabeledEdit1->setText(QString::number(bytes) + QStringLiteral("Bytes"));
    LabeledEdit2->setText(QString::number(records));
}

void TForm1::startStatistics() {
    // Only the newest statistics change the boxes; an older walk still running is stopped.
    if (m_statistics)
        m_statistics->abort();
    auto* job = new Folder_Search(Folder_Search::Job::Statistics, recordStoreFolder(), {}, this);
    m_statistics = job;
    LabeledEdit1->setText(QStringLiteral("0"));
    LabeledEdit2->setText(QStringLiteral("0"));
    connect(job, &Folder_Search::progress, this, [this, job](const InventoryProgress& p) {
        if (job == m_statistics && p.done > 0)
            showCounts(p.bytes, p.done);
    });
    connect(job, &Folder_Search::finished, this, [this, job](const InventorySummary& s) {
        if (job == m_statistics && s.records > 0)
            showCounts(s.bytes, s.records);
        job->deleteLater();
    });
    job->start();
}

void TForm1::cvs_exportClick() {
    auto* job = new Folder_Search(Folder_Search::Job::Export, recordStoreFolder(), {}, this);
    connect(job, &Folder_Search::refused, this, [this](const InventoryRefusal& r) {
        showDisplayPage();
        addLogLine(QStringLiteral("CSVエクスポート: 書き出せないレコードを除きました: %1 (%2)")
                       .arg(native(r.subject), r.reason));
    });
    connect(job, &Folder_Search::finished, this, [this, job](const InventorySummary& s) {
        job->deleteLater();
        exportCollected(s);
    });
    job->start();
}

void TForm1::exportCollected(const InventorySummary& s) {
    if (s.aborted)
        return; // the window is closing
    const QString chosen = m_dialogs.saveFile(this, kExportTitle, kCsvFilter);
    if (chosen.isEmpty())
        return;
    const QString path = InventoryWalker::exportFileName(chosen);
    showDisplayPage();
    try {
        InventoryWalker::writeCsv(path, s.rows);
    } catch (const RudoError& e) {
        addLogLine(QStringLiteral("CSVエクスポートに失敗しました: %1").arg(e.message()));
        beep();
        return;
    }
    QString line =
        QStringLiteral("CSVエクスポート: %1件を書き出しました: %2").arg(s.records).arg(native(path));
    if (s.refused > 0)
        line += QStringLiteral("（書き出せないレコード %1件を除きました）").arg(s.refused);
    addLogLine(line);
}

void TForm1::cvs_inportClick() {
    const QString root = recordStoreFolder();
    const QFileInfo rootInfo(root);
    if (delete_DB->isChecked() && (rootInfo.exists() || rootInfo.isSymLink())) {
        const QString question =
            QStringLiteral("既存の情報（%1 フォルダ全体）をごみ箱に移動します。\nよろしいですか？")
                .arg(native(root));
        if (m_dialogs.question(this, question, DialogService::Icon::Warning,
                               DialogService::DefaultButton::No)) {
            showDisplayPage();
            try {
                RecycleFiles({root});
                addLogLine(QStringLiteral("既存の情報をごみ箱に移動しました: %1").arg(native(root)));
            } catch (const RudoError& e) {
                addLogLine(QStringLiteral("既存の情報をごみ箱に移動できませんでした: %1").arg(e.message()));
                beep();
            }
            Q_EMIT recordStoreChanged();
        }
    }
    const QString csvPath = m_dialogs.openFile(this, kImportTitle, kCsvFilter);
    if (csvPath.isEmpty())
        return;

    showDisplayPage();
    addLogLine(QStringLiteral("CSVインポート: %1").arg(native(csvPath)));
    auto* job = new Folder_Search(Folder_Search::Job::Import, root, csvPath, this);
    connect(job, &Folder_Search::refused, this, [this](const InventoryRefusal& r) {
        addLogLine(QStringLiteral("CSVインポート: %1行目を取り込みませんでした: %2 [%3]")
                       .arg(r.line)
                       .arg(r.reason, r.subject));
    });
    connect(job, &Folder_Search::lineImported, this, [this](qint64, const QString& recordPath) {
        if (!recordPath.isEmpty())
            Q_EMIT recordImported(recordPath);
    });
    connect(job, &Folder_Search::finished, this, [this, job, csvPath](const InventorySummary& s) {
        job->deleteLater();
        importFinished(csvPath, s);
    });
    job->start();
}

void TForm1::importFinished(const QString& csvPath, const InventorySummary& s) {
    const QString counts =
        QStringLiteral("%1行を処理、%2件を登録、フォルダ %3個を作成、%4行を取り込みませんでした")
            .arg(s.lines)
            .arg(s.records)
            .arg(s.folders)
            .arg(s.refused);
    if (s.lines == 0 && !s.error.isEmpty()) {
        addLogLine(QStringLiteral("CSVインポートできませんでした: %1").arg(s.error));
        beep();
    } else if (!s.error.isEmpty()) {
        // The lines that could not be written, by number (a full disk fails a whole batch of them:
        // the first ones tell the story).
        constexpr qsizetype shown = 20;
        for (qsizetype i = 0; i < std::min(shown, s.failures.size()); ++i)
            addLogLine(QStringLiteral("CSVインポート: %1行目を書き込めませんでした: %2")
                           .arg(s.failures[i].line)
                           .arg(s.failures[i].reason));
        if (s.failures.size() > shown)
            addLogLine(QStringLiteral("CSVインポート: ほかに%1行を書き込めませんでした。")
                           .arg(s.failures.size() - shown));
        addLogLine(QStringLiteral("CSVインポートは途中で止まりました: %1").arg(s.error));
        addLogLine(QStringLiteral("CSVインポート: %1。").arg(counts));
        beep();
    } else if (s.aborted) {
        addLogLine(QStringLiteral("CSVインポートを中断しました: %1。").arg(counts));
    } else {
        addLogLine(QStringLiteral("CSVインポート終了 (%1): %2。")
                       .arg(native(QFileInfo(csvPath).fileName()), counts));
    }
    Q_EMIT recordStoreChanged();
    if (PageControl2->currentIndex() == kRouterListPage)
        startStatistics();
}
