// The window's side of the inventory page (gui/inventory/InventoryPage): what the page is given of the
// window, when it opens, and the device selection window that works beside it.
#include "gui/inventory/InventoryPage.h"
#include "gui/inventory/TForm2.h"
#include "gui/main/TForm1.h"

#include <QEvent>
#include <QTabWidget>

namespace {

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

void TForm1::buildInventoryPage() {
    InventoryPage::Window window;
    window.recordStore = [this] { return recordStoreFolder(); };
    window.showLog = [this] { showDisplayPage(); };
    window.log = [this](const QString& line) { addLogLine(line); };
    window.beep = [this] { beep(); };
    window.inFront = [this] { return PageControl2->currentWidget() == TabSheet6; };
    m_inventoryPage = new InventoryPage(std::move(window), m_dialogs);
    m_inventoryPage->setObjectName(QStringLiteral("TabSheet6"));
    TabSheet6 = m_inventoryPage;
    cvs_export = m_inventoryPage->cvs_export;
    cvs_inport = m_inventoryPage->cvs_inport;
    delete_DB = m_inventoryPage->delete_DB;
    LabeledEdit1 = m_inventoryPage->LabeledEdit1;
    LabeledEdit2 = m_inventoryPage->LabeledEdit2;
}

void TForm1::connectInventoryPage() {
    connect(PageControl2, &QTabWidget::currentChanged, this, &TForm1::PageControl2Change);
    // A click on the page while it is already in front changes nothing of the tabs, yet the operator
    // asks for the device selection window (closed since, or behind another window): it comes back.
    // A click that changes the page opens it through PageControl2Change.
    connect(PageControl2, &QTabWidget::tabBarClicked, this, [this](int index) {
        if (index >= 0 && PageControl2->widget(index) == TabSheet6 &&
            PageControl2->currentWidget() == TabSheet6)
            m_inventoryPage->open();
    });
    connect(m_inventoryPage, &InventoryPage::recordStoreChanged, this, &TForm1::recordStoreChanged);
    connect(m_inventoryPage, &InventoryPage::recordImported, this, &TForm1::recordImported);
    new CloseWatcher(this);
}

QString TForm1::recordStoreFolder() const {
    return StartDir + QStringLiteral("/DB");
}

void TForm1::attachDeviceWindow(TForm2& form2) {
    m_deviceWindow = &form2;
    m_inventoryPage->setDeviceWindow(&form2);
    form2.setMainWindow(this);
    // The import and the removal of the whole store change what the shown folder holds.
    connect(this, &TForm1::recordStoreChanged, &form2, &TForm2::reloadShownFolder);
    connect(this, &TForm1::recordImported, &form2, &TForm2::recordImported);
    // 中止 aborts the bulk upgrade too.
    connect(&form2, &TForm2::upgradeChanged, this, &TForm1::updateAbortJob);
    updateAbortJob();
}

void TForm1::abortInventoryJobs() {
    m_inventoryPage->abortJobs();
}

void TForm1::PageControl2Change() {
    if (PageControl2->currentWidget() == TabSheet6)
        m_inventoryPage->open();
}

void TForm1::cvs_exportClick() {
    m_inventoryPage->exportCsv();
}

void TForm1::cvs_inportClick() {
    m_inventoryPage->importCsv();
}
