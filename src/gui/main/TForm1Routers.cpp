// The main window's side of the other windows: opening a router from the inventory, handing over the
// connection to be saved as a record, and the rest of what they reach through MainWindowLink.

#include "gui/main/TForm1.h"

#include "core/settings/Settings.h"
#include "gui/firmware/MakerSitePage.h"

#include <QLineEdit>
#include <QTabWidget>

void TForm1::openRouter(const QString& address, const QString& loginName, const QString& password,
                        const QString& modelKey) {
    IP->setText(address);
    login->setText(loginName);
    Enable_pass->setText(password);
    CurrentModel = modelKey;
    m_makerPage->selectModel(modelKey); // Maker's firmware page: its versions when the site is open
    PageControl2->setCurrentWidget(TabSheet4);
    raise();
    activateWindow();
}

void TForm1::openRouter(const QString& address, const QString& loginName, const QString& password,
                        const QString& modelKey, const QString& recordPath) {
    openRouter(address, loginName, password, modelKey);
    setRouterRecord(recordPath); // after the address, which it belongs to
}

TForm1::RouterConnection TForm1::routerConnection() const {
    return {IP->text(), login->text(), Enable_pass->text(), CurrentModel};
}

QByteArray TForm1::recordPassPhrase() {
    return Settings().passPhrase([this](const QString& notice) { addLogLine(notice); });
}

void TForm1::showLogInFront() {
    raise();
    activateWindow();
    showDisplayPage();
}

void TForm1::historyChanged() {
    refreshHistory();
}
