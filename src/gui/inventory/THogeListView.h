#pragma once

#include "core/store/RouterListLoader.h"

#include <QHash>
#include <QMultiHash>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QTreeWidget>

#include <functional>

// The router list: a report list with a header, one row per router record, a tick box in front of
// each row, whole-row and multiple selection, grid lines, the caption (record name) editable in place
// and rows that can be dragged onto the folder tree. Files dropped from the desktop are accepted and,
// unless OnDropFiles is set, have no effect.
//
// A row knows the record it stands for (its record path), and everything that changes a row after
// the load names it by that path, never by position: an update for a record that is no longer shown
// reaches no row at all.
class THogeListView : public QTreeWidget {
    Q_OBJECT
  public:
    // The columns: the caption, then the seven texts of RouterRow::columns().
    enum Column {
        Name,
        Model,
        Address,
        Login,
        Password,
        Version, // also the status column of probes and upgrades
        Community,
        LoginPassword,
        ColumnCount
    };
    // Width of a column whose width the list leaves open, unless its caption needs more.
    static constexpr int kDefaultColumnWidth = 50;
    // Limits of a column's width, in pixels; 0 where there is none.
    static int columnMinimumWidth(int column);
    static int columnMaximumWidth(int column);

    explicit THogeListView(QWidget* parent = nullptr);

    // Adds a row at the end: unticked, unselected.
    QTreeWidgetItem* addRow(const RouterRow& row);
    void addRows(const QList<RouterRow>& rows);
    void clearRows();
    int rowCount() const { return topLevelItemCount(); }
    QTreeWidgetItem* row(int index) const { return topLevelItem(index); }

    static QString recordPathOf(const QTreeWidgetItem* row);
    // The row of the record, or null when the list does not show it.
    QTreeWidgetItem* rowForRecord(const QString& recordPath) const;
    // Sets one column's text (Column) in the row of that record (in each, should two files of the
    // folder stand for it). False, changing nothing, when the list does not show the record or the
    // column is not one of the seven texts.
    bool updateRowForRecord(const QString& recordPath, int column, const QString& text);
    // Many of those at once (record path -> text), painted once when all are set: the status column of
    // a run over a whole fleet changes hundreds of rows a second. Returns the number of rows changed.
    int updateRowsForRecords(int column, const QHash<QString, QString>& texts);
    // The seven texts of the record's row (empty when not shown), and all seven replaced at once.
    QStringList rowTexts(const QString& recordPath) const;
    bool setRowTexts(const QString& recordPath, const QStringList& texts);

    // Rows, in row order, that are selected / selected or ticked (each row once).
    QList<QTreeWidgetItem*> selectedRows() const;
    QList<QTreeWidgetItem*> chosenRows() const;
    QStringList selectedRecordPaths() const;
    QStringList chosenRecordPaths() const;
    bool isTicked(const QTreeWidgetItem* row) const;
    void setTicked(QTreeWidgetItem* row, bool ticked);

    // After a rename on disk: the row now stands for `recordPath` under `caption`.
    void renameRow(QTreeWidgetItem* row, const QString& caption, const QString& recordPath);
    // After a refused rename: the caption returns to the record's name.
    void restoreCaption(QTreeWidgetItem* row);

    // The name, version and community columns take the width of their longest text, within their
    // limits (nothing changes while the list is empty).
    void fitContentColumns();

    // Files dropped from the desktop (full paths). Unset: dropped files are accepted without effect.
    std::function<void(THogeListView* sender, const QStringList& files)> OnDropFiles;

  Q_SIGNALS:
    // A key released in the list (pressed there too, so the Enter that ends an in-place edit is not
    // taken for a second command).
    void keyReleased(int key);
    // The operator has edited a row's caption in place; the row still shows the new text.
    void captionEdited(QTreeWidgetItem* row, const QString& oldCaption, const QString& newCaption);

  protected:
    using QTreeWidget::edit;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void itemTextChanged(QTreeWidgetItem* item, int column);
    void clampSection(int logicalIndex, int newSize);
    int cellWidth(const QTreeWidgetItem* item, int column) const;
    // A text just set in a fitted column widens it when it does not fit.
    void widenFor(const QTreeWidgetItem* item, int column);
    QList<QTreeWidgetItem*> rowsForRecord(const QString& recordPath) const;

    QMultiHash<QString, QPersistentModelIndex> m_rowsByRecord; // record path -> its rows
    bool m_settingText = false;
    int m_pressedKey = 0;
};
