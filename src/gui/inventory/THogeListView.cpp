#include "gui/inventory/THogeListView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kRecordPathRole = Qt::UserRole;
// The caption as last accepted, kept beside the shown text so that an edit can be recognised and
// taken back.
constexpr int kCaptionRole = Qt::UserRole + 1;

// Caption, minimum, maximum and initial width of each column (0: no limit; kDefault: the list's
// default width; kFitted: the width of the column's texts). The version column also shows a row's
// status, as wide as "ファームアップ成功：03.00(01)" and its cell's margins.
constexpr int kDefault = -1;
constexpr int kFitted = -2;
struct ColumnSpec {
    const char16_t* caption;
    int minimum;
    int maximum;
    int initial;
};
constexpr ColumnSpec kColumns[THogeListView::ColumnCount] = {
    {u"名前", 20, 150, 100},     {u"機種", 50, 50, kDefault},     {u"IPアドレス", 10, 90, 90},
    {u"ID", 35, 120, kDefault},  {u"ﾊﾟｽﾜｰﾄﾞ(暗号)", 30, 100, 90}, {u"バージョン", 30, 240, kFitted},
    {u"ｺﾐｭﾆﾃｨ", 0, 0, kDefault}, {u"LoginPASS", 0, 0, kDefault},
};

// Draws the cells as usual, then the grid lines along their right and bottom edges.
class GridLinesDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The lines come last so that the cell's background cannot cover them. They lie inside the
    // cell, on its own last pixel column and row, which is why cellWidth adds a pixel. Saving and
    // restoring the painter keeps this pen out of the cells drawn next.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Mid));
        const QRect r = option.rect;
        painter->drawLine(r.topRight(), r.bottomRight());
        painter->drawLine(r.bottomLeft(), r.bottomRight());
        painter->restore();
    }
};

} // namespace

// A column out of range gives 0, which callers read as "no limit".
int THogeListView::columnMinimumWidth(int column) {
    return column >= 0 && column < ColumnCount ? kColumns[column].minimum : 0;
}

int THogeListView::columnMaximumWidth(int column) {
    return column >= 0 && column < ColumnCount ? kColumns[column].maximum : 0;
}

THogeListView::THogeListView(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setSortingEnabled(false); // rows keep the order of the folder listing; headers sort nothing
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(false);
    // The view does not take ownership of a delegate; having the list as parent is what deletes
    // it.
    setItemDelegate(new GridLinesDelegate(this));

    setColumnCount(ColumnCount);
    QStringList captions;
    for (const ColumnSpec& c : kColumns)
        captions << QString::fromUtf16(c.caption);
    setHeaderLabels(captions);
    header()->setSectionsClickable(true);
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(false);
    header()->setMinimumSectionSize(10);
    for (int c = 0; c < ColumnCount; ++c) {
        // Columns without a width of their own are wide enough for their caption (clamped below).
        if (kColumns[c].initial > 0)
            header()->resizeSection(c, kColumns[c].initial);
        else
            header()->resizeSection(c, std::max(kDefaultColumnWidth, header()->sectionSizeHint(c)));
    }
    connect(header(), &QHeaderView::sectionResized, this,
            [this](int logicalIndex, int, int newSize) { clampSection(logicalIndex, newSize); });
    connect(this, &QTreeWidget::itemChanged, this, &THogeListView::itemTextChanged);
}

// The corrected resize emits sectionResized and so enters here again, but that size is within the
// limits and the recursion ends. Address dragged to 200: the first call sets 90, the second finds
// 90 and does nothing.
void THogeListView::clampSection(int logicalIndex, int newSize) {
    const int minimum = columnMinimumWidth(logicalIndex);
    const int maximum = columnMaximumWidth(logicalIndex);
    int size = newSize;
    if (minimum > 0 && size < minimum)
        size = minimum;
    if (maximum > 0 && size > maximum)
        size = maximum;
    if (size != newSize)
        header()->resizeSection(logicalIndex, size);
}

namespace {
// The columns whose texts vary in length from record to record: each takes the width of its longest
// text (within its limits), so nothing is cut off while the list has room.
constexpr int kFittedColumns[] = {THogeListView::Name, THogeListView::Version, THogeListView::Community};
} // namespace

int THogeListView::cellWidth(const QTreeWidgetItem* item, int column) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // The delegate's hint covers the text, its margins and the name column's tick box; one more
    // pixel for the grid line drawn along the cell's right edge.
    return itemDelegate()->sizeHint(option, indexFromItem(item, column)).width() + 1;
}

void THogeListView::fitContentColumns() {
    if (topLevelItemCount() == 0)
        return;
    // For example, Name starts from at least 100; a longest caption of 130 gives 130, and one of
    // 230 ends at its maximum of 150.
    for (const int c : kFittedColumns) {
        // Never narrower than the column starts out.
        int width = header()->sectionSizeHint(c);
        // A kFitted column matches neither branch, so only its header caption and its texts count.
        if (kColumns[c].initial > 0)
            width = std::max(width, kColumns[c].initial);
        else if (kColumns[c].initial == kDefault)
            width = std::max(width, kDefaultColumnWidth);
        for (int i = 0; i < topLevelItemCount(); ++i)
            width = std::max(width, cellWidth(topLevelItem(i), c));
        header()->resizeSection(c, width); // clamped to the column's limits
    }
}

// Only ever widens, and ignores columns that are not fitted, so callers may pass whichever column
// they have just set.
void THogeListView::widenFor(const QTreeWidgetItem* item, int column) {
    for (const int c : kFittedColumns) {
        if (c != column)
            continue;
        const int width = cellWidth(item, c);
        if (width > header()->sectionSize(c))
            header()->resizeSection(c, width);
    }
}

QTreeWidgetItem* THogeListView::addRow(const RouterRow& row) {
    addRows({row});
    // Relies on addRows appending at the end.
    return topLevelItem(topLevelItemCount() - 1);
}

void THogeListView::addRows(const QList<RouterRow>& rows) {
    QList<QTreeWidgetItem*> items;
    items.reserve(rows.size());
    for (const RouterRow& r : rows) {
        auto* item = new QTreeWidgetItem;
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable |
                       Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren);
        item->setText(Name, r.name);
        item->setData(Name, kRecordPathRole, r.recordPath);
        item->setData(Name, kCaptionRole, r.name);
        const QStringList texts = r.columns();
        // The first of the texts belongs to Model, since the caption is not among them: text 0
        // goes to column 1, text 6 to column 7.
        for (int c = 0; c < texts.size(); ++c)
            item->setText(Model + c, texts.at(c));
        item->setCheckState(Name, Qt::Unchecked);
        items << item;
    }
    m_settingText = true;
    addTopLevelItems(items);
    m_settingText = false;
    // This has to follow the insertion: an item has no valid index until it is in the tree. Both
    // lists run in the same order, so position i names the same record in each.
    for (qsizetype i = 0; i < items.size(); ++i)
        m_rowsByRecord.insert(rows.at(i).recordPath, QPersistentModelIndex(indexFromItem(items.at(i))));
}

void THogeListView::clearRows() {
    m_rowsByRecord.clear();
    m_settingText = true;
    clear();
    m_settingText = false;
}

QString THogeListView::recordPathOf(const QTreeWidgetItem* row) {
    return row ? row->data(Name, kRecordPathRole).toString() : QString();
}

QList<QTreeWidgetItem*> THogeListView::rowsForRecord(const QString& recordPath) const {
    // Persistent indexes become invalid when their rows go, whoever removes them.
    QList<QTreeWidgetItem*> rows;
    for (const QPersistentModelIndex& index : m_rowsByRecord.values(recordPath))
        if (index.isValid())
            rows << itemFromIndex(index);
    // The hash gives the rows of one path in no row order; sorting by position is what makes the
    // first entry the upper row.
    std::sort(rows.begin(), rows.end(), [this](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return indexOfTopLevelItem(a) < indexOfTopLevelItem(b);
    });
    return rows;
}

QTreeWidgetItem* THogeListView::rowForRecord(const QString& recordPath) const {
    // Two files can stand for one record ("R.INI" and "R.INI.ini"): the upper row.
    const QList<QTreeWidgetItem*> rows = rowsForRecord(recordPath);
    return rows.isEmpty() ? nullptr : rows.first();
}

bool THogeListView::updateRowForRecord(const QString& recordPath, int column, const QString& text) {
    // The caption is refused here because it changes together with its accepted value, through
    // renameRow.
    if (column < Model || column >= ColumnCount)
        return false;
    const QList<QTreeWidgetItem*> rows = rowsForRecord(recordPath);
    if (rows.isEmpty())
        return false;
    m_settingText = true;
    for (QTreeWidgetItem* item : rows)
        item->setText(column, text);
    m_settingText = false;
    // All these rows now hold the same text, so measuring one is enough.
    widenFor(rows.first(), column);
    return true;
}

int THogeListView::updateRowsForRecords(int column, const QHash<QString, QString>& texts) {
    if (column < Model || column >= ColumnCount || texts.isEmpty())
        return 0;
    // The previous state is put back at the end, so a caller that has already switched updates off
    // keeps them off.
    const bool wasEnabled = updatesEnabled();
    setUpdatesEnabled(false);
    int changed = 0;
    QHash<QString, QTreeWidgetItem*> firstWithText; // one row per distinct text is measured
    m_settingText = true;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        for (QTreeWidgetItem* item : rowsForRecord(it.key())) {
            item->setText(column, it.value());
            ++changed;
            // A later row with the same text replaces the earlier one, which makes no difference
            // to the width. If 300 rows change to one text, a single cell is measured.
            firstWithText.insert(it.value(), item);
        }
    }
    m_settingText = false;
    const int maximum = columnMaximumWidth(column);
    for (QTreeWidgetItem* item : std::as_const(firstWithText)) {
        if (maximum > 0 && header()->sectionSize(column) >= maximum)
            break; // as wide as the column may get
        widenFor(item, column);
    }
    setUpdatesEnabled(wasEnabled);
    return changed;
}

QStringList THogeListView::rowTexts(const QString& recordPath) const {
    QStringList texts;
    if (const QTreeWidgetItem* item = rowForRecord(recordPath))
        for (int c = Model; c < ColumnCount; ++c)
            texts << item->text(c);
    return texts;
}

bool THogeListView::setRowTexts(const QString& recordPath, const QStringList& texts) {
    QTreeWidgetItem* item = rowForRecord(recordPath);
    // Exactly seven texts are required; a shorter or longer list changes nothing.
    if (!item || texts.size() != ColumnCount - Model)
        return false;
    m_settingText = true;
    for (int c = Model; c < ColumnCount; ++c)
        item->setText(c, texts.at(c - Model));
    m_settingText = false;
    widenFor(item, Version);
    widenFor(item, Community);
    return true;
}

QList<QTreeWidgetItem*> THogeListView::selectedRows() const {
    QList<QTreeWidgetItem*> rows;
    // Walking the list from the top gives row order, which does not depend on the order of
    // selecting.
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isSelected())
            rows << topLevelItem(i);
    return rows;
}

QList<QTreeWidgetItem*> THogeListView::chosenRows() const {
    QList<QTreeWidgetItem*> rows;
    // One test for both conditions keeps a row that is selected and also ticked from appearing
    // twice.
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isSelected() || isTicked(topLevelItem(i)))
            rows << topLevelItem(i);
    return rows;
}

QStringList THogeListView::selectedRecordPaths() const {
    QStringList paths;
    for (const QTreeWidgetItem* item : selectedRows())
        paths << recordPathOf(item);
    return paths;
}

QStringList THogeListView::chosenRecordPaths() const {
    QStringList paths;
    for (const QTreeWidgetItem* item : chosenRows())
        paths << recordPathOf(item);
    return paths;
}

bool THogeListView::isTicked(const QTreeWidgetItem* row) const {
    return row && row->checkState(Name) == Qt::Checked;
}

void THogeListView::setTicked(QTreeWidgetItem* row, bool ticked) {
    // This raises itemChanged on the caption column too; itemTextChanged drops it because the
    // caption is unchanged.
    if (row)
        row->setCheckState(Name, ticked ? Qt::Checked : Qt::Unchecked);
}

void THogeListView::renameRow(QTreeWidgetItem* row, const QString& caption, const QString& recordPath) {
    const QPersistentModelIndex index(indexFromItem(row));
    // The old path must be read before the role below is overwritten. Removing the pair of path
    // and index leaves another row filed under the same path in place.
    m_rowsByRecord.remove(recordPathOf(row), index);
    m_rowsByRecord.insert(recordPath, index);
    // Each write below signals a change of its own. Unmuted, the moment when the accepted caption
    // is new and the shown text still old could pass for an edit.
    m_settingText = true;
    row->setData(Name, kRecordPathRole, recordPath);
    row->setData(Name, kCaptionRole, caption);
    row->setText(Name, caption);
    m_settingText = false;
    widenFor(row, Name);
}

void THogeListView::restoreCaption(QTreeWidgetItem* row) {
    m_settingText = true;
    row->setText(Name, row->data(Name, kCaptionRole).toString());
    m_settingText = false;
}

void THogeListView::itemTextChanged(QTreeWidgetItem* item, int column) {
    if (m_settingText || column != Name)
        return;
    const QString old = item->data(Name, kCaptionRole).toString();
    const QString now = item->text(Name);
    if (now == old) // a tick, not an edit
        return;
    // The accepted caption stays as it was, so the receiver has to settle the edit with renameRow
    // or restoreCaption. Until then the two texts differ, and even a tick on this row would be
    // reported as an edit again.
    Q_EMIT captionEdited(item, old, now);
}

bool THogeListView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Only the caption is edited in place, whichever cell of the row was clicked.
    if (index.isValid() && index.column() != Name)
        return QTreeWidget::edit(index.sibling(index.row(), Name), trigger, event);
    return QTreeWidget::edit(index, trigger, event);
}

void THogeListView::keyPressEvent(QKeyEvent* event) {
    // An in-place editor passes on the Enter that ends it: that is no command of the list.
    if (!event->isAutoRepeat())
        m_pressedKey = state() == QAbstractItemView::EditingState ? 0 : event->key();
    QTreeWidget::keyPressEvent(event);
}

void THogeListView::keyReleaseEvent(QKeyEvent* event) {
    QTreeWidget::keyReleaseEvent(event);
    // Only the release matching the last noted press counts. With A pressed, then B, releasing A
    // is ignored and releasing B is reported.
    if (event->isAutoRepeat() || event->key() != m_pressedKey)
        return;
    // Cleared before the signal, so a receiver that runs its own event loop does not find the key
    // still pending.
    m_pressedKey = 0;
    Q_EMIT keyReleased(event->key());
}

void THogeListView::startDrag(Qt::DropActions) {
    // Copy, never move: the folder tree moves the records itself, and a move would make the list
    // remove the dragged rows on its own.
    QTreeWidget::startDrag(Qt::CopyAction);
}

void THogeListView::dragEnterEvent(QDragEnterEvent* event) {
    // The source is null when the drag comes from another application, so the list's own rows
    // cannot be dropped back onto it.
    if (event->source() == nullptr && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

// Qt asks again as the pointer moves, so this repeats the test made on entering instead of leaving
// the answer to the tree's own item rules.
void THogeListView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->source() == nullptr && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void THogeListView::dropEvent(QDropEvent* event) {
    if (event->source() != nullptr || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // The base class is not called, so the tree never tries to make rows out of the dropped data.
    event->acceptProposedAction();
    if (!OnDropFiles)
        return;
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    // Addresses that are not local files are left out, so the handler must cope with an empty
    // list, as when only a web link is dropped.
    OnDropFiles(this, files);
}
