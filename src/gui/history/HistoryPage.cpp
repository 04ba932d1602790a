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
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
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

// The operations as the window names them; one the window does not know keeps its own name.
QString operationText(const QString& operation) {
    static const QHash<QString, QString> names{
        {QStringLiteral("put-config"), QStringLiteral("コンフィグ書き込み")},
        {QStringLiteral("put-firmware"), QStringLiteral("ファーム書き込み")},
        {QStringLiteral("reboot"), QStringLiteral("再起動")},
        {QStringLiteral("restore"), QStringLiteral("履歴からの復元")},
        {QStringLiteral("maker-write"), QStringLiteral("メーカーファーム書き込み")},
        {QStringLiteral("upgrade"), QStringLiteral("一括ファームアップ")},
    };
    return names.value(operation, operation);
}

// "A", "B" or "AB" as the side files the operation writes; a reboot's boot choice ("firmware A,
// configuration B") as the files the router starts from; anything else as it is.
QString sideText(const QString& operation, const QString& side) {
    const bool firmware = operation == QLatin1String("put-firmware") ||
                          operation == QLatin1String("maker-write") || operation == QLatin1String("upgrade");
    const QString suffix = firmware ? QStringLiteral(".frm") : QStringLiteral(".cfg");
    static const QRegularExpression sides(QStringLiteral("^[AB]{1,2}$"));
    if (sides.match(side).hasMatch()) {
        QStringList files;
        for (const QChar letter : side)
            files << QStringLiteral("SIDE-") + letter + suffix;
        return files.join(QStringLiteral("・"));
    }
    static const QRegularExpression boot(QStringLiteral("^(firmware|configuration) ([AB])$"));
    QStringList parts;
    for (const QString& part : side.split(QStringLiteral(", "))) {
        const QRegularExpressionMatch m = boot.match(part);
        if (!m.hasMatch())
            return side;
        parts << (m.captured(1) == QLatin1String("firmware")
                      ? QStringLiteral("起動ファーム SIDE-%1.frm").arg(m.captured(2))
                      : QStringLiteral("起動コンフィグ SIDE-%1.cfg").arg(m.captured(2)));
    }
    return parts.join(QStringLiteral("・"));
}

// "ok", "failed: <why>" and a fleet run's "began" and "interrupted" in the window's words.
QString outcomeText(const QString& outcome) {
    if (outcome == QLatin1String("ok"))
        return QStringLiteral("成功");
    if (outcome == QLatin1String("began"))
        return QStringLiteral("開始");
    if (outcome == QLatin1String("interrupted"))
        return QStringLiteral("中断");
    if (outcome == QLatin1String("failed"))
        return QStringLiteral("失敗");
    if (outcome.startsWith(QLatin1String("failed: ")))
        return QStringLiteral("失敗（%1）").arg(outcome.mid(8));
    return outcome;
}

} // namespace

QString HistoryPage::shownSubject(const QString& message, const QString& routerPath) {
    const QStringList lines = message.split(QLatin1Char('\n'));
    const QString first = lines.value(0);
    // The trailer lines ("Key: value") after the subject; the first of each key counts.
    QHash<QString, QString> trailers;
    static const QRegularExpression trailer(QStringLiteral("^([A-Za-z][A-Za-z-]*): (.*)$"));
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (const QRegularExpressionMatch m = trailer.match(lines[i]);
            m.hasMatch() && !trailers.contains(m.captured(1)))
            trailers.insert(m.captured(1), m.captured(2));
    const QString side = trailers.value(QStringLiteral("Side"));
    const auto withSide = [&](const QString& operation) {
        const QString name = operationText(operation);
        return side.isEmpty() ? name : name + QLatin1Char(' ') + sideText(operation, side);
    };

    // The configuration a write was about to replace, as the router held it.
    if (trailers.contains(QStringLiteral("Kept-Before"))) {
        const QString operation = trailers.value(QStringLiteral("Kept-Before"));
        return QStringLiteral("%1前の %2 を保存")
            .arg(operationText(operation), sideText(QStringLiteral("put-config"), side));
    }
    const QString operation = trailers.value(QStringLiteral("Operation"));
    // One write and its outcome.
    if (!operation.isEmpty() && trailers.contains(QStringLiteral("Outcome")))
        return withSide(operation) + QStringLiteral(": ") +
               outcomeText(trailers.value(QStringLiteral("Outcome")));
    // A fleet run ("upgrade: 3 routers, ..."): one line per router, "<operation> <router>: <outcome>".
    if (!operation.isEmpty() && first.startsWith(operation + QStringLiteral(": "))) {
        const QString prefix =
            operation + QLatin1Char(' ') + VisibleText::escaped(routerPath) + QStringLiteral(": ");
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                return operationText(operation) + QStringLiteral(": ") + outcomeText(line.mid(prefix.size()));
    }
    // A backup run: it changed this router's files, or it would not be in the router's history.
    if (first.startsWith(QLatin1String("backup: ")))
        return QStringLiteral("設定のバックアップ（変更あり）");
    return first;
}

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
    // A tab reaches the next multiple of eight columns, as a terminal shows it.
    HistoryDiff->setTabStopDistance(8 *
                                    QFontMetricsF(HistoryDiff->font()).horizontalAdvance(QLatin1Char(' ')));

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
                        {dateText(e.date), VisibleText::escaped(shownSubject(e.message, routerPath))});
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
        // Tabs are the configuration's own indentation: shown as tabs, every other control escaped.
        cursor.insertText(VisibleText::escaped(line, true), *format);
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
