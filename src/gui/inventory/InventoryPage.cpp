#include "gui/inventory/InventoryPage.h"

#include "core/Error.h"
#include "core/store/RecordStore.h"
#include "gui/inventory/Folder_Search.h"
#include "gui/shared/DialogService.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <optional>

namespace {

const QString kExportTitle = QStringLiteral("エクスポートするCSVファイルを選択してください。");
const QString kImportTitle = QStringLiteral("インポートするCSVファイルを選択してください。");
const QString kCsvFilter = QStringLiteral("csvファイル (*.csv)");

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

} // namespace

std::optional<InventoryPage::Placement>
InventoryPage::placeBeside(const QRect& window, const QSize& companion, const QRect& screen) {
    if (!window.isValid() || companion.isEmpty() || !screen.isValid())
        return std::nullopt;
    if (const std::optional<QPoint> p = besideOf(window, companion, screen))
        return Placement{window.topLeft(), *p};
    // No room where the window stands (a window in the middle of the screen leaves too little on
    // every side): the two side by side, else one above the other, the window moved as little as it
    // must. Each arrangement: whether the companion comes first along its axis, and the axis.
    struct Arrangement {
        bool horizontal;
        bool companionFirst;
    };
    // `from` moved the least that makes [start, start + extent) lie within the screen's span.
    const auto clampInto = [](int from, int extent, int screenLow, int screenExtent) {
        return qBound(screenLow, from, screenLow + screenExtent - extent);
    };
    std::optional<Placement> best;
    int bestMove = 0;
    for (const Arrangement a : {Arrangement{true, false}, Arrangement{true, true}, Arrangement{false, false},
                                Arrangement{false, true}}) {
        const int along =
            a.horizontal ? window.width() + companion.width() : window.height() + companion.height();
        const int across = a.horizontal ? std::max(window.height(), companion.height())
                                        : std::max(window.width(), companion.width());
        const int screenAlong = a.horizontal ? screen.width() : screen.height();
        const int screenAcross = a.horizontal ? screen.height() : screen.width();
        if (along > screenAlong || across > screenAcross)
            continue;
        const int windowAlong = a.horizontal ? window.left() : window.top();
        const int windowAcross = a.horizontal ? window.top() : window.left();
        const int screenLow = a.horizontal ? screen.left() : screen.top();
        const int screenAcrossLow = a.horizontal ? screen.top() : screen.left();
        const int windowExtent = a.horizontal ? window.width() : window.height();
        const int windowAcrossExtent = a.horizontal ? window.height() : window.width();
        const int companionExtent = a.horizontal ? companion.width() : companion.height();
        const int companionAcrossExtent = a.horizontal ? companion.height() : companion.width();
        // The pair's start along the axis, as close to where the window now starts as the screen allows.
        const int pairStart = clampInto(a.companionFirst ? windowAlong - companionExtent : windowAlong, along,
                                        screenLow, screenAlong);
        const int newAlong = a.companionFirst ? pairStart + companionExtent : pairStart;
        const int companionAlong = a.companionFirst ? pairStart : pairStart + windowExtent;
        const int newAcross = clampInto(windowAcross, windowAcrossExtent, screenAcrossLow, screenAcross);
        const int companionAcross =
            clampInto(newAcross, companionAcrossExtent, screenAcrossLow, screenAcross);
        const QPoint windowAt = a.horizontal ? QPoint(newAlong, newAcross) : QPoint(newAcross, newAlong);
        const QPoint companionAt =
            a.horizontal ? QPoint(companionAlong, companionAcross) : QPoint(companionAcross, companionAlong);
        const int moved = (windowAt - window.topLeft()).manhattanLength();
        if (!best || moved < bestMove) {
            best = Placement{windowAt, companionAt};
            bestMove = moved;
        }
        // Side by side whenever the screen is wide enough: one above the other only on a narrow one.
        if (best && a.horizontal && a.companionFirst)
            break;
    }
    return best;
}

InventoryPage::InventoryPage(Window window, DialogService& dialogs, QWidget* parent)
    : QWidget(parent), m_window(std::move(window)), m_dialogs(dialogs) {
    qRegisterMetaType<InventoryProgress>();
    qRegisterMetaType<InventoryRefusal>();
    qRegisterMetaType<InventorySummary>();

    cvs_export = new QPushButton(QStringLiteral("CSVエクスポート"), this);
    cvs_export->setObjectName(QStringLiteral("cvs_export"));
    cvs_inport = new QPushButton(QStringLiteral("CSVインポート"), this);
    cvs_inport->setObjectName(QStringLiteral("cvs_inport"));
    delete_DB = new QCheckBox(QStringLiteral("既存の情報を削除"), this);
    delete_DB->setObjectName(QStringLiteral("delete_DB"));
    LabeledEdit1 = new QLineEdit(this);
    LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
    LabeledEdit2 = new QLineEdit(this);
    LabeledEdit2->setObjectName(QStringLiteral("LabeledEdit2"));
    auto* label1 = new QLabel(QStringLiteral("使用HDD容量"), this);
    label1->setObjectName(QStringLiteral("LabeledEdit1Label"));
    auto* label2 = new QLabel(QStringLiteral("登録台数"), this);
    label2->setObjectName(QStringLiteral("LabeledEdit2Label"));
    label1->setBuddy(LabeledEdit1);
    label2->setBuddy(LabeledEdit2);
    for (QLineEdit* e : {LabeledEdit1, LabeledEdit2})
        e->setReadOnly(true);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->addWidget(cvs_export, 0, 0);
    grid->addWidget(cvs_inport, 0, 1);
    grid->addWidget(delete_DB, 0, 2);
    grid->addWidget(label1, 1, 0);
    grid->addWidget(label2, 1, 1);
    grid->addWidget(LabeledEdit1, 2, 0);
    grid->addWidget(LabeledEdit2, 2, 1);
    grid->setRowStretch(3, 1);
    grid->setColumnStretch(3, 1);

    connect(cvs_export, &QPushButton::clicked, this, &InventoryPage::exportCsv);
    connect(cvs_inport, &QPushButton::clicked, this, &InventoryPage::importCsv);
}

InventoryPage::~InventoryPage() {
    // The jobs go first, while the page they deliver to is whole.
    qDeleteAll(findChildren<Folder_Search*>(Qt::FindDirectChildrenOnly));
}

void InventoryPage::setDeviceWindow(QWidget* deviceWindow) {
    m_deviceWindow = deviceWindow;
}

void InventoryPage::abortJobs() {
    for (Folder_Search* job : findChildren<Folder_Search*>(Qt::FindDirectChildrenOnly))
        job->abort();
}

void InventoryPage::open() {
    const QString root = m_window.recordStore();
    if (!QFileInfo(root).isDir() && !QDir().mkpath(root)) {
        m_window.showLog();
        m_window.log(QStringLiteral("DBフォルダを作成できませんでした: %1").arg(native(root)));
        m_window.beep();
        return;
    }
    if (m_deviceWindow) {
        if (!m_deviceWindowPlaced) {
            m_deviceWindowPlaced = true;
            placeDeviceWindow();
        }
        m_deviceWindow->show();
        m_deviceWindow->raise();
        m_deviceWindow->activateWindow();
    }
    // The focus goes back to the page's window, in front of the device selection window.
    window()->raise();
    window()->activateWindow();
    startStatistics();
}

// The device selection window first opens beside the page's window, so that neither hides the other
// (the window is raised over it and would hide its folder tree): beside the whole window, moving the
// window aside when it stands where the screen has no room next to it, else, on a screen too small
// for both, beside the page's controls so that it does not hide the CSV buttons.
void InventoryPage::placeDeviceWindow() {
    const QScreen* screen = this->screen();
    if (!m_deviceWindow || !screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame around the window is not known before it is shown: its size without the frame, and
    // room for the frame's edges and title bar.
    const QSize size = m_deviceWindow->size() + QSize(16, 40);
    QRect page;
    for (QWidget* control : findChildren<QWidget*>())
        page |= QRect(control->mapToGlobal(QPoint(0, 0)), control->size());
    std::optional<QPoint> place;
    if (const std::optional<Placement> pair = placeBeside(window()->frameGeometry(), size, available)) {
        if (pair->window != window()->frameGeometry().topLeft())
            window()->move(pair->window); // the frame's top left corner, as for the device window
        place = pair->companion;
    }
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

void InventoryPage::showCounts(qint64 bytes, qint64 records) {
    LabeledEdit1->setText(QString::number(bytes) + QStringLiteral("Bytes"));
    LabeledEdit2->setText(QString::number(records));
}

void InventoryPage::startStatistics() {
    // Only the newest statistics change the boxes; an older walk still running is stopped.
    if (m_statistics)
        m_statistics->abort();
    auto* job = new Folder_Search(Folder_Search::Job::Statistics, m_window.recordStore(), {}, this);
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

void InventoryPage::exportCsv() {
    auto* job = new Folder_Search(Folder_Search::Job::Export, m_window.recordStore(), {}, this);
    connect(job, &Folder_Search::refused, this, [this](const InventoryRefusal& r) {
        m_window.showLog();
        m_window.log(QStringLiteral("CSVエクスポート: 書き出せないレコードを除きました: %1 (%2)")
                         .arg(native(r.subject), r.reason));
    });
    connect(job, &Folder_Search::finished, this, [this, job](const InventorySummary& s) {
        job->deleteLater();
        exportCollected(s);
    });
    job->start();
}

void InventoryPage::exportCollected(const InventorySummary& s) {
    if (s.aborted)
        return; // the window is closing
    const QString chosen = m_dialogs.saveFile(window(), kExportTitle, kCsvFilter);
    if (chosen.isEmpty())
        return;
    const QString path = InventoryWalker::exportFileName(chosen);
    m_window.showLog();
    try {
        InventoryWalker::writeCsv(path, s.rows);
    } catch (const RudoError& e) {
        m_window.log(QStringLiteral("CSVエクスポートに失敗しました: %1").arg(e.message()));
        m_window.beep();
        return;
    }
    QString line =
        QStringLiteral("CSVエクスポート: %1件を書き出しました: %2").arg(s.records).arg(native(path));
    if (s.refused > 0)
        line += QStringLiteral("（書き出せないレコード %1件を除きました）").arg(s.refused);
    m_window.log(line);
}

void InventoryPage::importCsv() {
    const QString root = m_window.recordStore();
    const QFileInfo rootInfo(root);
    if (delete_DB->isChecked() && (rootInfo.exists() || rootInfo.isSymLink())) {
        const QString question =
            QStringLiteral("既存の情報（%1 フォルダ全体）をごみ箱に移動します。\nよろしいですか？")
                .arg(native(root));
        if (m_dialogs.question(window(), question, DialogService::Icon::Warning,
                               DialogService::DefaultButton::No)) {
            m_window.showLog();
            try {
                RecycleFiles({root});
                m_window.log(QStringLiteral("既存の情報をごみ箱に移動しました: %1").arg(native(root)));
            } catch (const RudoError& e) {
                m_window.log(QStringLiteral("既存の情報をごみ箱に移動できませんでした: %1").arg(e.message()));
                m_window.beep();
            }
            Q_EMIT recordStoreChanged();
        }
    }
    const QString csvPath = m_dialogs.openFile(window(), kImportTitle, kCsvFilter);
    if (csvPath.isEmpty())
        return;

    m_window.showLog();
    m_window.log(QStringLiteral("CSVインポート: %1").arg(native(csvPath)));
    auto* job = new Folder_Search(Folder_Search::Job::Import, root, csvPath, this);
    connect(job, &Folder_Search::refused, this, [this](const InventoryRefusal& r) {
        m_window.log(QStringLiteral("CSVインポート: %1行目を取り込みませんでした: %2 [%3]")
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

void InventoryPage::importFinished(const QString& csvPath, const InventorySummary& s) {
    const QString counts =
        QStringLiteral("%1行を処理、%2件を登録、フォルダ %3個を作成、%4行を取り込みませんでした")
            .arg(s.lines)
            .arg(s.records)
            .arg(s.folders)
            .arg(s.refused);
    if (s.lines == 0 && !s.error.isEmpty()) {
        m_window.log(QStringLiteral("CSVインポートできませんでした: %1").arg(s.error));
        m_window.beep();
    } else if (!s.error.isEmpty()) {
        // The lines that could not be written, by number (a full disk fails a whole batch of them:
        // the first ones tell the story).
        constexpr qsizetype shown = 20;
        for (qsizetype i = 0; i < std::min(shown, s.failures.size()); ++i)
            m_window.log(QStringLiteral("CSVインポート: %1行目を書き込めませんでした: %2")
                             .arg(s.failures[i].line)
                             .arg(s.failures[i].reason));
        if (s.failures.size() > shown)
            m_window.log(QStringLiteral("CSVインポート: ほかに%1行を書き込めませんでした。")
                             .arg(s.failures.size() - shown));
        m_window.log(QStringLiteral("CSVインポートは途中で止まりました: %1").arg(s.error));
        m_window.log(QStringLiteral("CSVインポート: %1。").arg(counts));
        m_window.beep();
    } else if (s.aborted) {
        m_window.log(QStringLiteral("CSVインポートを中断しました: %1。").arg(counts));
    } else {
        m_window.log(QStringLiteral("CSVインポート終了 (%1): %2。")
                         .arg(native(QFileInfo(csvPath).fileName()), counts));
    }
    Q_EMIT recordStoreChanged();
    if (m_window.inFront())
        startStatistics();
}
