#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class DialogService;
class Folder_Search;
struct InventorySummary;
class QCheckBox;
class QLineEdit;
class QPushButton;

// The main window's page "ルーターリスト": the record store's statistics (bytes and records), the CSV
// export of every record and the CSV import into the store. Each walk runs as a job of its own off the
// UI thread; what a job reports goes to the window's operation log. Coming to the front, the page
// brings up the device selection window beside the window it sits in, so the window's controls and the
// page's stay uncovered.
//
// The page knows the window only through what it is given at construction.
class InventoryPage : public QWidget {
    Q_OBJECT
  public:
    struct Window {
        // The record store folder.
        std::function<QString()> recordStore;
        // Brings the operation log to the front: what the page reports is shown there.
        std::function<void()> showLog;
        // A line in the operation log.
        std::function<void(const QString& line)> log;
        // The window's beep.
        std::function<void()> beep;
        // True while this page is the window's page in front.
        std::function<bool()> inFront;
    };

    // `dialogs`: the file dialogs and questions, shown over the window the page sits in.
    InventoryPage(Window window, DialogService& dialogs, QWidget* parent = nullptr);
    ~InventoryPage() override;

    // The page's controls, by the names the main window gives them.
    QPushButton* cvs_export = nullptr; // "CSVエクスポート"
    QPushButton* cvs_inport = nullptr; // "CSVインポート"
    QCheckBox* delete_DB = nullptr; // "既存の情報を削除": an import first moves the store to the trash
    QLineEdit* LabeledEdit1 = nullptr; // "使用HDD容量": bytes of the store's records
    QLineEdit* LabeledEdit2 = nullptr; // "登録台数": number of records

    // The window in whose company the page works (the device selection window); none until given.
    void setDeviceWindow(QWidget* deviceWindow);

    // The page has come to the front: makes the store folder when it is missing, brings up the device
    // selection window (placed the first time) with the focus left on the page's window, and counts
    // the store again.
    void open();
    // Walks the store and writes every record into a CSV file the operator chooses (cvs_export's
    // click).
    void exportCsv();
    // Reads a CSV file the operator chooses into the store, after moving the store to the trash when
    // delete_DB is ticked and the operator agrees (cvs_inport's click).
    void importCsv();
    // Asks every running job of the page to stop; each reports aborted and writes nothing more.
    void abortJobs();

    // Where a companion window of `companion` (with its frame) goes so that neither it nor the window
    // whose frame is `window` covers the other, both within `screen`: the companion to the window's
    // right, left, below or above, leaving the window where it is when the screen has room for that,
    // else moving the window the least distance that makes room (side by side where the screen is wide
    // enough for that, one above the other only where it is not). None when the screen cannot hold
    // the two side by side or one above the other.
    struct Placement {
        QPoint window;    // the window's frame's new top left corner (unchanged when it stays)
        QPoint companion; // the companion's frame's top left corner
    };
    static std::optional<Placement> placeBeside(const QRect& window, const QSize& companion,
                                                const QRect& screen);

  Q_SIGNALS:
    // The record store changed as a whole (moved to the trash, or an import has ended).
    void recordStoreChanged();
    // An import has written this record (a line that only made its folder is not told).
    void recordImported(const QString& recordPath);

  private:
    void placeDeviceWindow();
    void startStatistics();
    void showCounts(qint64 bytes, qint64 records);
    void exportCollected(const InventorySummary& summary);
    void importFinished(const QString& csvPath, const InventorySummary& summary);

    Window m_window;
    DialogService& m_dialogs;
    QPointer<QWidget> m_deviceWindow;
    bool m_deviceWindowPlaced = false;
    QPointer<Folder_Search> m_statistics; // the newest statistics job: only it changes the boxes
};
