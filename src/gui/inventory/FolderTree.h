#pragma once

#include <QDragMoveEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QString>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <vector>

// One folder of the inventory's tree as read from disk: its name and the folders below it, in the
// order the tree shows them.
struct FolderScanNode {
    QString name;
    std::vector<FolderScanNode> children;
};

// Reads the folder tree below `rootPath` (the inventory folder); safe on any thread. Hidden folders
// (names beginning with ".") and links are left out; so are names that no node path can carry (a
// separator, a control character). A missing root gives an empty tree. Once `stop` is raised the
// walk ends early and what it returns is incomplete.
std::vector<FolderScanNode> scanFolderTree(const QString& rootPath, const std::atomic<bool>* stop = nullptr);

// The folder tree: hands its mouse releases, key releases and drops to the window. A right-click
// opens the menu without selecting the folder under the pointer, so the menu acts on the folder
// already selected.
class FolderTree : public QTreeWidget {
  public:
    using QTreeWidget::QTreeWidget;
    // The role of a node's data that holds the folder's name on disk.
    static constexpr int NameRole = Qt::UserRole;
    // While a folder name is open for editing or a node is being dragged, the nodes must stay.
    bool busy() const { return state() != QAbstractItemView::NoState; }
    std::function<void()> onMouseUp;
    std::function<void(int key)> onKeyUp;
    std::function<bool(const QObject* source)> onDragOver;
    std::function<void(const QObject* source, QTreeWidgetItem* target)> onDrop;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton) {
            event->accept();
            return;
        }
        QTreeWidget::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QTreeWidget::mouseReleaseEvent(event);
        if (onMouseUp)
            onMouseUp();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // An in-place editor passes on the Enter that ends it: no command of the tree.
        if (!event->isAutoRepeat())
            m_pressedKey = state() == QAbstractItemView::EditingState ? 0 : event->key();
        QTreeWidget::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        QTreeWidget::keyReleaseEvent(event);
        // Only keys pressed here too: the Enter that ends an in-place edit is no command of the tree.
        if (event->isAutoRepeat() || event->key() != m_pressedKey)
            return;
        m_pressedKey = 0;
        if (onKeyUp)
            onKeyUp(event->key());
    }
    void startDrag(Qt::DropActions) override {
        // The window moves the folder itself after the move on disk worked.
        QTreeWidget::startDrag(Qt::CopyAction);
    }
    void dragEnterEvent(QDragEnterEvent* event) override { acceptFrom(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { acceptFrom(event); }
    void dropEvent(QDropEvent* event) override {
        if (!onDragOver || !onDragOver(event->source())) {
            event->ignore();
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        QTreeWidgetItem* target = itemAt(event->position().toPoint());
        if (onDrop)
            onDrop(event->source(), target);
    }

  private:
    void acceptFrom(QDragMoveEvent* event) {
        if (onDragOver && onDragOver(event->source())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    int m_pressedKey = 0;
};
