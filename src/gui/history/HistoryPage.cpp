#include "gui/history/HistoryPage.h"

#include "core/Error.h"
#include "core/history/ConfigBackup.h"
#include "core/history/ConfigHistory.h"
#include "core/history/WriteAudit.h"
#include "core/settings/Settings.h"
#include "core/text/Cp932.h"
#include "core/text/VisibleText.h"
#include "gui/shared/BackgroundJob.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

const QString kNoRouter = QStringLiteral(
    "履歴を表示する装置がありません。ルーターリストから装置を開くと、その設定の履歴を表示します。");
const QString kReading = QStringLiteral("履歴を読み込んでいます…");
const QStringList kSideFiles{QStringLiteral("SIDE-A.cfg"), QStringLiteral("SIDE-B.cfg")};

// The diff view's colours: what a version added in green, what it removed in red.
const QColor kAdded(0, 128, 0);
const QColor kRemoved(192, 0, 0);
const QColor kHunk(0, 0, 160);

QString dateText(const QDateTime& date) {
    return date.toLocalTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

} // namespace

HistoryPage::HistoryPage(Window window, QWidget* parent) : QWidget(parent), m_window(std::move(window)) {
    HistoryRouter = new QLabel(kNoRouter, this);
    HistoryRouter->setObjectName(QStringLiteral("HistoryRouter"));
    HistoryRouter->setWordWrap(true);
    HistoryRouter->setTextInteractionFlags(Qt::TextSelectableByMouse);

    HistoryList = new QTreeWidget(this);
    HistoryList->setObjectName(QStringLiteral("HistoryList"));
    HistoryList->setToolTip(QStringLiteral("選択した版で変わった内容を下に表示します"));
    HistoryList->setHeaderLabels({QStringLiteral("日時"), QStringLiteral("内容")});
    HistoryList->setRootIsDecorated(false);
    HistoryList->setSelectionMode(QAbstractItemView::SingleSelection);
    HistoryList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    HistoryList->header()->setStretchLastSection(true);

    HistoryDiff = new QPlainTextEdit(this);
    HistoryDiff->setObjectName(QStringLiteral("HistoryDiff"));
    HistoryDiff->setReadOnly(true);
    HistoryDiff->setLineWrapMode(QPlainTextEdit::NoWrap);
    HistoryDiff->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    HistorySide = new QComboBox(this);
    HistorySide->setObjectName(QStringLiteral("HistorySide"));
    HistorySide->setToolTip(QStringLiteral("読み込む設定ファイル"));
    HistorySide->addItems(kSideFiles);
    HistoryLoad = new QPushButton(QStringLiteral("この版を読み込む"), this);
    HistoryLoad->setObjectName(QStringLiteral("HistoryLoad"));
    HistoryLoad->setToolTip(QStringLiteral("選択した版の設定を表示タブに読み込みます。"
                                           "装置への書き込みはコンフィグの書き込みボタンで行います。"));
    HistoryLoad->setEnabled(false);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->setChildrenCollapsible(false);
    split->addWidget(HistoryList);
    split->addWidget(HistoryDiff);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(4);
    bar->addStretch(1);
    bar->addWidget(HistorySide);
    bar->addWidget(HistoryLoad);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    layout->addWidget(HistoryRouter);
    layout->addWidget(split, 1);
    layout->addLayout(bar);

    connect(HistoryList, &QTreeWidget::currentItemChanged, this, &HistoryPage::showVersion);
    connect(HistoryLoad, &QPushButton::clicked, this, &HistoryPage::loadChosenVersion);
}

HistoryPage::~HistoryPage() {
    // The reads go first, while the page they deliver to is whole.
    qDeleteAll(findChildren<BackgroundJob*>(Qt::FindDirectChildrenOnly));
}

void HistoryPage::refresh() {
    const quint64 generation = ++m_generation;
    HistoryList->clear();
    ++m_versionGeneration; // a version read still running shows nothing
    HistoryDiff->clear();
    HistoryLoad->setEnabled(false);
    m_version = {};
    m_repo.clear();
    m_routerPath.clear();
    const QString record = m_window.routerRecord();
    if (record.isEmpty()) {
        HistoryRouter->setText(kNoRouter);
        Q_EMIT shown();
        return;
    }
    QString repo, routerPath;
    try {
        repo = WriteAudit::repositoryPath(Settings().backupRepo(), m_window.startDir());
        routerPath = ConfigBackup::routerPathOf(m_window.recordStore(), record);
    } catch (const RudoError& e) {
        HistoryRouter->setText(
            QStringLiteral("履歴を読み込めません: %1").arg(VisibleText::escaped(e.message())));
        Q_EMIT shown();
        return;
    }
    HistoryRouter->setText(kReading);

    struct Read {
        bool exists = false;
        QList<ConfigHistory::LogEntry> entries;
    };
    auto* job = new BackgroundJob(
        [this, generation, repo, routerPath](JobReporter& r) {
            Read read;
            read.exists = ConfigHistory::started(repo);
            if (read.exists)
                read.entries = ConfigHistory(repo).log(routerPath);
            r.deliver([this, generation, repo, routerPath, read] {
                if (generation != m_generation)
                    return;
                m_repo = repo;
                m_routerPath = routerPath;
                const QString where = QDir::toNativeSeparators(repo);
                if (!read.exists || read.entries.isEmpty()) {
                    HistoryRouter->setText(
                        QStringLiteral("%1 のバックアップはまだありません（保存先: %2）。"
                                       "ルーターリストのメニューの「設定をバックアップ」で保存します。")
                            .arg(VisibleText::escaped(routerPath), where));
                    Q_EMIT shown();
                    return;
                }
                HistoryRouter->setText(QStringLiteral("%1 の設定の履歴: %2版（保存先: %3）")
                                           .arg(VisibleText::escaped(routerPath))
                                           .arg(read.entries.size())
                                           .arg(where));
                QList<QTreeWidgetItem*> items;
                for (const ConfigHistory::LogEntry& e : read.entries) {
                    auto* item = new QTreeWidgetItem(
                        {dateText(e.date), VisibleText::escaped(e.message.section(QLatin1Char('\n'), 0, 0))});
                    item->setData(0, Qt::UserRole, e.id);
                    item->setToolTip(1, VisibleText::escaped(e.message, true));
                    items << item;
                }
                HistoryList->addTopLevelItems(items);
                Q_EMIT shown();
                // The newest version is chosen, which shows its diff.
                HistoryList->setCurrentItem(items.first());
            });
        },
        nullptr, this);
    connect(job, &BackgroundJob::finished, this, [this, job, generation](bool ok, const QString& error) {
        job->deleteLater();
        if (ok || generation != m_generation)
            return;
        HistoryRouter->setText(QStringLiteral("履歴を読み込めません: %1").arg(VisibleText::escaped(error)));
        Q_EMIT shown();
    });
    job->start();
}

void HistoryPage::showVersion() {
    const QTreeWidgetItem* item = HistoryList->currentItem();
    const quint64 generation = ++m_versionGeneration;
    HistoryDiff->clear();
    HistoryLoad->setEnabled(false);
    m_version = {};
    if (!item || m_repo.isEmpty())
        return;
    const QString id = item->data(0, Qt::UserRole).toString();
    const QString label = item->text(0);
    const QString repo = m_repo;
    const QString routerPath = m_routerPath;
    auto* job = new BackgroundJob(
        [this, generation, id, label, repo, routerPath](JobReporter& r) {
            const ConfigHistory history(repo);
            const QString diff = history.diff(routerPath, history.parentOf(id), id);
            Version version{id, label, {}};
            for (const QString& name : kSideFiles) {
                try {
                    version.files.insert(name, history.fileAt(id, routerPath + QLatin1Char('/') + name));
                } catch (const RudoError&) {
                    // The version has no such file: the button says so when it is asked for.
                }
            }
            r.deliver([this, generation, diff, version] {
                if (generation != m_versionGeneration)
                    return;
                showDiffText(diff);
                m_version = version;
                HistoryLoad->setEnabled(true);
                Q_EMIT shown();
            });
        },
        nullptr, this);
    connect(job, &BackgroundJob::finished, this, [this, job, generation](bool ok, const QString& error) {
        job->deleteLater();
        if (ok || generation != m_versionGeneration)
            return;
        HistoryDiff->setPlainText(
            QStringLiteral("この版を読み込めません: %1").arg(VisibleText::escaped(error)));
        Q_EMIT shown();
    });
    job->start();
}

void HistoryPage::showDiffText(const QString& diff) {
    HistoryDiff->clear();
    QTextCursor cursor(HistoryDiff->document());
    QTextCharFormat plain;
    QTextCharFormat added;
    added.setForeground(kAdded);
    QTextCharFormat removed;
    removed.setForeground(kRemoved);
    QTextCharFormat hunk;
    hunk.setForeground(kHunk);
    QTextCharFormat header;
    header.setFontWeight(QFont::Bold);
    QStringList lines = diff.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    bool first = true;
    for (QString line : std::as_const(lines)) {
        // The routers' files end their lines with CR LF: the CR is the line's end, not its text.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QTextCharFormat* format = &plain;
        if (line.startsWith(QLatin1String("+++")) || line.startsWith(QLatin1String("---")) ||
            line.startsWith(QLatin1String("diff ")))
            format = &header;
        else if (line.startsWith(QLatin1Char('+')))
            format = &added;
        else if (line.startsWith(QLatin1Char('-')))
            format = &removed;
        else if (line.startsWith(QLatin1String("@@")))
            format = &hunk;
        if (!first)
            cursor.insertBlock();
        first = false;
        cursor.insertText(VisibleText::escaped(line), *format);
    }
    HistoryDiff->moveCursor(QTextCursor::Start);
}

void HistoryPage::loadChosenVersion() {
    if (m_version.id.isEmpty())
        return;
    const QString file = HistorySide->currentText();
    const auto found = m_version.files.constFind(file);
    if (found == m_version.files.cend()) {
        m_window.message(QStringLiteral("この版には %1 がありません。").arg(file));
        return;
    }
    // Decoded as a configuration read from the router is, so the write buttons send it unchanged and
    // their question names where it came from.
    m_window.loadIntoLog(Cp932::decode(*found),
                         QStringLiteral("履歴の版 %1（%2）").arg(m_version.label, m_version.id.left(12)),
                         HistorySide->currentIndex() == 0 ? RouterSide::A : RouterSide::B);
}
